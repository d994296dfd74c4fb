// The players' shared helpers: the bounded byte-block queue, the service control's polling,
// the video wallpaper's desktop changes, the graph state and the factory's table of makers.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <utility>
#include <thread>

#include "dshow/filters.h"
#include "dshow/offscreen_renderers.h"
#include "dshow/setup.h"
#include "graph/dshow_helper.h"
#include "players/factory.h"
#include "players/list_queue.h"
#include "players/player.h"
#include "players/register_access.h"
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
  // Every poll waits on the clock (no busy loop): each advance lets exactly one more poll through.
  while (result < 0) {
    if (!clock.waiters()) {
      std::this_thread::yield();
      continue;
    }
    const int before = queries;
    clock.advance_ms(CServiceControl::kMinimumPollMs);
    while (queries == before && result < 0) std::this_thread::yield();
  }
  EXPECT_EQ(queries, 6);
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

namespace {

// A capture filter's register property as the cx88 audio registers behave: 0x320594 is
// write-only on the chip, so its reads answer the stored gain; a write there goes to the two
// de-emphasis gain registers instead. Other registers read back what was written.
class RegisterFilter final : public IKsPropertySet {
 public:
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IKsPropertySet) {
      *ppv = static_cast<IKsPropertySet*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // As the driver's item: the request after the header, and a 40-byte record both ways.
  HRESULT Set(REFGUID set, DWORD id, LPVOID instance, DWORD size, LPVOID, DWORD dataSize) override {
    if (set != KSPROPSETID_VelmoAudioAtten || id != kRegisterAccessItem || size < 16) return E_PROP_ID_UNSUPPORTED;
    if (dataSize < sizeof(RegisterRecord)) return HRESULT(0x8007007A);
    auto* r = static_cast<RegisterRequest*>(instance);
    if (failNext) return std::exchange(failNext, S_OK);
    if (r->command == 0x30000001) selected = r->address;
    else if (r->command == 0x30000005 && r->address == 0x320594) {
      storedGain = r->value << 8;
      regs[0x320448] = regs[0x320464] = storedGain;
    } else if (r->command == 0x30000004) regs[r->address] = r->value;
    return S_OK;
  }
  HRESULT Get(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD size, DWORD* returned) override {
    if (set != KSPROPSETID_VelmoAudioAtten || id != kRegisterAccessItem) return E_PROP_ID_UNSUPPORTED;
    if (size < sizeof(RegisterRecord)) return HRESULT(0x8007007A);
    if (failNext) return std::exchange(failNext, S_OK);
    auto* out = static_cast<RegisterRecord*>(data);
    out->request.value = selected == 0x320594 ? storedGain >> 8 : regs[selected];
    if (returned) *returned = sizeof(RegisterRecord);
    return S_OK;
  }
  HRESULT QuerySupported(REFGUID, DWORD, DWORD* s) override {
    *s = KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET;
    return S_OK;
  }
  ULONG refs = 1;
  uint32_t selected = 0, storedGain = 0x1200;
  HRESULT failNext = S_OK;
  std::map<uint32_t, uint32_t> regs;
};

}  // namespace

TEST(RegisterAccess, ReadsWritesAndReportsTheDriversStatus) {
  RegisterFilter f;
  auto* filter = reinterpret_cast<IBaseFilter*>(static_cast<IUnknown*>(&f));
  uint32_t record[2] = {0x320594, 0};
  EXPECT_EQ(RegisterAccess(filter, 0x30000003, record), S_OK);
  EXPECT_EQ(record[1], 0x12u);
  // The attenuation read-modify-write changes only the low byte.
  record[1] = (record[1] & ~0xFFu) | (3 + 15);
  EXPECT_EQ(RegisterAccess(filter, 0x30000005, record), S_OK);
  EXPECT_EQ(f.regs[0x320448], 18u << 8);
  EXPECT_EQ(f.regs[0x320464], 18u << 8);
  EXPECT_EQ(f.regs.count(0x320594), 0u);
  // 0x30000007 writes exactly as 0x30000004; 0x30000001 alone is refused.
  uint32_t other[2] = {0x320100, 77};
  EXPECT_EQ(RegisterAccess(filter, 0x30000007, other), S_OK);
  other[1] = 0;
  EXPECT_EQ(RegisterAccess(filter, 0x30000002, other), S_OK);
  EXPECT_EQ(other[1], 77u);
  EXPECT_EQ(RegisterAccess(filter, 0x30000001, other), E_FAIL);
  EXPECT_EQ(RegisterAccess(nullptr, 0x30000003, other), E_FAIL);
  // A driver failure reaches the caller, and a failed read answers 0.
  f.failNext = HRESULT(0x8007001F);
  other[1] = 5;
  EXPECT_EQ(RegisterAccess(filter, 0x30000003, other), HRESULT(0x8007001F));
  EXPECT_EQ(other[1], 0u);
}
