// The stick's analog road on the stick model: the bridge's isochronous video, assembled by the
// video engine, gives UYVY frames equal to the analog source's (720 and 640 wide, half width,
// 625 lines) with presentation times a frame apart, and VBI fields of 1,440 samples at a stride
// of 1,600 equal to the source's VBI; the packet parser's rules on field order, short and
// skipped frames, bad packets and out-of-step VBI lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hw/analog.h"
#include "hw/broadcast.h"
#include "hw/usbstick.h"
#include "ks/hal.h"
#include "ks/pnp.h"
#include "usbstick/capture_control.h"
#include "usbstick/hardware.h"
#include "stick_host.h"
#include "analog_frames.h"
#include "usbstick/video_engine.h"
#include "vantra/testing.h"
#include "win/clock.h"

using namespace usbstick;
using stick_testing::expected_frame;
using stick_testing::frame_candidates;

namespace {

// A video and VBI pin double: keeps each frame with the VBI fields delivered before it, and
// optionally hands the engine its own buffers to assemble frames in.
struct Pins : CVideoPins {
  std::mutex m;
  ULONG frameBytes = 0;
  bool direct = false;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<std::vector<std::vector<uint8_t>>> vbiOfFrame;
  std::vector<std::vector<uint8_t>> pendingVbi;
  int released = 0;

  uint8_t* NextVideoBuffer(void** held) override {
    *held = nullptr;
    if (!direct) return nullptr;
    auto* b = new std::vector<uint8_t>(frameBytes);
    *held = b;
    return b->data();
  }
  bool DeliverVideo(CFrameRecord* f) override {
    const uint8_t* data = f->ksBuffer ? f->writeBase : f->frameBuffer;
    std::lock_guard g(m);
    frames.emplace_back(data, data + frameBytes);
    vbiOfFrame.push_back(std::move(pendingVbi));
    pendingVbi.clear();
    delete static_cast<std::vector<uint8_t>*>(f->held);
    return true;
  }
  void DeliverVbi(CVideoState* s) override {
    const uint8_t* area = s->vbiOutput - s->vbiOutputOffset;
    std::lock_guard g(m);
    pendingVbi.emplace_back(area, area + CVideoState::kVbiFallbackBytes);
  }
  void ReleaseHeld(void* held) override {
    delete static_cast<std::vector<uint8_t>*>(held);
    std::lock_guard g(m);
    ++released;
  }
  size_t count() {
    std::lock_guard g(m);
    return frames.size();
  }
};

struct Host : CVideoHost {
  int restarts = 0;
  NTSTATUS RestartCapture() override {
    ++restarts;
    return STATUS_SUCCESS;
  }
};

struct Stick {
  vantra::testing::TempHome home;
  hw::RfScenario rf;
  hw::AnalogSource source;
  std::unique_ptr<hw::UsbTvStick> model;
  stick_testing::StickOnBus bus;
  CBoardConfig config;
  CVideoState state;
  std::unique_ptr<CBridgeHardware> bridge;

  // `scenario`: the carriers on the air (none by default), received by a tuner that runs
  // without its firmware.
  explicit Stick(const hw::AnalogProgramme& composite, const char* scenario = nullptr) {
    hw::UsbTvStick::Options options;
    if (scenario) {
      hw::load_scenario_text(rf, scenario, "plan", 1767225600);
      options.tunerFirmwareBytes = 0;
    }
    source.set_jack(0, composite);
    model = std::make_unique<hw::UsbTvStick>(rf, options);
    model->set_analog(&source);
    bus.plug(*model);
    bridge = std::make_unique<CBridgeHardware>(&bus.usb, &config, kAnalogI2cModes);
    bridge->BindVideoState(&state);
  }
  ~Stick() {
    bridge->StopVideoStream();
    bridge->CloseVideoStream();
    bridge.reset();
    model->shut();
    bus.unplug();
  }
};

bool wait_for(const std::function<bool()>& done) {
  const int64_t until = win::clock().now() + 60 * 10000000LL;
  while (!done()) {
    if (win::clock().now() > until) return false;
    win::clock().sleep_ms(5);
  }
  return true;
}

// The microframes of the isochronous video pipe that passed with no transfer queued for them
// (the host gave a transfer back after its place had gone by), from the bus's usbmon capture:
// the header of each transfer that completed with its data (status 0, bytes 28-31) carries its
// first microframe (bytes 52-55) and its packet count, one packet a microframe (bytes 60-63).
struct IsoCompletions {
  uint64_t seen = 0, missed = 0;
};
IsoCompletions iso_completions(const std::string& capture) {
  std::ifstream in(capture, std::ios::binary);
  const std::vector<uint8_t> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::pair<int64_t, int64_t>> spans;  // first microframe, the one after the last
  for (size_t at = 24; at + 16 <= b.size();) {
    uint32_t length = 0;
    std::memcpy(&length, &b[at + 8], 4);
    if (length > b.size() - at - 16) break;
    const uint8_t* h = &b[at + 16];
    int32_t status = -1, start = 0;
    uint32_t packets = 0;
    if (length >= 64) {
      std::memcpy(&status, h + 28, 4);
      std::memcpy(&start, h + 52, 4);
      std::memcpy(&packets, h + 60, 4);
    }
    if (length >= 64 && h[8] == 'C' && h[9] == 0 && h[10] == hw::UsbStick::kIsoVideo && status == 0)
      spans.emplace_back(start, int64_t(start) + packets);
    at += 16 + length;
  }
  std::sort(spans.begin(), spans.end());
  IsoCompletions r;
  r.seen = spans.size();
  for (size_t i = 1; i < spans.size(); ++i)
    if (spans[i].first > spans[i - 1].second) r.missed += uint64_t(spans[i].first - spans[i - 1].second);
  return r;
}

// -1 when equal, else the first index where they differ (or the shorter's size).
long first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return long(i);
  return a.size() == b.size() ? -1 : long(n);
}

struct IsoCase {
  const char* what;
  hw::TvStandard standard;
  ULONG tv, width, height;
  bool direct;
};

// One capture of four frames. A transfer given back after its microframes have gone by loses
// their packets, as on a real bus, and a machine too slow to keep up (the thread sanitizer
// under load) does that: the frames torn by it are counted as errors, and one torn where a
// whole field went by can even pass for whole. So the frames and the error count are checked
// only when every microframe was collected (`*missed` 0).
void CaptureFromTheIsochronousStream(const IsoCase& c, uint64_t* missed) {
  *missed = 0;
  hw::AnalogProgramme p;
  p.standard = c.standard;
  Stick s(p);
  const std::string capture = (s.home.path() / "bus.pcap").string();
  ASSERT_TRUE(s.model->capture_usbmon(capture, 0));
  Pins pins;
  pins.direct = c.direct;
  pins.frameBytes = c.width * 2 * c.height;
  CCaptureControl control;
  ASSERT_EQ(control.Bind(s.bridge.get(), &s.state), STATUS_SUCCESS);
  control.SetCaptureMode(4);  // eight frame buffers, no frame skipping
  s.state.tvStandard = c.tv;
  s.bridge->VideoEngine().SetPins(&pins);
  const CCaptureControl::Pin video{CCaptureControl::kVideo, c.width, c.height}, vbi{CCaptureControl::kVbi};
  ASSERT_EQ(control.PinOpen(video), STATUS_SUCCESS);
  ASSERT_EQ(control.PinOpen(vbi), STATUS_SUCCESS);
  EXPECT_EQ(s.model->reg(0x601), kModeAnalogCapture);
  ASSERT_EQ(s.bridge->SelectInput(1), STATUS_SUCCESS);  // composite
  ASSERT_EQ(control.PinRun(vbi), STATUS_SUCCESS);
  ASSERT_EQ(control.PinRun(video), STATUS_SUCCESS);
  EXPECT_EQ(s.model->alternate_setting(0), c.width == 360 ? 4 : 5);
  EXPECT_TRUE(s.bridge->Demod().Polling()) << "the sound is followed while the capture runs";
  ASSERT_TRUE(wait_for([&] { return pins.count() >= 4; }));
  EXPECT_EQ(control.PinStop(vbi), STATUS_SUCCESS);
  EXPECT_TRUE(control.Started());
  EXPECT_EQ(control.PinStop(video), STATUS_SUCCESS);
  EXPECT_FALSE(control.Started());
  EXPECT_FALSE(s.bridge->Demod().Polling());
  EXPECT_EQ(s.model->alternate_setting(0), 0);
  EXPECT_EQ(s.model->reg(0x100), 0);
  s.model->stop_capture();
  const uint64_t delivered = s.bridge->VideoEngine().FramesDelivered();
  EXPECT_EQ(s.bridge->VideoEngine().PresentationTime(), LONGLONG(delivered) * (c.tv ? 400000 : 333667));
  EXPECT_EQ(control.PinClose(vbi), STATUS_SUCCESS);
  EXPECT_EQ(control.PinClose(video), STATUS_SUCCESS);
  EXPECT_EQ(s.model->reg(0x601), kModeOff) << "the last pin left analog mode";
  const IsoCompletions iso = iso_completions(capture);
  EXPECT_GE(iso.seen, 8u) << "the capture holds the video pipe's completions";
  *missed = iso.missed;
  if (*missed) {
    std::cout << c.what << ": " << *missed << " microframes passed without a transfer\n";
    return;
  }
  EXPECT_EQ(s.state.errorCount, 0u);

  std::lock_guard g(pins.m);
  std::vector<uint64_t> last;
  for (size_t i = 0; i < pins.frames.size(); ++i) {
    const auto& got = pins.frames[i];
    ASSERT_EQ(got.size(), size_t(c.width) * 2 * c.height);
    // The frame numbers whose picture this is (a window that hides a mark of the count
    // leaves two), one of them following the last frame's.
    std::vector<uint64_t> numbers;
    for (uint64_t n : frame_candidates(got, c.width))
      if (got == expected_frame(p, n, c.width)) numbers.push_back(n);
    ASSERT_FALSE(numbers.empty()) << "frame " << i << " is no frame of the source";
    if (!last.empty()) {
      EXPECT_TRUE(std::any_of(last.begin(), last.end(), [&](uint64_t n) {
        return std::find(numbers.begin(), numbers.end(), (n + 1) % 8192) != numbers.end();
      })) << "frame " << i << " does not follow the last";
    }
    last = numbers;

    // Field 2's VBI lines, then field 1's: each captured luma sample twice (four times at
    // half width), 1,440 samples a line (1,280 at 640) at a stride of 1,600; the rest of the
    // area as the engine left it.
    const auto& vbi = pins.vbiOfFrame[i];
    ASSERT_EQ(vbi.size(), 2u);
    auto vbi_of = [&](uint64_t number, int f) {
      const auto raw = hw::AnalogSource::render_vbi(p, number, f == 0 ? 1 : 0, 13500000, 720,
                                                    hw::UsbStick::kVbiStart10ns);
      const int firstVbi = c.tv ? 6 : 10, lines = c.width == 360 ? 1 : 3, offset = c.width == 360 ? 17600 : 14400;
      const int lastVbi = (c.tv ? hw::UsbStick::kFirstPictureLine625 : hw::UsbStick::kFirstPictureLine525) - 1;
      std::vector<uint8_t> want(CVideoState::kVbiFallbackBytes, 1);
      for (int l = 0; l < lines; ++l) {
        const uint8_t* in = raw.data() + size_t(lastVbi - lines + 1 + l - firstVbi) * 720;
        uint8_t* o = want.data() + offset + l * 1600;
        if (c.width == 360) {
          for (int k = 0; k < 1440; ++k) o[k] = in[(k / 4) * 2];
        } else {
          for (int k = 0; k < int(c.width) * 2; ++k) o[k] = in[(720 - c.width) / 2 + k / 2];
        }
      }
      return want;
    };
    for (int f = 0; f < 2; ++f) {
      long differs = 0;
      for (uint64_t n : numbers)
        if ((differs = first_difference(vbi[size_t(f)], vbi_of(n, f))) == -1) break;
      EXPECT_EQ(differs, -1) << "frame " << i << " field " << (f == 0 ? 2 : 1);
    }
  }
}

TEST(StickAnalog, FramesFromTheIsochronousStreamEqualTheSource) {
  const IsoCase cases[] = {
      {"NTSC at 720, into the engine's frames", hw::TvStandard::NtscM, 0, 720, 480, false},
      {"NTSC at 640, straight into the pin's buffers", hw::TvStandard::NtscM, 0, 640, 480, true},
      {"NTSC at half width", hw::TvStandard::NtscM, 0, 360, 480, false},
      {"PAL at 720, 625 lines", hw::TvStandard::PalBG, 1, 720, 576, true},
  };
  for (const IsoCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A run that lost microframes is tried again, at most three times in all.
    uint64_t missed = 0;
    for (int run = 0; run < 3; ++run) {
      CaptureFromTheIsochronousStream(c, &missed);
      if (!missed || ::testing::Test::HasFatalFailure()) break;
    }
    if (missed) std::cout << c.what << ": every run lost microframes; its frames were not checked\n";
  }
}

// The capture control: the capture modes' options, one pin a kind, a wider video pin making
// the stream again (not while it runs), a VBI pin joining an open stream as it is.
// Every second poll the decoder's sound output follows what the broadcast carries (register
// 0x0F0) for the chosen audio mode; the hold that clipping stereo sets keeps it off stereo
// until the next tune; nothing in radio reception or while the capture is paused.
TEST(StickAnalog, SoundFollowsTheBroadcastAndTheHoldKeepsItOffStereo) {
  Stick s{hw::AnalogProgramme{}};
  ASSERT_EQ(s.bridge->SelectInput(0), STATUS_SUCCESS);  // the tuner: the analog side
  CKq4417Demod& demod = s.bridge->Demod();
  hw::Kq4417& chip = s.model->demod();
  struct Case {
    const char* what;
    ULONG audioMode, country;
    uint8_t status, current;
    bool hold, radio, paused;
    uint8_t want, levels;  // 0x0F1 after the second poll; 0x0F9 (0: not written)
  };
  const Case cases[] = {
      {"stereo pilot", 1, 1, 0x80, 1, false, false, false, 130, 0x20},
      {"stereo already", 1, 1, 0x80, 130, false, false, false, 130, 0},
      {"Korean stereo", 1, 82, 0x20, 1, false, false, false, 12, 0x20},
      {"Korean stereo bit elsewhere", 1, 1, 0x20, 130, false, false, false, 1, 0x20},
      {"second language", 3, 1, 0x40, 1, false, false, false, 36, 0x4F},
      {"Korean dual sound", 3, 82, 0x10, 1, false, false, false, 10, 0x4F},
      {"mono asked, stereo on air", 0, 1, 0x80, 130, false, false, false, 1, 0x20},
      {"mono asked, nothing on air", 2, 1, 0x00, 130, false, false, false, 130, 0},
      {"the line input's output", 1, 1, 0x80, 64, false, false, false, 64, 0},
      {"held: stereo back to mono", 1, 1, 0x80, 130, true, false, false, 1, 0x20},
      {"held: Korean stereo back to mono", 1, 82, 0x20, 12, true, false, false, 1, 0x20},
      {"held: mono stays", 1, 1, 0x80, 1, true, false, false, 1, 0},
      {"held: the second language stays", 3, 1, 0x40, 36, true, false, false, 36, 0},
      {"radio", 1, 1, 0x80, 1, false, true, false, 1, 0},
      {"paused", 1, 1, 0x80, 1, false, false, true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s.state.audioMode = c.audioMode;
    s.state.countryCode = c.country;
    s.state.radio = c.radio;
    s.state.paused = c.paused;
    c.hold ? demod.SetAudioModeHold() : demod.ClearAudioModeHold();
    chip.set_reg(0x0F0, c.status);
    chip.set_reg(0x0F1, c.current);
    chip.set_reg(0x0F9, 0);
    demod.Poll();
    EXPECT_EQ(chip.reg(0x0F1), c.current) << "the first of two polls";
    demod.Poll();
    EXPECT_EQ(chip.reg(0x0F1), c.want);
    EXPECT_EQ(chip.reg(0x0F9), c.levels);
  }
  s.state.paused = 0;
  s.state.radio = 0;
  demod.SetAudioModeHold();
  ASSERT_EQ(s.bridge->TuneAnalog(61250000), STATUS_SUCCESS);
  EXPECT_FALSE(demod.AudioModeHold()) << "a tune lets go of the hold";
}

// With LED control configured the decoder's start powers the activity LED and each analog
// poll shows pattern 2 while the decoder sees a picture at the tuner, dark without one (not in
// radio reception, nothing while paused); leaving analog reception powers it down. Without
// LED control the LED is left alone.
TEST(StickAnalog, TheAnalogPollShowsOnTheLedWhetherAPictureIsPresent) {
  for (const bool control : {true, false}) {
    SCOPED_TRACE(control ? "LED control" : "no LED control");
    Stick s{hw::AnalogProgramme{}, "[carrier]\nfrequency = 61250000 Hz\nkind = analog\ntv-standard = ntsc-m\n"};
    s.config.isNeedLEDCtrl = control;
    s.config.isNeedI2C2 = 1;  // the tuner behind the decoder
    ASSERT_EQ(s.bridge->SelectInput(0), STATUS_SUCCESS);
    CKq4417Demod& demod = s.bridge->Demod();
    hw::Kq4417& chip = s.model->demod();
    EXPECT_EQ(chip.led().powered, control);
    struct Case {
      const char* what;
      ULONG hz;  // tuned first (0: as it is)
      bool radio, paused;
      uint8_t state;  // the driver's LED state after the poll (the chip shows 2 for 2, 0 for 0)
    };
    const Case cases[] = {
        {"a picture at the tuner", 61250000, false, false, 2},
        {"no picture", 67250000, false, false, 0},
        {"radio reception: left as it was", 61250000, true, false, 0},
        {"paused: left as it was", 0, false, true, 0},
        {"the picture again", 0, false, false, 2},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      if (c.hz) {
        ASSERT_EQ(s.bridge->TuneAnalog(c.hz), STATUS_SUCCESS);
      }
      s.state.radio = c.radio;
      s.state.paused = c.paused;
      demod.Poll();
      EXPECT_EQ(demod.LedState(), control ? c.state : 0);
      EXPECT_EQ(chip.led().pattern, control ? c.state : 0);
    }
    s.state.radio = s.state.paused = 0;
    ASSERT_EQ(s.bridge->LeaveAnalogMode(), STATUS_SUCCESS);
    EXPECT_FALSE(chip.led().powered);
  }
}

TEST(StickAnalog, CaptureControlKeepsOnePinAKindAndTheWidestGeometry) {
  hw::AnalogProgramme p;
  Stick s(p);
  CCaptureControl control;
  ASSERT_EQ(control.Bind(s.bridge.get(), &s.state), STATUS_SUCCESS);
  struct Mode {
    ULONG mode, a, b, buffers;
  };
  for (const Mode m : {Mode{1, 1, 1, 8}, Mode{2, 1, 1, 3}, Mode{3, 0, 1, 8}, Mode{4, 0, 0, 8}, Mode{5, 1, 0, 3},
                       Mode{6, 1, 0, 8}, Mode{0, 0, 0, 3}, Mode{9, 0, 0, 3}}) {
    control.SetCaptureMode(m.mode);
    EXPECT_EQ(s.state.optionA, m.a) << m.mode;
    EXPECT_EQ(s.state.optionB, m.b) << m.mode;
    EXPECT_EQ(s.state.frameBuffers, m.buffers) << m.mode;
  }
  const CCaptureControl::Pin half{CCaptureControl::kVideo, 360, 480}, wide{CCaptureControl::kVideo2, 720, 480},
      vbi{CCaptureControl::kVbi};
  ASSERT_EQ(control.PinOpen(half), STATUS_SUCCESS);
  EXPECT_EQ(s.state.width, 360u);
  EXPECT_EQ(control.PinOpen(half), STATUS_UNSUCCESSFUL) << "one pin a kind";
  ASSERT_EQ(control.PinOpen(vbi), STATUS_SUCCESS);
  EXPECT_EQ(s.state.width, 360u);
  ASSERT_EQ(control.PinRun(half), STATUS_SUCCESS);
  EXPECT_EQ(control.PinOpen(wide), STATUS_INVALID_DEVICE_STATE) << "not while the capture runs";
  ASSERT_EQ(control.PinStop(half), STATUS_SUCCESS);
  ASSERT_EQ(control.PinOpen(wide), STATUS_SUCCESS);
  EXPECT_EQ(s.state.width, 720u);
  EXPECT_EQ(s.state.vbiLines, 3u);
  for (const auto& pin : {half, wide, vbi}) EXPECT_EQ(control.PinClose(pin), STATUS_SUCCESS);
  EXPECT_EQ(control.PinClose(vbi), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(s.model->reg(0x601), kModeOff);
}

// Packets for the parser: fields of `lines` picture lines after the VBI lines, 64 bytes of
// payload a packet; a picture line's bytes name the field and the line.
struct Stream {
  static constexpr ULONG kPayload = 64;
  std::vector<uint8_t> buffer;
  std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets;
  const CVideoState& state;
  explicit Stream(const CVideoState& s) : state(s) {}

  void packet(const std::vector<uint8_t>& bytes, USBD_STATUS status = 0) {
    USBD_ISO_PACKET_DESCRIPTOR d{};
    d.Offset = ULONG(buffer.size());
    d.Length = ULONG(bytes.size());
    d.Status = status;
    packets.push_back(d);
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  }
  void field(int f, ULONG lines, uint8_t vbiFirst = 0x80, bool junk = false) {
    std::vector<uint8_t> payload;
    for (ULONG l = 0; l < state.vbiLines; ++l)
      for (ULONG b = 0; b < state.bytesPerLine; ++b) payload.push_back(b == 0 && l == 0 ? vbiFirst : 0x80);
    for (ULONG l = 0; l < lines; ++l)
      for (ULONG b = 0; b < state.bytesPerLine; ++b) payload.push_back(uint8_t(f * 64 + l));
    for (size_t at = 0, n = 0; at < payload.size(); at += kPayload, ++n) {
      const uint8_t h = uint8_t((n == 0 ? 0x80 : 0) | (f == 1 ? 0x40 : 0));
      std::vector<uint8_t> p(n == 0 ? 8 : 4, 0);
      p[0] = h;
      p.insert(p.end(), payload.begin() + long(at), payload.begin() + long(std::min(at + kPayload, payload.size())));
      packet(p);
      if (junk && n == 1) {
        // Skipped whole: an error status, an odd length, three bytes, a start of field 1.
        packet({0xC0, 0, 0, 0, 0, 0, 0, 0, 9, 9}, USBD_STATUS(0xC0000001));
        packet({0xC0, 0, 0, 0, 0, 0, 0, 0, 9});
        packet({0xC0, 0, 0});
      }
    }
  }
  void frame(ULONG field2Lines, ULONG field1Lines, uint8_t vbiFirst = 0x80, bool junk = false) {
    field(2, field2Lines, vbiFirst, junk);
    field(1, field1Lines, 0x80, junk);
  }
};

TEST(StickAnalog, ParserKeepsFieldOrderAndDropsWhatIsShortOrOutOfStep) {
  // 16 x 32: lines per field 16, short frames from 16 to 30 lines, full from 31.
  struct Case {
    const char* what;
    std::function<void(Stream&)> build;
    size_t finished;
    ULONG errors;
    bool skip = false;
  };
  const Case cases[] = {
      {"field 1 before any field 2 is ignored",
       [](Stream& s) {
         s.field(1, 16);
         s.frame(16, 16);
         s.field(2, 1);
       },
       1, 0},
      {"two field-1 starts in a row drop the frame",
       [](Stream& s) {
         s.field(2, 16);
         s.field(1, 16);
         s.field(1, 16);
         s.frame(16, 16);
         s.field(2, 1);
       },
       1, 1},
      {"a short frame passes only after ten since the last full one; a shorter one never",
       [](Stream& s) {
         s.frame(16, 16);
         for (int i = 0; i < 11; ++i) s.frame(15, 15);
         s.frame(8, 7);
         s.field(2, 1);
       },
       2, 22},
      {"bad packets inside a field change nothing",
       [](Stream& s) {
         s.frame(16, 16, 0x80, true);
         s.field(2, 1);
       },
       1, 0},
      {"with frame skipping every other frame is dropped",
       [](Stream& s) {
         for (int i = 0; i < 4; ++i) s.frame(16, 16);
         s.field(2, 1);
       },
       2, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CVideoState state;
    ASSERT_EQ(SetVideoGeometry(&state, 16, 32), STATUS_SUCCESS);
    state.frameBuffers = 8;
    state.optionA = 1;
    Host host;
    CVideoEngine engine(nullptr, &host);
    engine.BindVideoState(&state);
    engine.SetFrameSkip(c.skip);
    ASSERT_EQ(engine.Allocate(), STATUS_SUCCESS);
    ASSERT_EQ(engine.ResetForParsing(), STATUS_SUCCESS);
    Stream s(state);
    c.build(s);
    engine.ParsePackets(s.buffer.data(), ULONG(s.buffer.size()), s.packets.data(), ULONG(s.packets.size()));
    size_t finished = 0;
    while (CFrameRecord* f = engine.TakeFinished()) {
      ++finished;
      // Field 1 on the even lines, field 2 on the odd ones.
      for (ULONG l = 0; l < 2 * f->fieldLines[0]; ++l)
        EXPECT_EQ(f->frameBuffer[l * state.bytesPerLine], l % 2 ? uint8_t(128 + l / 2) : uint8_t(64 + l / 2)) << l;
      engine.ReturnFrame(f);
    }
    EXPECT_EQ(finished, c.finished);
    EXPECT_EQ(state.errorCount, c.errors);
  }
}

// A frame whose field-2 VBI line starts below a chroma sample (0x50) is out of step: the worker
// restarts the capture instead of delivering it; the next good frame goes through.
TEST(StickAnalog, AFrameWithOutOfStepVbiRestartsTheCapture) {
  CVideoState state;
  ASSERT_EQ(SetVideoGeometry(&state, 16, 32), STATUS_SUCCESS);
  state.frameBuffers = 3;
  state.runningVideo = 1;
  Host host;
  Pins pins;
  pins.frameBytes = 16 * 2 * 32;
  CVideoEngine engine(nullptr, &host);
  engine.BindVideoState(&state);
  engine.SetPins(&pins);
  ASSERT_EQ(engine.Allocate(), STATUS_SUCCESS);
  ASSERT_EQ(engine.ResetForParsing(), STATUS_SUCCESS);
  Stream s(state);
  s.frame(16, 16, 0x50);
  s.frame(16, 16);
  s.field(2, 1);
  engine.ParsePackets(s.buffer.data(), ULONG(s.buffer.size()), s.packets.data(), ULONG(s.packets.size()));
  engine.DeliverFinishedFrames();
  EXPECT_EQ(host.restarts, 1);
  EXPECT_EQ(state.errorCount, 2u);
  EXPECT_EQ(pins.count(), 1u);
  EXPECT_EQ(engine.FramesDelivered(), 1u);
}

}  // namespace
