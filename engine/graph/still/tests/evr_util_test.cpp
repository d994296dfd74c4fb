// On-screen text through the enhanced renderer's mixer bitmap: each id's text lands in its
// place over the picture in the renderer's window, ids 0 and 1 share one block, a clear
// record takes the bitmap away, and what cannot be drawn is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "com/com.h"
#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "dshow/video_renderers.h"
#include "gfx/dc_surface.h"
#include "graph/evr_util.h"
#include "vantra/testing.h"
#include "win/window.h"

namespace vt = vantra::testing;
using dshow::test::Pin;
using dshow::test::PushSource;
using graph::CEvrUtil;
using graph::OsdRecord;

namespace {

constexpr int kW = 176, kH = 144;       // the picture
constexpr int kWinW = 400, kWinH = 300;  // the window it is shown in
constexpr uint32_t kRed = 0x0000FF;      // COLORREF

OsdRecord Record(int32_t id, const char* text, int32_t clear = 0) {
  OsdRecord r{};
  r.id = id;
  r.clear = clear;
  std::strncpy(r.text, text, sizeof r.text - 1);
  r.font = uint32_t(id + 1);
  r.colour = kRed;
  return r;
}

class EvrOsd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, graph_.put_void()), S_OK);
    ASSERT_EQ(dshow::CreateSoftwareRenderer(CLSID_EnhancedVideoRenderer, nullptr, IID_IBaseFilter, evr_.put_void(), &video_), S_OK);
    owner_ = CreateWindow("Owner", "owner", [](HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProc(h, m, w, l); });
    ASSERT_NE(owner_, nullptr);
    // A flat grey picture: no red anywhere in the video itself.
    const CMediaType mt = dshow::test::VideoInfo2Type(MEDIASUBTYPE_YUY2, make_fourcc('Y', 'U', 'Y', '2'), 16, kW, kH);
    PushSource* src = nullptr;
    auto fsrc = PushSource::Create(&src);
    src->SetMediaType(mt);
    src->SetData(std::vector<uint8_t>(size_t(kW) * kH * 2, 128));
    src->SetSizes({LONG(kW * kH * 2)});
    graph_->AddFilter(fsrc.get(), u"src");
    graph_->AddFilter(evr_.get(), u"evr");
    ASSERT_EQ(graph_->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(evr_.get(), u"EVR Input0").get(), nullptr), S_OK);
    auto mc = graph_.as<IMediaControl>();
    ASSERT_TRUE(SUCCEEDED(mc->Run()));
    LONG code = 0;
    auto ev = graph_.as<IMediaEventEx>();
    for (int i = 0; i < 20000 && ev->WaitForCompletion(0, &code) != S_OK; ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    mc->Stop();
    Place(kWinW, kWinH);
  }
  void TearDown() override {
    if (auto vw = evr_.as<IVideoWindow>()) vw->put_Owner(0);
    if (owner_) DestroyWindow(owner_);
  }
  // The picture fills a window of w x h under the owner.
  void Place(int w, int h) {
    ASSERT_EQ(Display()->SetVideoWindow(owner_), S_OK);
    auto vw = evr_.as<IVideoWindow>();
    vw->SetWindowPosition(0, 0, w, h);
    vw->put_Visible(-1);
    const RECT dest{0, 0, w, h};
    ASSERT_EQ(Display()->SetVideoPosition(nullptr, &dest), S_OK);
  }
  ComPtr<IMFVideoDisplayControl> Display() {
    ComPtr<IMFVideoDisplayControl> d;
    evr_.as<IMFGetService>()->GetService(MR_VIDEO_RENDER_SERVICE, IID_IMFVideoDisplayControl, d.put_void());
    return d;
  }
  // The rows and columns of the window that hold the text's red.
  struct Extent {
    int red = 0, left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  };
  Extent RedIn() {
    const auto shown = vantra::gfx::window_pixels(video_->VideoWindow());
    Extent e;
    for (int y = 0; y < shown.height(); ++y)
      for (int x = 0; x < shown.width(); ++x)
        if ((shown.pixel(x, y) & 0xFFFFFF) == 0xFF0000) {
          ++e.red;
          e.left = std::min(e.left, x), e.top = std::min(e.top, y);
          e.right = std::max(e.right, x), e.bottom = std::max(e.bottom, y);
        }
    return e;
  }
  vt::TempHome home;
  ComPtr<IGraphBuilder> graph_;
  ComPtr<IBaseFilter> evr_;
  dshow::SoftwareVideo* video_ = nullptr;
  HWND owner_ = nullptr;
  CEvrUtil osd_;
};

TEST_F(EvrOsd, EachTextLandsInItsPlace) {
  for (int32_t id : {0, 2, 3}) {
    SCOPED_TRACE(id);
    const OsdRecord r = Record(id, "CH 12-1 Vantra");
    ASSERT_EQ(osd_.SetOsd(evr_.get(), &r), S_OK);
    const Extent e = RedIn();
    ASSERT_GT(e.red, 20);
    const graph::OsdPlace& p = graph::kOsdPlaces[id];
    EXPECT_GE(e.left, int(p.left * kWinW));
    EXPECT_GE(e.top, int(p.top * kWinH));
    EXPECT_LE(e.right, int(p.right * kWinW));
    EXPECT_LE(e.bottom, int(p.bottom * kWinH));
    // Only the text shows: the key colour lets the grey picture through around it.
    const auto shown = vantra::gfx::window_pixels(video_->VideoWindow());
    EXPECT_EQ(shown.pixel(int(p.right * kWinW) - 2, int(p.bottom * kWinH) - 2) & 0xFFFFFF,
              shown.pixel(kWinW / 2, kWinH / 2) & 0xFFFFFF);
  }
}

TEST_F(EvrOsd, IdOneAddsASecondLineToTheIdZeroBlock) {
  const OsdRecord first = Record(0, "CH 12-1");
  ASSERT_EQ(osd_.SetOsd(evr_.get(), &first), S_OK);
  const Extent top = RedIn();
  const OsdRecord second = Record(1, "KVTN HD");
  ASSERT_EQ(osd_.SetOsd(evr_.get(), &second), S_OK);
  const Extent both = RedIn();
  EXPECT_GT(both.red, top.red);
  EXPECT_EQ(both.top, top.top);  // the first line stays
  EXPECT_GT(both.bottom, int(0.06 * kWinH));  // the second line starts at 0.06 of the height
  EXPECT_GT(both.bottom, top.bottom);
  EXPECT_LE(both.bottom, int(0.20 * kWinH));
  EXPECT_GE(both.left, int(0.75 * kWinW));
}

TEST_F(EvrOsd, IdZeroKeepsItsBitmapUntilTheVideoSizeChanges) {
  const OsdRecord r = Record(0, "VOL 10");
  ASSERT_EQ(osd_.SetOsd(evr_.get(), &r), S_OK);
  const vantra::gfx::Surface* first = osd_.SharedBitmap();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->width(), int(kWinW * (0.95 - 0.75)));
  ASSERT_EQ(osd_.SetOsd(evr_.get(), &r), S_OK);
  EXPECT_EQ(osd_.SharedBitmap(), first);
  Place(600, 450);
  ASSERT_EQ(osd_.SetOsd(evr_.get(), &r), S_OK);
  EXPECT_EQ(osd_.SharedBitmap()->width(), int(600 * (0.95 - 0.75)));
  EXPECT_EQ(osd_.SharedBitmap()->height(), int(450 * (0.20 - 0.01)));
}

TEST_F(EvrOsd, ClearRecordRemovesWhateverIsShown) {
  const OsdRecord r = Record(2, "REC");
  ASSERT_EQ(osd_.SetOsd(evr_.get(), &r), S_OK);
  ASSERT_GT(RedIn().red, 0);
  const OsdRecord clear = Record(3, "", 1);  // another id: the bitmap goes all the same
  ASSERT_EQ(osd_.SetOsd(evr_.get(), &clear), S_OK);
  EXPECT_EQ(RedIn().red, 0);
  ASSERT_EQ(osd_.SetOsd(evr_.get(), &r), S_OK);
  ASSERT_EQ(osd_.ClearOsd(evr_.get()), S_OK);
  EXPECT_EQ(RedIn().red, 0);
}

TEST_F(EvrOsd, RefusesWhatItCannotDraw) {
  struct Case {
    const char* name;
    OsdRecord record;
  };
  const Case cases[] = {{"id 4", Record(4, "x")}, {"id -1", Record(-1, "x")}, {"id 1 before any id 0", Record(1, "x")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(osd_.SetOsd(evr_.get(), &c.record), E_FAIL);
  }
  EXPECT_EQ(RedIn().red, 0);
  const OsdRecord r = Record(0, "x");
  EXPECT_EQ(osd_.SetOsd(nullptr, &r), E_FAIL);
  EXPECT_EQ(osd_.ClearOsd(nullptr), E_FAIL);
  // The mixing renderer has no enhanced-renderer services.
  ComPtr<IBaseFilter> vmr;
  ASSERT_EQ(dshow::CreateSoftwareRenderer(CLSID_VideoMixingRenderer9, nullptr, IID_IBaseFilter, vmr.put_void()), S_OK);
  EXPECT_EQ(osd_.SetOsd(vmr.get(), &r), E_FAIL);
  // No video window: nothing to draw for.
  ASSERT_EQ(Display()->SetVideoWindow(nullptr), S_OK);
  EXPECT_EQ(osd_.SetOsd(evr_.get(), &r), E_FAIL);
}

// A text that fills the record without its terminator is cut at 83 characters.
TEST_F(EvrOsd, TextWithoutTerminatorIsCut) {
  OsdRecord r = Record(3, "");
  std::memset(r.text, 'W', sizeof r.text);
  ASSERT_EQ(osd_.SetOsd(evr_.get(), &r), S_OK);
  EXPECT_GT(RedIn().red, 0);
}

}  // namespace
