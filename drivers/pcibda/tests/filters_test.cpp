// The card's BDA tuner and transport-stream capture filters through the KS proxy in a graph:
// the tuned carrier arrives byte for byte in 58,656-byte frames (checked with cmp against the
// capture), a wrong carrier or modulation gives no lock and no frames, the frequency set while
// stopped tunes at acquisition, and the tuner's properties and the pin data path's rules.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <fstream>

#include "drvcommon/custom_set.h"
#include "drvtesting/pin_capture.h"
#include "drvtesting/rig.h"
#include "dshow/setup.h"
#include "graph/dshow_helper.h"
#include "hw/kq4406.h"
#include "ks/proxy.h"
#include "ks/remote.h"
#include "ks/user.h"
#include "pcibda/driver.h"
#include "pcibda/filters.h"
#include "capture_graph.h"
#include "dshow/guids.h"
#include "eventually.h"
#include "stream_buffer.h"
#include "registry/registry.h"
#include "tuners/bda_tuner.h"
#include "vantra/testing.h"
#include "win/clock.h"

using namespace pcibda;

namespace {

constexpr ULONG kVsbHz = 629028615, kQamHz = 561000000;

void write_service(ULONG downScaling = 0) {
  HANDLE key = nullptr;
  ASSERT_TRUE(NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, nullptr, "System\\CurrentControlSet\\Services\\OskaHm64")));
  for (auto [name, value] : {std::pair<const char*, ULONG>{"DriverMode", 2}, {"TunerType", 2}, {"CardType", 0},
                             {"IsDownScaling", downScaling}})
    ZwSetValueKey(key, name, 0, REG_DWORD, &value, 4);
  ZwClose(key);
}

struct Card : drvtesting::BoardRig {
  vantra::testing::TempHome home;
  std::unique_ptr<hw::Kq4406Card> card;

  std::string up(ULONG supportQam, bool graph = true, ULONG downScaling = 0) {
    hw::load_scenario(rf, hw::default_scenario_path(), 1767225600);
    card = std::make_unique<hw::Kq4406Card>(rf, hw::Kq4406Card::Options{2, 5, 0, true});
    write_service(downScaling);
    std::string e = start_device(*card, "OskaHm64", pcibda::DriverEntry,
                                 {ks::seed_dword("TunerType", 3), ks::seed_dword("SupportQAM", supportQam)});
    return e.empty() && graph ? build_graph(/*withSink=*/true, /*keepBytes=*/true) : e;
  }
  ~Card() { EXPECT_EQ(stop(*card, [this] { card->shut(); }), ""); }
  HwDevice* hw() { return DeviceContext(KsGetDeviceForDeviceObject(dev.fdo)); }
  // The device path of the card's filter in `category` found by `search` ("" when none), with
  // its friendly name.
  std::string filter_path(const GUID& category, const char* search, std::string* friendly) {
    dshow::RegisterSystemClasses();
    ks::proxy::RegisterKsDevices();
    char name[80] = {}, path[256] = {};
    std::snprintf(name, sizeof name, "%s", search);
    if (graph::CDShowHelper::GetKsFilterInfo(category, 0, name, path, nullptr) != 1) return "";
    *friendly = name;
    return path;
  }

  // One property of the tuner filter: `node` -1 for a filter property; the 32-bit answer.
  HRESULT property(const GUID& set, ULONG id, LONG node, bool get, ULONG* value, ULONG size = 0) {
    std::vector<uint8_t> rec(node < 0 ? (size ? size : 24) : 32), data(size ? size : 4);
    KSP_NODE p{{set, id, (get ? KSPROPERTY_TYPE_GET : KSPROPERTY_TYPE_SET) | (node < 0 ? 0 : KSPROPERTY_TYPE_TOPOLOGY)},
               ULONG(node < 0 ? 0 : node), 0};
    std::memcpy(rec.data(), &p, node < 0 ? 24 : 32);
    std::memcpy(data.data(), value, 4);
    ULONG got = 0;
    HRESULT hr = KsSynchronousDeviceControl(tuner_handle(), IOCTL_KS_PROPERTY, rec.data(), ULONG(rec.size()),
                                            data.data(), ULONG(data.size()), &got);
    if (get) std::memcpy(value, data.data(), 4);
    return hr;
  }
  ULONG get(const GUID& set, ULONG id, LONG node) {
    ULONG v = 0xDEAD;
    EXPECT_EQ(property(set, id, node, true, &v, node < 0 ? 32 : 0), S_OK) << id;
    return v;
  }
  HRESULT set(const GUID& set, ULONG id, LONG node, ULONG v) { return property(set, id, node, false, &v); }
};

std::vector<uint8_t> capture_bytes(const char* name) {
  return drvtesting::file_bytes(vantra::testing::testdata(std::string("broadcast/") + name));
}

// A stream pin of `subtype` on a filter handle.
HANDLE open_pin(HANDLE filter, ULONG id, const GUID& subtype, ULONG sampleSize) {
  KSPIN_CONNECT c{};
  c.Interface = {KSINTERFACESETID_Standard, 0, 0};
  c.Medium = {KSMEDIUMSETID_Standard, 0, 0};
  c.PinId = id;
  c.Priority = {1, 0};
  const KSDATAFORMAT format = {sizeof(KSDATAFORMAT), 0, sampleSize, 0, KSDATAFORMAT_TYPE_STREAM, subtype,
                               KSDATAFORMAT_SPECIFIER_NONE};
  return ks::user::CreatePin(filter, c, &format);
}

// The offset of `got`'s first packet in the capture, or -1.
long packet_offset(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  if (got.size() < 188) return -1;
  for (size_t off = 0; off + 188 <= want.size(); off += 188)
    if (std::equal(got.begin(), got.begin() + 188, want.begin() + long(off))) return long(off);
  return -1;
}

TEST(PciBdaFilters, TunedCarrierArrivesByteForByteInFrames) {
  struct Case {
    const char* what;
    ULONG supportQam, hz, modulation;
    const char* capture;  // null: no lock, no frames
  };
  const Case cases[] = {
      {"8-VSB", 0, kVsbHz, 23, "dvb-h264-mp2.ts"},
      {"256-QAM with SupportQAM", 1, kQamHz, 11, "dvb-mpeg2-sd-mp2.ts"},
      {"nothing on air there", 0, 600000000, 23, nullptr},
      {"256-QAM carrier without SupportQAM", 0, kQamHz, 11, nullptr},
      {"256-QAM carrier taken for 8-VSB", 1, kQamHz, 23, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Card r;
    ASSERT_EQ(r.up(c.supportQam), "");
    // Set while stopped: stored, tuned when the graph acquires.
    ASSERT_EQ(r.set(KSPROPSETID_BdaFrequencyFilter, 0, 0, c.hz), S_OK);
    ASSERT_EQ(r.set(KSPROPSETID_BdaDigitalDemodulator, 0, 1, c.modulation), S_OK);
    EXPECT_NE(r.card->tuner().reg(3), int(c.hz / 15625)) << "nothing tuned while stopped";
    ASSERT_EQ(r.run(), S_OK);
    EXPECT_EQ(r.card->tuner().reg(3), int(c.hz / 15625));
    const ULONG locked = r.get(KSPROPSETID_BdaSignalStats, 3, 0);
    EXPECT_EQ(locked, c.capture ? 1u : 0u);
    if (!c.capture) {
      EXPECT_EQ(r.get(KSPROPSETID_BdaSignalStats, 1, 0), 0u);
      // Half a second of the monitor goes by; no frame arrives.
      const LONG before = r.hw()->monitorTicks;
      const int64_t until = win::clock().now() + 60 * UNITS;
      while (r.hw()->monitorTicks < before + 20 && win::clock().now() < until) win::clock().sleep_ms(5);
      EXPECT_GE(r.hw()->monitorTicks, before + 20);
      EXPECT_EQ(r.sink->SampleCount(), 0u);
      continue;
    }
    EXPECT_EQ(r.get(KSPROPSETID_BdaSignalStats, 1, 0), 90u);
    EXPECT_EQ(r.get(KSPROPSETID_OskaTunerCustom, kCustomModulationItem, -1), c.modulation);
    ASSERT_TRUE(r.sink->WaitForSamples(4, 60000));
    const auto samples = r.sink->Samples();
    std::vector<uint8_t> got;
    for (const auto& s : samples) {
      EXPECT_EQ(s.bytes.size(), size_t(kTsBlock));
      got.insert(got.end(), s.bytes.begin(), s.bytes.end());
    }
    const auto want = capture_bytes(c.capture);
    const long off = packet_offset(got, want);
    ASSERT_GE(off, 0) << "the first frame does not start on a packet of the capture";
    const size_t n = std::min(got.size(), want.size() - size_t(off));
    ASSERT_GE(n, size_t(2 * kTsBlock));
    const auto file = std::filesystem::path(r.home.path()) / "frames.ts";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(got.data()), std::streamsize(n));
    const std::string cmd = "cmp -s -n " + std::to_string(n) + " -i " + std::to_string(off) + ":0 '" +
                            vantra::testing::testdata(std::string("broadcast/") + c.capture).string() + "' '" +
                            file.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
}

// The tuner filter's properties on a stopped graph and on a running one.
TEST(PciBdaFilters, TunerPropertiesFollowTheFrontEnd) {
  Card r;
  ASSERT_EQ(r.up(1), "");
  HwDevice* d = r.hw();
  ASSERT_NE(d, nullptr);
  // A new device answers 8-VSB in both places; the sample time is 500.
  EXPECT_EQ(r.get(KSPROPSETID_BdaDigitalDemodulator, 0, 1), 23u);
  EXPECT_EQ(r.get(KSPROPSETID_OskaTunerCustom, kCustomModulationItem, -1), 23u);
  ULONG small = 0;
  EXPECT_NE(r.property(KSPROPSETID_OskaTunerCustom, kCustomModulationItem, -1, true, &small, 28), S_OK)
      << "the custom item needs 32 bytes";
  EXPECT_EQ(r.get(KSPROPSETID_BdaSignalStats, 4, 0), 500u);
  // The multiplier applies: kHz with 1,000 tunes hertz.
  ASSERT_EQ(r.set(KSPROPSETID_BdaFrequencyFilter, 5, 0, 1000), S_OK);
  ASSERT_EQ(r.set(KSPROPSETID_BdaFrequencyFilter, 0, 0, 473000), S_OK);
  EXPECT_EQ(r.get(KSPROPSETID_BdaFrequencyFilter, 5, 0), 1000u);
  EXPECT_EQ(r.get(KSPROPSETID_BdaFrequencyFilter, 0, 0), 473000u);
  EXPECT_EQ(d->digitalFrequency, 473000000u);
  // A value that overflows 32 bits in hertz is refused and changes nothing.
  EXPECT_NE(r.set(KSPROPSETID_BdaFrequencyFilter, 0, 0, 5000000), S_OK);
  EXPECT_EQ(d->digitalFrequency, 473000000u);
  // With SupportQAM, 11 is cable; the answer keeps the demodulation type until the next tune.
  ASSERT_EQ(r.set(KSPROPSETID_BdaDigitalDemodulator, 0, 1, 11), S_OK);
  EXPECT_EQ(d->antenna, 0u);
  EXPECT_EQ(r.get(KSPROPSETID_BdaDigitalDemodulator, 0, 1), 23u);
  ASSERT_EQ(r.set(KSPROPSETID_BdaFrequencyFilter, 5, 0, 1), S_OK);
  ASSERT_EQ(r.set(KSPROPSETID_BdaFrequencyFilter, 0, 0, kQamHz), S_OK);
  ASSERT_EQ(r.run(), S_OK);
  EXPECT_EQ(r.get(KSPROPSETID_BdaSignalStats, 3, 0), 1u);
  EXPECT_EQ(r.get(KSPROPSETID_BdaSignalStats, 2, 0), 1u) << "a carrier at the level is present";
  EXPECT_EQ(r.get(KSPROPSETID_BdaDigitalDemodulator, 0, 1), 11u);
  EXPECT_EQ(r.get(KSPROPSETID_OskaTunerCustom, kCustomModulationItem, -1), 11u);
  EXPECT_LT(LONG(r.get(KSPROPSETID_BdaSignalStats, 0, 0)), 0);
  // Running: a frequency set tunes at once and succeeds without a lock.
  ASSERT_EQ(r.set(KSPROPSETID_BdaFrequencyFilter, 0, 0, 600000000), S_OK);
  EXPECT_EQ(r.card->tuner().reg(3), int(600000000 / 15625));
  EXPECT_EQ(r.get(KSPROPSETID_BdaSignalStats, 3, 0), 0u);
  EXPECT_EQ(r.get(KSPROPSETID_BdaSignalStats, 2, 0), 0u);
  EXPECT_EQ(r.get(KSPROPSETID_BdaSignalStats, 0, 0), 0u);
  // Change sync passes through; a modulation outside the three codes is stored as given.
  EXPECT_EQ(r.method(KSMETHOD_BDA_START_CHANGES), S_OK);
  EXPECT_EQ(r.method(KSMETHOD_BDA_COMMIT_CHANGES), S_OK);
  ASSERT_EQ(r.set(KSPROPSETID_BdaDigitalDemodulator, 0, 1, 7), S_OK);
  EXPECT_EQ(d->modulation, 7u);
  EXPECT_EQ(d->antenna, 0u);
}

// Without SupportQAM every modulation means the antenna.
TEST(PciBdaFilters, WithoutQamEveryModulationIsTheAntenna) {
  Card r;
  ASSERT_EQ(r.up(0), "");
  r.hw()->antenna = 0;
  ASSERT_EQ(r.set(KSPROPSETID_BdaDigitalDemodulator, 0, 1, 3), S_OK);
  EXPECT_EQ(r.hw()->antenna, 1u);
}

// The owner rule and the frame minimum of the transport-stream path, on the device context.
TEST(PciBdaFilters, OwnerAndQueueRules) {
  Card r;
  ASSERT_EQ(r.up(0), "");
  HwDevice* d = r.hw();
  EXPECT_EQ(ClaimOwner(d, 100), STATUS_SUCCESS);
  EXPECT_EQ(ClaimOwner(d, 100), STATUS_SUCCESS);
  EXPECT_EQ(ClaimOwner(d, 200), STATUS_UNSUCCESSFUL) << "another process while the first owns the device";
  EXPECT_EQ(ClaimOwner(d, 0), STATUS_SUCCESS);
  EXPECT_EQ(ClaimOwner(d, 200), STATUS_SUCCESS);
  // Another process owns the streams: the graph's pins stay stopped.
  r.run();
  EXPECT_EQ(d->reception.load(), ULONG(kReceptionNone));
  EXPECT_EQ(d->pins[kPinTs].load(), nullptr);
  EXPECT_EQ(r.get(KSPROPSETID_BdaSignalStats, 3, 0), 0u) << "nothing tuned for the second process";
  EXPECT_EQ(d->owner, 200u);
  EXPECT_EQ(ClaimOwner(d, 0), STATUS_SUCCESS);
  // Kinds other than the transport stream are not served; no pin, no queue.
  EXPECT_EQ(QueueFrame(d, kPinTs), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(TakeFrame(d, kPinTs), nullptr);
  EXPECT_EQ(MinimumFrame(d, kPinTs), 58656u);
}

// A device stop or surprise removal while the graph streams stops and releases the pin: the
// channel's memory goes back and the graph still stops cleanly.
TEST(PciBdaFilters, StopAndSurpriseRemovalWhileStreaming) {
  for (bool surprise : {false, true}) {
    SCOPED_TRACE(surprise ? "surprise removal" : "stop");
    Card r;
    ASSERT_EQ(r.up(0), "");
    ASSERT_EQ(r.set(KSPROPSETID_BdaFrequencyFilter, 0, 0, kVsbHz), S_OK);
    ASSERT_EQ(r.run(), S_OK);
    ASSERT_TRUE(r.sink->WaitForSamples(2, 60000));
    HwDevice* d = r.hw();
    EXPECT_EQ(surprise ? r.drv->surprise_remove(r.dev) : r.drv->stop(r.dev), STATUS_SUCCESS);
    EXPECT_EQ(d->pins[kPinTs].load(), nullptr);
    EXPECT_FALSE(d->tsRunning);
    EXPECT_EQ(d->ch[0].ring, nullptr);
    EXPECT_EQ(d->reception.load(), ULONG(kReceptionNone));
  }
}

// The capture filter's output pin on its own handle: a whole block is delivered and stamped
// (no reference clock: time 0, splice point and duration valid); a frame one byte short is
// never queued and stays with kernel streaming until the pin stops.
TEST(PciBdaFilters, TsPinQueuesOnlyWholeBlocks) {
  Card r;
  ASSERT_EQ(r.up(0, /*graph=*/false), "");
  std::string name;
  const std::string path = r.filter_path(KSCATEGORY_BDA_RECEIVER_COMPONENT, "Transport Stream Capture", &name);
  EXPECT_EQ(name, "CorvaneHDTV, Transport Stream Capture1");
  HANDLE f = ks::user::OpenDevice(path);
  ASSERT_NE(f, nullptr);
  HANDLE out = open_pin(f, 1, KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT, kTsBlock);
  ASSERT_NE(out, nullptr);
  // The output's framing: in-place, non-paged, five frames of a block.
  KSPROPERTY framing{KSPROPSETID_Connection, 3, KSPROPERTY_TYPE_GET};
  ULONG words[6] = {}, got = 0;
  ASSERT_EQ(KsSynchronousDeviceControl(out, IOCTL_KS_PROPERTY, &framing, sizeof framing, words, sizeof words, &got),
            S_OK);
  EXPECT_EQ(std::vector<ULONG>(words, words + 5), (std::vector<ULONG>{2, 0, 5, kTsBlock, 0}));
  HwDevice* d = r.hw();
  d->digitalFrequency = kVsbHz;
  ASSERT_EQ(ks::user::SetPinState(out, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(d->reception.load(), ULONG(kReceptionDigital));
  ASSERT_TRUE(TuneAndWait(d));

  std::vector<uint8_t> buffer(kTsBlock);
  KSSTREAM_HEADER h{sizeof(KSSTREAM_HEADER), 0, {}, 0, kTsBlock, 0, buffer.data(), 0, 0};
  ks::user::StreamRequest whole;
  ASSERT_TRUE(whole.Submit(out, true, &h));
  ASSERT_EQ(whole.Wait(60000), STATUS_SUCCESS);
  EXPECT_EQ(h.DataUsed, kTsBlock);
  EXPECT_EQ(h.OptionsFlags, 0x101u);
  EXPECT_EQ(h.Duration, 242000);
  EXPECT_EQ(h.PresentationTime.Time, 0);
  EXPECT_EQ(buffer[0], 0x47);
  EXPECT_EQ(buffer[188], 0x47);

  KSSTREAM_HEADER shortH{sizeof(KSSTREAM_HEADER), 0, {}, 0, kTsBlock - 1, 0, buffer.data(), 0, 0};
  ks::user::StreamRequest one_short;
  ASSERT_TRUE(one_short.Submit(out, true, &shortH));
  const LONG before = d->monitorTicks;
  const int64_t until = win::clock().now() + 60 * UNITS;
  while (d->monitorTicks < before + 20 && win::clock().now() < until) win::clock().sleep_ms(5);
  EXPECT_TRUE(one_short.InFlight());
  EXPECT_EQ(ks::live_clones(), 0u);
  EXPECT_EQ(ks::user::SetPinState(out, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(d->reception.load(), ULONG(kReceptionNone)) << "the last pin's release puts the front end to sleep";
  EXPECT_EQ(d->owner, 0u);
  ks::user::CloseHandle(out);
  one_short.Wait(60000);
  ks::user::CloseHandle(f);
}

// The remote-control filter: two may be open, one pin attached; a whole record from the
// receiver's data register fills the oldest frame; a frame below a record is never queued.
TEST(PciBdaFilters, RemoteControlRecordsReachTheAttachedPin) {
  Card r;
  ASSERT_EQ(r.up(0, /*graph=*/false), "");
  std::string name;
  const std::string path = r.filter_path(KSCATEGORY_OskaPciRemote, "Remote Control", &name);
  EXPECT_EQ(name, "CorvaneHDTV, Remote Control1");
  HANDLE a = ks::user::OpenDevice(path), b = ks::user::OpenDevice(path);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ks::user::OpenDevice(path), nullptr) << "a third remote filter";
  HANDLE pin = open_pin(a, 0, kRemoteDataSubtype, 0);
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(open_pin(b, 0, kRemoteDataSubtype, 0), nullptr) << "a second remote pin";
  ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);

  r.card->set_chip_reg(0xE3, 0x5A);
  std::vector<uint8_t> buffer(64, 0);
  KSSTREAM_HEADER h{sizeof(KSSTREAM_HEADER), 0, {}, 0, 64, 0, buffer.data(), 0, 0};
  ks::user::StreamRequest whole;
  ASSERT_TRUE(whole.Submit(pin, true, &h));
  r.card->raise_chip_interrupt(2);
  ASSERT_EQ(whole.Wait(60000), STATUS_SUCCESS);
  EXPECT_EQ(h.DataUsed, kRemoteRecord);
  EXPECT_EQ(h.OptionsFlags, 0x101u);
  EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + kRemoteRecord, 0x5A), long(kRemoteRecord));
  EXPECT_EQ(buffer[kRemoteRecord], 0);

  KSSTREAM_HEADER shortH{sizeof(KSSTREAM_HEADER), 0, {}, 0, kRemoteRecord - 1, 0, buffer.data(), 0, 0};
  ks::user::StreamRequest one_short;
  ASSERT_TRUE(one_short.Submit(pin, true, &shortH));
  const uint64_t reads = r.card->window_reads();
  r.card->raise_chip_interrupt(2);
  const int64_t until = win::clock().now() + 60 * UNITS;
  while (r.card->window_reads() < reads + kRemoteRecord && win::clock().now() < until) win::clock().sleep_ms(5);
  EXPECT_GE(r.card->window_reads(), reads + kRemoteRecord) << "the record was read";
  EXPECT_TRUE(one_short.InFlight());
  EXPECT_EQ(ks::live_clones(), 0u);
  EXPECT_EQ(ks::user::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  ks::user::CloseHandle(pin);
  one_short.Wait(60000);
  ks::user::CloseHandle(b);
  ks::user::CloseHandle(a);
}

// The remote program's requests on the remote filter (its own request code, through the KS
// proxy): the receiver switched on, a record polled while no pin streams, the pending flag,
// register reads inside the range, the re-arm writes open to everyone and other writes only
// for privileged requesters.
TEST(PciBdaFilters, RemoteProgramPollsTheReceiverAndReachesOnlyItsRegisters) {
  Card r;
  ASSERT_EQ(r.up(0, /*graph=*/false), "");
  dshow::RegisterSystemClasses();
  ks::proxy::RegisterKsDevices();
  ComPtr<IGraphBuilder> graph;
  ASSERT_EQ(dshow::CreateInstance(CLSID_FilterGraph, nullptr, IID_IGraphBuilder, graph.put_void()), S_OK);
  ComPtr<IBaseFilter> remote;
  {
    graph::CDShowHelper h(graph.get());
    ASSERT_EQ(h.AddKsFilter(KSCATEGORY_OskaPciRemote, "Remote Control", remote.put(), 0, 0), 1);
  }
  IBaseFilter* f = remote.get();
  uint8_t samples[80] = {};
  ASSERT_TRUE(remokey::RemoteRequest(f, remokey::kRemoteSamples, samples));
  EXPECT_EQ(samples[0], 0) << "nothing waiting";
  EXPECT_EQ(std::count(samples + 1, samples + 41, 0xFF), 40);

  r.card->set_chip_reg(0xE3, 0x3C);
  uint8_t control[72] = {};
  ASSERT_TRUE(remokey::RemoteRequest(f, remokey::kRemoteStart, control));
  EXPECT_EQ(r.card->chip_reg(0xE0) & 0x10, 0x10);
  r.card->raise_chip_interrupt(2);
  uint8_t status[80] = {};
  const int64_t until = win::clock().now() + 60 * UNITS;
  while ((!remokey::RemoteRequest(f, remokey::kRemoteStatus, status) || status[0] != 1) && win::clock().now() < until)
    win::clock().sleep_ms(5);
  ASSERT_EQ(status[0], 1) << "the interrupt path marks data waiting";
  ASSERT_TRUE(remokey::RemoteRequest(f, remokey::kRemoteSamples, samples));
  EXPECT_EQ(samples[0], 1);
  EXPECT_EQ(std::count(samples + 1, samples + 41, 0x3C), 40);
  ASSERT_TRUE(remokey::RemoteRequest(f, remokey::kRemoteStatus, status));
  EXPECT_EQ(status[0], 0) << "the poll consumed it";

  struct Read {
    int32_t bank, reg;
    bool ok;
    uint32_t value;
  };
  const uint32_t ctl = r.card->read({0, 0, hw::kq4406::kIntControl, 4});
  const Read reads[] = {{1, 0xE3, true, 0x3C},     {0, 0x2C, true, ctl},  {2, 8, true, 5000},
                        {0, 0x100, false, 0},      {0, 0xFE, false, 0},   {0, 0x2E, false, 0},
                        {1, 0x10000, false, 0}};
  for (const auto& c : reads) {
    uint32_t v = 0xDEAD;
    EXPECT_EQ(remokey::ReadBoardRegister(f, c.bank, c.reg, &v), c.ok) << c.bank << "/" << c.reg;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.bank << "/" << c.reg;
    }
  }
  const uint32_t e0 = r.card->chip_reg(0xE0);
  struct Write {
    int32_t bank, reg;
    uint32_t value;
    bool admin, ok;
  };
  const Write writes[] = {
      {1, 0xE0, e0 & ~0x10u, false, true},  // the receiver's re-arm, for everyone
      {1, 0xE0, e0 | 0x10u, false, true},
      {0, 0x2C, ctl & ~4u, false, true},
      {0, 0x2C, ctl | 4u, false, true},
      {1, 0xE0, e0 | 0x11u, false, false},  // more than the enable bit
      {0, 0x2C, ctl | 5u, false, false},
      {1, 0x55, 0x99, false, false},
      {1, 0x55, 0x99, true, true},
      {0, 0x100, 1, true, false},  // past the range, for everyone
  };
  for (const auto& c : writes) {
    ks::set_admin_switch(c.admin);
    EXPECT_EQ(remokey::WriteBoardRegister(f, c.bank, c.reg, c.value), c.ok) << c.bank << "/" << std::hex << c.reg;
  }
  ks::set_admin_switch(false);
  EXPECT_EQ(r.card->chip_reg(0x55), 0x99);
  ASSERT_TRUE(remokey::RemoteRequest(f, remokey::kRemoteStop, control));
  EXPECT_EQ(r.card->chip_reg(0xE0) & 0x10, 0);
  remote.reset();
  graph.reset();
}

// The engine's BDA tuner wrapper on the card: it finds the card's tuner and builds its
// provider, a frequency request of the 8-VSB carrier in kHz locks (the statistics' locked
// flag), the modulation item answers 8-VSB rather than "unknown", and the capture flows.
TEST(PciBdaFilters, EngineTunerWrapperDrivesTheCard) {
  Card r;
  ASSERT_EQ(r.up(0, /*graph=*/false), "");
  dshow::RegisterSystemClasses();
  ks::proxy::RegisterKsDevices();
  ASSERT_EQ(dshow::CreateInstance(CLSID_FilterGraph, nullptr, IID_IGraphBuilder, r.graph.put_void()), S_OK);
  {
    tuners::CBdaTuner tuner(r.graph.get(), "BDA Tuner", nullptr, 0);
    ASSERT_EQ(tuner.GetLastError(), 0);
    ASSERT_EQ(tuner.SetCountry(1), 0);
    graph::CDShowHelper h(r.graph.get());
    ASSERT_EQ(h.AddKsFilter(KSCATEGORY_BDA_RECEIVER_COMPONENT, "Transport Stream Capture", r.capture.put(), 0, 0), 1);
    IBaseFilter* tf = graph::CDShowHelper::FindFilterByName(r.graph.get(), "BDA Tuner", nullptr);
    ASSERT_NE(tf, nullptr);
    r.sinkFilter = dshow::test::CaptureSink::Create(&r.sink);
    ASSERT_EQ(r.graph->AddFilter(r.sinkFilter.get(), u"sink"), S_OK);
    auto join = [&](IBaseFilter* a, IBaseFilter* b) {
      ComPtr<IPin> out = ComPtr<IPin>::attach(drvtesting::pin_of(a, PINDIR_OUTPUT));
      ComPtr<IPin> in = ComPtr<IPin>::attach(drvtesting::pin_of(b, PINDIR_INPUT));
      return r.graph->ConnectDirect(out.get(), in.get(), nullptr);
    };
    ASSERT_EQ(join(tf, r.capture.get()), S_OK);
    ASSERT_EQ(join(r.capture.get(), r.sinkFilter.get()), S_OK);
    ASSERT_EQ(r.run(), S_OK);
    ASSERT_EQ(tuner.SetFrequencyInKhz(629029), 0);
    EXPECT_EQ(r.hw()->digitalFrequency, 629029000u);
    int32_t quality = 0, locked = 0;
    ASSERT_EQ(tuner.GetSignalStrength(&quality, &locked), 0);
    EXPECT_EQ(locked, 1);
    EXPECT_EQ(quality, 90);
    EXPECT_NE(tuner.GetDtvModulation(), 1) << "the modulation item is served";
    EXPECT_TRUE(r.sink->WaitForSamples(2, 60000));
    ComPtr<IMediaControl> mc;
    r.graph->QueryInterface(IID_IMediaControl, mc.put_void());
    mc->Stop();
  }
}

}  // namespace

// ---- analog capture ----
namespace {

constexpr ULONG kAnalogHz = 61250000;  // the driver's default analog frequency (channel 3)
constexpr ULONG kVideoPinId = 0, kPreviewPinId = 1, kAudioPinId = 3;

// A VideoInfo2 UYVY format of `width` x 480 (176 bytes).
std::vector<uint8_t> uyvy_format(int32_t width) {
  static_assert(sizeof(KSDATAFORMAT) == 64);
  std::vector<uint8_t> f(176, 0);
  const KSDATAFORMAT head = {176, 0, uint32_t(width) * 2 * 480, 0, guid("73646976-0000-0010-8000-00AA00389B71"),
                             guid("59565955-0000-0010-8000-00AA00389B71"),
                             guid("F72A76A0-EB0A-11D0-ACE4-0000C0CC16BA")};
  std::memcpy(f.data(), &head, sizeof head);
  const int32_t bmi[3] = {40, width, -480};
  std::memcpy(f.data() + 64 + 72, bmi, sizeof bmi);
  const uint16_t planes[2] = {1, 16};
  std::memcpy(f.data() + 64 + 72 + 12, planes, 4);
  const uint32_t compression[2] = {0x59565955, uint32_t(width) * 2 * 480};
  std::memcpy(f.data() + 64 + 72 + 16, compression, 8);
  return f;
}

// A PCM format of two 16-bit channels at `rate` (WaveFormatEx after the header, 82 bytes).
std::vector<uint8_t> pcm_format(uint32_t rate) {
  std::vector<uint8_t> f(82, 0);
  const KSDATAFORMAT head = {82, 0, 4, 0, guid("73647561-0000-0010-8000-00AA00389B71"),
                             guid("00000001-0000-0010-8000-00AA00389B71"), guid("05589F81-C356-11CE-BF01-00AA0055595A")};
  std::memcpy(f.data(), &head, sizeof head);
  const uint16_t tag[2] = {1, 2};
  const uint32_t rates[2] = {rate, rate * 4};
  const uint16_t align[2] = {4, 16};
  std::memcpy(f.data() + 64, tag, 4);
  std::memcpy(f.data() + 68, rates, 8);
  std::memcpy(f.data() + 76, align, 4);
  return f;
}

HANDLE format_pin(HANDLE filter, ULONG id, const std::vector<uint8_t>& format) {
  KSPIN_CONNECT c{};
  c.Interface = {KSINTERFACESETID_Standard, 0, 0};
  c.Medium = {KSMEDIUMSETID_Standard, 0, 0};
  c.PinId = id;
  c.Priority = {1, 0};
  return ks::user::CreatePin(filter, c, reinterpret_cast<const KSDATAFORMAT*>(format.data()));
}

// ffmpeg's colour bars at 720x480 as YUY2 (one picture), and ffmpeg's UYVY of that picture.
std::vector<uint8_t> smptebars() {
  vantra::testing::TempDir dir;
  const auto out = dir / "bars.raw";
  const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i smptebars=size=720x480:rate=30000/1001 "
                          "-frames:v 1 -f rawvideo -pix_fmt yuyv422 " + vantra::testing::shell_quote(out.string());
  if (vantra::testing::run(cmd) != 0) return {};
  return vantra::testing::read_file(out);
}
std::vector<uint8_t> ffmpeg_uyvy(const std::vector<uint8_t>& yuy2) {
  vantra::testing::TempDir dir;
  const auto in = dir / "in.yuv", out = dir / "out.raw";
  vantra::testing::write_file(in, yuy2);
  const std::string cmd = "ffmpeg -loglevel error -y -f rawvideo -pix_fmt yuyv422 -s 720x480 -i " +
                          vantra::testing::shell_quote(in.string()) + " -f rawvideo -pix_fmt uyvy422 " +
                          vantra::testing::shell_quote(out.string());
  if (vantra::testing::run(cmd) != 0) return {};
  return vantra::testing::read_file(out);
}

// The VBI format: its header, then lines 10-`endLine` at 27 MHz, 1,440 samples, stride 1,600.
std::vector<uint8_t> vbi_format(uint32_t endLine) {
  std::vector<uint8_t> f(112, 0);
  const KSDATAFORMAT head = {112, 0, 25600, 0, guid("F72A76E1-EB0A-11D0-ACE4-0000C0CC16BA"),
                             guid("CA20D9A0-3E3E-11D1-9BF9-00C04FBBDEBF"), guid("F72A76E0-EB0A-11D0-ACE4-0000C0CC16BA")};
  std::memcpy(f.data(), &head, sizeof head);
  const uint32_t info[11] = {10, endLine, 27000000, 900, 900, 900, 5902, 1, 1440, 1600, 25600};
  std::memcpy(f.data() + 64, info, sizeof info);
  return f;
}

// Runs `pin` with `queued` frames of `size` in flight and returns the first `count` filled ones.
std::vector<std::vector<uint8_t>> frames_of(HANDLE pin, size_t size, size_t count, size_t queued = 4,
                                            std::vector<KSSTREAM_HEADER>* heads = nullptr) {
  std::vector<std::vector<uint8_t>> out;
  std::deque<std::unique_ptr<drvtesting::Buffer>> q;
  auto submit = [&] {
    q.push_back(std::make_unique<drvtesting::Buffer>(size));
    EXPECT_TRUE(q.back()->req.Submit(pin, true, &q.back()->head.h));
  };
  for (size_t i = 0; i < queued; ++i) submit();
  while (out.size() < count) {
    if (q.front()->req.Wait(60000) != STATUS_SUCCESS) {
      ADD_FAILURE() << "frame " << out.size() << " did not complete";
      break;
    }
    out.push_back(q.front()->data);
    if (heads) heads->push_back(q.front()->head.h);
    q.pop_front();
    submit();
  }
  EXPECT_EQ(ks::user::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  for (auto& b : q) b->req.Wait(60000);
  return out;
}

// The TV tuner filter's frequency item: a get or set of `hz`; the answer and the frequency the
// record carries back.
std::pair<HRESULT, ULONG> tv_frequency(HANDLE tuner, ULONG flags, ULONG hz) {
  std::vector<uint8_t> rec(56, 0);
  const KSPROPERTY p{guid("6A2E0605-28E4-11D0-A18C-00A0C9118956"), 4, flags};
  std::memcpy(rec.data(), &p, sizeof p);
  const ULONG words[7] = {hz, 0, 1, 0, 0, 4, 1};  // frequency, last, flags, subchannels, channel, country
  std::memcpy(rec.data() + 24, words, sizeof words);
  std::vector<uint8_t> data = rec;
  ULONG got = 0;
  const HRESULT hr =
      KsSynchronousDeviceControl(tuner, IOCTL_KS_PROPERTY, rec.data(), 24, data.data(), ULONG(data.size()), &got);
  ULONG v;
  std::memcpy(&v, data.data() + 24, 4);
  return {hr, v};
}

struct AnalogCard : Card {
  HANDLE filter = nullptr;
  std::string open(ULONG downScaling = 0) {
    std::string e = up(0, /*graph=*/false, downScaling);
    if (!e.empty()) return e;
    std::string name;
    const std::string path = filter_path(KSCATEGORY_VIDEO, "WDM Video Capture", &name);
    if (name != "CorvaneHDTV, WDM Video Capture1") return "filter name " + name;
    filter = ks::user::OpenDevice(path);
    return filter ? "" : "filter not opened";
  }
  // Opened with the tuner's carrier showing one picture (YUY2).
  std::string open_on(const std::vector<uint8_t>& picture) {
    std::string e = open();
    if (!e.empty()) return e;
    hw::AnalogProgramme p;
    p.pictures = std::make_shared<std::vector<std::vector<uint8_t>>>(1, picture);
    card->analog().set_carrier(kAnalogHz, p);
    return "";
  }
  ~AnalogCard() {
    if (filter) ks::user::CloseHandle(filter);
  }
};

}  // namespace

// The tuner input's programme (ffmpeg's colour bars as the source's picture) through the
// parser's thread into the capture pin's frames: every line the chip's window carries equals
// ffmpeg's own UYVY picture of the bars; frames are stamped 333,667 long.
TEST(PciBdaFilters, AnalogCapturePinDeliversTheTunedProgrammeAsUyvyFrames) {
  const auto yuy2 = smptebars(), uyvy = ffmpeg_uyvy(yuy2);
  ASSERT_EQ(yuy2.size(), 691200u);
  ASSERT_EQ(uyvy.size(), 691200u);
  AnalogCard r;
  ASSERT_EQ(r.open_on(yuy2), "");
  HANDLE video = format_pin(r.filter, kVideoPinId, uyvy_format(720));
  ASSERT_NE(video, nullptr);
  ASSERT_EQ(ks::user::SetPinState(video, KSSTATE_RUN), STATUS_SUCCESS);
  HwDevice* d = r.hw();
  EXPECT_EQ(d->reception.load(), ULONG(kReceptionAnalog));
  EXPECT_EQ(r.card->chip_reg(0xA4), 0xDD) << "the tuner input's decoder runs";
  std::vector<KSSTREAM_HEADER> heads;
  const auto frames = frames_of(video, 691200, 3, 4, &heads);
  ASSERT_EQ(frames.size(), 3u);
  for (size_t k = 0; k < frames.size(); ++k) {
    EXPECT_EQ(heads[k].DataUsed, 691200u);
    EXPECT_EQ(heads[k].Duration, 333667);
    for (int line = 3; line < 480; ++line) {
      if (line == 4 || line == 5) continue;  // the window's lines before the picture
      ASSERT_TRUE(std::equal(uyvy.begin() + line * 1440, uyvy.begin() + (line + 1) * 1440,
                             frames[k].begin() + line * 1440))
          << "frame " << k << " line " << line;
    }
  }
  // The stop released the last analog pin: the parser's thread went before its buffers.
  EXPECT_EQ(d->reception.load(), ULONG(kReceptionNone));
  EXPECT_EQ(d->parserThread, nullptr);
  EXPECT_EQ(d->frameBuffers, nullptr);
  EXPECT_EQ(d->owner, 0u);
  ks::user::CloseHandle(video);
}

// A second video pin of another width is refused; one of the same width makes both pins' frames
// from 240 source lines (the first field's, each shown twice). The audio pin at 44.1 kHz gets
// the programme's sound from channel 1 in 1,764-byte blocks.
TEST(PciBdaFilters, SecondVideoPinOfTheSameWidthAndTheAudioPin) {
  AnalogCard r;
  hw::AnalogProgramme p;
  ASSERT_EQ(r.open(), "");
  r.card->analog().set_carrier(kAnalogHz, p);
  HANDLE video = format_pin(r.filter, kVideoPinId, uyvy_format(720));
  ASSERT_NE(video, nullptr);
  ASSERT_EQ(ks::user::SetPinState(video, KSSTATE_RUN), STATUS_SUCCESS);
  HANDLE narrow = format_pin(r.filter, kPreviewPinId, uyvy_format(640));
  ASSERT_NE(narrow, nullptr);
  EXPECT_NE(ks::user::SetPinState(narrow, KSSTATE_RUN), STATUS_SUCCESS) << "another width than the first pin's";
  ks::user::CloseHandle(narrow);
  HwDevice* d = r.hw();
  EXPECT_EQ(d->sourceLines, 480u);
  HANDLE preview = format_pin(r.filter, kPreviewPinId, uyvy_format(720));
  ASSERT_NE(preview, nullptr);
  ASSERT_EQ(ks::user::SetPinState(preview, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(d->sourceLines, 240u);
  HANDLE audio = format_pin(r.filter, kAudioPinId, pcm_format(44100));
  ASSERT_NE(audio, nullptr);
  ASSERT_EQ(ks::user::SetPinState(audio, KSSTATE_RUN), STATUS_SUCCESS);
  const auto blocks = frames_of(audio, 1764, 5);
  const auto frames = frames_of(preview, 691200, 2);
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& f : frames)
    for (int row = 6; row < 480; ++row) {
      std::vector<uint8_t> yuy2(1440);
      for (size_t k = 0; k < 1440; k += 4) {
        const uint8_t* u = f.data() + size_t(row) * 1440 + k;
        yuy2[k] = u[1];
        yuy2[k + 1] = u[0];
        yuy2[k + 2] = u[3];
        yuy2[k + 3] = u[2];
      }
      const auto marks = hw::AnalogSource::read_marks(yuy2.data(), 720);
      ASSERT_TRUE(marks) << row;
      EXPECT_EQ(marks->line, row / 2 * 2) << row;
    }
  // The sound is the programme's at 44.1 kHz from some point of its time line.
  ASSERT_EQ(blocks.size(), 5u);
  std::vector<uint8_t> got;
  for (const auto& b : blocks) got.insert(got.end(), b.begin(), b.end());
  const auto want = hw::Kq4406Card::analog_pcm(p, hw::AnalogSource::Listen::Stereo, 44100, 0, 44100 * 3);
  bool found = false;
  for (size_t off = 0; off + got.size() <= want.size() && !found; off += 4)
    found = std::equal(got.begin(), got.end(), want.begin() + long(off));
  EXPECT_TRUE(found);
  ks::user::CloseHandle(audio);
  ks::user::CloseHandle(preview);
  ks::user::CloseHandle(video);
  EXPECT_EQ(d->reception.load(), ULONG(kReceptionNone));
}

// The crossbar's routes: the composite input routed to the video output makes the capture pin
// deliver the composite jack's programme; the routes read back; a route set while another
// process owns the device's streams is refused, and routes outside the table are not taken.
TEST(PciBdaFilters, CrossbarRouteSelectsTheInputTheCaptureDelivers) {
  AnalogCard r;
  ASSERT_EQ(r.open(), "");
  const auto bars = smptebars(), uyvy = ffmpeg_uyvy(bars);
  hw::AnalogProgramme jack;
  jack.pictures = std::make_shared<std::vector<std::vector<uint8_t>>>(1, bars);
  r.card->analog().set_jack(0, jack);
  r.card->analog().set_carrier(kAnalogHz, hw::AnalogProgramme{});
  std::string name;
  const std::string path = r.filter_path(KSCATEGORY_CROSSBAR, "Crossbar", &name);
  EXPECT_EQ(name, "CorvaneHDTV, Crossbar1");
  HANDLE xbar = ks::user::OpenDevice(path);
  ASSERT_NE(xbar, nullptr);
  const GUID set = guid("6A2E0640-28E4-11D0-A18C-00A0C9118956");
  // One crossbar request: the property (24 bytes) with two words, and 40 bytes of data.
  auto request = [&](ULONG id, ULONG flags, ULONG a, ULONG b, std::vector<uint8_t>* data) {
    std::vector<uint8_t> rec(40, 0);
    const KSPROPERTY p{set, id, flags};
    std::memcpy(rec.data(), &p, sizeof p);
    std::memcpy(rec.data() + 24, &a, 4);
    std::memcpy(rec.data() + 28, &b, 4);
    data->assign(id == 1 ? 64 : 40, 0);
    std::memcpy(data->data(), rec.data(), 32);
    ULONG got = 0;
    return KsSynchronousDeviceControl(xbar, IOCTL_KS_PROPERTY, rec.data(), ULONG(rec.size()), data->data(),
                                      ULONG(data->size()), &got);
  };
  auto word = [](const std::vector<uint8_t>& d, size_t at) {
    ULONG v;
    std::memcpy(&v, d.data() + at, 4);
    return v;
  };
  std::vector<uint8_t> d;
  HwDevice* dev = r.hw();
  // Another process owns the streams: the route stays.
  ASSERT_EQ(ClaimOwner(dev, 200), STATUS_SUCCESS);
  EXPECT_NE(request(3, KSPROPERTY_TYPE_SET, 1, 0, &d), S_OK);
  EXPECT_EQ(dev->videoInput, ULONG(kInputTuner));
  ASSERT_EQ(ClaimOwner(dev, 0), STATUS_SUCCESS);
  struct Route {
    ULONG input, output, taken;
  };
  for (const Route c : {Route{3, 0, 0}, Route{7, 1, 0}, Route{4, 1, 1}, Route{1, 0, 1}}) {
    ASSERT_EQ(request(3, KSPROPERTY_TYPE_SET, c.input, c.output, &d), S_OK) << "a route not taken still succeeds";
    EXPECT_EQ(word(d, 32), c.taken) << "the route's answer for " << c.input << " to " << c.output;
    ASSERT_EQ(request(2, KSPROPERTY_TYPE_GET, c.input, c.output, &d), S_OK);
    EXPECT_EQ(word(d, 32), c.taken) << "can route " << c.input << " to " << c.output;
  }
  // The routes taken: composite video, the first line input's audio.
  ASSERT_EQ(request(3, KSPROPERTY_TYPE_GET, 0, 0, &d), S_OK);
  EXPECT_EQ(word(d, 24), 1u);
  ASSERT_EQ(request(3, KSPROPERTY_TYPE_GET, 0, 1, &d), S_OK);
  EXPECT_EQ(word(d, 24), 4u);
  ASSERT_EQ(request(1, KSPROPERTY_TYPE_GET, 1, 0, &d), S_OK);
  EXPECT_EQ(word(d, 32), 1u) << "input 0 is the tuner's video";
  EXPECT_EQ(word(d, 36), 3u) << "related to the tuner's audio";
  HANDLE video = format_pin(r.filter, kVideoPinId, uyvy_format(720));
  ASSERT_NE(video, nullptr);
  ASSERT_EQ(ks::user::SetPinState(video, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(r.card->chip_reg(0xA4), 0x9D) << "the composite input's decoder runs";
  const auto frames = frames_of(video, 691200, 2);
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& f : frames)
    EXPECT_TRUE(std::equal(uyvy.begin() + 100 * 1440, uyvy.begin() + 400 * 1440, f.begin() + 100 * 1440))
        << "the composite jack's picture";
  ks::user::CloseHandle(video);
  ks::user::CloseHandle(xbar);
}

// Format changes through the connection's format. A running video pin takes a top-down picture
// of lines at least the chip's and delivers its frames at that stride with the tuned picture in
// front of each line; a narrower or bottom-up one is refused for the state. Stopped, a picture
// larger than its image size is refused; the VBI pin refuses a header a line longer; the audio
// pin takes a rate only while stopped and records one the card does not make with no frames.
TEST(PciBdaFilters, FormatChangesOnThePinsFollowTheirState) {
  const auto yuy2 = smptebars(), uyvy = ffmpeg_uyvy(yuy2);
  ASSERT_EQ(uyvy.size(), 691200u);
  AnalogCard r;
  ASSERT_EQ(r.open_on(yuy2), "");
  HwDevice* d = r.hw();
  auto send = [](HANDLE pin, std::vector<uint8_t> f) {
    KSPROPERTY set{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET};
    ULONG got = 0;
    return KsSynchronousDeviceControl(pin, IOCTL_KS_PROPERTY, &set, sizeof set, f.data(), ULONG(f.size()), &got);
  };
  auto picture = [](int32_t width, int32_t height, uint32_t image) {
    auto f = uyvy_format(width);
    std::memcpy(f.data() + 64 + 72 + 8, &height, 4);
    std::memcpy(f.data() + 64 + 72 + 20, &image, 4);
    return f;
  };
  const HRESULT notNow = HRESULT_FROM_WIN32(21), noMatch = HRESULT_FROM_WIN32(1169), refused = HRESULT_FROM_WIN32(31);
  HANDLE video = format_pin(r.filter, kVideoPinId, uyvy_format(720));
  ASSERT_NE(video, nullptr);
  ASSERT_EQ(ks::user::SetPinState(video, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(send(video, picture(640, -480, 614400)), notNow) << "lines shorter than the chip's";
  EXPECT_EQ(send(video, picture(800, 480, 768000)), notNow) << "bottom-up";
  ASSERT_EQ(send(video, picture(800, -480, 768000)), S_OK);
  EXPECT_EQ(d->videoFormats[0].stride, 1600u);
  std::vector<KSSTREAM_HEADER> heads;
  const auto frames = frames_of(video, 768000, 2, 4, &heads);
  ASSERT_EQ(frames.size(), 2u);
  for (size_t k = 0; k < frames.size(); ++k) {
    EXPECT_EQ(heads[k].DataUsed, 768000u);
    for (int line = 6; line < 480; ++line)
      ASSERT_TRUE(std::equal(uyvy.begin() + line * 1440, uyvy.begin() + (line + 1) * 1440,
                             frames[k].begin() + line * 1600))
          << "frame " << k << " line " << line;
  }
  EXPECT_EQ(send(video, picture(720, -480, 691199)), refused) << "stopped: the picture past its image size";
  EXPECT_EQ(send(video, picture(720, -480, 691200)), S_OK);
  ks::user::CloseHandle(video);

  HANDLE vbi = format_pin(r.filter, 2, vbi_format(21));
  ASSERT_NE(vbi, nullptr);
  EXPECT_EQ(send(vbi, vbi_format(22)), noMatch);
  EXPECT_EQ(send(vbi, vbi_format(21)), S_OK);
  ks::user::CloseHandle(vbi);

  HANDLE audio = format_pin(r.filter, kAudioPinId, pcm_format(44100));
  ASSERT_NE(audio, nullptr);
  ASSERT_EQ(ks::user::SetPinState(audio, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(send(audio, pcm_format(48000)), noMatch) << "running";
  EXPECT_EQ(d->sampleRate, 44100u);
  ASSERT_EQ(ks::user::SetPinState(audio, KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(send(audio, pcm_format(22050)), S_OK);
  EXPECT_EQ(d->sampleRate, 22050u);
  EXPECT_EQ(MinimumFrame(d, kPinAudio), 0u) << "no frames at a rate the card does not make";
  ks::user::CloseHandle(audio);
}

// The video decoder's status: locked while the capture runs on an input with a picture (the
// tuner on the carrier), not locked without one (an empty composite jack) or while no video pin
// runs.
TEST(PciBdaFilters, DecoderStatusTellsWhetherTheInputCarriesAPicture) {
  for (bool carrier : {true, false}) {
    SCOPED_TRACE(carrier ? "carrier" : "nothing at the composite jack");
    AnalogCard r;
    ASSERT_EQ(r.open(), "");
    r.card->analog().set_carrier(kAnalogHz, hw::AnalogProgramme{});
    if (!carrier) r.hw()->videoInput = kInputComposite;
    auto status = [&] {
      const KSPROPERTY p{guid("C6E13350-30AC-11D0-A18C-00A0C9118956"), 2, KSPROPERTY_TYPE_GET};
      ULONG data[8] = {}, got = 0;
      EXPECT_EQ(KsSynchronousDeviceControl(r.filter, IOCTL_KS_PROPERTY, const_cast<KSPROPERTY*>(&p), sizeof p, data,
                                           sizeof data, &got),
                S_OK);
      EXPECT_EQ(data[6], 525u);
      return data[7];
    };
    EXPECT_EQ(status(), 0u) << "no video pin runs";
    HANDLE video = format_pin(r.filter, kVideoPinId, uyvy_format(720));
    ASSERT_NE(video, nullptr);
    ASSERT_EQ(ks::user::SetPinState(video, KSSTATE_RUN), STATUS_SUCCESS);
    // The card's first frame shows the decoder has the picture.
    if (carrier) {
      ASSERT_TRUE(pcibda::test::eventually([&] { return r.card->analog_frames() > 0; }));
    }
    EXPECT_EQ(status(), carrier ? 1u : 0u);
    EXPECT_EQ(ReadSignalQuality(r.hw()), carrier ? 100u : 0u);
    ASSERT_EQ(ks::user::SetPinState(video, KSSTATE_STOP), STATUS_SUCCESS);
    ks::user::CloseHandle(video);
  }
}

// A device stop or surprise removal while the analog capture streams: every analog pin is
// stopped and released, and the parser's thread is joined before its buffers go.
TEST(PciBdaFilters, AnalogStopAndSurpriseRemovalWhileStreaming) {
  for (bool surprise : {false, true}) {
    SCOPED_TRACE(surprise ? "surprise removal" : "stop");
    AnalogCard r;
    ASSERT_EQ(r.open(), "");
    r.card->analog().set_carrier(kAnalogHz, hw::AnalogProgramme{});
    HANDLE video = format_pin(r.filter, kVideoPinId, uyvy_format(720));
    // The audio-routing pin: analog audio, no subtype or specifier.
    std::vector<uint8_t> analogAudio(sizeof(KSDATAFORMAT));
    const KSDATAFORMAT a = {sizeof(KSDATAFORMAT), 0, 0, 0, guid("0482DEE1-7817-11CF-8A03-00AA006ECB65"),
                            KSDATAFORMAT_SUBTYPE_NONE, KSDATAFORMAT_SPECIFIER_NONE};
    std::memcpy(analogAudio.data(), &a, sizeof a);
    HANDLE routing = format_pin(r.filter, 4, analogAudio);
    ASSERT_NE(video, nullptr);
    ASSERT_NE(routing, nullptr);
    ASSERT_EQ(ks::user::SetPinState(video, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(ks::user::SetPinState(routing, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(r.card->chip_reg(0xA5), 9) << "the tuner's sound routed while a video pin runs";
    drvtesting::Buffer b(691200);
    ASSERT_TRUE(b.req.Submit(video, true, &b.head.h));
    ASSERT_EQ(b.req.Wait(60000), STATUS_SUCCESS);
    HwDevice* d = r.hw();
    EXPECT_EQ(surprise ? r.drv->surprise_remove(r.dev) : r.drv->stop(r.dev), STATUS_SUCCESS);
    EXPECT_EQ(d->pins[kPinVideo].load(), nullptr);
    EXPECT_EQ(d->pins[kPinRouting].load(), nullptr);
    EXPECT_FALSE(d->kindRunning[kPinVideo]);
    EXPECT_EQ(d->parserThread, nullptr);
    EXPECT_EQ(d->frameBuffers, nullptr);
    EXPECT_EQ(d->ch[0].ring, nullptr);
    EXPECT_EQ(d->reception.load(), ULONG(kReceptionNone));
    ks::user::CloseHandle(routing);
    ks::user::CloseHandle(video);
  }
}

// The VBI pin beside the capture pin: each VBI frame carries the caption line in its line-21
// slot (the CEA-608 waveform: clock run-in peaks well above the blanking level), 25,600 bytes
// of 166,833; a VBI format whose header differs from the range's by a line is refused.
TEST(PciBdaFilters, VbiPinCarriesTheCaptionLineInItsSlot) {
  AnalogCard r;
  ASSERT_EQ(r.open(), "");
  r.card->analog().set_carrier(kAnalogHz, hw::AnalogProgramme{});
  EXPECT_EQ(format_pin(r.filter, 2, vbi_format(22)), nullptr) << "one line more than the range";
  HANDLE vbi = format_pin(r.filter, 2, vbi_format(21));
  ASSERT_NE(vbi, nullptr);
  HANDLE video = format_pin(r.filter, kVideoPinId, uyvy_format(720));
  ASSERT_NE(video, nullptr);
  ASSERT_EQ(ks::user::SetPinState(video, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(ks::user::SetPinState(vbi, KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<KSSTREAM_HEADER> heads;
  const auto frames = frames_of(vbi, 25600, 3, 4, &heads);
  ASSERT_EQ(frames.size(), 3u);
  for (size_t k = 0; k < frames.size(); ++k) {
    EXPECT_EQ(heads[k].DataUsed, 25600u);
    EXPECT_EQ(heads[k].Duration, 166833);
    const auto slot = frames[k].begin() + 17600;
    EXPECT_GE(*std::max_element(slot, slot + 1440), hw::AnalogSource::kVbiHigh - 10) << k;
    EXPECT_LE(*std::min_element(slot, slot + 200), hw::AnalogSource::kVbiBlank + 10) << k;
  }
  ks::user::CloseHandle(vbi);
  ks::user::CloseHandle(video);
  EXPECT_EQ(r.hw()->parserThread, nullptr) << "the parser's thread went with the last pin";
}

// The TV tuner filter's frequency: a set while another process owns the streams is refused and
// changes nothing; the owner's set tunes the running capture to the other carrier, whose
// picture (the colour bars) then arrives.
TEST(PciBdaFilters, TvTunerFrequencyTunesTheRunningCaptureForTheOwnerOnly) {
  constexpr ULONG kOtherHz = 67250000;
  AnalogCard r;
  ASSERT_EQ(r.open(), "");
  const auto bars = smptebars(), uyvy = ffmpeg_uyvy(bars);
  hw::AnalogProgramme other;
  other.pictures = std::make_shared<std::vector<std::vector<uint8_t>>>(1, bars);
  r.card->analog().set_carrier(kAnalogHz, hw::AnalogProgramme{});
  r.card->analog().set_carrier(kOtherHz, other);
  std::string name;
  const std::string path = r.filter_path(KSCATEGORY_TVTUNER, "TvTuner", &name);
  EXPECT_EQ(name, "CorvaneHDTV, NTSC/ATSC WDM TvTuner1");
  HANDLE tuner = ks::user::OpenDevice(path);
  ASSERT_NE(tuner, nullptr);
  auto frequency = [&](ULONG flags, ULONG hz) { return tv_frequency(tuner, flags, hz); };
  HANDLE video = format_pin(r.filter, kVideoPinId, uyvy_format(720));
  ASSERT_NE(video, nullptr);
  ASSERT_EQ(ks::user::SetPinState(video, KSSTATE_RUN), STATUS_SUCCESS);
  HwDevice* d = r.hw();
  const uint32_t owner = d->owner;
  EXPECT_NE(owner, 0u) << "the running pin's process owns the streams";
  // Another process's request.
  d->owner = 200;
  EXPECT_NE(frequency(KSPROPERTY_TYPE_SET, kOtherHz).first, S_OK);
  EXPECT_EQ(frequency(KSPROPERTY_TYPE_GET, 0).second, kAnalogHz);
  d->owner = owner;
  EXPECT_NE(frequency(KSPROPERTY_TYPE_SET, 47999999).first, S_OK) << "below the tuner's range";
  ASSERT_EQ(frequency(KSPROPERTY_TYPE_SET, kOtherHz).first, S_OK);
  EXPECT_EQ(frequency(KSPROPERTY_TYPE_GET, 0).second, kOtherHz);
  // Frames queued before the tune may still show the first carrier; the bars follow.
  bool bars_seen = false;
  for (int round = 0; round < 30 && !bars_seen; ++round) {
    drvtesting::Buffer b(691200);
    ASSERT_TRUE(b.req.Submit(video, true, &b.head.h));
    ASSERT_EQ(b.req.Wait(60000), STATUS_SUCCESS);
    bars_seen = std::equal(uyvy.begin() + 100 * 1440, uyvy.begin() + 400 * 1440, b.data.begin() + 100 * 1440);
  }
  EXPECT_TRUE(bars_seen);
  EXPECT_EQ(ks::user::SetPinState(video, KSSTATE_STOP), STATUS_SUCCESS);
  ks::user::CloseHandle(video);
  ks::user::CloseHandle(tuner);
}

// The owner rule between real processes: a second process (this test program run again as
// the device host's client, over the socket) runs the capture pin and owns the card; this
// process's frequency set and its own capture pin are refused until that process has gone.
TEST(PciBdaFilters, AnotherProcessIsRefusedWhileTheOwnersPinRuns) {
#if defined(__SANITIZE_THREAD__)
  // The other process is this program too, and under the thread sanitizer its capture pin
  // does not start over the host's socket in time; the owner rule's own locking is covered by
  // the in-process owner tests there.
  GTEST_SKIP() << "not under the thread sanitizer";
#endif
  AnalogCard r;
  ASSERT_EQ(r.open(), "");
  ks::remote::Server server;
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  std::string name;
  const std::string capture = r.filter_path(KSCATEGORY_VIDEO, "WDM Video Capture", &name);
  const std::string tunerPath = r.filter_path(KSCATEGORY_TVTUNER, "TvTuner", &name);
  const std::filesystem::path marks = r.home.path() / "owner-marks";
  std::filesystem::create_directories(marks);
  // The other process: this program with only its helper test.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("VANTRA_OWNER_FILTER=" + capture);
  env.push_back("VANTRA_OWNER_MARKS=" + marks.string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string(),
              filter = "--gtest_filter=PciBdaOwnerHelper.HoldsTheCapturePinUntilTold";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  struct Reap {
    pid_t pid;
    std::filesystem::path done;
    int status = -1;
    void now() {
      if (pid <= 0) return;
      std::ofstream(done).put('1');
      waitpid(pid, &status, 0);
      pid = 0;
    }
    ~Reap() { now(); }
  } reap{child, marks / "done"};
  bool ready = false;
  for (int i = 0; i < 3000 && !ready; ++i) {
    ready = std::filesystem::exists(marks / "ready");
    if (!ready) win::clock().sleep_ms(10);
  }
  ASSERT_TRUE(ready) << "the other process did not get its pin running";
  HwDevice* d = r.hw();
  const auto owner = [d] {
    KIRQL old;
    KeAcquireSpinLock(&d->ownerLock, &old);
    const uint32_t o = d->owner;
    KeReleaseSpinLock(&d->ownerLock, old);
    return o;
  };
  EXPECT_EQ(owner(), uint32_t(child)) << "the pin's process owns the card, not the host";
  HANDLE tuner = ks::user::OpenDevice(tunerPath);
  ASSERT_NE(tuner, nullptr);
  EXPECT_NE(tv_frequency(tuner, KSPROPERTY_TYPE_SET, kAnalogHz).first, S_OK) << "this process does not own the card";
  HANDLE video = format_pin(r.filter, kVideoPinId, uyvy_format(720));
  ASSERT_NE(video, nullptr);
  EXPECT_NE(ks::user::SetPinState(video, KSSTATE_RUN), STATUS_SUCCESS);
  ks::user::SetPinState(video, KSSTATE_STOP);
  // The owner goes: its pin closes with its connection, and this process's requests pass.
  reap.now();
  EXPECT_TRUE(WIFEXITED(reap.status) && WEXITSTATUS(reap.status) == 0) << "the other process's test failed";
  for (int i = 0; i < 1000 && owner() != 0; ++i) win::clock().sleep_ms(5);
  EXPECT_EQ(owner(), 0u);
  EXPECT_EQ(tv_frequency(tuner, KSPROPERTY_TYPE_SET, kAnalogHz).first, S_OK);
  EXPECT_EQ(ks::user::SetPinState(video, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(ks::user::SetPinState(video, KSSTATE_STOP), STATUS_SUCCESS);
  ks::user::CloseHandle(video);
  ks::user::CloseHandle(tuner);
  server.stop();
}

// The other process of the test above (skipped when run on its own): opens the card's capture
// filter through the device host's socket, runs the capture pin, says so and holds it until
// told.
TEST(PciBdaOwnerHelper, HoldsTheCapturePinUntilTold) {
  const char* path = std::getenv("VANTRA_OWNER_FILTER");
  const char* marks = std::getenv("VANTRA_OWNER_MARKS");
  if (!path || !marks) GTEST_SKIP() << "the other process of AnotherProcessIsRefusedWhileTheOwnersPinRuns";
  HANDLE f = ks::user::OpenDevice(path);
  ASSERT_NE(f, nullptr);
  HANDLE pin = format_pin(f, kVideoPinId, uyvy_format(720));
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  std::ofstream(std::filesystem::path(marks) / "ready").put('1');
  for (int i = 0; i < 6000 && !std::filesystem::exists(std::filesystem::path(marks) / "done"); ++i)
    win::clock().sleep_ms(10);
  EXPECT_EQ(ks::user::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  ks::user::CloseHandle(pin);
  ks::user::CloseHandle(f);
}

// The TV audio filter on a programme with stereo and a second audio programme: both show as
// available; the owner's choice of the second language switches the audio pin's sound to the
// second programme's tone, another process's choice is refused.
TEST(PciBdaFilters, TvAudioModeChoosesTheSecondProgrammesSound) {
  AnalogCard r;
  ASSERT_EQ(r.open(), "");
  hw::AnalogProgramme p;
  p.sound = hw::SoundMode::StereoSap;
  r.card->analog().set_carrier(kAnalogHz, p);
  std::string name;
  const std::string path = r.filter_path(KSCATEGORY_TVAUDIO, "TvAudio", &name);
  EXPECT_EQ(name, "CorvaneHDTV, TvAudio1");
  HANDLE tvAudio = ks::user::OpenDevice(path);
  ASSERT_NE(tvAudio, nullptr);
  auto mode = [&](ULONG id, ULONG flags, ULONG value) {
    std::vector<uint8_t> rec(32, 0);
    const KSPROPERTY prop{guid("6A2E0650-28E4-11D0-A18C-00A0C9118956"), id, flags};
    std::memcpy(rec.data(), &prop, sizeof prop);
    std::memcpy(rec.data() + 24, &value, 4);
    std::vector<uint8_t> data = rec;
    ULONG got = 0;
    const HRESULT hr =
        KsSynchronousDeviceControl(tvAudio, IOCTL_KS_PROPERTY, rec.data(), 24, data.data(), ULONG(data.size()), &got);
    ULONG v;
    std::memcpy(&v, data.data() + 24, 4);
    return std::pair<HRESULT, ULONG>{hr, v};
  };
  HANDLE video = format_pin(r.filter, kVideoPinId, uyvy_format(720));
  HANDLE audio = format_pin(r.filter, kAudioPinId, pcm_format(44100));
  ASSERT_NE(video, nullptr);
  ASSERT_NE(audio, nullptr);
  ASSERT_EQ(ks::user::SetPinState(video, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(ks::user::SetPinState(audio, KSSTATE_RUN), STATUS_SUCCESS);
  HwDevice* d = r.hw();
  ASSERT_TRUE(pcibda::test::eventually([&] { return mode(2, KSPROPERTY_TYPE_GET, 0).second == 0x73u; }))
      << "mono, stereo and the three languages";
  const uint32_t owner = d->owner;
  d->owner = 200;
  EXPECT_NE(mode(1, KSPROPERTY_TYPE_SET, 0x20).first, S_OK);
  d->owner = owner;
  ASSERT_EQ(mode(1, KSPROPERTY_TYPE_SET, 0x20).first, S_OK);
  EXPECT_EQ(mode(1, KSPROPERTY_TYPE_GET, 0).second, 0x21u);
  EXPECT_EQ(r.card->chip_reg(0xF1), 0x24);
  // Blocks already on their way may hold the stereo sound; the second programme's follows.
  const auto sap = hw::Kq4406Card::analog_pcm(p, hw::AnalogSource::Listen::Sap, 44100, 0, 44100 * 3);
  bool found = false;
  for (int round = 0; round < 100 && !found; ++round) {
    drvtesting::Buffer b(1764);
    ASSERT_TRUE(b.req.Submit(audio, true, &b.head.h));
    ASSERT_EQ(b.req.Wait(60000), STATUS_SUCCESS);
    for (size_t off = 0; off + 1764 <= sap.size() && !found; off += 4)
      found = std::equal(b.data.begin(), b.data.end(), sap.begin() + long(off));
  }
  EXPECT_TRUE(found);
  ks::user::CloseHandle(audio);
  ks::user::CloseHandle(video);
  ks::user::CloseHandle(tvAudio);
}

// The analog capture filter's picture and volume sets: values inside their ranges reach the
// picture registers, others are refused, as is a set while another process owns the streams;
// the volume in steps of 64 reaches the volume registers, held at the 12 bits' top.
TEST(PciBdaFilters, PictureAndVolumeSetsReachTheirRegisters) {
  AnalogCard r;
  ASSERT_EQ(r.open(), "");
  auto request = [&](const GUID& set, ULONG id, ULONG flags, ULONG a, ULONG b, ULONG value, size_t size) {
    std::vector<uint8_t> rec(size, 0);
    const KSPROPERTY prop{set, id, flags};
    std::memcpy(rec.data(), &prop, sizeof prop);
    const ULONG words[3] = {a, b, value};
    std::memcpy(rec.data() + 24, words, std::min<size_t>(size - 24, sizeof words));
    std::vector<uint8_t> data = rec;
    ULONG got = 0;
    const HRESULT hr = KsSynchronousDeviceControl(r.filter, IOCTL_KS_PROPERTY, rec.data(), ULONG(rec.size()),
                                                  data.data(), ULONG(data.size()), &got);
    return std::pair<HRESULT, std::vector<uint8_t>>{hr, data};
  };
  const GUID procamp = guid("C6E13360-30AC-11D0-A18C-00A0C9118956");
  struct Picture {
    ULONG id;
    LONG value;
    bool taken;
    uint16_t reg;
  };
  const Picture pictures[] = {{0, -20, true, 0x0A}, {0, 128, false, 0x0A}, {1, 200, true, 0x09}, {1, -1, false, 0x09},
                              {3, 90, true, 0x0F},  {4, -5, true, 0x0D},   {4, 8, false, 0x0D}};
  for (const Picture& c : pictures) {
    SCOPED_TRACE(testing::Message() << "picture " << c.id << " = " << c.value);
    const uint8_t before = r.card->chip_reg(c.reg);
    const auto [hr, data] = request(procamp, c.id, KSPROPERTY_TYPE_SET, ULONG(c.value), 0, 0, 32);
    EXPECT_EQ(hr == S_OK, c.taken);
    EXPECT_EQ(r.card->chip_reg(c.reg), c.taken ? uint8_t(c.value) : before);
    if (c.taken) {
      LONG v;
      const auto got = request(procamp, c.id, KSPROPERTY_TYPE_GET, 0, 0, 0, 32).second;
      std::memcpy(&v, got.data() + 24, 4);
      EXPECT_EQ(v, c.value);
    }
  }
  HwDevice* d = r.hw();
  ASSERT_EQ(ClaimOwner(d, 200), STATUS_SUCCESS);
  EXPECT_NE(request(procamp, 0, KSPROPERTY_TYPE_SET, 5, 0, 0, 32).first, S_OK) << "another process owns the streams";
  ASSERT_EQ(ClaimOwner(d, 0), STATUS_SUCCESS);

  const GUID volume = guid("C44A1A10-0A37-11D2-8328-006097BA83AB");
  struct Volume {
    ULONG steps, level;
  };
  for (const Volume c : {Volume{32, 2047}, Volume{0, 0}, Volume{64, 4095}, Volume{200, 4095}}) {
    SCOPED_TRACE(c.steps);
    ASSERT_EQ(request(volume, 6, KSPROPERTY_TYPE_SET, 0x30000005, 0x320594, c.steps, 40).first, S_OK);
    EXPECT_EQ(r.card->chip_reg(0xF2), uint8_t(c.level >> 4));
    EXPECT_EQ(r.card->chip_reg(0xF4), uint8_t((c.level << 4) | (c.level & 0x0F)));
    const auto got = request(volume, 6, KSPROPERTY_TYPE_GET, 0, 0x320594, 0, 40).second;
    ULONG v;
    std::memcpy(&v, got.data() + 32, 4);
    EXPECT_EQ(v, (c.level + 1) / 64);
  }
}

// Half width (the driver-wide down-scaling on the chip's third variant): 360-pixel lines of
// every other source pixel through the capture pin, and the sound from the video stream's
// ancillary packets through the audio pin, its sample bytes put back in order.
TEST(PciBdaFilters, HalfWidthCaptureAndTheSoundFromTheVideoStream) {
  AnalogCard r;
  ASSERT_EQ(r.open(/*downScaling=*/1), "");
  hw::AnalogProgramme p;
  r.card->analog().set_carrier(kAnalogHz, p);
  HwDevice* d = r.hw();
  ASSERT_TRUE(d->halfWidth);
  HANDLE video = format_pin(r.filter, kVideoPinId, uyvy_format(360));
  ASSERT_NE(video, nullptr);
  ASSERT_EQ(ks::user::SetPinState(video, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(r.card->chip_reg(0x101), 3) << "the chip's half-width output";
  // The audio pin comes after the parser started at the default 44.1 kHz: its 48 kHz rules.
  HANDLE audio = format_pin(r.filter, kAudioPinId, pcm_format(48000));
  ASSERT_NE(audio, nullptr);
  ASSERT_EQ(ks::user::SetPinState(audio, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(d->audioBlock.load(), 1920u);
  const auto blocks = frames_of(audio, 1920, 8);
  EXPECT_EQ(d->ch[1].ring, nullptr) << "no audio channel in half width";
  const auto frames = frames_of(video, 345600, 2);
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& f : frames)
    for (int line = 6; line < 480; ++line) {
      std::vector<uint8_t> yuy2(720);
      for (size_t k = 0; k < 720; k += 4) {
        const uint8_t* u = f.data() + size_t(line) * 720 + k;
        yuy2[k] = u[1], yuy2[k + 1] = u[0], yuy2[k + 2] = u[3], yuy2[k + 3] = u[2];
      }
      const auto marks = hw::AnalogSource::read_marks(yuy2.data(), 360);
      ASSERT_TRUE(marks) << line;
      EXPECT_EQ(marks->line, line);
    }
  // The sound at 48 kHz as the chip sends it (0xFF bytes as 0xFE), from some point on. The
  // first blocks can still hold sound collected at 44.1 kHz before the pin chose its rate (what
  // the ring held then; more of it on a loaded machine), which also moves where later blocks
  // begin within a sample frame: the last two blocks together are one stretch of the sound, at
  // some byte pair.
  ASSERT_EQ(blocks.size(), 8u);
  std::vector<uint8_t> got(blocks[6].begin(), blocks[6].end());
  got.insert(got.end(), blocks[7].begin(), blocks[7].end());
  auto want = hw::Kq4406Card::analog_pcm(p, hw::AnalogSource::Listen::Stereo, 48000, 0, 48000 * 30);
  for (uint8_t& b : want)
    if (b == 0xFF) b = 0xFE;
  bool found = false;
  for (size_t off = 0; off + got.size() <= want.size() && !found; off += 2)
    found = std::equal(got.begin(), got.end(), want.begin() + long(off));
  EXPECT_TRUE(found);
  ks::user::CloseHandle(audio);
  ks::user::CloseHandle(video);
}

// The custom tuner set on the TV tuner filter: the capability word by tuner type, the chip
// registers by 16-bit number, the EEPROM read and its write behind the write protection (a raw
// I2C write to the EEPROM does not lift it), the raw I2C items with the count held at eight,
// the virtual device's answer, the mute, the instance number, and the refusals; the tuner's
// change-sync methods.
TEST(PciBdaFilters, TvTunerCustomSetAndChangeMethods) {
  AnalogCard r;
  ASSERT_EQ(r.open(), "");
  std::string name;
  HANDLE tuner = ks::user::OpenDevice(r.filter_path(KSCATEGORY_TVTUNER, "TvTuner", &name));
  ASSERT_NE(tuner, nullptr);
  struct Reply {
    HRESULT hr;
    std::vector<uint8_t> rec;
    ULONG word(size_t at) const {
      ULONG v;
      std::memcpy(&v, rec.data() + at, 4);
      return v;
    }
  };
  // One request: the record with its sub-code and the fields at their buffer offsets.
  auto request = [&](ULONG id, bool set, ULONG sub, std::initializer_list<std::pair<size_t, uint8_t>> bytes = {}) {
    const size_t size = id == 0xFAD2 || id == 0xFAD3 || id == 0xFAD5 ? 56 : id == 0xFAD4 ? 104 : 48;
    std::vector<uint8_t> rec(size, 0);
    const KSPROPERTY p{drvcommon::custom::kSetId, id, set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET};
    std::memcpy(rec.data(), &p, sizeof p);
    std::memcpy(rec.data() + 24, &sub, 4);
    for (auto [at, v] : bytes) rec[at] = v;
    Reply out{E_FAIL, rec};
    ULONG got = 0;
    out.hr = KsSynchronousDeviceControl(tuner, IOCTL_KS_PROPERTY, rec.data(), ULONG(size), out.rec.data(),
                                        ULONG(size), &got);
    return out;
  };
  constexpr ULONG kRan = 0x0BADFACE;
  HwDevice* d = r.hw();

  struct Capability {
    ULONG tunerType, word;
  };
  for (const Capability c : {Capability{3, 0x00618073}, Capability{4, 0x00618073}, Capability{1, 0x00638013},
                             Capability{136, 0x00618013}}) {
    d->TunerType = c.tunerType;
    const Reply a = request(0xFAD1, false, 0);
    EXPECT_EQ(a.hr, S_OK);
    EXPECT_EQ(a.word(36), c.word) << c.tunerType;
    EXPECT_EQ(a.word(28), kRan);
  }
  d->TunerType = 3;

  // Chip registers by their 16-bit numbers; the write for privileged requesters only.
  r.card->set_chip_reg(0x606, 0x5A);
  Reply a = request(0xFAD0, false, 244, {{32, 0x06}, {33, 0x06}});
  EXPECT_EQ(a.hr, S_OK);
  EXPECT_EQ(a.rec[36], 0x5A);
  EXPECT_NE(request(0xFAD0, false, 245, {{32, 0x55}, {36, 0x99}}).hr, S_OK) << "not privileged";
  EXPECT_EQ(r.card->chip_reg(0x55), 0);
  ks::set_admin_switch(true);
  EXPECT_EQ(request(0xFAD0, false, 245, {{32, 0x55}, {33, 0x02}, {36, 0x99}}).hr, S_OK);
  ks::set_admin_switch(false);
  EXPECT_EQ(r.card->chip_reg(0x255), 0x99);
  a = request(0xFAD0, false, 255);
  EXPECT_EQ(a.word(36), 0x2937u);
  EXPECT_EQ(a.rec[34], 4);
  a = request(0xFAD0, false, 256, {{36, 0x77}});
  EXPECT_EQ(a.rec[36], 0) << "no lock without reception";
  EXPECT_EQ(a.word(28), kRan);

  // EEPROM: the board's name from offset 0; counts past the data area refused.
  a = request(0xFACE, false, 240, {{32, 0}, {34, 6}});
  ASSERT_EQ(a.hr, S_OK);
  EXPECT_EQ(std::string(a.rec.begin() + 36, a.rec.begin() + 42), "KQ4426");
  EXPECT_EQ(a.word(28), kRan);
  EXPECT_NE(request(0xFACE, false, 240, {{34, 13}}).hr, S_OK);
  EXPECT_NE(request(0xFACE, false, 240, {{32, 250}, {34, 8}}).hr, S_OK) << "past the EEPROM's end";
  a = request(0xFACE, false, 239, {{34, 1}});
  EXPECT_NE(a.hr, S_OK);
  EXPECT_EQ(a.word(28), kRan);
  // A raw write at the EEPROM leaves it protected; the EEPROM item lifts the protection for
  // its one transfer (privileged requesters).
  ks::set_admin_switch(true);
  EXPECT_EQ(request(0xFAD2, false, 251, {{32, 0xA0}, {36, 0x40}, {40, 2}, {44, 0x11}, {45, 0x22}}).hr, S_OK);
  EXPECT_EQ(r.card->eeprom().reg(0x40), 0);
  ks::set_admin_switch(false);
  EXPECT_NE(request(0xFACE, false, 241, {{32, 0x40}, {34, 2}, {36, 0x11}, {37, 0x22}}).hr, S_OK) << "not privileged";
  ks::set_admin_switch(true);
  std::initializer_list<std::pair<size_t, uint8_t>> write = {{32, 0x40}, {34, 12}, {36, 1}, {37, 2}, {38, 3},
                                                              {39, 4}, {40, 5}, {41, 6}, {42, 7}, {43, 8},
                                                              {44, 9}, {45, 10}, {46, 11}, {47, 12}};
  EXPECT_EQ(request(0xFACE, false, 241, write).hr, S_OK);
  ks::set_admin_switch(false);
  for (uint8_t i = 0; i < 12; ++i) EXPECT_EQ(r.card->eeprom().reg(uint8_t(0x40 + i)), i + 1);
  EXPECT_EQ(r.card->chip_reg(0xE0) & 0x20, 0) << "protected again";
  a = request(0xFACE, false, 240, {{32, 0x40}, {34, 12}});
  for (uint8_t i = 0; i < 12; ++i) EXPECT_EQ(a.rec[36 + i], i + 1);

  // Raw I2C: a read after a sub-address, the count held at eight, the virtual device, other
  // sub-codes refused with a zero status word.
  a = request(0xFAD2, false, 250, {{32, 0xA0}, {36, 0x40}, {40, 10}});
  EXPECT_EQ(a.hr, S_OK);
  for (uint8_t i = 0; i < 8; ++i) EXPECT_EQ(a.rec[44 + i], i + 1);
  EXPECT_EQ(a.rec[52], 0) << "eight bytes at most";
  a = request(0xFAD2, false, 250, {{32, 0xFF}, {36, 254}, {40, 1}});
  EXPECT_EQ(a.rec[44], 2);
  a = request(0xFAD2, false, 247, {{32, 0xA0}, {40, 1}});
  EXPECT_NE(a.hr, S_OK);
  EXPECT_EQ(a.word(28), 0u);
  r.card->set_i2c_stuck(true);
  EXPECT_NE(request(0xFAD2, false, 248, {{32, 0xA0}, {40, 2}}).hr, S_OK) << "a master that stays busy is reported";
  r.card->set_i2c_stuck(false);

  // Mute (sub-codes 1 and 243) and unmute.
  struct Mute {
    ULONG sub;
    uint8_t f2;
  };
  for (const Mute m : {Mute{1, 0}, Mute{0, uint8_t(d->audioVolume >> 4)}, Mute{243, 0}, Mute{7, uint8_t(d->audioVolume >> 4)}}) {
    EXPECT_EQ(request(0xFACF, true, m.sub).hr, S_OK);
    EXPECT_EQ(r.card->chip_reg(0xF2), m.f2) << m.sub;
    EXPECT_EQ(r.card->chip_reg(0xF3), m.f2) << m.sub;
  }

  // The instance number in the status word; an open remote filter counted off.
  EXPECT_EQ(request(0xFAD5, false, 252).word(28), d->instance);
  ASSERT_EQ(RemoteFilterOpen(d), STATUS_SUCCESS);
  const LONG open = d->remote.openFilters;
  EXPECT_EQ(request(0xFAD1, true, 0xFFFF).hr, S_OK);
  EXPECT_EQ(d->remote.openFilters, open - 1);

  // The change-sync methods: refused without a data buffer; with one, forwarded (what the
  // BDA support answers for a filter it did not make).
  auto hr_of = [](NTSTATUS st) { return HRESULT_FROM_WIN32(LONG(ks::user::error_from_status(st))); };
  for (ULONG id = 0; id < 4; ++id) {
    KSMETHOD m{guid("FD0A5AF3-B41D-11D2-9C95-00C04F7971E0"), id, KSMETHOD_TYPE_SEND};
    ULONG state = 0, got = 0;
    EXPECT_EQ(KsSynchronousDeviceControl(tuner, IOCTL_KS_METHOD, &m, sizeof m, nullptr, 0, &got),
              hr_of(STATUS_UNSUCCESSFUL))
        << id;
    EXPECT_EQ(KsSynchronousDeviceControl(tuner, IOCTL_KS_METHOD, &m, sizeof m, &state, 4, &got),
              hr_of(STATUS_INVALID_DEVICE_STATE))
        << id;
  }
  ks::user::CloseHandle(tuner);
}

// The frame-information headers behind the stream headers: video frames count their pictures;
// the VBI pin that joins a running capture starts from the default VBI header and its first
// frame says so; a tuner change written to the analog input pin mutes the sound from its
// begin to its end and goes with the next VBI frame; each note goes once; a record of another
// size changes nothing.
TEST(PciBdaFilters, FrameInformationHeadersCarryPicturesAndTheNotes) {
  AnalogCard r;
  ASSERT_EQ(r.open(), "");
  r.card->analog().set_carrier(kAnalogHz, hw::AnalogProgramme{});
  HwDevice* d = r.hw();
  // `count` frames of `pin` read with an extended header of `ext` bytes, each header's extension.
  auto read_ext = [](HANDLE pin, size_t size, size_t ext, size_t count) {
    bool ok = false;
    auto out = drvtesting::capture_extended(pin, size, ext, count, &ok);
    EXPECT_TRUE(ok) << "frame " << out.size() << " did not complete";
    return out;
  };
  HANDLE video = format_pin(r.filter, kVideoPinId, uyvy_format(720));
  ASSERT_NE(video, nullptr);
  ASSERT_EQ(ks::user::SetPinState(video, KSSTATE_RUN), STATUS_SUCCESS);
  const auto infos = read_ext(video, 691200, sizeof(FrameInfo), 3);
  ASSERT_EQ(infos.size(), 3u);
  LONGLONG last = 0;
  for (const auto& raw : infos) {
    FrameInfo fi;
    std::memcpy(&fi, raw.data(), sizeof fi);
    EXPECT_EQ(fi.ExtendedHeaderSize, sizeof(FrameInfo));
    EXPECT_EQ(fi.dwFrameFlags, 0u);
    EXPECT_EQ(fi.DropCount, 0);
    if (last) {
      EXPECT_EQ(fi.PictureNumber, last + 1);
    }
    last = fi.PictureNumber;
  }
  EXPECT_GT(last, 0);

  // The tuner change through the analog input pin.
  KSDATAFORMAT in{112, 0, 0, 0, guid("0482DDE1-7817-11CF-8A03-00AA006ECB65"), KSDATAFORMAT_SUBTYPE_NONE,
                  KSDATAFORMAT_SPECIFIER_NONE};
  std::vector<uint8_t> inFormat(112, 0);
  std::memcpy(inFormat.data(), &in, sizeof in);
  KSPIN_CONNECT c{};
  c.Interface = {KSINTERFACESETID_Standard, 0, 0};
  c.Medium = {guid("1587B92D-D545-4736-9F97-D0AD2CB69A0C"), d->instance, 0};  // the crossbar's video output
  c.PinId = 5;
  c.Priority = {1, 0};
  HANDLE input = ks::user::CreatePin(r.filter, c, reinterpret_cast<const KSDATAFORMAT*>(inFormat.data()));
  ASSERT_NE(input, nullptr);
  ASSERT_EQ(ks::user::SetPinState(input, KSSTATE_RUN), STATUS_SUCCESS);
  auto write_change = [&](std::vector<uint32_t> words) {
    drvtesting::Buffer b(words.size() * 4);
    std::memcpy(b.data.data(), words.data(), words.size() * 4);
    b.head.h.DataUsed = ULONG(words.size() * 4);
    ASSERT_TRUE(b.req.Submit(input, false, &b.head.h));
    ASSERT_EQ(b.req.Wait(60000), STATUS_SUCCESS);
  };
  const uint8_t volume = uint8_t(d->audioVolume >> 4);
  write_change({kTuneBegin, 1, 1, 7});
  EXPECT_EQ(r.card->chip_reg(0xF2), 0) << "muted while tuning";
  write_change({kTuneBegin, 1, 1, 8, 0});  // 20 bytes: not a tuner change
  write_change({kTuneEnd, 1, 1, 8});
  EXPECT_EQ(r.card->chip_reg(0xF2), volume);

  HANDLE vbi = format_pin(r.filter, 2, vbi_format(21));
  ASSERT_NE(vbi, nullptr);
  ASSERT_EQ(ks::user::SetPinState(vbi, KSSTATE_RUN), STATUS_SUCCESS);
  const auto vbis = read_ext(vbi, 25600, sizeof(VbiFrameInfo), 2);
  ASSERT_EQ(vbis.size(), 2u);
  VbiFrameInfo first, second;
  std::memcpy(&first, vbis[0].data(), sizeof first);
  std::memcpy(&second, vbis[1].data(), sizeof second);
  EXPECT_EQ(first.ExtendedHeaderSize, sizeof(VbiFrameInfo));
  const ULONG field = first.dwFrameFlags & 0x0F;
  EXPECT_TRUE(field == 1 || field == 2) << field;
  EXPECT_EQ(first.dwFrameFlags & (kVbiFlagTunerChange | kVbiFlagInfoHeaderChange),
            kVbiFlagTunerChange | kVbiFlagInfoHeaderChange);
  TunerChangeInfo change;
  VbiInfoHeader header;
  std::memcpy(&change, first.TvTunerChangeInfo, sizeof change);
  std::memcpy(&header, first.VBIInfoHeader, sizeof header);
  EXPECT_EQ(change.dwFlags, kTuneEnd);
  EXPECT_EQ(change.dwChannel, 8u);
  EXPECT_EQ(header.StartLine, 10u);
  EXPECT_EQ(header.EndLine, 21u);
  EXPECT_EQ(header.VideoStandard, 1u);
  EXPECT_EQ(header.BufferSize, 25600u);
  EXPECT_EQ(first.dwSamplingFrequency, 27000000u);
  EXPECT_EQ(second.dwFrameFlags & (kVbiFlagTunerChange | kVbiFlagInfoHeaderChange), 0u) << "each note goes once";
  EXPECT_EQ(second.PictureNumber, first.PictureNumber + 1);
  ks::user::CloseHandle(vbi);
  // A writer gone in the middle of a tune leaves no mute.
  write_change({kTuneBegin, 1, 1, 9});
  EXPECT_EQ(r.card->chip_reg(0xF2), 0);
  ks::user::CloseHandle(input);
  EXPECT_EQ(r.card->chip_reg(0xF2), volume);
  EXPECT_EQ(ks::user::SetPinState(video, KSSTATE_STOP), STATUS_SUCCESS);
  ks::user::CloseHandle(video);
}
