// The device and channel tables the viewer writes for the tray: rows as the tray's editor reads
// them (its channel texts, tuning codes and programme numbers), flags from the capabilities and
// the main/second choice, and the rewrite through the schedule database.
#include <gtest/gtest.h>

#include "schedule/recorded.h"
#include "shell/device_lists.h"
#include "vantra/testing.h"

using namespace vantra::shell;

namespace {
TSubChannel Sub(int32_t code, int32_t major, int32_t program, const char* name) {
  TSubChannel s;
  s.code = code;
  s.major = major;
  s.programNumber = program;
  s.name = name;
  s.serviceType = 1;
  return s;
}
}  // namespace

TEST(DeviceLists, RowsForTheTrayFromDevicesAndChannels) {
  TChManager channels;
  for (TSubChannel s : {Sub(5006, 5, 1, "Big Buck Bunny"), Sub(5012, 0, 2, ""), Sub(5012, 10, 3, "Srv_2")})
    channels.AddSubChannel(s);
  std::vector<TPvrDevice> devices(2);
  devices[0].uiNumber = 7;
  devices[0].capabilities = 1u << 3;
  devices[1].uiNumber = 9;
  devices[1].capabilities2 = 1u << 16;
  const auto rows = MakeDeviceAndChannelRows(devices, 0, 1, channels, 1, 61);
  ASSERT_EQ(rows.devices.size(), 2u);
  EXPECT_EQ(rows.devices[0].DevId, 7);
  EXPECT_EQ(rows.devices[0].DevNm, "1)VantraHDTV");
  EXPECT_TRUE(rows.devices[0].MainDevice && rows.devices[0].ExternalChannel);
  EXPECT_FALSE(rows.devices[0].SubDevice || rows.devices[0].IsQam);
  EXPECT_EQ(rows.devices[1].DevNm, "2)VantraHDTV");
  EXPECT_TRUE(rows.devices[1].SubDevice && rows.devices[1].IsQam);
  struct Want {
    const char* text;
    int32_t code, program;
  };
  const Want want[] = {{"CH  5 [Big Buck Bunny]", 5006, 1}, {"CHD12", 5012, 2}, {"CH 10 [Srv_2]", 5012, 3}};
  ASSERT_EQ(rows.channels.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(rows.channels[i].ChId, static_cast<int32_t>(i));
    EXPECT_EQ(rows.channels[i].DevId, 7);  // the main device's
    EXPECT_EQ(rows.channels[i].ChNm, want[i].text);
    EXPECT_EQ(rows.channels[i].Vir_Ch, want[i].code);
    EXPECT_EQ(rows.channels[i].Program_Num, want[i].program);
    EXPECT_EQ(rows.channels[i].SignalType, "AIR");
    EXPECT_FALSE(rows.channels[i].Anal_Ch);
  }
  // Without a main device no channel is listed.
  EXPECT_TRUE(MakeDeviceAndChannelRows(devices, 5, -1, channels, 0, 61).channels.empty());

  vantra::testing::TempHome home;
  std::string why;
  ASSERT_TRUE(WriteDeviceAndChannelLists(rows, &why)) << why;
  vantra::schedule::ScheduleDb db;
  vantra::schedule::RecordedStore store(db);
  EXPECT_EQ(store.ReadDeviceList().size(), 2u);
  const auto read = store.ReadChannelList();
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[2].ChNm, "CH 10 [Srv_2]");
}
