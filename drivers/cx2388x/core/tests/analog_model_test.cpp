// The decoder and the capture paths programmed by the driver's objects on the CX2388x model,
// fed by the analog source's test pattern: the model's decoder and scaler shape each field as
// the registers say, the driver's line programs put it into the buffer, and the pattern's own
// marks tell whether every line landed where it belongs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "cx88/capture_formats.h"
#include "cx88/decoder.h"
#include "cx88/geometry.h"
#include "cx88/risc.h"
#include "cx88/scaler.h"
#include "cx88/tone_detector.h"
#include "cx88/tv_audio.h"
#include "hw/analog.h"
#include "hw/cx2388x.h"
#include "hw/machine.h"

namespace {

using namespace cx88;

struct ModelSpace : RegisterSpace {
  hw::Cx2388x& chip;
  explicit ModelSpace(hw::Cx2388x& c) : chip(c) {}
  uint32_t read32(uint32_t off) override { return chip.read({0, 0, off, 4}); }
  void write32(uint32_t off, uint32_t v) override { chip.write({0, 0, off, 4}, v); }
  void stall_us(uint32_t) override {}
  int64_t now_100ns() override { return 0; }
};

struct Rig {
  hw::Trace trace;
  hw::I2cBus bus{trace};
  hw::Gpio gpio{trace};
  hw::Cx2388x chip{bus, gpio, 0x5654, 0x0088};
  ModelSpace space{chip};
  hw::Machine machine;
  uint32_t req = 0;
  std::vector<uint64_t> blocks;
  Rig() {
    machine.plug(chip, 0, 5);
    machine.assign_resources();
    req = chip.function(0).requester_id();
  }
  uint32_t place(const Program& p) {
    auto b = machine.memory().allocate(p.bytes() + 64, true, req);
    std::memcpy(b.host, p.words.data(), p.bytes());
    return uint32_t(b.bus);
  }
};

uint32_t standard_bit(hw::TvStandard s) {
  switch (s) {
    case hw::TvStandard::NtscM: return vstd::NtscM;
    case hw::TvStandard::PalBG: return vstd::PalB;
    case hw::TvStandard::SecamL: return vstd::SecamL;
    default: return vstd::NtscM;
  }
}

// Captures frame `frame` into `buf` (already sized) with geometry `g` the way a capture pin
// does: a lease of the path(s) the plan asks for, a line program over the buffer, each field
// run through it.
void capture(Rig& r, VideoScaler& scaler, bool is525, const Geometry& g, uint8_t* buf, size_t size, uint64_t frame) {
  const CapturePlan plan = PlanCapture(g, is525);
  std::unique_ptr<ScalerLease> lease;
  ASSERT_EQ(scaler.lease(plan.mode, plan.fieldLines, int32_t(g.width), g.bits, g.compression, &lease), 0);
  lease->start();
  std::vector<hw::SgEntry> list;
  uint64_t handle = r.machine.memory().map(buf, size, true, r.req, &list);
  ASSERT_NE(handle, 0u);
  std::vector<SgElement> el;
  for (auto& e : list) el.push_back({uint32_t(e.bus), e.length});
  LineProgram prog(g, el, is525 ? 240 : 288, false);
  for (int f = 0; f < (plan.mode == 2 ? 2 : 1); ++f) {
    auto data = r.chip.video_field(frame, f);
    ASSERT_FALSE(data.empty());
    r.chip.run_program(r.place(prog.text(f, 0, 0)), data.data(), data.size(), 1000000);
  }
  EXPECT_TRUE(r.machine.memory().faults().empty());
  r.machine.memory().unmap(handle);
}

// The luma of a row as YUY2 luma samples, whatever the capture format.
std::vector<uint8_t> luma_row(const uint8_t* row, uint32_t width, uint32_t bits) {
  std::vector<uint8_t> out(size_t(width) * 2);
  for (uint32_t x = 0; x < width; ++x) {
    double y;
    if (bits == 16) {
      y = row[x * 2];
    } else {
      const uint8_t* p = row + x * 3;
      y = 16 + 0.257 * p[2] + 0.504 * p[1] + 0.098 * p[0];
    }
    out[x * 2] = uint8_t(std::lround(y));
  }
  return out;
}

TEST(AnalogCapture, EveryLineLandsWhereItBelongs) {
  struct Case {
    const char* name;
    hw::TvStandard standard;
    bool pll27;
    Geometry g;
  } cases[] = {
      {"NTSC 720x480 YUY2 top-down", hw::TvStandard::NtscM, false, {-480, 720, 1440, 16, kYuy2}},
      {"NTSC 720x480 YUY2 positive height", hw::TvStandard::NtscM, false, {480, 720, 1440, 16, kYuy2}},
      {"NTSC 360x240 one field", hw::TvStandard::NtscM, false, {240, 360, 720, 16, kYuy2}},
      {"NTSC 80x60", hw::TvStandard::NtscM, false, {60, 80, 160, 16, kYuy2}},
      {"NTSC 720x480 RGB24 bottom-up", hw::TvStandard::NtscM, false, {480, 720, 2160, 24, 0}},
      {"PAL 768x576 YUY2", hw::TvStandard::PalBG, false, {-576, 768, 1536, 16, kYuy2}},
      {"PAL 352x288 one field", hw::TvStandard::PalBG, false, {288, 352, 704, 16, kYuy2}},
      {"PAL 720x576 on 27 MHz", hw::TvStandard::PalBG, true, {-576, 720, 1440, 16, kYuy2}},
      {"SECAM 720x576 RGB24 top-down", hw::TvStandard::SecamL, false, {-576, 720, 2160, 24, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    hw::AnalogProgramme p;
    p.standard = c.standard;
    r.chip.set_picture(p);
    Decoder dec(&r.space, 5, c.pll27);
    VideoScaler scaler(&r.space);
    ASSERT_TRUE(scaler.setPll27(c.pll27));
    ASSERT_EQ(dec.SetVideoStandard(standard_bit(c.standard)), 0);
    scaler.setFormatClass(dec.GetInputFormat());
    ASSERT_TRUE(dec.Locked());
    const bool is525 = dec.Lines() == 525;
    const uint32_t h = uint32_t(std::abs(c.g.height));
    std::vector<uint8_t> buf(size_t(h) * c.g.stride, 0xEE);
    capture(r, scaler, is525, c.g, buf.data(), buf.size(), 1234);
    // Bottom-up only for RGB with a positive height.
    const bool bottom_up = c.g.height > 0 && c.g.compression != kYuy2;
    const bool both = PlanCapture(c.g, is525).mode == 2;
    const int active = is525 ? 480 : 576;
    for (uint32_t row = 0; row < h; ++row) {
      const uint32_t pic = bottom_up ? h - 1 - row : row;
      auto y = luma_row(buf.data() + size_t(row) * c.g.stride, c.g.width, c.g.bits);
      auto m = hw::AnalogSource::read_marks(y.data(), int(c.g.width));
      ASSERT_TRUE(m) << "row " << row;
      // One field: field lines spread over the picture height; both: frame lines in order.
      const int want = both ? int(pic) : int(2 * (pic * uint32_t(active / 2) / h));
      EXPECT_EQ(m->line, want) << "row " << row;
      EXPECT_EQ(m->frame, 1234u);
      // Column marks: the chroma ramp shows each pixel's place across the picture.
      if (c.g.compression == kYuy2) {
        for (uint32_t x = 0; x < c.g.width; x += 2) {
          const int u = buf[size_t(row) * c.g.stride + x * 2 + 1];
          const int want_u = 64 + int(128 * std::min<uint32_t>(x * 720 / c.g.width, 719) / 720);
          ASSERT_NEAR(u, want_u, 2) << "row " << row << " x " << x;
        }
      }
    }
    // Unscaled on the 27 MHz clock the capture is the source's own frame.
    if (c.pll27) {
      EXPECT_EQ(buf, hw::AnalogSource::render_frame(p, 1234));
    }
  }
}

TEST(AnalogCapture, FourHundredSeventyEightLinesLeaveTwoToBlank) {
  Rig r;
  hw::AnalogProgramme p;
  r.chip.set_picture(p);
  Decoder dec(&r.space, 4, false);
  dec.SetVActive(478, 478, 576, 576);
  VideoScaler scaler(&r.space);
  ASSERT_EQ(dec.SetVideoStandard(vstd::NtscM), 0);
  Geometry g{-480, 720, 1440, 16, kYuy2};
  std::vector<uint8_t> buf(691200, 0xEE);
  capture(r, scaler, true, g, buf.data(), buf.size(), 7);
  for (size_t i = 691200 - 2880; i < 691200; ++i) ASSERT_EQ(buf[i], 0xEE) << i;
  ASSERT_TRUE(BlankMissingLines(buf.data(), buf.size(), g, dec.CurrentStandard(), dec.VActiveOdd525(),
                                dec.VActiveEven525()));
  const uint8_t black[4] = {16, 128, 16, 128};
  for (size_t i = 691200 - 2880; i < 691200; ++i) ASSERT_EQ(buf[i], black[i % 4]);
  auto m = hw::AnalogSource::read_marks(buf.data() + 477 * 1440, 720);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->line, 477);
}

// The scaled and converted paths keep the last field they made and make again only what the
// frame count's marks change: field after field of frames in any order (the next, the same,
// one far off, one 8192 on whose count wraps to the same marks) equals the field a chip that
// never made one before makes, and so does a field after the path's scaling changed.
TEST(AnalogCapture, KeptFieldsOfLaterFramesEqualFieldsMadeAfresh) {
  struct Programmed {
    Rig r;
    Decoder dec{&r.space, 5, false};
    VideoScaler scaler{&r.space};
    std::unique_ptr<ScalerLease> lease;
    Programmed(hw::TvStandard standard, const Geometry& g) {
      hw::AnalogProgramme p;
      p.standard = standard;
      r.chip.set_picture(p);
      EXPECT_EQ(dec.SetVideoStandard(standard_bit(standard)), 0);
      scaler.setFormatClass(dec.GetInputFormat());
      program(g);
    }
    void program(const Geometry& g) {
      const CapturePlan plan = PlanCapture(g, dec.Lines() == 525);
      lease.reset();
      EXPECT_EQ(scaler.lease(plan.mode, plan.fieldLines, int32_t(g.width), g.bits, g.compression, &lease), 0);
      if (lease) lease->start();
    }
  };
  struct Case {
    const char* name;
    hw::TvStandard standard;
    Geometry g, then;  // the geometry the frames after the change are made with
  } cases[] = {
      {"NTSC 640x480 YUY2", hw::TvStandard::NtscM, {-480, 640, 1280, 16, kYuy2}, {240, 320, 640, 16, kYuy2}},
      {"NTSC 720x480 RGB24", hw::TvStandard::NtscM, {480, 720, 2160, 24, 0}, {-480, 640, 1280, 16, kYuy2}},
      {"PAL 768x576 YUY2", hw::TvStandard::PalBG, {-576, 768, 1536, 16, kYuy2}, {288, 352, 704, 16, kYuy2}},
  };
  const uint64_t frames[] = {1234, 1235, 1235, 1236, 4000, 4000 + 8192, 0, 8191};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Programmed kept(c.standard, c.g);
    std::vector<uint8_t> field, scratch;
    const auto made = [&](uint64_t frame, int f) {
      kept.r.chip.use_video_field(frame, f, scratch, [&](const uint8_t* b, size_t n) { field.assign(b, b + n); });
    };
    for (const uint64_t frame : frames)
      for (int f = 0; f < 2; ++f) {
        SCOPED_TRACE(testing::Message() << "frame " << frame << " field " << f);
        made(frame, f);
        ASSERT_FALSE(field.empty());
        EXPECT_TRUE(field == Programmed(c.standard, c.g).r.chip.video_field(frame, f));
      }
    kept.program(c.then);
    // The fields the new plan captures (a path it leaves alone keeps its old registers).
    for (int f = 0; f < (PlanCapture(c.then, c.standard == hw::TvStandard::NtscM).mode == 2 ? 2 : 1); ++f) {
      made(77, f);
      EXPECT_TRUE(field == Programmed(c.standard, c.then).r.chip.video_field(77, f)) << "field " << f;
    }
  }
}

TEST(AnalogCapture, DecoderStatusFollowsTheProgramme) {
  Rig r;
  Decoder dec(&r.space, 5, false);
  EXPECT_FALSE(dec.Locked());  // nothing at the input
  hw::AnalogProgramme pal;
  pal.standard = hw::TvStandard::PalBG;
  r.chip.set_picture(pal);
  ASSERT_EQ(dec.SetVideoStandard(vstd::NtscM), 0);
  EXPECT_FALSE(dec.Locked());  // the wrong line standard
  EXPECT_TRUE(r.chip.video_field(0, 0).empty());
  ASSERT_EQ(dec.SetInputFormat(0), 0);  // automatic: the chip's 50 Hz bit picks PAL
  EXPECT_EQ(r.chip.reg(0x310104) & 0xF, 4u);
  EXPECT_TRUE(dec.Locked());
  EXPECT_EQ(dec.GetInputFormat(), 4u);
}

// Without a fixed picture the decoder's input mux picks the programme: the tuned carrier, the
// composite jack or the S-video jack.
TEST(AnalogCapture, InputMuxPicksCarrierOrJack) {
  struct Tuner : hw::TunedSource {
    std::optional<uint64_t> hz;
    std::optional<uint64_t> tuned_hz() const override { return hz; }
  } tuner;
  Rig r;
  hw::AnalogSource src;
  hw::AnalogProgramme ntsc, pal;
  pal.standard = hw::TvStandard::PalBG;
  src.set_carrier(55250000, ntsc);
  src.set_jack(0, pal);
  r.chip.set_analog(&src, &tuner);
  Decoder dec(&r.space, 5, false);
  ASSERT_EQ(dec.SetInputFormat(0), 0);
  EXPECT_FALSE(dec.Locked());  // tuner not tuned
  tuner.hz = 55250000;
  EXPECT_TRUE(dec.Locked());
  EXPECT_EQ(dec.Status() & 0x8, 0u);  // 525 lines
  dec.SetInputMux(1);
  EXPECT_EQ(dec.Status() & 0x8, 0x8u);  // the PAL jack
  dec.SetInputMux(2);
  EXPECT_FALSE(dec.Locked());  // nothing at the S-video jack
}

// The driver's tone measurement on the model's sample ring: the identification of the
// programme at the decoder's input (A2 and EIAJ stereo or dual, BTSC's second programme), each
// measured by the detector of the programme's sound system.
TEST(AnalogCapture, ToneDetectorHearsTheProgrammesIdentification) {
  enum Detector { A2, Eiaj, Sap };
  struct Case {
    hw::TvStandard standard;
    hw::SoundMode sound;
    Detector detector;
    int want;
  } cases[] = {
      {hw::TvStandard::PalBG, hw::SoundMode::Stereo, A2, 1}, {hw::TvStandard::PalDK, hw::SoundMode::Dual, A2, 2},
      {hw::TvStandard::PalBG, hw::SoundMode::Mono, A2, 0},   {hw::TvStandard::NtscJ, hw::SoundMode::Stereo, Eiaj, 1},
      {hw::TvStandard::NtscJ, hw::SoundMode::Dual, Eiaj, 2}, {hw::TvStandard::NtscJ, hw::SoundMode::Mono, Eiaj, 0},
      {hw::TvStandard::NtscM, hw::SoundMode::StereoSap, Sap, 2}, {hw::TvStandard::NtscM, hw::SoundMode::Stereo, Sap, 0},
  };
  for (auto& c : cases) {
    Rig r;
    hw::AnalogSource src;
    hw::AnalogProgramme p;
    p.standard = c.standard;
    p.sound = c.sound;
    src.set_jack(0, p);
    r.chip.set_analog(&src, nullptr);
    Decoder dec(&r.space, 5, false);
    dec.SetInputMux(1);
    ToneDetector t(&r.space);
    int got = 0;
    if (c.detector == A2) got = t.DetectA2Tones(5);
    if (c.detector == Eiaj) got = t.DetectEiajTones();
    for (int i = 0; c.detector == Sap && i < 3; ++i) got = t.DetectSap(0);
    EXPECT_EQ(got, c.want) << int(c.standard) << "/" << int(c.sound);
  }
}

// The sound objects tracking the programme at the decoder's input on the model: the modes they
// report once the pilot, the identification tones, the second programme or the NICAM status
// have been followed for a while.
TEST(AnalogCapture, TvAudioFollowsTheProgramme) {
  struct Owner : AudioOwner {
    using AudioOwner::AudioOwner;
    size_t sleeps = 0;
    TVAudio* obj = nullptr;
    void Sleep(uint32_t) override {
      if (++sleeps == 60 && obj) obj->Stop();
    }
  };
  struct Case {
    hw::TvStandard standard;
    hw::SoundMode sound;
    uint32_t audioStandard, pref, current, available;
  } cases[] = {
      {hw::TvStandard::NtscM, hw::SoundMode::Stereo, astd::Btsc, 0x12, 0x12, 0x13},
      {hw::TvStandard::NtscM, hw::SoundMode::Mono, astd::Btsc, 0x12, 0x11, 0x11},
      {hw::TvStandard::NtscM, hw::SoundMode::StereoSap, astd::Btsc, 0x21, 0x21, 0x33},
      {hw::TvStandard::NtscM, hw::SoundMode::StereoSap, astd::Btsc, 0x12, 0x12, 0x33},
      {hw::TvStandard::PalBG, hw::SoundMode::Stereo, astd::A2BG, 0x12, 0x12, 0x13},
      {hw::TvStandard::PalDK, hw::SoundMode::Dual, astd::A2DK, 0x21, 0x21, 0x31},
      {hw::TvStandard::PalBG, hw::SoundMode::Mono, astd::A2BG, 0x12, 0x11, 0x11},
      {hw::TvStandard::NtscJ, hw::SoundMode::Stereo, astd::Eiaj, 0x12, 0x12, 0x13},
      {hw::TvStandard::NtscJ, hw::SoundMode::Dual, astd::Eiaj, 0x11, 0x11, 0x71},
      {hw::TvStandard::PalI, hw::SoundMode::Stereo, astd::NicamI, 0x12, 0x12, 0x13},
      {hw::TvStandard::PalI, hw::SoundMode::Dual, astd::NicamI, 0x21, 0x21, 0x31},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.standard) << "/" << int(c.sound) << " pref " << c.pref);
    Rig r;
    hw::AnalogSource src;
    hw::AnalogProgramme p;
    p.standard = c.standard;
    p.sound = c.sound;
    src.set_jack(0, p);
    r.chip.set_analog(&src, nullptr);
    Decoder dec(&r.space, 5, false);
    dec.SetInputMux(1);
    Owner o(&r.space, 5);
    o.preferredMode = c.pref;
    o.runningStreams = 1;
    o.primary = c.audioStandard;
    auto a = MakeTVAudio(&o, c.audioStandard, 2);
    ASSERT_TRUE(a);
    o.obj = a.get();
    a->TrackingThread();
    EXPECT_EQ(a->GetCurrentMode(), c.current);
    EXPECT_EQ(a->GetAvailableModes(), c.available);
    EXPECT_EQ(a->Reasons(), 0u) << "a picture and a running stream: sound on";
  }
}

// FM mono on a system-I channel hands over to NICAM when the NICAM frames lock, and stays when
// the channel has none.
TEST(AnalogCapture, FmMonoHandsOverToNicamOnTheModel) {
  for (bool nicam : {true, false}) {
    Rig r;
    hw::AnalogSource src;
    hw::AnalogProgramme p;
    p.standard = nicam ? hw::TvStandard::PalI : hw::TvStandard::PalBG;
    src.set_jack(0, p);
    r.chip.set_analog(&src, nullptr);
    Decoder dec(&r.space, 5, false);
    dec.SetInputMux(1);
    struct Owner : AudioOwner {
      using AudioOwner::AudioOwner;
      size_t sleeps = 0;
      TVAudio* obj = nullptr;
      void Sleep(uint32_t) override {
        if (++sleeps == 20 && obj) obj->Stop();
      }
    } o(&r.space, 5);
    o.primary = astd::NicamI;
    FMMonoAudio f(&o);
    o.obj = &f;
    EXPECT_EQ(f.TrackingThread(), !nicam) << "false: the primary standard (NICAM) next";
  }
}

}  // namespace
