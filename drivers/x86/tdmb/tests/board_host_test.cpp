// The T-DMB card from its description in the device host: both functions and the tuner child
// start from their packages with the packages' settings and filter names, and the engine's
// adapter search finds the card's tuner and capture filters by those names as one T-DMB
// adapter.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "dshow/setup.h"
#include "graph/ks_informer.h"
#include "ks/host.h"
#include "ks/proxy.h"
#include "registry/reg_key.h"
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
  const auto instance = [](const std::string& path) {
    return vantra::registry::RegKey(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Enum\\" + path, false, KEY_READ);
  };
  struct Case {
    const char* device;
    const char* service;
    std::map<std::string, DWORD> driverData;
  } cases[] = {
      {"PCI\\VEN_109E&DEV_036E&SUBSYS_036E5654&REV_11\\0", "OskaVcap", {}},
      {"PCI\\VEN_109E&DEV_0878&SUBSYS_036E5654&REV_11\\0", "oskatcap", {{"DisablePacketizer", 1}}},
      {"OSKAVCAP\\TUNER\\0", "oskatune",
       {{"TunerType", 23}, {"TunerBrand", 23}, {"TunerI2CAddress", 0xC2}, {"TunerInput", 0}, {"TunerMode", 16}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(instance(c.device).ReadString("Service", ""), c.service) << c.device;
    vantra::registry::RegKey data(HKEY_LOCAL_MACHINE,
                                  "System\\CurrentControlSet\\Control\\Class\\" +
                                      instance(c.device).ReadString("Driver", "") + "\\DriverData",
                                  false, KEY_READ);
    for (const auto& [name, value] : c.driverData) EXPECT_EQ(data.ReadDword(name), value) << c.device << " " << name;
  }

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
  EXPECT_EQ(a.productId, 10551u);
  for (int32_t type : {graph::kFilterTvTuner, graph::kFilterTsCapture}) {
    const graph::FilterRecord* r = informer.FindFilter(&a, type);
    ASSERT_NE(r, nullptr) << type;
    EXPECT_EQ(r->uiNumber, a.uiNumber) << type;
  }
  EXPECT_TRUE(host.stop());
}

}  // namespace
