// The players' shared helpers: the bounded byte-block queue, the service control's polling,
// the video wallpaper's desktop changes, the graph state and the factory's table of makers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dshow/filters.h"
#include "dshow/offscreen_renderers.h"
#include "dshow/setup.h"
#include "graph/dshow_helper.h"
#include "players/factory.h"
#include "players/list_queue.h"
#include "players/player.h"
#include "players/service_control.h"
#include "players/video_wallpaper.h"
#include "vantra/testing.h"
#include "win/clock.h"

using namespace players;

TEST(ListQueue, FirstInFirstOutAndBounded) {
  CListQueue q(3);
  const int32_t a = 1, b = 2, c = 3, d = 4;
  q.AddListQueue(&a, 4);
  q.AddListQueue(nullptr, 4);
  q.AddListQueue(&b, 0);
  EXPECT_EQ(q.Count(), 1u);
  q.AddListQueue(&b, 4);
  q.AddListQueue(&c, 4);
  q.AddListQueue(&d, 4);  // full: the oldest goes
  EXPECT_EQ(q.Count(), 3u);
  EXPECT_EQ(q.Dropped(), 1u);
  int32_t out = 0;
  for (int32_t want : {2, 3, 4}) {
    q.DeleteListQueue(&out);
    EXPECT_EQ(out, want);
  }
  out = 77;
  q.DeleteListQueue(&out);  // empty: untouched
  EXPECT_EQ(out, 77);
  CListQueue full;  // destroyed with blocks inside: freed (ASan)
  std::vector<uint8_t> big(11152, 5);
  for (int i = 0; i < 100; ++i) full.AddListQueue(big.data(), static_cast<uint32_t>(big.size()));
  EXPECT_EQ(full.Count(), CListQueue::kDefaultLimit);
}

TEST(ServiceControl, NoServiceOnlyTracesAndAZeroWaitHintStillSleeps) {
  {
    CServiceControl none("ehRecvr");
    EXPECT_FALSE(none.Exists());
    EXPECT_EQ(none.StopService(), 0);
    none.RestoreService();
  }
  win::VirtualClock clock;
  win::ScopedClock scoped(clock);
  std::atomic<int> queries{0}, starts{0};
  auto old = SetServiceManager(ServiceManager{
      [&](const std::string&) -> std::optional<ServiceStatus> {
        // Running until stopped; the stop takes four polls, each with a wait hint of 0.
        int n = queries++;
        if (n == 0) return ServiceStatus{SERVICE_RUNNING, 0};
        return ServiceStatus{n >= 5 ? SERVICE_STOPPED : SERVICE_STOP_PENDING, 0};
      },
      [](const std::string&) { return true; }, nullptr,
      [&](const std::string&) {
        ++starts;
        return true;
      }});
  CServiceControl c("ehRecvr");
  EXPECT_TRUE(c.Exists());
  EXPECT_EQ(c.EarlierState(), 3);
  std::atomic<int> result{-1};
  std::thread t([&] { result = c.StopService(); });
  // Every poll waits on the clock (no busy loop): each advance lets one more poll through.
  for (int i = 0; i < 3; ++i) {
    clock.wait_for_waiters(1);
    clock.advance_ms(CServiceControl::kMinimumPollMs);
  }
  while (result < 0) {
    if (clock.waiters()) clock.advance_ms(CServiceControl::kMinimumPollMs);
    std::this_thread::yield();
  }
  t.join();
  EXPECT_EQ(result, 1);
  std::thread r([&] { c.RestoreService(); });
  clock.wait_for_waiters(1);
  clock.advance_ms(1000);
  r.join();
  EXPECT_EQ(starts, 1);
  SetServiceManager(old);
}

TEST(VideoWallpaper, StartsOnTheDesktopModelAndRestoresOnStopOrDestruction) {
  vantra::testing::TempHome home;
  dshow::RegisterSystemClasses();
  CKeptDesktop desktop;
  desktop.SetBackgroundColor(0x123456);
  desktop.SetWallpaper("/home/user/beach.png");
  SetDesktopModel(&desktop);
  ComPtr<IBaseFilter> renderer;
  ASSERT_EQ(dshow::CreateOffscreenVideoRenderer(nullptr, iid_of<IBaseFilter>, renderer.put_void()), S_OK);
  HWND owner = reinterpret_cast<HWND>(0x1234);
  {
    CVideoWallpaper w;
    EXPECT_EQ(w.Stop(renderer.get(), owner), S_OK);  // not active: nothing
    EXPECT_EQ(w.Start(nullptr, owner), E_FAIL);
    ASSERT_GE(w.Start(renderer.get(), owner), 0);
    EXPECT_TRUE(w.IsActive());
    EXPECT_EQ(desktop.GetBackgroundColor(), kOverlayColorKey);
    EXPECT_EQ(desktop.GetWallpaper(), "");
    EXPECT_EQ(w.Stop(renderer.get(), owner), S_OK);
    EXPECT_EQ(desktop.GetBackgroundColor(), 0x123456u);
    EXPECT_EQ(desktop.GetWallpaper(), "/home/user/beach.png");
    EXPECT_EQ(w.Stop(renderer.get(), owner), S_OK);  // twice: nothing more
    ASSERT_GE(w.Start(renderer.get(), owner), 0);
  }  // destroyed while shown: the desktop comes back
  EXPECT_EQ(desktop.GetBackgroundColor(), 0x123456u);
  EXPECT_EQ(desktop.GetWallpaper(), "/home/user/beach.png");
  SetDesktopModel(nullptr);
}

TEST(Players, GraphStateAndMakers) {
  vantra::testing::TempHome home;
  dshow::RegisterSystemClasses();
  EXPECT_EQ(QueryGraphState(nullptr), kGraphUnknown);
  IGraphBuilder* g = nullptr;
  ASSERT_EQ(graph::CDShowHelper::CreateFilterGraph(&g), 1);
  EXPECT_EQ(QueryGraphState(g), kGraphStopped);
  g->Release();

  EXPECT_FALSE(HasPlayerMaker(PlayerClass::TsStreamPlayer));
  EXPECT_EQ(MakePlayer(PlayerClass::TsStreamPlayer, {}), nullptr);
  int made = 0;
  SetPlayerMaker(PlayerClass::TsStreamPlayer, [&](const PlayerArgs& a) -> CPlayer* {
    made = a.oemCode + 1;
    return nullptr;
  });
  EXPECT_TRUE(HasPlayerMaker(PlayerClass::TsStreamPlayer));
  MakePlayer(PlayerClass::TsStreamPlayer, {0, 2});
  EXPECT_EQ(made, 3);
  SetPlayerMaker(PlayerClass::TsStreamPlayer, nullptr);
  EXPECT_STREQ(PlayerClassName(PlayerClass::BdaOnlyPlayer), "CBdaOnlyPlayer");
  // Without a mixer maker the mute object has no lines.
  std::unique_ptr<IAudioMixer> m(MakeMixer(1));
  MixerInfo info{};
  info.count = 9;
  EXPECT_EQ(m->GetMixerInfo(&info), 1);
  EXPECT_EQ(info.count, 0);
}
