// The main table and start channel from the stored settings, and the last channel back.
#include <gtest/gtest.h>

#include <cstring>

#include "shell/settings_link.h"
#include "vantra/testing.h"

using namespace vantra::shell;
using namespace vantra::settings;

TEST(SettingsLink, TableCodesStartChannelAndExit) {
  vantra::testing::TempHome home;
  Settings s;
  SettingsEnvironment env;
  s.SetDefaults(env);
  s.ints["AirSignal"] = 1;
  s.CountryCode = 61;
  auto& ts = s.TuneSpaces[kAir];
  ts.DefaultChannel = 5008;
  ts.DefaultProgramNumber = 3;
  ts.Stations[8 + 136] = TTunedStation{5008, 8, "D8", false, true};
  ts.Stations[9] = TTunedStation{9, 9, "", true, false};
  TChannelTables tables(61);
  VirtualChannelBlock b;
  std::memset(&b, 0, sizeof b);
  b.count = 1;
  std::strcpy(b.entries[0].name, "One");
  b.entries[0].major = 8;
  b.entries[0].minor = 1;
  b.entries[0].program_number = 3;
  b.entries[0].service_type = 17;
  std::strcpy(b.network_name, "Net");
  tables.SetRfChannel(kAir, 5008, b);
  TChManager main;
  TPvr pvr;
  const StartChannel start = ApplyTuningSpace(s, tables, main, pvr);
  EXPECT_EQ(start.code, 5008);
  EXPECT_EQ(start.program, 3);
  EXPECT_EQ(main.GetSubChannelName(5008, 3), "One");
  EXPECT_EQ(std::vector<int32_t>(main.Codes().begin(), main.Codes().end()), (std::vector<int32_t>{5008, 9}));
  EXPECT_EQ(pvr.CountryCode(), 61);
  // Another space's table (the PIP's on cable): its own stations only.
  s.TuneSpaces[kCatv].Stations[12] = TTunedStation{12, 12, "", true, false};
  TChManager pip;
  FillSpaceTable(s, tables, kCatv, pip);
  EXPECT_EQ(std::vector<int32_t>(pip.Codes().begin(), pip.Codes().end()), (std::vector<int32_t>{12}));
  EXPECT_EQ(pip.GetSubChannelName(5008, 3), "");
  StoreLastChannel(s, 9, 0);
  EXPECT_EQ(s.TuneSpaces[kAir].DefaultChannel, 9);
  StoreLastChannel(s, 0, 0);  // no channel: kept
  EXPECT_EQ(s.TuneSpaces[kAir].DefaultChannel, 9);
}

TEST(SettingsLink, ExitStoresChannelVolumeAndRectanglesOutsideFullScreen) {
  vantra::testing::TempHome home;
  Settings s;
  SettingsEnvironment env;
  s.SetDefaults(env);
  s.ints["AirSignal"] = 1;
  ExitState x{true, true, false, 5008, 2, 11, 30, 40, 960, 540, 50, 600};
  StoreExitState(s, env, x);
  EXPECT_EQ(s.TuneSpaces[kAir].DefaultChannel, 5008);
  EXPECT_EQ(s.Int("Volume"), 11);
  EXPECT_EQ(s.Int("VideoWindowWidth"), 960);
  EXPECT_EQ(env.display_top, 40);
  // Full screen and a file as source: the volume only.
  ExitState f{true, false, true, 9, 0, 3, 0, 0, 1920, 1080, 0, 0};
  StoreExitState(s, env, f);
  EXPECT_EQ(s.TuneSpaces[kAir].DefaultChannel, 5008);
  EXPECT_EQ(s.Int("Volume"), 3);
  EXPECT_EQ(s.Int("VideoWindowWidth"), 960);
  // Written and read back through the registry.
  s.WriteRegistry(env);
  Settings r;
  r.ReadRegistry(env);
  EXPECT_EQ(r.Int("Volume"), 3);
  EXPECT_EQ(r.Int("VideoWindowLeft"), 30);
  EXPECT_EQ(r.TuneSpaces[kAir].DefaultChannel, 5008);
}

// The signal at start-up follows the devices: T-DMB-only devices start on the T-DMB space and
// input (whatever was stored), a stored T-DMB signal without a T-DMB main device goes to the
// air, and any other stored signal stays; the space read back is the signal's own.
TEST(SettingsLink, StartSignalFollowsTheDevices) {
  struct Case {
    int stored;
    bool allDmb, mainDmb;
    int signal, input, space;
    bool changed;
  };
  const Case cases[] = {
      {1, true, true, 2, 4, kDmb, true},     // a T-DMB card alone
      {0, true, true, 2, 4, kDmb, true},     // cable stored before
      {2, false, true, 2, 4, kDmb, false},   // T-DMB chosen on a card with both
      {2, false, false, 1, 3, kAir, true},   // T-DMB stored, no such card now
      {0, false, false, 0, 2, kCatv, false}, // cable stays
      {1, false, false, 1, 3, kAir, false},  // air stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stored << " " << c.allDmb << c.mainDmb);
    Settings s;
    s.ints["AirSignal"] = c.stored;
    s.ints["MainInputSource"] = c.stored == 0 ? 2 : c.stored == 2 ? 4 : 3;
    EXPECT_EQ(ApplyDeviceSignal(s, c.allDmb, c.mainDmb), c.changed);
    EXPECT_EQ(s.Int("AirSignal"), c.signal);
    EXPECT_EQ(s.Int("MainInputSource"), c.input);
    EXPECT_EQ(SettingsSpace(s), c.space);
  }
}

// A T-DMB device's first start: the defaults reach the registry and are what a later start
// reads, and the values outside the set keep what was stored.
TEST(SettingsLink, DmbFirstRunDefaultsAreStoredAtOnce) {
  vantra::testing::TempHome home;
  SettingsEnvironment env;
  Settings s;
  s.SetDefaults(env);
  s.ReadRegistry(env);
  s.ints["Volume"] = 11;
  ApplyDmbFirstRunDefaults(s);
  s.WriteQuickSettings();
  Settings back;
  back.SetDefaults(env);
  back.ReadRegistry(env);
  const std::pair<const char*, int32_t> stored[] = {
      {"ShowAutoOvelay", 1}, {"ShowAutoChList", 1}, {"VideoWindowWidth", 320}, {"VideoWindowHeight", 240},
      {"AirSignal", 2},      {"AspectRatio", 3},    {"IsCtrlShow", 0},         {"IsCHListShow", 1},
      {"ShowAsHMS", 0},      {"MainInputSource", 4}, {"Volume", 8}};
  for (const auto& [name, value] : stored) EXPECT_EQ(back.Int(name), value) << name;
  EXPECT_EQ(SettingsSpace(back), kDmb);
}
