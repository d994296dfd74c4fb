// The T-DMB card from its description in the device host: both functions and the tuner child
// start from their packages with the packages' settings and filter names, and the engine's
// adapter search finds the card's tuner and capture filters by those names as one T-DMB
// adapter.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "dshow/setup.h"
#include "fic/fic_parser.h"
#include "graph/ks_informer.h"
#include "installed_device.h"
#include "ks/host.h"
#include "ks/proxy.h"
#include "ks/user.h"
#include "ks_requests.h"
#include "registry/reg_key.h"
#include "stream_buffer.h"
#include "tdmbboard/models.h"
#include "tuners/tuner_set.h"
#include "vantra/testing.h"

namespace {

const std::string kBin = VANTRA_BINARY_DIR "/bin";
constexpr uint32_t kTdmb = 1u << 30;

TEST(TdmbCardHost, StartsFromItsDescriptionAndTheEngineFindsItsFilters) {
  vantra::testing::TempHome home;
  tdmbboard::register_models();
  const auto boards = ks::host::read_descriptions(kBin + "/boards/tdmb.board");
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0].driver, "");
  ks::host::Host host;
  host.start(boards, {false, 1767225600, kBin});
  EXPECT_TRUE(host.waiting().empty());
  EXPECT_EQ(host.devices(),
            (std::vector<std::string>{"PCI\\VEN_109E&DEV_036E&SUBSYS_036E5654&REV_11\\0",
                                      "PCI\\VEN_109E&DEV_0878&SUBSYS_036E5654&REV_11\\0", "OSKAVCAP\\TUNER\\0"}));
  std::set<std::string> named;
  for (const auto& l : host.list())
    if (!l.friendlyName.empty()) named.insert(l.device + " " + l.friendlyName);
  EXPECT_EQ(named, (std::set<std::string>{
                       "PCI\\VEN_109E&DEV_0878&SUBSYS_036E5654&REV_11\\0 VantraHDTV, Transport Stream Capture",
                       "OSKAVCAP\\TUNER\\0 VantraHDTV, NTSC/ATSC WDM TvTuner"}));
  const drvtesting::InstalledDevice installed[] = {
      {"PCI\\VEN_109E&DEV_036E&SUBSYS_036E5654&REV_11\\0", "OskaVcap", {}},
      {"PCI\\VEN_109E&DEV_0878&SUBSYS_036E5654&REV_11\\0", "oskatcap", {{"DisablePacketizer", 1}}},
      {"OSKAVCAP\\TUNER\\0", "oskatune",
       {{"TunerType", 23}, {"TunerBrand", 23}, {"TunerI2CAddress", 0xC2}, {"TunerInput", 0}, {"TunerMode", 16}}},
  };
  for (const auto& d : installed) drvtesting::ExpectInstalled(d);

  dshow::RegisterSystemClasses();
  ks::proxy::RegisterKsDevices();
  // The engine reads the product number from the card's EEPROM through the tuner filter.
  tuners::UseBoardProductNumbers();
  graph::CKsInformer informer;
  auto array = std::make_unique<graph::AdapterArray>();
  ASSERT_GE(informer.GetAdapterArray(0, array.get()), 1);
  ASSERT_EQ(array->count, 1);
  graph::AdapterRecord& a = array->adapters[0];
  EXPECT_TRUE(a.capabilities & kTdmb) << std::hex << a.capabilities;
  // A T-DMB card only: with the digital-tuner bit the viewer keeps it on the air space.
  EXPECT_FALSE(a.capabilities & graph::kCapDigital) << std::hex << a.capabilities;
  EXPECT_EQ(a.productId, 10551u);
  for (int32_t type : {graph::kFilterTvTuner, graph::kFilterTsCapture}) {
    const graph::FilterRecord* r = informer.FindFilter(&a, type);
    ASSERT_NE(r, nullptr) << type;
    EXPECT_EQ(r->uiNumber, a.uiNumber) << type;
  }
  EXPECT_TRUE(host.stop());
}

}  // namespace

namespace {

constexpr ULONG kEnsembleHz = 181280000;  // channel 8A, the first of the second group

// The board started from its description hears the ensemble written at build time: the
// engine reads its services from the FIC through the tuner filter, and the capture pin
// delivers the video service's transport stream (PAT and video packets, back to back).
TEST(TdmbCardHost, PlaysTheEnsembleItsScenarioNames) {
  vantra::testing::TempHome home;
  tdmbboard::register_models();
  ks::host::Host host;
  host.start(ks::host::read_descriptions(kBin + "/boards/tdmb.board"), {false, 1767225600, kBin});
  dshow::RegisterSystemClasses();
  ks::proxy::RegisterKsDevices();
  graph::CKsInformer informer;
  auto array = std::make_unique<graph::AdapterArray>();
  ASSERT_EQ(informer.GetAdapterArray(0, array.get()), 1);
  const graph::FilterRecord* tunerRec = informer.FindFilter(&array->adapters[0], graph::kFilterTvTuner);
  const graph::FilterRecord* captureRec = informer.FindFilter(&array->adapters[0], graph::kFilterTsCapture);
  ASSERT_TRUE(tunerRec && captureRec);
  const std::string tunerPath(tunerRec->devicePath, strnlen(tunerRec->devicePath, sizeof tunerRec->devicePath));
  const std::string capturePath(captureRec->devicePath,
                                strnlen(captureRec->devicePath, sizeof captureRec->devicePath));
  HANDLE tuner = ks::user::OpenDevice(tunerPath), capture = ks::user::OpenDevice(capturePath);
  ASSERT_TRUE(tuner && capture);
  ASSERT_EQ(drvtesting::SetTunerFrequency(tuner, kEnsembleHz + 1), S_OK);  // the DMB path to sub-channel 1

  {
    ComPtr<IBaseFilter> filter;
    ComPtr<IKsPropertySet> props;
    ASSERT_TRUE(SUCCEEDED(ks::proxy::CreateProxy(ks::CLSID_TVTunerProxy, tunerPath, filter.put())));
    ASSERT_TRUE(SUCCEEDED(filter->QueryInterface(iid_of<IKsPropertySet>, props.put_void())));
    tuners::CTunerPropertySet set(props.get());
    x86tuner::FicEnsembleReport report{};
    ASSERT_TRUE(vantra::testing::poll_until([&] {
      uint8_t block[4 + sizeof report] = {};
      if (set.AccessDmb(3, block, sizeof block) != tuners::kOk) return false;
      std::memcpy(&report, block + 4, sizeof report);
      return report.serviceCount == 2 && report.services[1].label[0] != 0;
    }));
    EXPECT_EQ(std::string(report.label, 16), "VANTRA ENSEMBLE ");
    struct Want {
      uint32_t sId;
      const char* label;
      uint8_t tmId, subChId;
    } want[] = {{0xC111, "VIDEO ONE       ", 1, 1}, {0xC221, "RADIO ONE       ", 0, 5}};
    for (int i = 0; i < 2; ++i) {
      const auto& s = report.services[i];
      EXPECT_EQ(s.sId, want[i].sId) << i;
      EXPECT_EQ(std::string(s.label, 16), want[i].label) << i;
      EXPECT_EQ(s.tmId[0], want[i].tmId) << i;
      EXPECT_EQ(s.subChId[0], want[i].subChId) << i;
    }
  }

  HANDLE pin = drvtesting::CreateTransportPin(capture, 1);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<std::unique_ptr<drvtesting::Buffer>> bufs;
  for (int i = 0; i < 4; ++i) {
    bufs.push_back(std::make_unique<drvtesting::Buffer>(33016));
    EXPECT_TRUE(bufs.back()->req.Submit(pin, true, &bufs.back()->head.h));
  }
  std::vector<uint8_t> got;
  for (auto& b : bufs) {
    EXPECT_EQ(b->req.Wait(20000), STATUS_SUCCESS);
    got.insert(got.end(), b->data.begin(), b->data.begin() + b->head.h.DataUsed);
  }
  size_t at = 0;
  while (at + 2 * 188 < got.size() && !(got[at] == 0x47 && got[at + 188] == 0x47)) ++at;
  std::map<uint16_t, size_t> pids;
  size_t packets = 0, synced = 0;
  for (; at + 188 <= got.size(); at += 188, ++packets)
    if (got[at] == 0x47) {
      ++synced;
      ++pids[uint16_t((got[at + 1] & 0x1F) << 8 | got[at + 2])];
    }
  EXPECT_GT(packets, 300u);
  EXPECT_EQ(synced, packets);
  EXPECT_GT(pids[0x000], 0u);  // PAT
  EXPECT_GT(pids[0x102], 0u);  // video
  ks::user::SetPinState(pin, KSSTATE_STOP);
  for (HANDLE h : {pin, capture, tuner}) ks::user::CloseHandle(h);
  EXPECT_TRUE(host.stop());
}

}  // namespace
