// The default CX2388x board description in the device host: the board starts, its filters
// are listed under their names, and everything goes again at stop.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ks/host.h"
#include "osk88avs/osk88avs.h"
#include "vantra/testing.h"

TEST(Cx88Host, DefaultBoardStartsListsAndStops) {
  vantra::testing::TempHome home;
  osk88avs::register_with_host();
  auto boards = ks::host::read_descriptions(VANTRA_SOURCE_DIR "/drivers/cx2388x/boards/cx88-dvbt.board");
  ASSERT_EQ(boards.size(), 1u);
  ks::host::Host host;
  host.start(boards, {false, 1767225600, ""});
  auto l = host.list();
  std::set<std::string> names;
  for (const auto& e : l) names.insert(e.friendlyName);
  EXPECT_EQ(names, (std::set<std::string>{"VantraHDTV, BDA Tuner1", "VantraHDTV, Transport Stream Capture1",
                                          "VantraHDTV, NTSC/ATSC WDM TvTuner", "VantraHDTV, WDM Video Capture1",
                                          "VantraHDTV, WDM Crossbar1", "VantraHDTV, TvAudio1"}));
  EXPECT_TRUE(host.stop());
  EXPECT_EQ(osk88avs::instances_in_use(), 0u);
}

// The hybrid board's description seeds its crossbar pins into DriverData subkeys.
TEST(Cx88Host, HybridBoardSeedsItsCrossbarPins) {
  auto boards = ks::host::read_descriptions(VANTRA_SOURCE_DIR "/drivers/cx2388x/boards/cx88-hybrid.board");
  ASSERT_EQ(boards.size(), 1u);
  int pins = 0;
  for (const auto& s : boards[0].driverData) {
    if (s.name.rfind("XBarPin", 0) == 0 && s.name.find("\\PinType") != std::string::npos) ++pins;
    if (s.name == "XBarPin2\\InputMux") {
      EXPECT_EQ(s.data[0], 2u);
    }
  }
  EXPECT_EQ(pins, 5);
  EXPECT_EQ(boards[0].jacks, (std::vector<std::pair<int, std::string>>{{0, "pal-bg stereo"}, {1, "ntsc-m mono"}}));
  const std::string head = "[board]\nname = b\nmodel = cx88-hybrid\ndriver = osk88avs\n";
  for (const char* bad : {"jack.8 = \"pal-bg\"\n", "jack.x = \"pal-bg\"\n", "jack.0 = pal-bg\n",
                          "jack.0 = \"pal-q\"\n", "jack.0 = \"pal-bg loud\"\n", "jack.01 = \"pal-bg\"\n"})
    EXPECT_THROW(ks::host::parse_descriptions(head + bad), ks::host::DescriptionError) << bad;
}

// Every board description starts with its BDA and TV tuner, capture, crossbar and TV audio
// filters and stops clean.
TEST(Cx88Host, EveryBoardStarts) {
  vantra::testing::TempHome home;
  osk88avs::register_with_host();
  for (const char* name : {"cx88-hybrid", "cx88-atsc", "cx88-ntsc", "cx88-dvbs"}) {
    SCOPED_TRACE(name);
    auto boards =
        ks::host::read_descriptions(std::string(VANTRA_SOURCE_DIR "/drivers/cx2388x/boards/") + name + ".board");
    ks::host::Host host;
    host.start(boards, {false, 1767225600, ""});
    EXPECT_EQ(host.list().size(), 6u);
    EXPECT_TRUE(host.stop());
  }
}
