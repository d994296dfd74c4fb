// The first start's scan against the stand-in engine.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_engine_fixture.h"
#include "shell/first_scan.h"

using namespace vantra::shell;
using namespace vantra::settings;

// Runs a whole first-start scan over channels 5 to 12, with one digital and one analog lock, and
// checks what reaches the settings and the channel tables. The loop drives the scan by moving the
// fake clock and polling the player's timer; the callback then delivers the number found.
TEST_F(FakeEngineFixture, FirstStartScanStoresDigitalChannelsAndMarksTheScanDone) {
  e_->Prop<uint32_t>(61, 0x06u);
  e_->Prop<int32_t>(prop::MinChannel, 5);
  e_->Prop<int32_t>(prop::MaxChannel, 12);
  e_->locks[7] = 0x10000 | 60;
  e_->locks[9] = 45;  // analog: not stored
  VirtualChannelBlock b;
  std::memset(&b, 0, sizeof b);
  b.count = 1;
  std::strcpy(b.entries[0].name, "Seven");
  b.entries[0].major = 7;
  b.entries[0].minor = 1;
  b.entries[0].program_number = 1;
  b.entries[0].service_type = 17;
  std::strcpy(b.network_name, "Net7");
  e_->Prop(prop::VirtualChannelInfo, b);

  TPvr pvr;
  ASSERT_EQ(pvr.Activate(), 0);
  Settings s;
  s.SetDefaults(SettingsEnvironment{});
  s.ints["AirSignal"] = 1;
  s.ints["ChannelScanned"] = 0;
  ASSERT_TRUE(FirstStartScan::Needed(s));
  TChannelTables tables;
  FirstStartScan scan(pvr, s, tables);
  int found = -1;
  scan.Start([&](int n) { found = n; });
  // At most 400 turns of 50 ms, 20 seconds of fake time, so a scan that never ends fails the
  // assertion below instead of hanging.
  for (int i = 0; i < 400 && scan.Running(); ++i) {
    clock_.advance_ms(50);
    pvr.PollTimer();
  }
  ASSERT_FALSE(scan.Running());
  EXPECT_EQ(found, 1);
  EXPECT_EQ(s.ints["ChannelScanned"], 1);
  EXPECT_EQ(s.TuneSpaces[kAir].DefaultChannel, 5007);
  // Channel 7 is code 5007 but station slot 136 + 7 = 143.
  EXPECT_TRUE(s.TuneSpaces[kAir].Stations[136 + 7].digital);
  VirtualChannelBlock stored;
  ASSERT_TRUE(tables.GetVirtualChannelInfo(kAir, 5007, stored));
  EXPECT_STREQ(stored.entries[0].name, "Seven");
  EXPECT_FALSE(FirstStartScan::Needed(s));
}
