// The CX23885 DVB-T boards in a simulated machine, the driver started through plug and play
// and its filters found by friendly name and paired by medium in a graph: the tuned carrier's
// capture arrives byte for byte from the first aligned packet, a carrier that is not there (or
// not at that bandwidth) gives no lock and no bytes, a held stream refuses a second one, a
// key on the remote reaches the registry, and on the dual-tuner board both tuners stream
// their own carriers at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "bda/bda.h"
#include "cx88/capture_formats.h"
#include "dshow/filters.h"
#include "dshow/setup.h"
#include "dshow/testfilters.h"
#include "drvcommon/bda_tuner.h"
#include "drvcommon/custom_set.h"
#include "drvtesting/pin_capture.h"
#include "drvtesting/rig.h"
#include "graph/dshow_helper.h"
#include "hw/broadcast.h"
#include "hw/cx23885.h"
#include "ks/hal.h"
#include "ks/pnp.h"
#include "ks/proxy.h"
#include "ks/user.h"
#include "osk885avs/osk885avs.h"
#include "vantra/testing.h"
#include "win/clock.h"

using graph::CDShowHelper;

namespace {

using drvtesting::file_bytes;
using drvtesting::pin_of;

constexpr ULONG kTunerType = 256 + 32;  // the DiB7070P front end
struct Carrier {
  ULONG khz;
  const char* capture;
};
// The second carrier's time tables are re-dated by the broadcast: its packets are checked as
// a set.
constexpr Carrier kFirst = {191625, "dvb-mpeg2-sd-mp2.ts"}, kSecond = {226500, "dvb-mpeg2-two-programmes.ts"};

std::set<std::string> packets_of(const char* capture) {
  const auto want = file_bytes(hw::broadcast_folder() / capture);
  std::set<std::string> packets;
  for (size_t i = 0; i + 188 <= want.size(); i += 188) packets.insert(std::string(want.begin() + long(i), want.begin() + long(i + 188)));
  return packets;
}

// The share of the last packets received that are packets of `capture`.
double share_of_packets(const std::vector<uint8_t>& got, const char* capture) {
  const auto packets = packets_of(capture);
  size_t found = 0, total = 0;
  for (size_t i = got.size() >= 188 * 200 ? got.size() - 188 * 200 : 0; i + 188 <= got.size(); i += 188, ++total)
    found += packets.count(std::string(got.begin() + long(i), got.begin() + long(i + 188)));
  return total ? double(found) / double(total) : 0;
}

// Where the received bytes start in the capture (a packet boundary of its first pass), or -1.
long start_in(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, size_t n) {
  if (got.size() < n || got.empty() || got[0] != 0x47) return -1;
  for (size_t off = 0; off + n <= want.size(); off += 188)
    if (std::equal(got.begin(), got.begin() + 188, want.begin() + long(off))) return long(off);
  return -1;
}

// `cmp` of the first `n` received bytes against the capture from `at`.
bool cmp_equal(const std::filesystem::path& folder, const std::vector<uint8_t>& got, const std::string& capture,
               long at, size_t n) {
  const auto path = folder / "received.ts";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(got.data()), std::streamsize(n));
  const auto want = hw::broadcast_folder() / capture;
  return vantra::testing::run("cmp -s -n " + std::to_string(n) + " -i 0:" + std::to_string(at) + " " +
                              vantra::testing::shell_quote(path.string()) + " " +
                              vantra::testing::shell_quote(want.string())) == 0;
}

// A record of the private tuner set on a filter handle: set identifier, id, flags, then the
// fields (`rec` and `out` of the record's size).
HRESULT custom_call(HANDLE h, ULONG id, std::vector<uint8_t>& rec, std::vector<uint8_t>& out) {
  const GUID set = drvcommon::custom::kSetId;
  const ULONG flags = KSPROPERTY_TYPE_GET;
  std::memcpy(rec.data(), &set, 16);
  std::memcpy(rec.data() + 16, &id, 4);
  std::memcpy(rec.data() + 20, &flags, 4);
  ULONG got = 0;
  return KsSynchronousDeviceControl(h, IOCTL_KS_PROPERTY, rec.data(), ULONG(rec.size()), out.data(), ULONG(out.size()),
                                    &got);
}

uint32_t u32(const std::vector<uint8_t>& v, size_t at) {
  uint32_t x;
  std::memcpy(&x, v.data() + at, 4);
  return x;
}

struct Rig : ::testing::Test, drvtesting::BoardRig {
  vantra::testing::TempHome home;
  std::unique_ptr<hw::Cx23885Card> board;

  virtual bool dual() const { return false; }
  virtual std::unique_ptr<hw::Cx23885Card> make_board() {
    return std::make_unique<hw::Cx23885DvbtBoard>(rf, /*paced=*/true, 0x8852, 0x0047, dual());
  }
  virtual ULONG tuner_type() const { return kTunerType; }
  virtual std::vector<ks::SeedValue> board_seeds() const { return {}; }

  void SetUp() override {
    hw::load_scenario(rf, hw::default_scenario_path(), 1767225600);
    board = make_board();
    std::vector<ks::SeedValue> seeds = {ks::seed_dword("TunerType", tuner_type()), ks::seed_dword("TunerIrEnabled", 2),
                                        ks::seed_dword("dwIsTSStream", 1)};
    if (dual()) seeds.push_back(ks::seed_dword("HasDualTuner", 1));
    for (const auto& v : board_seeds()) seeds.push_back(v);
    ASSERT_EQ(start_device(*board, "osk885avs", osk885avs::DriverEntry, seeds), "");
    if (!dual()) {
      ASSERT_EQ(build_graph(/*withSink=*/true, /*keepBytes=*/true), "");
    }
  }

  void TearDown() override {
    tv.reset();
    EXPECT_EQ(stop(*board, [this] { board->shut(); }), "");
    EXPECT_EQ(osk885avs::devices_in_use(), 0u);
  }

  ULONG driver_data(const char* name) {
    char fname[80] = "VantraHDTV";
    char path[256] = {};
    CDShowHelper::GetKsFilterInfo(KSCATEGORY_BDA_RECEIVER_COMPONENT, 0, fname, path, nullptr);
    CDShowHelper h;
    DWORD v = 0xFFFFFFFF;
    h.GetDriverDataValue(path, name, &v);
    return v;
  }

  // The names of every filter of `category` the engine's search finds.
  static std::vector<std::string> names(const GUID& category) {
    std::vector<std::string> out;
    for (int i = 0;; ++i) {
      char name[80] = "", path[256] = {};
      if (CDShowHelper::GetKsFilterInfo(category, i, name, path, nullptr) != 1) break;
      out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Received bytes follow `c`'s capture byte for byte from the first aligned packet (`cmp`),
  // and only the first buffer is marked discontinuous.
  void expect_capture(dshow::test::CaptureSink* s, const Carrier& c, size_t n) {
    const auto want = file_bytes(hw::broadcast_folder() / c.capture);
    ASSERT_GE(want.size(), n);
    const auto got = s->Bytes();
    const long at = start_in(got, want, n);
    ASSERT_GE(at, 0) << "the first packet is not in " << c.capture << "'s first pass";
    EXPECT_TRUE(cmp_equal(home.path(), got, c.capture, at, n)) << c.capture << " from " << at;
    const auto samples = s->Samples();
    ASSERT_FALSE(samples.empty());
    EXPECT_TRUE(samples[0].discontinuity);
    for (size_t i = 1; i < samples.size(); ++i) EXPECT_FALSE(samples[i].discontinuity) << i;
  }

  // After a retune from `from` to `to` (the sink held `before` buffers): from the first buffer
  // after it, which is marked discontinuous, no packet of the old carrier arrives and the new
  // carrier's packets follow.
  void expect_only_new_carrier(size_t before, const Carrier& from, const Carrier& to) {
    ASSERT_TRUE(wait_bytes(sink->ByteCount() + 188 * 2000, 60)) << sink->ByteCount();
    const auto samples = sink->Samples();
    size_t first = before;
    while (first < samples.size() && !samples[first].discontinuity) ++first;
    ASSERT_LT(first, samples.size()) << "no discontinuity after the retune";
    std::vector<uint8_t> after;
    for (size_t i = first; i < samples.size(); ++i) after.insert(after.end(), samples[i].bytes.begin(), samples[i].bytes.end());
    ASSERT_GE(after.size(), 188u * 200);
    // Packets only the old carrier has (null packets and the like are in both).
    const auto old = packets_of(from.capture), fresh = packets_of(to.capture);
    size_t stale = 0;
    for (size_t i = 0; i + 188 <= after.size(); i += 188) {
      const std::string p(after.begin() + long(i), after.begin() + long(i + 188));
      stale += old.count(p) && !fresh.count(p);
    }
    EXPECT_EQ(stale, 0u);
    EXPECT_GT(share_of_packets(after, to.capture), 0.9);
  }

  // A request of the standard tuner set on the TV tuner filter: the record of `size` bytes
  // carries `fields` from offset 24; a set takes them from the data buffer too.
  HRESULT tv_call(ULONG id, bool set, std::vector<uint32_t> fields, std::vector<uint8_t>* out, size_t size) {
    if (!tv) {
      CDShowHelper h(graph.get());
      if (h.AddKsFilter(KSCATEGORY_TVTUNER, "TvTuner", tv.put(), 0, 0) != 1) return E_FAIL;
    }
    ComPtr<IKsObject> o;
    tv->QueryInterface(iid_of<IKsObject>, o.put_void());
    std::vector<uint8_t> rec(size, 0);
    const GUID tunerSet = guid("6A2E0605-28E4-11D0-A18C-00A0C9118956");
    const ULONG flags = set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET;
    std::memcpy(rec.data(), &tunerSet, 16);
    std::memcpy(rec.data() + 16, &id, 4);
    std::memcpy(rec.data() + 20, &flags, 4);
    for (size_t i = 0; i < fields.size() && 24 + 4 * i + 4 <= size; ++i) std::memcpy(rec.data() + 24 + 4 * i, &fields[i], 4);
    *out = set ? rec : std::vector<uint8_t>(size, 0);
    ULONG got = 0;
    return KsSynchronousDeviceControl(o->KsGetObjectHandle(), IOCTL_KS_PROPERTY, rec.data(), ULONG(size), out->data(),
                                      ULONG(size), &got);
  }
  // Frequency (Hz, the last digit the bandwidth in MHz) through the TV tuner filter; then
  // the status: true when it reports a lock with a signal.
  bool tv_tune(uint32_t hz) {
    std::vector<uint8_t> out;
    if (tv_call(4, true, {hz, 0, 0, 0, 0, 0xFFFFFFFF}, &out, 56) != S_OK) return false;
    if (tv_call(6, false, {}, &out, 40) != S_OK) return false;
    return u32(out, 28) == 0 && u32(out, 32) != 0;
  }
  ComPtr<IBaseFilter> tv;
};

TEST_F(Rig, SingleTunerBoardNamesItsFiltersAndWritesTheUiNumber) {
  EXPECT_EQ(names(KSCATEGORY_BDA_NETWORK_TUNER), std::vector<std::string>{"VantraHDTV, BDA Tuner"});
  EXPECT_EQ(names(KSCATEGORY_BDA_RECEIVER_COMPONENT), std::vector<std::string>{"VantraHDTV, Transport Stream Capture"});
  EXPECT_EQ(names(KSCATEGORY_TVTUNER), std::vector<std::string>{"VantraHDTV, NTSC/ATSC WDM TvTuner"});
  EXPECT_EQ(driver_data("OskaUiNumber"), 0x10000u);
  EXPECT_EQ(CDShowHelper::CountKsFilters(KSCATEGORY_BDA_NETWORK_TUNER, "BDA Tuner"), 1);
}

// The private set on the BDA filter: the EEPROM's product number (which the engine picks the
// board's model by), the identity bytes refused, the instance number and the capabilities.
TEST_F(Rig, PrivateSetOnTheBdaFilterReadsTheEeprom) {
  std::vector<uint8_t> rec(48), out(48);
  rec[24] = 240;  // read
  rec[32] = 4;    // offset of the product number
  rec[34] = 5;
  ASSERT_EQ(custom_call(tuner_handle(), 0xFACE, rec, out), S_OK);
  EXPECT_EQ(std::string(out.begin() + 36, out.begin() + 41), std::to_string(hw::Cx23885DvbtBoard::kProduct));
  rec.assign(48, 0);
  rec[24] = 241;  // write over the board identity
  rec[32] = 0xFC;
  rec[34] = 2;
  EXPECT_NE(custom_call(tuner_handle(), 0xFACE, rec, out), S_OK);
  EXPECT_EQ(board->eeprom().at(0xFC), 0x00);
  rec.assign(56, 0);
  out.assign(56, 0);
  rec[24] = 252;
  ASSERT_EQ(custom_call(tuner_handle(), 0xFAD5, rec, out), S_OK);
  EXPECT_EQ(u32(out, 32), 0u);  // instance number
  rec.assign(48, 0);
  out.assign(48, 0);
  ASSERT_EQ(custom_call(tuner_handle(), 0xFAD1, rec, out), S_OK);
  EXPECT_EQ(u32(out, 36) & 0x10080u, 0x10080u);  // DVB-T front end, IR receiver
}

TEST_F(Rig, TunedCarrierArrivesByteForByteFromTheFirstAlignedPacket) {
  ASSERT_TRUE(SUCCEEDED(run()));
  ASSERT_EQ(tune(kFirst.khz, 7, 3), S_OK);
  EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 3, 1), 1);  // locked
  EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 2, 0), 1);  // present
  EXPECT_GT(node_get(KSPROPSETID_BdaSignalStats, 1, 1), 0);  // quality
  const size_t n = 188 * 3000;
  ASSERT_TRUE(wait_bytes(n, 60)) << sink->ByteCount();
  expect_capture(sink, kFirst, n);
  EXPECT_TRUE(machine.memory().faults().empty());
}

// A retune while the stream runs: from the first buffer after it (marked discontinuous) no
// packet of the old carrier arrives, and the new carrier's packets follow.
TEST_F(Rig, RetuneDeliversOnlyTheNewCarrierAfterTheDiscontinuity) {
  ASSERT_TRUE(SUCCEEDED(run()));
  ASSERT_EQ(tune(kFirst.khz, 7, 3), S_OK);
  ASSERT_TRUE(wait_bytes(188 * 1000, 30));
  const size_t before = sink->SampleCount();
  ASSERT_EQ(tune(kSecond.khz, 7, 3), S_OK);
  EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 3, 1), 1);
  expect_only_new_carrier(before, kFirst, kSecond);
}

// The TV tuner filter's standard tuner set in the digital mode tunes the tuner the capture
// filter streams from (the engine's way for boards it does not drive through BDA): a carrier
// with its bandwidth digit locks and streams byte for byte, a retune gives only the new
// carrier after the discontinuity, an empty frequency no lock; the frequency reads back
// without the digit.
TEST_F(Rig, TvTunerFilterTunesTheDigitalStream) {
  std::vector<uint8_t> out;
  ASSERT_EQ(tv_call(2, true, {0x10}, &out, 32), S_OK);  // digital mode
  ASSERT_EQ(tv_call(2, true, {0x4}, &out, 32), E_INVALIDARG) << "a mode the tuner lacks";
  ASSERT_TRUE(SUCCEEDED(run()));
  ASSERT_TRUE(tv_tune(kFirst.khz * 1000 + 7));
  ASSERT_EQ(tv_call(4, false, {}, &out, 56), S_OK);
  EXPECT_EQ(u32(out, 24), kFirst.khz * 1000);
  ASSERT_TRUE(wait_bytes(188 * 2000, 60)) << sink->ByteCount();
  expect_capture(sink, kFirst, 188 * 2000);
  const size_t before = sink->SampleCount();
  ASSERT_TRUE(tv_tune(kSecond.khz * 1000 + 7));
  expect_only_new_carrier(before, kFirst, kSecond);
  EXPECT_FALSE(tv_tune(500000000 + 7));
  EXPECT_TRUE(machine.memory().faults().empty());
}

// Down and back: the TV tuner filter's last frequency is tuned again, and the stream of a new
// run carries its carrier.
TEST_F(Rig, TvTunerFilterTunesAgainAfterLowPower) {
  std::vector<uint8_t> out;
  ASSERT_EQ(tv_call(2, true, {0x10}, &out, 32), S_OK);
  ASSERT_TRUE(tv_tune(kSecond.khz * 1000 + 7));
  ASSERT_EQ(drv->set_power(dev, PowerDeviceD3), STATUS_SUCCESS);
  ASSERT_EQ(drv->set_power(dev, PowerDeviceD0), STATUS_SUCCESS);
  ASSERT_EQ(tv_call(6, false, {}, &out, 40), S_OK);
  EXPECT_EQ(u32(out, 24), kSecond.khz * 1000);
  EXPECT_EQ(u32(out, 28), 0u) << "not locked after power-up";
  ASSERT_TRUE(SUCCEEDED(run()));
  ASSERT_TRUE(wait_bytes(188 * 2000, 60)) << sink->ByteCount();
  EXPECT_GT(share_of_packets(sink->Bytes(), kSecond.capture), 0.9);
}

// The video capture filter's diagnostic set through its KS handle: refused to a user-mode
// requester unless the host's administrator switch is on; then the EEPROM's product number by
// a combined transfer on bus 1, a register block written and read back, the state save given
// back by the restore, and memory that goes with the handle that allocated it.
TEST_F(Rig, DiagnosticSetOnTheVideoCaptureFilter) {
  const GUID video = guid("6994AD05-93EF-11D0-A3CC-00A0C9223196");
  CDShowHelper h(graph.get());
  ComPtr<IBaseFilter> vf;
  ASSERT_EQ(h.AddKsFilter(video, "WDM Video Capture", vf.put(), 0, 0), 1);
  auto handle = [](IBaseFilter* f) {
    ComPtr<IKsObject> o;
    f->QueryInterface(iid_of<IKsObject>, o.put_void());
    return o->KsGetObjectHandle();
  };
  auto diag = [&](IBaseFilter* f, ULONG id, bool set, std::vector<uint8_t>& rec, std::vector<uint8_t>& out) {
    const GUID s = guid("96EA8493-0034-4935-9531-DFD5D6167C8B");
    const ULONG flags = set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET;
    std::memcpy(rec.data(), &s, 16);
    std::memcpy(rec.data() + 16, &id, 4);
    std::memcpy(rec.data() + 20, &flags, 4);
    if (set) out = rec;
    ULONG got = 0;
    return KsSynchronousDeviceControl(handle(f), IOCTL_KS_PROPERTY, rec.data(), ULONG(rec.size()), out.data(),
                                      ULONG(out.size()), &got);
  };
  std::vector<uint8_t> rec(24 + 28, 0), out(rec.size(), 0);
  rec[24] = 1;     // bus 1
  rec[25] = 0xA0;  // the EEPROM
  rec[26] = 1;
  rec[27] = 4;  // offset of the product number
  rec[35] = 5;
  EXPECT_NE(diag(vf.get(), 2, false, rec, out), S_OK);
  ks::set_admin_switch(true);
  struct Off {
    ~Off() { ks::set_admin_switch(false); }
  } off;
  ASSERT_EQ(diag(vf.get(), 2, false, rec, out), S_OK);
  EXPECT_EQ(std::string(out.begin() + 36, out.begin() + 41), std::to_string(hw::Cx23885DvbtBoard::kProduct));
  rec[24] = 4;  // no such bus
  EXPECT_NE(diag(vf.get(), 2, false, rec, out), S_OK);

  std::vector<uint8_t> block(24 + 264, 0), reply(block.size(), 0);
  const uint32_t at = 0x130080, count = 16;
  std::memcpy(block.data() + 24, &at, 4);
  std::memcpy(block.data() + 28, &count, 4);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t v = 0x5A000000 + i;
    std::memcpy(block.data() + 32 + 4 * i, &v, 4);
  }
  ASSERT_EQ(diag(vf.get(), 4, true, block, reply), S_OK);
  ASSERT_EQ(diag(vf.get(), 3, false, block, reply), S_OK);
  for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(u32(reply, 32 + 4 * i), 0x5A000000 + i) << i;

  // Save, overwrite, restore: every saved register comes back.
  const uint32_t saved[] = {0x130080, 0x130084, 0x130088, 0x130180, 0x130184, 0x130144, 0x130154, 0x130158};
  std::vector<uint8_t> one(24 + 8, 0), control(24 + 4, 0);
  auto write_reg = [&](uint32_t r, uint32_t v) {
    std::memcpy(one.data() + 24, &r, 4);
    std::memcpy(one.data() + 28, &v, 4);
    return diag(vf.get(), 6, true, one, reply);
  };
  auto read_reg = [&](uint32_t r) {
    std::vector<uint8_t> o(one.size(), 0);
    std::memcpy(one.data() + 24, &r, 4);
    return diag(vf.get(), 5, false, one, o) == S_OK ? u32(o, 28) : 0xDEADu;
  };
  for (uint32_t r : saved) ASSERT_EQ(write_reg(r, r ^ 0x1234), S_OK);
  control[24] = 1;
  ASSERT_EQ(diag(vf.get(), 9, true, control, reply), S_OK);
  for (uint32_t r : saved) ASSERT_EQ(write_reg(r, 0), S_OK);
  control[24] = 0;
  ASSERT_EQ(diag(vf.get(), 9, true, control, reply), S_OK);
  for (uint32_t r : saved) EXPECT_EQ(read_reg(r), r ^ 0x1234) << std::hex << r;

  // Memory of a second handle is gone when that handle closes; the first handle cannot free it.
  ComPtr<IBaseFilter> other;
  ASSERT_EQ(h.AddKsFilter(video, "WDM Video Capture", other.put(), 0, 0), 1);
  std::vector<uint8_t> mem(24 + 32, 0), got(mem.size(), 0);
  const uint32_t size = 8192;
  std::memcpy(mem.data() + 24, &size, 4);
  ASSERT_EQ(diag(other.get(), 7, false, mem, got), S_OK);
  const uint32_t bus = u32(got, 40), id = u32(got, 48);
  EXPECT_NE(id, 0u);
  EXPECT_NE(machine.memory().host_address(bus, size), nullptr);
  std::memcpy(mem.data() + 48, &id, 4);
  EXPECT_NE(diag(vf.get(), 8, true, mem, got), S_OK);
  ASSERT_EQ(graph->RemoveFilter(other.get()), S_OK);
  other.reset();
  EXPECT_EQ(machine.memory().host_address(bus, size), nullptr);
}

// The video capture filter's decoder and proc-amp sets and the microcode word: the defaults
// as the AV core holds them, a standard the decoder lists taken (and kept in DriverData), values
// out of range refused without touching the chip.
TEST_F(Rig, VideoDecoderAndProcAmpOnTheAvCore) {
  const GUID video = guid("6994AD05-93EF-11D0-A3CC-00A0C9223196");
  CDShowHelper h(graph.get());
  ComPtr<IBaseFilter> vf;
  ASSERT_EQ(h.AddKsFilter(video, "WDM Video Capture", vf.put(), 0, 0), 1);
  ComPtr<IKsObject> o;
  vf->QueryInterface(iid_of<IKsObject>, o.put_void());
  auto call = [&](const GUID& set, ULONG id, bool put, ULONG value, size_t size, std::vector<uint8_t>* out) {
    std::vector<uint8_t> rec(std::max<size_t>(size, 28), 0);
    const ULONG flags = put ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET;
    std::memcpy(rec.data(), &set, 16);
    std::memcpy(rec.data() + 16, &id, 4);
    std::memcpy(rec.data() + 20, &flags, 4);
    std::memcpy(rec.data() + 24, &value, 4);
    rec.resize(size);
    *out = put ? rec : std::vector<uint8_t>(size, 0);
    ULONG got = 0;
    return KsSynchronousDeviceControl(o->KsGetObjectHandle(), IOCTL_KS_PROPERTY, rec.data(), ULONG(rec.size()),
                                      out->data(), ULONG(out->size()), &got);
  };
  const GUID decoder = guid("C6E13350-30AC-11D0-A18C-00A0C9118956"), procamp = guid("C6E13360-30AC-11D0-A18C-00A0C9118956");
  hw::AvCoreChip& chip = board->av_core();
  EXPECT_EQ(chip.microcode_loads(), 1);
  EXPECT_EQ(chip.reg8(0x415), 0x80);
  EXPECT_EQ(chip.reg8(0x420), 0x66);
  std::vector<uint8_t> out;
  ASSERT_EQ(call(decoder, 0, false, 0, 40, &out), S_OK);
  EXPECT_EQ(u32(out, 24), 0xFF7F3u);
  ASSERT_EQ(call(decoder, 2, false, 0, 32, &out), S_OK);
  EXPECT_EQ(u32(out, 24), 525u);
  EXPECT_EQ(u32(out, 28), 0u);
  chip.set_video_lock(true);
  ASSERT_EQ(call(decoder, 2, false, 0, 32, &out), S_OK);
  EXPECT_EQ(u32(out, 28), 1u);
  ASSERT_EQ(call(decoder, 1, true, 0x10, 28, &out), S_OK);  // PAL-B
  EXPECT_EQ(chip.reg32(0x400) & 0xF, 4u);
  ASSERT_EQ(call(decoder, 1, false, 0, 28, &out), S_OK);
  EXPECT_EQ(u32(out, 24), 0x10u);
  EXPECT_EQ(driver_data("VideoStandard"), 0x10u);
  EXPECT_EQ(call(decoder, 1, true, 0x4, 28, &out), E_INVALIDARG) << "a standard the decoder does not list";
  struct {
    ULONG id, start, value;
    uint16_t reg;
    int byte;
  } controls[] = {{0, 5000, 10000, 0x414, 0x7F}, {1, 5000, 0, 0x415, 0}, {2, 5000, 2500, 0x422, 0xC0}, {3, 4000, 10000, 0x420, 0xFF}};
  for (const auto& c : controls) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(call(procamp, c.id, false, 0, 36, &out), S_OK);
    EXPECT_EQ(u32(out, 24), c.start);
    EXPECT_EQ(call(procamp, c.id, true, 10001, 36, &out), E_INVALIDARG);
    ASSERT_EQ(call(procamp, c.id, true, c.value, 36, &out), S_OK);
    EXPECT_EQ(chip.reg8(c.reg), c.byte);
  }
  EXPECT_NE(call(procamp, 5, false, 0, 36, &out), S_OK);
  ASSERT_EQ(call(guid("461C2E4C-FC98-44C4-A735-21A9FA837A02"), 0, false, 0, 24, &out), S_OK);
  EXPECT_EQ(out[0] | out[1] << 8, chip.reg8(0x806) << 8 | chip.reg8(0x807));
  EXPECT_NE(out[0] | out[1] << 8, 0);
}

// No carrier there, or the carrier at another bandwidth, or a modulation the carrier does not
// have: no lock and no bytes.
TEST_F(Rig, WrongTuningGivesNoLockAndNoBytes) {
  struct Case {
    ULONG khz, mhz;
    LONG modulation;
  } cases[] = {{500000, 7, 3}, {kFirst.khz, 8, 3}, {kFirst.khz + 3000, 7, 3}};
  ASSERT_TRUE(SUCCEEDED(run()));
  for (const auto& c : cases) {
    ASSERT_EQ(tune(c.khz, c.mhz, c.modulation), S_OK) << c.khz;
    EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 3, 1), 0) << c.khz << " " << c.mhz;
    EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 1, 1), 0) << c.khz << " " << c.mhz;
  }
  win::clock().sleep_ms(500);
  EXPECT_EQ(sink->ByteCount(), 0u);
  EXPECT_EQ(board->ts_bytes_written(0), 0u);
}

// The stream holds its tuner: a second capture on the same tuner is refused while it runs.
TEST_F(Rig, HeldTunerRefusesASecondStream) {
  ASSERT_TRUE(SUCCEEDED(run()));
  ASSERT_EQ(tune(kFirst.khz, 7, 3), S_OK);
  ComPtr<IBaseFilter> second;
  CDShowHelper h(graph.get());
  ASSERT_EQ(h.AddKsFilter(KSCATEGORY_BDA_RECEIVER_COMPONENT, "Transport Stream Capture", second.put(), 0, 0), 1);
  dshow::test::CaptureSink* sink2 = nullptr;
  ComPtr<IBaseFilter> sink2f = dshow::test::CaptureSink::Create(&sink2);
  ASSERT_EQ(graph->AddFilter(sink2f.get(), u"sink2"), S_OK);
  ComPtr<IPin> out = ComPtr<IPin>::attach(pin_of(second.get(), PINDIR_OUTPUT));
  ComPtr<IPin> in = ComPtr<IPin>::attach(pin_of(sink2f.get(), PINDIR_INPUT));
  EXPECT_NE(graph->ConnectDirect(out.get(), in.get(), nullptr), S_OK);
  ASSERT_TRUE(wait_bytes(188 * 1000, 30));  // the first stream goes on
}

// While the transport stream owns tuner 1, analog video capture cannot start on it; VBI
// alone can.
TEST_F(Rig, DigitalStreamKeepsAnalogVideoOff) {
  ASSERT_TRUE(SUCCEEDED(run()));
  const auto found = ks::active_interfaces(guid("6994AD05-93EF-11D0-A3CC-00A0C9223196"));  // video
  ASSERT_EQ(found.size(), 1u);
  HANDLE filter = ks::user::OpenDevice(found[0].symbolicLink);
  ASSERT_NE(filter, nullptr);
  HANDLE video = drvtesting::create_pin(filter, 2, cx88::VideoFormatBytes(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 720, -480, 16, 0x32595559, 333667));
  HANDLE vbi = drvtesting::create_pin(filter, 4, cx88::VbiFormatBytes(1, true));
  ASSERT_NE(video, nullptr);
  ASSERT_NE(vbi, nullptr);
  EXPECT_NE(ks::user::SetPinState(video, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(ks::user::SetPinState(vbi, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(ks::user::SetPinState(vbi, KSSTATE_STOP), STATUS_SUCCESS);
  ks::user::CloseHandle(vbi);
  ks::user::CloseHandle(video);
  ks::user::CloseHandle(filter);
}

TEST_F(Rig, KeyOnTheRemoteShowsInTheRegistry) {
  board->ir().press(0x00C0FFEE);
  const int64_t until = win::clock().now() + 10 * UNITS;
  ULONG v = 0;
  while (((v = driver_data("OskaIrCode")) & 0xFFFFFF00u) != 0xC0FFEE00u && win::clock().now() < until)
    win::clock().sleep_ms(20);
  EXPECT_EQ(v & 0xFFFFFF00u, 0xC0FFEE00u);
  EXPECT_NE(v & 0xFF, 0u);  // the counter
}

// A low-power state while the stream runs (its pins stop), and back: the tuner is tuned again
// to the committed channel, and a graph that runs again streams the carrier's packets.
TEST_F(Rig, LowPowerWhileStreamingThenTheChannelStreamsAgain) {
  ASSERT_TRUE(SUCCEEDED(run()));
  ASSERT_EQ(tune(kFirst.khz, 7, 3), S_OK);
  ASSERT_TRUE(wait_bytes(188 * 1000, 30));
  ASSERT_EQ(drv->set_power(dev, PowerDeviceD3), STATUS_SUCCESS);
  ASSERT_EQ(drv->set_power(dev, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 3, 1), 1);  // tuned again without a commit
  ComPtr<IMediaControl> mc;
  graph->QueryInterface(IID_IMediaControl, mc.put_void());
  ASSERT_EQ(mc->Stop(), S_OK);
  const size_t before = sink->SampleCount();
  ASSERT_TRUE(SUCCEEDED(run()));
  ASSERT_EQ(tune(kFirst.khz, 7, 3), S_OK);
  ASSERT_TRUE(wait_bytes(sink->ByteCount() + 188 * 1000, 30)) << sink->ByteCount();
  const auto samples = sink->Samples();
  ASSERT_GT(samples.size(), before);
  EXPECT_TRUE(samples[before].discontinuity);
  EXPECT_EQ(share_of_packets(sink->Bytes(), kFirst.capture), 1.0);
}

// Down and back while stopped: the tuner comes back and a new run on the same channel streams.
TEST_F(Rig, LowPowerAndBackThenTheChannelStreamsAgain) {
  ASSERT_EQ(drv->set_power(dev, PowerDeviceD3), STATUS_SUCCESS);
  ASSERT_EQ(drv->set_power(dev, PowerDeviceD0), STATUS_SUCCESS);
  ASSERT_TRUE(SUCCEEDED(run()));
  ASSERT_EQ(tune(kFirst.khz, 7, 3), S_OK);
  EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 3, 1), 1);
  ASSERT_TRUE(wait_bytes(188 * 2000, 60)) << sink->ByteCount();
  expect_capture(sink, kFirst, 188 * 2000);
}

// The AV core loses its register file in D3 (the model's power cut): the values it held on the
// way down are there again after D0, written over what the start-up sequence left; a second
// cycle saves afresh.
TEST_F(Rig, AvCoreRegistersSurviveLowPower) {
  hw::AvCoreChip& chip = board->av_core();
  const uint16_t kept[] = {0x000, 0x100, 0x104, 0x114, 0x110, 0x124, 0x400, 0x414, 0x418, 0x41C, 0x420, 0x470, 0x474,
                           0x808, 0x810, 0x8D4, 0x8DC, 0x8F8, 0x8FC, 0x900, 0x904, 0x908, 0x90C, 0x910, 0x91C};
  for (uint16_t r : kept) chip.set_reg32(r, 0xA5000000u | r);
  // The bus writes D3hot into the function's power management register; the board cuts the
  // AV core's power there.
  hw::PciFunction& f = board->function(0);
  auto cycle = [&] {
    ASSERT_EQ(drv->set_power(dev, PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_EQ(f.power_state(), 3);
    ASSERT_EQ(chip.reg32(0x91C), 0u) << "powered off";
    ASSERT_EQ(drv->set_power(dev, PowerDeviceD0), STATUS_SUCCESS);
    ASSERT_EQ(f.power_state(), 0);
  };
  const int loads = chip.microcode_loads();
  cycle();
  EXPECT_EQ(chip.microcode_loads(), loads + 1) << "the start-up sequence runs before the values go back";
  for (uint16_t r : kept) EXPECT_EQ(chip.reg32(r), 0xA5000000u | r) << std::hex << r;
  chip.set_reg32(0x91C, 0x12345678);
  cycle();
  EXPECT_EQ(chip.reg32(0x91C), 0x12345678u);
  EXPECT_EQ(chip.reg32(0x474), 0xA5000474u);
}

struct DualRig : Rig {
  bool dual() const override { return true; }

  drvtesting::TunerChain chains[2];

  // Tuner k's chain: its BDA filter and TS capture filter, found by their exact names.
  std::string build_chain(int k) {
    const std::string n = std::to_string(k + 1);
    return chains[k].build(graph.get(), "VantraHDTV, BDA Tuner" + n, "VantraHDTV, Transport Stream Capture" + n,
                           /*keepBytes=*/true, n);
  }

  void SetUp() override {
    Rig::SetUp();
    dshow::RegisterSystemClasses();
    ks::proxy::RegisterKsDevices();
    ASSERT_EQ(dshow::CreateInstance(CLSID_FilterGraph, nullptr, IID_IGraphBuilder, graph.put_void()), S_OK);
    ASSERT_EQ(build_chain(0), "");
    ASSERT_EQ(build_chain(1), "");
  }
  void TearDown() override {
    if (graph) {
      ComPtr<IMediaControl> mc;
      graph->QueryInterface(IID_IMediaControl, mc.put_void());
      mc->Stop();
    }
    for (auto& c : chains) c = drvtesting::TunerChain{};
    Rig::TearDown();
  }
};

TEST_F(DualRig, EachTunerHasNumberedFiltersAndItsOwnMedium) {
  EXPECT_EQ(names(KSCATEGORY_BDA_NETWORK_TUNER),
            (std::vector<std::string>{"VantraHDTV, BDA Tuner1", "VantraHDTV, BDA Tuner2"}));
  EXPECT_EQ(names(KSCATEGORY_BDA_RECEIVER_COMPONENT),
            (std::vector<std::string>{"VantraHDTV, Transport Stream Capture1", "VantraHDTV, Transport Stream Capture2"}));
  EXPECT_EQ(names(KSCATEGORY_TVTUNER), (std::vector<std::string>{"VantraHDTV, NTSC/ATSC WDM TvTuner1",
                                                                 "VantraHDTV, NTSC/ATSC WDM TvTuner2"}));
  EXPECT_EQ(driver_data("OskaUiNumber"), 0x10000u);
  EXPECT_EQ(driver_data("OskaUiNumber2"), 0x10010u);
  // Tuner 2's private set answers its own instance number.
  std::vector<uint8_t> rec(56), reply(56);
  rec[24] = 252;
  ASSERT_EQ(custom_call(chains[1].tuner_handle(), 0xFAD5, rec, reply), S_OK);
  EXPECT_EQ(u32(reply, 32), 16u);
  // Its capabilities: the DVB-T front end, without the receiver (on tuner 1) or analog modes.
  rec.assign(48, 0);
  reply.assign(48, 0);
  ASSERT_EQ(custom_call(chains[1].tuner_handle(), 0xFAD1, rec, reply), S_OK);
  EXPECT_EQ(u32(reply, 36) & 0x14083u, 0x80u);
  ASSERT_EQ(custom_call(chains[0].tuner_handle(), 0xFAD1, rec, reply), S_OK);
  EXPECT_EQ(u32(reply, 36) & 0x14080u, 0x14080u);
  // Tuner 1's transport output does not join tuner 2's capture filter: their mediums differ.
  CDShowHelper h(graph.get());
  ComPtr<IBaseFilter> t1, c2;
  ASSERT_EQ(h.AddKsFilter(KSCATEGORY_BDA_NETWORK_TUNER, "VantraHDTV, BDA Tuner1", t1.put(), 1, 0), 1);
  ASSERT_EQ(h.AddKsFilter(KSCATEGORY_BDA_RECEIVER_COMPONENT, "VantraHDTV, Transport Stream Capture2", c2.put(), 1, 0), 1);
  ComPtr<IPin> out = ComPtr<IPin>::attach(pin_of(t1.get(), PINDIR_OUTPUT));
  ComPtr<IPin> in = ComPtr<IPin>::attach(pin_of(c2.get(), PINDIR_INPUT));
  EXPECT_NE(graph->ConnectDirect(out.get(), in.get(), nullptr), S_OK);
}

TEST_F(DualRig, BothTunersStreamTheirOwnCarriersAtOnce) {
  ComPtr<IMediaControl> mc;
  graph->QueryInterface(IID_IMediaControl, mc.put_void());
  ASSERT_TRUE(SUCCEEDED(mc->Run()));
  HRESULT hr[2] = {E_FAIL, E_FAIL};
  std::thread t1([&] { hr[0] = drvtesting::bda_tune(chains[0].tuner_handle(), kFirst.khz, 7, 3); });
  std::thread t2([&] { hr[1] = drvtesting::bda_tune(chains[1].tuner_handle(), kSecond.khz, 7, 3); });
  t1.join();
  t2.join();
  ASSERT_EQ(hr[0], S_OK);
  ASSERT_EQ(hr[1], S_OK);
  const size_t n = 188 * 2000;
  const int64_t until = win::clock().now() + 60 * UNITS;
  while ((chains[0].sink->ByteCount() < n || chains[1].sink->ByteCount() < n) && win::clock().now() < until)
    win::clock().sleep_ms(10);
  ASSERT_GE(chains[0].sink->ByteCount(), n);
  ASSERT_GE(chains[1].sink->ByteCount(), n);
  expect_capture(chains[0].sink, kFirst, n);
  const auto second = chains[1].sink->Bytes();
  EXPECT_GT(share_of_packets(second, kSecond.capture), 0.9);
  EXPECT_EQ(share_of_packets(second, kFirst.capture), 0.0);
  ASSERT_FALSE(chains[1].sink->Samples().empty());
  EXPECT_TRUE(chains[1].sink->Samples()[0].discontinuity);
  EXPECT_TRUE(machine.memory().faults().empty());
}

// The ATSC and cable board (S5H1409 and XC5000): the engine tunes a channel 1.75 MHz below its
// centre (the 8-VSB carrier of the default scenario at channel 40, the 256-QAM one at cable
// channel 80).
struct AtscRig : Rig {
  std::unique_ptr<hw::Cx23885Card> make_board() override { return std::make_unique<hw::Cx23885AtscBoard>(rf, true); }
  ULONG tuner_type() const override { return 256 + 31; }
};
constexpr Carrier kVsb = {627221, "dvb-h264-mp2.ts"}, kQam = {559250, "dvb-mpeg2-sd-mp2.ts"};
constexpr LONG kBdaVsb8 = 23, kBdaQam256 = 11, kBdaQam64 = 3;

TEST_F(AtscRig, NamesItsFiltersAndEachCarrierLocksOnlyWithItsModulation) {
  EXPECT_EQ(names(KSCATEGORY_BDA_NETWORK_TUNER), std::vector<std::string>{"VantraHDTV, BDA Tuner"});
  EXPECT_EQ(names(KSCATEGORY_TVTUNER), std::vector<std::string>{"VantraHDTV, NTSC/ATSC WDM TvTuner"});
  std::vector<uint8_t> rec(48), out(48);
  ASSERT_EQ(custom_call(tuner_handle(), 0xFAD1, rec, out), S_OK);
  EXPECT_EQ(u32(out, 36) & 0x90u, 0x10u);  // ATSC, no DVB-T
  ASSERT_TRUE(SUCCEEDED(run()));
  struct Case {
    Carrier c;
    LONG modulation;
    bool locks;
  } cases[] = {{kVsb, kBdaVsb8, true},  {kQam, kBdaQam256, true}, {kQam, kBdaVsb8, false},
               {kVsb, kBdaQam256, false}, {kQam, kBdaQam64, false}, {{567250, ""}, kBdaVsb8, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.c.khz) + " kHz, modulation " + std::to_string(k.modulation));
    ASSERT_EQ(tune(k.c.khz, 6, k.modulation), S_OK);
    EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 3, 1), k.locks ? 1 : 0);
  }
  // Nothing of the last carriers tuned without a lock arrives.
  const uint64_t written = board->ts_bytes_written(0);
  win::clock().sleep_ms(500);
  EXPECT_EQ(board->ts_bytes_written(0), written);
}

TEST_F(AtscRig, EachCarrierArrivesByteForByte) {
  ASSERT_TRUE(SUCCEEDED(run()));
  ASSERT_EQ(tune(kVsb.khz, 6, kBdaVsb8), S_OK);
  const size_t n = 188 * 2000;
  ASSERT_TRUE(wait_bytes(n, 60)) << sink->ByteCount();
  expect_capture(sink, kVsb, n);
  const size_t before = sink->SampleCount();
  ASSERT_EQ(tune(kQam.khz, 6, kBdaQam256), S_OK);
  expect_only_new_carrier(before, kVsb, kQam);
  EXPECT_TRUE(machine.memory().faults().empty());
}

// The engine's way: the TV tuner filter in the digital mode with the library's default 8-VSB.
// The input it names (1, cable) is kept as given though the tuner has one RF input.
TEST_F(AtscRig, TvTunerFilterTunesTheVsbCarrier) {
  std::vector<uint8_t> out;
  ASSERT_EQ(tv_call(2, true, {0x10}, &out, 32), S_OK);
  ASSERT_EQ(tv_call(5, true, {1}, &out, 32), S_OK);
  ASSERT_EQ(tv_call(5, false, {}, &out, 32), S_OK);
  EXPECT_EQ(u32(out, 24), 1u);
  ASSERT_TRUE(SUCCEEDED(run()));
  ASSERT_TRUE(tv_tune(627221385));
  ASSERT_TRUE(wait_bytes(188 * 2000, 60)) << sink->ByteCount();
  expect_capture(sink, kVsb, 188 * 2000);
  EXPECT_FALSE(tv_tune(603221385));
}

// The DVB-T board with the S5H1432 and the XC5000 behind its gate (library type 35), at the
// addresses its description gives.
struct XcDvbtRig : Rig {
  std::unique_ptr<hw::Cx23885Card> make_board() override { return std::make_unique<hw::Cx23885XcDvbtBoard>(rf, true); }
  ULONG tuner_type() const override { return 256 + 35; }
  std::vector<ks::SeedValue> board_seeds() const override {
    return {ks::seed_dword("TunerI2CAddress", 0xC8), ks::seed_dword("DemodI2CAddress", 0x8C)};
  }
};

TEST_F(XcDvbtRig, TunedCarrierArrivesByteForByteAndWrongTuningLocksNothing) {
  ASSERT_TRUE(SUCCEEDED(run()));
  struct Case {
    ULONG khz, mhz;
    bool locks;
  } cases[] = {{kFirst.khz, 8, false}, {kFirst.khz + 1000, 7, false}, {500000, 7, false}, {kFirst.khz, 7, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.khz) + " kHz at " + std::to_string(k.mhz) + " MHz");
    ASSERT_EQ(tune(k.khz, k.mhz, 3), S_OK);
    EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 3, 1), k.locks ? 1 : 0);
  }
  ASSERT_TRUE(wait_bytes(188 * 2000, 60)) << sink->ByteCount();
  expect_capture(sink, kFirst, 188 * 2000);
  const size_t before = sink->SampleCount();
  ASSERT_EQ(tune(kSecond.khz, 7, 3), S_OK);
  expect_only_new_carrier(before, kFirst, kSecond);
  EXPECT_TRUE(machine.memory().faults().empty());
}

// As the engine switches channels: the stream stops (the tuner goes back to the analog mode),
// the modulation comes through the private set, then the digital mode and the frequency.
TEST_F(AtscRig, ModulationGivenWhileStoppedIsTheOneTheNextTuneReceivesWith) {
  auto modulation = [&](uint8_t code) {
    std::vector<uint8_t> rec(48), out(48);
    rec[24] = 246;
    rec[32] = code;
    return custom_call(tuner_handle(), drvcommon::custom::kRegister, rec, out);
  };
  std::vector<uint8_t> out;
  ComPtr<IMediaControl> mc;
  graph->QueryInterface(IID_IMediaControl, mc.put_void());
  ASSERT_EQ(modulation(3), S_OK);
  ASSERT_EQ(tv_call(2, true, {0x10}, &out, 32), S_OK);
  ASSERT_TRUE(tv_tune(kVsb.khz * 1000 + 385));
  ASSERT_TRUE(SUCCEEDED(mc->Run()));
  ASSERT_TRUE(wait_bytes(188 * 1000, 60));
  mc->Stop();
  ASSERT_EQ(modulation(1), S_OK);
  ASSERT_EQ(tv_call(2, true, {0x10}, &out, 32), S_OK);
  ASSERT_TRUE(tv_tune(kQam.khz * 1000));
}

}  // namespace
