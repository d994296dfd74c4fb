// Time-shift through the stream buffer on a stand-in of the source's seeking interface whose
// range and position the test sets: live, seeks, the restart after a channel change, the rate
// end, the jump to live of a stalled position, pause and the backing-file settings.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "dshow/graph.h"
#include "dshow/sbe/sbe.h"
#include "players/player.h"
#include "players/sbe_timeshift.h"
#include "vantra/testing.h"

using namespace players;
namespace vt = vantra::testing;

namespace {

constexpr int64_t kSecond = 10000000;

class FakeSeeking final : public IStreamBufferMediaSeeking {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IStreamBufferMediaSeeking) {
      *ppv = static_cast<IStreamBufferMediaSeeking*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetAvailable(LONGLONG* e, LONGLONG* l) override {
    *e = earliest;
    *l = latest;
    return S_OK;
  }
  HRESULT GetCurrentPosition(LONGLONG* c) override {
    *c = current;
    return S_OK;
  }
  HRESULT SetPositions(LONGLONG* c, DWORD, LONGLONG*, DWORD) override {
    seeks.push_back(*c);
    current = *c;
    return S_OK;
  }
  HRESULT SetRate(double r) override {
    rate = r;
    return S_OK;
  }
  HRESULT GetRate(double* r) override {
    *r = rate;
    return S_OK;
  }
  std::atomic<ULONG> refs{1};
  int64_t earliest = 0, latest = 100 * kSecond, current = 90 * kSecond;
  double rate = 1.0;
  std::vector<int64_t> seeks;
};

struct Rig {
  FakeSeeking seeking;
  ComPtr<IGraphBuilder> graph;
  CStreamBufferTimeShift ts;
  std::vector<bool> mutes;
  Rig() {
    dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, graph.put_void());
    ts.Attach(&seeking, graph.get());
    ts.SetMute([this](bool on) { mutes.push_back(on); });
  }
  ~Rig() { ts.Attach(nullptr, nullptr); }
  int32_t Position() {
    int32_t ms = 1;
    ts.GetPosition(&ms);
    return ms;
  }
};

TEST(StreamBufferTimeShift, PositionsAreRelativeToLiveAndSeeksStayBehindIt) {
  Rig r;
  EXPECT_EQ(r.Position(), -8000) << "90 s against live at 98 s";
  struct Case {
    int32_t ms;
    int64_t target;
  } cases[] = {{-5000, 93 * kSecond}, {0, 98 * kSecond}, {5000, 98 * kSecond}};
  for (const Case& c : cases) {
    ASSERT_EQ(r.ts.SetPosition(c.ms), 1);
    EXPECT_EQ(r.seeking.seeks.back(), c.target) << c.ms;
  }
  int32_t length = 0;
  r.ts.SetPauseSeconds(60);
  r.ts.GetTimeShiftLength(&length);
  EXPECT_EQ(length, 60000) << "at most the pause buffer";
  int32_t seconds = 0;
  r.seeking.current = 42 * kSecond + 1;
  r.ts.GetAbsPosition(&seconds);
  EXPECT_EQ(seconds, 42);
  // Caught up with the buffer at the normal rate: back to 2 s behind it.
  r.seeking.current = r.seeking.latest - kSecond / 2;
  EXPECT_EQ(r.Position(), -500);
  EXPECT_EQ(r.seeking.seeks.back(), r.seeking.latest - kSecond / 2 - 2 * kSecond);
}

TEST(StreamBufferTimeShift, RestartAfterAChannelChange) {
  Rig r;
  ASSERT_EQ(r.graph.as<IMediaControl>()->Run(), S_OK);
  ASSERT_EQ(r.ts.ResetTimeShift(), 1);
  EXPECT_TRUE(r.ts.ResetPending());
  EXPECT_EQ(r.seeking.seeks.back(), 100 * kSecond);
  EXPECT_EQ(QueryGraphState(r.graph.get()), kGraphPaused) << "the source graph waits";
  EXPECT_EQ(r.mutes, std::vector<bool>{true});
  const size_t seeks = r.seeking.seeks.size();
  EXPECT_EQ(r.ts.SetPosition(-3000), 1) << "ignored while the reset is pending";
  EXPECT_EQ(r.seeking.seeks.size(), seeks);
  // More than 2 s of the new channel: playback from 2 s before its latest time, sound on.
  r.seeking.latest += 3 * kSecond;
  r.Position();
  EXPECT_FALSE(r.ts.ResetPending());
  EXPECT_EQ(QueryGraphState(r.graph.get()), kGraphRunning);
  EXPECT_EQ(r.mutes, (std::vector<bool>{true, false}));
  // Too little buffered: the third query runs the graph anyway.
  r.ts.ResetTimeShift();
  r.Position();
  r.Position();
  EXPECT_EQ(QueryGraphState(r.graph.get()), kGraphPaused);
  r.Position();
  EXPECT_EQ(QueryGraphState(r.graph.get()), kGraphRunning);
  r.graph.as<IMediaControl>()->Stop();
}

TEST(StreamBufferTimeShift, RateEndsAtLiveAndAStalledPositionJumpsToLive) {
  Rig r;
  r.ts.SetPlaybackRate(2000);
  EXPECT_DOUBLE_EQ(r.seeking.rate, 2.0);
  r.seeking.current = 97 * kSecond + kSecond / 2;  // 500 ms behind live
  r.Position();
  EXPECT_EQ(r.ts.Rate(), 1000) << "fast forward that reaches live plays on at the normal rate";
  EXPECT_DOUBLE_EQ(r.seeking.rate, 1.0);

  r.seeking.current = 50 * kSecond;
  r.seeking.seeks.clear();
  for (int i = 0; i < 4; ++i) r.Position();
  ASSERT_FALSE(r.seeking.seeks.empty()) << "three queries without movement";
  EXPECT_EQ(r.seeking.seeks.back(), 98 * kSecond);
}

TEST(StreamBufferTimeShift, PauseAndSettings) {
  vt::TempHome home;
  Rig r;
  EXPECT_EQ(r.ts.Pause(), 21) << "a stopped source graph";
  ASSERT_EQ(r.graph.as<IMediaControl>()->Run(), S_OK);
  EXPECT_EQ(r.ts.Pause(), 0);
  EXPECT_TRUE(r.ts.Paused());
  EXPECT_EQ(QueryGraphState(r.graph.get()), kGraphPaused);
  EXPECT_EQ(r.ts.Pause(), 0);
  EXPECT_EQ(QueryGraphState(r.graph.get()), kGraphRunning);
  r.graph.as<IMediaControl>()->Stop();

  vt::TempDir dir;
  ASSERT_EQ(CStreamBufferTimeShift::SetDirectory((dir.path() / "shift").string()), 1);
  ASSERT_EQ(CStreamBufferTimeShift::SetDuration(40), 1);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, CStreamBufferTimeShift::kSettingsKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD seconds = 0, type = 0, size = sizeof seconds;
  ASSERT_EQ(RegQueryValueEx(key, "FileSeconds", nullptr, &type, reinterpret_cast<BYTE*>(&seconds), &size), ERROR_SUCCESS);
  EXPECT_EQ(seconds, 15u) << "40 s / 4 is below the least file length";
  RegCloseKey(key);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "shift"));
}

// The settings key is opened anew for every use, so the folder still reaches it after the key
// went (a reset of the settings, or another home folder, as for the next player of a session)
// and the sink then writes its backing files there, not to the default folder.
TEST(StreamBufferTimeShift, TheFolderReachesTheSinkAfterTheSettingsKeyWent) {
  namespace fs = std::filesystem;
  vt::TempHome home;
  vt::TempDir dir;
  ASSERT_EQ(CStreamBufferTimeShift::SetDirectory((dir.path() / "first").string()), 1);
  std::optional<vt::TempHome> other;
  const struct {
    const char* name;
    std::function<void()> loseKey;
  } cases[] = {
      {"deleted", [] { RegDeleteTree(HKEY_CURRENT_USER, CStreamBufferTimeShift::kSettingsKey); }},
      {"another home", [&] { other.emplace(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.loseKey();
    const fs::path folder = dir.path() / c.name;
    ASSERT_EQ(CStreamBufferTimeShift::SetDirectory(folder.string()), 1);
    ComPtr<IBaseFilter> sink;
    ASSERT_EQ(CoCreateInstance(CLSID_StreamBufferSink, nullptr, CLSCTX_INPROC_SERVER, iid_of<IBaseFilter>, sink.put_void()),
              S_OK);
    ASSERT_EQ(sink.as<IStreamBufferInitialize>()->SetHKEY(CStreamBufferTimeShift::SettingsKey().Handle()), S_OK);
    ASSERT_EQ(sink.as<IStreamBufferSink>()->LockProfile(nullptr), S_OK);
    EXPECT_TRUE(fs::exists(folder / "TempSBE" / "SBE00000001.tmp"));
  }
}

}  // namespace
