// The time-shift filter in a graph: pass-through with time-shift off, live delivery with the
// ring filled behind it, pause and a seek back played from the ring, the calls refused while
// running, the property page's steps, and the plug-in created by class identifier.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "com/com.h"
#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "timeshift/itimeshift.h"
#include "timeshift/property_page.h"
#include "timeshift/timeshift_filter.h"
#include "vantra/testing.h"
#include "win/clock.h"
#include "win/seams.h"

namespace {

namespace fs = std::filesystem;
namespace vt = vantra::testing;
using dshow::test::CaptureSink;
using dshow::test::PushSource;

using dshow::test::Pin;
// Waits (in real time, up to 20 s) for a condition of the running graph.
bool WaitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 4000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

struct Graph {
  ComPtr<IGraphBuilder> g;
  ComPtr<IBaseFilter> src, ts, cap;
  PushSource* push = nullptr;
  CaptureSink* sink = nullptr;
  ComPtr<ITimeShift> its;
  ComPtr<ITimeShift2> its2;

  explicit Graph(const std::vector<uint8_t>& data) {
    EXPECT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
    src = PushSource::Create(&push);
    push->SetData(data);
    push->SetRandomSizes(1000, 30'000, 3);
    push->SetAllocator(8, 30'000);
    HRESULT hr = S_OK;
    CUnknown* obj = timeshift::CreateTimeShiftFilter(nullptr, &hr);
    obj->NonDelegatingQueryInterface(IID_IBaseFilter, ts.put_void());
    its = ts.as<ITimeShift>();
    its2 = ts.as<ITimeShift2>();
    cap = CaptureSink::Create(&sink);
    g->AddFilter(src.get(), u"src");
    g->AddFilter(ts.get(), u"Velmo TimeShift");
    g->AddFilter(cap.get(), u"sink");
    EXPECT_EQ(g->Connect(Pin(src.get(), u"Out").get(), Pin(ts.get(), u"In").get()), S_OK);
    EXPECT_EQ(g->Connect(Pin(ts.get(), u"Out").get(), Pin(cap.get(), u"In").get()), S_OK);
  }
  // Runs the graph; the source starts once every filter runs (the filter drops what arrives
  // while it is only paused with time-shift off).
  HRESULT Run() {
    push->Gate(true);
    HRESULT hr = g.as<IMediaControl>()->Run();
    push->Gate(false);
    return hr;
  }
  HRESULT Stop() { return g.as<IMediaControl>()->Stop(); }
};

class TimeShiftFilter : public ::testing::Test {
 protected:
  vt::TempDir dir;
  win::Seam<std::optional<win::DiskSpace>(const std::string&)>::Scoped space{
      win::seams::disk_space(), [](const std::string&) { return win::DiskSpace{1ull << 40, 1ull << 41, 1ull << 40}; }};
  std::vector<uint8_t> data = vt::read_file(vt::testdata("broadcast/dvb-h264-mp2.ts"));
};

TEST_F(TimeShiftFilter, OffPassesTheStreamThrough) {
  Graph gr(data);
  int on = 1;
  ASSERT_EQ(gr.its->GetTimeShiftOn(&on), S_OK);
  EXPECT_EQ(on, 0);
  ASSERT_TRUE(SUCCEEDED(gr.Run()));
  ASSERT_TRUE(gr.sink->WaitForEndOfStream(20'000));
  EXPECT_EQ(gr.sink->Bytes(), data);
  EXPECT_EQ(gr.Stop(), S_OK);
}

// The source pushes as fast as it can: at a high byte rate all of it stays within a second
// of live.
constexpr int kFastRate = 50'000'000;

// Time-shift on with a 60 s ring in `folder` at the fast byte rate (and the PCR PID, when given).
void RingOn(Graph& gr, const fs::path& folder, int pcrPid = 0) {
  ASSERT_EQ(gr.its->SetBufferPath(folder.c_str()), S_OK);
  ASSERT_EQ(gr.its->SetByteRate(kFastRate), S_OK);
  ASSERT_EQ(gr.its->SetBufferSeconds(60), S_OK);
  if (pcrPid) {
    ASSERT_EQ(gr.its->SetPcrPid(pcrPid), S_OK);
  }
  ASSERT_EQ(gr.its->SetTimeShiftOn(1), S_OK);
}

// Runs the graph and waits until the ring's file holds the whole stream of `size` bytes.
void FillRing(Graph& gr, const fs::path& folder, size_t size) {
  ASSERT_TRUE(SUCCEEDED(gr.Run()));
  ASSERT_TRUE(gr.sink->WaitForEndOfStream(20'000));
  ASSERT_TRUE(WaitFor([&] { return fs::file_size(folder / "TimeShift_0.tp") == size; }))
      << fs::file_size(folder / "TimeShift_0.tp");
}

TEST_F(TimeShiftFilter, LiveGoesThroughAtOnceWhileTheRingFills) {
  Graph gr(data);
  ASSERT_NO_FATAL_FAILURE(RingOn(gr, dir.path()));
  ASSERT_TRUE(SUCCEEDED(gr.Run()));
  EXPECT_EQ(gr.its->SetTimeShiftOn(0), VFW_E_NOT_STOPPED);
  EXPECT_EQ(gr.its->SetBufferPath(dir.path().c_str()), VFW_E_NOT_STOPPED);
  EXPECT_EQ(gr.its->SetBufferSeconds(60), VFW_E_NOT_STOPPED);
  ASSERT_TRUE(gr.sink->WaitForEndOfStream(20'000));
  EXPECT_EQ(gr.sink->Bytes(), data);
  const int held = static_cast<int>(data.size() * 1000 / kFastRate);
  ASSERT_TRUE(WaitFor([&] {
    int ms = 0;
    gr.its2->GetBufferedTime(&ms);
    return ms == held;
  }));
  EXPECT_EQ(vt::read_file(dir / "TimeShift_0.tp"), data);
  int pos = -1;
  gr.its2->GetPlayPosition(&pos);
  EXPECT_GT(pos, -1000);
  EXPECT_EQ(gr.Stop(), S_OK);
  EXPECT_EQ(fs::file_size(dir / "TimeShift_0.tp"), 0u);  // every stop empties the ring
}

TEST_F(TimeShiftFilter, PausedSeekBackPlaysTheRingFromThere) {
  Graph gr(data);
  ASSERT_NO_FATAL_FAILURE(RingOn(gr, dir.path()));
  ASSERT_NO_FATAL_FAILURE(FillRing(gr, dir.path(), data.size()));
  ASSERT_EQ(vt::read_file(dir / "TimeShift_0.tp"), data);
  // From here on the stream counts at its real rate.
  ASSERT_EQ(gr.its->SetByteRate(188'000), S_OK);
  ASSERT_EQ(gr.its2->SetPause(), S_OK);
  ASSERT_EQ(gr.its2->SetPosition(-5500), S_OK);  // paused: at once, whole seconds
  int pos = 0;
  gr.its2->GetPlayPosition(&pos);
  EXPECT_EQ(pos, -5000);
  const size_t before = gr.sink->Samples().size();
  ASSERT_EQ(gr.its2->SetPause(), S_OK);
  // The ring plays from 5 s back until within a second of live.
  const size_t from = data.size() - 5 * 188'000;
  ASSERT_TRUE(WaitFor([&] {
    int p = 0;
    gr.its2->GetPlayPosition(&p);
    return p > -1000;
  }));
  auto samples = gr.sink->Samples();
  ASSERT_GT(samples.size(), before);
  EXPECT_TRUE(samples[before].discontinuity);
  std::vector<uint8_t> played;
  for (size_t i = before; i < samples.size(); ++i)
    played.insert(played.end(), samples[i].bytes.begin(), samples[i].bytes.end());
  EXPECT_GE(played.size(), 4u * 188'000);
  ASSERT_LE(from + played.size(), data.size());
  EXPECT_TRUE(std::equal(played.begin(), played.end(), data.begin() + static_cast<long>(from)));
  int abs = 0;
  gr.its2->GetAbsStreamPosition(&abs);
  EXPECT_GE(abs, static_cast<int>(data.size() / 188'000) - 1);
  EXPECT_EQ(gr.Stop(), S_OK);
}

// Held over a stop (the player exchanging its video decoder), the ring keeps what it holds
// and where it plays, and playing goes on from there; released, a stop empties it again.
TEST_F(TimeShiftFilter, HeldOverAStopTheRingKeepsItsContentsAndPlayPosition) {
  Graph gr(data);
  ASSERT_NO_FATAL_FAILURE(RingOn(gr, dir.path()));
  ASSERT_NO_FATAL_FAILURE(FillRing(gr, dir.path(), data.size()));
  ASSERT_EQ(gr.its->SetByteRate(188'000), S_OK);
  ASSERT_EQ(gr.its2->SetPause(), S_OK);
  ASSERT_EQ(gr.its2->SetPosition(-5000), S_OK);
  auto hold = gr.ts.as<ITimeShiftHold>();
  ASSERT_TRUE(hold);
  ASSERT_EQ(hold->HoldRingOverStop(1), S_OK);
  int length = 0, pos = 0;
  gr.its2->GetBufferedTime(&length);
  EXPECT_EQ(gr.Stop(), S_OK);
  EXPECT_EQ(fs::file_size(dir / "TimeShift_0.tp"), data.size());
  int after = 0;
  gr.its2->GetBufferedTime(&after);
  EXPECT_EQ(after, length);
  gr.its2->GetPlayPosition(&pos);
  EXPECT_EQ(pos, -5000);
  // Running again, still paused; the resume plays the ring from the paused byte on.
  const size_t before = gr.sink->Samples().size();
  ASSERT_TRUE(SUCCEEDED(gr.Run()));
  ASSERT_EQ(gr.its2->SetPause(), S_OK);
  const size_t from = data.size() - 5 * 188'000;
  std::vector<uint8_t> played;
  ASSERT_TRUE(WaitFor([&] {
    played.clear();
    auto samples = gr.sink->Samples();
    for (size_t i = before; i < samples.size(); ++i)
      played.insert(played.end(), samples[i].bytes.begin(), samples[i].bytes.end());
    return played.size() >= 188'000;
  }));
  EXPECT_TRUE(std::equal(played.begin(), played.begin() + 188'000, data.begin() + static_cast<long>(from)));
  ASSERT_EQ(hold->HoldRingOverStop(0), S_OK);
  EXPECT_EQ(gr.Stop(), S_OK);
  EXPECT_EQ(fs::file_size(dir / "TimeShift_0.tp"), 0u);
}

// Resumed behind live with nothing downstream holding it back (the sink takes every sample at
// once), the ring keeps to the stream's own clock: it hands on no more stream than the suite's
// clock moved, and the play position keeps its distance behind live.
TEST_F(TimeShiftFilter, ResumedPlayKeepsToTheStreamsClock) {
  win::VirtualClock clock;
  win::ScopedClock use(clock);
  constexpr uint64_t kRate = 204'000;  // the capture's own byte rate, about
  Graph gr(data);
  gr.push->SetSizes({188 * 20, 188 * 7, 188 * 50});  // whole packets, as a capture delivers them
  ASSERT_NO_FATAL_FAILURE(RingOn(gr, dir.path(), 0x100));
  ASSERT_NO_FATAL_FAILURE(FillRing(gr, dir.path(), data.size()));
  ASSERT_EQ(gr.its->SetByteRate(static_cast<int>(kRate)), S_OK);
  ASSERT_EQ(gr.its2->SetPause(), S_OK);
  ASSERT_EQ(gr.its2->SetPosition(-6000), S_OK);
  const size_t before = gr.sink->Samples().size();
  ASSERT_EQ(gr.its2->SetPause(), S_OK);
  auto playedSince = [&] {
    size_t n = 0;
    auto samples = gr.sink->Samples();
    for (size_t i = before; i < samples.size(); ++i) n += samples[i].bytes.size();
    return n;
  };
  // Two seconds on the suite's clock, in small steps with room for the reader to run between.
  for (int i = 0; i < 200; ++i) {
    clock.advance_ms(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GT(playedSince(), 0u);
  EXPECT_LT(playedSince(), 2 * kRate + kRate / 2);
  int pos = 0;
  gr.its2->GetPlayPosition(&pos);
  EXPECT_LE(pos, -3500);
  EXPECT_EQ(gr.Stop(), S_OK);
}

TEST_F(TimeShiftFilter, LowDiskIsReportedToTheGraphAndLiveGoesOn) {
  Graph gr(data);
  ASSERT_NO_FATAL_FAILURE(RingOn(gr, dir.path()));
  win::Seam<std::optional<win::DiskSpace>(const std::string&)>::Scoped low(
      win::seams::disk_space(), [](const std::string&) { return win::DiskSpace{50ull << 20, 1ull << 41, 50ull << 20}; });
  ASSERT_TRUE(SUCCEEDED(gr.Run()));
  auto ev = gr.g.as<IMediaEventEx>();
  bool lowSeen = false;
  for (int i = 0; i < 100 && !lowSeen; ++i) {
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    if (ev->GetEvent(&code, &p1, &p2, 200) != S_OK) continue;
    lowSeen = code == EC_TIMESHIFT_DISK_LOW && p1 == 0 && p2 == 0;
    ev->FreeEventParams(code, p1, p2);
  }
  EXPECT_TRUE(lowSeen);
  ASSERT_TRUE(gr.sink->WaitForEndOfStream(20'000));
  EXPECT_EQ(gr.sink->Bytes(), data);
  EXPECT_EQ(fs::file_size(dir / "TimeShift_0.tp"), 0u);  // nothing written
  EXPECT_EQ(gr.Stop(), S_OK);
}

TEST_F(TimeShiftFilter, PageSetsUpTheRingAndSeeksFromTheTrackBar) {
  HRESULT hr = S_OK;
  ComPtr<IUnknown> obj;
  CUnknown* f = timeshift::CreateTimeShiftFilter(nullptr, &hr);
  f->NonDelegatingQueryInterface(IID_IUnknown, obj.put_void());
  auto its = obj.as<ITimeShift>();
  auto its2 = obj.as<ITimeShift2>();
  timeshift::TimeShiftPage page(its.get(), its2.get());
  ASSERT_EQ(page.OnCheck(true, dir.path().string()), S_OK);
  int on = 0;
  its->GetTimeShiftOn(&on);
  EXPECT_EQ(on, 1);
  EXPECT_TRUE(fs::exists(dir / "TimeShift_0.tp"));
  auto bar = page.Activate();
  EXPECT_EQ(bar.max, 0);
  EXPECT_EQ(page.OnCheck(false, ""), S_OK);
  EXPECT_FALSE(fs::exists(dir / "TimeShift_0.tp"));
  EXPECT_EQ(page.OnCheck(true, (dir / "missing").string()), E_FAIL);
  its->GetTimeShiftOn(&on);
  EXPECT_EQ(on, 0);

  CAUUID pages{};
  ASSERT_EQ(obj.as<ISpecifyPropertyPages>()->GetPages(&pages), S_OK);
  ASSERT_EQ(pages.cElems, 1u);
  EXPECT_EQ(pages.pElems[0], CLSID_TimeShiftPropertyPage);
  CoTaskMemFree(pages.pElems);
}

TEST(TimeShiftPlugin, RegisteredAndCreatedByClassIdentifier) {
  vt::TempHome home;
  const com::ServerModule* module = com::LoadServerModule(VANTRA_PLUGIN_TIMESHIFT);
  ASSERT_NE(module, nullptr);
  ASSERT_EQ(module->DllRegisterServer(), S_OK);
  ComPtr<IBaseFilter> f;
  ASSERT_EQ(CoCreateInstance(CLSID_OskaTimeShift, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void()), S_OK);
  EXPECT_TRUE(f.as<ITimeShift>());
  EXPECT_TRUE(f.as<ITimeShift2>());
  ComPtr<IPin> in, out;
  EXPECT_EQ(f->FindPin(u"In", in.put()), S_OK);
  EXPECT_EQ(f->FindPin(u"Out", out.put()), S_OK);
  PIN_INFO info{};
  out->QueryPinInfo(&info);
  EXPECT_EQ(std::u16string(info.achName), u"Output");
  if (info.pFilter) info.pFilter->Release();
}

}  // namespace
