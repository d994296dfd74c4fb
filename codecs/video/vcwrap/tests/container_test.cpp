// The codec container: opening and closing codec libraries by type (missing libraries and
// exports, an empty container), and pictures of both captures decoded through the video
// buffer, the container and the software codecs, written as YV12, YUY2 and the RGB forms at
// full, half and quarter size, against ffmpeg's decode of the same elementary stream.
#include <gtest/gtest.h>

#include <cstring>

#include "vcwrap_testing.h"
#include "win/module.h"

namespace vc = vantra::vcwrap;
using namespace vcwrap_test;

namespace {

class ScopedFolders {
 public:
  explicit ScopedFolders(std::filesystem::path dir) {
    win::seams::module_folders().set([dir] { return std::vector<std::filesystem::path>{dir}; });
  }
  ~ScopedFolders() { win::seams::module_folders().reset(); }
};

TEST(Container, OpensCodecsByTypeAndRefusesTheRest) {
  ScopedFolders folders(KX_BIN_DIR);
  vc::IVCContainer* c = CreateIVCContainer();
  ASSERT_NE(c, nullptr);
  const std::string folder = CodecFolder();

  // Codec type 1 and unknown types load nothing.
  EXPECT_EQ(c->Open(folder.c_str(), 1, 0, 0, 0), 0);
  EXPECT_EQ(c->Open(folder.c_str(), 7, 1, 0, 0), 0);
  // H.264 through DXVA: no such codec library is delivered.
  EXPECT_EQ(c->Open(folder.c_str(), vc::kCodecH264, 1, 0, 0), 0);
  EXPECT_EQ(c->IsDxva(), 0);
  // A path past 256 bytes is refused.
  EXPECT_EQ(c->Open((std::string(300, 'x') + "/").c_str(), vc::kCodecH264, 0, 0, 0), 0);

  // Every operation on an empty container is harmless.
  vc::AccessUnit* unit = new vc::AccessUnit{};
  unit->length = 4;
  EXPECT_EQ(c->Decode(unit, 0), 0);
  EXPECT_EQ(c->GetStreamInfo(), nullptr);
  vc::DecodedPicture pic{};
  EXPECT_EQ(c->GetPicture(&pic), 0);
  EXPECT_EQ(c->Init(nullptr, nullptr), 0);
  EXPECT_EQ(c->DxvaControl(1), 0);
  c->Flush();
  c->Deinit();
  c->Close();

  // H.264 in software with the reduced mode; the library stays loaded until Close.
  EXPECT_EQ(c->Open(folder.c_str(), vc::kCodecH264, 0, 0, 1), 1);
  EXPECT_EQ(c->IsDxva(), 0);
  EXPECT_NE(GetModuleHandle("kx_h264vdec.dll"), nullptr);
  EXPECT_EQ(c->Init(nullptr, nullptr), 1);
  EXPECT_EQ(c->GetPicture(&pic), 0);  // nothing decoded yet
  std::vector<uint8_t> sample(64, 0x5A);
  EXPECT_EQ(c->CopyPicture(sample.data(), 16, 64), 0);
  EXPECT_EQ(sample, std::vector<uint8_t>(64, 0x5A));
  c->Close();
  EXPECT_EQ(GetModuleHandle("kx_h264vdec.dll"), nullptr);

  // MPEG-2 through DXVA: bound only to a connector; a software copy writes nothing.
  ASSERT_EQ(c->Open(folder.c_str(), vc::kCodecMpeg2, 1, 0, 0), 1);
  EXPECT_EQ(c->IsDxva(), 1);
  EXPECT_EQ(c->Init(nullptr, nullptr), 0);
  c->SetOutputFormat(vc::kOutYuy2, vc::kDisplayFull, 0, 720, 576);
  EXPECT_EQ(c->CopyPicture(sample.data(), 16, 64), 0);
  EXPECT_EQ(sample, std::vector<uint8_t>(64, 0x5A));
  CloseIVCContainer(c);
  EXPECT_EQ(GetModuleHandle("kx_mpeg2dxva.dll"), nullptr);
  delete unit;
}

TEST(Container, LibraryWithoutCloseExportIsFreed) {
  ScopedFolders folders(FAKE_CODEC_DIR);
  vc::IVCContainer* c = CreateIVCContainer();
  EXPECT_EQ(c->Open(FAKE_CODEC_DIR "/", vc::kCodecMpeg2, 1, 0, 0), 0);
  EXPECT_EQ(c->IsDxva(), 0);
  EXPECT_EQ(GetModuleHandle("kx_mpeg2dxva.dll"), nullptr);
  CloseIVCContainer(c);
}

// ---- Pictures against ffmpeg ----

// Sizes of the output by format for an output picture of w x h.
int Yv12Pitch(int w) { return w * 3 / 2; }
int Yv12Size(int w, int h) { return w * h * 3 / 2; }

struct Shape {
  int display;  // 0 full, 1 half, 2 quarter
  int OutWidth(int w) const { return display == 0 ? w : w / 2; }
  int OutHeight(int h) const { return display == 2 ? h / 2 : h; }
  int dx() const { return display == 0 ? 1 : 2; }
  int step() const { return display == 2 ? 2 : 1; }
};

// ffmpeg's yuv420p picture reduced by array slicing and laid out as YV12 or YUY2.
std::vector<uint8_t> Expected(const std::vector<uint8_t>& yuv, int w, int h, Shape s, bool yuy2) {
  const uint8_t* Y = yuv.data();
  const uint8_t* U = Y + static_cast<size_t>(w) * h;
  const uint8_t* V = U + static_cast<size_t>(w / 2) * (h / 2);
  const int ow = s.OutWidth(w), oh = s.OutHeight(h), dx = s.dx(), st = s.step();
  std::vector<uint8_t> out;
  if (yuy2) {
    for (int k = 0; k < oh; ++k)
      for (int i = 0; i < ow / 2; ++i) {
        const int cr = k * st / 2, cc = i * dx;
        out.push_back(Y[static_cast<size_t>(k * st) * w + 2 * i * dx]);
        out.push_back(U[static_cast<size_t>(cr) * (w / 2) + cc]);
        out.push_back(Y[static_cast<size_t>(k * st) * w + (2 * i + 1) * dx]);
        out.push_back(V[static_cast<size_t>(cr) * (w / 2) + cc]);
      }
    return out;
  }
  for (int r = 0; r < oh; ++r)
    for (int c = 0; c < ow; ++c) out.push_back(Y[static_cast<size_t>(r * st) * w + c * dx]);
  for (const uint8_t* plane : {V, U})
    for (int r = 0; r < oh / 2; ++r)
      for (int c = 0; c < ow / 2; ++c) out.push_back(plane[static_cast<size_t>(r * st) * (w / 2) + c * dx]);
  return out;
}

// Index of the first of ffmpeg's frames equal to `first`, or -1.
int Align(const std::vector<std::vector<uint8_t>>& ref, const std::vector<uint8_t>& first) {
  for (size_t i = 0; i < ref.size() && i < 6; ++i)
    if (ref[i] == first) return static_cast<int>(i);
  return -1;
}

struct Stream {
  const char* capture;
  const char* es_format;
  int codec;
  int width, height;
};
const Stream kMpeg2{"dvb-mpeg2-sd-mp2.ts", "mpeg2video", vc::kCodecMpeg2, 720, 576};
const Stream kH264{"dvb-h264-mp2.ts", "h264", vc::kCodecH264, 1920, 1080};

TEST(ContainerReference, PicturesEqualFfmpegAtEverySize) {
  struct Case {
    const Stream* stream;
    int mode, display;
    bool yuy2;
    uint32_t flags = 0;
    const char* ffmpeg_input = "";
    int frames = 12;
    const char* ffmpeg_output = "";
  };
  const Case cases[] = {
      {&kMpeg2, 0, 0, false}, {&kMpeg2, 0, 0, true}, {&kMpeg2, 1, 1, false}, {&kMpeg2, 1, 2, false},
      {&kMpeg2, 1, 1, true},  {&kMpeg2, 1, 2, true}, {&kH264, 0, 0, false},  {&kH264, 0, 0, true},
      {&kH264, 1, 1, false},  {&kH264, 1, 2, true},
      // Skip level 1 keeps the intra pictures only: H.264 as libavcodec's skip of non-intra
      // frames, MPEG-2 as the I pictures of a whole decode.
      {&kH264, 0, 0, false, 1, "-skip_frame nointra", 2},
      {&kMpeg2, 0, 0, false, 1, "", 3, "-vf 'select=eq(pict_type\\,I)'"},
  };
  vantra::testing::TempDir dir;
  for (const Case& c : cases) {
    const Stream& st = *c.stream;
    SCOPED_TRACE(testing::Message() << st.capture << " mode " << c.mode << " display " << c.display
                                    << (c.yuy2 ? " YUY2" : " YV12") << " flags " << c.flags);
    const std::vector<uint8_t> es = ExtractEs(dir, st.capture, st.es_format);
    ASSERT_FALSE(es.empty());
    const int frames = c.frames;
    const auto ref = FfmpegFrames(dir, es, "yuv420p", frames + 6, st.width, st.height, c.ffmpeg_input, c.ffmpeg_output);
    ASSERT_GE(ref.size(), static_cast<size_t>(frames));
    const Shape shape{c.display};
    DecodeRun run;
    run.codec = st.codec;
    run.mode = c.mode;
    run.display = c.display;
    run.format = c.yuy2 ? vc::kOutYuy2 : vc::kOutYv12;
    run.flags = c.flags;
    run.frames = frames;
    run.pitch = [&](int w, int) { return c.yuy2 ? 2 * shape.OutWidth(w) : Yv12Pitch(shape.OutWidth(w)); };
    run.size = [&](int w, int h, int pitch) {
      return c.yuy2 ? pitch * shape.OutHeight(h) : Yv12Size(shape.OutWidth(w), shape.OutHeight(h));
    };
    const Output out = Decode(es, run);
    ASSERT_EQ(out.width, st.width);
    ASSERT_EQ(out.height, st.height);
    ASSERT_EQ(out.pictures.size(), static_cast<size_t>(frames));
    std::vector<std::vector<uint8_t>> expected;
    for (const auto& f : ref) expected.push_back(Expected(f, st.width, st.height, shape, c.yuy2));
    const int first = Align(expected, out.pictures[0]);
    ASSERT_GE(first, 0) << "first picture matches none of ffmpeg's";
    for (size_t i = 0; i < out.pictures.size() && first + i < expected.size(); ++i)
      ASSERT_TRUE(out.pictures[i] == expected[first + i]) << "picture " << i;
  }
}

// RGB kinds against libswscale's BT.601 studio-range conversion of ffmpeg's decode.
TEST(ContainerReference, RgbWithinTwoOfLibswscale) {
  vantra::testing::TempDir dir;
  for (const Stream* st : {&kMpeg2, &kH264}) {
    SCOPED_TRACE(st->capture);
    const std::vector<uint8_t> es = ExtractEs(dir, st->capture, st->es_format);
    const int frames = 3, w = st->width, h = st->height;
    const auto bgr = FfmpegFrames(dir, es, "bgr24", frames + 6, w, h);
    const auto yuv = FfmpegFrames(dir, es, "yuv420p", frames + 6, w, h);
    ASSERT_GE(bgr.size(), static_cast<size_t>(frames));
    // The reference pictures' index of our first one, found on the planar output.
    DecodeRun planar;
    planar.codec = st->codec;
    planar.frames = 1;
    planar.pitch = [](int pw, int) { return Yv12Pitch(pw); };
    planar.size = [](int pw, int ph, int) { return Yv12Size(pw, ph); };
    std::vector<std::vector<uint8_t>> expected;
    for (const auto& f : yuv) expected.push_back(Expected(f, w, h, Shape{0}, false));
    const int first = Align(expected, Decode(es, planar).pictures.at(0));
    ASSERT_GE(first, 0);
    for (int kind = 0; kind < 5; ++kind) {
      SCOPED_TRACE(testing::Message() << "RGB kind " << kind);
      const int bpp = kind == 0 ? 3 : kind <= 2 ? 4 : 2;
      for (bool bottom_up : {false, true}) {
        DecodeRun run;
        run.codec = st->codec;
        run.format = vc::kOutRgb24 + kind;
        run.out_width = w;
        run.out_height = bottom_up ? h : -h;
        run.frames = frames;
        run.pitch = [bpp](int pw, int) { return pw * bpp + 8; };  // padded lines
        run.size = [](int, int ph, int pitch) { return pitch * ph; };
        const Output out = Decode(es, run);
        ASSERT_EQ(out.pictures.size(), static_cast<size_t>(frames));
        int worst = 0;
        for (int i = 0; i < frames; ++i) {
          const std::vector<uint8_t>& ref = bgr.at(static_cast<size_t>(first + i));
          const std::vector<uint8_t>& got = out.pictures[static_cast<size_t>(i)];
          const int pitch = w * bpp + 8;
          for (int r = 0; r < h; ++r) {
            const uint8_t* o = got.data() + static_cast<size_t>(pitch) * (bottom_up ? h - 1 - r : r);
            const uint8_t* e = ref.data() + static_cast<size_t>(w) * 3 * r;
            for (int x = 0; x < w; ++x) {
              int b, g, rr;
              if (bpp >= 3) {
                b = o[x * bpp];
                g = o[x * bpp + 1];
                rr = o[x * bpp + 2];
                if (bpp == 4) {
                  ASSERT_EQ(o[x * 4 + 3], 255);
                }
                worst = std::max({worst, std::abs(b - e[3 * x]), std::abs(g - e[3 * x + 1]), std::abs(rr - e[3 * x + 2])});
              } else {
                const int word = o[2 * x] | o[2 * x + 1] << 8;
                const bool is565 = kind == 3;
                b = word & 0x1F;
                g = is565 ? (word >> 5) & 0x3F : (word >> 5) & 0x1F;
                rr = is565 ? word >> 11 : (word >> 10) & 0x1F;
                if (!is565) {
                  ASSERT_EQ(word & 0x8000, 0);
                }
                worst = std::max({worst, std::abs(b - (e[3 * x] >> 3)), std::abs(g - (e[3 * x + 1] >> (is565 ? 2 : 3))),
                                  std::abs(rr - (e[3 * x + 2] >> 3))});
              }
            }
          }
        }
        EXPECT_LE(worst, bpp >= 3 ? 2 : 1);
      }
    }
  }
}

}  // namespace

namespace {

// A size change inside the stream: pictures of both sizes come out whole, each with its own
// size, in YV12 exactly as ffmpeg decodes them and in RGB through a conversion buffer that
// follows the size; a custom size of half the picture is its even rows and columns.
TEST(ContainerReference, SizeChangeAndCustomSize) {
  vantra::testing::TempDir dir;
  const std::vector<uint8_t> sd = ExtractEs(dir, kMpeg2.capture, kMpeg2.es_format);
  const auto small = dir / "small.m2v";
  ASSERT_EQ(vantra::testing::run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=352x288:rate=25 -frames:v 12 "
                                 "-pix_fmt yuv420p -c:v mpeg2video -bf 2 -g 6 -f mpeg2video " +
                                 vantra::testing::shell_quote(small.string())),
            0);
  std::vector<uint8_t> es = sd;
  const std::vector<uint8_t> tail = vantra::testing::read_file(small);
  es.insert(es.end(), tail.begin(), tail.end());
  const auto ref_small = FfmpegFrames(dir, tail, "yuv420p", 12, 352, 288);
  ASSERT_EQ(ref_small.size(), 12u);

  // YV12 at each picture's own size: the last pictures are the small stream's.
  DecodeRun run;
  run.frames = 1000;
  run.pitch = [](int w, int) { return Yv12Pitch(w); };
  run.size = [](int w, int h, int) { return Yv12Size(w, h); };
  const Output out = Decode(es, run);
  ASSERT_GT(out.pictures.size(), 20u);
  EXPECT_EQ(out.width, 352);
  size_t small_pictures = 0;
  for (const auto& p : out.pictures) small_pictures += p.size() == static_cast<size_t>(Yv12Size(352, 288));
  ASSERT_GE(small_pictures, 9u);  // the last ones stay in the decoder's delay
  for (size_t i = 0; i < small_pictures; ++i)
    EXPECT_TRUE(out.pictures[out.pictures.size() - small_pictures + i] == Expected(ref_small[i], 352, 288, Shape{0}, false))
        << "small picture " << i;

  // RGB32 follows the size change (every picture fully written at its size).
  run.format = vc::kOutRgb32;
  run.out_height = -1;
  run.pitch = [](int w, int) { return 4 * w; };
  run.size = [](int w, int h, int) { return 4 * w * h; };
  const Output rgb = Decode(es, run);
  ASSERT_EQ(rgb.pictures.size(), out.pictures.size());
  for (const auto& p : rgb.pictures)
    for (size_t i = 3; i < p.size(); i += 4) ASSERT_EQ(p[i], 255);

  // A custom size of half the picture each way: its even rows and columns.
  DecodeRun custom;
  custom.display = vc::kDisplayCustom;
  custom.out_width = 360;
  custom.out_height = 288;
  custom.frames = 3;
  custom.pitch = [](int, int) { return Yv12Pitch(360); };
  custom.size = [](int, int, int) { return Yv12Size(360, 288); };
  const Output scaled = Decode(sd, custom);
  const auto ref_sd = FfmpegFrames(dir, sd, "yuv420p", 3, 720, 576);
  ASSERT_EQ(scaled.pictures.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(scaled.pictures[i] == Expected(ref_sd.at(i), 720, 576, Shape{2}, false)) << i;
}

}  // namespace
