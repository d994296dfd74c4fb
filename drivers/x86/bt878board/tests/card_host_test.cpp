// The Bt878 DVB-T card from its description in the device host: both functions and the two
// children start from their packages with the packages' settings and filter names; the
// engine's adapter search finds the card's transport-stream capture, BDA tuner and TV tuner
// filters as one DVB-T adapter; the BDA tuner, joined to the capture filter by the transport
// medium, tunes a carrier of the default scenario and the capture pin delivers that carrier's
// capture byte for byte from its first packet.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bda_requests.h"
#include "bt878board/models.h"
#include "carrier_stream.h"
#include "dshow/setup.h"
#include "graph/ks_informer.h"
#include "installed_device.h"
#include "hw/broadcast.h"
#include "ks/host.h"
#include "ks/pnp.h"
#include "ks/proxy.h"
#include "ks/user.h"
#include "ks_requests.h"
#include "pin_requests.h"
#include "stream_buffer.h"
#include "tuners/tuner_set.h"
#include "vantra/testing.h"

namespace {

const std::string kBin = VANTRA_BINARY_DIR "/bin";
constexpr int64_t kRunStart = 1767225600;
const std::string kVideo = "PCI\\VEN_109E&DEV_036E&SUBSYS_08785654&REV_11\\0";
const std::string kDigital = "PCI\\VEN_109E&DEV_0878&SUBSYS_08785654&REV_11\\0";
const std::string kTuner = "OSKAVCAP\\DVBTTUNER\\0", kBda = "OSKAVCAP\\DVBTBDA\\0";
// The medium between the BDA tuner's transport output and the capture filter's input.
constexpr GUID kOskaTransportMedium = guid("94F52A57-CAA9-432D-8A31-CE3D51EE5884");
constexpr ULONG kCarrierKhz = 191625;  // the default scenario's carrier of the capture below

struct Bt878CardHost : ::testing::Test {
  vantra::testing::TempHome home;
  ks::host::Host host;

  void SetUp() override {
    bt878board::register_models();
    // Australian 7 MHz channels, as the scenario's DVB-T carriers are.
    HANDLE key = nullptr;
    ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, nullptr, "Software\\Velmo\\VantraHDTV"), STATUS_SUCCESS);
    ZwSetValueKey(key, "Country", 0, REG_SZ, "Australia", 10);
    ZwClose(key);
    const auto boards = ks::host::read_descriptions(kBin + "/boards/bt878-dvbt.board");
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].driver, "");
    // Paced: the source plays at its own rate, so little of it passes while the capture is
    // paused around the retune.
    host.start(boards, {true, kRunStart, kBin});
    dshow::RegisterSystemClasses();
    ks::proxy::RegisterKsDevices();
  }
  void TearDown() override {
    for (HANDLE h : handles) ks::user::CloseHandle(h);
    EXPECT_TRUE(host.stop());
  }
  // Opened handles are closed at the end of the test, whatever failed.
  HANDLE Keep(HANDLE h) {
    if (h) handles.push_back(h);
    return h;
  }
  std::vector<HANDLE> handles;

  // The engine's one adapter of the board (family 0).
  static void FindAdapter(graph::CKsInformer& informer, graph::AdapterArray* array) {
    ASSERT_EQ(informer.GetAdapterArray(0, array), 1);
    ASSERT_EQ(array->count, 1);
  }
  static std::string PathOf(const graph::FilterRecord* r) {
    return r ? std::string(r->devicePath, strnlen(r->devicePath, sizeof r->devicePath)) : std::string();
  }
};

TEST_F(Bt878CardHost, StartsFromItsDescriptionAndTheEngineFindsItsFilters) {
  EXPECT_TRUE(host.waiting().empty());
  const auto devices = host.devices();
  EXPECT_EQ(std::set<std::string>(devices.begin(), devices.end()),
            (std::set<std::string>{kVideo, kDigital, kTuner, kBda}));
  std::set<std::string> named;
  for (const auto& l : host.list())
    if (!l.friendlyName.empty()) named.insert(l.device + " " + l.friendlyName);
  EXPECT_EQ(named, (std::set<std::string>{kDigital + " VantraHDTV, Transport Stream Capture",
                                          kTuner + " VantraHDTV, NTSC/ATSC WDM TvTuner",
                                          kBda + " VantraHDTV, BDA Tuner"}));
  const drvtesting::InstalledDevice installed[] = {
      {kVideo, "OskaVcap", {}},
      {kDigital, "oskatcap", {}},
      {kTuner, "oskatune",
       {{"TunerType", 1}, {"TunerBrand", 13}, {"TunerI2CAddress", 0xC0}, {"TunerInput", 0}, {"TunerMode", 16},
        {"TunerIrEnabled", 1}}},  // the product's receiver, read over the tuner's bus (no poller)
      {kBda, "osk88bda", {{"TunerModel", 29}}},
  };
  for (const auto& d : installed) drvtesting::ExpectInstalled(d);

  // The engine reads the product number from the card's EEPROM through the tuner filter: the
  // card is the BDA-only DVB-T board, its three filters under the card's number.
  tuners::UseBoardProductNumbers();
  graph::CKsInformer informer;
  auto array = std::make_unique<graph::AdapterArray>();
  ASSERT_NO_FATAL_FAILURE(FindAdapter(informer, array.get()));
  graph::AdapterRecord& a = array->adapters[0];
  EXPECT_EQ(a.productId, bt878board::kProductNumber);
  EXPECT_TRUE(a.capabilities & graph::kCapDigital) << std::hex << a.capabilities;
  EXPECT_TRUE(a.capabilities2 & graph::kCap2BdaOnly) << std::hex << a.capabilities2;
  for (int32_t type : {graph::kFilterTsCapture, graph::kFilterBdaTuner, graph::kFilterTvTuner}) {
    const graph::FilterRecord* r = informer.FindFilter(&a, type);
    ASSERT_NE(r, nullptr) << type;
    EXPECT_EQ(r->uiNumber, a.uiNumber) << type;
  }
}

// A tune through either filter of the card (osk88bda's network tuner, which pauses the capture
// around the retune, or oskatune's TV tuner in digital mode, the digit 7 asking 7 MHz) drives
// the CX22702 and the PLL behind its gate (the older chip library's type 13) over the card's
// bus; the stream the demodulator sends into the digital input comes out of oskatcap's
// transport output from its first aligned packet on as the carrier plays it, whose first pass
// is the capture.
struct Bt878CardTune : Bt878CardHost, ::testing::WithParamInterface<bool> {};

TEST_P(Bt878CardTune, TheCaptureIsTheTunedCarriersByteForByte) {
  const bool bdaRoad = GetParam();
  graph::CKsInformer informer;
  auto array = std::make_unique<graph::AdapterArray>();
  ASSERT_NO_FATAL_FAILURE(FindAdapter(informer, array.get()));
  graph::AdapterRecord& a = array->adapters[0];
  const std::string tunerPath = PathOf(informer.FindFilter(&a, bdaRoad ? graph::kFilterBdaTuner : graph::kFilterTvTuner));
  const std::string capturePath = PathOf(informer.FindFilter(&a, graph::kFilterTsCapture));
  ASSERT_FALSE(tunerPath.empty() || capturePath.empty());
  HANDLE tuner = Keep(ks::user::OpenDevice(tunerPath)), capture = Keep(ks::user::OpenDevice(capturePath));
  ASSERT_TRUE(tuner && capture);
  if (bdaRoad) {
    // The BDA output and the capture input carry the same medium with the card's number.
    const KSPIN_MEDIUM out = drvtesting::PinMedium(tuner, 1), in = drvtesting::PinMedium(capture, 0);
    EXPECT_TRUE(out.Set == kOskaTransportMedium);
    EXPECT_TRUE(in.Set == kOskaTransportMedium);
    EXPECT_EQ(out.Id, ULONG(a.uiNumber));
    EXPECT_EQ(in.Id, ULONG(a.uiNumber));
    // And the two pins take the same stream: a graph joins them.
    const KSDATARANGE sent = drvtesting::PinRange(tuner, 1), taken = drvtesting::PinRange(capture, 0);
    EXPECT_TRUE(sent.MajorFormat == taken.MajorFormat && sent.SubFormat == taken.SubFormat &&
                sent.Specifier == taken.Specifier);
    EXPECT_TRUE(taken.MajorFormat == KSDATAFORMAT_TYPE_STREAM);
  }

  HANDLE pin = Keep(drvtesting::CreateTransportPin(capture, 1));
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  if (bdaRoad) {
    ASSERT_EQ(x86tuner_test::BdaTune(tuner, kCarrierKhz), S_OK);
    HRESULT hr = E_FAIL;
    EXPECT_EQ(x86tuner_test::BdaGet(tuner, KSPROPSETID_BdaSignalStats, 3, 1, &hr), 1u);  // locked
    EXPECT_EQ(hr, S_OK);
  } else {
    ASSERT_EQ(drvtesting::SetTunerFrequency(tuner, kCarrierKhz * 1000 + 7), S_OK);
  }
  std::vector<std::unique_ptr<drvtesting::Buffer>> bufs;
  // A stop gives back what is still queued (before the buffers go, whatever failed).
  struct StopAtExit {
    HANDLE pin;
    ~StopAtExit() { ks::user::SetPinState(pin, KSSTATE_STOP); }
  } stop{pin};
  for (int i = 0; i < 24; ++i) {
    bufs.push_back(std::make_unique<drvtesting::Buffer>(33016));
    ASSERT_TRUE(bufs.back()->req.Submit(pin, true, &bufs.back()->head.h));
  }
  std::vector<uint8_t> got;
  for (auto& b : bufs) {
    ASSERT_EQ(b->req.Wait(20000), STATUS_SUCCESS);
    got.insert(got.end(), b->data.begin(), b->data.begin() + b->head.h.DataUsed);
  }
  EXPECT_EQ(ks::user::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  // The first buffer starts the stream (after the retune's pause on the BDA road).
  EXPECT_TRUE(bufs[0]->head.h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY);
  ASSERT_GE(got.size(), 20u * 32524);
  EXPECT_EQ(got.size() % 188, 0u);
  ASSERT_EQ(got[0], 0x47);

  hw::RfScenario rf;
  hw::load_scenario(rf, hw::default_scenario_path(), kRunStart);
  const hw::Carrier* carrier = rf.at(uint64_t(kCarrierKhz) * 1000);
  ASSERT_TRUE(carrier && carrier->feed);
  EXPECT_TRUE(drvtesting::FirstPassIsTheCapture(
      *carrier, vantra::testing::read_file(vantra::testing::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"))));
  EXPECT_EQ(drvtesting::PacketsOffTheCarrier(*carrier, got), 0u)
      << "packets that differ from the carrier's (" << got.size() / 188 << " in all)";
}

INSTANTIATE_TEST_SUITE_P(Roads, Bt878CardTune, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Bda" : "TvTuner"; });

}  // namespace
