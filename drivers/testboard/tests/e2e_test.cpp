// The test board in a simulated machine, its driver started through plug and play, found by
// the graph utilities, and its KS proxies joined by medium in a graph: a BDA tune to the
// carrier of dvb-mpeg2-sd-mp2.ts brings that capture byte for byte; a wrong tune brings
// nothing; removal while streaming completes every request.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "dshow/guids.h"
#include "dshow/mpeg2demux.h"
#include "dshow/setup.h"
#include "dshow/filters.h"
#include "dshow/testfilters.h"
#include "graph/dshow_helper.h"
#include "hw/broadcast.h"
#include "ks/hal.h"
#include "ks/proxy.h"
#include "ks/user.h"
#include "testboard.h"
#include "testdrv.h"
#include "vantra/testing.h"
#include "win/clock.h"

using graph::CDShowHelper;

namespace {

std::vector<uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

IPin* pin_of(IBaseFilter* f, PIN_DIRECTION dir) {
  ComPtr<IEnumPins> e;
  f->EnumPins(e.put());
  IPin* p = nullptr;
  while (e->Next(1, &p, nullptr) == S_OK) {
    PIN_DIRECTION d;
    p->QueryDirection(&d);
    if (d == dir) return p;  // the caller releases it
    p->Release();
  }
  return nullptr;
}

struct Rig : ::testing::Test {
  vantra::testing::TempHome home;
  hw::Machine machine;
  hw::RfScenario rf;
  std::unique_ptr<testboard::TestBoard> board;
  ks::PhysicalDevice dev;
  std::unique_ptr<ks::DriverInstance> drv;
  ComPtr<IGraphBuilder> graph;
  ComPtr<IBaseFilter> tuner, capture;
  dshow::test::CaptureSink* sink = nullptr;
  ComPtr<IBaseFilter> sinkFilter;

  void SetUp() override {
    hw::load_scenario(rf, hw::default_scenario_path(), 1767225600);
    board = std::make_unique<testboard::TestBoard>(rf, /*paced=*/false);
    machine.plug(*board, 0, 5);
    machine.assign_resources();
    ks::attach_machine(&machine);
    ks::describe_pci_device(machine, board->function(0), &dev);
    ASSERT_TRUE(ks::install_device(dev, "vantratest", {ks::seed_dword("BdaTunerType", testboard::kTunerType)}));
    drv = std::make_unique<ks::DriverInstance>("vantratest", testdrv::DriverEntry);
    ASSERT_EQ(drv->add(dev), STATUS_SUCCESS);
    ASSERT_EQ(drv->start(dev), STATUS_SUCCESS);
    dshow::RegisterSystemClasses();
    ks::proxy::RegisterKsDevices();
    ASSERT_EQ(dshow::CreateInstance(CLSID_FilterGraph, nullptr, IID_IGraphBuilder, graph.put_void()), S_OK);
    CDShowHelper h(graph.get());
    ASSERT_EQ(h.AddKsFilter(KSCATEGORY_BDA_NETWORK_TUNER, "BDA Tuner", tuner.put(), 0, 0), 1);
    ASSERT_EQ(h.AddKsFilter(KSCATEGORY_BDA_RECEIVER_COMPONENT, "Transport Stream Capture", capture.put(), 0, 0), 1);
    ComPtr<IPin> tOut = ComPtr<IPin>::attach(pin_of(tuner.get(), PINDIR_OUTPUT));
    ComPtr<IPin> cIn = ComPtr<IPin>::attach(pin_of(capture.get(), PINDIR_INPUT));
    ASSERT_EQ(graph->ConnectDirect(tOut.get(), cIn.get(), nullptr), S_OK);  // equal mediums
    if (!withWriter()) {
      sinkFilter = dshow::test::CaptureSink::Create(&sink);
      sink->KeepBytes(true);
      ASSERT_EQ(graph->AddFilter(sinkFilter.get(), u"sink"), S_OK);
      ComPtr<IPin> cOut = ComPtr<IPin>::attach(pin_of(capture.get(), PINDIR_OUTPUT));
      ComPtr<IPin> sIn = ComPtr<IPin>::attach(pin_of(sinkFilter.get(), PINDIR_INPUT));
      ASSERT_EQ(graph->ConnectDirect(cOut.get(), sIn.get(), nullptr), S_OK);
    }
  }
  virtual bool withWriter() const { return false; }

  void TearDown() override {
    if (graph) {
      ComPtr<IMediaControl> mc;
      graph->QueryInterface(IID_IMediaControl, mc.put_void());
      mc->Stop();
    }
    tuner.reset();
    capture.reset();
    sinkFilter.reset();
    graph.reset();
    if (dev.pdo) {
      EXPECT_EQ(drv->remove(dev), STATUS_SUCCESS);
    }
    EXPECT_TRUE(drv->unload());
    board->shut();
    ks::attach_machine(nullptr);
    machine.unplug(*board);
    EXPECT_TRUE(machine.memory().faults().empty());
    EXPECT_EQ(machine.memory().live_blocks(), 0u);
    EXPECT_EQ(machine.memory().live_mappings(), 0u);
  }

  HANDLE tuner_handle() {
    ComPtr<IKsObject> o;
    tuner->QueryInterface(iid_of<IKsObject>, o.put_void());
    return o->KsGetObjectHandle();
  }
  HRESULT node_set(const GUID& set, ULONG id, ULONG node, ULONG value) {
    KSP_NODE p{{set, id, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY}, node, 0};
    ULONG got = 0;
    return KsSynchronousDeviceControl(tuner_handle(), IOCTL_KS_PROPERTY, &p, sizeof p, &value, 4, &got);
  }
  LONG node_get(const GUID& set, ULONG id, ULONG node) {
    KSP_NODE p{{set, id, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY}, node, 0};
    LONG v = -7;
    ULONG got = 0;
    KsSynchronousDeviceControl(tuner_handle(), IOCTL_KS_PROPERTY, &p, sizeof p, &v, 4, &got);
    return v;
  }
  HRESULT method(ULONG id) {
    KSMETHOD m{KSMETHODSETID_BdaChangeSync, id, KSMETHOD_TYPE_SEND};
    ULONG got = 0;
    return KsSynchronousDeviceControl(tuner_handle(), IOCTL_KS_METHOD, &m, sizeof m, nullptr, 0, &got);
  }
  void tune(ULONG khz, ULONG mhz, LONG modulation) {
    ASSERT_EQ(method(KSMETHOD_BDA_START_CHANGES), S_OK);
    ASSERT_EQ(node_set(KSPROPSETID_BdaFrequencyFilter, 5, 0, 1000), S_OK);
    ASSERT_EQ(node_set(KSPROPSETID_BdaFrequencyFilter, 0, 0, khz), S_OK);
    ASSERT_EQ(node_set(KSPROPSETID_BdaFrequencyFilter, 4, 0, mhz), S_OK);
    ASSERT_EQ(node_set(KSPROPSETID_BdaDigitalDemodulator, 0, 1, ULONG(modulation)), S_OK);
    ASSERT_EQ(method(KSMETHOD_BDA_CHECK_CHANGES), S_OK);
    ASSERT_EQ(method(KSMETHOD_BDA_COMMIT_CHANGES), S_OK);
  }
  void run() {
    ComPtr<IMediaControl> mc;
    graph->QueryInterface(IID_IMediaControl, mc.put_void());
    ASSERT_TRUE(SUCCEEDED(mc->Run()));
  }
  bool wait_bytes(uint64_t n, int seconds) {
    const int64_t until = win::clock().now() + int64_t(seconds) * UNITS;
    while (sink->ByteCount() < n && win::clock().now() < until)
      win::clock().sleep_ms(5);
    return sink->ByteCount() >= n;
  }
};

TEST_F(Rig, GraphUtilitiesFindTheDevicesAndReadTheBoardNumber) {
  char name[80] = "Transport Stream Capture";
  char path[256] = {};
  ASSERT_EQ(CDShowHelper::GetKsFilterInfo(KSCATEGORY_BDA_RECEIVER_COMPONENT, 0, name, path, nullptr), 1);
  EXPECT_STREQ(name, "VantraHDTV, Transport Stream Capture1");
  CDShowHelper h;
  DWORD ui = 0;
  ASSERT_EQ(h.GetDriverDataValue(path, "OskaUINumber", &ui), 1);
  EXPECT_EQ(ui, 5u);  // the board's device number
  char tname[80] = "BDA Tuner";
  ASSERT_EQ(CDShowHelper::GetKsFilterInfo(KSCATEGORY_BDA_NETWORK_TUNER, 0, tname, path, nullptr), 1);
  EXPECT_STREQ(tname, "VantraHDTV, BDA Tuner1");
}

// The capture filter, the demultiplexer with every PID of the capture on one transport
// pin, and the file writer.
struct WriterRig : Rig {
  bool withWriter() const override { return true; }
};

TEST_F(WriterRig, TuneToTheCarrierGivesTheCaptureByteForByte) {
  const auto want = file_bytes(hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts");
  ASSERT_GE(want.size(), 188u);
  std::vector<ULONG> pids;
  for (size_t i = 0; i + 188 <= want.size(); i += 188) {
    ULONG pid = ULONG(want[i + 1] & 0x1F) << 8 | want[i + 2];
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  }
  dshow::RegisterMpeg2Demultiplexer();
  ComPtr<IBaseFilter> demux, writer;
  ASSERT_EQ(dshow::CreateMpeg2Demultiplexer(nullptr, IID_IBaseFilter, demux.put_void()), S_OK);
  ASSERT_EQ(dshow::CreateFileWriter(nullptr, IID_IBaseFilter, writer.put_void()), S_OK);
  ASSERT_EQ(graph->AddFilter(demux.get(), u"demux"), S_OK);
  ASSERT_EQ(graph->AddFilter(writer.get(), u"writer"), S_OK);
  const auto out = home.path() / "capture.ts";
  ComPtr<IFileSinkFilter> sinkName;
  writer->QueryInterface(iid_of<IFileSinkFilter>, sinkName.put_void());
  const std::u16string wide = dshow::ToUtf16(out.string());
  ASSERT_EQ(sinkName->SetFileName(wide.c_str(), nullptr), S_OK);
  ComPtr<IPin> cOut = ComPtr<IPin>::attach(pin_of(capture.get(), PINDIR_OUTPUT));
  ComPtr<IPin> dIn = ComPtr<IPin>::attach(pin_of(demux.get(), PINDIR_INPUT));
  ASSERT_EQ(graph->ConnectDirect(cOut.get(), dIn.get(), nullptr), S_OK);
  ComPtr<IMpeg2Demultiplexer> dm;
  demux->QueryInterface(iid_of<IMpeg2Demultiplexer>, dm.put_void());
  CMediaType mt(&MEDIATYPE_Stream);
  mt.SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
  ComPtr<IPin> tsOut;
  ASSERT_EQ(dm->CreateOutputPin(&mt, const_cast<LPWSTR>(u"ts"), tsOut.put()), S_OK);
  ComPtr<IMPEG2PIDMap> map;
  tsOut->QueryInterface(iid_of<IMPEG2PIDMap>, map.put_void());
  ASSERT_EQ(map->MapPID(ULONG(pids.size()), pids.data(), MEDIA_TRANSPORT_PACKET), S_OK);
  ComPtr<IPin> wIn = ComPtr<IPin>::attach(pin_of(writer.get(), PINDIR_INPUT));
  ASSERT_EQ(graph->ConnectDirect(tsOut.get(), wIn.get(), nullptr), S_OK);

  run();
  tune(191625, 7, 3);  // 64-QAM, 7 MHz
  EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 3, 1), 1);
  const int64_t until = win::clock().now() + 60 * UNITS;
  std::error_code ec;
  while (std::filesystem::file_size(out, ec) < want.size() && win::clock().now() < until) win::clock().sleep_ms(5);
  ComPtr<IMediaControl> mc;
  graph->QueryInterface(IID_IMediaControl, mc.put_void());
  mc->Stop();
  const auto got = file_bytes(out);
  ASSERT_GE(got.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
  // And as cmp sees the first loop of the file.
  const std::string cmp = "cmp -n " + std::to_string(want.size()) + " '" +
                          (hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts").string() + "' '" + out.string() + "'";
  EXPECT_EQ(std::system(cmp.c_str()), 0) << cmp;
}

TEST_F(Rig, TuneToTheCarrierGivesTheCaptureBytesToASink) {
  const auto want = file_bytes(hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts");
  ASSERT_FALSE(want.empty());
  run();
  tune(191625, 7, 3);
  ASSERT_TRUE(wait_bytes(want.size(), 60)) << sink->ByteCount();
  auto got = sink->Bytes();
  ASSERT_GE(got.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
}

TEST_F(Rig, WrongTuneGivesNoLockAndNoBytes) {
  run();
  struct Case {
    ULONG khz, mhz;
    LONG modulation;
  };
  for (const Case& c : {Case{199500, 7, 3}, Case{191625, 7, 23}, Case{0, 7, 3}, Case{191625, 8, 3},
                        Case{191625, 6, 3}}) {
    tune(c.khz, c.mhz, c.modulation);
    EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 3, 1), 0) << c.khz << " " << c.mhz;
    win::clock().sleep_ms(100);
    EXPECT_EQ(sink->ByteCount(), 0u);
  }
}

TEST_F(Rig, RemovalWhileStreamingCompletesEveryRequest) {
  run();
  tune(191625, 7, 3);
  ASSERT_TRUE(wait_bytes(200000, 30));
  EXPECT_EQ(drv->surprise_remove(dev), STATUS_SUCCESS);
  EXPECT_EQ(drv->remove(dev), STATUS_SUCCESS);
  // Every request the driver took came back (the proxy's thread may still be handing one in,
  // which fails at once: those are not the driver's).
  EXPECT_EQ(drv->driver()->irpsHeld.load(), 0u);
  EXPECT_EQ(ks::live_frames(), 0u);
}

}  // namespace
