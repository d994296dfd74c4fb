// The default CX2388x board description in the device host: the board starts, its filters
// are listed under their names, and everything goes again at stop.
#include <gtest/gtest.h>

#include "ks/host.h"
#include "osk88avs/osk88avs.h"
#include "vantra/testing.h"

TEST(Cx88Host, DefaultBoardStartsListsAndStops) {
  vantra::testing::TempHome home;
  osk88avs::register_with_host();
  auto boards = ks::host::read_descriptions(VANTRA_SOURCE_DIR "/drivers/cx2388x/boards/cx88-dvbt.board");
  ASSERT_EQ(boards.size(), 1u);
  ks::host::Host host;
  host.start(boards, {false, 1767225600});
  auto l = host.list();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].friendlyName, "VantraHDTV, BDA Tuner1");
  EXPECT_EQ(l[1].friendlyName, "VantraHDTV, Transport Stream Capture1");
  EXPECT_TRUE(host.stop());
  EXPECT_EQ(osk88avs::instances_in_use(), 0u);
}
