// The BDA tuner on the test board: the network provider joins the tuner filter, a DVB-T
// channel request at the table's frequency (and the scan tables' frequency) locks and the
// transport-stream capture delivers the source capture byte for byte; ATSC requests carry
// the table's carrier; the provider is rebuilt across the ATSC/DVB-T line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "dshow/guids.h"
#include "dshow/filters.h"
#include "dshow/setup.h"
#include "dshow/testfilters.h"
#include "graph/dshow_helper.h"
#include "hw/broadcast.h"
#include "ks/bda.h"
#include "ks/hal.h"
#include "ks/proxy.h"
#include "support/capture_helpers.h"
#include "testboard.h"
#include "testdrv.h"
#include "tuners/bda_tuner.h"
#include "tuners/analog_tuner.h"
#include "vantra/testing.h"
#include "win/clock.h"

namespace tuners {
namespace {

using testing::FileBytes;

// Sets up a software machine with the test board and a graph on top of it: BDA tuner,
// transport-stream capture, sink. TunedKhz asks the driver behind the tuner filter and not
// CBdaTuner, so the tests see the frequency that actually arrived there.
struct BdaRig : ::testing::Test {
  vantra::testing::TempHome home;
  hw::Machine machine;
  hw::RfScenario rf;
  std::unique_ptr<testboard::TestBoard> board;
  ks::PhysicalDevice dev;
  std::unique_ptr<ks::DriverInstance> drv;
  ComPtr<IGraphBuilder> graph;
  ComPtr<IBaseFilter> capture, sinkFilter;
  dshow::test::CaptureSink* sink = nullptr;
  std::unique_ptr<CBdaTuner> tuner;

  // Goes from the hardware up: board plugged in, driver installed and started, KS devices
  // registered, then graph and filters. BdaTunerType is seeded with the install, so it is in place
  // before the driver starts.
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
    tuner = std::make_unique<CBdaTuner>(graph.get(), "BDA Tuner", nullptr, 0);
    ASSERT_EQ(tuner->GetLastError(), 0);
    graph::CDShowHelper h(graph.get());
    ASSERT_EQ(h.AddKsFilter(KSCATEGORY_BDA_RECEIVER_COMPONENT, "Transport Stream Capture", capture.put(), 0, 0), 1);
    IBaseFilter* tf = graph::CDShowHelper::FindFilterByName(graph.get(), "BDA Tuner", nullptr);
    ASSERT_NE(tf, nullptr);
    ComPtr<IPin> tOut, cIn, cOut, sIn;
    tf->FindPin(u"Output1", tOut.put());
    capture->FindPin(u"Input0", cIn.put());
    // ConnectDirect puts no other filter in between, so what the capture receives comes straight
    // from the tuner.
    ASSERT_EQ(graph->ConnectDirect(tOut.get(), cIn.get(), nullptr), S_OK);
    sinkFilter = dshow::test::CaptureSink::Create(&sink);
    // Switched on before the graph runs, as the first test compares the bytes themselves and not
    // just their number.
    sink->KeepBytes(true);
    ASSERT_EQ(graph->AddFilter(sinkFilter.get(), u"sink"), S_OK);
    capture->FindPin(u"Output1", cOut.put());
    ASSERT_TRUE(cOut);
    ComPtr<IEnumPins> e;
    sinkFilter->EnumPins(e.put());
    e->Next(1, sIn.put(), nullptr);
    ASSERT_EQ(graph->ConnectDirect(cOut.get(), sIn.get(), nullptr), S_OK);
  }
  // Stops the graph and releases its interfaces before the device is removed and the driver
  // unloaded. gtest calls TearDown even when an ASSERT has cut SetUp short, so graph and dev.pdo
  // are checked before use.
  void TearDown() override {
    if (graph) testing::StopGraph(graph.get());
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
  }
  void Run() { ASSERT_TRUE(testing::RunGraph(graph.get())); }
  bool WaitBytes(uint64_t n, int seconds) { return testing::WaitBytes(*sink, n, seconds); }
  LONG TunedKhz() {
    bda::Topology t(TunerHandle());
    LONG v = 0;
    t.NodeGet(KSPROPSETID_BdaFrequencyFilter, 0, ULONG(t.TunerNode()), &v);
    return v;
  }
  HANDLE TunerHandle() {
    IBaseFilter* tf = graph::CDShowHelper::FindFilterByName(graph.get(), "BDA Tuner", nullptr);
    ComPtr<IKsObject> o;
    tf->QueryInterface(iid_of<IKsObject>, o.put_void());
    return o->KsGetObjectHandle();
  }
};

TEST_F(BdaRig, DvbtChannelLocksAndTheCaptureArrivesByteForByte) {
  EXPECT_TRUE(tuner->Atsc()) << "country 82 at first";
  // The fixture starts on country 82, which is ATSC, so this call crosses to DVB-T, and a provider
  // must still be found in the graph afterwards.
  ASSERT_EQ(tuner->SetCountry(61), 0);
  EXPECT_FALSE(tuner->Atsc());
  EXPECT_NE(graph::CDShowHelper::FindFilterByName(graph.get(), "Network Provider", nullptr), nullptr);
  const auto want = FileBytes(hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts");
  ASSERT_FALSE(want.empty());
  Run();
  // IsChannelLocked returns 0 with and without a carrier, as the end of this test shows; only the
  // high half of reading tells the two apart.
  int32_t reading = 0;
  // Channel 8 at the table's 191,500 kHz: the carrier sits 125 kHz above, inside the lock range.
  ASSERT_EQ(tuner->IsChannelLocked(8, &reading), 0);
  EXPECT_EQ(TunedKhz(), 191500);
  EXPECT_EQ(reading >> 16, 1) << "locked flag from the statistics";
  ASSERT_EQ(tuner->LastTuneResult(), S_OK);
  // The scan tables' frequency of that multiplex.
  ASSERT_EQ(tuner->SetFrequencyInKhz(191625), 0);
  EXPECT_EQ(TunedKhz(), 191625);
  ASSERT_TRUE(WaitBytes(want.size(), 60)) << sink->ByteCount();
  auto got = sink->Bytes();
  const auto out = home.path() / "capture.ts";
  {
    std::ofstream f(out, std::ios::binary);
    f.write(reinterpret_cast<const char*>(got.data()), std::streamsize(got.size()));
  }
  // The capture may run past one length of the source, so -n compares only the first want.size()
  // bytes. They match only if the capture begins with the source's first byte and loses none.
  const std::string cmp = "cmp -n " + std::to_string(want.size()) + " '" +
                          (hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts").string() + "' '" + out.string() + "'";
  EXPECT_EQ(std::system(cmp.c_str()), 0) << cmp;
  // A channel with no carrier: no lock.
  ASSERT_EQ(tuner->IsChannelLocked(30, &reading), 0);
  EXPECT_EQ(reading >> 16, 0);
}

TEST_F(BdaRig, AtscRequestsCarryTheTableCarrierAndTheProviderIsRebuiltOnlyAcrossTheLine) {
  ASSERT_EQ(tuner->SetCountry(1), 0);
  EXPECT_TRUE(tuner->Atsc());
  IBaseFilter* before = tuner->Provider();
  int32_t minor = 3;
  tuner->SetInfo(kPropAtscMinor, &minor);
  ASSERT_EQ(tuner->SetChannel(40), 0);
  // Channel 40 covers 626 to 632 MHz in the US plan; 627250 kHz is its picture carrier, 1.25 MHz
  // above the lower edge. The property below gives the same value in Hz.
  EXPECT_EQ(TunedKhz(), 627250);
  uint32_t hz = 0;
  tuner->GetInfo(kPropFrequency, &hz);
  EXPECT_EQ(hz, 627250000u);
  ASSERT_EQ(tuner->SetCountry(82), 0);
  EXPECT_EQ(tuner->Provider(), before) << "ATSC to ATSC keeps the provider";
  ASSERT_EQ(tuner->SetCountry(44), 0);
  EXPECT_FALSE(tuner->Atsc());
  // A rebuilt provider could land at the old address, so comparing it with before would prove
  // nothing; only a non-null pointer is asked for.
  EXPECT_NE(tuner->Provider(), nullptr);
  // Two kinds of failure: 141 is refused as a number, while 19 is accepted as a number but has no
  // frequency in the table.
  EXPECT_EQ(tuner->SetChannel(141), kRefused);
  EXPECT_EQ(tuner->SetChannel(19), 256) << "UK has no channel 19";
  int32_t lo = 0, hi = 0;
  tuner->GetChannelRange(&lo, &hi);
  EXPECT_EQ(hi, 69);
  EXPECT_EQ(tuner->GetDtvModulation(), 1) << "the test board does not serve item 0x20: unknown";
}

}  // namespace
}  // namespace tuners

namespace tuners {
namespace {

// The engine's sections-and-tables mode: ATSC requests name no channel (physical, major and
// minor all -1) and the modulation is only remembered, not put to the demodulator.
TEST_F(BdaRig, SectionsAndTablesModeSendsNoChannelsAndOnlyRemembersTheModulation) {
  ASSERT_EQ(tuner->SetCountry(1), 0);
  ComPtr<ITuner> provider;
  ASSERT_EQ(tuner->Provider()->QueryInterface(iid_of<ITuner>, provider.put_void()), S_OK);
  int32_t minor = 3;
  tuner->SetInfo(kPropAtscMinor, &minor);
  LONG demod = 0;
  // Reads the modulation from the driver anew each time. The start value -7 is no BDA modulation,
  // so a failed read cannot pass for one.
  auto Demodulator = [&] {
    bda::Topology t(TunerHandle());
    LONG v = -7;
    t.NodeGet(KSPROPSETID_BdaDigitalDemodulator, 0, ULONG(t.DemodulatorNode()), &v);
    return v;
  };
  // The third round repeats the first to show that the mode leaves nothing behind: minor 3, set
  // once before the loop, must come back.
  struct Case {
    int32_t flag;
    LONG minor;
  } cases[] = {{0, 3}, {1, -1}, {0, 3}};
  int32_t code = 2;
  for (auto c : cases) {
    players::SectionsAndTablesFlag() = c.flag;
    ASSERT_EQ(tuner->SetChannel(40), 0);
    bda::TuneRequest r;
    ASSERT_EQ(provider->get_TuneRequest(&r), S_OK);
    EXPECT_EQ(r.minorChannel, c.minor) << "flag " << c.flag;
    EXPECT_EQ(r.majorChannel, -1);
    ASSERT_TRUE(r.locator);
    EXPECT_EQ(r.locator->physicalChannel, -1);
    EXPECT_EQ(r.locator->carrierFrequency, 627250);
    demod = Demodulator();
    // From a start of 2 the rounds send 3, 2 and 3. demod is read after SetChannel and before
    // SetDtvModulation, so in the middle round the comparison covers the modulation call alone.
    code = code == 2 ? 3 : 2;  // another modulation each round
    ASSERT_EQ(tuner->SetDtvModulation(code), 0);
    if (c.flag) EXPECT_EQ(Demodulator(), demod) << "only remembered";
    else EXPECT_EQ(Demodulator(), code == 2 ? bda::BDA_MOD_64QAM : bda::BDA_MOD_256QAM);
  }
  // The flag outlives the test, so it is put back for whatever runs next in the process.
  players::SectionsAndTablesFlag() = 0;
}

}  // namespace
}  // namespace tuners
