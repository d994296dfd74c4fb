// Per-device records: matching stored records to the engine's devices (UI numbers that
// changed, a new device), the Device<n> keys (none with one device, wrong types read as
// missing), roles and the main-device restart question.
#include <gtest/gtest.h>

#include "optionform/device_tabs.h"
#include "registry/reg_key.h"
#include "settings/pvr_registry.h"
#include "vantra/testing.h"

using namespace vantra::optionform;
using vantra::shell::TPvrDevice;

namespace {

OneDeviceOptionVariable Rec(int32_t pid, int32_t uid, const char* path) {
  OneDeviceOptionVariable r;
  r.ProductID = pid, r.UINumber = uid, r.RecordPath = path;
  return r;
}

TPvrDevice Dev(int32_t pid, int32_t uid) { return TPvrDevice{uid, pid, 0, 0}; }

vantra::settings::Settings Globals() {
  vantra::settings::Settings s;
  s.ints["AirSignal"] = 1;
  s.strings["RecordPath"] = "/rec";
  s.ints["AudioMultiLanguage"] = 9;  // out of range: 2
  return s;
}

}  // namespace

TEST(DeviceTabs, StoredRecordsFollowTheirDevices) {
  const auto s = Globals();
  // Two boards of one product whose UI numbers changed (5, 6 stored; 7 and 6 now).
  const std::vector<OneDeviceOptionVariable> stored{Rec(100, 5, "/a"), Rec(100, 6, "/b")};
  auto aligned = AlignDeviceSettings(stored, {Dev(100, 7), Dev(100, 6)}, s);
  ASSERT_EQ(aligned.size(), 2u);
  EXPECT_EQ(aligned[0].RecordPath, "/a");  // the record the other board does not claim
  EXPECT_EQ(aligned[1].RecordPath, "/b");
  // Order follows the engine's list.
  aligned = AlignDeviceSettings(stored, {Dev(100, 6), Dev(100, 5)}, s);
  EXPECT_EQ(aligned[0].RecordPath, "/b");
  EXPECT_EQ(aligned[1].RecordPath, "/a");
  // A third device appears: it gets the global values.
  aligned = AlignDeviceSettings(stored, {Dev(100, 5), Dev(100, 6), Dev(200, 1)}, s);
  ASSERT_EQ(aligned.size(), 3u);
  EXPECT_EQ(aligned[2].RecordPath, "/rec");
  EXPECT_EQ(aligned[2].ProductID, 200);
  EXPECT_EQ(aligned[2].AudioMultiLanguage, 2);
  EXPECT_EQ(FindStoredDeviceIndex(stored, {Dev(100, 5), Dev(100, 6)}, -1, 5), -1);
}

TEST(DeviceTabs, KeysPerDeviceRoundTripAndWrongTypesReadAsMissing) {
  vantra::testing::TempHome home;
  auto s = Globals();
  const std::vector<TPvrDevice> devices{Dev(100, 1), Dev(200, 2)};
  auto records = AlignDeviceSettings({}, devices, s);
  records[1].AirSignal = 0;
  records[1].AudioAttenuation = -7;
  records[1].DigitalAudioLanguage = true;
  WriteDeviceSettings(records, {"Card A", "Card B"}, s);
  s.ints["DeviceCount"] = 2;
  EXPECT_EQ(ReadDeviceSettings(devices, s), records);
  vantra::settings::TPvrRegistry b(HKEY_CURRENT_USER, std::string(vantra::settings::kDataKey) + "\\Device2");
  EXPECT_EQ(b.ReadString("ModelName", ""), "Card B");
  b.WriteString("AudioAttenuation", "loud");  // wrong type: the global value
  b.WriteInteger("AudioMultiSound", 77);      // out of range: 0
  const auto read = ReadDeviceSettings(devices, s);
  EXPECT_EQ(read[1].AudioAttenuation, 0);
  EXPECT_EQ(read[1].AudioMultiSound, 0);
  EXPECT_EQ(read[1].AirSignal, 0);
  // One device: no keys are read and those left are deleted.
  EXPECT_TRUE(ReadDeviceSettings({Dev(100, 1)}, s).empty());
  WriteDeviceSettings({records[0]}, {"Card A"}, s);
  vantra::registry::RegKey key(HKEY_CURRENT_USER);
  EXPECT_FALSE(key.OpenKeyReadOnly(std::string(vantra::settings::kDataKey) + "\\Device1"));
  EXPECT_FALSE(key.OpenKeyReadOnly(std::string(vantra::settings::kDataKey) + "\\Device2"));
}

TEST(DeviceTabs, RolesAndTheMainDeviceRestart) {
  TDeviceRoles roles(3, 0, 1);
  roles.Click(0, TDeviceRoles::kRecordOnly);  // the main device stays main
  EXPECT_EQ(roles.Main, 0);
  roles.Click(1, TDeviceRoles::kMain);  // the PIP device becomes main: PIP moves to device 0
  EXPECT_EQ(roles.Main, 1);
  EXPECT_EQ(roles.Pip, 0);
  roles.Click(1, TDeviceRoles::kPip);  // and back: main moves to device 0
  EXPECT_EQ(roles.Main, 0);
  EXPECT_EQ(roles.Pip, 1);
  roles.Click(7, TDeviceRoles::kMain);
  EXPECT_EQ(roles.Main, 0);

  struct Case {
    bool yes, trayRuns;
    bool restarts;
    int main, pip;
    const char* notice;
  } const cases[] = {
      {false, true, false, 0, 1, ""},
      {true, true, true, 2, 1, ""},
      {true, false, true, 2, 1, "Do not auto restart. Please restart this program. (Tray is not running)"},
  };
  for (const auto& c : cases) {
    TDeviceRoles r(3, 0, 1);
    r.Click(2, TDeviceRoles::kMain);
    std::string notice;
    int asked = 0, ended = 0, trays = 0;
    RestartHost host{[&](const std::string&) { return ++asked, c.yes; }, [&] { return ++trays, c.trayRuns; },
                     [&](const std::string& t) { notice = t; }, [&] { ++ended; }};
    EXPECT_EQ(ConfirmMainDeviceChange(r, 0, 1, host), c.restarts);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(r.Main, c.main);
    EXPECT_EQ(r.Pip, c.pip);
    EXPECT_EQ(ended, c.restarts ? 1 : 0);
    EXPECT_EQ(notice, c.notice);
  }
  TDeviceRoles same(2, 0, 1);
  EXPECT_FALSE(ConfirmMainDeviceChange(same, 0, 1, RestartHost{}));
}
