// osk88vcap's capture, preview and VBI streams through the stream class and the KS view, on
// the CX2388x model fed by its analog source: the test plays the chip's DMA engine, running
// the driver's field-slot chain from its initial-program word one field at a time with the
// bytes the model's capture path puts out, and raising the field interrupt where the chain
// asks for it. Frames must equal the model's fields, interleaved where both are captured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "cx88/capture_formats.h"
#include "cx88/geometry.h"
#include "hw/analog.h"
#include "hw/cx2388x.h"
#include "hw/machine.h"
#include "ks/hal.h"
#include "ks/pnp.h"
#include "ks/streamclass.h"
#include "ks/user.h"
#include "capture_rig.h"
#include "vantra/testing.h"
#include "vcap88/adapter.h"
#include "vcap88/streams.h"
#include "stream_buffer.h"

namespace {

using namespace vcap88;

constexpr uint32_t kYuy2 = 0x32595559;

// A video-info format of pin 0 or 1.
std::vector<uint8_t> video_format(const GUID& subtype, int32_t w, int32_t h, uint16_t bits, uint32_t compression,
                                  int64_t interval = 333667) {
  return cx88::VideoFormatBytes(subtype, w, h, bits, compression, interval);
}

std::vector<uint8_t> vbi_format(uint32_t standard, bool pll27) { return cx88::VbiFormatBytes(standard, pll27); }

using drvtesting::Buffer;

// The home goes before the rig, which keeps its settings there.
struct Home {
  vantra::testing::TempHome home;
};

struct Streams : ::testing::Test, Home, vcap88_test::CaptureRig {
  void SetUp() override { plug(); }
  void start(uint32_t standard, std::vector<ks::SeedValue> more = {}) {
    ASSERT_EQ(CaptureRig::start(standard, std::move(more)), "");
  }
  void TearDown() override { EXPECT_TRUE(unplug()); }
  void run_field(Engine& e, uint32_t initialReg, uint32_t counterReg, uint32_t irqBit, int field,
                 const std::vector<uint8_t>& data) {
    ASSERT_EQ(CaptureRig::run_field(e, initialReg, counterReg, irqBit, field, data), "");
  }
  void video_frame(uint64_t frame) { ASSERT_EQ(CaptureRig::video_frame(frame), ""); }
};

// The frame a buffer must hold: the first field's lines alone, or both fields' lines in turn.
std::vector<uint8_t> expected_frame(hw::Cx2388x& chip, uint64_t frame, bool both) {
  if (!both) return chip.video_field(frame, 0);
  const auto a = chip.video_field(frame, 0), b = chip.video_field(frame, 1);
  std::vector<uint8_t> out;
  const size_t line = 1280;
  for (size_t i = 0; i * line < a.size(); ++i) {
    out.insert(out.end(), a.begin() + i * line, a.begin() + (i + 1) * line);
    out.insert(out.end(), b.begin() + i * line, b.begin() + (i + 1) * line);
  }
  return out;
}

TEST_F(Streams, CaptureFramesEqualTheSourceFields) {
  struct Case {
    const char* what;
    int32_t w, h;
    bool both;
  } cases[] = {{"640 x 480: both fields interleaved", 640, 480, true},
               {"320 x 240: the first field alone", 320, 240, false}};
  start(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE p = pin(0, video_format(cx88::KSDATAFORMAT_SUBTYPE_YUY2, c.w, c.h, 16, kYuy2));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
    const size_t size = size_t(c.w) * c.h * 2;
    std::vector<std::unique_ptr<Buffer>> bufs;
    for (int i = 0; i < 3; ++i) {
      bufs.push_back(std::make_unique<Buffer>(size));
      ASSERT_TRUE(bufs.back()->req.Submit(p, true, &bufs.back()->head.h));
    }
    ASSERT_EQ(chip.video_field(0, 0).size(), size_t(c.w) * 2 * (c.both ? c.h / 2 : c.h));
    // The chain started without buffers: the first field's slot takes one when it has run
    // once, so buffer i holds frame i + 1.
    for (uint64_t frame = 0; frame < 3; ++frame) video_frame(frame);
    for (uint64_t i = 0; i < 2; ++i) {
      Buffer& b = *bufs[i];
      ASSERT_EQ(b.req.Wait(), STATUS_SUCCESS);
      EXPECT_EQ(b.head.h.DataUsed, size);
      const auto want = expected_frame(chip, i + 1, c.both);
      size_t at = 0;
      while (at < want.size() && at < b.data.size() && want[at] == b.data[at]) ++at;
      EXPECT_EQ(at, size) << "frame " << i << " differs from byte " << at;
      EXPECT_FALSE(b.head.h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY);
      EXPECT_EQ(b.head.h.Duration, 333667);
    }
    // Stopping gives the last buffer back.
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(bufs[2]->req.Wait(), STATUS_CANCELLED);
    ks::user::CloseHandle(p);
  }
}

TEST_F(Streams, AFrameWithoutABufferIsCountedAndTheNextCarriesADiscontinuity) {
  start(1);
  HANDLE p = pin(0, video_format(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 320, 240, 16, kYuy2));
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
  video_frame(0);  // nothing queued
  Buffer b(320 * 240 * 2);
  ASSERT_TRUE(b.req.Submit(p, true, &b.head.h));
  video_frame(1);  // the slot takes the buffer
  video_frame(2);  // and writes frame 2 into it
  ASSERT_EQ(b.req.Wait(), STATUS_SUCCESS);
  EXPECT_TRUE(b.data == chip.video_field(2, 0));
  EXPECT_TRUE(b.head.h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY);
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_STOP), STATUS_SUCCESS);
  ks::user::CloseHandle(p);
}

TEST_F(Streams, StopCancelsAndARestartCapturesAgain) {
  start(1);
  HANDLE p = pin(0, video_format(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 640, 480, 16, kYuy2));
  ASSERT_NE(p, nullptr);
  for (uint64_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
    Buffer a(640 * 480 * 2), b(640 * 480 * 2);
    ASSERT_TRUE(a.req.Submit(p, true, &a.head.h));
    ASSERT_TRUE(b.req.Submit(p, true, &b.head.h));
    video_frame(9 + round);
    video_frame(10 + round);
    ASSERT_EQ(a.req.Wait(), STATUS_SUCCESS);
    EXPECT_TRUE(a.data == expected_frame(chip, 10 + round, true));
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(b.req.Wait(), STATUS_CANCELLED);
    EXPECT_EQ(chip.reg(dmareg::kControl) & 0x11, 0u);
  }
  ks::user::CloseHandle(p);
}

// Buffers arriving on another thread while the pin moves between pause and run (the KS proxy's
// reader queues them as the graph starts): each is taken or refused on the state of its
// moment, and the stop gives every one back cancelled.
TEST_F(Streams, BuffersArrivingWhileThePinChangesStateAllComeBackAtTheStop) {
  start(1);
  HANDLE p = pin(0, video_format(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 640, 480, 16, kYuy2));
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_PAUSE), STATUS_SUCCESS);
  std::vector<std::unique_ptr<Buffer>> buffers;
  for (int i = 0; i < 24; ++i) buffers.push_back(std::make_unique<Buffer>(640 * 480 * 2));
  std::thread reader([&] {
    for (auto& b : buffers) EXPECT_TRUE(b->req.Submit(p, true, &b->head.h));
  });
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(ks::user::SetPinState(p, KSSTATE_PAUSE), STATUS_SUCCESS);
  }
  reader.join();
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_STOP), STATUS_SUCCESS);
  for (auto& b : buffers) EXPECT_EQ(b->req.Wait(), STATUS_CANCELLED);
  ks::user::CloseHandle(p);
}

// Buffers handed round again, now at the same place, now moved on in their memory (other
// pages, or the same pages cut elsewhere), then on the pin opened again with another format:
// a buffer whose pages are those of a program built before in the same format takes that
// program back, any other gets one built for it, and each frame lands in its buffer's bytes
// and nowhere else (a program of other pages or another format would write elsewhere).
TEST_F(Streams, BuffersHandedRoundAgainTakeBackTheProgramsOfTheirPagesInTheirFormat) {
  // The buffers offer room for the larger frame in both formats: their pages are the same.
  constexpr size_t kExtent = 640 * 480 * 2, kRoom = 2 * 4096;
  struct Phase {
    const char* what;
    int32_t w, h;
    bool both;
    size_t places[6];  // where a buffer's frame starts in its memory, submission by submission
  } phases[] = {{"640 x 480: both fields interleaved", 640, 480, true, {4096, 4096, 4160, 4160, 0, 4096}},
                {"320 x 240 on the same buffers", 320, 240, false, {4096, 4096, 0, 4160, 4096, 4096}}};
  start(1);
  const auto* d = static_cast<const VcapDevice*>(ks::sc::device_extension(dev.fdo));
  Buffer a(kExtent + kRoom), b(kExtent + kRoom);
  Buffer* bufs[2] = {&a, &b};
  uint64_t frame = 0;
  for (const Phase& ph : phases) {
    SCOPED_TRACE(ph.what);
    const size_t size = size_t(ph.w) * ph.h * 2;
    HANDLE p = pin(0, video_format(cx88::KSDATAFORMAT_SUBTYPE_YUY2, ph.w, ph.h, 16, kYuy2));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
    const auto submit = [&](Buffer& x, size_t at) {
      std::fill(x.data.begin(), x.data.end(), 0xEE);
      x.head.h.Data = x.data.data() + at;
      x.head.h.FrameExtent = ULONG(kExtent);
      x.head.h.DataUsed = 0;
      return x.req.Submit(p, true, &x.head.h);
    };
    // The program of each page list seen in this format, and how many buffers took one back.
    std::map<std::vector<std::pair<LONGLONG, ULONG>>, const BufferProgram*> programs;
    size_t reused = 0;
    const auto look_at_next = [&] {
      const PHW_STREAM_REQUEST_BLOCK srb = d->slots[0].srb;
      if (!srb) return;
      std::vector<std::pair<LONGLONG, ULONG>> pages;
      for (ULONG i = 0; i < srb->NumberOfScatterGatherElements; ++i)
        pages.emplace_back(srb->ScatterGatherBuffer[i].PhysicalAddress.QuadPart, srb->ScatterGatherBuffer[i].Length);
      const BufferProgram* program = static_cast<const VcapRequestLinks*>(srb->SRBExtension)->program;
      ASSERT_NE(program, nullptr);
      const auto [it, fresh] = programs.emplace(pages, program);
      if (!fresh) {
        EXPECT_EQ(it->second, program) << "the pages' program built before";
        ++reused;
      } else {
        // Every program built in this format is alive (kept or in use): a new one is new.
        for (const auto& [other, was] : programs) EXPECT_TRUE(other == pages || was != program);
      }
    };
    ASSERT_TRUE(submit(a, ph.places[0]));
    ASSERT_TRUE(submit(b, ph.places[0]));
    video_frame(frame++);  // the slot takes a
    look_at_next();
    for (size_t k = 0; k < 2 * std::size(ph.places); ++k) {
      SCOPED_TRACE(k);
      video_frame(frame);
      Buffer& x = *bufs[k % 2];
      const size_t at = ph.places[k / 2];
      ASSERT_EQ(x.req.Wait(5000), STATUS_SUCCESS);
      ASSERT_EQ(x.head.h.DataUsed, size);
      const auto want = expected_frame(chip, frame++, ph.both);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), x.data.begin() + ptrdiff_t(at)));
      EXPECT_TRUE(std::all_of(x.data.begin(), x.data.begin() + ptrdiff_t(at), [](uint8_t v) { return v == 0xEE; }));
      EXPECT_TRUE(std::all_of(x.data.begin() + ptrdiff_t(at + size), x.data.end(), [](uint8_t v) { return v == 0xEE; }));
      look_at_next();
      if (k / 2 + 1 < std::size(ph.places)) {
        ASSERT_TRUE(submit(x, ph.places[k / 2 + 1]));
      }
    }
    EXPECT_GT(reused, 0u) << "no buffer came round with the pages it had";
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_STOP), STATUS_SUCCESS);
    ks::user::CloseHandle(p);
  }
}

TEST_F(Streams, FormatsTheBoardCannotDeliverAreRefused) {
  struct Case {
    const char* what;
    uint32_t standard;
    ULONG pll27;
    ULONG pin;
    std::vector<uint8_t> format;
    bool opens;
  } cases[] = {
      {"VBI at 1700 samples with the 27 MHz clock", 1, 1, 2, vbi_format(1, false), false},
      {"VBI at 1440 samples with the 27 MHz clock", 1, 1, 2, vbi_format(1, true), true},
      {"VBI at 1700 samples on the decoder's clock", 1, 0, 2, vbi_format(1, false), true},
      {"VBI of a 625-line standard on NTSC", 1, 0, 2, vbi_format(16, false), false},
      {"RGB555, not offered", 1, 0, 0, video_format(cx88::KSDATAFORMAT_SUBTYPE_RGB555, 320, 240, 16, 0), false},
      {"a 625-line list entry on an NTSC start", 16, 0, 0,
       video_format(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 768, 576, 16, kYuy2, 400000), true},
      {"a video format on the VBI pin", 1, 0, 2, video_format(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 320, 240, 16, kYuy2),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.standard, {ks::seed_dword("Pll27", c.pll27)});
    HANDLE p = pin(c.pin, c.format);
    EXPECT_EQ(p != nullptr, c.opens);
    if (p) ks::user::CloseHandle(p);
    TearDown();
    SetUp();
  }
}

TEST_F(Streams, AStreamOfBothFieldsExcludesTheOtherVideoStream) {
  start(1);
  HANDLE capture = pin(0, video_format(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 640, 480, 16, kYuy2));
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(pin(1, video_format(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 320, 240, 16, kYuy2)), nullptr);
  ks::user::CloseHandle(capture);
  // One field each: capture on the first, preview on the second.
  const auto field = video_format(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 320, 240, 16, kYuy2);
  capture = pin(0, field);  // made before the preview pin
  drvtesting::PinPair both(capture, pin(1, field), 320 * 240 * 2);
  ASSERT_EQ(both.run(), "");
  video_frame(3);
  video_frame(4);
  ASSERT_EQ(both.a.req.Wait(), STATUS_SUCCESS);
  ASSERT_EQ(both.b.req.Wait(), STATUS_SUCCESS);
  EXPECT_TRUE(both.a.data == chip.video_field(4, 0));
  EXPECT_TRUE(both.b.data == chip.video_field(4, 1));
}

TEST_F(Streams, VbiLinesLandInTheBufferWithTheirSamplingRate) {
  start(1, {ks::seed_dword("Pll27", 1)});
  HANDLE p = pin(2, vbi_format(1, true));
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
  const size_t size = 1440 * 12;
  Buffer b(size);
  ASSERT_TRUE(b.req.Submit(p, true, &b.head.h));
  std::vector<uint8_t> lines(size);
  for (size_t i = 0; i < size; ++i) lines[i] = uint8_t(i / 1440 * 16 + i % 7);
  // The slot takes the buffer after its first run and fills it at the next.
  run_field(vbi, dmareg::kVbiInitial, dmareg::kVbiCounter, 0x88, 0, std::vector<uint8_t>(size, 0x55));
  run_field(vbi, dmareg::kVbiInitial, dmareg::kVbiCounter, 0x88, 0, lines);
  ASSERT_EQ(b.req.Wait(), STATUS_SUCCESS);
  EXPECT_TRUE(b.data == lines);
  EXPECT_EQ(b.head.h.DataUsed, size);
  EXPECT_EQ(b.head.h.Duration, 333667);
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_STOP), STATUS_SUCCESS);
  ks::user::CloseHandle(p);
}

// TV sound is tracked from the first output stream's opening until the last one closes.
TEST_F(Streams, TvAudioTrackingLastsWhileAnyOutputStreamIsOpen) {
  start(16, {ks::seed_dword("WWAudioCountryCode", 44), ks::seed_dword("WWAudioPollTimeMS", 1)});
  VCAP_Audio* audio = static_cast<VcapDevice*>(ks::sc::device_extension(dev.fdo))->board->audio;
  ASSERT_NE(audio, nullptr);
  EXPECT_FALSE(audio->Tracking());
  HANDLE capture = pin(0, video_format(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 320, 240, 16, kYuy2, 400000));
  ASSERT_NE(capture, nullptr);
  EXPECT_TRUE(audio->Tracking());
  HANDLE vbi = pin(2, vbi_format(16, false));
  ASSERT_NE(vbi, nullptr);
  EXPECT_EQ(audio->runningStreams.load(), 2);
  ks::user::CloseHandle(capture);
  EXPECT_TRUE(audio->Tracking()) << "the VBI stream is still open";
  EXPECT_EQ(audio->runningStreams.load(), 1);
  ks::user::CloseHandle(vbi);
  EXPECT_FALSE(audio->Tracking());
  EXPECT_EQ(audio->LiveStandard(), 0u);
}

TEST(Decimation, MasksByFramesPerSecond) {
  struct Case {
    bool is525;
    int64_t interval;
    uint32_t mask;
  } cases[] = {
      {true, 666667, 0xAAAAAAA8},   // 15 fps: every second frame
      {true, 100000, 0xFFFFFFFC},   // shorter than a frame: all 30
      {true, 5000000, 0x80010000},  // 2 fps
      {true, 1000000, 0x24924924},  // 10 fps
      {false, 400000, 0xFFFFFF80},  // all 25
      {false, 2000000, 0x84210800}, // 5 fps
      {false, 833333, 0x99999900},  // 12 fps
      {true, 100000000, 0x80000000},  // below one a second: one
  };
  for (const auto& c : cases) EXPECT_EQ(decimation_mask(c.is525, c.interval), c.mask) << c.interval;
}

}  // namespace
