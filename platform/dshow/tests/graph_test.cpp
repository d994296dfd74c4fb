// The graph manager with the base classes and simple filters: copying a stream through the
// tee, state rules, stops and flushes against blocked receivers, events, intelligent connect.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dshow/filters.h"
#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "dshow/transform.h"
#include "vantra/testing.h"
#include "win/error.h"
#include "win/sync.h"
#include "win/window.h"

using dshow::test::CaptureSink;
using dshow::test::PushSource;

namespace {

using dshow::test::Pin;
// Builds graphs from real and test filters, runs them, and checks the data, the order of calls and
// the return codes. Filters come with an owning pointer and, for the test source and sink, a raw
// one to steer them, which is valid while the owner lives. Tests of blocked streams keep one
// order: hold or gate the flow, start the graph, wait until the state is reached, then stop, flush
// or seek. The last part replaces the filter catalog, so that the graph's own choice of filters
// can be checked.
ComPtr<IGraphBuilder> NewGraph() {
  ComPtr<IGraphBuilder> g;
  EXPECT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
  return g;
}

// Takes one of the creation functions with the usual class factory signature and asks it for
// IBaseFilter. A failure is recorded but does not end the test, so the result may then be null.
ComPtr<IBaseFilter> Make(HRESULT (*make)(IUnknown*, REFIID, void**)) {
  ComPtr<IBaseFilter> f;
  EXPECT_EQ(make(nullptr, IID_IBaseFilter, f.put_void()), S_OK);
  return f;
}

std::vector<std::u16string> FilterNames(IGraphBuilder* g) {
  std::vector<std::u16string> out;
  ComPtr<IEnumFilters> e;
  g->EnumFilters(e.put());
  IBaseFilter* f = nullptr;
  ULONG n = 0;
  // Each round owns two references: the filter from Next and the graph pointer inside the filter
  // info. Both are released here, or the graph and its filters would outlive the test.
  while (e->Next(1, &f, &n) == S_OK) {
    FILTER_INFO info{};
    f->QueryFilterInfo(&info);
    if (info.pGraph) info.pGraph->Release();
    out.emplace_back(info.achName);
    f->Release();
  }
  return out;
}

// Runs until every renderer has finished; returns the completion code.
LONG RunToCompletion(IGraphBuilder* g) {
  // The wrapper takes a reference of its own, so the caller's borrowed pointer stays valid after
  // the temporary is gone.
  auto mc = ComPtr<IGraphBuilder>(g).as<IMediaControl>();
  auto ev = ComPtr<IGraphBuilder>(g).as<IMediaEventEx>();
  EXPECT_TRUE(SUCCEEDED(mc->Run()));
  LONG code = 0;
  // The wait has no limit, so the source must be finite and nothing downstream may be holding
  // samples.
  EXPECT_EQ(ev->WaitForCompletion(LONG(dshow::kInfinite), &code), S_OK);
  EXPECT_EQ(mc->Stop(), S_OK);
  return code;
}

TEST(Graph, AsyncSourceThroughTeeToTwoFileWritersCopiesTheStream) {
  auto input = vantra::testing::testdata("broadcast/dvb-h264-mp2.ts");
  vantra::testing::TempDir dir;
  auto g = NewGraph();
  auto src = Make(dshow::CreateAsyncFileSource);
  auto tee = Make(dshow::CreateVelmoInfTee);
  auto w1 = Make(dshow::CreateFileWriter), w2 = Make(dshow::CreateFileWriter);
  ASSERT_EQ(src.as<IFileSourceFilter>()->Load(dshow::ToUtf16(input.string()).c_str(), nullptr), S_OK);
  for (auto [w, name] : {std::pair{w1, "a.ts"}, std::pair{w2, "b.ts"}}) {
    auto sink = w.as<IFileSinkFilter2>();
    sink->SetMode(AM_FILE_OVERWRITE);
    ASSERT_EQ(sink->SetFileName(dshow::ToUtf16((dir / name).string()).c_str(), nullptr), S_OK);
  }
  g->AddFilter(src.get(), u"Source");
  g->AddFilter(tee.get(), u"Tee");
  g->AddFilter(w1.get(), u"Writer");
  // A name clash is reported with a success code: the filter is added all the same, under the
  // changed name "Writer 0001" that the list below shows.
  EXPECT_EQ(g->AddFilter(w2.get(), u"Writer"), VFW_S_DUPLICATE_NAME);
  EXPECT_EQ(FilterNames(g.get()), (std::vector<std::u16string>{u"Source", u"Tee", u"Writer", u"Writer 0001"}));

  // No media type is given, so the pins settle it between them.
  ASSERT_EQ(g->ConnectDirect(Pin(src.get(), u"Output").get(), Pin(tee.get(), u"Input").get(), nullptr), S_OK);
  AM_MEDIA_TYPE mt{};
  Pin(tee.get(), u"Input")->ConnectionMediaType(&mt);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_MPEG2_TRANSPORT);  // sniffed
  FreeMediaType(mt);
  ASSERT_EQ(g->ConnectDirect(Pin(tee.get(), u"Output1").get(), Pin(w1.get(), u"in").get(), nullptr), S_OK);
  // Uses Output4 while 2 and 3 stay unconnected, so the outputs need not be taken in order.
  ASSERT_EQ(g->ConnectDirect(Pin(tee.get(), u"Output4").get(), Pin(w2.get(), u"in").get(), nullptr), S_OK);

  // The writers are in overwrite mode; had the second round appended, the files would be twice as
  // long as the input.
  for (int round = 0; round < 2; ++round) {  // a second run starts from the beginning again
    EXPECT_EQ(RunToCompletion(g.get()), EC_COMPLETE);
    auto want = vantra::testing::read_file(input);
    EXPECT_TRUE(vantra::testing::read_file(dir / "a.ts") == want);
    EXPECT_TRUE(vantra::testing::read_file(dir / "b.ts") == want);
  }
}

TEST(Graph, TeePassesSamplesUnchangedToEveryOutput) {
  auto g = NewGraph();
  PushSource* src = nullptr;
  CaptureSink *a = nullptr, *b = nullptr;
  auto fsrc = PushSource::Create(&src);
  auto tee = Make(dshow::CreateInfTee);
  auto fa = CaptureSink::Create(&a), fb = CaptureSink::Create(&b);
  std::vector<uint8_t> data(200000);
  // The second term breaks the 256-byte period of i * 7: byte 256 is 1793 mod 256 = 1, where byte
  // 0 is 0. Data shifted by 256 bytes would therefore be noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 251);
  src->SetData(data);
  // With at most 9000 bytes a sample, 200000 bytes take at least 23 samples, enough for the
  // discontinuity at index 5 and the count checked below.
  src->SetRandomSizes(1, 9000, 42);
  src->SetTimes(1000, 400000);
  src->SetDiscontinuities({0, 5});
  for (auto [f, n] : {std::pair{fsrc, u"src"}, {tee, u"tee"}, {fa, u"a"}, {fb, u"b"}}) g->AddFilter(f.get(), n);
  ASSERT_EQ(g->Connect(Pin(fsrc.get(), u"Out").get(), Pin(tee.get(), u"Input").get()), S_OK);
  ASSERT_EQ(g->Connect(Pin(tee.get(), u"Output1").get(), Pin(fa.get(), u"In").get()), S_OK);
  ASSERT_EQ(g->Connect(Pin(tee.get(), u"Output2").get(), Pin(fb.get(), u"In").get()), S_OK);
  EXPECT_EQ(RunToCompletion(g.get()), EC_COMPLETE);

  for (CaptureSink* s : {a, b}) {
    EXPECT_EQ(s->Bytes(), data);
    auto samples = s->Samples();
    ASSERT_GT(samples.size(), 6u);
    for (size_t i = 0; i < samples.size(); ++i) {
      EXPECT_TRUE(samples[i].hasStop);
      // Start times step evenly whatever the sample sizes are: sample 5 starts at 1000 + 5 *
      // 400000 = 2001000.
      EXPECT_EQ(samples[i].start, 1000 + REFERENCE_TIME(i) * 400000);
      EXPECT_EQ(samples[i].discontinuity, i == 0 || i == 5) << i;
    }
    auto calls = s->Calls();
    EXPECT_EQ(calls.back().kind, dshow::test::CapturedCall::EndOfStream);
  }
  // Four outputs at first; connecting them all adds a fifth.
  EXPECT_TRUE(Pin(tee.get(), u"Output4"));
  EXPECT_FALSE(Pin(tee.get(), u"Output5"));
}

TEST(Graph, RemoveFilterDisconnectsBothEnds) {
  auto g = NewGraph();
  auto fsrc = PushSource::Create();
  auto sink = CaptureSink::Create();
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(sink.get(), u"sink");
  ASSERT_EQ(g->Connect(Pin(fsrc.get(), u"Out").get(), Pin(sink.get(), u"In").get()), S_OK);
  // The local pointer keeps the removed filter alive, so that its pin can still be asked below.
  ASSERT_EQ(g->RemoveFilter(sink.get()), S_OK);
  ComPtr<IPin> peer;
  EXPECT_EQ(Pin(fsrc.get(), u"Out")->ConnectedTo(peer.put()), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(Pin(sink.get(), u"In")->ConnectedTo(peer.put()), VFW_E_NOT_CONNECTED);
  ComPtr<IBaseFilter> found;
  EXPECT_EQ(g->FindFilterByName(u"sink", found.put()), VFW_E_NOT_FOUND);
  EXPECT_EQ(g->FindFilterByName(u"src", found.put()), S_OK);
}

// Time-outs through the skip-ahead time source cost no time.
class VirtualTime : public ::testing::Test {
 protected:
  void SetUp() override { dshow::SetTimeSource(&time_); }
  // The time source is a member of the fixture, so the global pointer to it has to be cleared
  // before the fixture is destroyed.
  void TearDown() override { dshow::SetTimeSource(nullptr); }
  dshow::SkipAheadTimeSource time_;
};

TEST_F(VirtualTime, GetStateStaysIntermediateUntilTheRendererCues) {
  auto g = NewGraph();
  PushSource* src = nullptr;
  auto fsrc = PushSource::Create(&src);
  auto null = Make(dshow::CreateNullRenderer);
  src->SetData(std::vector<uint8_t>(100000, 0x47));
  src->SetSizes({1000});
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(null.get(), u"Null Renderer");
  ASSERT_EQ(g->Connect(Pin(fsrc.get(), u"Out").get(), Pin(null.get(), u"In").get()), S_OK);
  auto mc = g.as<IMediaControl>();
  src->Gate(true);  // nothing reaches the renderer yet
  // S_FALSE is a success code meaning that the change to paused has begun but is not complete: the
  // renderer has yet to get a sample.
  EXPECT_EQ(mc->Pause(), S_FALSE);
  // Starts from a value that is no state, which shows that GetState fills in the target state even
  // while it returns the intermediate code.
  OAFilterState fs = -1;
  EXPECT_EQ(mc->GetState(0, &fs), VFW_S_STATE_INTERMEDIATE);
  EXPECT_EQ(fs, State_Paused);
  EXPECT_EQ(mc->GetState(1000, &fs), VFW_S_STATE_INTERMEDIATE);
  // One filter on its own answers at once.
  FILTER_STATE one;
  EXPECT_EQ(fsrc->GetState(0, &one), S_OK);
  EXPECT_EQ(one, State_Paused);

  // Opening the gate lets the first sample reach the renderer, which completes the pause that the
  // next call waits for.
  src->Gate(false);
  EXPECT_EQ(mc->GetState(LONG(dshow::kInfinite), &fs), S_OK);
  EXPECT_EQ(fs, State_Paused);
  EXPECT_EQ(mc->Stop(), S_OK);
  EXPECT_EQ(mc->GetState(0, &fs), S_OK);
  EXPECT_EQ(fs, State_Stopped);
}

TEST_F(VirtualTime, WaitForCompletionAndGetEventTimeOut) {
  auto g = NewGraph();
  auto ev = g.as<IMediaEventEx>();
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  EXPECT_EQ(ev->GetEvent(&code, &p1, &p2, 0), E_ABORT);
  EXPECT_EQ(ev->GetEvent(&code, &p1, &p2, 5000), E_ABORT);
  PushSource* src = nullptr;
  auto fsrc = PushSource::Create(&src);
  auto sink = CaptureSink::Create();
  src->SetData(std::vector<uint8_t>(10, 1));
  // With the gate closed no end of stream can arrive, so the first wait for completion has to run
  // into its time-out.
  src->Gate(true);
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(sink.get(), u"sink");
  ASSERT_EQ(g->Connect(Pin(fsrc.get(), u"Out").get(), Pin(sink.get(), u"In").get()), S_OK);
  auto mc = g.as<IMediaControl>();
  ASSERT_TRUE(SUCCEEDED(mc->Run()));
  EXPECT_EQ(ev->WaitForCompletion(5000, &code), E_ABORT);
  src->Gate(false);
  EXPECT_EQ(ev->WaitForCompletion(LONG(dshow::kInfinite), &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  mc->Stop();
  // After Stop there is no completion to wait for; the call reports the wrong state instead of a
  // time-out, even with a limit of 0.
  EXPECT_EQ(ev->WaitForCompletion(0, &code), VFW_E_WRONG_STATE);
}

TEST(Graph, StopReleasesARendererHoldingItsFirstSample) {
  auto g = NewGraph();
  PushSource* src = nullptr;
  auto fsrc = PushSource::Create(&src);
  auto null = Make(dshow::CreateNullRenderer);
  src->SetSynthetic(uint64_t(1) << 40);  // more than will ever flow
  // With two small buffers the source soon has none left once the renderer keeps one, which brings
  // about the wait for a buffer.
  src->SetAllocator(2, 4096);
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(null.get(), u"null");
  ASSERT_EQ(g->Connect(Pin(fsrc.get(), u"Out").get(), Pin(null.get(), u"In").get()), S_OK);
  auto mc = g.as<IMediaControl>();
  // Going round three times also shows that the source can start again after a stop from either
  // state.
  for (int i = 0; i < 3; ++i) {
    // Paused: the renderer holds a sample in Receive, the source waits in Deliver or for a
    // buffer. Stop must release both and join the streaming thread.
    mc->Pause();
    OAFilterState fs;
    EXPECT_EQ(mc->GetState(LONG(dshow::kInfinite), &fs), S_OK);
    EXPECT_EQ(mc->Stop(), S_OK);
    // Running without a clock: samples flow as fast as they come; stop mid-stream.
    g.as<IMediaFilter>()->SetSyncSource(nullptr);
    mc->Run();
    // Waits for the change to running to finish, so that the stop below does not meet a graph
    // still on its way there.
    EXPECT_EQ(mc->GetState(LONG(dshow::kInfinite), &fs), S_OK);
    EXPECT_EQ(fs, State_Running);
    EXPECT_EQ(mc->Stop(), S_OK);
  }
}

TEST(Graph, StopAndFlushReleaseAHeldReceive) {
  auto g = NewGraph();
  PushSource* src = nullptr;
  CaptureSink* sink = nullptr;
  auto fsrc = PushSource::Create(&src);
  auto fsink = CaptureSink::Create(&sink);
  src->SetData(std::vector<uint8_t>(100000, 3));
  src->SetSizes({1000});
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(fsink.get(), u"sink");
  ASSERT_EQ(g->Connect(Pin(fsrc.get(), u"Out").get(), Pin(fsink.get(), u"In").get()), S_OK);
  auto mc = g.as<IMediaControl>();

  // Set before the run, so that the very first sample is caught in Receive.
  sink->Hold(true);
  mc->Run();
  ASSERT_TRUE(sink->WaitUntilHeld(dshow::kInfinite));
  // A flush from upstream (as a seek does) while Receive waits: the sample is dropped.
  auto in = Pin(fsink.get(), u"In");
  EXPECT_EQ(in->BeginFlush(), S_OK);
  // The false asks for the opposite condition: wait until Receive is no longer held. The hold
  // itself stays switched on.
  EXPECT_TRUE(sink->WaitUntilHeld(dshow::kInfinite, false));
  EXPECT_EQ(in->EndFlush(), S_OK);
  auto calls = sink->Calls();
  // Two calls and no sample: the held one was dropped before it was recorded, and nothing followed
  // it after the flush.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, dshow::test::CapturedCall::BeginFlush);
  EXPECT_EQ(calls[1].kind, dshow::test::CapturedCall::EndFlush);
  EXPECT_EQ(sink->SampleCount(), 0u);
  EXPECT_EQ(mc->Stop(), S_OK);

  src->Rewind();
  mc->Run();
  ASSERT_TRUE(sink->WaitUntilHeld(dshow::kInfinite));
  // Stop can return only once the blocked Receive has been let go; otherwise this line would hang.
  EXPECT_EQ(mc->Stop(), S_OK);  // with Receive still held
  sink->Hold(false);
  // Earlier calls are wiped and the source is rewound, so the count at the end covers exactly one
  // full pass of 100000 bytes.
  sink->Clear();
  src->Rewind();
  EXPECT_EQ(RunToCompletion(g.get()), EC_COMPLETE);
  EXPECT_EQ(sink->ByteCount(), 100000u);
}

// Stop and run cycles where the sink refuses a delivery: at each stop (the held Receive
// returns when the sink stops, before the source does) and, every other cycle, once more
// while the graph is paused before it runs (a flush of the sink alone). Samples must flow
// after every run, as a stopped and restarted player needs its pictures again.
TEST(Graph, SamplesFlowAfterEveryRunThatFollowsARefusedDelivery) {
  auto g = NewGraph();
  PushSource* src = nullptr;
  CaptureSink* sink = nullptr;
  auto fsrc = PushSource::Create(&src);
  auto fsink = CaptureSink::Create(&sink);
  src->SetSynthetic(uint64_t{1} << 40);
  src->SetSizes({188});
  // The source is practically endless and there are 300 cycles, so the sink is told not to keep
  // the data; the test needs just the count.
  sink->KeepBytes(false);
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(fsink.get(), u"sink");
  ASSERT_EQ(g->Connect(Pin(fsrc.get(), u"Out").get(), Pin(fsink.get(), u"In").get()), S_OK);
  auto mc = g.as<IMediaControl>();
  auto in = Pin(fsink.get(), u"In");

  for (int cycle = 0; cycle < 300; ++cycle) {
    SCOPED_TRACE(cycle);
    // Odd cycles add the second refusal. The hold is set before Pause, so the cueing sample is
    // caught, and then released by a flush that the source did not start.
    if (cycle % 2) {
      sink->Hold(true);
      ASSERT_TRUE(SUCCEEDED(mc->Pause()));
      // These waits are limited to 10 seconds, so that a stream that has stalled fails with its
      // cycle number instead of hanging the test.
      ASSERT_TRUE(sink->WaitUntilHeld(10000));
      ASSERT_EQ(in->BeginFlush(), S_OK);
      ASSERT_TRUE(sink->WaitUntilHeld(10000, false));
      ASSERT_EQ(in->EndFlush(), S_OK);
      sink->Hold(false);
    }
    // The sink is not cleared between cycles and its count runs on, so new samples are measured
    // from this value.
    const size_t before = sink->SampleCount();
    ASSERT_TRUE(SUCCEEDED(mc->Run()));
    ASSERT_TRUE(sink->WaitForSamples(before + 3, 10000)) << "no samples after the run";
    // Holds Receive again so that Stop meets a blocked delivery; the hold is lifted after it, or
    // the next run would get no samples through.
    sink->Hold(true);
    ASSERT_TRUE(sink->WaitUntilHeld(10000));
    ASSERT_EQ(mc->Stop(), S_OK);
    sink->Hold(false);
  }
}

TEST(Graph, RendererFlushDropsTheHeldSample) {
  auto g = NewGraph();
  PushSource* src = nullptr;
  auto fsrc = PushSource::Create(&src);
  auto null = Make(dshow::CreateNullRenderer);
  src->SetSynthetic(uint64_t(1) << 40);
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(null.get(), u"null");
  ASSERT_EQ(g->Connect(Pin(fsrc.get(), u"Out").get(), Pin(null.get(), u"In").get()), S_OK);
  auto mc = g.as<IMediaControl>();
  mc->Pause();
  OAFilterState fs;
  EXPECT_EQ(mc->GetState(LONG(dshow::kInfinite), &fs), S_OK);
  auto in = Pin(null.get(), u"In");
  // Goes straight to the renderer's pin, so the source learns of the flush just through the result
  // of its delivery.
  EXPECT_EQ(in->BeginFlush(), S_OK);
  EXPECT_EQ(in->EndFlush(), S_OK);
  // The held sample was dropped and the source stopped pushing on the refusal: not cued.
  EXPECT_EQ(mc->GetState(0, &fs), VFW_S_STATE_INTERMEDIATE);
  EXPECT_EQ(mc->Stop(), S_OK);
  // A stop and a new pause start the source afresh, and the renderer cues again in spite of the
  // earlier flush.
  mc->Pause();
  EXPECT_EQ(mc->GetState(LONG(dshow::kInfinite), &fs), S_OK);
  EXPECT_EQ(mc->Stop(), S_OK);
}

TEST(Graph, EventsKeepUserCodesAndReachTheNotifyWindow) {
  struct Port : dshow::NotifyWindowPort {
    // Handle 77 is the one window this port knows, which is why 78 is refused below.
    bool IsWindow(OAHWND h) override { return h == 77; }
    bool PostMessage(OAHWND h, UINT m, WPARAM, LPARAM l) override {
      posts.push_back({h, m, l});
      return true;
    }
    std::vector<std::tuple<OAHWND, UINT, LPARAM>> posts;
  } port;
  dshow::SetNotifyWindowPort(&port);
  auto g = NewGraph();
  auto ev = g.as<IMediaEventEx>();
  auto sink = g.as<IMediaEventSink>();
  EXPECT_EQ(ev->SetNotifyWindow(78, WM_GRAPHNOTIFY, 0), E_INVALIDARG);
  sink->Notify(0x8190, 3, 0x100);  // queued before the window is set: announced on set
  EXPECT_EQ(ev->SetNotifyWindow(77, WM_GRAPHNOTIFY, 5), S_OK);
  // Gives the second post; the first was made when the window was set, for the event already
  // queued.
  sink->Notify(0x812C, 0x12, 40);
  ASSERT_EQ(port.posts.size(), 2u);
  EXPECT_EQ(port.posts[1], std::make_tuple(OAHWND(77), UINT(3024), LPARAM(5)));
  LONG code;
  LONG_PTR p1, p2;
  // The posts merely announce events. The events themselves wait in the queue and come out in the
  // order in which they were sent, with both parameters intact.
  ASSERT_EQ(ev->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(std::make_tuple(code, p1, p2), std::make_tuple(LONG(0x8190), LONG_PTR(3), LONG_PTR(0x100)));
  ASSERT_EQ(ev->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, 0x812C);
  EXPECT_EQ(ev->GetEvent(&code, &p1, &p2, 0), E_ABORT);
  // Handle 0 switches the notification off, so the event sent next adds no third post.
  ev->SetNotifyWindow(0, 0, 0);
  sink->Notify(0x8010, 0, 0);
  EXPECT_EQ(port.posts.size(), 2u);
  // port is a local variable, so the global pointer to it has to be cleared before the test
  // returns.
  dshow::SetNotifyWindowPort(nullptr);
}

TEST(Graph, SystemClockIsMonotonicAndSignalsAdvice) {
  ComPtr<IReferenceClock> clock;
  ASSERT_EQ(dshow::CreateSystemClock(nullptr, IID_IReferenceClock, clock.put_void()), S_OK);
  REFERENCE_TIME a = 0, b = 0;
  clock->GetTime(&a);
  clock->GetTime(&b);
  // Two readings in quick succession may be equal, so the test allows for that.
  EXPECT_LE(a, b);
  CAMEvent once, periodic;
  DWORD_PTR c1 = 0, c2 = 0;
  // The due time is the sum of the first two arguments, b + 10000. In units of 100 ns that is one
  // millisecond after b.
  ASSERT_EQ(clock->AdviseTime(b, 10000, reinterpret_cast<HEVENT>(once.Handle()), &c1), S_OK);
  ASSERT_EQ(clock->AdvisePeriodic(b + 1, 10000, reinterpret_cast<HSEMAPHORE>(periodic.Handle()), &c2), S_OK);
  EXPECT_TRUE(once.Wait(dshow::kInfinite));
  EXPECT_TRUE(periodic.Wait(dshow::kInfinite));
  // The second wait on the same event shows that the advice repeats.
  EXPECT_TRUE(periodic.Wait(dshow::kInfinite));
  EXPECT_EQ(clock->Unadvise(c2), S_OK);
  EXPECT_EQ(clock->Unadvise(c1), S_FALSE);  // one-shot advice is gone once signalled
}

// Source -> tee -> capture sink of 100 samples, 0.1 s each; each sample's bytes are its number.
struct SeekableGraph {
  ComPtr<IGraphBuilder> g = NewGraph();
  // src and sink must be declared before the filters. The Create calls in the initializers below
  // fill them in, and members are initialized in order of declaration, so placed later they would
  // be reset to null.
  PushSource* src = nullptr;
  CaptureSink* sink = nullptr;
  ComPtr<IBaseFilter> fsrc = PushSource::Create(&src), tee = Make(dshow::CreateInfTee),
                      fsink = CaptureSink::Create(&sink);
  SeekableGraph() {
    std::vector<uint8_t> data(100 * 1000);
    // Byte 50000 is 50, as are the 999 after it, so one byte tells which sample it came from. The
    // numbers end at 99 and fit in a byte.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i / 1000);
    src->SetData(data);
    src->SetSizes({1000});
    src->SetTimes(0, UNITS / 10);
    for (auto [f, n] : {std::pair{fsrc, u"src"}, {tee, u"tee"}, {fsink, u"sink"}}) g->AddFilter(f.get(), n);
    EXPECT_EQ(g->Connect(Pin(fsrc.get(), u"Out").get(), Pin(tee.get(), u"Input").get()), S_OK);
    EXPECT_EQ(g->Connect(Pin(tee.get(), u"Output1").get(), Pin(fsink.get(), u"In").get()), S_OK);
  }
};

TEST(Graph, SeeksGoUpstreamAndTheSourceRestartsAtTheNewPosition) {
  SeekableGraph sg;
  auto& g = sg.g;
  auto* sink = sg.sink;
  auto seek = g.as<IMediaSeeking>();
  ASSERT_EQ(seek->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
  LONGLONG duration = 0;
  ASSERT_EQ(seek->GetDuration(&duration), S_OK);  // sink -> tee -> source pin
  // 100 samples of UNITS / 10 each make 10 seconds.
  EXPECT_EQ(duration, 10 * UNITS);

  // With Receive held, the seek below is sure to come in the middle of streaming, not after the
  // 100 samples have run through.
  sink->Hold(true);
  auto mc = g.as<IMediaControl>();
  mc->Run();
  ASSERT_TRUE(sink->WaitUntilHeld(dshow::kInfinite));
  LONGLONG pos = 5 * UNITS;
  // The stop position is left alone, so its pointer may be null.
  ASSERT_EQ(seek->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
  ASSERT_TRUE(sink->WaitUntilHeld(dshow::kInfinite));  // the first sample after the seek
  sink->Hold(false);
  LONG code = 0;
  ASSERT_EQ(g.as<IMediaEventEx>()->WaitForCompletion(LONG(dshow::kInfinite), &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  mc->Stop();

  auto calls = sink->Calls();
  auto samples = sink->Samples();
  // Finds the first segment on record, which has to be the one the seek started.
  auto seg = std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.kind == dshow::test::CapturedCall::NewSegment; });
  ASSERT_NE(seg, calls.end());
  EXPECT_EQ(seg->start, 5 * UNITS);
  // Guards the step back to seg - 1 in the next check, which wants the end of the flush directly
  // before the new segment.
  ASSERT_NE(seg, calls.begin());
  EXPECT_EQ((seg - 1)->kind, dshow::test::CapturedCall::EndFlush);
  size_t after = 0;
  for (auto it = seg; it != calls.end(); ++it)
    if (it->kind == dshow::test::CapturedCall::Sample) {
      const auto& sample = samples[it->sample];
      // 5 seconds at 0.1 s a sample is sample 50. The bytes therefore count on from 50 to 99 while
      // the start times begin again at 0.
      EXPECT_EQ(sample.bytes[0], uint8_t(50 + after));
      EXPECT_EQ(sample.start, REFERENCE_TIME(after) * (UNITS / 10));  // times restart with the segment
      ++after;
    }
  EXPECT_EQ(after, 50u);
}

TEST(Graph, PositionAskedOfARendererReachesTheSourceThroughThePassThroughs) {
  SeekableGraph sg;
  auto null = Make(dshow::CreateNullRenderer);
  sg.g->AddFilter(null.get(), u"null");
  ASSERT_EQ(sg.g->Connect(Pin(sg.tee.get(), u"Output2").get(), Pin(null.get(), u"In").get()), S_OK);
  // Each renderer's pass-through asks the tee's output pin, whose pass-through asks the source pin.
  for (ComPtr<IMediaPosition> pos : {sg.fsink.as<IMediaPosition>(), null.as<IMediaPosition>(),
                                     Pin(sg.tee.get(), u"Output1").as<IMediaPosition>()}) {
    ASSERT_TRUE(pos);
    REFTIME t = 0;
    ASSERT_EQ(pos->get_Duration(&t), S_OK);
    EXPECT_DOUBLE_EQ(t, 10.0);
    ASSERT_EQ(pos->put_CurrentPosition(4.25), S_OK);  // stopped: the source only moves
    ASSERT_EQ(pos->get_CurrentPosition(&t), S_OK);
    // 4.25 s lies within sample 42, and the source moves to the start of that sample, 4.2 s.
    EXPECT_DOUBLE_EQ(t, 4.2);  // whole samples
    LONG can = OATRUE;
    ASSERT_EQ(pos->CanSeekForward(&can), S_OK);
    EXPECT_EQ(can, OAFALSE);  // the test source seeks absolutely only
  }
  // Both interfaces come from one object, which belongs to the filter.
  auto seeking = sg.fsink.as<IMediaSeeking>();
  // Comparing the pointers shows that the position and seeking interfaces share one object; the
  // next line shows that it leads back to the filter itself.
  EXPECT_EQ(seeking.as<IMediaPosition>().get(), sg.fsink.as<IMediaPosition>().get());
  EXPECT_EQ(seeking.as<IBaseFilter>().get(), sg.fsink.get());

  // Unconnected, there is nothing upstream to ask.
  ASSERT_EQ(sg.g->Disconnect(Pin(sg.fsink.get(), u"In").get()), S_OK);
  REFTIME t = 0;
  // The pass-through stays available on the filter, but its calls report that there is no
  // connection.
  EXPECT_EQ(sg.fsink.as<IMediaPosition>()->get_Duration(&t), VFW_E_NOT_CONNECTED);
}

TEST(Graph, GraphPositionInSecondsSeeksTheWholeGraph) {
  SeekableGraph sg;
  auto pos = sg.g.as<IMediaPosition>();
  ASSERT_TRUE(pos);
  REFTIME t = 0;
  ASSERT_EQ(pos->get_Duration(&t), S_OK);
  EXPECT_DOUBLE_EQ(t, 10.0);
  ASSERT_EQ(pos->get_StopTime(&t), S_OK);
  EXPECT_DOUBLE_EQ(t, 10.0);
  // The graph is stopped here, so this sets where the next run begins. 9.5 s is sample 95, which
  // leaves samples 95 to 99.
  ASSERT_EQ(pos->put_CurrentPosition(9.5), S_OK);
  ASSERT_EQ(RunToCompletion(sg.g.get()), EC_COMPLETE);
  sg.g.as<IMediaControl>()->Stop();
  auto tail = sg.sink->Samples();
  ASSERT_EQ(tail.size(), 5u);  // 9.5 s .. 10 s
  EXPECT_EQ(tail[0].bytes[0], 95);

  // While running, a new position pauses, seeks and runs on from there.
  sg.sink->Clear();
  ASSERT_EQ(pos->put_CurrentPosition(0.0), S_OK);
  // Keeps the run from finishing before the seek to 8 seconds is made.
  sg.sink->Hold(true);
  auto mc = sg.g.as<IMediaControl>();
  mc->Run();
  ASSERT_TRUE(sg.sink->WaitUntilHeld(dshow::kInfinite));
  ASSERT_EQ(pos->put_CurrentPosition(8.0), S_OK);
  ASSERT_TRUE(sg.sink->WaitUntilHeld(dshow::kInfinite));
  sg.sink->Hold(false);
  LONG code = 0;
  ASSERT_EQ(sg.g.as<IMediaEventEx>()->WaitForCompletion(LONG(dshow::kInfinite), &code), S_OK);
  mc->Stop();
  auto calls = sg.sink->Calls();
  // Searches from the end because the record may hold an earlier segment; the last one belongs to
  // the seek made while running.
  auto seg = std::find_if(calls.rbegin(), calls.rend(), [](auto& c) { return c.kind == dshow::test::CapturedCall::NewSegment; });
  ASSERT_NE(seg, calls.rend());
  EXPECT_EQ(seg->start, 8 * UNITS);
  // base() of the reverse iterator points just past the segment entry, so this forward search
  // begins with what followed it.
  auto first = std::find_if(seg.base(), calls.end(), [](auto& c) { return c.kind == dshow::test::CapturedCall::Sample; });
  ASSERT_NE(first, calls.end());
  auto samples = sg.sink->Samples();
  // 8 seconds is sample 80, and the stream still runs to its last sample, 99.
  EXPECT_EQ(samples[first->sample].bytes[0], 80);
  EXPECT_EQ(samples.back().bytes[0], 99);
}

TEST(Graph, StandInTeeFindsScrambledPidsAndFillsTheRing) {
  auto g = NewGraph();
  PushSource* src = nullptr;
  auto fsrc = PushSource::Create(&src);
  auto tee = Make(dshow::CreateVelmoInfTee);
  auto sink = CaptureSink::Create();
  std::vector<uint8_t> ts;
  for (int i = 0; i < 300; ++i) {
    uint8_t pkt[188] = {0x47};
    // The packets cycle through three PIDs, 100 of each: two marked as scrambled and 0x21 left
    // clear.
    uint16_t pid = i % 3 == 0 ? 0x100 : i % 3 == 1 ? 0x1FF : 0x21;
    pkt[1] = uint8_t(pid >> 8);
    // The PID is spread over two bytes: 0x1FF becomes 0x01 and 0xFF.
    pkt[2] = uint8_t(pid);
    pkt[3] = uint8_t((pid == 0x100 || pid == 0x1FF ? 0x80 : 0x00) | 0x10);  // scrambled with even key
    // The top two bits hold the scrambling control and 0x10 says that the packet has payload only,
    // so the byte is 0x90 or, for the clear PID, 0x10.
    pkt[4] = uint8_t(i);
    // Numbers the packets so that a change of order shows; the number wraps to 0 at packet 256.
    ts.insert(ts.end(), pkt, pkt + 188);
  }
  src->SetData(ts);
  src->SetRandomSizes(100, 5000, 7);  // packets straddle samples
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(tee.get(), u"Velmo InfTee");
  g->AddFilter(sink.get(), u"sink");
  ASSERT_EQ(g->Connect(Pin(fsrc.get(), u"Out").get(), Pin(tee.get(), u"Input").get()), S_OK);
  ASSERT_EQ(g->Connect(Pin(tee.get(), u"Output1").get(), Pin(sink.get(), u"In").get()), S_OK);

  auto ctl = tee.as<ITeeControl>();
  ASSERT_TRUE(ctl);
  // A manual-reset event stays signalled, so it can be tested after the run however early the tee
  // set it.
  HANDLE found = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  DWORD scan = 1, live = 1;
  // The tee gets a raw pointer into this vector, so it must not be resized or destroyed while the
  // graph runs.
  std::vector<uint8_t> ring(dshow::ring::kSize, 0);
  *reinterpret_cast<DWORD*>(ring.data() + dshow::ring::kSlotCountOffset) = 32;
  // These settings take the address of a local variable, here that of the handle, and are made
  // before the run so that the tee has them from the first sample.
  EXPECT_EQ(ctl->SetInfo(0, &found), S_OK);
  EXPECT_EQ(ctl->SetInfo(3, &scan), S_OK);
  EXPECT_EQ(ctl->SetInfo(4, ring.data()), S_OK);
  EXPECT_EQ(ctl->SetInfo(5, &live), S_OK);
  EXPECT_EQ(ctl->SetInfo(99, nullptr), S_OK);  // unknown codes are ignored
  EXPECT_EQ(RunToCompletion(g.get()), EC_COMPLETE);

  EXPECT_EQ(WaitForSingleObject(found, 0), WAIT_OBJECT_0);
  CloseHandle(found);
  dshow::ScrambledPidBlock block{};
  EXPECT_EQ(ctl->GetInfo(1, &block), S_OK);
  ASSERT_EQ(block.count, 2);
  // Compared as a set, because the order in which the PIDs were found does not matter.
  EXPECT_EQ(std::set<WORD>(block.pids, block.pids + 2), (std::set<WORD>{0x100, 0x1FF}));

  // The ring holds the stream as blocks of whole packets, in order.
  DWORD fill = *reinterpret_cast<DWORD*>(ring.data() + dshow::ring::kFillOffset);
  ASSERT_GT(fill, 0u);
  std::vector<uint8_t> joined;
  // Reading from slot 0 upwards gives the order of the stream as long as the filling has not
  // wrapped round.
  for (DWORD i = 0; i < fill; ++i) {
    // A slot starts with its length in a DWORD; the packet data follows from byte 4.
    const uint8_t* slot = ring.data() + dshow::ring::kSlotsOffset + i * dshow::ring::kSlotStride;
    DWORD len = *reinterpret_cast<const DWORD*>(slot);
    ASSERT_EQ(len % 188, 0u);
    ASSERT_LE(len, dshow::ring::kSlotData);
    joined.insert(joined.end(), slot + 4, slot + 4 + len);
  }
  // The comparison covers what the ring holds, as a prefix of the input; packets at the end that
  // did not reach a slot are not demanded.
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), ts.begin()));
  EXPECT_EQ(joined.size() % 188, 0u);
}

TEST(Graph, EventsArePostedToAPlatformWindow) {
  HWND hwnd = CreateWindow("VantraGraphTest", "graph events", [](HWND h, UINT m, WPARAM w, LPARAM l) {
    return DefWindowProc(h, m, w, l);
  });
  ASSERT_TRUE(hwnd);
  auto g = NewGraph();
  auto ev = g.as<IMediaEventEx>();
  ASSERT_EQ(ev->SetNotifyWindow(reinterpret_cast<OAHWND>(hwnd), WM_GRAPHNOTIFY, 9), S_OK);
  g.as<IMediaEventSink>()->Notify(0x8010, 1, 2);
  MSG msg{};
  // The message is already in the queue when Notify returns, so looking once without waiting is
  // enough.
  ASSERT_TRUE(PeekMessage(&msg, hwnd, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_GRAPHNOTIFY);
  EXPECT_EQ(msg.lParam, 9);
  ev->SetNotifyWindow(0, 0, 0);
  DestroyWindow(hwnd);
  // The handle was valid before but its window is gone, and the graph refuses it as it would an
  // unknown one.
  EXPECT_EQ(ev->SetNotifyWindow(reinterpret_cast<OAHWND>(hwnd), WM_GRAPHNOTIFY, 0), E_INVALIDARG);
}

// ---- intelligent connect ----
CMediaType StreamType(const GUID& sub) {
  CMediaType mt(&MEDIATYPE_Stream);
  mt.SetSubtype(&sub);
  mt.SetFormatType(&FORMAT_None);
  return mt;
}

// Turns transport packets into the stride type (same bytes): what a converter in between does.
class StrideConverter final : public CTransformFilter {
 public:
  explicit StrideConverter(REFCLSID clsid) : CTransformFilter("Stride converter", nullptr, clsid) {}
  HRESULT CheckInputType(const CMediaType* mt) override {
    return mt->majortype == MEDIATYPE_Stream && mt->subtype == MEDIASUBTYPE_MPEG2_TRANSPORT ? S_OK : S_FALSE;
  }
  HRESULT CheckTransform(const CMediaType*, const CMediaType* out) override {
    return out->subtype == MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE ? S_OK : S_FALSE;
  }
  HRESULT GetMediaType(int pos, CMediaType* mt) override {
    // There is one output type, at position 0; the return value ends the enumeration after it.
    if (pos > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES*) override {
    // Asks for four buffers of 64 KiB, whatever the sizes used upstream.
    ALLOCATOR_PROPERTIES want{4, 65536, 1, 0}, got{};
    return a->SetProperties(&want, &got);
  }
  HRESULT Transform(IMediaSample* in, IMediaSample* out) override {
    BYTE *s = nullptr, *d = nullptr;
    in->GetPointer(&s);
    out->GetPointer(&d);
    std::memcpy(d, s, size_t(in->GetActualDataLength()));
    out->SetActualDataLength(in->GetActualDataLength());
    return S_OK;
  }
};

class IntelligentConnect : public ::testing::Test {
 protected:
  void SetUp() override { dshow::SetCatalog(&catalog_); }
  // The catalog belongs to the fixture, so the graph code must stop using it before the fixture is
  // destroyed.
  void TearDown() override { dshow::SetCatalog(nullptr); }
  void Register(REFCLSID clsid, const char16_t* name, DWORD merit) {
    dshow::RegFilter rf;
    rf.clsid = clsid;
    rf.name = name;
    rf.merit = merit;
    // Describes the pins as the catalog sees them, before a filter exists. The types listed here
    // have to agree with what StrideConverter accepts and offers.
    rf.pins.push_back({u"XForm In", false, false, false, false, GUID_NULL, u"", {{MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT}}});
    rf.pins.push_back({u"XForm Out", false, true, false, false, GUID_NULL, u"", {{MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE}}});
    // clsid is captured by value: the parameter is a reference, and the function is kept beyond
    // this call.
    catalog_.Register(rf, [this, clsid](IBaseFilter** pp) {
      // Counts creations for each class, so that a test can tell a filter that was never tried
      // from one that was tried and rejected.
      ++created_[clsid];
      *pp = new StrideConverter(clsid);
      (*pp)->AddRef();
      return S_OK;
    });
  }
  dshow::InProcessCatalog catalog_;
  std::map<GUID, int> created_;
};

constexpr GUID kNormal = guid("6A2A1B10-0000-4000-8000-000000000001");
constexpr GUID kDoNotUse = guid("6A2A1B10-0000-4000-8000-000000000002");

TEST_F(IntelligentConnect, InsertsARegisteredFilterByMeritButNeverADoNotUseOne) {
  // At first this is the only entry, so the single possible bridge between the pins has a merit
  // that rules it out.
  Register(kDoNotUse, u"Unused converter", MERIT_DO_NOT_USE);
  {
    auto g = NewGraph();
    PushSource* src = nullptr;
    CaptureSink* sink = nullptr;
    auto fsrc = PushSource::Create(&src), fsink = CaptureSink::Create(&sink);
    // The sink takes nothing but the stride subtype, so a connection needs a converter in between.
    sink->Accept(StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE));
    g->AddFilter(fsrc.get(), u"src");
    g->AddFilter(fsink.get(), u"sink");
    EXPECT_EQ(g->Connect(Pin(fsrc.get(), u"Out").get(), Pin(fsink.get(), u"In").get()), VFW_E_CANNOT_CONNECT);
    // The failed attempt must leave nothing behind: the graph still holds just the two filters
    // added by hand.
    EXPECT_EQ(FilterNames(g.get()).size(), 2u);
    EXPECT_EQ(created_[kDoNotUse], 0);
  }
  Register(kNormal, u"Stride converter", MERIT_NORMAL);
  auto g = NewGraph();
  PushSource* src = nullptr;
  CaptureSink* sink = nullptr;
  auto fsrc = PushSource::Create(&src), fsink = CaptureSink::Create(&sink);
  std::vector<uint8_t> data(188 * 100, 0x47);
  src->SetData(data);
  sink->Accept(StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE));
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(fsink.get(), u"sink");
  ASSERT_EQ(g->Connect(Pin(fsrc.get(), u"Out").get(), Pin(fsink.get(), u"In").get()), S_OK);
  // The graph adds the converter after the existing filters and names it as it was registered.
  EXPECT_EQ(FilterNames(g.get()), (std::vector<std::u16string>{u"src", u"sink", u"Stride converter"}));
  EXPECT_EQ(created_[kDoNotUse], 0);
  ComPtr<IBaseFilter> conv;
  ASSERT_EQ(g->FindFilterByName(u"Stride converter", conv.put()), S_OK);
  // The pins answer to "In" and "Out", not to the names "XForm In" and "XForm Out" from the
  // registration.
  EXPECT_TRUE(Pin(conv.get(), u"In"));
  EXPECT_TRUE(Pin(conv.get(), u"Out"));
  EXPECT_EQ(RunToCompletion(g.get()), EC_COMPLETE);
  // The inserted converter changes the subtype but not the data, so the sink gets exactly what the
  // source sent.
  EXPECT_EQ(sink->Bytes(), data);
}

TEST_F(IntelligentConnect, RenderFindsARenderer) {
  dshow::RegFilter rf;
  rf.clsid = CLSID_NullRenderer;
  rf.name = u"Null Renderer";
  rf.merit = MERIT_NORMAL;
  // A single default pin entry without media types; it gets its name and the rendered mark in the
  // next lines.
  rf.pins.emplace_back();
  rf.pins[0].name = u"In";
  rf.pins[0].rendered = true;
  catalog_.Register(rf, [](IBaseFilter** pp) {
    return dshow::CreateNullRenderer(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(pp));
  });
  auto g = NewGraph();
  auto fsrc = PushSource::Create();
  g->AddFilter(fsrc.get(), u"src");
  // Render is given just the output pin, so the graph has to pick the filter for the other end
  // from the catalog itself.
  ASSERT_EQ(g->Render(Pin(fsrc.get(), u"Out").get()), S_OK);
  EXPECT_EQ(FilterNames(g.get()), (std::vector<std::u16string>{u"src", u"Null Renderer"}));
}

}  // namespace
