// OskaVcap's capture and preview streams through the stream class and the KS view, on the
// Bt878 card model whose DMA processor runs the driver's master program field by field with
// the fields its capture path makes of the analog source's pattern: frames must equal those
// fields (both interleaved in frame mode, one field in field mode, RGB bottom-up), and the
// pattern's marks must name the frame and the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture_rig.h"
#include "cx88/capture_formats.h"
#include "pin_requests.h"
#include "stream_buffer.h"
#include "vantra/testing.h"
#include "drvcommon/frame_info.h"
#include "vcapbt/streams.h"

namespace {

using drvtesting::Buffer;
namespace vt = vantra::testing;
constexpr uint32_t kYuy2 = 0x32595559, kYvu9 = 0x39555659, kI420 = 0x30323449;
constexpr GUID kSubtypeYvu9 = guid("39555659-0000-0010-8000-00AA00389B71");
constexpr GUID kSubtypeI420 = guid("30323449-0000-0010-8000-00AA00389B71");

std::vector<uint8_t> video_format(const GUID& subtype, int32_t w, int32_t h, uint16_t bits, uint32_t compression,
                                  int64_t interval = 333667) {
  return cx88::VideoFormatBytes(subtype, w, h, bits, compression, interval);
}
std::vector<uint8_t> yuy2(int32_t w, int32_t h) { return video_format(cx88::KSDATAFORMAT_SUBTYPE_YUY2, w, h, 16, kYuy2); }

// A VBI format: its lines, samples a line and standard.
std::vector<uint8_t> vbi_format(uint32_t start, uint32_t end, uint32_t samples, uint32_t standard) {
  const uint32_t info[11] = {start, end, 28636363, 454, 900, 820, 5942, standard, samples, samples,
                             samples * (end - start + 1)};
  KSDATAFORMAT head{ULONG(64 + sizeof info), 0, info[10], 0, cx88::KSDATAFORMAT_TYPE_VBI,
                    cx88::KSDATAFORMAT_SUBTYPE_RAW8, cx88::KSDATAFORMAT_SPECIFIER_VBI};
  std::vector<uint8_t> out(64 + sizeof info);
  std::memcpy(out.data(), &head, sizeof head);
  std::memcpy(out.data() + 64, info, sizeof info);
  return out;
}

// A YUY2 format of one field a sample (VIDEOINFO2): the frame's bitmap, its interlace flags.
std::vector<uint8_t> fields_format(int32_t w, int32_t h, uint32_t interlace, int64_t interval = 200000) {
  const uint32_t image = uint32_t(w) * 2 * uint32_t(std::abs(h));
  std::vector<uint8_t> out(64 + 112);
  const KSDATAFORMAT head{ULONG(out.size()), 0, image, 0, cx88::KSDATAFORMAT_TYPE_VIDEO, cx88::KSDATAFORMAT_SUBTYPE_YUY2,
                          guid("F72A76A0-EB0A-11D0-ACE4-0000C0CC16BA")};
  std::memcpy(out.data(), &head, sizeof head);
  uint8_t* v = out.data() + 64;
  std::memcpy(v + 40, &interval, 8);
  std::memcpy(v + 48, &interlace, 4);
  const uint32_t aspect[2] = {4, 3};
  std::memcpy(v + 56, aspect, 8);
  const cx88::KsBitmapInfoHeader b{40, w, h, 1, 16, kYuy2, image, 0, 0, 0, 0};
  std::memcpy(v + 72, &b, sizeof b);
  return out;
}

// A pin's data-intersection request with the `index`th of the ranges `PinRanges` listed, as
// listed (ranges of any size, each 8-aligned in the list).
std::vector<uint8_t> listed_range_request(const std::vector<uint8_t>& ranges, ULONG pin, size_t index) {
  size_t at = sizeof(KSMULTIPLE_ITEM);
  for (size_t i = 0;; ++i) {
    ULONG size = 0;
    if (at + 4 > ranges.size()) return {};
    std::memcpy(&size, ranges.data() + at, 4);
    if (at + size > ranges.size()) return {};
    if (i < index) {
      at += (size + 7) & ~size_t(7);
      continue;
    }
    const KSP_PIN p{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, pin, 0};
    const KSMULTIPLE_ITEM items{ULONG(sizeof(KSMULTIPLE_ITEM) + size), 1};
    std::vector<uint8_t> req(sizeof p + sizeof items + size);
    std::memcpy(req.data(), &p, sizeof p);
    std::memcpy(req.data() + sizeof p, &items, sizeof items);
    std::memcpy(req.data() + sizeof p + sizeof items, ranges.data() + at, size);
    return req;
  }
}

struct Home {
  vantra::testing::TempHome home;
};

struct Streams : ::testing::Test, Home, vcapbt_test::CaptureRig {
  void SetUp() override {
    plug();
    ASSERT_EQ(start(1), "");
  }
  void TearDown() override { EXPECT_TRUE(unplug()); }
  // The buffer a frame of `lineBytes` lines must be: both fields' lines in turn, or the first
  // field's, written bottom-up when `bottomUp`.
  std::vector<uint8_t> expected(uint64_t frame, size_t lineBytes, bool both, bool bottomUp) {
    const auto a = card.video_field(frame, 0), b = card.video_field(frame, 1);
    std::vector<uint8_t> out;
    for (size_t i = 0; i * lineBytes < a.size(); ++i) {
      out.insert(out.end(), a.begin() + i * lineBytes, a.begin() + (i + 1) * lineBytes);
      if (both) out.insert(out.end(), b.begin() + i * lineBytes, b.begin() + (i + 1) * lineBytes);
    }
    if (lineBytes == 1440 && both) {
      // Unscaled YUY2 is the source's own frame.
      hw::AnalogProgramme p;
      return hw::AnalogSource::render_frame(p, frame);
    }
    if (bottomUp) {
      std::vector<uint8_t> flipped(out.size());
      const size_t lines = out.size() / lineBytes;
      for (size_t i = 0; i < lines; ++i)
        std::memcpy(flipped.data() + (lines - 1 - i) * lineBytes, out.data() + i * lineBytes, lineBytes);
      out.swap(flipped);
    }
    return out;
  }
};

TEST_F(Streams, CaptureFramesEqualTheSourceFields) {
  struct Case {
    const char* what;
    std::vector<uint8_t> format;
    int32_t w, h, bytes;
    bool both, bottomUp;
  } cases[] = {
      {"640 x 480 YUY2: both fields interleaved", yuy2(640, 480), 640, 480, 2, true, false},
      {"720 x 480 YUY2: the source's frames", yuy2(720, 480), 720, 480, 2, true, false},
      {"320 x 240 YUY2: the odd field alone", yuy2(320, 240), 320, 240, 2, false, false},
      {"320 x 240 RGB24: the odd field, bottom-up",
       video_format(cx88::KSDATAFORMAT_SUBTYPE_RGB24, 320, 240, 24, 0), 320, 240, 3, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE p = pin(0, c.format);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
    const size_t size = size_t(c.w) * c.h * c.bytes;
    std::vector<std::unique_ptr<Buffer>> bufs;
    for (int i = 0; i < 3; ++i) {
      bufs.push_back(std::make_unique<Buffer>(size));
      ASSERT_TRUE(bufs.back()->req.Submit(p, true, &bufs.back()->head.h));
    }
    // The program starts with empty slots: a slot takes a buffer once it has run, so buffer
    // i holds the frame after the first one played.
    const uint64_t first = card.fields_run() / 2;
    for (int f = 0; f < 3; ++f) frame();
    for (uint64_t i = 0; i < 2; ++i) {
      Buffer& b = *bufs[i];
      ASSERT_EQ(b.req.Wait(), STATUS_SUCCESS);
      EXPECT_EQ(b.head.h.DataUsed, size);
      const auto want = expected(first + i + 1, size_t(c.w) * c.bytes, c.both, c.bottomUp);
      ASSERT_EQ(want.size(), size);
      size_t at = 0;
      while (at < size && want[at] == b.data[at]) ++at;
      EXPECT_EQ(at, size) << "buffer " << i << " differs from byte " << at;
      EXPECT_FALSE(b.head.h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY);
      EXPECT_EQ(b.head.h.Duration, 333667);
      if (c.bytes == 2) {
        // The pattern's marks: line 1 of the buffer is frame line 1 (both fields) or 2.
        const auto marks = hw::AnalogSource::read_marks(b.data.data() + size_t(c.w) * 2, c.w);
        ASSERT_TRUE(marks.has_value());
        EXPECT_EQ(marks->line, c.both ? 1 : 2);
        EXPECT_EQ(marks->frame, uint32_t(first + i + 1));
      }
    }
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(bufs[2]->req.Wait(), STATUS_CANCELLED);
    ks::user::CloseHandle(p);
  }
}

TEST_F(Streams, StopWhileStreamingCancelsAndARestartCapturesAgain) {
  HANDLE p = pin(0, yuy2(640, 480));
  ASSERT_NE(p, nullptr);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
    Buffer a(640 * 480 * 2), b(640 * 480 * 2), c(640 * 480 * 2);
    ASSERT_TRUE(a.req.Submit(p, true, &a.head.h));
    ASSERT_TRUE(b.req.Submit(p, true, &b.head.h));
    ASSERT_TRUE(c.req.Submit(p, true, &c.head.h));
    const uint64_t first = card.fields_run() / 2;
    frame();
    frame();
    ASSERT_EQ(a.req.Wait(), STATUS_SUCCESS);
    EXPECT_TRUE(a.data == expected(first + 1, 1280, true, false));
    // Paused halfway through a frame: the two buffers in the slots go back to the queue,
    // the older first, so the next run fills b with the next frame and c after it.
    card.run_field();
    KeFlushQueuedDpcs();
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_PAUSE), STATUS_SUCCESS);
    card.run_field();  // the even field passes the stopped processor
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
    const uint64_t again = card.fields_run() / 2;
    frame();
    ASSERT_EQ(b.req.Wait(5000), STATUS_SUCCESS) << "b did not come back first";
    EXPECT_TRUE(b.data == expected(again, 1280, true, false));
    card.run_field();
    KeFlushQueuedDpcs();
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(c.req.Wait(), STATUS_CANCELLED);
    EXPECT_EQ(card.reg(0, 0x10C) & 3, 0u) << "the processor is stopped";
    EXPECT_EQ(card.reg(0, 0xDC) & 3, 0u) << "the fields' capture is off";
    if (card.fields_run() % 2) card.run_field();  // the next round starts at an odd field
  }
  ks::user::CloseHandle(p);
}

// Buffers handed round again, now at the same place, now moved on in their memory (other
// pages, or the same pages cut elsewhere): each frame lands in its buffer's bytes and nowhere
// else, so a program built for the pages a buffer had before is never used for pages it has
// not.
TEST_F(Streams, BuffersHandedRoundAgainFillTheirOwnBytes) {
  constexpr size_t kSize = 640 * 480 * 2, kRoom = 2 * 4096;
  HANDLE p = pin(0, yuy2(640, 480));
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
  Buffer a(kSize + kRoom), b(kSize + kRoom);
  Buffer* bufs[2] = {&a, &b};
  // Where a buffer's frame starts in its memory, submission by submission (the last ones at
  // other places in a cache line: the lines the card draws from follow their copies).
  const size_t places[] = {4096, 4096, 4160, 4160, 0, 4096, 4132, 4104, 4096};
  const auto submit = [&](Buffer& x, size_t at) {
    std::fill(x.data.begin(), x.data.end(), 0xEE);
    x.head.h.Data = x.data.data() + at;
    x.head.h.FrameExtent = ULONG(kSize);
    x.head.h.DataUsed = 0;
    return x.req.Submit(p, true, &x.head.h);
  };
  ASSERT_TRUE(submit(a, places[0]));
  ASSERT_TRUE(submit(b, places[0]));
  const uint64_t first = card.fields_run() / 2;
  frame();  // the slots take a
  for (size_t k = 0; k < 2 * std::size(places); ++k) {
    SCOPED_TRACE(k);
    frame();
    Buffer& x = *bufs[k % 2];
    const size_t at = places[k / 2];
    ASSERT_EQ(x.req.Wait(5000), STATUS_SUCCESS);
    ASSERT_EQ(x.head.h.DataUsed, kSize);
    const auto want = expected(first + k + 1, 1280, true, false);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), x.data.begin() + ptrdiff_t(at)));
    EXPECT_TRUE(std::all_of(x.data.begin(), x.data.begin() + ptrdiff_t(at), [](uint8_t v) { return v == 0xEE; }));
    EXPECT_TRUE(std::all_of(x.data.begin() + ptrdiff_t(at + kSize), x.data.end(), [](uint8_t v) { return v == 0xEE; }));
    if (k / 2 + 1 < std::size(places)) {
      ASSERT_TRUE(submit(x, places[k / 2 + 1]));
    }
  }
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_STOP), STATUS_SUCCESS);
  ks::user::CloseHandle(p);
}

TEST_F(Streams, AFieldWithoutABufferIsADropAndTheNextBufferADiscontinuity) {
  HANDLE p = pin(0, yuy2(320, 240));
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
  frame();  // nothing queued: a drop
  Buffer b(320 * 240 * 2);
  ASSERT_TRUE(b.req.Submit(p, true, &b.head.h));
  const uint64_t taken = card.fields_run() / 2;
  frame();  // the slot takes the buffer
  frame();  // and fills it; nothing queued after it: another drop
  ASSERT_EQ(b.req.Wait(), STATUS_SUCCESS);
  EXPECT_TRUE(b.data == card.video_field(taken + 1, 0));
  EXPECT_TRUE(b.head.h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY);
  struct alignas(8) Dropped {
    KSPROPERTY p;
    LONGLONG picture, drops;
    ULONG average, pad;
  } in{}, out{};
  in.p = {guid("C6E13344-30AC-11D0-A18C-00A0C9118956"), 0, KSPROPERTY_TYPE_GET};
  ULONG got = 0;
  ASSERT_EQ(KsSynchronousDeviceControl(p, IOCTL_KS_PROPERTY, &in, sizeof in, &out, sizeof out, &got), S_OK);
  EXPECT_EQ(got, 48u);
  EXPECT_EQ(out.drops, 2);
  EXPECT_EQ(out.picture, 3) << "the two drops and the frame";
  EXPECT_EQ(out.average, 320u * 240 * 2);
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_STOP), STATUS_SUCCESS);
  ks::user::CloseHandle(p);
}

// A buffer with room for the frame information (video or VBI) after its header.
template <class Info>
struct InfoBuffer {
  struct alignas(8) Head {
    KSSTREAM_HEADER h;
    Info info;
  } head{};
  std::vector<uint8_t> data;
  ks::user::StreamRequest req;
  explicit InfoBuffer(size_t size) : data(size, 0xEE) {
    head.h.Size = sizeof head;
    head.h.FrameExtent = ULONG(size);
    head.h.Data = data.data();
  }
};
using VbiBuffer = InfoBuffer<drvcommon::VbiFrameInfo>;
using VideoBuffer = InfoBuffer<drvcommon::FrameInfo>;

TEST_F(Streams, VbiLinesOfBothFieldsBesideTheVideo) {
  HANDLE vbi = pin(2, vbi_format(10, 21, 1600, 1));
  HANDLE video = pin(0, yuy2(640, 480));
  ASSERT_NE(vbi, nullptr);
  ASSERT_NE(video, nullptr);
  ASSERT_EQ(ks::user::SetPinState(vbi, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(ks::user::SetPinState(video, KSSTATE_RUN), STATUS_SUCCESS);
  VbiBuffer a(19200), b(19200), c(19200);
  Buffer v(640 * 480 * 2);
  for (VbiBuffer* x : {&a, &b, &c}) ASSERT_TRUE(x->req.Submit(vbi, true, &x->head.h));
  ASSERT_TRUE(v.req.Submit(video, true, &v.head.h));
  // The VBI slots skip the lines of the first frame, then take a buffer a field.
  const uint64_t first = card.fields_run() / 2;
  frame();
  frame();
  ASSERT_EQ(a.req.Wait(), STATUS_SUCCESS);
  ASSERT_EQ(b.req.Wait(), STATUS_SUCCESS);
  ASSERT_EQ(v.req.Wait(), STATUS_SUCCESS);
  EXPECT_TRUE(a.data == card.vbi_field(first + 1, 0));
  EXPECT_TRUE(b.data == card.vbi_field(first + 1, 1));
  EXPECT_TRUE(v.data == expected(first + 1, 1280, true, false)) << "the video after the VBI lines";
  EXPECT_EQ(a.head.h.DataUsed, 19200u);
  // The first buffer after the start carries the VBI information and the tuner record.
  EXPECT_EQ(a.head.info.dwFrameFlags & 0x33, 0x31u);
  EXPECT_EQ(b.head.info.dwFrameFlags & 0x33, 0x02u);
  EXPECT_EQ(a.head.info.dwSamplingFrequency, 28636363u);
  uint32_t startLine = 0;
  std::memcpy(&startLine, a.head.info.VBIInfoHeader, 4);
  EXPECT_EQ(startLine, 10u);
  ASSERT_EQ(ks::user::SetPinState(vbi, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(c.req.Wait(), STATUS_CANCELLED);
  ks::user::SetPinState(video, KSSTATE_STOP);
  ks::user::CloseHandle(vbi);
  ks::user::CloseHandle(video);
}

TEST_F(Streams, FifteenFramesASecondCaptureAlternateFrames) {
  HANDLE p = pin(0, video_format(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 320, 240, 16, kYuy2, 666667));
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
  Buffer a(320 * 240 * 2), b(320 * 240 * 2);
  ASSERT_TRUE(a.req.Submit(p, true, &a.head.h));
  ASSERT_TRUE(b.req.Submit(p, true, &b.head.h));
  const uint64_t first = card.fields_run() / 2;
  for (int f = 0; f < 4; ++f) frame();
  ASSERT_EQ(a.req.Wait(), STATUS_SUCCESS);
  ASSERT_EQ(b.req.Wait(), STATUS_SUCCESS);
  EXPECT_TRUE(a.data == card.video_field(first + 1, 0));
  EXPECT_TRUE(b.data == card.video_field(first + 3, 0)) << "the frame between is not wanted";
  EXPECT_FALSE(b.head.h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) << "a skipped frame is no drop";
  EXPECT_EQ(b.head.h.Duration, 666667);
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_STOP), STATUS_SUCCESS);
  ks::user::CloseHandle(p);
}

// Pins opened with a format each: whether each opens.
struct OpenCase {
  const char* what;
  ULONG pin;
  std::vector<uint8_t> format;
  bool opens;
};
void expect_opens(vcapbt_test::CaptureRig& rig, const std::vector<OpenCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE p = rig.pin(c.pin, c.format);
    EXPECT_EQ(p != nullptr, c.opens);
    if (p) ks::user::CloseHandle(p);
  }
}

TEST_F(Streams, FormatsTheBoardCannotDeliverAreRefused) {
  expect_opens(*this, {
      {"height 0", 0, yuy2(320, 0), false},
      {"width 0", 0, yuy2(0, 240), false},
      {"wider than the input", 0, yuy2(800, 480), false},
      {"taller than an NTSC frame", 0, yuy2(720, 576), false},
      {"smaller than the smallest output", 0, yuy2(40, 30), false},
      {"YUY2 at 24 bits", 0, video_format(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 320, 240, 24, kYuy2), false},
      {"a video format on the analog input", 3, yuy2(320, 240), false},
      {"VBI of 625 lines on NTSC", 2, vbi_format(7, 24, 2000, 0x10), false},
      {"VBI at another sample count", 2, vbi_format(10, 21, 1440, 1), false},
      {"a video format on the VBI pin", 2, yuy2(320, 240), false},
      {"720 x 480 YUY2", 0, yuy2(720, 480), true},
      {"a top-down 320 x 240 RGB555", 1, video_format(cx88::KSDATAFORMAT_SUBTYPE_RGB555, 320, -240, 16, 0), true},
  });
}

TEST_F(Streams, CaptureAndPreviewShareTheFieldsOnlyInFieldMode) {
  HANDLE capture = pin(0, yuy2(640, 480));
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(pin(1, yuy2(320, 240)), nullptr) << "a frame-mode capture takes both video slots";
  ks::user::CloseHandle(capture);
  capture = pin(0, yuy2(320, 240));  // made before the preview pin
  drvtesting::PinPair both(capture, pin(1, yuy2(320, 240)), 320 * 240 * 2);
  ASSERT_EQ(both.run(), "");
  const uint64_t first = card.fields_run() / 2;
  frame();
  frame();
  ASSERT_EQ(both.a.req.Wait(), STATUS_SUCCESS);
  ASSERT_EQ(both.b.req.Wait(), STATUS_SUCCESS);
  EXPECT_TRUE(both.a.data == card.video_field(first + 1, 0));
  EXPECT_TRUE(both.b.data == card.video_field(first + 1, 1));
}

// ffmpeg's conversion of a raw picture from one pixel format to another, its chroma averaged
// over the samples it replaces; empty when ffmpeg fails.
std::vector<uint8_t> ffmpeg_convert(const std::vector<uint8_t>& in, int w, int h, const char* from, const char* to) {
  vt::TempDir dir;
  vt::write_file(dir / "in.raw", in);
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  const std::string cmd = "ffmpeg -v error -f rawvideo -pix_fmt " + std::string(from) + " -s " + size + " -i " +
                          vt::shell_quote((dir / "in.raw").string()) + " -sws_flags area -f rawvideo -pix_fmt " + to +
                          " -y " + vt::shell_quote((dir / "out.raw").string());
  if (vt::run(cmd) != 0) return {};
  return vt::read_file(dir / "out.raw");
}

// Planar captures (luma, then I420's U and V planes or YVU9's V and U planes) against ffmpeg's
// conversion of the same picture: the source's own frame for 720 x 480 in frame mode, the
// field the capture path makes (its planes as they leave the chip's FIFOs, 4:2:2 or 4:1:1)
// for 320 x 240 in field mode. Luma is the picture's; the chroma of a line the program keeps
// is within 2 of ffmpeg's mean over the lines it stands for (the pattern's chroma ramps
// change by less than 2 across four frame lines), so a plane in the wrong place, order or
// line step shows.
TEST_F(Streams, PlanarFramesEqualFfmpegsConversionOfTheSamePicture) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  struct Case {
    const char* what;
    GUID subtype;
    uint32_t fourcc;
    uint16_t bits;
    int w, h, ratio;  // luma to chroma, across and down
    bool frame;
  } cases[] = {
      {"I420 720 x 480: both fields, as yuv420p", kSubtypeI420, kI420, 12, 720, 480, 2, true},
      {"YVU9 720 x 480: both fields, as yuv410p", kSubtypeYvu9, kYvu9, 9, 720, 480, 4, true},
      {"I420 320 x 240: the odd field's yuv422p as yuv420p", kSubtypeI420, kI420, 12, 320, 240, 2, false},
      {"YVU9 320 x 240: the odd field's yuv411p as yuv410p", kSubtypeYvu9, kYvu9, 9, 320, 240, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE p = pin(0, video_format(c.subtype, c.w, c.h, c.bits, c.fourcc));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
    const size_t image = size_t((c.w * c.bits + 31) / 32) * 4 * size_t(c.h);
    const size_t luma = size_t(c.w) * c.h, chroma = luma / size_t(c.ratio * c.ratio);
    Buffer a(image), b(image);
    ASSERT_TRUE(a.req.Submit(p, true, &a.head.h));
    ASSERT_TRUE(b.req.Submit(p, true, &b.head.h));
    const uint64_t first = card.fields_run() / 2;
    frame();
    frame();
    ASSERT_EQ(a.req.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(a.head.h.DataUsed, image);
    std::vector<uint8_t> want;
    if (c.frame) {
      want = ffmpeg_convert(hw::AnalogSource::render_frame(hw::AnalogProgramme{}, first + 1), c.w, c.h, "yuyv422",
                            c.ratio == 2 ? "yuv420p" : "yuv410p");
    } else {
      want = ffmpeg_convert(card.video_field(first + 1, 0), c.w, c.h, c.ratio == 2 ? "yuv422p" : "yuv411p",
                            c.ratio == 2 ? "yuv420p" : "yuv410p");
    }
    ASSERT_EQ(want.size(), luma + 2 * chroma);
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + luma, a.data.begin())) << "luma";
    // ffmpeg's planes are Y, U, V; YVU9 keeps V before U.
    const size_t u = c.fourcc == kI420 ? luma : luma + chroma, v = c.fourcc == kI420 ? luma + chroma : luma;
    int worst = 0;
    for (size_t i = 0; i < chroma; ++i) {
      worst = std::max(worst, std::abs(int(a.data[u + i]) - int(want[luma + i])));
      worst = std::max(worst, std::abs(int(a.data[v + i]) - int(want[luma + chroma + i])));
    }
    EXPECT_LE(worst, 2) << "the largest chroma difference";
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(b.req.Wait(), STATUS_CANCELLED);
    ks::user::CloseHandle(p);
    if (card.fields_run() % 2) card.run_field();
  }
}

// The preview's field channel (the even field) sets the odd field's scaler and colour too
// while no capture channel has the odd field, and leaves them to the one that has.
TEST_F(Streams, ThePreviewSetsTheOddFieldOnlyWhenNoChannelHasIt) {
  struct Case {
    const char* what;
    int captureWidth;  // 0: no capture pin
    uint32_t oddWidth, oddColour;
  } cases[] = {
      {"the preview alone: 320 wide in YUY2 on both fields", 0, 320, 4},
      {"beside a 160 x 120 RGB24 capture: the capture's", 160, 160, 1},
  };
  const auto odd_width = [&] { return (card.reg(0, 0x9C) & 0xFF) | (card.reg(0, 0x8C) & 3) << 8; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE capture = nullptr;
    if (c.captureWidth) {
      capture = pin(0, video_format(cx88::KSDATAFORMAT_SUBTYPE_RGB24, c.captureWidth, 120, 24, 0));
      ASSERT_NE(capture, nullptr);
      ASSERT_EQ(ks::user::SetPinState(capture, KSSTATE_PAUSE), STATUS_SUCCESS);
    }
    HANDLE preview = pin(1, yuy2(320, 240));
    ASSERT_NE(preview, nullptr);
    ASSERT_EQ(ks::user::SetPinState(preview, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(odd_width(), c.oddWidth);
    EXPECT_EQ(card.reg(0, 0xD4) >> 4 & 0xF, c.oddColour);
    EXPECT_EQ((card.reg(0, 0x1C) & 0xFF) | (card.reg(0, 0x0C) & 3) << 8, 320u) << "the even field's";
    EXPECT_EQ(card.reg(0, 0xD4) & 0xF, 4u);
    ASSERT_EQ(ks::user::SetPinState(preview, KSSTATE_STOP), STATUS_SUCCESS);
    ks::user::CloseHandle(preview);
    if (capture) {
      ASSERT_EQ(ks::user::SetPinState(capture, KSSTATE_STOP), STATUS_SUCCESS);
      ks::user::CloseHandle(capture);
    }
  }
}

using drvtesting::PinRanges;

TEST(StreamLists, TheRegistryStandardAndBobModeChooseThePinsLists) {
  struct Case {
    const char* what;
    uint32_t standard;
    int bob;
    ULONG capture, preview;
  } cases[] = {
      {"NTSC-M, no BobMode", 1, -1, 5, 5},
      {"NTSC-M overrides BobMode 1", 1, 1, 5, 5},
      {"PAL-B", 0x10, 0, 10, 10},
      {"PAL-B with BobMode 1: the fields ranges on the preview pin", 0x10, 1, 10, 8},
      {"PAL-B with BobMode 2: only 1 counts", 0x10, 2, 10, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home h;
    vcapbt_test::CaptureRig rig;
    rig.plug();
    ASSERT_EQ(rig.start(c.standard, c.bob), "");
    ULONG n = 0;
    PinRanges(rig.filter, 0, &n);
    EXPECT_EQ(n, c.capture);
    const auto preview = PinRanges(rig.filter, 1, &n);
    EXPECT_EQ(n, c.preview);
    if (c.preview == 8) {
      // NTSC YUY2, NTSC YUY2 fields, ...: the second range is the VIDEOINFO2 one.
      const size_t second = sizeof(KSMULTIPLE_ITEM) + 296;
      KSDATARANGE r{};
      ASSERT_GE(preview.size(), second + sizeof r);
      std::memcpy(&r, preview.data() + second, sizeof r);
      EXPECT_EQ(r.FormatSize, 320u);
      EXPECT_EQ(r.Specifier, guid("F72A76A0-EB0A-11D0-ACE4-0000C0CC16BA"));
      EXPECT_EQ(r.SubFormat, cx88::KSDATAFORMAT_SUBTYPE_YUY2);
    }
    EXPECT_TRUE(rig.unplug());
  }
}

// PAL-B with "BobMode" 1: the preview pin lists the fields ranges.
struct PalBobStreams : ::testing::Test, Home, vcapbt_test::CaptureRig {
  void SetUp() override {
    plug();
    ASSERT_EQ(start(0x10, 1), "");
  }
  void TearDown() override { EXPECT_TRUE(unplug()); }
};

TEST_F(PalBobStreams, OneFieldABufferAlternatesTheFields) {
  HANDLE p = pin(1, fields_format(720, 576, 0x87));
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
  const size_t field = 720 * 288 * 2;
  std::vector<std::unique_ptr<VideoBuffer>> bufs;
  for (int i = 0; i < 4; ++i) {
    bufs.push_back(std::make_unique<VideoBuffer>(field));
    ASSERT_TRUE(bufs.back()->req.Submit(p, true, &bufs.back()->head.h));
  }
  const uint64_t first = card.fields_run() / 2;
  frame();  // the slots take a buffer each
  frame();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    VideoBuffer& b = *bufs[size_t(i)];
    ASSERT_EQ(b.req.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(b.head.h.DataUsed, field) << "one field's bytes";
    EXPECT_EQ(b.head.info.dwFrameFlags & 3, ULONG(i + 1));
    EXPECT_TRUE(b.data == card.video_field(first + 1, i));
  }
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_STOP), STATUS_SUCCESS);
  for (int i = 2; i < 4; ++i) EXPECT_EQ(bufs[size_t(i)]->req.Wait(), STATUS_CANCELLED);
  ks::user::CloseHandle(p);
}

TEST_F(PalBobStreams, FieldFormatsNeedOneInterlacedFieldASampleOfAFrame) {
  expect_opens(*this, {
      {"720 x 576, interlaced, a field a sample", 1, fields_format(720, 576, 0x87), true},
      {"top-down 720 x 576", 1, fields_format(720, -576, 0x83), true},
      {"both fields a sample", 1, fields_format(720, 576, 0x85), false},
      {"not interlaced", 1, fields_format(720, 576, 0x82), false},
      {"a frame no taller than a field", 1, fields_format(720, 288, 0x87), false},
      {"the capture pin does not list fields", 0, fields_format(720, 576, 0x87), false},
  });
}

// A stream of a buffer a field paused and run again: the two buffers in its slots go back to
// the queue so that the older one, in the slot of the field being captured, comes first, and
// the next frame's odd field fills it. `data` gives what a buffer of a frame's field must hold.
template <class Buf, class Data>
void pause_and_run(PalBobStreams& t, HANDLE p, size_t size, bool midFrame, Data data) {
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<std::unique_ptr<Buf>> bufs;
  for (int i = 0; i < 6; ++i) {
    bufs.push_back(std::make_unique<Buf>(size));
    ASSERT_TRUE(bufs.back()->req.Submit(p, true, &bufs.back()->head.h));
  }
  t.frame();  // the slots take buffers 0 and 1
  t.frame();  // which are filled; 2 and 3 follow
  size_t done = 2;
  if (midFrame) {
    t.card.run_field();  // 2 is filled, 4 follows in the odd slot: 3 is the older
    KeFlushQueuedDpcs();
    done = 3;
  }
  for (size_t i = 0; i < done; ++i) ASSERT_EQ(bufs[i]->req.Wait(), STATUS_SUCCESS);
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_PAUSE), STATUS_SUCCESS);
  if (t.card.fields_run() % 2) t.card.run_field();  // the even field passes the stopped processor
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
  const uint64_t again = t.card.fields_run() / 2;
  t.frame();
  for (int f = 0; f < 2; ++f) {
    SCOPED_TRACE(f);
    Buf& b = *bufs[done + size_t(f)];
    ASSERT_EQ(b.req.Wait(5000), STATUS_SUCCESS);
    EXPECT_EQ(b.head.info.dwFrameFlags & 3, ULONG(f + 1));
    EXPECT_TRUE(b.data == data(again, f)) << "buffer " << done + size_t(f) << " holds field " << f + 1;
  }
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_STOP), STATUS_SUCCESS);
  ks::user::CloseHandle(p);
}

TEST_F(PalBobStreams, APausedStreamOfFieldsRefillsItsOlderBufferFirst) {
  struct Case {
    const char* what;
    bool vbi, midFrame;
  } cases[] = {
      {"VBI, paused while the odd field is captured", true, false},
      {"VBI, paused while the even field is captured", true, true},
      {"a field a buffer, paused while the odd field is captured", false, false},
      {"a field a buffer, paused while the even field is captured", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.vbi) {
      HANDLE p = pin(2, vbi_format(7, 24, 2000, 0x10));
      ASSERT_NE(p, nullptr);
      pause_and_run<VbiBuffer>(*this, p, 36000, c.midFrame, [&](uint64_t n, int f) { return card.vbi_field(n, f); });
    } else {
      HANDLE p = pin(1, fields_format(720, 576, 0x87));
      ASSERT_NE(p, nullptr);
      pause_and_run<VideoBuffer>(*this, p, 720 * 288 * 2, c.midFrame,
                                 [&](uint64_t n, int f) { return card.video_field(n, f); });
    }
    if (HasFatalFailure()) return;
  }
}

// The preview's fields range (PAL, list position 5) answers with the caller's VIDEOINFO2 header,
// the last matching range's; the VBI pin's NTSC-M range finds no match with the decoder on PAL-B.
TEST_F(PalBobStreams, IntersectionOfTheFieldsAndVbiRanges) {
  ULONG n = 0;
  auto req = listed_range_request(PinRanges(filter, 1, &n), 1, 5);
  ASSERT_FALSE(req.empty());
  const size_t bitmap = sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM) + 208 + 72;
  const int32_t height = 576;
  std::memcpy(req.data() + bitmap + 8, &height, 4);
  alignas(8) uint8_t out[400] = {};
  ULONG got = 0;
  ASSERT_EQ(KsSynchronousDeviceControl(filter, IOCTL_KS_PROPERTY, req.data(), ULONG(req.size()), out, 4, &got), S_OK);
  ULONG size = 0;
  std::memcpy(&size, out, 4);
  EXPECT_EQ(size, 176u) << "136 + the bitmap header";
  ASSERT_EQ(KsSynchronousDeviceControl(filter, IOCTL_KS_PROPERTY, req.data(), ULONG(req.size()), out, sizeof out, &got),
            S_OK);
  ASSERT_EQ(got, 176u);
  KSDATAFORMAT head;
  std::memcpy(&head, out, sizeof head);
  EXPECT_EQ(head.Specifier, guid("F72A76A0-EB0A-11D0-ACE4-0000C0CC16BA"));
  EXPECT_EQ(head.SampleSize, 352u * 576 * 2);
  uint32_t interlace = 0, image = 0;
  std::memcpy(&interlace, out + 64 + 48, 4);
  std::memcpy(&image, out + 64 + 72 + 20, 4);
  EXPECT_EQ(interlace, 0x87u);
  EXPECT_EQ(image, 352u * 576 * 2);
  HANDLE p = pin(1, std::vector<uint8_t>(out, out + got));
  EXPECT_NE(p, nullptr) << "the answer opens the preview pin";
  if (p) ks::user::CloseHandle(p);
  req = listed_range_request(PinRanges(filter, 2, &n), 2, 0);
  ASSERT_FALSE(req.empty());
  // No range of the decoder's standard: the driver answers nothing, which the stream class
  // reports as no format found.
  got = 99;
  EXPECT_EQ(KsSynchronousDeviceControl(filter, IOCTL_KS_PROPERTY, req.data(), ULONG(req.size()), out, sizeof out, &got),
            hr_from_u32(0x80070491));
  EXPECT_EQ(got, 0u);
}

TEST_F(Streams, TheVbiRangeOfTheDecodersStandardAnswersWithTheCallersVbiInformation) {
  ULONG n = 0;
  auto req = listed_range_request(PinRanges(filter, 2, &n), 2, 0);
  ASSERT_EQ(n, 1u);
  ASSERT_FALSE(req.empty());
  alignas(8) uint8_t out[200] = {};
  ULONG got = 0;
  ASSERT_EQ(KsSynchronousDeviceControl(filter, IOCTL_KS_PROPERTY, req.data(), ULONG(req.size()), out, sizeof out, &got),
            S_OK);
  ASSERT_EQ(got, 112u);
  KSDATAFORMAT head;
  std::memcpy(&head, out, sizeof head);
  EXPECT_EQ(head.FormatSize, 112u);
  EXPECT_EQ(head.SampleSize, 19200u);
  EXPECT_EQ(head.Specifier, cx88::KSDATAFORMAT_SPECIFIER_VBI);
  uint32_t info[11];
  std::memcpy(info, out + 64, sizeof info);
  EXPECT_EQ(info[0], 10u);
  EXPECT_EQ(info[1], 21u);
  EXPECT_EQ(info[8], 1600u);
  EXPECT_EQ(KsSynchronousDeviceControl(filter, IOCTL_KS_PROPERTY, req.data(), ULONG(req.size()), out, 100, &got),
            hr_from_u32(0x8007007A)) << "a buffer too small";
  HANDLE p = pin(2, std::vector<uint8_t>(out, out + 112));
  EXPECT_NE(p, nullptr) << "the answer opens the VBI pin";
  if (p) ks::user::CloseHandle(p);
}

TEST_F(Streams, NtscListsAndTheIntersectionOfACallersRange) {
  ULONG n = 0;
  PinRanges(filter, 1, &n);
  EXPECT_EQ(n, 5u);
  PinRanges(filter, 3, &n);
  EXPECT_EQ(n, 1u);
  const std::vector<uint8_t> ranges = PinRanges(filter, 0, &n);
  ASSERT_EQ(n, 5u);
  // The caller's range: the third (YUY2) with a 640 x 480 bitmap asked for.
  drvtesting::IntersectionRequest req;
  ASSERT_TRUE(drvtesting::VideoIntersection(ranges, 2, 640, 480, &req));
  alignas(8) uint8_t out[200] = {};
  ULONG got = 0;
  ASSERT_EQ(KsSynchronousDeviceControl(filter, IOCTL_KS_PROPERTY, &req, sizeof req, out, 4, &got), S_OK);
  EXPECT_EQ(got, 4u);
  ULONG size = 0;
  std::memcpy(&size, out, 4);
  EXPECT_EQ(size, 152u) << "only the size";
  ASSERT_EQ(KsSynchronousDeviceControl(filter, IOCTL_KS_PROPERTY, &req, sizeof req, out, sizeof out, &got), S_OK);
  EXPECT_EQ(got, 152u);
  KSDATAFORMAT head;
  std::memcpy(&head, out, sizeof head);
  EXPECT_EQ(head.SampleSize, 640u * 480 * 2);
  // The answer opens the pin.
  HANDLE p = pin(0, std::vector<uint8_t>(out, out + got));
  EXPECT_NE(p, nullptr);
  if (p) ks::user::CloseHandle(p);
}

TEST(Decimation, MasksByFramesPerSecond) {
  struct Case {
    bool thirty;
    int64_t interval;
    uint32_t mask;
  } cases[] = {
      {true, 666667, 0xAAAAAAA8},    // 15 a second: alternate frames
      {true, 100000, 0xFFFFFFFC},    // above 30: clamped to 29.97
      {true, 333667, 0xFFFFFFFC},    // 29.97: every frame
      {true, 1000000, 0x24924924},   // 10
      {true, 0, 0x80000000},         // none asked: one a second
      {false, 400000, 0xFFFFFF80},   // 25
      {false, 2000000, 0x84210800},  // 5
      {false, 769231, 0xAAAAAA10},   // 13
  };
  for (const auto& c : cases) EXPECT_EQ(vcapbt::decimation_mask(c.thirty, c.interval), c.mask) << c.interval;
}

}  // namespace
