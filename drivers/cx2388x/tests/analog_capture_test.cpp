// The capture filter's video and VBI pins on the CX2388x board model: the driver's RISC
// programs run by the model's field clock over checked DMA, frames taken through the KS view.
// Unscaled YUY2 on the 27 MHz clock equals the source's frames, RGB equals ffmpeg's
// conversion of them, scaled and one-field sizes carry the pattern's line marks where they
// belong, a 10 fps request keeps every third frame, VBI fields slice back to the captions
// with libzvbi's raw decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cx88/capture_formats.h"
#include "cx88/geometry.h"
#include "drvtesting/pin_capture.h"
#include "drvtesting/rig.h"
#include "hw/analog.h"
#include "hw/cx2388x.h"
#include "ks/pnp.h"
#include "ks/user.h"
#include "osk88avs/osk88avs.h"
#include "vantra/testing.h"

// Last: it defines TRUE and FALSE as macros.
#include <libzvbi.h>

namespace {

constexpr uint32_t kYuy2 = 0x32595559;
inline constexpr GUID KSCATEGORY_VIDEO = guid("6994AD05-93EF-11D0-A3CC-00A0C9223196");
constexpr ULONG kVideoPin = 2, kAudioPin = 3, kVbiPin = 4;

std::vector<uint8_t> video_format(const GUID& subtype, int32_t w, int32_t h, uint16_t bits, uint32_t compression,
                                  int64_t interval) {
  return cx88::VideoFormatBytes(subtype, w, h, bits, compression, interval);
}
std::vector<uint8_t> vbi_format(uint32_t standard, bool pll27) { return cx88::VbiFormatBytes(standard, pll27); }

// A PCM format for the audio pin (wave format after the data format header).
std::vector<uint8_t> wave_format(uint16_t channels, uint32_t rate, uint16_t bits) {
  std::vector<uint8_t> f(64 + 18);
  const uint16_t align = uint16_t(channels * bits / 8);
  const uint32_t bytes = rate * align;
  KSDATAFORMAT head{ULONG(f.size()), 0, align, 0, guid("73647561-0000-0010-8000-00AA00389B71"),
                    guid("00000001-0000-0010-8000-00AA00389B71"), guid("05589F81-C356-11CE-BF01-00AA0055595A")};
  std::memcpy(f.data(), &head, sizeof head);
  const uint16_t tag = 1;
  std::memcpy(f.data() + 64, &tag, 2);
  std::memcpy(f.data() + 66, &channels, 2);
  std::memcpy(f.data() + 68, &rate, 4);
  std::memcpy(f.data() + 72, &bytes, 4);
  std::memcpy(f.data() + 76, &align, 2);
  std::memcpy(f.data() + 78, &bits, 2);
  return f;
}

using Buffer = drvtesting::QueuedBuffer;
using Frame = drvtesting::CapturedFrame;

struct AnalogCapture : ::testing::Test, drvtesting::BoardRig {
  vantra::testing::TempHome home;
  std::unique_ptr<hw::Cx88Board> board;
  hw::AnalogProgramme programme;
  drvtesting::FilterHandles handles;
  HANDLE filter = nullptr;

  // `standard`: the decoder's analog standard bit (1 NTSC-M, 0x10 PAL-B).
  void start(uint32_t standard, bool pll27, uint32_t vactive525 = 480) {
    programme.standard = standard == 1 ? hw::TvStandard::NtscM : hw::TvStandard::PalBG;
    board = std::make_unique<hw::Cx88Board>(hw::Cx88Board::Kind::Dvbt, rf, /*paced=*/true);
    board->set_picture(programme);
    std::vector<ks::SeedValue> seeds = {ks::seed_dword("BdaTunerType", 267), ks::seed_dword("TunerType", 267),
                                        ks::seed_dword("VideoStandard", standard),
                                        ks::seed_dword("Pll27", pll27 ? 1 : 0),
                                        ks::seed_dword("VActiveOdd525", vactive525),
                                        ks::seed_dword("VActiveEven525", vactive525)};
    ASSERT_EQ(start_device(*board, "osk88avs", osk88avs::DriverEntry, seeds), "");
    ASSERT_TRUE(handles.open(KSCATEGORY_VIDEO));
    filter = handles.filter;
  }
  void TearDown() override {
    handles.closeAll();
    if (board) {
      EXPECT_EQ(stop(*board, [this] { board->shut(); }), "");
    }
  }
  HANDLE pin(ULONG id, const std::vector<uint8_t>& format, DWORD* error = nullptr) {
    return handles.pin(id, format, error);
  }
  // `count` unscaled 720x480 frames of pin `p`, each equal to the source's frame it names.
  void expect_source_frames(HANDLE p, size_t count) {
    const auto frames = capture(p, 720 * 480 * 2, count);
    ASSERT_EQ(frames.size(), count);
    for (const Frame& f : frames) {
      const auto m = hw::AnalogSource::read_marks(f.data.data(), 720);
      ASSERT_TRUE(m);
      EXPECT_EQ(f.data, hw::AnalogSource::render_frame(programme, m->frame));
    }
  }
  // Runs the pin with `queued` buffers in flight and returns the first `count` frames.
  std::vector<Frame> capture(HANDLE p, size_t size, size_t count, size_t queued = 3) {
    bool ok = false;
    auto out = drvtesting::capture_frames(p, size, count, &ok, queued);
    EXPECT_TRUE(ok) << "the capture stopped after " << out.size() << " frames";
    return out;
  }
};

// One picture line as YUY2 luma for the mark reader: Y from RGB24 (B, G, R) or RGB555.
std::vector<uint8_t> luma_line(const uint8_t* line, int width, uint32_t bits) {
  std::vector<uint8_t> y(size_t(width) * 2, 128);
  for (int x = 0; x < width; ++x) {
    int r, g, b;
    if (bits == 16) {
      const uint16_t w = uint16_t(line[2 * x] | line[2 * x + 1] << 8);
      r = (w >> 10 & 31) << 3, g = (w >> 5 & 31) << 3, b = (w & 31) << 3;
    } else {
      b = line[3 * x], g = line[3 * x + 1], r = line[3 * x + 2];
    }
    y[size_t(x) * 2] = uint8_t((299 * r + 587 * g + 114 * b) / 1000);
  }
  return y;
}

// The rows of a captured picture top first, each as YUY2 (luma only for RGB).
std::vector<std::vector<uint8_t>> rows_top_first(const Frame& f, int32_t w, int32_t h, uint32_t bits, bool yuy2) {
  const uint32_t stride = (uint32_t(w) * bits + 31) / 32 * 4, lines = uint32_t(h < 0 ? -h : h);
  const bool topDown = h < 0 || yuy2;
  std::vector<std::vector<uint8_t>> rows;
  for (uint32_t r = 0; r < lines; ++r) {
    const uint8_t* line = f.data.data() + size_t(topDown ? r : lines - 1 - r) * stride;
    rows.push_back(yuy2 ? std::vector<uint8_t>(line, line + size_t(w) * 2) : luma_line(line, w, bits));
  }
  return rows;
}

// ffmpeg's conversion of a YUY2 picture to `pix_fmt`, top line first.
std::vector<uint8_t> ffmpeg_convert(const std::vector<uint8_t>& yuy2, int w, int h, const char* pixFmt) {
  vantra::testing::TempDir dir;
  const auto in = dir / "in.yuv", out = dir / "out.raw";
  vantra::testing::write_file(in, yuy2);
  const std::string cmd = "ffmpeg -loglevel error -y -f rawvideo -pix_fmt yuyv422 -s " + std::to_string(w) + "x" +
                          std::to_string(h) + " -i " + vantra::testing::shell_quote(in.string()) +
                          " -f rawvideo -pix_fmt " + pixFmt + " " + vantra::testing::shell_quote(out.string());
  if (vantra::testing::run(cmd) != 0) return {};
  return vantra::testing::read_file(out);
}

// Every offered format and size puts each source line where it belongs: the row's marks name
// the frame line (rows of both fields interleaved, or the first field's alone) and one frame.
TEST_F(AnalogCapture, EveryRangePutsTheSourceLinesWhereTheyBelong) {
  // The decoder's own clock: its active line (734 samples) is the source's whole line, so
  // scaled pictures show the whole width.
  ASSERT_NO_FATAL_FAILURE(start(1, /*pll27=*/false));
  struct Case {
    GUID subtype;
    int32_t w, h;
    uint16_t bits;
    uint32_t compression;
  } cases[] = {
      {cx88::KSDATAFORMAT_SUBTYPE_YUY2, 720, -480, 16, kYuy2},  {cx88::KSDATAFORMAT_SUBTYPE_YUY2, 360, 240, 16, kYuy2},
      {cx88::KSDATAFORMAT_SUBTYPE_YUY2, 80, 60, 16, kYuy2},     {cx88::KSDATAFORMAT_SUBTYPE_RGB24, 720, 480, 24, 0},
      {cx88::KSDATAFORMAT_SUBTYPE_RGB24, 320, -240, 24, 0},     {cx88::KSDATAFORMAT_SUBTYPE_RGB555, 640, 480, 16, 0},
      {cx88::KSDATAFORMAT_SUBTYPE_RGB555, 162, 120, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + std::to_string(c.bits));
    const auto format = video_format(c.subtype, c.w, c.h, c.bits, c.compression, 333667);
    HANDLE p = pin(kVideoPin, format);
    ASSERT_NE(p, nullptr);
    const uint32_t lines = uint32_t(c.h < 0 ? -c.h : c.h);
    const bool both = lines > 240;
    const auto frames = capture(p, reinterpret_cast<const KSDATAFORMAT*>(format.data())->SampleSize, 3);
    ASSERT_EQ(frames.size(), 3u);
    int64_t lastFrame = -1;
    for (const Frame& f : frames) {
      EXPECT_EQ(f.head.DataUsed, reinterpret_cast<const KSDATAFORMAT*>(format.data())->SampleSize);
      EXPECT_EQ(f.head.Duration, 333667);
      const auto rows = rows_top_first(f, c.w, c.h, c.bits, c.compression == kYuy2);
      const auto first = hw::AnalogSource::read_marks(rows[0].data(), c.w);
      ASSERT_TRUE(first);
      EXPECT_GT(int64_t(first->frame), lastFrame);  // frames arrive in order
      lastFrame = first->frame;
      for (uint32_t r = 0; r < lines; ++r) {
        const auto m = hw::AnalogSource::read_marks(rows[r].data(), c.w);
        ASSERT_TRUE(m) << "row " << r;
        // A scaled picture takes the source line nearest above its own position.
        const int expected = both ? int(r) : int(uint64_t(r) * 240 / lines) * 2;
        ASSERT_EQ(m->line, expected) << "row " << r;
        ASSERT_EQ(m->field, both ? int(r % 2) : 0) << "row " << r;
        ASSERT_EQ(m->frame, first->frame) << "row " << r;
      }
    }
    ks::user::CloseHandle(p);
    handles.pins.pop_back();
  }
}

// Unscaled on the 27 MHz clock: the YUY2 frame is the source's frame byte for byte (fields
// interleaved), the RGB24 frame is ffmpeg's conversion of it (bottom-up rows).
TEST_F(AnalogCapture, UnscaledFramesEqualTheSourceAndFfmpegConversion) {
  ASSERT_NO_FATAL_FAILURE(start(1, /*pll27=*/true));
  {
    const auto format = video_format(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 720, -480, 16, kYuy2, 333667);
    HANDLE p = pin(kVideoPin, format);
    ASSERT_NE(p, nullptr);
    for (const Frame& f : capture(p, 691200, 4)) {
      const auto m = hw::AnalogSource::read_marks(f.data.data(), 720);
      ASSERT_TRUE(m);
      const auto want = hw::AnalogSource::render_frame(programme, m->frame);
      ASSERT_EQ(f.data, want) << "frame " << m->frame;
    }
    ks::user::CloseHandle(p);
    handles.pins.pop_back();
  }
  if (!vantra::testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const auto format = video_format(cx88::KSDATAFORMAT_SUBTYPE_RGB24, 720, 480, 24, 0, 333667);
  DWORD error = 0;
  HANDLE p = pin(kVideoPin, format, &error);
  ASSERT_NE(p, nullptr) << error;
  const auto frames = capture(p, 1036800, 2);
  ASSERT_EQ(frames.size(), 2u);
  for (const Frame& f : frames) {
    const auto rows = rows_top_first(f, 720, 480, 24, false);
    const auto m = hw::AnalogSource::read_marks(rows[0].data(), 720);
    ASSERT_TRUE(m);
    const auto ref = ffmpeg_convert(hw::AnalogSource::render_frame(programme, m->frame), 720, 480, "bgr24");
    ASSERT_EQ(ref.size(), 1036800u);
    int worst = 0;
    for (int r = 0; r < 480; ++r) {
      const uint8_t* got = f.data.data() + size_t(479 - r) * 2160;  // bottom-up
      for (int x = 0; x < 2160; ++x) worst = std::max(worst, std::abs(int(got[x]) - int(ref[size_t(r) * 2160 + x])));
    }
    EXPECT_LE(worst, 3) << "frame " << m->frame;
  }
}

// A PAL-B programme runs at 25 frames a second with 576 lines; a 10 fps request on NTSC keeps
// every third source frame.
TEST_F(AnalogCapture, PalFramesAndTheRequestedRate) {
  ASSERT_NO_FATAL_FAILURE(start(0x10, /*pll27=*/true));
  const auto format = video_format(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 720, -576, 16, kYuy2, 400000);
  HANDLE p = pin(kVideoPin, format);
  ASSERT_NE(p, nullptr);
  uint32_t last = 0;
  bool firstFrame = true;
  for (const Frame& f : capture(p, 720 * 576 * 2, 3)) {
    EXPECT_EQ(f.head.Duration, 400000);
    const auto m = hw::AnalogSource::read_marks(f.data.data(), 720);
    ASSERT_TRUE(m);
    EXPECT_EQ(f.data, hw::AnalogSource::render_frame(programme, m->frame));
    if (!firstFrame) {
      EXPECT_EQ(m->frame, last + 1);
    }
    last = m->frame;
    firstFrame = false;
  }
}

// The chip loses its set-up and SRAM channels in low power: back in D0 the driver sets them up
// again, so the video and VBI channels start (the model refuses a channel without its SRAM)
// and frames and VBI fields arrive as before.
TEST_F(AnalogCapture, LowPowerAndBackTheChannelsCaptureAgain) {
  ASSERT_NO_FATAL_FAILURE(start(1, /*pll27=*/true));
  EXPECT_EQ(board->sram_faults(), 0u);
  const auto format = video_format(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 720, -480, 16, kYuy2, 333667);
  HANDLE v = pin(kVideoPin, format);
  HANDLE b = pin(kVbiPin, vbi_format(1, true));
  ASSERT_TRUE(v && b);
  const size_t vbiSize = cx88::VbiHeaderFor(1, true).BufferSize;
  ASSERT_EQ(capture(v, 720 * 480 * 2, 1).size(), 1u);
  ASSERT_EQ(drv->set_power(dev, PowerDeviceD3), STATUS_SUCCESS);
  // The SRAM's tables and the registers pointing at them are gone (the model keeps its
  // register file: clear them as the chip would).
  for (uint32_t r : {0x3000C0u, 0x300100u, 0x300140u, 0x180044u, 0x180048u, 0x3000CCu, 0x30010Cu, 0x30014Cu,
                     0x180104u, 0x180108u, 0x31016Cu})
    board->write({0, 0, r, 4}, 0);
  ASSERT_EQ(drv->set_power(dev, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(board->reg(0x31016C) & 0x02000000, 0x02000000u);  // the start-up sequence ran again
  ASSERT_NO_FATAL_FAILURE(expect_source_frames(v, 2));
  EXPECT_EQ(capture(b, vbiSize, 2).size(), 2u);
  EXPECT_EQ(board->sram_faults(), 0u);
}

// The sound's capture channel set up while the sound runs takes its own command block: a
// video capture started afterwards still finds its SRAM channel (before, the sound's set-up
// pointed the video channel's command block at the sound's table).
TEST_F(AnalogCapture, VideoStartedWhileTheSoundRunsCaptures) {
  ASSERT_NO_FATAL_FAILURE(start(1, /*pll27=*/true));
  HANDLE a = pin(kAudioPin, wave_format(2, 48000, 16));
  ASSERT_NE(a, nullptr);
  std::vector<std::unique_ptr<Buffer>> sound;
  ASSERT_EQ(ks::user::SetPinState(a, KSSTATE_PAUSE), STATUS_SUCCESS);
  for (int i = 0; i < 8; ++i) {
    sound.push_back(std::make_unique<Buffer>(1920));
    ASSERT_TRUE(sound.back()->req.Submit(a, true, &sound.back()->head));
  }
  ASSERT_EQ(ks::user::SetPinState(a, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(sound.front()->req.Wait(60000), STATUS_SUCCESS);
  EXPECT_EQ(board->reg(0x180144), 0x184AA0u);  // the sound's table in its own command block
  EXPECT_EQ(board->reg(0x180044), 0x180380u);  // the video channel's left alone
  HANDLE v = pin(kVideoPin, video_format(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 720, -480, 16, kYuy2, 333667));
  ASSERT_NE(v, nullptr);
  ASSERT_NO_FATAL_FAILURE(expect_source_frames(v, 2));
  EXPECT_EQ(board->sram_faults(), 0u);
  EXPECT_EQ(ks::user::SetPinState(a, KSSTATE_STOP), STATUS_SUCCESS);
  for (size_t i = 1; i < sound.size(); ++i) {  // the first one was taken above
    const NTSTATUS st = sound[i]->req.Wait(60000);
    EXPECT_TRUE(st == STATUS_CANCELLED || st == STATUS_SUCCESS) << st;
  }
}

TEST_F(AnalogCapture, TenFramesASecondKeepEveryThirdFrame) {
  ASSERT_NO_FATAL_FAILURE(start(1, /*pll27=*/false));
  const auto format = video_format(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 360, 240, 16, kYuy2, 1000000);
  HANDLE p = pin(kVideoPin, format);
  ASSERT_NE(p, nullptr);
  std::vector<uint32_t> numbers;
  for (const Frame& f : capture(p, 360 * 240 * 2, 5)) {
    EXPECT_EQ(f.head.Duration, 1000000);
    const auto m = hw::AnalogSource::read_marks(f.data.data(), 360);
    ASSERT_TRUE(m);
    numbers.push_back(m->frame);
  }
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 3) << i;
}

// With VActive 478 the decoder delivers 239 lines a field: the last two lines of the frame are
// painted black by the driver and every other line is the source's.
TEST_F(AnalogCapture, ShortFieldsLeaveTheLastTwoLinesBlack) {
  ASSERT_NO_FATAL_FAILURE(start(1, /*pll27=*/true, /*vactive525=*/478));
  const auto format = video_format(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 720, -480, 16, kYuy2, 333667);
  HANDLE p = pin(kVideoPin, format);
  ASSERT_NE(p, nullptr);
  for (const Frame& f : capture(p, 691200, 2)) {
    const auto m = hw::AnalogSource::read_marks(f.data.data(), 720);
    ASSERT_TRUE(m);
    const auto want = hw::AnalogSource::render_frame(programme, m->frame);
    EXPECT_TRUE(std::equal(f.data.begin(), f.data.begin() + 478 * 1440, want.begin()));
    for (size_t i = 478 * 1440; i < f.data.size(); i += 2) {
      ASSERT_EQ(f.data[i], 16) << i;
      ASSERT_EQ(f.data[i + 1], 128) << i;
    }
  }
}

// Frames that find no buffer are lost to user mode; the next buffer says so with the
// discontinuity flag.
TEST_F(AnalogCapture, AGapWithoutBuffersIsFlaggedOnTheNextFrame) {
  ASSERT_NO_FATAL_FAILURE(start(1, /*pll27=*/false));
  const auto format = video_format(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 360, 240, 16, kYuy2, 333667);
  HANDLE p = pin(kVideoPin, format);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
  const uint64_t from = board->fields_run();
  for (int i = 0; i < 6000 && board->fields_run() < from + 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(board->fields_run(), from + 6);
  // Three buffers at once: the first tells of the gap, the others follow without one.
  Buffer b(360 * 240 * 2), c(360 * 240 * 2), d(360 * 240 * 2);
  for (Buffer* x : {&b, &c, &d}) ASSERT_TRUE(x->req.Submit(p, true, &x->head));
  for (Buffer* x : {&b, &c, &d}) ASSERT_EQ(x->req.Wait(60000), STATUS_SUCCESS);
  EXPECT_TRUE(b.head.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY);
  EXPECT_FALSE(c.head.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY);
  EXPECT_FALSE(d.head.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY);
  EXPECT_EQ(ks::user::SetPinState(p, KSSTATE_STOP), STATUS_SUCCESS);
}

// Formats user mode may not set: a picture wider than 2.1 times its height, height 0, time
// per frame 0, an image size that is not the picture's, a size off the granularity, a VBI
// header of the other clock; and a second video pin.
TEST_F(AnalogCapture, FormatsOutsideTheRangesAreRefused) {
  ASSERT_NO_FATAL_FAILURE(start(1, /*pll27=*/true));
  const GUID yuy2 = cx88::KSDATAFORMAT_SUBTYPE_YUY2;
  struct Case {
    const char* what;
    std::vector<uint8_t> format;
  } cases[] = {
      {"720x240 bottom-up", video_format(yuy2, 720, 240, 16, kYuy2, 333667)},
      {"height 0", video_format(yuy2, 720, 0, 16, kYuy2, 333667)},
      {"time per frame 0", video_format(yuy2, 720, -480, 16, kYuy2, 0)},
      {"722 wide", video_format(yuy2, 722, -480, 16, kYuy2, 333667)},
      {"larger than the range", video_format(yuy2, 768, -576, 16, kYuy2, 333667)},
      {"VBI of the 28 MHz clock", vbi_format(1, false)},
  };
  std::vector<uint8_t> badSize = video_format(yuy2, 720, -480, 16, kYuy2, 333667);
  const uint32_t wrong = 1000;
  std::memcpy(badSize.data() + 64 + 48 + 20, &wrong, 4);  // biSizeImage
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pin(c.what[0] == 'V' ? kVbiPin : kVideoPin, c.format), nullptr);
  }
  EXPECT_EQ(pin(kVideoPin, badSize), nullptr);
  // 720 x 240 top-down fits the width-to-height rule; one video pin at a time.
  HANDLE a = pin(kVideoPin, video_format(yuy2, 720, -240, 16, kYuy2, 333667));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(pin(kVideoPin, video_format(yuy2, 360, 240, 16, kYuy2, 333667)), nullptr);
}

// Each streaming pin's allocator framing as read through the KS view once the pin exists:
// the video and VBI pins ask for eight buffers of exactly their format's frame, the PCM pin
// for its declared 25 buffers of one block, the TS output for eight buffers of the 80 lines
// of 752 bytes the port fills, in the memory its copy names.
TEST_F(AnalogCapture, PinsAskForBuffersOfTheirFrames) {
  ASSERT_NO_FATAL_FAILURE(start(1, /*pll27=*/false));
  drvtesting::FilterHandles ts;
  ASSERT_TRUE(ts.open(drvtesting::kTsCaptureCategory));
  const ULONG vbiBytes = cx88::VbiHeaderFor(1, false).BufferSize;
  constexpr ULONG kPreferInPlace = 0x80000002;
  struct Case {
    const char* name;
    drvtesting::FilterHandles* on;
    ULONG id;
    std::vector<uint8_t> format;
    ULONG flags, memoryFlags, frames;
    KS_FRAMING_RANGE physical, frame;
  };
  const Case cases[] = {
      {"video", &handles, kVideoPin, video_format(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 720, -480, 16, kYuy2, 333667),
       kPreferInPlace, 0, 8, {691200, 691200, 0}, {691200, 691200, 0}},
      {"vbi", &handles, kVbiPin, vbi_format(1, false), kPreferInPlace, 0, 8, {vbiBytes, vbiBytes, 0},
       {vbiBytes, vbiBytes, 0}},
      {"pcm", &handles, kAudioPin, wave_format(2, 48000, 16), kPreferInPlace, 0, 25, {0, 0xFFFFFFFF, 1},
       {1920, 1920, 1}},
      {"ts", &ts, 1, drvtesting::ts_format(60160), 2, 8, 8, {60160, 60160, 0}, {60160, 60160, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE p = c.on->pin(c.id, c.format);
    ASSERT_NE(p, nullptr);
    KSALLOCATOR_FRAMING_EX f{};
    ASSERT_TRUE(drvtesting::pin_framing(p, &f));
    const KS_FRAMING_ITEM& i = f.FramingItem[0];
    EXPECT_EQ(i.MemoryType, guid("4A6D5FC4-7895-11D1-B069-00A0C9063786"));
    EXPECT_EQ(i.Flags, c.flags);
    EXPECT_EQ(i.MemoryFlags, c.memoryFlags);
    EXPECT_EQ(i.Frames, c.frames);
    EXPECT_EQ(drvtesting::range_of(i.PhysicalRange), drvtesting::range_of(c.physical));
    EXPECT_EQ(drvtesting::range_of(i.FramingRange.Range), drvtesting::range_of(c.frame));
    c.on->close(p);
  }
  // The one-item form of the same framing.
  HANDLE again = handles.pin(kVbiPin, vbi_format(1, false));
  ASSERT_NE(again, nullptr);
  KSPROPERTY simple{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, KSPROPERTY_TYPE_GET};
  ULONG words[6] = {}, got = 0;
  ASSERT_EQ(KsSynchronousDeviceControl(again, IOCTL_KS_PROPERTY, &simple, sizeof simple, words, sizeof words, &got),
            S_OK);
  EXPECT_EQ(std::vector<ULONG>(words, words + 6), (std::vector<ULONG>{kPreferInPlace, 0, 8, vbiBytes, 0, 0}));
  ts.closeAll();
}

// The PCM pin: 48 kHz 16-bit stereo, 10 ms a buffer, each buffer a stretch of the programme's
// two tones (1000 Hz left, 1500 Hz right), consecutive where no discontinuity is flagged.
// Formats other than that one are refused.
TEST_F(AnalogCapture, PcmBuffersCarryTheProgrammesTones) {
  ASSERT_NO_FATAL_FAILURE(start(1, /*pll27=*/false));
  const auto wave = wave_format;
  EXPECT_EQ(pin(kAudioPin, wave(2, 44100, 16)), nullptr);
  EXPECT_EQ(pin(kAudioPin, wave(1, 48000, 16)), nullptr);
  HANDLE p = pin(kAudioPin, wave(2, 48000, 16));
  ASSERT_NE(p, nullptr);
  const auto buffers = capture(p, 1920, 40, 8);
  ASSERT_EQ(buffers.size(), 40u);
  constexpr int kPeriod = 96;  // both tones repeat after 96 samples
  int last = -1, contiguous = 0;
  for (size_t b = 0; b < buffers.size(); ++b) {
    const Frame& f = buffers[b];
    ASSERT_EQ(f.head.DataUsed, 1920u);
    EXPECT_EQ(f.head.Duration, 100000);
    int at = -1;
    std::vector<int16_t> want(960);
    for (int s = 0; s < kPeriod && at < 0; ++s) {
      hw::AnalogSource::pcm(programme, hw::AnalogSource::Listen::Stereo, uint64_t(s), want.data(), 480);
      if (std::memcmp(want.data(), f.data.data(), 1920) == 0) at = s;
    }
    ASSERT_GE(at, 0) << "buffer " << b << " is no stretch of the tones";
    if (last >= 0 && !(f.head.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY)) {
      EXPECT_EQ(at, (last + 480) % kPeriod) << "buffer " << b;
      ++contiguous;
    }
    last = at;
  }
  EXPECT_GE(contiguous, 30);
}

// libzvbi's raw decoder set to the VBI pin's format (sampling rate, lines, stride) slices
// what the programme sends out of the captured fields, on either sampling clock: the captions
// on line 21 of 525-line fields, the wide-screen signalling on line 23 of 625-line ones, both
// in the first field only (the second field's buffers slice to nothing); the teletext rows
// of 625-line fields at the 35.47 MHz sampling (the 27 MHz window of 1440 samples ends before a
// packet's last bits).
struct VbiCase {
  uint32_t standard;
  bool pll27;
};
struct AnalogVbi : AnalogCapture, ::testing::WithParamInterface<VbiCase> {};

TEST_P(AnalogVbi, FieldsSliceBackToWhatTheProgrammeSends) {
  const auto [standard, pll27] = GetParam();
  const bool is525 = standard == 1;
  ASSERT_NO_FATAL_FAILURE(start(standard, pll27));
  const cx88::KsVbiInfoHeader h = cx88::VbiHeaderFor(standard, pll27);
  HANDLE p = pin(kVbiPin, vbi_format(standard, pll27));
  ASSERT_NE(p, nullptr);
  const auto fields = capture(p, h.BufferSize, 16);
  ASSERT_EQ(fields.size(), 16u);
  vbi_raw_decoder rd;
  vbi_raw_decoder_init(&rd);
  rd.scanning = is525 ? 525 : 625;
  rd.sampling_format = VBI_PIXFMT_YUV420;
  rd.sampling_rate = int(h.SamplingFrequency);
  rd.bytes_per_line = int(h.StrideInBytes);
  rd.offset = int(std::lround(8.2e-6 * h.SamplingFrequency));
  rd.start[0] = int(h.StartLine);
  rd.start[1] = int(h.StartLine) + (is525 ? 263 : 313);
  rd.count[0] = rd.count[1] = int(h.EndLine - h.StartLine + 1);
  rd.interlaced = FALSE;
  rd.synchronous = TRUE;
  const unsigned service = is525 ? VBI_SLICED_CAPTION_525 : VBI_SLICED_WSS_625 | VBI_SLICED_TELETEXT_B;
  ASSERT_EQ(vbi_raw_decoder_add_services(&rd, service, 0) & service, service);
  int teletextLines = 0;
  // The caption pairs read, in runs: a field that found no buffer (a slow machine) loses its
  // pair, and the next buffer says so, so each run is checked on its own.
  std::vector<std::string> texts(1);
  int firstFields = 0;
  for (const Frame& f : fields) {
    ASSERT_EQ(f.head.DataUsed, h.BufferSize);
    if ((f.head.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) && !texts.back().empty()) texts.emplace_back();
    std::string& text = texts.back();
    EXPECT_EQ(f.head.Duration, is525 ? 166833 : 200000);
    std::vector<uint8_t> raw(f.data);
    raw.resize(raw.size() * 2, hw::AnalogSource::kVbiBlank);
    vbi_sliced sliced[48];
    const int n = vbi_raw_decode(&rd, raw.data(), sliced);
    if (f.head.TypeSpecificFlags != 1) {
      EXPECT_EQ(n, 0);
      continue;
    }
    ++firstFields;
    if (is525) {
      ASSERT_EQ(n, 1);
      EXPECT_EQ(sliced[0].line, 21u);
      text += char(sliced[0].data[0] & 0x7F);
      text += char(sliced[0].data[1] & 0x7F);
      continue;
    }
    // The WSS line, and a teletext packet on each of lines 7 on: libzvbi's Hamming and parity
    // decoding reads back the page address and the rows' text.
    int wss = 0;
    for (int k = 0; k < n; ++k) {
      if (sliced[k].id == VBI_SLICED_WSS_625) {
        ++wss;
        EXPECT_EQ(sliced[k].line, 23u);
        EXPECT_EQ(uint32_t(sliced[k].data[0] | sliced[k].data[1] << 8), uint32_t(programme.wss));
        continue;
      }
      ASSERT_TRUE(sliced[k].id & VBI_SLICED_TELETEXT_B) << sliced[k].id;
      const int row = int(sliced[k].line) - 7;
      ASSERT_TRUE(row >= 0 && size_t(row) < programme.teletext.size()) << sliced[k].line;
      const int mrag = vbi_unham16p(sliced[k].data);
      ASSERT_GE(mrag, 0);
      EXPECT_EQ(mrag & 7, 1);        // magazine 1
      EXPECT_EQ(mrag >> 3, row);     // the packet's row
      const int skip = row == 0 ? 10 : 2, width = row == 0 ? 32 : 40;
      std::string got;
      for (int c = 0; c < width; ++c) {
        const int ch = vbi_unpar8(sliced[k].data[skip + c]);
        ASSERT_GE(ch, 0) << "parity of character " << c;
        got += char(ch);
      }
      std::string want = programme.teletext[size_t(row)];
      want.resize(size_t(width), ' ');
      EXPECT_EQ(got, want);
      if (row == 0) {
        for (int b = 2; b < 10; ++b) EXPECT_EQ(vbi_unham8(sliced[k].data[b]), 0) << b;  // page 100, no flags
      }
      ++teletextLines;
    }
    EXPECT_EQ(wss, 1);
  }
  if (!is525 && !pll27) {
    EXPECT_EQ(teletextLines, firstFields * int(programme.teletext.size()));
  }
  vbi_raw_decoder_destroy(&rd);
  EXPECT_GE(firstFields, 7);
  if (is525) {
    for (const std::string& text : texts) {
      std::string sent;
      while (sent.size() < 4 * text.size()) sent += programme.captions + " ";  // padded to pairs
      EXPECT_NE(sent.find(text), std::string::npos) << text;
    }
    size_t longest = 0;
    for (const std::string& text : texts) longest = std::max(longest, text.size());
    EXPECT_GE(longest, 4u);
  }
}
INSTANTIATE_TEST_SUITE_P(Clocks, AnalogVbi,
                         ::testing::Values(VbiCase{1, false}, VbiCase{1, true}, VbiCase{0x10, false},
                                           VbiCase{0x10, true}));

}  // namespace
