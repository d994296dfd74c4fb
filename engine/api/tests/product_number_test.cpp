// The engine library on the device host's default board (the CX2388x DVB-T card): when its
// host names no product numbers, the board's own EEPROM, read through its tuner filter, gives
// the adapter its model row.
#include <gtest/gtest.h>

#include "engine_harness.h"
#include "vantra/devhost.h"
#include "vantra/testing.h"

using namespace harness;
using namespace pvr;
namespace vt = vantra::testing;

namespace {

// The adapter the engine takes for live TV, as its device-use record shows it.
graph::DeviceUseRecord PlayedAdapter(World& world) {
  world.Attach();
  Engine e;
  EXPECT_EQ(e.Create(), 0);
  EXPECT_EQ(e.Call(PVR_SET_WINDOW, 0x1000), 0);
  e.Call(PVR_PLAY);
  graph::DeviceUseInfo info{};
  e.Get(0xA000021A, &info);
  e.Destroy();
  return info.records[0];
}

}  // namespace

TEST(Boards, WithoutHostProductNumbersTheBoardsEepromNamesTheModel) {
  vt::TempHome home;
  vt::DeviceHost host;
  ASSERT_TRUE(host.Start({"--board", std::string(VANTRA_BINARY_DIR) + "/bin/boards/default.board"}))
      << "the device host did not start";
  {
    World world(std::vector<simboards::Board>{});  // the boards are the device host's
    const graph::DeviceUseRecord named = PlayedAdapter(world);
    EXPECT_NE(named.productId, 88011) << "the host's product number 0: the family's default row";
    world.hostProductNumbers = false;
    const graph::DeviceUseRecord own = PlayedAdapter(world);
    EXPECT_EQ(own.productId, 88011) << "the product number from the board's EEPROM";
    EXPECT_NE(own.capabilities & graph::kCapDigital, 0u);
  }
}
