// The MPEG-2 video encoder filter in a graph: YV12, YUY2 and RGB24 pictures from ffmpeg's test
// source, at the encoder sizes of the converter's options, give an elementary stream that
// ffprobe reads with the configured size, frame rate, GOP pattern and picture count (the
// last picture is out before the end of the stream), and whose pictures are ffmpeg's own
// scaled input within a PSNR floor per path (a swapped or flipped plane falls below 15 dB); the input types refused, the settings' defaults and
// refusals.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <sstream>
#include <string>
#include <thread>

#include "com/oleauto.h"
#include "convert_testing.h"
#include "graph_events.h"
#include "video_types.h"
#include "dshow/graph.h"
#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "dshow/testfilters.h"
#include "mpeg2enc/mpeg2enc_filter.h"
#include "registry/reg_key.h"
#include "vantra/testing.h"
#include "win/debug.h"

namespace vt = vantra::testing;
using dshow::test::CaptureSink;
using dshow::test::Pin;
using dshow::test::PushSource;
using vantra::registry::RegKey;

namespace {

struct Input {
  const char* ffmpegFormat;  // raw pixel format ffmpeg writes (YV12: yuv420p, chroma swapped)
  GUID subtype;
  WORD bits;
  DWORD fourcc;
};
const Input kYv12{"yuv420p", MEDIASUBTYPE_YV12, 12, make_fourcc('Y', 'V', '1', '2')};
const Input kYuy2{"yuyv422", MEDIASUBTYPE_YUY2, 16, make_fourcc('Y', 'U', 'Y', '2')};
const Input kRgb24{"bgr24", MEDIASUBTYPE_RGB24, 24, 0};

// ffmpeg's yuv420p frames as YV12 (Y, V, U).
std::vector<uint8_t> SwapChroma(std::vector<uint8_t> raw, size_t frames, size_t w, size_t h) {
  const size_t frame = raw.size() / frames, luma = w * h, chroma = (w / 2) * (h / 2);
  for (size_t f = 0; f < frames; ++f)
    std::swap_ranges(raw.begin() + f * frame + luma, raw.begin() + f * frame + luma + chroma,
                     raw.begin() + f * frame + luma + chroma);
  return raw;
}

CMediaType VideoType(const Input& in, LONG w, LONG h, REFERENCE_TIME duration, bool info2 = false) {
  return convert_testing::RawVideoType(in.subtype, in.bits, in.fourcc, w, h, duration, info2);
}

ComPtr<IBaseFilter> MakeEncoder() {
  HRESULT hr = S_OK;
  ComPtr<IBaseFilter> f;
  CUnknown* obj = CreateMpeg2VideoEncoder(nullptr, &hr);
  EXPECT_EQ(hr, S_OK);
  if (obj) obj->NonDelegatingQueryInterface(IID_IBaseFilter, f.put_void());
  return f;
}

void WriteSettings(int w, int h, int mode, int aspect, int bitRate) {
  RegKey k(HKEY_CURRENT_USER, mpeg2enc::kSettingsKey, true);
  k.WriteDword("width", DWORD(w));
  k.WriteDword("height", DWORD(h));
  k.WriteDword("encode_mode", DWORD(mode));
  k.WriteDword("aspact_ratio", DWORD(aspect));
  k.WriteDword("bit_rate", DWORD(bitRate));
}

// Source -> encoder -> sink; Run returns the first failure and expects the completion.
struct Chain : dshow::test::FilterChain {
  explicit Chain(const CMediaType& in) : FilterChain(MakeEncoder(), in) {}
  HRESULT Run() {
    LONG code = 0;
    const HRESULT hr = FilterChain::Run(60'000, &code);
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(code, EC_COMPLETE);
    }
    return hr;
  }
};

std::string Probe(const std::filesystem::path& es, const std::string& what, const char* join = ",") {
  return convert_testing::ProbeValues(es, what, join);
}

// Decoded pictures against the reference, picture for picture (both raw, so no time stamps
// pair them).
double Psnr(const std::filesystem::path& es, const std::filesystem::path& ref, int w, int h) {
  const auto decoded = es.parent_path() / "decoded.yuv";
  if (vt::run("ffmpeg -v error -y -i " + vt::shell_quote(es.string()) + " -f rawvideo -pix_fmt yuv420p " +
              vt::shell_quote(decoded.string())) != 0)
    return 0;
  return convert_testing::RawPsnr(decoded, ref, w, h);
}

class Mpeg2Encoder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vt::have_program("ffmpeg") || !vt::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  }
  vt::TempHome home_;
};

}  // namespace

// Every input kind at the converter's sizes: the fixed decimations, the resampler and the
// same-size path, interlaced and progressive.
TEST_F(Mpeg2Encoder, EncodesEveryInputKindAtTheConfiguredSize) {
  const struct {
    const Input* in;
    int W, H, w, h, mode, aspect;
    const char* crop;  // the part of the picture the decimation keeps
    double floor;
  } cases[] = {
      {&kYuy2, 720, 480, 352, 240, 1, 2, "crop=704:480:8:0,", 32}, {&kYv12, 720, 480, 480, 480, 0, 2, "", 35},
      {&kRgb24, 720, 480, 720, 480, 0, 3, "", 42},                  {&kYv12, 640, 360, 720, 576, 1, 3, "", 29},
      {&kYuy2, 720, 576, 480, 576, 0, 2, "", 35},
  };
  constexpr int kFrames = 31;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in->ffmpegFormat) + " " + std::to_string(c.W) + "x" + std::to_string(c.H) + " -> " +
                 std::to_string(c.w) + "x" + std::to_string(c.h));
    vt::TempDir dir;
    const std::string src = "-f lavfi -i testsrc2=size=" + std::to_string(c.W) + "x" + std::to_string(c.H) +
                            ":rate=30000/1001 -frames:v " + std::to_string(kFrames);
    ASSERT_EQ(vt::run("ffmpeg -v error -y " + src + " -pix_fmt " + c.in->ffmpegFormat +
                      (c.in == &kRgb24 ? " -vf vflip" : "") + " -f rawvideo " +
                      vt::shell_quote((dir / "in.raw").string())),
              0);
    // ffmpeg's own scaled picture, point-sampled like the filter's resampler and decimations.
    ASSERT_EQ(vt::run("ffmpeg -v error -y " + src + " -vf " + c.crop + "scale=" + std::to_string(c.w) + ":" + std::to_string(c.h) +
                      ":flags=bilinear -pix_fmt yuv420p -f rawvideo " + vt::shell_quote((dir / "ref.yuv").string())),
              0);
    WriteSettings(c.w, c.h, c.mode, c.aspect, 8'000'000);
    Chain ch(VideoType(*c.in, c.W, c.H, 333667, c.in == &kYv12));
    auto raw = vt::read_file(dir / "in.raw");
    if (c.in == &kYv12) raw = SwapChroma(std::move(raw), kFrames, c.W, c.H);
    const LONG frame = LONG(raw.size() / kFrames);
    ch.src->SetData(raw);
    ch.src->SetSizes({frame});
    ch.src->SetAllocator(2, frame);
    ASSERT_EQ(ch.Connect(), S_OK);
    ASSERT_EQ(ch.Run(), S_OK);
    for (const auto& s : ch.sink->Samples()) {
      EXPECT_TRUE(s.sync);
      EXPECT_FALSE(s.hasTime);
      EXPECT_LE(s.bytes.size(), size_t(mpeg2enc::kOutputBuffer));
    }
    const auto es = dir / "out.m2v";
    vt::write_file(es, ch.sink->Bytes());
    EXPECT_EQ(Probe(es, "-count_frames -show_entries stream=codec_name,width,height,r_frame_rate,nb_read_frames"),
              "mpeg2video," + std::to_string(c.w) + "," + std::to_string(c.h) + ",30000/1001," +
                  std::to_string(kFrames));
    EXPECT_EQ(Probe(es, "-show_entries stream=display_aspect_ratio"), c.aspect == 3 ? "16:9" : "4:3");
    // Display order: an I picture every 15, two B pictures between references; the last
    // picture of the stream is a reference.
    EXPECT_EQ(Probe(es, "-show_entries frame=pict_type", ""), "IBBPBBPBBPBBPBBIBBPBBPBBPBBPBBI");
    EXPECT_EQ(Probe(es, "-read_intervals %+#1 -show_entries frame=interlaced_frame"), c.mode == 0 ? "1" : "0");
    const double psnr = Psnr(es, dir / "ref.yuv", c.w, c.h);
    EXPECT_GT(psnr, c.floor);
    std::printf("%s %dx%d -> %dx%d: %.1f dB\n", c.in->ffmpegFormat, c.W, c.H, c.w, c.h, psnr);
  }
}

// Frame-rate codes from the input's frame duration reach the stream; 333000 matches none.
TEST_F(Mpeg2Encoder, FrameRateFromTheInputsFrameDuration) {
  const struct {
    REFERENCE_TIME duration;
    const char* rate;
    DWORD code;
  } cases[] = {{400000, "25/1", 3}, {333000, "30000/1001", 4}, {166666, "60/1", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration);
    WriteSettings(352, 240, 1, 2, 1'500'000);
    Chain ch(VideoType(kYv12, 352, 240, c.duration));
    ch.src->SetData(std::vector<uint8_t>(352 * 240 * 3 / 2 * 4, 128));
    ch.src->SetSizes({352 * 240 * 3 / 2});
    ASSERT_EQ(ch.Connect(), S_OK);
    EXPECT_EQ(RegKey(HKEY_CURRENT_USER, mpeg2enc::kSettingsKey, false).ReadDword("frame_rate", 0), c.code);
    EXPECT_EQ(RegKey(HKEY_CURRENT_USER, mpeg2enc::kOptionKey, false).ReadDword("display_width", 0), 352u);
    ASSERT_EQ(ch.Run(), S_OK);
    vt::TempDir dir;
    vt::write_file(dir / "out.m2v", ch.sink->Bytes());
    EXPECT_EQ(Probe(dir / "out.m2v", "-count_frames -show_entries stream=r_frame_rate,nb_read_frames"),
              std::string(c.rate) + ",4");
  }
}

TEST_F(Mpeg2Encoder, RefusesOtherInputTypes) {
  auto enc = MakeEncoder();
  auto in = Pin(enc.get(), u"In");
  CMediaType uyvy = VideoType(kYuy2, 720, 480, 333667);
  uyvy.SetSubtype(&MEDIASUBTYPE_UYVY);
  CMediaType audio = VideoType(kYv12, 720, 480, 333667);
  audio.SetType(&MEDIATYPE_Audio);
  CMediaType shortFormat = VideoType(kYv12, 720, 480, 333667);
  shortFormat.SetFormat(shortFormat.Format(), 40);
  CMediaType mpeg2 = VideoType(kYv12, 720, 480, 333667);
  mpeg2.SetFormatType(&FORMAT_MPEG2Video);
  const struct {
    const char* what;
    CMediaType mt;
    bool accepted;
  } cases[] = {
      {"YV12 720x480", VideoType(kYv12, 720, 480, 333667), true},
      {"YUY2 in a VIDEOINFOHEADER2", VideoType(kYuy2, 720, 480, 333667, true), true},
      {"RGB24 top-down", VideoType(kRgb24, 640, -480, 0), true},
      {"UYVY", uyvy, false},
      {"audio", audio, false},
      {"format block too short", shortFormat, false},
      {"MPEG-2 format block", mpeg2, false},
      {"odd width", VideoType(kYv12, 719, 480, 333667), false},
      {"no height", VideoType(kYv12, 720, 0, 333667), false},
      {"8192 wide", VideoType(kYv12, 8192, 480, 333667), false},
  };
  for (const auto& c : cases) EXPECT_EQ(in->QueryAccept(&c.mt) == S_OK, c.accepted) << c.what;
}

// Without a "width" the first filter writes the six defaults; stored settings stay.
TEST_F(Mpeg2Encoder, WritesItsDefaultsOnlyWhenNoneAreStored) {
  MakeEncoder();
  RegKey k(HKEY_CURRENT_USER, mpeg2enc::kSettingsKey, false);
  const std::pair<const char*, DWORD> want[] = {{"encode_mode", 1},  {"width", 352},     {"height", 240},
                                                {"aspact_ratio", 8}, {"frame_rate", 4}, {"bit_rate", 1'080'000}};
  for (const auto& [name, v] : want) EXPECT_EQ(k.ReadDword(name, 0), v) << name;
  k.WriteDword("width", 720);
  MakeEncoder();
  EXPECT_EQ(k.ReadDword("width", 0), 720u);
}

// Settings the encoder cannot take stop the graph from running, with nothing delivered.
TEST_F(Mpeg2Encoder, UnusableSettingsFailTheStart) {
  for (auto [w, h, rate] : {std::array{0, 240, 1'000'000}, {353, 240, 1'000'000}, {352, 240, 0}, {4000, 240, 1'000'000}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " at " + std::to_string(rate));
    WriteSettings(w, h, 1, 2, rate);
    Chain ch(VideoType(kYv12, 352, 240, 333667));
    ch.src->SetData(std::vector<uint8_t>(352 * 240 * 3 / 2, 16));
    ch.src->SetSizes({352 * 240 * 3 / 2});
    ASSERT_EQ(ch.Connect(), S_OK);
    EXPECT_TRUE(FAILED(ch.graph.as<IMediaControl>()->Run()));
    ch.graph.as<IMediaControl>()->Stop();
    EXPECT_TRUE(ch.sink->Samples().empty());
  }
}

// One picture in flight: while the encoder cannot deliver, it takes no more than the
// picture it encodes and the one waiting for the planes; released, every picture comes out.
TEST_F(Mpeg2Encoder, OnePictureInFlightWhileDeliveryWaits) {
  WriteSettings(352, 240, 1, 2, 1'500'000);
  Chain ch(VideoType(kYv12, 352, 240, 333667));
  const LONG frame = 352 * 240 * 3 / 2;
  ch.src->SetData(std::vector<uint8_t>(size_t(frame) * 40, 100));
  ch.src->SetSizes({frame});
  ch.src->SetAllocator(1, frame);
  ASSERT_EQ(ch.Connect(), S_OK);
  ch.sink->Hold(true);
  auto mc = ch.graph.as<IMediaControl>();
  ASSERT_EQ(mc->Run(), S_OK);
  // The first pictures' stream (the encoder holds back the pictures B pictures wait for).
  ASSERT_TRUE(ch.sink->WaitUntilHeld(10'000));
  // The streaming thread may still be handing over the one picture the filter takes while its
  // delivery waits: the count settles first (bounded), then stays.
  size_t taken = ch.src->Delivered();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t now = ch.src->Delivered();
    if (now == taken) break;
    taken = now;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ch.src->Delivered(), taken);  // nothing more while the delivery waits
  EXPECT_LE(taken, 8u);
  ch.sink->Hold(false);
  LONG code = 0;
  EXPECT_EQ(ch.graph.as<IMediaEventEx>()->WaitForCompletion(60'000, &code), S_OK);
  mc->Stop();
  vt::TempDir dir;
  vt::write_file(dir / "out.m2v", ch.sink->Bytes());
  EXPECT_EQ(Probe(dir / "out.m2v", "-count_frames -show_entries stream=nb_read_frames"), "40");
}

// A stop in the middle of the pictures ends the encoder thread; a new run encodes afresh.
TEST_F(Mpeg2Encoder, StopMidStreamAndRunAgain) {
  WriteSettings(352, 240, 1, 2, 1'500'000);
  Chain ch(VideoType(kYv12, 352, 240, 333667));
  const LONG frame = 352 * 240 * 3 / 2;
  ch.src->SetData(std::vector<uint8_t>(size_t(frame) * 200, 90));
  ch.src->SetSizes({frame});
  ASSERT_EQ(ch.Connect(), S_OK);
  auto mc = ch.graph.as<IMediaControl>();
  for (int i = 0; i < 5; ++i) {
    ch.src->Rewind();
    ASSERT_EQ(mc->Run(), S_OK);
    ch.sink->WaitForSamples(1, 5000);
    ASSERT_EQ(mc->Stop(), S_OK);
  }
  // A stop is no failure: no run ended with an error abort.
  const std::vector<LONG> events = convert_testing::TakeEvents(ch.graph.get());
  EXPECT_EQ(std::count(events.begin(), events.end(), EC_ERRORABORT), 0);
  ch.sink->Clear();
  ch.src->Rewind();
  ASSERT_EQ(ch.Run(), S_OK);
  vt::TempDir dir;
  vt::write_file(dir / "out.m2v", ch.sink->Bytes());
  EXPECT_EQ(Probe(dir / "out.m2v", "-count_frames -show_entries stream=nb_read_frames"), "200");
}

// The encoder failing on a picture on its own thread ends the run with an error abort and its
// message; the stream before it is delivered, nothing after it is taken.
TEST_F(Mpeg2Encoder, AFailedPictureAbortsTheRun) {
  WriteSettings(352, 240, 1, 2, 1'500'000);
  Chain ch(VideoType(kYv12, 352, 240, 333667));
  const LONG frame = 352 * 240 * 3 / 2;
  ch.src->SetData(std::vector<uint8_t>(size_t(frame) * 200, 90));
  ch.src->SetSizes({frame});
  ASSERT_EQ(ch.Connect(), S_OK);
  win::DebugCapture debug;
  auto mc = ch.graph.as<IMediaControl>();
  ASSERT_EQ(mc->Run(), S_OK);
  ASSERT_TRUE(ch.sink->WaitForSamples(1, 10'000));
  velmo_mpeg2enc_fail_next_picture(true);
  LONG code = 0;
  EXPECT_EQ(ch.graph.as<IMediaEventEx>()->WaitForCompletion(30'000, &code), S_OK);
  EXPECT_EQ(code, EC_ERRORABORT);
  EXPECT_LT(ch.src->Delivered(), 200u);
  mc->Stop();
  EXPECT_TRUE(convert_testing::Said(debug.lines(), "velmo_mpeg2enc: the encoder failed on a picture"));
}
