// The handler export as the viewer drives it: instance table, create and destroy in any order,
// the checks on the index and records, the legacy create and destroy, and the warning boxes.
#include <gtest/gtest.h>

#include "engine_harness.h"
#include "vantra/testing.h"

using namespace harness;
using namespace pvr;
namespace vt = vantra::testing;

namespace {
struct HandlerTest : ::testing::Test {
  vt::TempHome home;
  World world;
};
}  // namespace

TEST_F(HandlerTest, CreateFillsTheFirstFreeEntryAndEmptyEntriesGiveParamError) {
  auto& h = Lib().handler;
  EXPECT_EQ(h(0, PVR_PLAY, 0), errParam);
  EXPECT_EQ(h(16, PVR_CREATE, 0), errParam);
  EXPECT_EQ(h(-1, PVR_GET_MOTION, 0), errParam);
  Engine a, b, c;
  ASSERT_EQ(a.Create(), 0);
  EXPECT_EQ(a.index, 0);
  // The create call's own index does not matter: the first free entry is filled.
  PvrCreateRecord r{0, 2};
  ASSERT_EQ(h(9, PVR_CREATE, reinterpret_cast<intptr_t>(&r)), 0);
  EXPECT_EQ(h(9, PVR_GET_INSTANCE, reinterpret_cast<intptr_t>(&b.index)), errParam);
  ASSERT_EQ(h(0, PVR_GET_INSTANCE, reinterpret_cast<intptr_t>(&b.index)), 0);
  EXPECT_EQ(b.index, 1);
  EXPECT_EQ(h(9, PVR_PLAY, 0), errParam);
  ASSERT_EQ(c.Create(), 0);
  EXPECT_EQ(c.index, 2);
  // Unused numbers do nothing; null records are refused.
  for (int32_t n : {2038, 2045, 2050, 2060, 2023, 2069, 9999}) EXPECT_EQ(a.Call(n, 1), 0) << n;
  for (int32_t n : {PVR_GET_RATE, PVR_GET_MOTION, PVR_GET_INSTANCE, PVR_IS_CHANNEL_LOCKED, PVR_GET_CHANNEL,
                    PVR_GET_INFO, PVR_SET_INFO, PVR_GET_EVENT})
    EXPECT_EQ(a.Call(n, 0), errParam) << n;
  for (int32_t n : {PVR_RECORD, PVR_PLAY_AND_RECORD, PVR_PLAY_FILE, PVR_SET_WINDOW_RECT}) EXPECT_EQ(a.Call(n, 0), 0) << n;
  // Destroy the first, then the third, then create again: entry 0 is reused, 1 stays.
  a.Destroy();
  EXPECT_EQ(h(0, PVR_PLAY, 0), errParam);
  c.Destroy();
  EXPECT_EQ(h(2, PVR_GET_EVENT, 1), errParam);
  Engine d;
  ASSERT_EQ(d.Create(), 0);
  EXPECT_EQ(d.index, 0);
  PvrEventArgs e{7, 0, 0};
  EXPECT_EQ(b.Call(PVR_GET_EVENT, reinterpret_cast<intptr_t>(&e)), 0);
  EXPECT_EQ(e.code, -1);
  b.Destroy();
  d.Destroy();
  EXPECT_TRUE(world.boxes.empty());
}

TEST_F(HandlerTest, SixteenInstancesAtMostAndDestroyInAnyOrder) {
  std::vector<Engine> engines(16);
  for (auto& e : engines) ASSERT_EQ(e.Create(), 0);
  Engine extra;
  PvrCreateRecord r{0, 2};
  EXPECT_EQ(Lib().handler(0, PVR_CREATE, reinterpret_cast<intptr_t>(&r)), errOutOfMemory);
  // A failed create leaves the table and the instance index alone.
  int32_t index = -1;
  Lib().handler(0, PVR_GET_INSTANCE, reinterpret_cast<intptr_t>(&index));
  EXPECT_EQ(index, 15);
  for (int i : {3, 15, 0, 7, 1, 2, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14}) engines[i].Destroy();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(Lib().handler(i, PVR_STOP, 0), errParam);
}

TEST_F(HandlerTest, LegacyCreateNeverReplacesEntryZeroAndDestroyFindsEveryObject) {
  Engine a;
  ASSERT_EQ(a.Create(), 0);
  IPvr* legacy = nullptr;
  EXPECT_EQ(Lib().create(&legacy, nullptr), errObjectAlreadyCreate);
  EXPECT_EQ(legacy, nullptr);
  EXPECT_EQ(Lib().handler1(PVR_STOP, 0), 0);  // entry 0 is still the handler's object
  // Objects of the second create export are destroyed by search.
  IPvr* second = nullptr;
  int32_t idx = -1;
  ASSERT_EQ(Lib().create2(&second, nullptr, &idx), 0);
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(second->GetLastResult(), 0);
  EXPECT_EQ(Lib().destroy(second), 0);
  EXPECT_EQ(Lib().destroy(nullptr), 0);
  a.Destroy();
  ASSERT_EQ(Lib().create(&legacy, nullptr), 0);
  ASSERT_NE(legacy, nullptr);
  EXPECT_EQ(Lib().destroy(legacy), 0);  // freed although it was never counted (ASan checks)
  EXPECT_EQ(Lib().create(&legacy, nullptr), errObjectAlreadyCreate);
}

TEST_F(HandlerTest, OldDirectXWarnsAndInvalidWindowsAreRefused) {
  world.directX = (8u << 16) | (1u << 8);
  Engine a;
  ASSERT_EQ(a.Create(), 0);
  ASSERT_EQ(world.boxes.size(), 1u);
  EXPECT_EQ(world.boxes[0], "Error: DirectX 8.1 found. Please install DirectX9.0 or later!!!");
  EXPECT_EQ(a.Call(PVR_SET_WINDOW, 0xDEAD), 0);
  EXPECT_EQ(a.Call(PVR_SET_NOTIFY_WINDOW, 0), 0);
  ASSERT_EQ(world.boxes.size(), 3u);
  EXPECT_EQ(world.boxes[2], "Error: Invalid HWND handle");
  EXPECT_EQ(a.Call(PVR_SET_WINDOW, 0x1000), 0);
  EXPECT_EQ(world.boxes.size(), 3u);
  a.Destroy();
}

TEST_F(HandlerTest, CreateRecordSetsSourceChannelAndOemCode) {
  Engine a;
  ASSERT_EQ(a.Create((5u << 16) | 3u, 33), 0);
  EXPECT_EQ(a.GetInt(0xA0000202), 3);  // source
  EXPECT_EQ(a.GetInt(0xA0000200), 3);  // OEM code 5 clamped to 3
  EXPECT_EQ(a.GetInt(13), 3);          // the same through the legacy id
  a.Destroy();
}
