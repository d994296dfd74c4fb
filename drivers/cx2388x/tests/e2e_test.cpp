// The default CX2388x board (DVB-T front end on the hardware I2C engine, infrared receiver)
// in a simulated machine, its driver started through plug and play and paired in a graph by
// medium: the capture arrives byte for byte from the first aligned packet, a second capture
// instance is refused, the country rules find offset carriers, a key shows in the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "dshow/filters.h"
#include "dvbpsi_reference.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "dshow/testfilters.h"
#include "drvcommon/bda_tuner.h"
#include "drvtesting/pin_capture.h"
#include "drvtesting/rig.h"
#include "graph/dshow_helper.h"
#include "hw/broadcast.h"
#include "hw/chips.h"
#include "hw/cx2388x.h"
#include "ks/hal.h"
#include "ks/proxy.h"
#include "ks/user.h"
#include "osk88avs/osk88avs.h"
#include "registry/registry.h"
#include "vantra/testing.h"
#include "win/clock.h"

#include "mute_partner.h"

using graph::CDShowHelper;

namespace {

using drvtesting::file_bytes;
using drvtesting::pin_of;

// Where `want` (the capture) first lines up with `got` on a packet boundary of the capture.
bool contains_from_aligned_packet(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, size_t n) {
  if (got.size() < n || got.empty() || got[0] != 0x47) return false;
  for (size_t off = 0; off + 188 <= want.size(); off += 188) {
    size_t k = std::min(n, want.size() - off);
    if (std::equal(got.begin(), got.begin() + long(k), want.begin() + long(off))) return true;
    if (std::equal(got.begin(), got.begin() + 188, want.begin() + long(off))) {
      auto mm = std::mismatch(got.begin(), got.begin() + long(k), want.begin() + long(off));
      ADD_FAILURE() << "from packet at " << off << " mismatch at " << (mm.first - got.begin());
    }
  }
  return false;
}

struct Rig : ::testing::Test, drvtesting::BoardRig {
  vantra::testing::TempHome home;
  std::unique_ptr<hw::Cx88Board> board;

  virtual const char* country() const { return nullptr; }  // the machine's setting, none by default
  virtual hw::Cx88Board::Kind kind() const { return hw::Cx88Board::Kind::Dvbt; }
  virtual ULONG type() const { return 267; }
  virtual void load_plan() { hw::load_scenario(rf, hw::default_scenario_path(), 1767225600); }
  virtual void more_seeds(std::vector<ks::SeedValue>*) {}

  void SetUp() override {
    load_plan();
    // Paced: the broadcast goes on while a tune holds the DMA, as on air; what arrives after
    // it is still the first pass of the looping capture, which the file must match.
    board = std::make_unique<hw::Cx88Board>(kind(), rf, /*paced=*/true);
    if (country()) {
      HANDLE key = nullptr;
      ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, nullptr, osk88avs::kSettingsKey), STATUS_SUCCESS);
      ZwSetValueKey(key, "Country", 0, REG_SZ, country(), ULONG(std::strlen(country()) + 1));
      ZwClose(key);
    }
    std::vector<ks::SeedValue> seeds = {ks::seed_dword("BdaTunerType", type()), ks::seed_dword("TunerType", type()),
                                        ks::seed_dword("dwIsTSStream", 1)};
    more_seeds(&seeds);
    ASSERT_EQ(start_device(*board, "osk88avs", osk88avs::DriverEntry, seeds), "");
    ASSERT_EQ(build_graph(/*withSink=*/true, /*keepBytes=*/true), "");
  }

  void TearDown() override {
    EXPECT_EQ(stop(*board, [this] { board->shut(); }), "");
    EXPECT_EQ(osk88avs::instances_in_use(), 0u);
  }

  void tune(ULONG khz, ULONG mhz, LONG modulation) { ASSERT_EQ(BoardRig::tune(khz, mhz, modulation), S_OK); }
  HRESULT tune_result(ULONG khz) { return BoardRig::tune(khz, 7, 3); }
  void run() { ASSERT_TRUE(SUCCEEDED(BoardRig::run())); }
  ULONG driver_data(const char* name) {
    char fname[80] = "Transport Stream Capture";
    char path[256] = {};
    CDShowHelper::GetKsFilterInfo(KSCATEGORY_BDA_RECEIVER_COMPONENT, 0, fname, path, nullptr);
    CDShowHelper h;
    DWORD v = 0xFFFFFFFF;
    h.GetDriverDataValue(path, name, &v);
    return v;
  }
};

using drvtesting::ks_property;

// The capture filter added to the graph and its kernel handle.
void open_capture(Rig& r, ComPtr<IBaseFilter>& cap, HANDLE* handle) {
  CDShowHelper h(r.graph.get());
  ASSERT_EQ(h.AddKsFilter(guid("65E8773D-8F56-11D0-A3B9-00A0C9223196"), "WDM Video Capture", cap.put(), 0, 0), 1);
  ComPtr<IKsObject> o;
  ASSERT_EQ(cap->QueryInterface(iid_of<IKsObject>, o.put_void()), S_OK);
  *handle = o->KsGetObjectHandle();
}

TEST_F(Rig, StartNamesTheFiltersAndWritesTheBoardNumber) {
  char name[80] = "Transport Stream Capture";
  char path[256] = {};
  ASSERT_EQ(CDShowHelper::GetKsFilterInfo(KSCATEGORY_BDA_RECEIVER_COMPONENT, 0, name, path, nullptr), 1);
  EXPECT_STREQ(name, "VantraHDTV, Transport Stream Capture1");
  EXPECT_EQ(driver_data("OskaUINumber"), 5u);
  char tname[80] = "BDA Tuner";
  ASSERT_EQ(CDShowHelper::GetKsFilterInfo(KSCATEGORY_BDA_NETWORK_TUNER, 0, tname, path, nullptr), 1);
  EXPECT_STREQ(tname, "VantraHDTV, BDA Tuner1");
  EXPECT_EQ(osk88avs::instances_in_use(), 1u);
}

// The capture filter's register access (audio attenuation set, item 6): the audio volume is
// open to every caller, with the engine's select-then-read as well; any other register needs
// a privileged requester (the host's administrator switch for user mode), inside the window
// and aligned.
TEST_F(Rig, RegisterAccessOnTheCaptureFilter) {
  ComPtr<IBaseFilter> cap;
  HANDLE hcap = nullptr;
  ASSERT_NO_FATAL_FAILURE(open_capture(*this, cap, &hcap));
  const GUID set = guid("C44A1A10-0A37-11D2-8328-006097BA83AB");
  auto call = [&](bool get, uint32_t command, uint32_t offset, uint32_t value, uint32_t* out) {
    uint8_t rec[40] = {}, reply[40] = {};
    std::memcpy(rec, &set, 16);
    const ULONG id = 6, flags = get ? KSPROPERTY_TYPE_GET : KSPROPERTY_TYPE_SET;
    std::memcpy(rec + 16, &id, 4);
    std::memcpy(rec + 20, &flags, 4);
    std::memcpy(rec + 24, &command, 4);
    std::memcpy(rec + 28, &offset, 4);
    std::memcpy(rec + 32, &value, 4);
    ULONG got = 0;
    HRESULT hr = KsSynchronousDeviceControl(hcap, IOCTL_KS_PROPERTY, rec, 40, get ? reply : rec, 40, &got);
    if (out) std::memcpy(out, reply + 32, 4);
    return hr;
  };
  uint32_t v = 0;
  EXPECT_EQ(call(true, 0x30000003, 0x320594, 0, &v), S_OK);
  EXPECT_EQ(v, 6u);  // the stored gain 0x600 >> 8
  EXPECT_EQ(call(false, 0x30000005, 0x320594, 9, nullptr), S_OK);
  EXPECT_EQ(call(false, 0x30000001, 0x320594, 0, nullptr), S_OK);
  EXPECT_EQ(call(true, 0x30000003, 0, 0, &v), S_OK);  // the selected register
  EXPECT_EQ(v, 9u);
  EXPECT_NE(call(true, 0x30000003, 0x320448, 0, &v), S_OK);  // raw: not for this caller
  ks::set_admin_switch(true);
  EXPECT_EQ(call(true, 0x30000003, 0x320448, 0, &v), S_OK);
  EXPECT_EQ(v, 0x900u);  // the gain went to the chip
  EXPECT_NE(call(true, 0x30000003, 0x320449, 0, &v), S_OK);    // unaligned
  EXPECT_NE(call(true, 0x30000003, 0x1000000, 0, &v), S_OK);   // past the window
  ks::set_admin_switch(false);
}

// The picture controls and the video decoder set on the capture filter: values within
// 0..10000 reach the decoder's registers, hue is refused once the standard is PAL, a standard
// mask naming no single standard is refused, and the status follows the standard's lines.
TEST_F(Rig, ProcAmpAndVideoDecoderOnTheCaptureFilter) {
  ComPtr<IBaseFilter> cap;
  HANDLE hcap = nullptr;
  ASSERT_NO_FATAL_FAILURE(open_capture(*this, cap, &hcap));
  auto call = [&](const GUID& set, ULONG id, bool get, ULONG size, const std::vector<ULONG>& values,
                  std::vector<ULONG>* out) { return ks_property(hcap, set, id, get, size, values, out); };
  const GUID procamp = guid("C6E13360-30AC-11D0-A18C-00A0C9118956"), decoder = guid("C6E13350-30AC-11D0-A18C-00A0C9118956");
  std::vector<ULONG> v;
  ASSERT_EQ(call(decoder, 0, true, 40, {}, &v), S_OK);
  EXPECT_EQ(v[0], 0xFF7F3u);
  EXPECT_EQ(v[1], 4u);
  ASSERT_EQ(call(decoder, 1, true, 32, {}, &v), S_OK);
  EXPECT_EQ(v[0], 1u);  // NTSC-M from the settings' default
  ASSERT_EQ(call(procamp, 0, false, 40, {10000}, nullptr), S_OK);
  EXPECT_EQ(board->reg(0x310110) & 0xFF, 127u);
  ASSERT_EQ(call(procamp, 0, true, 40, {}, &v), S_OK);
  EXPECT_EQ(v[0], 10000u);
  EXPECT_EQ(v[1], 2u);  // manual
  EXPECT_NE(call(procamp, 1, false, 40, {10001}, nullptr), S_OK);
  EXPECT_EQ(call(procamp, 2, false, 40, {2500}, nullptr), S_OK);  // hue on NTSC
  ASSERT_EQ(call(decoder, 1, false, 32, {0x10}, nullptr), S_OK);   // PAL-B
  EXPECT_EQ(board->reg(0x310104) & 0xF, 4u);
  EXPECT_NE(call(procamp, 2, false, 40, {5000}, nullptr), S_OK);
  EXPECT_NE(call(decoder, 1, false, 32, {0x3}, nullptr), S_OK);
  ASSERT_EQ(call(decoder, 1, true, 32, {}, &v), S_OK);
  EXPECT_EQ(v[0], 0x10u);
  ASSERT_EQ(call(decoder, 2, true, 32, {}, &v), S_OK);
  EXPECT_EQ(v[0], 625u);
  EXPECT_EQ(v[1], 0u);  // nothing at the decoder's input
}

// A board whose install data lists crossbar pins: tuner, composite (mux 1) and S-video (mux 2)
// video, tuner audio with GPIO bits, and the composite pin routed at start.
struct CrossbarRig : Rig {
  void more_seeds(std::vector<ks::SeedValue>* s) override {
    const std::pair<const char*, ULONG> values[] = {
        {"XBarPin0\\PinType", 1},      {"XBarPin0\\InputMux", 0},     {"XBarPin1\\PinType", 2},
        {"XBarPin1\\InputMux", 1},     {"XBarPin2\\PinType", 0},      {"XBarPin2\\InputMux", 2},
        {"XBarPin3\\PinType", 4},      {"XBarPin3\\GPIOMask", 0x05}, {"XBarPin3\\GPIOSettings", 0x01},
        {"VideoInputPin", 1}};
    for (auto& [name, v] : values) s->push_back(ks::seed_dword(name, v));
  }
};

TEST_F(CrossbarRig, RoutesReachTheDecoderAndGpio) {
  CDShowHelper h(graph.get());
  ComPtr<IBaseFilter> xbar;
  ASSERT_EQ(h.AddKsFilter(guid("A799A801-A46D-11D0-A18C-00A02401DCD4"), "WDM Crossbar", xbar.put(), 0, 0), 1);
  ComPtr<IKsObject> o;
  ASSERT_EQ(xbar->QueryInterface(iid_of<IKsObject>, o.put_void()), S_OK);
  const HANDLE hx = o->KsGetObjectHandle();
  const GUID set = guid("6A2E0640-28E4-11D0-A18C-00A0C9118956");
  auto call = [&](ULONG id, bool get, ULONG size, const std::vector<ULONG>& values, std::vector<ULONG>* out) {
    return ks_property(hx, set, id, get, size, values, out);
  };
  std::vector<ULONG> v;
  ASSERT_EQ(call(0, true, 32, {}, &v), S_OK);
  EXPECT_EQ(v[0], 4u);
  EXPECT_EQ(v[1], 2u);
  // Composite routed at start: input type 3 of the decoder (bit 11 set, no S-video bits), mux 1.
  EXPECT_EQ(board->reg(0x310104) >> 14 & 3, 1u);
  EXPECT_EQ(board->reg(0x310104) >> 16 & 1, 0u);
  ASSERT_EQ(call(3, false, 40, {2, 0}, nullptr), S_OK);  // S-video
  EXPECT_EQ(board->reg(0x310104) >> 14 & 3, 2u);
  EXPECT_EQ(board->reg(0x310104) >> 16 & 1, 1u);
  ASSERT_EQ(call(3, false, 40, {3, 1}, nullptr), S_OK);  // tuner audio: GPIO bit 0 high, bit 2 low
  EXPECT_EQ(board->reg(0x350010) & 0x5, 0x1u);
  EXPECT_NE(call(3, false, 40, {3, 0}, nullptr), S_OK);  // audio to the video output
  EXPECT_NE(call(3, true, 40, {0, 2}, &v), S_OK);
  ASSERT_EQ(call(3, true, 40, {0, 0}, &v), S_OK);
  EXPECT_EQ(v[0], 2u);
  ASSERT_EQ(call(1, true, 64, {1, 0}, &v), S_OK);  // input pin 0: tuner video, medium numbered by the board
  EXPECT_EQ(v[2], 1u);
  EXPECT_EQ(v[8], 0u);
  ASSERT_EQ(call(2, true, 40, {ULONG(-1), 1}, &v), S_OK);
  EXPECT_EQ(v[2], 1u);
}

// Interfaces for sibling drivers through plug and play: the I2C master (a reference that
// reads the EEPROM's product number) and the location key (bus 0, device 5); a short buffer,
// a wrong version or a wrong magic word is refused.
TEST_F(Rig, QueryInterfaceGivesTheI2cMasterAndTheLocationKey) {
  auto query = [&](const GUID& type, uint16_t size, uint16_t version, void* buffer) {
    return drv->send_pnp(dev, IRP_MN_QUERY_INTERFACE, [&](IO_STACK_LOCATION* sl) {
      sl->Parameters.QueryInterface.InterfaceType = &type;
      sl->Parameters.QueryInterface.Size = size;
      sl->Parameters.QueryInterface.Version = version;
      sl->Parameters.QueryInterface.Interface = static_cast<INTERFACE*>(buffer);
    });
  };
  const GUID master = guid("03B67EA5-742A-475A-A7A6-DCEE5E22D221"), access = guid("5BF9EC82-AD0C-40E9-85A6-85384139E783");
  alignas(8) uint8_t buf[16] = {};
  ASSERT_EQ(query(master, 8, 1, buf), STATUS_SUCCESS);
  ks::I2cImp* i2c = nullptr;
  std::memcpy(&i2c, buf, sizeof i2c);
  ASSERT_NE(i2c, nullptr);
  uint8_t offset = 0x04, text[5] = {};
  EXPECT_TRUE(i2c->WriteThenRead(0xA0, 1, &offset, 5, text));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 5), "88011");
  i2c->Release();
  EXPECT_NE(query(master, 4, 1, buf), STATUS_SUCCESS);
  EXPECT_NE(query(master, 8, 2, buf), STATUS_SUCCESS);
  uint32_t words[2] = {0x11100001, 0};
  ASSERT_EQ(query(access, 8, 1, words), STATUS_SUCCESS);
  EXPECT_EQ(words[1], 5u);
  words[0] = 0x11100002;
  EXPECT_NE(query(access, 8, 1, words), STATUS_SUCCESS);
}

TEST_F(Rig, TuneBringsTheCaptureFromTheFirstAlignedPacket) {
  const auto want = file_bytes(hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts");
  ASSERT_GE(want.size(), 188u * 1000);
  run();
  tune(191625, 7, 3);
  EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 3, 1), 1);  // locked
  EXPECT_GT(node_get(KSPROPSETID_BdaSignalStats, 1, 1), 0);  // quality
  const size_t n = 188 * 3000;
  ASSERT_TRUE(wait_bytes(n, 60)) << sink->ByteCount();
  auto got = sink->Bytes();
  EXPECT_TRUE(contains_from_aligned_packet(got, want, n));
  EXPECT_TRUE(machine.memory().faults().empty());
}

TEST_F(Rig, RetuneBringsTheOtherCapture) {
  const auto other = file_bytes(hw::broadcast_folder() / "dvb-mpeg2-two-programmes.ts");
  ASSERT_GE(other.size(), 188u * 10);
  std::set<std::string> packets;
  for (size_t i = 0; i + 188 <= other.size(); i += 188) packets.insert(std::string(other.begin() + long(i), other.begin() + long(i + 188)));
  run();
  tune(191625, 7, 3);
  ASSERT_TRUE(wait_bytes(188 * 1000, 30));
  tune(226500, 7, 3);
  EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 3, 1), 1);
  const uint64_t before = sink->ByteCount();
  ASSERT_TRUE(wait_bytes(before + 188 * 2000, 60)) << sink->ByteCount();
  // The last packets come from the other capture (re-dated time tables aside).
  auto got = sink->Bytes();
  size_t found = 0, total = 0;
  for (size_t i = got.size() - 188 * 200; i + 188 <= got.size(); i += 188, ++total)
    found += packets.count(std::string(got.begin() + long(i), got.begin() + long(i + 188)));
  EXPECT_GT(found, total * 9 / 10) << found << " of " << total;
}

// The TV tuner filter: the standard tuner set and the private set through the KS view.
struct TvRig : Rig {
  ComPtr<IBaseFilter> tv;
  void SetUp() override {
    Rig::SetUp();
    CDShowHelper h(graph.get());
    ASSERT_EQ(h.AddKsFilter(guid("A799A800-A46D-11D0-A18C-00A02401DCD4"), "TvTuner", tv.put(), 0, 0), 1);
  }
  void TearDown() override {
    tv.reset();
    Rig::TearDown();
  }
  HANDLE handle() {
    ComPtr<IKsObject> o;
    tv->QueryInterface(iid_of<IKsObject>, o.put_void());
    return o->KsGetObjectHandle();
  }
  // A record of `size` bytes: set identifier, id, flags, then the fields.
  NTSTATUS call(const GUID& set, ULONG id, ULONG flags, std::vector<uint8_t>& rec, std::vector<uint8_t>& out) {
    std::memcpy(rec.data(), &set, 16);
    std::memcpy(rec.data() + 16, &id, 4);
    std::memcpy(rec.data() + 20, &flags, 4);
    ULONG got = 0;
    HRESULT hr = KsSynchronousDeviceControl(handle(), IOCTL_KS_PROPERTY, rec.data(), ULONG(rec.size()), out.data(),
                                            ULONG(out.size()), &got);
    return hr;
  }
  static uint32_t u32(const std::vector<uint8_t>& v, size_t at) {
    uint32_t x;
    std::memcpy(&x, v.data() + at, 4);
    return x;
  }
};

TEST_F(TvRig, TunerSetFrequencyInDigitalModeBringsTheStreamAndStatus) {
  const GUID tuner = guid("6A2E0605-28E4-11D0-A18C-00A0C9118956");
  std::vector<uint8_t> rec(104), out(104);
  ASSERT_EQ(call(tuner, 0, KSPROPERTY_TYPE_GET, rec, out), S_OK);
  EXPECT_NE(u32(out, 24), 0u);  // modes
  EXPECT_EQ(u32(out, 28 + 16), 0u);  // video medium id = instance 0
  run();
  // 191.625 MHz with the bandwidth digit 7.
  rec.assign(56, 0);
  uint32_t f = 191625007;
  std::memcpy(rec.data() + 24, &f, 4);
  out = rec;  // a set takes its value from the data buffer
  ASSERT_EQ(call(tuner, 4, KSPROPERTY_TYPE_SET, rec, out), S_OK);
  rec.assign(56, 0);
  ASSERT_EQ(call(tuner, 4, KSPROPERTY_TYPE_GET, rec, out), S_OK);
  EXPECT_EQ(u32(out, 24), 191625000u);
  std::vector<uint8_t> st(40), so(40);
  ASSERT_EQ(call(tuner, 6, KSPROPERTY_TYPE_GET, st, so), S_OK);
  EXPECT_EQ(u32(so, 28), 0u);  // PLL offset 0: locked
  // The quality word: percent in the low half, the SNR of a locked carrier in the high half.
  EXPECT_GT(u32(so, 32) & 0xFFFF, 0u);
  EXPECT_LE(u32(so, 32) & 0xFFFF, 100u);
  EXPECT_GT(u32(so, 32) >> 16, 0u);
  ASSERT_TRUE(wait_bytes(188 * 1000, 30)) << sink->ByteCount();
  const auto want = file_bytes(hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts");
  EXPECT_TRUE(contains_from_aligned_packet(sink->Bytes(), want, 188 * 1000));
}

TEST_F(TvRig, PrivateSetReadsTheEepromAndRefusesIdentityWrites) {
  const GUID custom = guid("1AEB4FC5-6B60-4A33-944B-51ECF1CEB199");
  std::vector<uint8_t> rec(48), out(48);
  rec[24] = 240;  // read
  rec[32] = 4;    // offset of the product number
  rec[34] = 5;
  ASSERT_EQ(call(custom, 0xFACE, KSPROPERTY_TYPE_GET, rec, out), S_OK);
  EXPECT_EQ(std::string(out.begin() + 36, out.begin() + 41), "88011");
  EXPECT_EQ(u32(out, 28), 0x0BADFACEu);
  rec.assign(48, 0);
  rec[24] = 241;  // write over the board identity
  rec[32] = 0xFC;
  rec[34] = 2;
  EXPECT_NE(call(custom, 0xFACE, KSPROPERTY_TYPE_GET, rec, out), S_OK);
  EXPECT_EQ(board->eeprom().at(0xFC), 0x00);
  rec.assign(56, 0);
  out.assign(56, 0);
  rec[24] = 252;
  ASSERT_EQ(call(custom, 0xFAD5, KSPROPERTY_TYPE_GET, rec, out), S_OK);
  EXPECT_EQ(u32(out, 32), 0u);  // instance number
  rec.assign(48, 0);
  out.assign(48, 0);
  ASSERT_EQ(call(custom, 0xFAD1, KSPROPERTY_TYPE_GET, rec, out), S_OK);
  EXPECT_EQ(u32(out, 36) & 0x80010000u, 0x80010000u);  // IR receiver flag, bit 31
}

// The TV tuner's frequency item on the hybrid board (its XC3028 also receives analog): the
// bandwidth digit is taken off the frequency, a request's country that the table knows and
// the tuner receives comes into force and is kept in DriverData, an unknown one changes
// nothing, and the park frequency powers the tuner down.
struct HybridTvRig : TvRig {
  hw::Cx88Board::Kind kind() const override { return hw::Cx88Board::Kind::Hybrid; }
  ULONG type() const override { return 275; }
};

TEST_F(HybridTvRig, FrequencyRequestsWithBandwidthCountryAndPark) {
  const GUID tuner = guid("6A2E0605-28E4-11D0-A18C-00A0C9118956");
  // The firmware-loaded XC3028 was tuned once at start and parked: the frequency reads the
  // park marker until the first request.
  {
    std::vector<uint8_t> rec(56, 0), out(56, 0);
    ASSERT_EQ(call(tuner, 4, KSPROPERTY_TYPE_GET, rec, out), S_OK);
    EXPECT_EQ(u32(out, 24), 67250001u);
  }
  struct Case {
    uint32_t hz;
    int32_t country;
    uint32_t want_hz;
    int32_t want_country;
  } cases[] = {
      {191625007, -1, 191625000, -1},  // 7 MHz channel
      {191625000, 999, 191625000, -1},  // not a country of the table
      {226500008, 82, 226500000, 82},   // NTSC-M, which the XC3028 receives
      {67250001, -1, 67250001, 82},     // park
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> rec(56, 0), out(56, 0);
    std::memcpy(rec.data() + 24, &c.hz, 4);
    std::memcpy(rec.data() + 48, &c.country, 4);
    out = rec;
    ASSERT_EQ(call(tuner, 4, KSPROPERTY_TYPE_SET, rec, out), S_OK) << c.hz;
    rec.assign(56, 0);
    ASSERT_EQ(call(tuner, 4, KSPROPERTY_TYPE_GET, rec, out), S_OK);
    EXPECT_EQ(u32(out, 24), c.want_hz) << c.hz;
    EXPECT_EQ(int32_t(u32(out, 48)), c.want_country) << c.hz;
  }
  EXPECT_EQ(driver_data("TunerCountryCode"), 82u);
}

// The TV tuner across a low-power state: its front end loses firmware, tune and bandwidth in
// D3; back in D0 the driver's power-up thread initialises it and tunes the frequency it had
// again on the same oscillator word (so with the request's 8 MHz bandwidth).
TEST_F(HybridTvRig, LowPowerAndBackTunesTheTvTunerAgain) {
  const GUID tuner = guid("6A2E0605-28E4-11D0-A18C-00A0C9118956");
  std::vector<uint8_t> rec(56, 0), out(56, 0);
  const uint32_t hz = 226500008;
  std::memcpy(rec.data() + 24, &hz, 4);
  const int32_t noCountry = -1;
  std::memcpy(rec.data() + 48, &noCountry, 4);
  out = rec;  // a set's value travels in the data buffer
  ASSERT_EQ(call(tuner, 4, KSPROPERTY_TYPE_SET, rec, out), S_OK);
  hw::XceiveTuner* xc = board->xc3028();
  const auto tuned = xc->tuned_hz();
  ASSERT_TRUE(tuned.has_value());
  ASSERT_EQ(drv->set_power(dev, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_FALSE(xc->tuned_hz().has_value()) << "powered down";
  ASSERT_EQ(drv->set_power(dev, PowerDeviceD0), STATUS_SUCCESS);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (xc->tuned_hz() != tuned && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(xc->tuned_hz(), tuned);
  rec.assign(56, 0);
  ASSERT_EQ(call(tuner, 4, KSPROPERTY_TYPE_GET, rec, out), S_OK);
  EXPECT_EQ(u32(out, 24), 226500000u);
}

// A second TV tuner (Tuner2Type) serves the modes the first lacks: the modes are those of
// both, and a mode's capabilities come from the tuner that serves it, the first tuner's for a
// mode neither has.
struct TwoTunerRig : TvRig {
  void more_seeds(std::vector<ks::SeedValue>* seeds) override { seeds->push_back(ks::seed_dword("Tuner2Type", 275)); }
};

TEST_F(TwoTunerRig, ModeCapabilitiesComeFromTheTunerOfTheMode) {
  const GUID tuner = guid("6A2E0605-28E4-11D0-A18C-00A0C9118956");
  std::vector<uint8_t> rec(104), out(104);
  ASSERT_EQ(call(tuner, 0, KSPROPERTY_TYPE_GET, rec, out), S_OK);
  const uint32_t modes = u32(out, 24);
  auto mode_caps = [&](uint32_t mode) {
    std::vector<uint8_t> r(56, 0), o(56, 0);
    std::memcpy(r.data() + 24, &mode, 4);
    EXPECT_EQ(call(tuner, 1, KSPROPERTY_TYPE_GET, r, o), S_OK);
    return std::make_pair(u32(o, 28), u32(o, 36));  // standards, highest frequency
  };
  EXPECT_NE(modes & 0x1, 0u) << modes;   // TV, from the XC3028
  EXPECT_NE(modes & 0x10, 0u) << modes;  // ATSC/digital
  const auto tv = mode_caps(0x1), digital = mode_caps(0x10), none = mode_caps(0x100);
  EXPECT_NE(tv.first, 0u);  // analog standards of the second tuner
  EXPECT_EQ(none, digital) << "a mode neither has answers from the first tuner";
}

// The ATSC board: a request with US channel 40's visual carrier lands the PLL within one
// tuner step of the channel's 8-VSB centre as the published ATSC centre list gives it
// (629.028615 MHz, where the default scenario's carrier sits), and the demodulator locks.
struct AtscRig : Rig {
  hw::Cx88Board::Kind kind() const override { return hw::Cx88Board::Kind::Atsc; }
  ULONG type() const override { return 268; }
};

TEST_F(AtscRig, ChannelFortyLandsOnTheCentre) {
  run();
  tune(627250, 6, 20);
  auto hz = board->pll()->tuned_hz();
  ASSERT_TRUE(hz.has_value());
  EXPECT_LE(std::llabs(int64_t(*hz) - 629028615), 62500) << *hz;
  EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 3, 1), 1);
  EXPECT_TRUE(wait_bytes(188 * 100, 30));
}

// Cable channel 80 (256-QAM centred at 561 MHz, asked for by its visual carrier as the ATSC
// front end takes it) through the BDA commit: the modulation reaches the demodulator, so it
// locks only with the carrier's own modulation.
TEST_F(AtscRig, CableChannelLocksWithItsModulation) {
  run();
  struct Case {
    LONG modulation, locked;
  } cases[] = {{23, 0}, {3, 0}, {11, 1}};  // 8-VSB, 64-QAM, 256-QAM
  for (const Case& c : cases) {
    tune(561000 - 1750, 6, c.modulation);
    EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 3, 1), c.locked) << c.modulation;
  }
  ASSERT_TRUE(wait_bytes(188 * 1000, 30));
  const auto want = file_bytes(hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts");
  EXPECT_TRUE(contains_from_aligned_packet(sink->Bytes(), want, 188 * 1000));
}

// The hybrid board: the XC3028 is reached through the bit-banged engine (the tuner library
// sets the clock rate to 0 for it), the ZL10353 through the hardware engine.
struct HybridRig : Rig {
  hw::Cx88Board::Kind kind() const override { return hw::Cx88Board::Kind::Hybrid; }
  ULONG type() const override { return 275; }
};

TEST_F(HybridRig, TunerFirmwareAndTuneGoOverTheBitBangedWire) {
  run();
  board->wire().start_recording();
  tune(191625, 7, 3);
  EXPECT_GT(board->wire().edges(), 1000u);
  size_t xc = 0;
  for (const auto& l : board->trace().lines()) xc += l.rfind("W C2 ", 0) == 0;
  EXPECT_GT(xc, 10u);
  // The demodulator behind the XC3028 receives the channel's centre (the oscillator word plus
  // the 7 MHz digital offset, within one 15.625 kHz step), locks, and the capture flows.
  auto hz = board->xc3028_digital()->tuned_hz();
  ASSERT_TRUE(hz.has_value());
  EXPECT_LE(std::llabs(int64_t(*hz) - 191625000), 15625) << *hz;
  EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 3, 1), 1);
  EXPECT_TRUE(wait_bytes(188 * 100, 30));
}

// The DVB-S board: the plan's transponder (10,719 MHz vertical, universal LNB low band, first
// DiSEqC input) locks and streams; another DiSEqC input, or a band switch that puts it in the
// high band (tone on), gives no lock.
// A 188-byte DiSEqC message get on the tuner node's satellite set.
HRESULT diseqc_get(HANDLE tuner, std::vector<uint8_t>* out) {
  KSP_NODE p{{drvcommon::KSPROPSETID_BdaSatellite, 0, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY}, 0, 0};
  out->assign(188, 0xAA);
  ULONG got = 0;
  return KsSynchronousDeviceControl(tuner, IOCTL_KS_PROPERTY, &p, sizeof p, out->data(), 188, &got);
}

struct DvbsRig : Rig {
  hw::Cx88Board::Kind kind() const override { return hw::Cx88Board::Kind::Dvbs; }
  ULONG type() const override { return 272; }
  HRESULT tune_satellite(ULONG range, ULONG lnbSwitch) {
    const GUID lnb = guid("992CF102-49F9-4719-A664-C4F23E2408F4");
    HRESULT hr = method(KSMETHOD_BDA_START_CHANGES);
    if (hr == S_OK) hr = node_set(KSPROPSETID_BdaFrequencyFilter, 5, 0, 1000);
    if (hr == S_OK) hr = node_set(KSPROPSETID_BdaFrequencyFilter, 0, 0, 10719000);
    if (hr == S_OK) hr = node_set(KSPROPSETID_BdaFrequencyFilter, 1, 0, 2);  // vertical
    if (hr == S_OK) hr = node_set(KSPROPSETID_BdaFrequencyFilter, 2, 0, range);
    if (hr == S_OK) hr = node_set(lnb, 2, 0, lnbSwitch);
    if (hr == S_OK) hr = method(KSMETHOD_BDA_COMMIT_CHANGES);
    return hr;
  }
};

TEST_F(DvbsRig, TransponderLocksOnItsInputAndBand) {
  run();
  struct Case {
    ULONG range, lnbSwitch;
    LONG locked;
  };
  for (const Case& c : {Case{2, 11700000, 0}, Case{1, 10000000, 0}, Case{1, 11700000, 1}}) {
    ASSERT_EQ(tune_satellite(c.range, c.lnbSwitch), S_OK);
    EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 3, 1), c.locked) << c.range << " " << c.lnbSwitch;
  }
  EXPECT_TRUE(wait_bytes(188 * 100, 30));
  // The committed switch commands as the demodulator sent them: input 2, then input 1 in the
  // high band (vertical: polarisation bit clear), then input 1 in the low band.
  ASSERT_NE(board->stv0299(), nullptr);
  std::vector<std::string> sent;
  for (const auto& m : board->stv0299()->diseqc())
    if (m != "DISEQC") sent.push_back(m);
  EXPECT_EQ(sent, (std::vector<std::string>{"DISEQC E0 10 38 F4", "DISEQC E0 10 38 F1", "DISEQC E0 10 38 F0"}));
  // The satellite set answers here (an empty message area) and nowhere else.
  std::vector<uint8_t> area;
  EXPECT_EQ(diseqc_get(tuner_handle(), &area), S_OK);
  EXPECT_EQ(area, std::vector<uint8_t>(188, 0));
}

TEST_F(Rig, SecondCaptureInstanceIsRefused) {
  ComPtr<IBaseFilter> second;
  CDShowHelper h(graph.get());
  h.AddKsFilter(KSCATEGORY_BDA_RECEIVER_COMPONENT, "Transport Stream Capture", second.put(), 0, 0);
  if (second) {
    ComPtr<IBaseFilter> sink2f;
    dshow::test::CaptureSink* sink2 = nullptr;
    sink2f = dshow::test::CaptureSink::Create(&sink2);
    ASSERT_EQ(graph->AddFilter(sink2f.get(), u"sink2"), S_OK);
    ComPtr<IPin> out = ComPtr<IPin>::attach(pin_of(second.get(), PINDIR_OUTPUT));
    ComPtr<IPin> in = ComPtr<IPin>::attach(pin_of(sink2f.get(), PINDIR_INPUT));
    EXPECT_NE(graph->ConnectDirect(out.get(), in.get(), nullptr), S_OK);  // the pin is taken
  }
}

// The board's one tuner: while the graph runs, its tuner filter holds it and a second tuner
// instance's commit is refused (the stream stays on the first one's carrier); once the graph
// stops, the second instance tunes.
TEST_F(Rig, SecondTunerInstanceIsBusyWhileTheFirstRuns) {
  run();
  tune(191625, 7, 3);
  ComPtr<IBaseFilter> second;
  CDShowHelper h(graph.get());
  ASSERT_EQ(h.AddKsFilter(KSCATEGORY_BDA_NETWORK_TUNER, "BDA Tuner", second.put(), 0, 0), 1);
  ComPtr<IKsObject> o;
  ASSERT_EQ(second->QueryInterface(iid_of<IKsObject>, o.put_void()), S_OK);
  EXPECT_NE(drvtesting::bda_tune(o->KsGetObjectHandle(), 226500, 7, 3), S_OK);
  EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 3, 1), 1);
  ASSERT_TRUE(wait_bytes(188 * 1000, 30));
  const auto want = file_bytes(hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts");
  EXPECT_TRUE(contains_from_aligned_packet(sink->Bytes(), want, 188 * 1000));
  ComPtr<IMediaControl> mc;
  graph->QueryInterface(IID_IMediaControl, mc.put_void());
  ASSERT_EQ(mc->Stop(), S_OK);
  EXPECT_EQ(drvtesting::bda_tune(o->KsGetObjectHandle(), 226500, 7, 3), S_OK);
  // The second instance moved the tuner: the first one's same values tune again.
  EXPECT_EQ(tune_result(191625), S_OK);
  EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 3, 1), 1);
}

// A low-power state while the stream runs (the pins stop), and back: the video decoder's
// registers, lost in D3, are written back from the driver's snapshot (and only those), the
// front ends come back, and a graph that runs again and commits the same channel gets its
// packets again.
TEST_F(Rig, LowPowerAndBackThenTheSameChannelStreamsAgain) {
  run();
  tune(191625, 7, 3);
  ASSERT_TRUE(wait_bytes(188 * 500, 30));
  // Saved: VBOS control, contrast/brightness, subcarrier step, sync tip; not saved: two
  // registers between the saved runs; set up again by the chip's start-up sequence: two AGC
  // words and the video channel's SRAM table pointer.
  const uint32_t saved[] = {0x3101A8, 0x310110, 0x310178, 0x310208}, unsaved[] = {0x310174, 0x310190};
  const std::pair<uint32_t, uint32_t> setUp[] = {{0x310200, 0x0CE00555}, {0x310214, 0x1C07}, {0x3000C0, 0x180380}};
  std::map<uint32_t, uint32_t> kept;
  for (uint32_t r : saved) kept[r] = board->reg(r);
  ASSERT_EQ(drv->set_power(dev, PowerDeviceD3), STATUS_SUCCESS);
  // The chip's context is gone in D3 (the model keeps its register file: clear it as the chip would).
  for (uint32_t r : saved) board->write({0, 0, r, 4}, 0xA5A5A5A4);
  for (uint32_t r : unsaved) board->write({0, 0, r, 4}, 0x5A5A5A58);
  for (const auto& [r, v] : setUp) board->write({0, 0, r, 4}, 0);
  ASSERT_EQ(drv->set_power(dev, PowerDeviceD0), STATUS_SUCCESS);
  for (uint32_t r : saved) EXPECT_EQ(board->reg(r), kept[r]) << std::hex << r;
  for (uint32_t r : unsaved) EXPECT_EQ(board->reg(r), 0x5A5A5A58u) << std::hex << r;
  for (const auto& [r, v] : setUp) EXPECT_EQ(board->reg(r), v) << std::hex << r;
  ComPtr<IMediaControl> mc;
  graph->QueryInterface(IID_IMediaControl, mc.put_void());
  ASSERT_EQ(mc->Stop(), S_OK);
  run();
  tune(191625, 7, 3);
  const uint64_t before = sink->ByteCount();
  ASSERT_TRUE(wait_bytes(before + 188 * 2000, 30)) << sink->ByteCount();
  EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 3, 1), 1);
  const auto want = file_bytes(hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts");
  std::set<std::string> packets;
  for (size_t i = 0; i + 188 <= want.size(); i += 188) packets.insert(std::string(want.begin() + long(i), want.begin() + long(i + 188)));
  const auto got = sink->Bytes();
  size_t found = 0, total = 0;
  for (size_t i = got.size() - 188 * 200; i + 188 <= got.size(); i += 188, ++total)
    found += packets.count(std::string(got.begin() + long(i), got.begin() + long(i + 188)));
  EXPECT_EQ(found, total);
}

// Node properties between commits: a set changes only the pending values (a get answers the
// committed ones until the commit); the satellite properties are not there on a DVB-T tuner.
TEST_F(Rig, NodeGetsAnswerTheCommittedValues) {
  tune(191625, 7, 3);
  ASSERT_EQ(method(KSMETHOD_BDA_START_CHANGES), S_OK);
  ASSERT_EQ(node_set(KSPROPSETID_BdaFrequencyFilter, 0, 0, 226500), S_OK);
  EXPECT_EQ(node_get(KSPROPSETID_BdaFrequencyFilter, 0, 0), 191625);
  EXPECT_NE(node_set(KSPROPSETID_BdaFrequencyFilter, 1, 0, 2), S_OK);  // polarisation
  EXPECT_NE(node_set(drvcommon::KSPROPSETID_BdaLNBInfo, 0, 0, 9750000), S_OK);
  EXPECT_EQ(node_get(drvcommon::KSPROPSETID_BdaLNBInfo, 0, 0), -7);
  std::vector<uint8_t> area;
  EXPECT_NE(diseqc_get(tuner_handle(), &area), S_OK);
  ASSERT_EQ(node_set(KSPROPSETID_BdaFrequencyFilter, 5, 0, 5), S_OK);  // not a multiplier: kept 1000
  // The demodulator node: symbol rate kept, inner FEC always Viterbi, no spectral inversion
  // or Viterbi rate on a terrestrial front end; the reserved code rate reads 0.
  EXPECT_EQ(node_set(KSPROPSETID_BdaDigitalDemodulator, 5, 1, 6900), S_OK);
  EXPECT_NE(node_set(KSPROPSETID_BdaDigitalDemodulator, 1, 1, 2), S_OK);
  EXPECT_NE(node_set(KSPROPSETID_BdaDigitalDemodulator, 6, 1, 1), S_OK);
  EXPECT_EQ(node_get(drvcommon::KSPROPSETID_BdaCodeRate, 0, 1), 0);
  EXPECT_EQ(node_get(drvcommon::KSPROPSETID_BdaCodeRate, 1, 1), -7);
  // With the antenna pin stopped: the fixed DVB-T strength, no quality, no signal present.
  EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 0, 1), 41000);
  EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 1, 1), 0);
  EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 2, 1), 0);
  // The change state: without a buffer its size (a success status); 1 while sets wait for
  // the commit, 0 after it; a buffer too small for it is refused.
  const auto change_state = [&](ULONG size, ULONG* state, ULONG* got) {
    KSMETHOD m{KSMETHODSETID_BdaChangeSync, KSMETHOD_BDA_GET_CHANGE_STATE, KSMETHOD_TYPE_SEND};
    *got = 0;
    return KsSynchronousDeviceControl(tuner_handle(), IOCTL_KS_METHOD, &m, sizeof m, size ? state : nullptr, size, got);
  };
  ULONG state = 7, got = 0;
  EXPECT_EQ(change_state(0, &state, &got), S_OK);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(state, 7u);
  EXPECT_NE(change_state(2, &state, &got), S_OK);
  ASSERT_EQ(change_state(4, &state, &got), S_OK);
  EXPECT_EQ(state, 1u);
  ASSERT_EQ(method(KSMETHOD_BDA_COMMIT_CHANGES), S_OK);
  ASSERT_EQ(change_state(4, &state, &got), S_OK);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(node_get(KSPROPSETID_BdaDigitalDemodulator, 5, 1), 6900);
  EXPECT_EQ(node_get(KSPROPSETID_BdaDigitalDemodulator, 1, 1), 1);
  EXPECT_EQ(node_get(KSPROPSETID_BdaFrequencyFilter, 0, 0), 226500);
  EXPECT_EQ(node_get(KSPROPSETID_BdaFrequencyFilter, 5, 0), 1000);
  EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 3, 1), 1);  // the other carrier, in kHz
}

// A mux that ffmpeg writes from a capture, on the air of a plan of its own with one carrier
// of the board's kind: every board gives it byte for byte from the first aligned packet, and
// ffprobe and libdvbpsi read the received bytes as they read the file's.
struct MuxCase {
  const char* name;
  hw::Cx88Board::Kind kind;
  ULONG type;
  const char* carrier;  // the plan's carrier, without its capture line
};

struct MuxRig : Rig, ::testing::WithParamInterface<MuxCase> {
  std::filesystem::path folder;
  hw::Cx88Board::Kind kind() const override { return GetParam().kind; }
  ULONG type() const override { return GetParam().type; }
  void load_plan() override {
    folder = home.path() / "broadcast";
    std::filesystem::create_directories(folder);
    const std::string src = (hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts").string();
    if (vantra::testing::run("ffmpeg -nostdin -loglevel error -i " + vantra::testing::shell_quote(src) +
                             " -map 0 -c copy -f mpegts " + vantra::testing::shell_quote((folder / "mux.ts").string())) != 0)
      return;
    setenv("VANTRA_BROADCAST", folder.c_str(), 1);
    hw::load_scenario_text(rf, std::string("[carrier]\n") + GetParam().carrier + "capture = mux.ts\n", "mux",
                           1767225600);
    unsetenv("VANTRA_BROADCAST");
  }
  // Tunes the board's front end to the plan's carrier.
  void tune_carrier() {
    switch (GetParam().kind) {
      case hw::Cx88Board::Kind::Atsc:
        tune(627250, 6, 23);  // US channel 40 by its visual carrier, 8-VSB
        break;
      case hw::Cx88Board::Kind::Dvbs: {
        HRESULT hr = method(KSMETHOD_BDA_START_CHANGES);
        if (hr == S_OK) hr = node_set(KSPROPSETID_BdaFrequencyFilter, 5, 0, 1000);
        if (hr == S_OK) hr = node_set(KSPROPSETID_BdaFrequencyFilter, 0, 0, 10719000);
        if (hr == S_OK) hr = node_set(KSPROPSETID_BdaFrequencyFilter, 1, 0, 2);  // vertical
        if (hr == S_OK) hr = node_set(KSPROPSETID_BdaFrequencyFilter, 2, 0, 1);  // first DiSEqC input
        if (hr == S_OK) hr = method(KSMETHOD_BDA_COMMIT_CHANGES);
        ASSERT_EQ(hr, S_OK);
        break;
      }
      default:
        tune(191625, 7, 3);
    }
  }
};

TEST_P(MuxRig, FfmpegMuxArrivesByteForByteAndProbesAlike) {
  for (const char* tool : {"ffmpeg", "ffprobe"})
    if (!vantra::testing::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  const auto want = file_bytes(folder / "mux.ts");
  ASSERT_GE(want.size(), 188u * 3000);
  run();
  ASSERT_NO_FATAL_FAILURE(tune_carrier());
  EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 3, 1), 1);
  const size_t n = 188 * 3000;
  ASSERT_TRUE(wait_bytes(n, 60)) << sink->ByteCount();
  const auto got = sink->Bytes();
  ASSERT_TRUE(contains_from_aligned_packet(got, want, n));
  // The same length of the file from where the received bytes line up with it.
  size_t at = 0;
  while (!std::equal(got.begin(), got.begin() + 188, want.begin() + long(at))) at += 188;
  const std::vector<uint8_t> sent(want.begin() + long(at), want.begin() + long(at + n));
  const std::vector<uint8_t> received(got.begin(), got.begin() + long(n));
  vantra::testing::write_file(folder / "sent.ts", sent);
  vantra::testing::write_file(folder / "received.ts", received);
  EXPECT_EQ(vantra::testing::run("cmp -s " + vantra::testing::shell_quote((folder / "sent.ts").string()) + " " +
                                 vantra::testing::shell_quote((folder / "received.ts").string())),
            0);
  auto probe = [&](const char* name) {
    std::string out;
    vantra::testing::run("ffprobe -v error -show_entries stream=index,codec_name,codec_type,id -of csv=p=0 " +
                             vantra::testing::shell_quote((folder / name).string()),
                         &out);
    return out;
  };
  const std::string a = probe("sent.ts"), b = probe("received.ts");
  EXPECT_NE(a.find("mpeg2video"), std::string::npos) << a;
  EXPECT_EQ(a, b);
  const auto ra = vantra::psi::testing::DecodeWithLibdvbpsi(sent);
  const auto rb = vantra::psi::testing::DecodeWithLibdvbpsi(received);
  ASSERT_FALSE(ra.pat.empty());
  EXPECT_EQ(ra.pat, rb.pat);
  ASSERT_EQ(ra.pmts.size(), rb.pmts.size());
  for (const auto& [program, pmt] : ra.pmts) {
    const auto it = rb.pmts.find(program);
    ASSERT_NE(it, rb.pmts.end()) << program;
    EXPECT_EQ(it->second.pcr_pid, pmt.pcr_pid);
    ASSERT_EQ(it->second.streams.size(), pmt.streams.size());
    for (size_t i = 0; i < pmt.streams.size(); ++i) {
      EXPECT_EQ(it->second.streams[i].pid, pmt.streams[i].pid);
      EXPECT_EQ(it->second.streams[i].type, pmt.streams[i].type);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boards, MuxRig,
    ::testing::Values(
        MuxCase{"Dvbt", hw::Cx88Board::Kind::Dvbt, 267, "frequency = 191.625 MHz\nkind = dvb-t\nbandwidth = 7 MHz\n"},
        MuxCase{"Hybrid", hw::Cx88Board::Kind::Hybrid, 275,
                "frequency = 191.625 MHz\nkind = dvb-t\nbandwidth = 7 MHz\n"},
        MuxCase{"Atsc", hw::Cx88Board::Kind::Atsc, 268, "frequency = 629028615 Hz\nkind = 8vsb\n"},
        MuxCase{"Dvbs", hw::Cx88Board::Kind::Dvbs, 272,
                "frequency = 10719 MHz\nkind = dvb-s\nsymbol-rate = 27500\nfec = 3/4\npolarisation = vertical\n"
                "lnb-band = low\ndiseqc-port = 1\n"}),
    [](const ::testing::TestParamInfo<MuxCase>& i) { return std::string(i.param.name); });

TEST_F(Rig, KeyOnTheRemoteShowsInTheRegistry) {
  board->ir().press(0x00C0FFEE);
  const int64_t until = win::clock().now() + 10 * UNITS;
  ULONG v = 0;
  while ((v = driver_data("OskaIrCode")) >> 8 != (0x00C0FFEEu << 8 & 0xFFFFFF00u) >> 8 && win::clock().now() < until)
    win::clock().sleep_ms(20);
  EXPECT_EQ(v & 0xFFFFFF00u, 0xC0FFEE00u);
  EXPECT_NE(v & 0xFF, 0u);  // the counter
}

TEST_F(Rig, IdleReceiverWritesNothingAndSlowsPolling) {
  board->ir().press(0x00343012);  // bytes 12 30 34 00: the receiver's idle pattern
  win::clock().sleep_ms(1000);
  EXPECT_EQ(driver_data("OskaIrCode"), 0u);
  board->ir().press(0x00000101);
  // The next poll comes after the idle wait of 5 s, not 333 ms.
  win::clock().sleep_ms(1500);
  EXPECT_EQ(driver_data("OskaIrCode"), 0u);
  const int64_t until = win::clock().now() + 10 * UNITS;
  while (driver_data("OskaIrCode") == 0 && win::clock().now() < until) win::clock().sleep_ms(50);
  EXPECT_EQ(driver_data("OskaIrCode") & 0xFFFFFF00u, 0x00010100u);
}

struct AustraliaRig : Rig {
  const char* country() const override { return "australia"; }
};

TEST_F(AustraliaRig, OffsetServiceIsFoundOnTheRetry) {
  const auto want = file_bytes(hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts");
  run();
  tune(191500, 0, 3);  // the channel's nominal centre; the service sits 125 kHz above
  EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 3, 1), 1);
  ASSERT_TRUE(wait_bytes(188 * 1000, 60)) << sink->ByteCount();
  EXPECT_TRUE(contains_from_aligned_packet(sink->Bytes(), want, 188 * 1000));
}


// The TV audio filter: found by its category and name, its capabilities from the primary
// standard with the two mediums numbered by the board, the modes mono while no picture is
// received, and mode requests without a known bit refused.
TEST_F(Rig, TvAudioFilterAnswersItsSet) {
  CDShowHelper h(graph.get());
  ComPtr<IBaseFilter> tva;
  ASSERT_EQ(h.AddKsFilter(guid("A799A802-A46D-11D0-A18C-00A02401DCD4"), "TvAudio", tva.put(), 0, 0), 1);
  ComPtr<IKsObject> o;
  ASSERT_EQ(tva->QueryInterface(iid_of<IKsObject>, o.put_void()), S_OK);
  const HANDLE ht = o->KsGetObjectHandle();
  const GUID set = guid("6A2E0650-28E4-11D0-A18C-00A0C9118956");
  std::vector<ULONG> v;
  ASSERT_EQ(ks_property(ht, set, 0, true, 80, {}, &v), S_OK);
  EXPECT_EQ(v[0], 0x33u);  // BTSC: mono, stereo, two languages
  GUID in{}, out{};
  std::memcpy(&in, &v[1], 16);
  std::memcpy(&out, &v[7], 16);
  EXPECT_EQ(in, guid("A19DC0E1-3B39-11D1-905F-0000C0CC16BA"));
  EXPECT_EQ(out, guid("A19DC0E3-3B39-11D1-905F-0000C0CC16BA"));
  EXPECT_EQ(v[5], v[11]) << "both mediums carry the board's number";
  for (ULONG id : {1u, 2u}) {
    ASSERT_EQ(ks_property(ht, set, id, true, 32, {}, &v), S_OK);
    EXPECT_EQ(v[0], 0x11u) << id;
  }
  for (ULONG bad : {0u, 0x80u, 0x100u, 0xFFFFFFFFu})
    EXPECT_NE(ks_property(ht, set, 1, false, 32, {bad}, nullptr), S_OK) << bad;
  EXPECT_EQ(ks_property(ht, set, 1, false, 32, {0x21}, nullptr), S_OK);
  EXPECT_NE(ks_property(ht, set, 2, false, 32, {0x11}, nullptr), S_OK) << "available modes are read-only";
}

// The mute partner: of two partners only the one that identifies with this board's id is
// muted and unmuted; the other is only asked who it is.
// The partners outlive the board (members go after the board stops).
struct PartnerRig : Rig {
  osk88avs::testing::MutePartner other{6, 0}, mine{5, 1};  // the board: bus 0, device 5
};

TEST_F(PartnerRig, TvSoundMutesOnlyItsOwnPartner) {
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(mine.ok());
  CDShowHelper h(graph.get());
  ComPtr<IBaseFilter> tva;
  ASSERT_EQ(h.AddKsFilter(guid("A799A802-A46D-11D0-A18C-00A02401DCD4"), "TvAudio", tva.put(), 0, 0), 1);
  ComPtr<IKsObject> o;
  ASSERT_EQ(tva->QueryInterface(iid_of<IKsObject>, o.put_void()), S_OK);
  const GUID set = guid("6A2E0650-28E4-11D0-A18C-00A0C9118956");
  // No picture on this board: the sound stays muted and so does its partner once told.
  for (int i = 0; i < 200 && !mine.muted(); ++i) {
    ASSERT_EQ(ks_property(o->KsGetObjectHandle(), set, 1, false, 32, {0x12}, nullptr), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(mine.muted());
  for (uint32_t c : other.commands()) EXPECT_EQ(c, 2u);
  EXPECT_FALSE(other.muted());
}

}  // namespace
