// The teletext decoder filter in a graph: transport packets of the capture's teletext PID
// from a push source, the filter, and a capture sink on "Out".
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "dshow/graph.h"
#include "dshow/guids.h"
#include "dshow/testfilters.h"
#include "gfx/dc_surface.h"
#include "overlaytest/ts.h"
#include "teletextfilter/teletext_filter.h"
#include "vantra/testing.h"

// fontconfig keeps its configuration for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace vantra::teletext {
namespace {

using dshow::test::CaptureSink;
using dshow::test::PushSource;
using overlay::testing::Pin;
using overlay::testing::TransportType;

constexpr uint16_t kTeletextPid = 0x42C;

// Stands in for the video renderer: the graph answers IBasicVideo through it.
class FakeVideo final : public CBaseFilter, public IBasicVideo2 {
 public:
  FakeVideo(LONG w, LONG h) : CBaseFilter("Fake video", nullptr, &lock_, GUID_NULL), w_(w), h_(h) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IBasicVideo || riid == IID_IBasicVideo2) return GetInterface(static_cast<IBasicVideo2*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return 0; }
  CBasePin* GetPin(int) override { return nullptr; }
  HRESULT GetVideoSize(LONG* w, LONG* h) override {
    *w = w_;
    *h = h_;
    return S_OK;
  }
  HRESULT GetPreferredAspectRatio(LONG* x, LONG* y) override {
    *x = 4;
    *y = 3;
    return S_OK;
  }
#define NI(...) override { return E_NOTIMPL; }
  HRESULT get_AvgTimePerFrame(REFTIME*) NI() HRESULT get_BitRate(LONG*) NI() HRESULT get_BitErrorRate(LONG*) NI()
  HRESULT get_VideoWidth(LONG*) NI() HRESULT get_VideoHeight(LONG*) NI() HRESULT put_SourceLeft(LONG) NI()
  HRESULT get_SourceLeft(LONG*) NI() HRESULT put_SourceWidth(LONG) NI() HRESULT get_SourceWidth(LONG*) NI()
  HRESULT put_SourceTop(LONG) NI() HRESULT get_SourceTop(LONG*) NI() HRESULT put_SourceHeight(LONG) NI()
  HRESULT get_SourceHeight(LONG*) NI() HRESULT put_DestinationLeft(LONG) NI() HRESULT get_DestinationLeft(LONG*) NI()
  HRESULT put_DestinationWidth(LONG) NI() HRESULT get_DestinationWidth(LONG*) NI()
  HRESULT put_DestinationTop(LONG) NI() HRESULT get_DestinationTop(LONG*) NI()
  HRESULT put_DestinationHeight(LONG) NI() HRESULT get_DestinationHeight(LONG*) NI()
  HRESULT SetSourcePosition(LONG, LONG, LONG, LONG) NI() HRESULT GetSourcePosition(LONG*, LONG*, LONG*, LONG*) NI()
  HRESULT SetDefaultSourcePosition() NI() HRESULT SetDestinationPosition(LONG, LONG, LONG, LONG) NI()
  HRESULT GetDestinationPosition(LONG*, LONG*, LONG*, LONG*) NI() HRESULT SetDefaultDestinationPosition() NI()
  HRESULT GetVideoPaletteEntries(LONG, LONG, LONG*, LONG*) NI() HRESULT GetCurrentImage(LONG*, LONG*) NI()
  HRESULT IsUsingDefaultSource() NI() HRESULT IsUsingDefaultDestination() NI()
#undef NI

 private:
  CCritSec lock_;
  LONG w_, h_;
};

std::vector<uint8_t> PidPackets(const std::vector<uint8_t>& ts, uint16_t pid) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188)
    if (ts[i] == 0x47 && ((ts[i + 1] & 0x1F) << 8 | ts[i + 2]) == pid) out.insert(out.end(), &ts[i], &ts[i] + 188);
  return out;
}

// The PES packets of the packets (payload-unit starts cut them), the last one left out as the
// filter leaves it until the next PES starts.
std::vector<std::vector<uint8_t>> PesOf(const std::vector<uint8_t>& packets) {
  std::vector<std::vector<uint8_t>> pes;
  std::vector<uint8_t> cur;
  for (size_t i = 0; i + 188 <= packets.size(); i += 188) {
    const uint8_t* p = &packets[i];
    size_t start = (p[3] & 0x30) == 0x30 ? 5 + p[4] : 4;
    if (!(p[3] & 0x10) || start >= 188) continue;
    if (p[1] & 0x40) {
      if (!cur.empty()) pes.push_back(cur);
      cur.clear();
    }
    cur.insert(cur.end(), p + start, p + 188);
  }
  return pes;
}

class TeletextGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ts = vantra::testing::read_file(vantra::testing::testdata("broadcast/dvb-h264-teletext.ts"));
    ASSERT_FALSE(ts.empty());
    packets_ = PidPackets(ts, kTeletextPid);
    ASSERT_GT(packets_.size(), 188u * 100);
    ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, graph_.put_void()), S_OK);
    src_filter_ = PushSource::Create(&src_);
    sink_filter_ = CaptureSink::Create(&sink_);
    HRESULT hr = S_OK;
    CUnknown* obj = CTeletextDecoder::CreateInstance(nullptr, &hr);
    ASSERT_TRUE(obj);
    obj->NonDelegatingQueryInterface(IID_IBaseFilter, ttx_.put_void());
    video_ = ComPtr<IBaseFilter>(new FakeVideo(720, 576));
    src_->SetData(packets_);
    src_->SetMediaType(TransportType());
    // Samples of any size, larger than the worker's buffer too, some marked discontinuous.
    src_->SetRandomSizes(1, 40000, 7);
    src_->SetDiscontinuities({0, 3, 9});
    graph_->AddFilter(src_filter_.get(), u"src");
    graph_->AddFilter(ttx_.get(), u"ttx");
    graph_->AddFilter(sink_filter_.get(), u"sink");
    graph_->AddFilter(video_.get(), u"video");
    ASSERT_EQ(graph_->ConnectDirect(Pin(src_filter_.get(), u"Out").get(), Pin(ttx_.get(), u"In").get(), nullptr), S_OK);
    ASSERT_EQ(graph_->ConnectDirect(Pin(ttx_.get(), u"Out").get(), Pin(sink_filter_.get(), u"In").get(), nullptr), S_OK);
    dec_ = ttx_.as<ITeletextDecoder>();
    dec2_ = ttx_.as<ITeletextDecoder2>();
    ASSERT_TRUE(dec_ && dec2_);
  }

  void TearDown() override {
    if (graph_) graph_.as<IMediaControl>()->Stop();
  }

  // Runs the stream through and waits for the end of stream at the sink.
  void RunThrough() {
    ASSERT_EQ(graph_.as<IMediaControl>()->Run(), S_OK);
    ASSERT_TRUE(sink_->WaitForEndOfStream(60000));
  }

  std::vector<std::pair<LONG_PTR, LONG_PTR>> PageEvents() {
    return overlay::testing::TakeEvents(graph_.get(), EC_TELETEXT_PAGE_RENDERED);
  }

  std::vector<uint8_t> packets_;
  ComPtr<IGraphBuilder> graph_;
  PushSource* src_ = nullptr;
  CaptureSink* sink_ = nullptr;
  ComPtr<IBaseFilter> src_filter_, sink_filter_, ttx_, video_;
  ComPtr<ITeletextDecoder> dec_;
  ComPtr<ITeletextDecoder2> dec2_;
};

TEST_F(TeletextGraph, StoreHoldsEveryPageOfTheStreamAndTheSelectedPageIsDelivered) {
  CTeletextParser ref;
  for (auto& p : PesOf(packets_)) ref.Parse(p.data(), p.size());
  PageAddress initial = ref.InitialPage();
  ASSERT_TRUE(ref.PageExists(initial.magazine, initial.page));

  ASSERT_EQ(dec_->Enable(1), S_OK);
  int page = (initial.page >> 4) * 10 + (initial.page & 15);
  ASSERT_EQ(dec_->SetPage(initial.magazine == 0 ? 8 : initial.magazine, page), S_OK);
  RunThrough();

  // Samples arrived in random pieces and discontinuities drained the ring on the way; the
  // store must still be the one the whole PES packets give.
  for (int m = 0; m < 8; ++m) {
    std::vector<BYTE> list(160);
    int count = -1;
    ASSERT_EQ(dec_->GetPageList(m, list.data(), 0, &count), S_OK);
    list.resize(static_cast<size_t>(count));
    EXPECT_EQ(list, ref.PageList(static_cast<uint8_t>(m))) << "magazine " << m;
  }
  BYTE im = 0, ip = 0;
  ASSERT_EQ(dec_->GetInitialPage(&im, &ip), S_OK);
  EXPECT_EQ(im, initial.magazine);
  EXPECT_EQ(ip, initial.page);

  auto events = PageEvents();
  ASSERT_FALSE(events.empty());
  for (auto& e : events) EXPECT_EQ(e, (std::pair<LONG_PTR, LONG_PTR>{initial.magazine, initial.page}));
  auto samples = sink_->Samples();
  ASSERT_EQ(samples.size(), events.size());
  for (auto& s : samples) {
    EXPECT_EQ(s.bytes.size(), 720u * 576 * 4);
    EXPECT_TRUE(s.sync);
    EXPECT_EQ(s.stop, REFERENCE_TIME{0x7FFFFFFFFFFFFFFF});  // page frames never expire
  }
  // The frame shows the page: more than the background.
  const auto& last = samples.back().bytes;
  EXPECT_GT(std::count_if(last.begin(), last.end(), [](uint8_t b) { return b != 0; }), 10000);

  // The last drawing's page numbers are hot spots; clicking one selects that page.
  int spots = 0;
  std::vector<RECT> rects(200);
  ASSERT_EQ(dec2_->GetHotSpots(&spots, rects.data()), S_OK);
  gfx::Surface* bitmap = nullptr;
  int w = 0, h = 0;
  ASSERT_EQ(dec_->GetPageBitmap(&bitmap, &w, &h), S_OK);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(w, 720);
  EXPECT_EQ(h, 576);
  EXPECT_EQ(std::vector<uint8_t>(bitmap->bytes(), bitmap->bytes() + bitmap->stride() * h), last);
  delete bitmap;

  // Drawn into a 400 x 300 window: the page is laid out for 401 x 301 and the window shows
  // the part of that drawing that fits it.
  HWND window = CreateWindow("TTeletextWindow", "Teletext", nullptr);
  MoveWindow(window, 30, 40, 400, 300, FALSE);
  ASSERT_EQ(dec2_->DrawPage(window, initial.magazine == 0 ? 8 : initial.magazine, initial.page), S_OK);
  gfx::Surface shown = gfx::window_pixels(window);
  ASSERT_EQ(dec_->GetPageBitmap(&bitmap, &w, &h), S_OK);
  EXPECT_EQ(w, 401);
  EXPECT_EQ(h, 301);
  gfx::Surface expect(400, 300);
  expect.blit(*bitmap, {0, 0, 400, 300}, 0, 0);
  delete bitmap;
  EXPECT_TRUE(std::equal(shown.bytes(), shown.bytes() + shown.stride() * 300, expect.bytes()));
  EXPECT_GT(std::count_if(shown.bytes(), shown.bytes() + shown.stride() * 300, [](uint8_t b) { return b != 0; }),
            10000);
  DestroyWindow(window);
  // A window that is gone is not drawn into; a null one is refused.
  EXPECT_EQ(dec2_->DrawPage(window, initial.magazine, initial.page), S_OK);
  EXPECT_EQ(dec2_->DrawPage(nullptr, initial.magazine, initial.page), E_UNEXPECTED);
}

TEST_F(TeletextGraph, SubtitleFramesExpireAfterTheTimeoutAndDisabledDecodingDeliversNothing) {
  CTeletextParser ref;
  for (auto& p : PesOf(packets_)) ref.Parse(p.data(), p.size());
  PageAddress initial = ref.InitialPage();
  ASSERT_EQ(dec_->Enable(1), S_OK);
  ASSERT_EQ(dec_->SetTimeout(0), S_OK);
  int page = (initial.page >> 4) * 10 + (initial.page & 15);
  ASSERT_EQ(dec_->SetSubtitlePage(initial.magazine, page), S_OK);
  RunThrough();
  auto samples = sink_->Samples();
  ASSERT_FALSE(samples.empty());
  for (auto& s : samples) EXPECT_EQ(s.stop - s.start, 30'000'000);  // 3 s when the time-out is 0

  // Switched off: the request is forgotten, nothing is drawn on the next run.
  graph_.as<IMediaControl>()->Stop();
  PageEvents();
  sink_->Clear();
  ASSERT_EQ(dec_->Enable(0), S_OK);
  src_->Rewind();
  RunThrough();
  EXPECT_TRUE(PageEvents().empty());
  EXPECT_EQ(sink_->SampleCount(), 0u);
  // Stop cleared the store, this run filled it again.
  std::vector<BYTE> list(160);
  int count = 0;
  ASSERT_EQ(dec_->GetPageList(initial.magazine, list.data(), 0, &count), S_OK);
  EXPECT_GT(count, 0);
  ASSERT_EQ(dec_->FlushAllPages(), S_OK);
  ASSERT_EQ(dec_->GetPageList(initial.magazine, list.data(), 0, &count), S_OK);
  EXPECT_EQ(count, 0);
}

TEST(TeletextDecoder, WindowPointsMapIntoTheVideoAndBarsSelectNothing) {
  struct Case {
    WindowGeometry g;
    int x, y;
    bool hit;
    int vx, vy;
  } cases[] = {
      // 4:3 picture in a 16:9 window: 128-pixel bars left and right.
      {{1024, 576, 4, 3, 720, 576}, 100, 300, false, 0, 0},
      {{1024, 576, 4, 3, 720, 576}, 1000, 300, false, 0, 0},
      {{1024, 576, 4, 3, 720, 576}, 128 + 384, 288, true, 360, 288},
      {{1024, 576, 4, 3, 720, 576}, 129, 0, true, 0, 0},
      // 16:9 picture in a 4:3 window: bars top and bottom, 72 pixels each.
      {{768, 576, 16, 9, 720, 576}, 384, 50, false, 0, 0},
      {{768, 576, 16, 9, 720, 576}, 384, 550, false, 0, 0},
      {{768, 576, 16, 9, 720, 576}, 384, 72 + 216, true, 360, 288},
      // No aspect ratio: nothing.
      {{768, 576, 0, 0, 720, 576}, 384, 288, false, 0, 0},
  };
  for (auto& c : cases) {
    int vx = -1, vy = -1;
    EXPECT_EQ(MapWindowToVideo(c.g, c.x, c.y, &vx, &vy), c.hit) << c.x << "," << c.y;
    if (c.hit) {
      EXPECT_EQ(vx, c.vx);
      EXPECT_EQ(vy, c.vy);
    }
  }
}

TEST(TeletextDecoder, InterfaceAnswersBeforeAndAfterConnection) {
  HRESULT hr = S_OK;
  ComPtr<IBaseFilter> f;
  CTeletextDecoder::CreateInstance(nullptr, &hr)->NonDelegatingQueryInterface(IID_IBaseFilter, f.put_void());
  auto dec = f.as<ITeletextDecoder>();
  auto dec2 = f.as<ITeletextDecoder2>();
  ASSERT_TRUE(dec && dec2);
  EXPECT_EQ(dec->Enable(1), E_UNEXPECTED);
  EXPECT_EQ(dec->SetPage(1, 0), E_UNEXPECTED);
  EXPECT_EQ(dec->ActivateLink(1), E_FAIL);
  EXPECT_EQ(dec->ActivateLink(0), E_INVALIDARG);
  EXPECT_EQ(dec->ActivateLink(5), E_INVALIDARG);
  EXPECT_EQ(dec->SetAlphaBlending(256), E_INVALIDARG);
  EXPECT_EQ(dec->SetAlphaBlending(255), S_OK);  // no renderer with the overlay control: nothing happens
  EXPECT_EQ(dec->GetInitialPage(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(dec2->DrawLink(nullptr, 4), E_INVALIDARG);
  EXPECT_EQ(dec2->DrawLink(nullptr, 3), S_OK);
  EXPECT_EQ(dec2->GetHotSpots(nullptr, nullptr), E_POINTER);

  // Pins "In" and "Out"; "Out" offers its type only once "In" is connected.
  ComPtr<IPin> in = Pin(f.get(), u"In"), out = Pin(f.get(), u"Out");
  ASSERT_TRUE(in && out);
  ComPtr<IEnumMediaTypes> types;
  ASSERT_EQ(out->EnumMediaTypes(types.put()), S_OK);
  AM_MEDIA_TYPE* mt = nullptr;
  ULONG got = 0;
  EXPECT_NE(types->Next(1, &mt, &got), S_OK);
  EXPECT_EQ(got, 0u);

  overlay::testing::ExpectAccepts(in.get(), {
      {MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT, FORMAT_None, true},
      {MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_VideoInfo, true},
      {MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, true},
      {MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_None, false},
      {MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT, FORMAT_VideoInfo, false},
      {MEDIATYPE_Audio, MEDIASUBTYPE_MPEG2_TRANSPORT, FORMAT_None, false},
  });
}

}  // namespace
}  // namespace vantra::teletext
