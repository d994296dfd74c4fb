// The DivX encoder filter in a graph: pictures of every input kind from ffmpeg's test source
// give one sample per picture (the first a key picture) whose stream ffprobe reads as MPEG-4
// part 2 at the stored size and shape, and whose pictures are ffmpeg's own scaled input within
// a PSNR floor (a swapped chroma plane or a flipped picture falls far below it); the input
// types refused, and the stored settings read with their defaults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "convert_testing.h"
#include "graph_events.h"
#include "video_types.h"
#include "divxenc/divxenc_filter.h"
#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "dshow/testfilters.h"
#include "registry/reg_key.h"
#include "vantra/testing.h"
#include "win/debug.h"

namespace vt = vantra::testing;
using dshow::test::Pin;
using vantra::registry::RegKey;

namespace {

// One picture kind as both sides see it: ffmpegFormat decides the bytes in the raw file, while
// subtype, bits and fourcc describe those bytes in the media type. The two halves have to agree on
// the layout, or the encoder reads the picture wrongly.
struct Input {
  const char* name;
  const char* ffmpegFormat;  // what ffmpeg writes for it
  GUID subtype;
  WORD bits;
  DWORD fourcc;
};
const Input kI420{"I420", "yuv420p", MEDIASUBTYPE_I420, 12, make_fourcc('I', '4', '2', '0')};
const Input kYv12{"YV12", "yuv420p", MEDIASUBTYPE_YV12, 12, make_fourcc('Y', 'V', '1', '2')};
const Input kNv12{"NV12", "nv12", MEDIASUBTYPE_NV12, 12, make_fourcc('N', 'V', '1', '2')};
const Input kYuy2{"YUY2", "yuyv422", MEDIASUBTYPE_YUY2, 16, make_fourcc('Y', 'U', 'Y', '2')};
// DirectShow's RGB24 stores blue first, hence bgr24, and uncompressed RGB has the compression code
// 0 (BI_RGB) in place of a four-character code.
const Input kRgb24{"RGB24", "bgr24", MEDIASUBTYPE_RGB24, 24, 0};

CMediaType VideoType(const Input& in, LONG w, LONG h, REFERENCE_TIME duration, bool info2) {
  return convert_testing::RawVideoType(in.subtype, in.bits, in.fourcc, w, h, duration, info2);
}

// EXPECT_EQ does not end the function, so a failed creation is recorded and an empty pointer comes
// back.
ComPtr<IBaseFilter> MakeEncoder() {
  HRESULT hr = S_OK;
  ComPtr<IBaseFilter> f;
  CUnknown* obj = CreateDivxVideoEncoder(nullptr, &hr);
  EXPECT_EQ(hr, S_OK);
  if (obj) obj->NonDelegatingQueryInterface(IID_IBaseFilter, f.put_void());
  return f;
}

// The size and shape live under one key, the rate and mode under another.
// ReadsItsSettingsWithDefaults expects the aspect back through "aspact_ratio", so a change of that
// spelling has to be made in the reader too.
void WriteSettings(int w, int h, int aspect, int bitRate, int quick) {
  RegKey size(HKEY_CURRENT_USER, divxenc::kSizeKey, true);
  size.WriteDword("width", DWORD(w));
  size.WriteDword("height", DWORD(h));
  size.WriteDword("aspact_ratio", DWORD(aspect));
  RegKey divx(HKEY_CURRENT_USER, divxenc::kSettingsKey, true);
  divx.WriteDword("bit_rate", DWORD(bitRate));
  divx.WriteDword("quick_mode", DWORD(quick));
}

// The decoded stream against the reference, picture for picture.
double Psnr(const std::filesystem::path& es, const std::filesystem::path& ref, int w, int h) {
  const auto decoded = es.parent_path() / "decoded.yuv";
  // A decode that fails gives 0 dB, below the lowest floor in the table (30), so the caller's
  // comparison fails without a separate check. The stream is bare, with no container, so its
  // format is named with -f m4v.
  if (vt::run("ffmpeg -v error -y -f m4v -i " + vt::shell_quote(es.string()) + " -f rawvideo -pix_fmt yuv420p " +
              vt::shell_quote(decoded.string())) != 0)
    return 0;
  return convert_testing::RawPsnr(decoded, ref, w, h);
}

class DivxEncoder : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, and it applies to every test of the
  // fixture, those that start no ffmpeg included.
  void SetUp() override {
    if (!vt::have_program("ffmpeg") || !vt::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  }
  vt::TempHome home_;
};

}  // namespace

TEST_F(DivxEncoder, EncodesEveryInputKindAtTheStoredSizeAndShape) {
  // W and H are the input size, w and h the stored one. The rows together take quick modes 0, 1
  // and 2 and aspect codes 1, 2 and 3. Code 1 means square pixels, so its shape follows from the
  // size: 640 / 360 is 16:9. The two rows that scale have lower floors, 30 and 32 against 34.
  const struct {
    const Input* in;
    int W, H, w, h, aspect, quick;
    bool info2;
    const char* dar;
    double floor;
  } cases[] = {
      {&kYv12, 720, 576, 720, 576, 3, 1, true, "16:9", 34}, {&kI420, 720, 480, 352, 240, 2, 0, false, "4:3", 30},
      {&kNv12, 640, 360, 640, 360, 1, 2, true, "16:9", 34}, {&kYuy2, 720, 480, 640, 480, 2, 1, false, "4:3", 32},
      {&kRgb24, 320, 240, 320, 240, 2, 2, false, "4:3", 34},
  };
  constexpr int kFrames = 25;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in->name) + " " + std::to_string(c.W) + "x" + std::to_string(c.H) + " -> " +
                 std::to_string(c.w) + "x" + std::to_string(c.h));
    vt::TempDir dir;
    const std::string src = "-f lavfi -i testsrc2=size=" + std::to_string(c.W) + "x" + std::to_string(c.H) +
                            ":rate=25 -frames:v " + std::to_string(kFrames);
    // YV12 is yuv420p with its chroma planes in the other order; RGB24 lines run bottom up.
    const std::string order = c.in == &kYv12 ? " -vf shuffleplanes=0:2:1" : c.in == &kRgb24 ? " -vf vflip" : "";
    ASSERT_EQ(vt::run("ffmpeg -v error -y " + src + order + " -pix_fmt " + c.in->ffmpegFormat + " -f rawvideo " +
                      vt::shell_quote((dir / "in.raw").string())),
              0);
    // The reference leaves out `order`: it is the upright picture with its planes as U, then V,
    // which the encoder has to arrive at by itself. Only the input file carries the exchanged
    // planes or the flip.
    ASSERT_EQ(vt::run("ffmpeg -v error -y " + src + " -vf scale=" + std::to_string(c.w) + ":" + std::to_string(c.h) +
                      ":flags=bicubic -pix_fmt yuv420p -f rawvideo " + vt::shell_quote((dir / "ref.yuv").string())),
              0);
    // Stored before the filter is made, so the values are in place whenever it reads them. The
    // duration of 400000 passed next is 40 ms in 100 ns units, which matches the source's 25
    // pictures a second.
    WriteSettings(c.w, c.h, c.aspect, 6'000'000, c.quick);
    dshow::test::FilterChain ch(MakeEncoder(), VideoType(*c.in, c.W, c.H, 400000, c.info2));
    const auto raw = vt::read_file(dir / "in.raw");
    // The picture size comes from the file, so no formula per kind is needed. For RGB24 this
    // relies on the width: 320 x 3 = 960 bytes is already a multiple of 4, so ffmpeg's unpadded
    // lines equal the padded ones of the media type.
    const LONG frame = LONG(raw.size() / kFrames);
    ch.src->SetData(raw);
    ch.src->SetSizes({frame});
    ch.src->SetAllocator(2, frame);
    ASSERT_EQ(ch.Connect(), S_OK);
    LONG code = 0;
    ASSERT_EQ(ch.Run(60'000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    const auto samples = ch.sink->Samples();
    // An ASSERT, because samples[0] is read right after it.
    ASSERT_EQ(samples.size(), size_t(kFrames));
    EXPECT_TRUE(samples[0].sync);
    for (size_t i = 1; i < samples.size(); ++i) EXPECT_FALSE(samples[i].sync) << i;
    const auto es = dir / "out.m4v";
    vt::write_file(es, ch.sink->Bytes());
    EXPECT_EQ(convert_testing::ProbeValues(es, "-f m4v -show_entries stream=codec_name,width,height,display_aspect_ratio"),
              "mpeg4," + std::to_string(c.w) + "," + std::to_string(c.h) + "," + c.dar);
    const double psnr = Psnr(es, dir / "ref.yuv", c.w, c.h);
    EXPECT_GT(psnr, c.floor);
    std::printf("%s %dx%d -> %dx%d: %.1f dB\n", c.in->name, c.W, c.H, c.w, c.h, psnr);
  }
}

TEST_F(DivxEncoder, RefusesOtherInputTypes) {
  auto enc = MakeEncoder();
  auto in = Pin(enc.get(), u"In");
  // The refused types each start from a usable description and change one property, so a wrong
  // answer points at the check for that property.
  CMediaType uyvy = VideoType(kYuy2, 720, 480, 400000, false);
  uyvy.SetSubtype(&MEDIASUBTYPE_UYVY);
  CMediaType audio = VideoType(kYv12, 720, 480, 400000, false);
  audio.SetType(&MEDIATYPE_Audio);
  CMediaType shortFormat = VideoType(kYv12, 720, 480, 400000, true);
  // 60 bytes stop short of the bitmap header, which begins at byte 72 of a VIDEOINFOHEADER2, so
  // the size and compression fields lie outside the block.
  shortFormat.SetFormat(shortFormat.Format(), 60);
  CMediaType narrowLines = VideoType(kI420, 704, 480, 400000, true);
  // The cast holds only because VideoType was asked for the VIDEOINFOHEADER2 form (last argument
  // true). Here 720 visible pixels are claimed on lines of 704; `visible` below is the valid
  // reverse, 720 shown out of 768.
  reinterpret_cast<VIDEOINFOHEADER2*>(narrowLines.Format())->rcSource = {0, 0, 720, 480};
  CMediaType visible = VideoType(kI420, 768, 480, 400000, true);
  reinterpret_cast<VIDEOINFOHEADER2*>(visible.Format())->rcSource = {0, 0, 720, 480};
  // The top-down row has a negative height and also a duration of 0, so neither may cause a
  // refusal. An odd width such as 719 cannot be halved for 4:2:0 chroma.
  const struct {
    const char* what;
    CMediaType mt;
    bool accepted;
  } cases[] = {
      {"I420 720x480", VideoType(kI420, 720, 480, 400000, false), true},
      {"RGB24 top-down", VideoType(kRgb24, 640, -480, 0, false), true},
      {"lines wider than the visible picture", visible, true},
      {"visible picture wider than its lines", narrowLines, false},
      {"UYVY", uyvy, false},
      {"audio", audio, false},
      {"format block too short", shortFormat, false},
      {"odd width", VideoType(kYv12, 719, 480, 400000, false), false},
      {"no height", VideoType(kYv12, 720, 0, 400000, false), false},
      {"8192 wide", VideoType(kYv12, 8192, 480, 400000, false), false},
  };
  // Compared with S_OK itself: QueryAccept answers a refusal with S_FALSE, which SUCCEEDED would
  // count as acceptance.
  for (const auto& c : cases) EXPECT_EQ(in->QueryAccept(&c.mt) == S_OK, c.accepted) << c.what;
}

// The stored values as the encoder takes them; what is missing or out of range falls back.
TEST_F(DivxEncoder, ReadsItsSettingsWithDefaults) {
  // The wanted record lists width, height, bit rate, macroblock decision and aspect. Quick mode 0
  // gives decision 1, mode 1 gives 0 and mode 2 gives 2; 7 falls back to 0. A size is replaced as
  // a pair: 719x480 becomes 720x576 although 480 alone would do. Rates of 50 and 200'000'000 both
  // become 3'000'000, and aspect 9 becomes 0.
  const struct {
    int width, height, aspect, bitRate, quick;
    bool store;
    divxenc::EncodeSettings want;
  } cases[] = {
      {0, 0, 0, 0, 0, false, {720, 576, 3'000'000, 0, 0}},
      {640, 480, 3, 5'700'000, 0, true, {640, 480, 5'700'000, 1, 3}},
      {352, 288, 2, 900'000, 2, true, {352, 288, 900'000, 2, 2}},
      {719, 480, 9, 50, 7, true, {720, 576, 3'000'000, 0, 0}},
      {8, 8, 1, 200'000'000, 1, true, {720, 576, 3'000'000, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " + std::to_string(c.bitRate));
    vt::TempHome home;
    if (c.store) WriteSettings(c.width, c.height, c.aspect, c.bitRate, c.quick);
    // The arguments are the size to use when the stored one is missing or refused, which is why
    // 720x576 appears in the wanted rows.
    const divxenc::EncodeSettings s = divxenc::ReadSettings(720, 576);
    EXPECT_TRUE(s == c.want) << s.width << "x" << s.height << " " << s.bitRate << " bit/s, decision "
                             << s.macroblockDecision << ", aspect " << s.aspect;
  }
}

// The encoder failing part-way through the pictures ends the run with an error abort and its
// message, the pictures before it delivered; a stop while the filters below refuse its
// output raises nothing.
TEST_F(DivxEncoder, ItsOwnFailureAbortsTheRunAndAStopDoesNot) {
  WriteSettings(352, 288, 2, 1'500'000, 1);
  constexpr LONG kFrame = 352 * 288 * 3 / 2;
  for (const bool failing : {true, false}) {
    SCOPED_TRACE(failing ? "encoder failure" : "stop");
    win::DebugCapture debug;
    dshow::test::FilterChain ch(MakeEncoder(), VideoType(kI420, 352, 288, 400000, false));
    ch.src->SetData(std::vector<uint8_t>(size_t(kFrame) * 50, 80));
    ch.src->SetSizes({kFrame});
    ASSERT_EQ(ch.Connect(), S_OK);
    auto mc = ch.graph.as<IMediaControl>();
    // Set before Run, so that the very first sample is already held and the stop meets an encoder
    // whose output is blocked.
    if (!failing) ch.sink->Hold(true);
    ASSERT_EQ(mc->Run(), S_OK);
    if (failing) {
      // Waiting for one delivered sample before arming puts the failure part-way through the run
      // instead of on the first picture.
      ASSERT_TRUE(ch.sink->WaitForSamples(1, 10'000));
      velmo_divxenc_fail_next_picture(true);
      LONG code = 0;
      // WaitForCompletion returns S_OK for an abort as well as for a normal end; only the event
      // code tells them apart.
      EXPECT_EQ(ch.graph.as<IMediaEventEx>()->WaitForCompletion(30'000, &code), S_OK);
      EXPECT_EQ(code, EC_ERRORABORT);
      EXPECT_LT(ch.sink->SampleCount(), 50u);
    } else {
      ASSERT_TRUE(ch.sink->WaitUntilHeld(10'000));
      ASSERT_EQ(mc->Stop(), S_OK);
      // Read after Stop has returned, so an abort raised while stopping would be among the events.
      const std::vector<LONG> events = convert_testing::TakeEvents(ch.graph.get());
      EXPECT_EQ(std::count(events.begin(), events.end(), EC_ERRORABORT), 0);
    }
    // Stopping first ends the streaming, so the captured debug lines are complete when they are
    // searched.
    mc->Stop();
    EXPECT_EQ(convert_testing::Said(debug.lines(), "velmo_divxenc: the encoder failed on picture"), failing);
  }
}
