// The DVB subtitle decoder filter in a graph. The test thread plays the demultiplexer: it
// hands the input pin subtitle and PCR packets one by one, and uses end of stream (which
// waits until the worker has handled everything received) to know that a page was handled.
#include <gtest/gtest.h>

#include <vector>

#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "gfx/dc_surface.h"
#include "overlaytest/ts.h"
#include "segment_writer.h"
#include "subtitlefilter/subtitle_filter.h"

namespace vantra::subtitle {
namespace {

using dshow::test::CaptureSink;
using dshow::test::PushSource;
using overlay::testing::Pin;
using testing::Entry;
using testing::SegmentWriter;

constexpr uint16_t kSubPid = 0x30, kPcrPid = 0x31;
constexpr uint64_t kWrap = uint64_t{1} << 33;

// A page with one 2-second region holding a 20 x 10 white block at (100, 50).
std::vector<uint8_t> PagePayload(uint8_t time_out) {
  SegmentWriter w(1);
  w.page_composition(time_out, {{7, 100, 50}});
  w.region(7, 20, 10, 2, 3, {{9, 0, 0}});
  w.clut(3, {Entry{1, 235, 128, 128, 0}});
  std::vector<testing::Line> lines(5, testing::Line(20, 1));
  w.object(9, 2, lines, lines);
  w.end_of_display_set();
  return w.payload();
}

class SubtitleGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, graph_.put_void()), S_OK);
    src_filter_ = PushSource::Create(&src_);
    sink_filter_ = CaptureSink::Create(&sink_);
    HRESULT hr = S_OK;
    CSubtitleDecoder::CreateInstance(nullptr, &hr)->NonDelegatingQueryInterface(IID_IBaseFilter, sub_.put_void());
    filter_ = static_cast<CSubtitleDecoder*>(sub_.get());
    src_->SetMediaType(overlay::testing::TransportType());
    src_->SetData({});
    graph_->AddFilter(src_filter_.get(), u"src");
    graph_->AddFilter(sub_.get(), u"sub");
    graph_->AddFilter(sink_filter_.get(), u"sink");
    ASSERT_EQ(graph_->ConnectDirect(Pin(src_filter_.get(), u"Out").get(), Pin(sub_.get(), u"In").get(), nullptr),
              S_OK);
    ASSERT_EQ(graph_->ConnectDirect(Pin(sub_.get(), u"Out").get(), Pin(sink_filter_.get(), u"In").get(), nullptr),
              S_OK);
    in_ = Pin(sub_.get(), u"In");
    mem_ = in_.as<IMemInputPin>();
    dec_ = sub_.as<ISubtitleDecoder>();
    dec2_ = sub_.as<ISubtitleDecoder2>();
    ASSERT_TRUE(mem_ && dec_ && dec2_);
    window_ = CreateWindow("TSubtitleWindow", "Subtitles", nullptr);
    MoveWindow(window_, 0, 0, 352, 288, FALSE);
  }

  void TearDown() override {
    graph_.as<IMediaControl>()->Stop();
    DestroyWindow(window_);
  }

  void Run() {
    ASSERT_EQ(graph_.as<IMediaControl>()->Run(), S_OK);
    // The (empty) source has ended its stream; what follows comes from the test.
    ASSERT_TRUE(sink_->WaitForEndOfStream(10000));
    ComPtr<IMemAllocator> alloc;
    ASSERT_EQ(mem_->GetAllocator(alloc.put()), S_OK);
    alloc_ = alloc;
  }

  void Send(const std::vector<uint8_t>& packet) {
    IMediaSample* s = nullptr;
    ASSERT_EQ(alloc_->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    BYTE* p = nullptr;
    s->GetPointer(&p);
    std::memcpy(p, packet.data(), packet.size());
    s->SetActualDataLength(static_cast<LONG>(packet.size()));
    EXPECT_EQ(mem_->Receive(s), S_OK);
    s->Release();
  }
  // A subtitle PES, then the start of an empty one that completes it.
  void SendPage(uint64_t pts, uint8_t time_out = 2) {
    for (auto& p : overlay::testing::Packetise(kSubPid, overlay::testing::PesPacket(PagePayload(time_out), true, pts)))
      Send(p);
    SegmentWriter none(1);
    for (auto& p : overlay::testing::Packetise(kSubPid, overlay::testing::PesPacket(none.payload(), false, 0))) Send(p);
    // A packet ending a read is handled with the next read: one without payload follows.
    Send(Filler());
    in_->EndOfStream();
  }
  static std::vector<uint8_t> Filler() {
    auto p = overlay::testing::PcrPacket(kSubPid, 0);
    p[5] = 0;  // adaptation field without PCR
    return p;
  }
  void SendPcr(uint64_t base) { Send(overlay::testing::PcrPacket(kPcrPid, base % kWrap)); }

  std::vector<std::pair<LONG_PTR, LONG_PTR>> Events() {
    return overlay::testing::TakeEvents(graph_.get(), EC_SUBTITLE_PAGE_RENDERED);
  }

  void MarkWindow() {
    HDC dc = GetDC(window_);
    gfx::DcSurface(dc).surface().fill(kMark);
    ReleaseDC(window_, dc);
  }
  bool WindowMarked() { return gfx::window_pixels(window_).pixel(10, 10) == kMark; }

  static constexpr gfx::Color kMark = 0xFF123456;
  ComPtr<IGraphBuilder> graph_;
  PushSource* src_ = nullptr;
  CaptureSink* sink_ = nullptr;
  ComPtr<IBaseFilter> src_filter_, sink_filter_, sub_;
  CSubtitleDecoder* filter_ = nullptr;
  ComPtr<IPin> in_;
  ComPtr<IMemInputPin> mem_;
  ComPtr<IMemAllocator> alloc_;
  ComPtr<ISubtitleDecoder> dec_;
  ComPtr<ISubtitleDecoder2> dec2_;
  HWND window_ = nullptr;
};

// PCR and PTS cross the 33-bit wrap between the first PCR and the page: the page waits its
// 1.5 s, is shown for its 2 s time-out, and the window is erased at the first PCR after that.
TEST_F(SubtitleGraph, PageIsTimedAgainstThePcrAcrossTheWrapAndErasedAfterItsTimeOut) {
  Run();
  ASSERT_EQ(dec_->Enable(1), S_OK);
  ASSERT_EQ(dec_->SetPage(1, 1), S_OK);
  ASSERT_EQ(dec_->SetPcrPid(kPcrPid), S_OK);
  ASSERT_EQ(dec2_->DrawPage(window_, 1, 0), S_OK);
  const uint64_t base = kWrap - 90 * 1000;  // one second before the wrap
  SendPcr(base);
  SendPage(base + 90 * 1500);
  EXPECT_EQ(Events(), (std::vector<std::pair<LONG_PTR, LONG_PTR>>{{1, 2}}));
  auto samples = sink_->Samples();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].bytes.size(), size_t{704} * 576 * 4);
  EXPECT_EQ(samples[0].stop - samples[0].start, 20'000'000);
  auto px = [&](int x, int y) {
    const uint8_t* b = &samples[0].bytes[(size_t(y) * 704 + x) * 4];
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16;
  };
  EXPECT_EQ(px(110, 55), 0xFFFFFFu) << std::hex << px(110, 55);  // white in the region
  EXPECT_EQ(px(90, 40), 0u);

  // Drawn into the window, the page is stretched over its rectangle (352 x 288 here); another
  // page id draws nothing.
  MarkWindow();
  ASSERT_EQ(dec2_->DrawPage(window_, 2, 0), S_OK);
  EXPECT_TRUE(WindowMarked());
  ASSERT_EQ(dec2_->DrawPage(window_, 1, 0), S_OK);
  gfx::Surface shown = gfx::window_pixels(window_);
  EXPECT_EQ(shown.pixel(55, 27) & 0xFFFFFF, 0xFFFFFFu);  // the block's (110, 54)
  EXPECT_NE(shown.pixel(45, 27) & 0xFFFFFF, 0xFFFFFFu);  // left of it
  EXPECT_NE(shown.pixel(55, 31) & 0xFFFFFF, 0xFFFFFFu);  // below it

  MarkWindow();
  SendPcr(base + 90 * 3499);  // wait 1500 + time-out 2000: not yet
  EXPECT_TRUE(WindowMarked());
  EXPECT_TRUE(filter_->Clock().Pending());
  SendPcr(base + 90 * 3501);
  EXPECT_FALSE(WindowMarked());
  EXPECT_FALSE(filter_->Clock().Pending());
}

TEST_F(SubtitleGraph, DelayMovesTheDeadlineAndLatePagesShowAtOnce) {
  Run();
  ASSERT_EQ(dec_->Enable(1), S_OK);
  ASSERT_EQ(dec_->SetPage(1, 1), S_OK);
  ASSERT_EQ(dec_->SetPcrPid(kPcrPid), S_OK);
  ASSERT_EQ(dec2_->DrawPage(window_, 1, 0), S_OK);
  const uint64_t base = 90'000 * 100;
  SendPcr(base);
  SendPcr(base + 90 * 5000);
  SendPage(base + 90 * 1000);  // already past: shown at once, deadline 5000 + 2000
  ASSERT_EQ(sink_->SampleCount(), 1u);
  ASSERT_EQ(dec_->SetDelay(500), S_OK);  // moves the deadline to 7500
  MarkWindow();
  SendPcr(base + 90 * 7400);
  EXPECT_TRUE(WindowMarked());
  SendPcr(base + 90 * 7600);
  EXPECT_FALSE(WindowMarked());
}

TEST_F(SubtitleGraph, NothingPassesBeforeEnableAndNothingRendersAfterAStopUntilEnabledAgain) {
  Run();
  ASSERT_EQ(dec_->SetPage(1, 1), S_OK);
  SendPage(0);  // dropped at the pin
  EXPECT_TRUE(Events().empty());
  ASSERT_EQ(dec_->Enable(1), S_OK);
  SendPage(0);
  EXPECT_EQ(Events().size(), 1u);

  graph_.as<IMediaControl>()->Stop();
  sink_->Clear();
  Run();
  SendPage(0);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(sink_->SampleCount(), 0u);
  ASSERT_EQ(dec_->Enable(1), S_OK);
  SendPage(0);
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_EQ(sink_->SampleCount(), 1u);
}

TEST_F(SubtitleGraph, FlushPassesDownstreamDropsSamplesAndDecodingGoesOnAfterIt) {
  Run();
  ASSERT_EQ(dec_->Enable(1), S_OK);
  ASSERT_EQ(dec_->SetPage(1, 1), S_OK);
  sink_->Clear();
  ASSERT_EQ(in_->BeginFlush(), S_OK);
  IMediaSample* s = nullptr;
  ASSERT_EQ(alloc_->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  s->SetActualDataLength(0);
  EXPECT_EQ(mem_->Receive(s), S_FALSE);
  s->Release();
  ASSERT_EQ(in_->EndFlush(), S_OK);
  SendPage(0);
  EXPECT_EQ(Events().size(), 1u);
  auto calls = sink_->Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, dshow::test::CapturedCall::BeginFlush);
  EXPECT_EQ(calls[1].kind, dshow::test::CapturedCall::EndFlush);
  EXPECT_EQ(sink_->SampleCount(), 1u);
}

// A page stamped far beyond the clock is not waited for more than the capped time, and a stop
// ends the wait at once (the worker is joined when the filter goes).
TEST_F(SubtitleGraph, StopEndsAPagesWait) {
  Run();
  ASSERT_EQ(dec_->Enable(1), S_OK);
  ASSERT_EQ(dec_->SetPage(1, 1), S_OK);
  ASSERT_EQ(dec_->SetPcrPid(kPcrPid), S_OK);
  SendPcr(0);
  for (auto& p : overlay::testing::Packetise(kSubPid, overlay::testing::PesPacket(PagePayload(2), true, 90 * 3'600'000)))
    Send(p);
  SegmentWriter none(1);
  for (auto& p : overlay::testing::Packetise(kSubPid, overlay::testing::PesPacket(none.payload(), false, 0))) Send(p);
  Send(Filler());
  graph_.as<IMediaControl>()->Stop();
  EXPECT_EQ(sink_->SampleCount(), 0u);
}

// Segments straight from the input (the MPEG-2 video stream type): a segment cut by the end of
// a sample is completed from the next sample.
TEST(SubtitleDecoderPes, SegmentCutBetweenSamplesIsCarriedToTheNextRead) {
  ComPtr<IGraphBuilder> graph;
  ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, graph.put_void()), S_OK);
  PushSource* src = nullptr;
  CaptureSink* sink = nullptr;
  auto fsrc = PushSource::Create(&src);
  auto fsink = CaptureSink::Create(&sink);
  HRESULT hr = S_OK;
  ComPtr<IBaseFilter> sub;
  CSubtitleDecoder::CreateInstance(nullptr, &hr)->NonDelegatingQueryInterface(IID_IBaseFilter, sub.put_void());
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Stream);
  mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
  mt.SetFormatType(&FORMAT_None);
  src->SetMediaType(mt);
  auto payload = PagePayload(3);
  src->SetData(payload);
  src->SetSizes({5, static_cast<LONG>(payload.size() - 5)});  // the first segment is cut
  graph->AddFilter(fsrc.get(), u"src");
  graph->AddFilter(sub.get(), u"sub");
  graph->AddFilter(fsink.get(), u"sink");
  ASSERT_EQ(graph->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(sub.get(), u"In").get(), nullptr), S_OK);
  ASSERT_EQ(graph->ConnectDirect(Pin(sub.get(), u"Out").get(), Pin(fsink.get(), u"In").get(), nullptr), S_OK);
  auto dec = sub.as<ISubtitleDecoder>();
  ASSERT_EQ(dec->Enable(1), S_OK);
  ASSERT_EQ(dec->SetPage(1, 1), S_OK);
  ASSERT_EQ(graph.as<IMediaControl>()->Run(), S_OK);
  ASSERT_TRUE(sink->WaitForEndOfStream(10000));
  EXPECT_EQ(overlay::testing::TakeEvents(graph.get(), EC_SUBTITLE_PAGE_RENDERED),
            (std::vector<std::pair<LONG_PTR, LONG_PTR>>{{1, 3}}));
  EXPECT_EQ(sink->SampleCount(), 1u);
  graph.as<IMediaControl>()->Stop();
}

TEST(SubtitleDecoder, AnswersBeforeConnectionAndTakesItsInputTypes) {
  HRESULT hr = S_OK;
  ComPtr<IBaseFilter> f;
  CSubtitleDecoder::CreateInstance(nullptr, &hr)->NonDelegatingQueryInterface(IID_IBaseFilter, f.put_void());
  auto dec = f.as<ISubtitleDecoder>();
  auto dec2 = f.as<ISubtitleDecoder2>();
  ASSERT_TRUE(dec && dec2);
  EXPECT_EQ(dec->SetPage(1, 1), E_UNEXPECTED);
  EXPECT_EQ(dec2->DrawPage(nullptr, 1, 0), E_UNEXPECTED);
  EXPECT_EQ(dec2->SetBackColor(0), E_UNEXPECTED);
  EXPECT_EQ(dec->Enable(1), S_OK);
  EXPECT_EQ(dec->SetPcrPid(0x100), S_OK);
  ComPtr<IPin> in = Pin(f.get(), u"In");
  ASSERT_TRUE(in && Pin(f.get(), u"Out"));
  overlay::testing::ExpectAccepts(in.get(), {
      {MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT, FORMAT_None, true},
      {MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_None, true},
      {MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_VideoInfo, false},
      {MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, true},
      {MEDIATYPE_Video, MEDIASUBTYPE_RGB32, FORMAT_None, false},
  });
}

}  // namespace
}  // namespace vantra::subtitle
