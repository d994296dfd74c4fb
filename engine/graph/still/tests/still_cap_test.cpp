// The snapshot writer: enlargement and the BMP rows it writes, file names, and the three
// routes through the software renderers, each file read back by ffprobe and ImageMagick.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "com/com.h"
#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "dshow/video_renderers.h"
#include "dxvafilter/dxvafilter.h"
#include "graph/still_cap.h"
#include "vantra/testing.h"
#include "win/debug.h"

namespace vt = vantra::testing;
namespace fs = std::filesystem;
using dshow::test::Pin;
using dshow::test::PushSource;
using graph::CStillCap;

namespace {

constexpr uint32_t Fourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

std::vector<uint8_t> ReadBytes(const fs::path& p) { return vt::read_file(p); }
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// A 24-bit bottom-up picture whose every row has its own value (row index + 1, kept in the
// three bytes of each pixel).
std::vector<uint8_t> RowPicture(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 3);
  for (int y = 0; y < h; ++y) std::memset(&px[size_t(y) * size_t(w) * 3], (y * 2 + 1) & 0xFF, size_t(w) * 3);
  return px;
}

TEST(StillCap, UpscaleGrantsTheWishByRendererKind) {
  struct Case {
    int32_t kind, os, wish;
    int32_t granted;
    int w, h, wantW, wantH;
  };
  const Case cases[] = {
      {graph::kStillOverlay, 6, 1, 1, 720, 480, 1440, 960},  {graph::kStillOverlay, 6, 0, 0, 720, 480, 720, 480},
      {graph::kStillVmr7, 5, 1, 1, 360, 240, 720, 480},       {graph::kStillVmr7, 6, 1, 1, 360, 240, 720, 240},
      {graph::kStillVmr9, 5, 1, 1, 720, 240, 720, 480},       {graph::kStillVmr9, 6, 1, 0, 720, 240, 720, 240},
      {graph::kStillEvr, 5, 1, 0, 720, 240, 720, 240},        {graph::kStillOverlay, 6, 1, 1, 1440, 1080, 1440, 1080},
      {graph::kStillOverlay, 6, 1, 1, 1920, 1080, 1920, 1080}, {graph::kStillOverlay, 6, 1, 1, 1440, 540, 2880, 1080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " os " << c.os << " " << c.w << "x" << c.h);
    CStillCap cap;
    cap.SetRenderer(c.kind, c.os, c.wish);
    EXPECT_EQ(cap.Upscaling(), c.granted);
    auto px = RowPicture(c.w, c.h);
    int32_t w = c.w, h = c.h;
    cap.Upscale(px, w, h, 3, 0);
    EXPECT_EQ(w, c.wantW);
    EXPECT_EQ(h, c.wantH);
    EXPECT_EQ(px.size(), size_t(w) * size_t(h) * 3);
  }
}

// Width doubling puts the mean of each pixel and its left neighbour before the pixel; height
// doubling fills each odd row with the mean of its neighbours (the last repeats the one above).
TEST(StillCap, UpscaleInterpolatesBetweenNeighbours) {
  CStillCap cap;
  cap.SetRenderer(graph::kStillOverlay, 6, 1);
  // 2 x 2, 3 bytes a pixel: rows {10, 30} and {50, 70}.
  std::vector<uint8_t> px = {10, 10, 10, 30, 30, 30, 50, 50, 50, 70, 70, 70};
  int32_t w = 2, h = 2;
  cap.Upscale(px, w, h, 3, 0);
  ASSERT_EQ(w, 4);
  ASSERT_EQ(h, 4);
  const uint8_t want[4][4] = {{10, 10, 20, 30}, {30, 30, 40, 50}, {50, 50, 60, 70}, {50, 50, 60, 70}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(px[size_t(y * 4 + x) * 3 + 1], want[y][x]) << x << "," << y;

  // 5-6-5 pixels are averaged field by field: red 31 and 1 give 16, not a carry into green.
  std::vector<uint8_t> p16 = {0x00, 0x08, 0x00, 0xF8};  // red 1, then red 31
  w = 2, h = 1;
  CStillCap wide;
  wide.SetRenderer(graph::kStillVmr7, 6, 1);
  wide.Upscale(p16, w, h, 2, 0);
  ASSERT_EQ(w, 4);
  EXPECT_EQ(uint16_t(p16[4] | p16[5] << 8), uint16_t(16 << 11));
}

// A 720 x 544 overlay picture on renderer kind 0 is doubled to 1440 x 1088 with its first ten
// rows black and written as 1440 x 1080 from the ninth row on.
TEST(StillCap, SmallPictureDoubledAndCutToHd) {
  vt::TempDir dir;
  CStillCap cap;
  cap.SetRenderer(graph::kStillOverlay, 6, 1);
  auto px = RowPicture(720, 544);
  int32_t w = 720, h = 544;
  cap.Upscale(px, w, h, 3, 0);
  ASSERT_EQ(w, 1440);
  ASSERT_EQ(h, 1088);
  for (int y = 0; y < 10; ++y) EXPECT_EQ(px[size_t(y) * 1440 * 3 + 7], 0) << y;
  const fs::path bmp = dir / "hd.bmp";
  ASSERT_TRUE(CStillCap::SaveBmpFile(bmp.string(), w, h, px));
  const auto file = ReadBytes(bmp);
  ASSERT_EQ(file.size(), 54u + 1440u * 3 * 1080);
  EXPECT_EQ(Le32(file, 2), file.size());
  EXPECT_EQ(Le32(file, 10), 54u);
  EXPECT_EQ(Le32(file, 18), 1440u);
  EXPECT_EQ(Le32(file, 22), 1080u);
  // File rows 0 and 1 are the buffer's rows 8 and 9 (cleared), row 2 its row 10: source row 5.
  EXPECT_EQ(file[54 + 0 * 4320], 0);
  EXPECT_EQ(file[54 + 1 * 4320], 0);
  EXPECT_EQ(file[54 + 2 * 4320], 11);
  if (vt::have_program("identify")) {
    std::string out;
    vt::run("identify -format '%m %w %h %z' " + vt::shell_quote(bmp.string()), &out);
    EXPECT_EQ(out, "BMP3 1440 1080 8");
  }
}

TEST(StillCap, SaveBmpFilePadsOddRowsAndRefusesBadSizes) {
  vt::TempDir dir;
  const fs::path bmp = dir / "odd.bmp";
  ASSERT_TRUE(CStillCap::SaveBmpFile(bmp.string(), 3, 2, RowPicture(3, 2)));
  EXPECT_EQ(ReadBytes(bmp).size(), 54u + 12u * 2);  // 9 bytes of pixels + 3 of padding a row
  EXPECT_FALSE(CStillCap::SaveBmpFile(bmp.string(), 0, 2, {}));
  EXPECT_FALSE(fs::exists(bmp));  // the old file went, nothing new came
  EXPECT_FALSE(CStillCap::SaveBmpFile(bmp.string(), 100, 100, RowPicture(10, 10)));  // short buffer
  EXPECT_FALSE(CStillCap::SaveBmpFile((dir / "none" / "x.bmp").string(), 3, 2, RowPicture(3, 2)));
}

TEST(StillCap, ReplaceFileExtension) {
  struct Case {
    const char* path;
    const char* ext;
    size_t room;
    const char* want;  // null: refused
  };
  const std::string longName = std::string(300, 'a') + ".jpg";
  const Case cases[] = {
      {"/tmp/snap.jpg", "bmp", 260, "/tmp/snap.bmp"},
      {"/tmp/snap.tar.gz", "png", 260, "/tmp/snap.tar.png"},
      {"C:\\pics\\snap.", "gif", 260, "C:\\pics\\snap.gif"},
      {"/tmp/dir.d/snap", "bmp", 260, nullptr},  // the dot is the folder's
      {"snap", "bmp", 260, nullptr},
      {"/tmp/snap.jpg", "bmp", 13, nullptr},  // no room for the terminator
      {longName.c_str(), "bmp", 260, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char out[512] = {};
    const HRESULT hr = CStillCap::ReplaceFileExtension(c.path, c.ext, out, c.room);
    if (!c.want) {
      EXPECT_EQ(hr, E_INVALIDARG);
      continue;
    }
    ASSERT_EQ(hr, S_OK);
    EXPECT_STREQ(out, c.want);
  }
  char out[16];
  EXPECT_EQ(CStillCap::ReplaceFileExtension(nullptr, "bmp", out, sizeof out), E_INVALIDARG);
  EXPECT_EQ(CStillCap::ReplaceFileExtension("a.b", nullptr, out, sizeof out), E_INVALIDARG);
}

CMediaType VideoType(const GUID& sub, DWORD compression, WORD bits, int w, int h) {
  return dshow::test::VideoInfo2Type(sub, compression, bits, w, h);
}

// A renderer that has shown one picture and stays connected (its surfaces live while it is).
struct Shown {
  ComPtr<IGraphBuilder> graph;
  ComPtr<IBaseFilter> renderer;
};

Shown Show(REFCLSID clsid, const char16_t* pin, const CMediaType& mt, std::vector<uint8_t> picture) {
  Shown s;
  EXPECT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, s.graph.put_void()), S_OK);
  EXPECT_EQ(dshow::CreateSoftwareRenderer(clsid, nullptr, IID_IBaseFilter, s.renderer.put_void()), S_OK);
  PushSource* src = nullptr;
  auto fsrc = PushSource::Create(&src);
  src->SetMediaType(mt);
  const LONG size = LONG(picture.size());
  src->SetData(std::move(picture));
  src->SetSizes({size});
  s.graph->AddFilter(fsrc.get(), u"src");
  s.graph->AddFilter(s.renderer.get(), u"renderer");
  EXPECT_EQ(s.graph->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(s.renderer.get(), pin).get(), nullptr), S_OK);
  auto mc = s.graph.as<IMediaControl>();
  EXPECT_TRUE(SUCCEEDED(mc->Run()));
  LONG code = 0;
  auto ev = s.graph.as<IMediaEventEx>();
  for (int i = 0; i < 20000 && ev->WaitForCompletion(0, &code) != S_OK; ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  EXPECT_EQ(code, EC_COMPLETE);
  mc->Stop();
  return s;
}

// ffprobe's codec and size, and ImageMagick's format, size and depth of a file.
std::string Probe(const fs::path& file) {
  std::string probe, ident;
  vt::run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + vt::shell_quote(file.string()),
          &probe);
  vt::run("identify -format '%m %w %h %z' " + vt::shell_quote(file.string() + "[0]"), &ident);
  if (!probe.empty() && probe.back() == '\n') probe.pop_back();
  return probe + " | " + ident;
}

struct FormatCase {
  int32_t format;
  const char* ext;
  const char* codec;  // ffprobe's name
  const char* magick;  // identify's name
};
const FormatCase kFormats[] = {
    {graph::kStillBmp, "bmp", "bmp", "BMP3"}, {graph::kStillJpg, "jpg", "mjpeg", "JPEG"},
    {graph::kStillPng, "png", "png", "PNG"},  {graph::kStillTif, "tif", "tiff", "TIFF"},
    {graph::kStillGif, "gif", "gif", "GIF"},
};

class StillRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vt::have_program("ffprobe") || !vt::have_program("identify")) GTEST_SKIP() << "ffprobe or ImageMagick missing";
    win::clear_recorded_message_boxes();
  }
  // Every format written by `save` at w x h; the BMP goes once the other file is there.
  template <class Save>
  void EveryFormat(Save save, int w, int h, const char* bmpMagick) {
    for (const FormatCase& f : kFormats) {
      SCOPED_TRACE(f.ext);
      const fs::path asked = dir / ("snap" + std::to_string(f.format) + ".jpg");
      ASSERT_EQ(save(asked.string().c_str(), f.format), S_OK);
      fs::path written = asked;
      written.replace_extension(f.ext);
      ASSERT_TRUE(fs::exists(written));
      if (f.format != graph::kStillBmp) {
        EXPECT_FALSE(fs::exists(fs::path(asked).replace_extension("bmp")));
      }
      const std::string magick = f.format == graph::kStillBmp ? bmpMagick : f.magick;
      EXPECT_EQ(Probe(written), std::string(f.codec) + "," + std::to_string(w) + "," + std::to_string(h) + " | " + magick +
                                    " " + std::to_string(w) + " " + std::to_string(h) + " 8");
    }
    // No writer for TGA: the BMP is the snapshot, and no .tga appears.
    const fs::path tga = dir / "snap.tga";
    ASSERT_EQ(save(tga.string().c_str(), graph::kStillTga), S_OK);
    EXPECT_TRUE(fs::exists(dir / "snap.bmp"));
    EXPECT_FALSE(fs::exists(tga));
  }
  vt::TempHome home;
  vt::TempDir dir;
};

constexpr int kW = 176, kH = 144;

// A YUY2 picture of horizontal colour bands.
std::vector<uint8_t> Yuy2Bands() {
  std::vector<uint8_t> p(size_t(kW) * kH * 2);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; x += 2) {
      uint8_t* q = &p[(size_t(y) * kW + size_t(x)) * 2];
      q[0] = q[2] = uint8_t(16 + y);
      q[1] = uint8_t(64 + (y / 16) * 16);
      q[3] = uint8_t(200 - (y / 16) * 12);
    }
  return p;
}

// The overlay mixer's overlay surface: the picture as it came in, converted here.
TEST_F(StillRoutes, OverlaySurfaceInEveryFormat) {
  const auto picture = Yuy2Bands();
  Shown s = Show(CLSID_OverlayMixer2, u"Input0", VideoType(MEDIASUBTYPE_YUY2, Fourcc('Y', 'U', 'Y', '2'), 16, kW, kH), picture);
  CStillCap cap;
  cap.SetRenderer(graph::kStillOverlay, 6, 0);
  ASSERT_EQ(cap.Attach(s.graph.get(), s.renderer.get()), S_OK);
  EveryFormat([&](const char* path, int32_t format) { return cap.SaveBitmap(path, format); }, kW, kH, "BMP3");
  // The BMP's pixels are the conversion of the picture, rows bottom-up.
  std::vector<uint8_t> want;
  ASSERT_EQ(graph::YuvToBgr24({Fourcc('Y', 'U', 'Y', '2'), kW, kH, kW * 2, picture.data(), picture.size()}, want),
            graph::ConvertResult::Ok);
  const auto file = ReadBytes(dir / "snap0.bmp");
  ASSERT_EQ(file.size(), 54 + want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), file.begin() + 54));
  EXPECT_TRUE(win::recorded_message_boxes().empty());
}

TEST_F(StillRoutes, OverlaySurfacesItCannotConvertAreToldAndWriteNothing) {
  struct Case {
    const char* name;
    GUID sub;
    DWORD compression;
    WORD bits;
    const char* text;
    const char* caption;
  };
  const Case cases[] = {
      {"UYVY", MEDIASUBTYPE_UYVY, Fourcc('U', 'Y', 'V', 'Y'), 16, "Do not support UYVY format", "TEST"},
      {"RGB32", MEDIASUBTYPE_RGB32, BI_RGB, 32, "Can not convert color space", "ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win::clear_recorded_message_boxes();
    Shown s = Show(CLSID_OverlayMixer2, u"Input0", VideoType(c.sub, c.compression, c.bits, kW, kH),
                   std::vector<uint8_t>(size_t(kW) * kH * c.bits / 8, 0x80));
    CStillCap cap;
    ASSERT_EQ(cap.Attach(s.graph.get(), s.renderer.get()), S_OK);
    const fs::path out = dir / (std::string(c.name) + ".png");
    EXPECT_EQ(cap.SaveBitmap(out.string().c_str(), graph::kStillPng), E_FAIL);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(fs::path(out).replace_extension("bmp")));
    const auto boxes = win::recorded_message_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, c.text);
    EXPECT_EQ(boxes[0].caption, c.caption);
  }
  // A renderer without display surfaces cannot be attached.
  ComPtr<IBaseFilter> vmr;
  ASSERT_EQ(dshow::CreateSoftwareRenderer(CLSID_VideoMixingRenderer9, nullptr, IID_IBaseFilter, vmr.put_void()), S_OK);
  CStillCap cap;
  EXPECT_EQ(cap.Attach(nullptr, vmr.get()), E_FAIL);
  EXPECT_EQ(cap.Attach(nullptr, nullptr), E_FAIL);
  EXPECT_EQ(cap.SaveBitmap((dir / "none.bmp").string().c_str(), 0), E_FAIL);
}

// The mixing renderer's current image (basic video): a 32-bit DIB behind the file header.
TEST_F(StillRoutes, RendererImageInEveryFormat) {
  Shown s = Show(CLSID_VideoMixingRenderer9, u"VMR Input0", VideoType(MEDIASUBTYPE_YUY2, Fourcc('Y', 'U', 'Y', '2'), 16, kW, kH),
                 Yuy2Bands());
  CStillCap cap;
  cap.SetRenderer(graph::kStillVmr9, 6, 1);  // kind 2 enlarges on major version 5 only
  EveryFormat([&](const char* path, int32_t format) { return cap.SaveImage(path, format, s.renderer.get()); }, kW, kH,
              "BMP3");
  const auto file = ReadBytes(dir / "snap0.bmp");
  ASSERT_GE(file.size(), 54u);
  EXPECT_EQ(Le32(file, 2), file.size());
  EXPECT_EQ(Le32(file, 10), 54u);
  EXPECT_EQ(file[28], 32);
}

// The old renderer on kind 0 with enlargement: the DIB doubled both ways, header to match.
TEST_F(StillRoutes, RendererImageEnlarged) {
  Shown s = Show(CLSID_VideoRenderer, u"Input", VideoType(MEDIASUBTYPE_YUY2, Fourcc('Y', 'U', 'Y', '2'), 16, kW, kH),
                 Yuy2Bands());
  CStillCap cap;
  cap.SetRenderer(graph::kStillOverlay, 6, 1);
  const fs::path out = dir / "big.png";
  ASSERT_EQ(cap.SaveImage(out.string().c_str(), graph::kStillPng, s.renderer.get()), S_OK);
  EXPECT_EQ(Probe(out), "png," + std::to_string(2 * kW) + "," + std::to_string(2 * kH) + " | PNG " + std::to_string(2 * kW) +
                            " " + std::to_string(2 * kH) + " 8");
}

// Stands for an enhanced renderer that answers only its services (no basic video), as the
// system's does.
class ServicesOnly final : public CBaseFilter, public IMFGetService {
 public:
  explicit ServicesOnly(IBaseFilter* evr) : CBaseFilter("services only", nullptr, &lock_, GUID_NULL), evr_(evr) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IMFGetService) return GetInterface(static_cast<IMFGetService*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT GetService(REFGUID service, REFIID riid, void** ppv) override {
    auto gs = evr_.as<IMFGetService>();
    return gs ? gs->GetService(service, riid, ppv) : E_NOINTERFACE;
  }
  int GetPinCount() override { return 0; }
  CBasePin* GetPin(int) override { return nullptr; }

 private:
  CCritSec lock_;
  ComPtr<IBaseFilter> evr_;
};

TEST_F(StillRoutes, EnhancedRendererDisplayControlInEveryFormat) {
  Shown s = Show(CLSID_EnhancedVideoRenderer, u"EVR Input0",
                 VideoType(MEDIASUBTYPE_YUY2, Fourcc('Y', 'U', 'Y', '2'), 16, kW, kH), Yuy2Bands());
  auto* only = new ServicesOnly(s.renderer.get());
  ComPtr<IBaseFilter> filter;
  ASSERT_EQ(only->NonDelegatingQueryInterface(IID_IBaseFilter, filter.put_void()), S_OK);
  ASSERT_FALSE(filter.as<IBasicVideo>());
  CStillCap cap;
  cap.SetRenderer(graph::kStillEvr, 6, 1);
  EveryFormat([&](const char* path, int32_t format) { return cap.SaveImage(path, format, filter.get()); }, kW, kH, "BMP3");
  // Without the render service there is nothing to read.
  ComPtr<IBaseFilter> bare;
  auto* none = new ServicesOnly(nullptr);
  ASSERT_EQ(none->NonDelegatingQueryInterface(IID_IBaseFilter, bare.put_void()), S_OK);
  EXPECT_EQ(cap.SaveImage((dir / "x.bmp").string().c_str(), 0, bare.get()), E_FAIL);
  EXPECT_EQ(cap.SaveImage((dir / "x.bmp").string().c_str(), 0, nullptr), E_FAIL);
  EXPECT_FALSE(fs::exists(dir / "x.bmp"));
}

// With an accelerated decoder the overlay surface is the accelerator's displayed NV12 surface
// (padding rows included): the snapshot is the picture the mixer shows.
TEST_F(StillRoutes, AcceleratorSurfaceGivesThePictureShown) {
  vt::TempDir work;
  const fs::path es = work / "video.m2v";
  ASSERT_EQ(vt::run("ffmpeg -v fatal -y -i " + vt::shell_quote(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string()) +
                    " -map 0:v:0 -frames:v 12 -c copy -f mpeg2video " + vt::shell_quote(es.string())),
            0);
  std::string size;
  vt::run("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + vt::shell_quote(es.string()), &size);
  int w = 0, h = 0;
  ASSERT_EQ(std::sscanf(size.c_str(), "%d,%d", &w, &h), 2);

  ComPtr<IGraphBuilder> g;
  ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
  ComPtr<IBaseFilter> dec, mixer;
  ASSERT_EQ(vantra::dxvafilter::CreateDxvaDecoder(nullptr, IID_IBaseFilter, dec.put_void()), S_OK);
  dshow::SoftwareVideo* video = nullptr;
  ASSERT_EQ(dshow::CreateSoftwareRenderer(CLSID_OverlayMixer2, nullptr, IID_IBaseFilter, mixer.put_void(), &video), S_OK);
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
  mt.SetFormatType(&FORMAT_MPEG2Video);
  auto* m2 = reinterpret_cast<MPEG2VIDEOINFO*>(mt.AllocFormatBuffer(sizeof(MPEG2VIDEOINFO)));
  std::memset(m2, 0, sizeof(MPEG2VIDEOINFO));
  m2->hdr.bmiHeader.biWidth = w;
  m2->hdr.bmiHeader.biHeight = h;
  m2->hdr.AvgTimePerFrame = 400000;
  PushSource* src = nullptr;
  auto fsrc = PushSource::Create(&src);
  src->SetData(vt::read_file(es));
  src->SetSizes({4096});
  src->SetMediaType(mt);
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(dec.get(), u"decoder");
  g->AddFilter(mixer.get(), u"mixer");
  ASSERT_EQ(g->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(dec.get(), u"In").get(), nullptr), S_OK);
  ASSERT_EQ(g->ConnectDirect(Pin(dec.get(), u"Out").get(), Pin(mixer.get(), u"Input0").get(), nullptr), S_OK);
  g.as<IMediaFilter>()->SetSyncSource(nullptr);
  LONG code = 0;
  ASSERT_TRUE(SUCCEEDED(g.as<IMediaControl>()->Run()));
  ASSERT_EQ(g.as<IMediaEventEx>()->WaitForCompletion(LONG(dshow::kInfinite), &code), S_OK);
  g.as<IMediaControl>()->Stop();
  const vantra::gfx::Surface shown = video->CurrentFrame();
  ASSERT_EQ(shown.width(), w);
  ASSERT_EQ(shown.height(), h);

  CStillCap cap;
  ASSERT_EQ(cap.Attach(g.get(), mixer.get()), S_OK);
  ComPtr<IVideoSurface> overlay;
  ASSERT_EQ(mixer.as<IVideoSurfaceSource>()->EnumSurfaces(1, overlay.put()), S_OK);
  VIDEO_SURFACE_DESC d{};
  ASSERT_EQ(overlay->GetSurfaceDesc(&d), S_OK);
  EXPECT_EQ(d.dwFourCC, Fourcc('N', 'V', '1', '2'));
  EXPECT_EQ(d.dwHeight % 32, 0u);
  ASSERT_EQ(cap.SaveBitmap((dir / "dxva.bmp").string().c_str(), graph::kStillBmp), S_OK);
  const auto file = ReadBytes(dir / "dxva.bmp");
  ASSERT_GE(file.size(), 54u);
  const int32_t fw = int32_t(Le32(file, 18)), fh = int32_t(Le32(file, 22));
  EXPECT_EQ(fw, int32_t(d.dwWidth));
  // Bottom-up rows; the surface's padding rows (if any) lie below the picture.
  const int32_t pad = fh - h;
  ASSERT_GE(pad, 0);
  const size_t row = (size_t(fw) * 3 + 3) & ~size_t(3);
  int worst = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* px = &file[54 + size_t(fh - 1 - y) * row + size_t(x) * 3];
      const uint32_t c = shown.pixel(x, y);
      for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(px[k]) - int((c >> (8 * k)) & 0xFF)));
    }
  EXPECT_LE(worst, 2);
}

// A file that cannot be made, or a write that fails part-way (a full disk), is told and leaves
// no file behind.
TEST_F(StillRoutes, WriteFailuresLeaveNoFile) {
  Shown s = Show(CLSID_VideoMixingRenderer9, u"VMR Input0", VideoType(MEDIASUBTYPE_YUY2, Fourcc('Y', 'U', 'Y', '2'), 16, kW, kH),
                 Yuy2Bands());
  CStillCap cap;
  EXPECT_EQ(cap.SaveImage((dir / "missing" / "a.png").string().c_str(), graph::kStillPng, s.renderer.get()), E_FAIL);
  auto boxes = win::recorded_message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Sorry, Failed to create a file.");
  EXPECT_EQ(boxes[0].caption, "Error");

  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  win::clear_recorded_message_boxes();
  const fs::path full = dir / "full.bmp";
  fs::create_symlink("/dev/full", full);
  EXPECT_EQ(cap.SaveImage((dir / "full.png").string().c_str(), graph::kStillPng, s.renderer.get()), E_FAIL);
  EXPECT_FALSE(fs::exists(dir / "full.png"));
  EXPECT_FALSE(fs::is_symlink(full));
  boxes = win::recorded_message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Sorry, Failed to write image data.");
}

}  // namespace
