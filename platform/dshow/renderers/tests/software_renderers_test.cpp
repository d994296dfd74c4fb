// The software renderer behind every video renderer class: YUV and RGB pictures against
// ffmpeg's own conversion of the same picture, the renderer classes and their controls, and
// drawing into the child window under an owner.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "com/com.h"
#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "dshow/video_accelerator.h"
#include "dshow/video_renderers.h"
#include "gfx/dc_surface.h"
#include "vantra/testing.h"
#include "win/window.h"
#include "../src/picture.h"

namespace vt = vantra::testing;
using dshow::test::PushSource;

namespace {

constexpr int kW = 64, kH = 48;

using dshow::test::Pin;
CMediaType YuvType(const GUID& sub, DWORD fourcc, WORD bits, int w, int h) {
  return dshow::test::VideoInfo2Type(sub, fourcc, bits, w, h);
}

// One picture of ffmpeg's test pattern in the given pixel format (raw bytes).
std::vector<uint8_t> Pattern(const vt::TempDir& dir, const std::string& pixfmt) {
  const auto out = dir / (pixfmt + ".raw");
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(kW) + "x" +
                          std::to_string(kH) + ":rate=1 -frames:v 1 -pix_fmt " + pixfmt + " -f rawvideo " +
                          vt::shell_quote(out.string());
  EXPECT_EQ(vt::run(cmd), 0) << cmd;
  return vt::read_file(out);
}

double Psnr(const vantra::gfx::Surface& s, const std::vector<uint8_t>& bgra) {
  double se = 0;
  size_t n = 0;
  for (int y = 0; y < s.height(); ++y)
    for (int x = 0; x < s.width(); ++x)
      for (int c = 0; c < 3; ++c) {
        const double d = double((s.row(y)[x] >> (8 * c)) & 0xFF) - bgra[(size_t(y) * kW + size_t(x)) * 4 + size_t(c)];
        se += d * d;
        ++n;
      }
  return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

class SoftwareRenderers : public ::testing::Test {
 protected:
  // A window to own the renderer's window.
  static HWND NewOwner() {
    return CreateWindow("Owner", "owner", [](HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProc(h, m, w, l); });
  }
  // A flat grey-green I420 picture: Y 100, U 90, V 80.
  static std::vector<uint8_t> FlatPicture() {
    std::vector<uint8_t> pic(size_t(kW) * kH * 3 / 2);
    std::memset(pic.data(), 100, size_t(kW) * kH);
    std::memset(pic.data() + size_t(kW) * kH, 90, size_t(kW) * kH / 4);
    std::memset(pic.data() + size_t(kW) * kH * 5 / 4, 80, size_t(kW) * kH / 4);
    return pic;
  }
  ComPtr<IGraphBuilder> NewGraph() {
    ComPtr<IGraphBuilder> g;
    EXPECT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
    return g;
  }
  // Plays `data` as one picture of `mt` into the renderer, through its input pin; the renderer
  // leaves the graph after, unless `keep` takes the graph (stopped, still connected).
  void Play(IBaseFilter* renderer, const wchar_t*, const char16_t* pin, const CMediaType& mt, std::vector<uint8_t> data,
            ComPtr<IGraphBuilder>* keep = nullptr) {
    auto g = NewGraph();
    PushSource* src = nullptr;
    auto fsrc = PushSource::Create(&src);
    src->SetMediaType(mt);
    const LONG size = LONG(data.size());
    src->SetData(std::move(data));
    src->SetSizes({size});
    g->AddFilter(fsrc.get(), u"src");
    g->AddFilter(renderer, u"renderer");
    ASSERT_EQ(g->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(renderer, pin).get(), nullptr), S_OK);
    auto mc = g.as<IMediaControl>();
    ASSERT_TRUE(SUCCEEDED(mc->Run()));
    LONG code = 0;
    auto ev = g.as<IMediaEventEx>();
    for (int i = 0; i < 20000 && ev->WaitForCompletion(0, &code) != S_OK; ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    EXPECT_EQ(code, EC_COMPLETE);
    mc->Stop();
    if (keep) *keep = g;
    else g->RemoveFilter(renderer);
  }
  vt::TempHome home;
};

// Every input layout of the same picture converts to what ffmpeg makes of it in BGRA.
TEST_F(SoftwareRenderers, YuvAndRgbPicturesMatchFfmpegsConversion) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  vt::TempDir dir;
  const auto reference = Pattern(dir, "bgra");
  ASSERT_EQ(reference.size(), size_t(kW) * kH * 4);
  struct Case {
    const char* pixfmt;
    GUID sub;
    DWORD fourcc;
    WORD bits;
    double minPsnr;
  };
  const Case cases[] = {
      {"yuv420p", MEDIASUBTYPE_I420, make_fourcc('I', '4', '2', '0'), 12, 30},
      {"yuv420p", MEDIASUBTYPE_IYUV, make_fourcc('I', 'Y', 'U', 'V'), 12, 30},
      {"nv12", MEDIASUBTYPE_NV12, make_fourcc('N', 'V', '1', '2'), 12, 30},
      {"yuyv422", MEDIASUBTYPE_YUY2, make_fourcc('Y', 'U', 'Y', '2'), 16, 30},
      {"uyvy422", MEDIASUBTYPE_UYVY, make_fourcc('U', 'Y', 'V', 'Y'), 16, 30},
      {"bgra", MEDIASUBTYPE_RGB32, BI_RGB, 32, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pixfmt);
    auto data = Pattern(dir, c.pixfmt);
    CMediaType mt = YuvType(c.sub, c.fourcc, c.bits, kW, kH);
    if (c.fourcc == BI_RGB) {  // RGB comes top-down with a negative height
      auto* vih = reinterpret_cast<VIDEOINFOHEADER2*>(mt.Format());
      vih->bmiHeader.biHeight = -kH;
    }
    dshow::SoftwareVideo* video = nullptr;
    ComPtr<IBaseFilter> r;
    ASSERT_EQ(dshow::CreateSoftwareRenderer(CLSID_VideoMixingRenderer9, nullptr, IID_IBaseFilter, r.put_void(), &video), S_OK);
    REFERENCE_TIME tapped = -2;
    size_t tappedSize = 0;
    video->SetPictureTap([&](const dshow::RawPicture& p) {
      tapped = p.start;
      tappedSize = p.size;
    });
    Play(r.get(), nullptr, u"VMR Input0", mt, data);
    EXPECT_EQ(video->FramesRendered(), 1u);
    EXPECT_EQ(tappedSize, data.size());
    EXPECT_NE(tapped, -2);
    auto frame = video->CurrentFrame();
    ASSERT_EQ(frame.width(), kW);
    ASSERT_EQ(frame.height(), kH);
    EXPECT_GE(Psnr(frame, reference), c.minPsnr);
  }
  // YV12 is I420 with the chroma planes swapped.
  auto i420 = Pattern(dir, "yuv420p");
  std::vector<uint8_t> yv12(i420);
  const size_t ys = size_t(kW) * kH, cs = ys / 4;
  std::memcpy(yv12.data() + ys, i420.data() + ys + cs, cs);
  std::memcpy(yv12.data() + ys + cs, i420.data() + ys, cs);
  dshow::SoftwareVideo* video = nullptr;
  ComPtr<IBaseFilter> r;
  ASSERT_EQ(dshow::CreateSoftwareRenderer(CLSID_VideoRenderer, nullptr, IID_IBaseFilter, r.put_void(), &video), S_OK);
  Play(r.get(), nullptr, u"Input", YuvType(MEDIASUBTYPE_YV12, make_fourcc('Y', 'V', '1', '2'), 12, kW, kH), yv12);
  EXPECT_GE(Psnr(video->CurrentFrame(), reference), 30);
}

// The classes are registered under their names and pins, with the controls each offers.
TEST_F(SoftwareRenderers, ClassesPinsAndControls) {
  struct Case {
    CLSID clsid;
    const char16_t* pin;
    bool vmr, evr, mixer, vmr9;
  };
  const Case cases[] = {
      {CLSID_VideoRenderer, u"Input", false, false, false, false},
      {CLSID_VideoRendererDefault, u"Input", false, false, false, false},
      {CLSID_VideoMixingRenderer, u"VMR Input0", true, false, false, false},
      {CLSID_VideoMixingRenderer9, u"VMR Input0", true, false, false, true},
      {CLSID_EnhancedVideoRenderer, u"EVR Input0", false, true, false, false},
      {CLSID_OverlayMixer2, u"Input0", false, false, true, false},
      {CLSID_OverlayMixer, u"Input0", false, false, true, false},
  };
  for (const Case& c : cases) {
    ComPtr<IBaseFilter> f;
    ASSERT_EQ(CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void()), S_OK);
    auto pin = Pin(f.get(), c.pin);
    ASSERT_TRUE(pin);
    EXPECT_EQ(bool(f.as<IVMRAspectRatioControl>()), c.vmr);
    EXPECT_EQ(bool(f.as<IMFVideoDisplayControl>()), c.evr);
    auto config = pin.as<IMixerPinConfig2>();
    EXPECT_EQ(bool(config), c.mixer);
    // Only the VMR-9's pin has the VMR-9 stream control; it is still the accelerator.
    auto stream = pin.as<IVMRVideoStreamControl9>();
    EXPECT_EQ(bool(stream), c.vmr9);
    if (stream) {
      EXPECT_TRUE(pin.as<IAMVideoAccelerator>());
      BOOL active = FALSE;
      EXPECT_EQ(stream->GetStreamActiveState(&active), S_OK);
      EXPECT_TRUE(active);
      EXPECT_EQ(stream->SetStreamActiveState(FALSE), S_OK);
      EXPECT_EQ(stream->GetStreamActiveState(&active), S_OK);
      EXPECT_FALSE(active);
      EXPECT_EQ(stream->GetStreamActiveState(nullptr), E_POINTER);
    }
    if (config) {
      DWORD key = 0;
      COLORKEY k{};
      EXPECT_EQ(config->GetColorKey(&k, &key), S_OK);
      EXPECT_EQ(key, kOverlayColorKey);
      EXPECT_EQ(k.LowColorValue, kOverlayColorKey);
      EXPECT_EQ(config->SetAspectRatioMode(1), S_OK);
      LONG mode = 0;
      EXPECT_EQ(config->GetAspectRatioMode(&mode), S_OK);
      EXPECT_EQ(mode, 1);
      DDCOLORCONTROL cc{};
      EXPECT_EQ(config->SetOverlaySurfaceColorControls(&cc), E_INVALIDARG);  // size not set
    }
    if (c.evr) {
      ComPtr<IMFVideoDisplayControl> dc;
      auto gs = f.as<IMFGetService>();
      ASSERT_TRUE(gs);
      ASSERT_EQ(gs->GetService(MR_VIDEO_RENDER_SERVICE, IID_IMFVideoDisplayControl, dc.put_void()), S_OK);
      MFVideoNormalizedRect bad{0.5f, 0, 0.25f, 1};
      EXPECT_EQ(dc->SetVideoPosition(&bad, nullptr), E_INVALIDARG);
      MFVideoNormalizedRect crop{0.125f, 0, 0.875f, 1};
      RECT dst{0, 0, 320, 240};
      EXPECT_EQ(dc->SetVideoPosition(&crop, &dst), S_OK);
      MFVideoNormalizedRect got{};
      RECT gotDst{};
      EXPECT_EQ(dc->GetVideoPosition(&got, &gotDst), S_OK);
      EXPECT_EQ(got.left, 0.125f);
      EXPECT_EQ(gotDst.right, 320);
    }
  }
}

// With an owner window the picture is drawn into the child window "VideoRenderer", in the
// destination rectangle, kept in shape on request, and through the colour controls.
TEST_F(SoftwareRenderers, DrawsIntoItsWindowUnderTheOwner) {
  HWND owner = NewOwner();
  ASSERT_TRUE(owner);
  const std::vector<uint8_t> pic = FlatPicture();
  const CMediaType mt = YuvType(MEDIASUBTYPE_I420, make_fourcc('I', '4', '2', '0'), 12, kW, kH);

  dshow::SoftwareVideo* video = nullptr;
  ComPtr<IBaseFilter> r;
  ASSERT_EQ(dshow::CreateSoftwareRenderer(CLSID_OverlayMixer2, nullptr, IID_IBaseFilter, r.put_void(), &video), S_OK);
  auto vw = r.as<IVideoWindow>();
  ASSERT_EQ(vw->put_Owner(OAHWND(owner)), S_OK);
  HWND child = video->VideoWindow();
  ASSERT_TRUE(child);
  EXPECT_EQ(FindWindowEx(owner, nullptr, "VideoRenderer", "ActiveMovie Window"), child);
  ASSERT_EQ(vw->SetWindowPosition(0, 0, 200, 100), S_OK);
  ASSERT_EQ(vw->put_Visible(-1), S_OK);
  Pin(r.get(), u"Input0").as<IMixerPinConfig>()->SetAspectRatioMode(1);
  Play(r.get(), nullptr, u"Input0", mt, pic);

  auto pixels = vantra::gfx::window_pixels(child);
  ASSERT_EQ(pixels.width(), 200);
  ASSERT_EQ(pixels.height(), 100);
  // 4:3 in 200 x 100: a 133 x 100 picture in the middle, black bars on the sides.
  const auto picturePixel = video->CurrentFrame().pixel(0, 0);
  EXPECT_EQ(pixels.pixel(100, 50), picturePixel);
  EXPECT_EQ(pixels.pixel(5, 50) & 0xFFFFFF, 0u);
  EXPECT_EQ(pixels.pixel(195, 50) & 0xFFFFFF, 0u);

  // Saturation 0 makes the next picture grey.
  DDCOLORCONTROL cc{sizeof(DDCOLORCONTROL), DDCOLOR_SATURATION, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(Pin(r.get(), u"Input0").as<IMixerPinConfig2>()->SetOverlaySurfaceColorControls(&cc), S_OK);
  Play(r.get(), nullptr, u"Input0", mt, pic);
  const auto grey = video->CurrentFrame().pixel(0, 0);
  EXPECT_EQ(grey & 0xFF, (grey >> 8) & 0xFF);
  EXPECT_EQ(grey & 0xFF, (grey >> 16) & 0xFF);
  EXPECT_EQ(vantra::gfx::window_pixels(child).pixel(100, 50), grey);

  ASSERT_EQ(vw->put_Owner(0), S_OK);
  EXPECT_FALSE(IsWindow(child));
  DestroyWindow(owner);
}

// Without a window the picture is converted only when read; it reads as it came, through the
// colour controls it came under, and a window made afterwards shows it.
TEST_F(SoftwareRenderers, PictureReadLaterIsTheLastAsItCame) {
  const std::vector<uint8_t> pic = FlatPicture();
  const CMediaType mt = YuvType(MEDIASUBTYPE_I420, make_fourcc('I', '4', '2', '0'), 12, kW, kH);
  dshow::SoftwareVideo* video = nullptr;
  ComPtr<IBaseFilter> r;
  ASSERT_EQ(dshow::CreateSoftwareRenderer(CLSID_OverlayMixer2, nullptr, IID_IBaseFilter, r.put_void(), &video), S_OK);
  auto config = Pin(r.get(), u"Input0").as<IMixerPinConfig2>();
  Play(r.get(), nullptr, u"Input0", mt, pic);
  const auto colour = video->CurrentFrame().pixel(0, 0);
  EXPECT_NE(colour & 0xFF, (colour >> 8) & 0xFF);

  DDCOLORCONTROL cc{sizeof(DDCOLORCONTROL), DDCOLOR_SATURATION, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(config->SetOverlaySurfaceColorControls(&cc), S_OK);
  ComPtr<IGraphBuilder> graph;  // connected: the picture is not settled by a disconnection
  Play(r.get(), nullptr, u"Input0", mt, pic, &graph);
  cc.lSaturation = 10000;  // changed after the picture came: it stays grey
  ASSERT_EQ(config->SetOverlaySurfaceColorControls(&cc), S_OK);
  HWND owner = NewOwner();
  ASSERT_TRUE(owner);
  auto vw = r.as<IVideoWindow>();
  ASSERT_EQ(vw->put_Owner(OAHWND(owner)), S_OK);
  ASSERT_EQ(vw->SetWindowPosition(0, 0, kW, kH), S_OK);
  ASSERT_EQ(vw->put_Visible(-1), S_OK);
  const auto grey = vantra::gfx::window_pixels(video->VideoWindow()).pixel(kW / 2, kH / 2);
  EXPECT_EQ(grey & 0xFF, (grey >> 8) & 0xFF);
  EXPECT_EQ(grey & 0xFF, (grey >> 16) & 0xFF);
  EXPECT_NE(grey & 0xFFFFFF, colour & 0xFFFFFF);
  EXPECT_EQ(video->CurrentFrame().pixel(0, 0), grey);
  LONG size = 0;
  auto bv = r.as<IBasicVideo>();
  ASSERT_EQ(bv->GetCurrentImage(&size, nullptr), S_OK);
  std::vector<LONG> dib(size_t(size) / sizeof(LONG) + 1);
  ASSERT_EQ(bv->GetCurrentImage(&size, dib.data()), S_OK);
  uint32_t first = 0;  // the top-left pixel: the last row of the bottom-up bitmap
  std::memcpy(&first, reinterpret_cast<const uint8_t*>(dib.data()) + sizeof(BITMAPINFOHEADER) + size_t(kH - 1) * kW * 4, 4);
  EXPECT_EQ(first, grey);
  ASSERT_EQ(vw->put_Owner(0), S_OK);
  DestroyWindow(owner);
  graph->RemoveFilter(r.get());
}

// The window is an overlay surface: what another party draws into it (a text box: the colour
// key as its background, the text in colour) stays over the pictures that follow, the video
// showing through the key; drawn over with the key again, the box is gone.
TEST_F(SoftwareRenderers, DrawingIntoItsWindowStaysOverTheVideoExceptTheColourKey) {
  HWND owner = NewOwner();
  ASSERT_TRUE(owner);
  const std::vector<uint8_t> pic = FlatPicture();
  const CMediaType mt = YuvType(MEDIASUBTYPE_I420, make_fourcc('I', '4', '2', '0'), 12, kW, kH);
  dshow::SoftwareVideo* video = nullptr;
  ComPtr<IBaseFilter> r;
  ASSERT_EQ(dshow::CreateSoftwareRenderer(CLSID_EnhancedVideoRenderer, nullptr, IID_IBaseFilter, r.put_void(), &video), S_OK);
  auto vw = r.as<IVideoWindow>();
  ASSERT_EQ(vw->put_Owner(OAHWND(owner)), S_OK);
  ASSERT_EQ(vw->SetWindowPosition(0, 0, kW, kH), S_OK);
  ASSERT_EQ(vw->put_Visible(-1), S_OK);
  HWND child = video->VideoWindow();
  ASSERT_TRUE(child);
  const uint32_t key = vantra::gfx::from_colorref(kOverlayColorKey), text = vantra::gfx::rgba(0, 255, 0);
  auto draw = [&](vantra::gfx::Rect box, uint32_t colour) {
    HDC dc = GetDC(child);
    {
      vantra::gfx::DcSurface s(dc);
      s.surface().fill_rect(box, colour);
    }
    ReleaseDC(child, dc);
  };
  // Drawn before the first picture, into the new window, and kept over every picture after.
  draw({10, 10, 40, 20}, key);   // the box's background
  draw({12, 12, 20, 18}, text);  // a letter
  for (int i = 0; i < 2; ++i) {
    Play(r.get(), nullptr, u"EVR Input0", mt, pic);
    auto shown = vantra::gfx::window_pixels(child);
    const uint32_t picture = shown.pixel(50, 30);
    EXPECT_NE(picture & 0xFFFFFF, 0u);
    EXPECT_EQ(shown.pixel(14, 14) & 0xFFFFFF, text & 0xFFFFFF);  // the letter stays
    EXPECT_EQ(shown.pixel(30, 15), picture);                      // the key lets the video through
  }
  const uint32_t picture = vantra::gfx::window_pixels(child).pixel(50, 30);
  draw({10, 10, 40, 20}, key);  // the box cleared
  Play(r.get(), nullptr, u"EVR Input0", mt, pic);
  EXPECT_EQ(vantra::gfx::window_pixels(child).pixel(14, 14), picture);
  ASSERT_EQ(vw->put_Owner(0), S_OK);
  DestroyWindow(owner);
}

// A picture drawn into a window of another size is reduced as ffmpeg's area scaler reduces
// it: whole and fractional ratios, wider and narrower than the picture's shape.
TEST_F(SoftwareRenderers, ReducesPicturesByAreaAsFfmpegDoes) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  constexpr int kPw = 240, kPh = 180;
  vt::TempDir dir;
  const auto raw = dir / "pattern.bgra";
  ASSERT_EQ(vt::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(kPw) + "x" + std::to_string(kPh) +
                    ":rate=1 -frames:v 1 -pix_fmt bgra -f rawvideo " + vt::shell_quote(raw.string())), 0);
  const auto pattern = vt::read_file(raw);
  ASSERT_EQ(pattern.size(), size_t(kPw) * kPh * 4);
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_RGB32);
  VIDEOINFOHEADER vih{};
  vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih.bmiHeader.biWidth = kPw;
  vih.bmiHeader.biHeight = -kPh;  // top-down, as ffmpeg writes it
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = 32;
  mt.SetFormatType(&FORMAT_VideoInfo);
  mt.SetFormat(reinterpret_cast<BYTE*>(&vih), sizeof vih);

  HWND owner = NewOwner();
  ASSERT_TRUE(owner);
  struct Case {
    int w, h;
  };
  for (const Case c : {Case{80, 60}, Case{100, 45}, Case{161, 97}, Case{240, 180}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    dshow::SoftwareVideo* video = nullptr;
    ComPtr<IBaseFilter> r;
    ASSERT_EQ(dshow::CreateSoftwareRenderer(CLSID_VideoRenderer, nullptr, IID_IBaseFilter, r.put_void(), &video), S_OK);
    auto vw = r.as<IVideoWindow>();
    ASSERT_EQ(vw->put_Owner(OAHWND(owner)), S_OK);
    ASSERT_EQ(vw->SetWindowPosition(0, 0, c.w, c.h), S_OK);
    ASSERT_EQ(vw->put_Visible(-1), S_OK);
    Play(r.get(), nullptr, u"Input", mt, pattern);
    const auto shown = vantra::gfx::window_pixels(video->VideoWindow());
    ASSERT_EQ(shown.width(), c.w);
    const auto ref = dir / "ref.bgra";
    ASSERT_EQ(vt::run("ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s " + std::to_string(kPw) + "x" + std::to_string(kPh) +
                      " -i " + vt::shell_quote(raw.string()) + " -vf scale=" + std::to_string(c.w) + ":" +
                      std::to_string(c.h) + ":flags=area -pix_fmt bgra -f rawvideo " + vt::shell_quote(ref.string())), 0);
    const auto expected = vt::read_file(ref);
    ASSERT_EQ(expected.size(), size_t(c.w) * size_t(c.h) * 4);
    double se = 0;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x)
        for (int k = 0; k < 3; ++k) {
          const double d = double((shown.pixel(x, y) >> (8 * k)) & 0xFF) - expected[(size_t(y) * size_t(c.w) + size_t(x)) * 4 + size_t(k)];
          se += d * d;
        }
    const double psnr = se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * 3.0 * c.w * c.h / se);
    EXPECT_GT(psnr, 40.0);
    ASSERT_EQ(vw->put_Owner(0), S_OK);
  }
  DestroyWindow(owner);
}

}  // namespace

namespace {

// A bitmap of red with a border of the colour key 0x100010, as on-screen texts are drawn.
vantra::gfx::Surface KeyedRed(int w, int h) {
  vantra::gfx::Surface b(w, h);
  b.fill(vantra::gfx::from_colorref(0x100010));
  b.fill_rect({2, 2, w - 2, h - 2}, vantra::gfx::rgba(255, 0, 0));
  return b;
}

// Red pixels of the window and where they are.
struct RedArea {
  int count = 0;
  vantra::gfx::Rect box{1 << 30, 1 << 30, -1, -1};
};
RedArea RedOf(const vantra::gfx::Surface& s) {
  RedArea a;
  for (int y = 0; y < s.height(); ++y)
    for (int x = 0; x < s.width(); ++x)
      if ((s.pixel(x, y) & 0xFFFFFF) == 0xFF0000) {
        ++a.count;
        a.box = {std::min(a.box.left, x), std::min(a.box.top, y), std::max(a.box.right, x + 1), std::max(a.box.bottom, y + 1)};
      }
  return a;
}

}  // namespace

// The mixing renderers' alpha bitmap lies over its destination part of the picture, the key
// colour letting the video through; bad parameters are refused and the disable flag takes it
// away. Each renderer class answers only its own bitmap interface.
TEST_F(SoftwareRenderers, MixerBitmapLiesOverThePicture) {
  HWND owner = NewOwner();
  ASSERT_TRUE(owner);
  dshow::SoftwareVideo* video = nullptr;
  ComPtr<IBaseFilter> r;
  ASSERT_EQ(dshow::CreateSoftwareRenderer(CLSID_VideoMixingRenderer9, nullptr, IID_IBaseFilter, r.put_void(), &video), S_OK);
  auto vw = r.as<IVideoWindow>();
  ASSERT_EQ(vw->put_Owner(OAHWND(owner)), S_OK);
  ASSERT_EQ(vw->SetWindowPosition(0, 0, 200, 100), S_OK);
  ASSERT_EQ(vw->put_Visible(-1), S_OK);
  Play(r.get(), nullptr, u"VMR Input0", YuvType(MEDIASUBTYPE_I420, make_fourcc('I', '4', '2', '0'), 12, kW, kH), FlatPicture());
  auto mixer = r.as<IVMRMixerBitmap9>();
  ASSERT_TRUE(mixer);
  EXPECT_TRUE(r.as<IVMRMixerBitmap>());
  EXPECT_FALSE(r.as<IVideoSurfaceSource>());

  const vantra::gfx::Surface bitmap = KeyedRed(40, 20);
  VMRALPHABITMAP b{VMRBITMAP_HDC | VMRBITMAP_SRCCOLORKEY, &bitmap, {0, 0, 40, 20}, {0.5f, 0.5f, 1.0f, 1.0f}, 1.0f, 0x100010};
  ASSERT_EQ(mixer->SetAlphaBitmap(&b), S_OK);
  const auto shown = vantra::gfx::window_pixels(video->VideoWindow());
  const RedArea red = RedOf(shown);
  EXPECT_GT(red.count, 0);
  // The key border (2 of 40 bitmap pixels, 5 window pixels) shows the picture.
  EXPECT_GE(red.box.left, 100 + 5 - 1);
  EXPECT_GE(red.box.top, 50 + 5 - 1);
  EXPECT_LE(red.box.right, 200 - 5 + 1);
  EXPECT_LE(red.box.bottom, 100 - 5 + 1);
  EXPECT_EQ(shown.pixel(101, 51), shown.pixel(10, 10));

  struct Case {
    const char* name;
    VMRALPHABITMAP b;
  };
  const Case bad[] = {
      {"no bitmap", {VMRBITMAP_HDC, nullptr, {0, 0, 40, 20}, {0, 0, 1, 1}, 1.0f, 0}},
      {"source past the bitmap", {VMRBITMAP_HDC | VMRBITMAP_SRCRECT, &bitmap, {0, 0, 41, 20}, {0, 0, 1, 1}, 1.0f, 0}},
      {"empty source", {VMRBITMAP_HDC | VMRBITMAP_SRCRECT, &bitmap, {5, 5, 5, 9}, {0, 0, 1, 1}, 1.0f, 0}},
      {"destination past the picture", {VMRBITMAP_HDC, &bitmap, {0, 0, 40, 20}, {0.5f, 0, 1.5f, 1}, 1.0f, 0}},
      {"alpha above one", {VMRBITMAP_HDC, &bitmap, {0, 0, 40, 20}, {0, 0, 1, 1}, 2.0f, 0}},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mixer->SetAlphaBitmap(&c.b), E_INVALIDARG);
  }
  EXPECT_EQ(RedOf(vantra::gfx::window_pixels(video->VideoWindow())).count, red.count);  // the good one stays

  VMRALPHABITMAP off{VMRBITMAP_DISABLE, nullptr, {}, {}, 0, 0};
  ASSERT_EQ(mixer->SetAlphaBitmap(&off), S_OK);
  EXPECT_EQ(RedOf(vantra::gfx::window_pixels(video->VideoWindow())).count, 0);
  EXPECT_EQ(mixer->GetAlphaBitmapParameters(&b), E_UNEXPECTED);

  // The enhanced renderer's bitmap is its mixer service; the mixing renderer has none.
  ComPtr<IMFVideoMixerBitmap> evrMixer;
  ComPtr<IBaseFilter> evr;
  ASSERT_EQ(dshow::CreateSoftwareRenderer(CLSID_EnhancedVideoRenderer, nullptr, IID_IBaseFilter, evr.put_void()), S_OK);
  EXPECT_EQ(evr.as<IMFGetService>()->GetService(MR_VIDEO_MIXER_SERVICE, IID_IMFVideoMixerBitmap, evrMixer.put_void()), S_OK);
  EXPECT_FALSE(evr.as<IVMRMixerBitmap9>());
  EXPECT_FALSE(r.as<IMFGetService>());
  ASSERT_EQ(vw->put_Owner(0), S_OK);
  DestroyWindow(owner);
}

// The overlay mixer's surfaces hold a picture only while the mixer is connected and alive: a
// surface kept after the renderer went reads nothing.
TEST_F(SoftwareRenderers, OverlaySurfacesOutlivingTheMixerReadNothing) {
  ComPtr<IBaseFilter> r;
  ASSERT_EQ(dshow::CreateSoftwareRenderer(CLSID_OverlayMixer2, nullptr, IID_IBaseFilter, r.put_void()), S_OK);
  ComPtr<IVideoSurface> primary, overlay, none;
  auto source = r.as<IVideoSurfaceSource>();
  ASSERT_EQ(source->EnumSurfaces(0, primary.put()), S_OK);
  ASSERT_EQ(source->EnumSurfaces(1, overlay.put()), S_OK);
  EXPECT_EQ(source->EnumSurfaces(2, none.put()), S_FALSE);
  VIDEO_SURFACE_DESC d{};
  const BYTE* bits = nullptr;
  size_t size = 0;
  EXPECT_EQ(overlay->LockRead(&d, &bits, &size), E_FAIL);  // no picture yet
  source.reset();
  r.reset();
  EXPECT_EQ(overlay->LockRead(&d, &bits, &size), E_FAIL);
  EXPECT_EQ(primary->GetSurfaceDesc(&d), E_FAIL);
  EXPECT_EQ(overlay->Unlock(), E_FAIL);
}

// Packed 4:2:2 rows convert exactly to the BT.601 integer formula at every width (the rows are
// done thirty-two, sixteen or eight pixels at a time, the rest a pair or a pixel at a time),
// every byte value met.
TEST(PictureConversion, PackedYuvRowsGiveTheIntegerFormulaAtEveryWidth) {
  const auto clip = [](int v) { return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v); };
  const auto pixel = [&](int y, int u, int v) {
    const int c = 298 * (y - 16) + 128, d = u - 128, e = v - 128;
    return 0xFF000000u | clip((c + 409 * e) >> 8) << 16 | clip((c - 100 * d - 208 * e) >> 8) << 8 |
           clip((c + 516 * d) >> 8);
  };
  for (auto layout : {dshow::picture::Layout::YUY2, dshow::picture::Layout::UYVY}) {
    for (int w : {1, 2, 7, 8, 9, 16, 23, 31, 32, 33, 48, 57, 64, 65, 720}) {
      SCOPED_TRACE(testing::Message() << (layout == dshow::picture::Layout::YUY2 ? "YUY2 " : "UYVY ") << w);
      const int h = 3;
      const size_t pitch = size_t(w + 1) / 2 * 4 + 4;
      std::vector<uint8_t> data(pitch * h);
      uint32_t seed = 12345;
      for (size_t i = 0; i < data.size(); ++i) {
        seed = seed * 1103515245 + 12345;
        data[i] = i < 256 ? uint8_t(i) : uint8_t(seed >> 16);  // every value, then noise
      }
      dshow::picture::Geometry g{layout, w, h, pitch, false};
      vantra::gfx::Surface out;
      ASSERT_TRUE(dshow::picture::ToBgra(g, data.data(), data.size(), {}, out));
      const int yo = layout == dshow::picture::Layout::YUY2 ? 0 : 1, uo = 1 - yo;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const uint8_t* q = data.data() + pitch * size_t(y) + 4 * size_t(x / 2);
          ASSERT_EQ(out.row(y)[x], pixel(q[yo + 2 * (x & 1)], q[uo], q[uo + 2])) << x << "," << y;
        }
    }
  }
}
