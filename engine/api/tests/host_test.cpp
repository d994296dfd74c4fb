// A program that loads the engine through the COM layer's module loader lends it its class
// objects: the devices the program's system device enumerator lists (its kernel-streaming
// devices) are the devices the engine finds its adapters among.
#include <gtest/gtest.h>

#include "com/com.h"
#include "engine_harness.h"
#include "vantra/testing.h"

using namespace harness;
using namespace pvr;
namespace vt = vantra::testing;

TEST(Host, TheProgramsDevicesReachTheEngine) {
  vt::TempHome home;
  dshow::RegisterSystemClasses();
  const std::vector<simboards::Board> boards = {{0, "3&1", 4, 0, true}};
  World world(std::vector<simboards::Board>{});  // the engine is given no devices of its own
  simboards::WriteDriverData(boards);
  const int token = dshow::AddDeviceProvider([&](REFCLSID c) { return simboards::Devices(boards, c); });
  Engine e;
  ASSERT_EQ(e.Create(), 0);
  EXPECT_EQ(e.Call(PVR_PLAY), errDevice);  // the library alone sees no board
  e.Destroy();

  std::string error;
  ASSERT_NE(com::LoadServerModule(OSKAHDTV2_PATH, &error), nullptr) << error;
  ASSERT_EQ(e.Create(), 0);
  EXPECT_EQ(e.Call(PVR_PLAY), 0);
  EXPECT_EQ(world.last(), players::PlayerClass::AtvPlayer);
  graph::DeviceUseInfo info{};
  e.Get(0xA000021A, &info);
  EXPECT_EQ(info.records[0].uiNumber, 4);
  e.Destroy();
  dshow::RemoveDeviceProvider(token);
}
