// The analog capture filter's output pins on the stick model through user mode's
// kernel-streaming view: UYVY frames from the video pin equal the composite source's at 720
// and 640 wide, at 625 lines, and at the 360 the intersection proposes while another stick
// holds the full-bandwidth setting; the audio pin's 5,760-byte buffers through the audio link
// (found by the stick's own instance path); the VBI pin's fields, and the analog input's tuner changes
// pausing and resuming the capture; the formats and intersections each pin
// accepts and refuses; the video pin's time smoothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "analog_frames.h"
#include "analog_stick.h"
#include "drvtesting/pin_capture.h"
#include "stick_host.h"
#include "uad_double.h"
#include "usbstick/analog_filters.h"
#include "usbstick/capture_pins.h"
#include "usbstick/usb_device.h"
#include "win/clock.h"

using namespace usbstick;
using stick_testing::AnalogStick;

namespace {

inline constexpr GUID KSCATEGORY_CAPTURE = guid("65E8773D-8F56-11D0-A3B9-00A0C9223196");
constexpr size_t kRangeHeaderAt = 64 + 16 + 128;  // the data range, its flags and capabilities

// The pin's data range `i` as the bytes of a caller's range (a copy to edit).
std::vector<uint8_t> range_bytes(const KSPIN_DESCRIPTOR_EX& pin, ULONG i) {
  const KSDATARANGE* r = pin.PinDescriptor.DataRanges[i];
  const auto* b = reinterpret_cast<const uint8_t*>(r);
  return {b, b + r->FormatSize};
}
// A connection format made of a range: its 64-byte head, then its format header.
std::vector<uint8_t> format_of(const std::vector<uint8_t>& range, size_t headerBytes) {
  std::vector<uint8_t> f(range.begin(), range.begin() + 64);
  f.insert(f.end(), range.begin() + long(kRangeHeaderAt), range.begin() + long(kRangeHeaderAt + headerBytes));
  const ULONG size = ULONG(f.size());
  std::memcpy(f.data(), &size, 4);
  return f;
}
int32_t int_at(const std::vector<uint8_t>& d, size_t at) {
  int32_t v;
  std::memcpy(&v, d.data() + at, 4);
  return v;
}

inline constexpr GUID kSpecifierAnalogVideo = guid("0482DDE0-7817-11CF-8A03-00AA006ECB65");
// The analog video format of 112 bytes (a picture left open) with `specifier`.
std::vector<uint8_t> analog_video_format(const GUID& specifier) {
  std::vector<uint8_t> f(112, 0);
  const KSDATAFORMAT head{112, 0, 0, 0, guid("0482DDE1-7817-11CF-8A03-00AA006ECB65"), KSDATAFORMAT_SUBTYPE_NONE, specifier};
  std::memcpy(f.data(), &head, sizeof head);
  return f;
}

struct Intersection {
  NTSTATUS status;
  ULONG size;
  std::vector<uint8_t> answer;
};
Intersection intersect(const KSPIN_DESCRIPTOR_EX& pin, ULONG mine, std::vector<uint8_t> caller, ULONG room) {
  Intersection r{0, 0, std::vector<uint8_t>(room)};
  auto* range = const_cast<KSDATARANGE*>(pin.PinDescriptor.DataRanges[mine]);
  r.status = pin.IntersectHandler(nullptr, nullptr, nullptr, reinterpret_cast<KSDATARANGE*>(caller.data()), range, room,
                                  room ? r.answer.data() : nullptr, &r.size);
  return r;
}

// The audio filter's control device double, found by the audio pin's link while it lives.
struct AudioFilterDouble {
  stick_testing::StreamDouble stream;
  std::unique_ptr<ks::DriverInstance> filter;
  AudioFilterDouble() {
    stick_testing::g_stream = &stream;
    filter = std::make_unique<ks::DriverInstance>("RavoUADFilter", stick_testing::filter_entry);
  }
  ~AudioFilterDouble() {
    stick_testing::g_stream = nullptr;
    stick_testing::g_sink = nullptr;
    IoDeleteSymbolicLink(kUadFilterLink);
    if (PDEVICE_OBJECT d = filter->driver()->DeviceObject) IoDeleteDevice(d);
  }
};

// A sound transfer of 2,880 silent samples (30 packets of 192 bytes), `samples` set at their
// places (sample k at byte 2k of the sound).
using Samples = std::vector<std::pair<ULONG, int16_t>>;
stick_testing::Transfer sound(const Samples& samples) {
  uint8_t next = 0;
  stick_testing::Transfer t(&next, 192);
  std::fill(t.buffer.begin(), t.buffer.end(), 0);
  for (const auto& [k, v] : samples) {
    const ULONG at = 2 * k;
    std::memcpy(t.buffer.data() + at / 192 * 256 + at % 192, &v, 2);
  }
  return t;
}

struct CapturePins : AnalogStick {
  drvtesting::FilterHandles capture;
  // Buffers queued on pins, given back when the pins close (a failed check leaves them in
  // flight until then).
  std::vector<std::unique_ptr<drvtesting::QueuedBuffer>> frames, sounds;
  // The audio filter for the tests of the audio pin, outliving the pins' close.
  std::optional<AudioFilterDouble> audioFilter;
  std::unique_ptr<hw::UsbTvStick> otherModel;
  stick_testing::StickOnBus other;

  void SetUp() override {
    AnalogStick::SetUp();
    ASSERT_TRUE(capture.open(KSCATEGORY_CAPTURE));
    // The composite input.
    ASSERT_EQ(request(open(KSCATEGORY_CROSSBAR), PROPSETID_VIDCAP_CROSSBAR, 3, false, {1, 0}, 40).first, S_OK);
  }
  void TearDown() override {
    capture.closeAll();
    if (otherModel) {
      other.usb.SelectIdle();
      otherModel->shut();
      other.unplug();
    }
    AnalogStick::TearDown();
  }
  // The analog video input joined from the crossbar with an analog video format of `specifier`.
  HANDLE analog_in(const GUID& specifier) {
    KSPIN_CONNECT c{};
    c.Interface = {KSINTERFACESETID_Standard, 0, 0};
    c.Medium = {kCrossbarVideoMedium, device()->instance, 0};
    c.PinId = kCaptureAnalogInPin;
    const auto format = analog_video_format(specifier);
    return ks::user::CreatePin(capture.filter, c, reinterpret_cast<const KSDATAFORMAT*>(format.data()));
  }
  // A running pin with `count` buffers of `bytes` queued.
  HANDLE running_pin(ULONG id, const std::vector<uint8_t>& format, size_t count, size_t bytes,
                     std::vector<std::unique_ptr<drvtesting::QueuedBuffer>>* q) {
    HANDLE h = capture.pin(id, format);
    EXPECT_NE(h, nullptr);
    if (!h) return nullptr;
    EXPECT_EQ(ks::user::SetPinState(h, KSSTATE_PAUSE), STATUS_SUCCESS);
    for (size_t i = 0; i < count; ++i) {
      q->push_back(std::make_unique<drvtesting::QueuedBuffer>(bytes));
      EXPECT_TRUE(q->back()->req.Submit(h, true, &q->back()->head));
    }
    EXPECT_EQ(ks::user::SetPinState(h, KSSTATE_RUN), STATUS_SUCCESS);
    return h;
  }
  // The audio pin's format for a wildcard range: 48 kHz 16-bit stereo PCM.
  static std::vector<uint8_t> audio_format() {
    std::vector<uint8_t> wildcard(sizeof(KSDATARANGE), 0);
    const ULONG rangeSize = sizeof(KSDATARANGE);
    std::memcpy(wildcard.data(), &rangeSize, 4);
    return intersect(AudioCapturePinDescriptor(), 0, wildcard, 82).answer;
  }
  // Another stick on the bus, holding alternate setting 5.
  void another_stick_holds_full_bandwidth() {
    otherModel = std::make_unique<hw::UsbTvStick>(rf, hw::UsbTvStick::Options{});
    other.plug(*otherModel);
    ASSERT_EQ(other.usb.SelectFullBandwidth(), STATUS_SUCCESS);
  }
};

TEST_F(CapturePins, VideoFramesEqualTheSource) {
  struct Case {
    const char* what;
    ULONG range;  // the pin's range the format is made of
    hw::TvStandard standard;
    ULONG tv;
    bool otherStickFull;
    ULONG width, lines;
    LONGLONG duration;
  };
  const Case cases[] = {
      {"720 x 480 VIDEOINFO2", 0, hw::TvStandard::NtscM, 0, false, 720, 480, 333667},
      {"640 x 480 VIDEOINFO", 3, hw::TvStandard::NtscM, 0, false, 640, 480, 333667},
      {"720 x 576 at 625 lines", 6, hw::TvStandard::PalBG, 1, false, 720, 576, 400000},
      {"360 proposed while another stick holds setting 5", 0, hw::TvStandard::NtscM, 0, true, 360, 480, 333667},
  };
  const KSPIN_DESCRIPTOR_EX pin = VideoCapturePinDescriptor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hw::AnalogProgramme p;
    p.standard = c.standard;
    source.set_jack(0, p);
    device()->video.tvStandard = c.tv;
    if (c.otherStickFull) another_stick_holds_full_bandwidth();
    const auto range = range_bytes(pin, c.range);
    const bool v2 = c.range % 2 == 0;
    std::vector<uint8_t> format;
    if (v2) {
      // The format the intersection answers for the range.
      const Intersection x = intersect(pin, c.range, range, 176);
      ASSERT_EQ(x.status, STATUS_SUCCESS);
      ASSERT_EQ(x.size, 176u);
      format = x.answer;
    } else {
      format = format_of(range, 88);
    }
    const size_t bmi = v2 ? 136 : 112;
    ASSERT_EQ(ULONG(int_at(format, bmi + 4)), c.width);
    HANDLE h = capture.pin(kCaptureVideoPin, format);
    ASSERT_NE(h, nullptr);
    const size_t frameBytes = size_t(c.width) * 2 * c.lines;
    bool ok = false;
    const auto frames = drvtesting::capture_frames(h, frameBytes, 4, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(model->alternate_setting(0), 0) << "the stick let go of its setting";
    capture.close(h);
    ASSERT_EQ(frames.size(), 4u);
    for (size_t i = 0; i < frames.size(); ++i) {
      const auto& f = frames[i];
      EXPECT_EQ(f.head.DataUsed, frameBytes);
      EXPECT_EQ(f.head.Duration, c.duration);
      EXPECT_EQ(f.head.OptionsFlags, 0x110u);
      const std::vector<uint8_t> got(f.data.begin(), f.data.begin() + long(frameBytes));
      bool equal = false;
      for (uint64_t n : stick_testing::frame_candidates(got, c.width))
        equal = equal || got == stick_testing::expected_frame(p, n, c.width);
      EXPECT_TRUE(equal) << "frame " << i << " is no frame of the source";
    }
  }
}

// Format changes through the connection's format. Running: a top-down picture of longer lines
// is taken and the frames come at its stride with the source's lines in front (a buffer queued
// at the old size is not written past); a narrower or a bottom-up one is refused for the pin's
// state and the connection keeps its format. Stopped:
// a narrower VIDEOINFO2 picture is what the next run delivers; a VIDEOINFO one is refused.
TEST_F(CapturePins, VideoFormatChangesRunningAndStopped) {
  hw::AnalogProgramme p;
  p.standard = hw::TvStandard::NtscM;
  source.set_jack(0, p);
  const KSPIN_DESCRIPTOR_EX pin = VideoCapturePinDescriptor();
  const Intersection x720 = intersect(pin, 0, range_bytes(pin, 0), 176), x640 = intersect(pin, 2, range_bytes(pin, 2), 176);
  ASSERT_EQ(x720.status, STATUS_SUCCESS);
  ASSERT_EQ(x640.status, STATUS_SUCCESS);
  HANDLE h = capture.pin(kCaptureVideoPin, x720.answer);
  ASSERT_NE(h, nullptr);
  constexpr size_t kBmi = 136;
  auto send = [&](std::vector<uint8_t> f) {
    KSPROPERTY set{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET};
    ULONG got = 0;
    return KsSynchronousDeviceControl(h, IOCTL_KS_PROPERTY, &set, sizeof set, f.data(), ULONG(f.size()), &got);
  };
  // A VIDEOINFO2 format with another picture.
  auto reformat = [&](std::vector<uint8_t> f, int32_t width, int32_t height) {
    const uint32_t image = uint32_t(std::abs(width * height) * 2);
    std::memcpy(f.data() + kBmi + 4, &width, 4);
    std::memcpy(f.data() + kBmi + 8, &height, 4);
    std::memcpy(f.data() + kBmi + 20, &image, 4);
    return send(f);
  };
  auto width_now = [&] {
    KSPROPERTY get{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_GET};
    std::vector<uint8_t> f(176);
    ULONG got = 0;
    EXPECT_EQ(KsSynchronousDeviceControl(h, IOCTL_KS_PROPERTY, &get, sizeof get, f.data(), ULONG(f.size()), &got), S_OK);
    return int_at(f, kBmi + 4);
  };
  const HRESULT notNow = HRESULT_FROM_WIN32(21);  // the pin's state refuses it
  ASSERT_EQ(ks::user::SetPinState(h, KSSTATE_RUN), STATUS_SUCCESS);
  drvtesting::QueuedBuffer before(691200);  // queued at the old size
  ASSERT_TRUE(before.req.Submit(h, true, &before.head));
  struct Change {
    int32_t width, height;
    HRESULT hr;
    int32_t after;
  };
  for (const Change c : {Change{640, -480, notNow, 720}, Change{800, 480, notNow, 720}, Change{800, -480, S_OK, 800},
                         Change{720, -480, notNow, 800}}) {
    EXPECT_EQ(reformat(x720.answer, c.width, c.height), c.hr) << c.width << " x " << c.height;
    EXPECT_EQ(width_now(), c.after) << c.width << " x " << c.height;
  }
  ASSERT_EQ(before.req.Wait(60000), STATUS_SUCCESS);
  EXPECT_TRUE(before.head.DataUsed == 0 || before.head.DataUsed == 691200u)
      << "filled before the change, or given back empty: never past its end (" << before.head.DataUsed << ")";
  constexpr size_t kStride = 1600, kGrown = kStride * 480;
  std::vector<std::unique_ptr<drvtesting::QueuedBuffer>> grown;
  for (int i = 0; i < 2; ++i) {
    grown.push_back(std::make_unique<drvtesting::QueuedBuffer>(kGrown));
    ASSERT_TRUE(grown.back()->req.Submit(h, true, &grown.back()->head));
  }
  for (auto& b : grown) {
    ASSERT_EQ(b->req.Wait(60000), STATUS_SUCCESS);
    EXPECT_EQ(b->head.DataUsed, kGrown);
    std::vector<uint8_t> lines;  // each line's first 1,440 bytes: the source's picture
    for (size_t l = 0; l < 480; ++l)
      lines.insert(lines.end(), b->data.begin() + long(l * kStride), b->data.begin() + long(l * kStride + 1440));
    bool equal = false;
    for (uint64_t n : stick_testing::frame_candidates(lines, 720)) equal = equal || lines == stick_testing::expected_frame(p, n, 720);
    EXPECT_TRUE(equal) << "a grown frame carries a frame of the source";
  }
  ASSERT_EQ(ks::user::SetPinState(h, KSSTATE_STOP), STATUS_SUCCESS);

  EXPECT_EQ(send(format_of(range_bytes(pin, 3), 88)), HRESULT_FROM_WIN32(31)) << "VIDEOINFO";
  EXPECT_EQ(width_now(), 800);
  ASSERT_EQ(reformat(x640.answer, 640, 480), S_OK);
  EXPECT_EQ(width_now(), 640);
  bool ok = false;
  const auto frames = drvtesting::capture_frames(h, 640 * 2 * 480, 2, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& f : frames) {
    EXPECT_EQ(f.head.DataUsed, 640u * 2 * 480);
    bool equal = false;
    for (uint64_t n : stick_testing::frame_candidates(f.data, 640)) equal = equal || f.data == stick_testing::expected_frame(p, n, 640);
    EXPECT_TRUE(equal) << "the stopped pin's new picture is the source's at 640";
  }
}

// The VBI pin's fields and the analog input's tuner changes pausing and resuming the capture
// while the VBI pin runs; the field after a change carries it in its frame information.
TEST_F(CapturePins, VbiFieldsAndTunerChanges) {
  const KSPIN_DESCRIPTOR_EX pin = VbiCapturePinDescriptor();
  const auto format = format_of(range_bytes(pin, 0), 48);
  ASSERT_EQ(format.size(), 112u);
  HANDLE h = capture.pin(kCaptureVbiPin, format);
  ASSERT_NE(h, nullptr);
  // The analog input from the crossbar, on which the graph sends tuner changes.
  HANDLE in = analog_in(kSpecifierAnalogVideo);
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(ks::user::SetPinState(in, KSSTATE_PAUSE), STATUS_SUCCESS);

  bool ok = false;
  const auto fields = drvtesting::capture_frames(h, kVbiFrameBytes, 4, &ok, 4);
  ASSERT_TRUE(ok);
  ASSERT_EQ(fields.size(), 4u);
  for (const auto& f : fields) {
    EXPECT_EQ(f.head.DataUsed, kVbiFrameBytes);
    EXPECT_EQ(f.head.Duration, 166833);
    EXPECT_EQ(f.head.OptionsFlags, 0x111u) << "splice point, time and duration";
    // Three captured lines of 1,440 samples at a stride of 1,600 from 14,400 (720 wide).
    for (size_t l = 0; l < 3; ++l) {
      EXPECT_NE(f.data[14400 + l * 1600], 0xEE) << l;
      EXPECT_NE(f.data[14400 + l * 1600 + 1439], 0xEE) << l;
    }
  }

  // Begin of a tune: the capture pauses; its end: it goes on. Another size is no change.
  auto send = [&](ULONG flags, ULONG bytes) {
    uint8_t rec[kTunerChangeBytes + 4] = {};
    std::memcpy(rec, &flags, 4);
    KSSTREAM_HEADER head{};
    head.Size = sizeof head;
    head.FrameExtent = head.DataUsed = bytes;
    head.Data = rec;
    ks::user::StreamRequest w;
    ASSERT_TRUE(w.Submit(in, false, &head));
    EXPECT_EQ(w.Wait(60000), STATUS_SUCCESS);
  };
  send(1, kTunerChangeBytes);
  EXPECT_EQ(device()->video.paused.load(), 1u);
  send(2, kTunerChangeBytes + 4);
  EXPECT_EQ(device()->video.paused.load(), 1u) << "20 bytes are no tuner change";
  send(2, kTunerChangeBytes);
  EXPECT_EQ(device()->video.paused.load(), 0u);

  // The next field says so in its frame information behind the stream header, with the last
  // change's record; the one after carries no change.
  ASSERT_EQ(ks::user::SetPinState(h, KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(ks::user::SetPinState(h, KSSTATE_RUN), STATUS_SUCCESS);
  const auto infos = drvtesting::capture_extended(h, kVbiFrameBytes, kVbiFrameInfoBytes, 2, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(infos.size(), 2u);
  const uint32_t want[2] = {KS_VBI_FLAG_TVTUNER_CHANGE, 0};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("field " + std::to_string(i));
    EXPECT_EQ(stick_testing::word(infos[i], 0), kVbiFrameInfoBytes);
    EXPECT_EQ(stick_testing::word(infos[i], 4) & KS_VBI_FLAG_TVTUNER_CHANGE, want[i]);
  }
  EXPECT_EQ(stick_testing::word(infos[0], 28), 2u) << "the tune's end";
  EXPECT_EQ(ks::user::SetPinState(h, KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(ks::user::SetPinState(in, KSSTATE_STOP), STATUS_SUCCESS);
  ks::user::CloseHandle(in);
}

// The analog video input's one range is the 112-byte analog video record with its fields 0;
// a connection takes that format and not one without the specifier.
TEST_F(CapturePins, AnalogInputOffersTheAnalogVideoRecord) {
  const KSP_PIN p{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET}, kCaptureAnalogInPin, 0};
  std::vector<uint8_t> answer(256, 0xEE);
  ULONG got = 0;
  ASSERT_EQ(KsSynchronousDeviceControl(capture.filter, IOCTL_KS_PROPERTY, const_cast<KSP_PIN*>(&p), sizeof p,
                                       answer.data(), ULONG(answer.size()), &got),
            S_OK);
  ASSERT_EQ(got, 8u + 112u);
  EXPECT_EQ(stick_testing::word(answer, 4), 1u) << "one range";
  const std::vector<uint8_t> range(answer.begin() + 8, answer.begin() + 8 + 112);
  EXPECT_EQ(range, analog_video_format(kSpecifierAnalogVideo));
  EXPECT_EQ(analog_in(KSDATAFORMAT_SPECIFIER_NONE), nullptr);
  HANDLE in = analog_in(kSpecifierAnalogVideo);
  EXPECT_NE(in, nullptr);
  if (in) ks::user::CloseHandle(in);
}

// Fields that find no buffer are counted; the next delivered field says the data broke off.
TEST_F(CapturePins, VbiFieldsWithoutABufferMarkTheNextOneDiscontinuous) {
  const auto format = format_of(range_bytes(VbiCapturePinDescriptor(), 0), 48);
  HANDLE h = capture.pin(kCaptureVbiPin, format);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ks::user::SetPinState(h, KSSTATE_PAUSE), STATUS_SUCCESS);
  auto first = std::make_unique<drvtesting::QueuedBuffer>(kVbiFrameBytes);
  ASSERT_TRUE(first->req.Submit(h, true, &first->head));
  ASSERT_EQ(ks::user::SetPinState(h, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(first->req.Wait(60000), STATUS_SUCCESS);
  EXPECT_FALSE(first->head.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY);
  // Two fields at least go by with nothing queued.
  const int64_t until = win::clock().now() + 60 * 10000000LL;
  while (device()->video.errorCount2.load() < 2 && win::clock().now() < until) win::clock().sleep_ms(5);
  ASSERT_GE(device()->video.errorCount2.load(), 2u);
  auto next = std::make_unique<drvtesting::QueuedBuffer>(kVbiFrameBytes);
  ASSERT_TRUE(next->req.Submit(h, true, &next->head));
  ASSERT_EQ(next->req.Wait(60000), STATUS_SUCCESS);
  EXPECT_TRUE(next->head.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY);
  EXPECT_TRUE(next->head.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT);
  ASSERT_EQ(ks::user::SetPinState(h, KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(CapturePins, PinsRefuseWhatTheyDoNotTake) {
  const KSPIN_DESCRIPTOR_EX video = VideoCapturePinDescriptor(), vbi = VbiCapturePinDescriptor();
  const auto v2 = format_of(range_bytes(video, 0), 112), v1 = format_of(range_bytes(video, 1), 88);
  auto shorter = v2;
  shorter.resize(175);
  const ULONG size = 175;
  std::memcpy(shorter.data(), &size, 4);
  auto vbiFormat = format_of(range_bytes(vbi, 0), 48);
  auto otherVbi = vbiFormat;
  otherVbi[64 + 4] = 20;  // another last line
  struct Case {
    const char* what;
    ULONG pin;
    std::vector<uint8_t> format;
    bool taken;
  };
  const Case cases[] = {{"VIDEOINFO2 of 176 bytes", kCaptureVideoPin, v2, true},
                        {"VIDEOINFO of 152 bytes", kCaptureVideoPin, v1, true},
                        {"VIDEOINFO2 cut to 175 bytes", kCaptureVideoPin, shorter, false},
                        {"VBI as the range says", kCaptureVbiPin, vbiFormat, true},
                        {"VBI with another header", kCaptureVbiPin, otherVbi, false}};
  for (const Case& c : cases) {
    HANDLE h = capture.pin(c.pin, c.format);
    EXPECT_EQ(h != nullptr, c.taken) << c.what;
    if (!h) continue;
    // One pin of each output at a time.
    EXPECT_EQ(capture.pin(c.pin, c.format), nullptr) << c.what << ": a second one";
    capture.close(h);
  }

  // Intersections: the video pin answers only its VIDEOINFO2 ranges, equal in flags and caps.
  const auto mine = range_bytes(video, 0);
  auto caps = mine;
  caps[64 + 16 + 20] ^= 1;  // another input size
  auto big = mine;
  const uint32_t biSize = 4096;
  std::memcpy(big.data() + kRangeHeaderAt + 72, &biSize, 4);
  EXPECT_EQ(intersect(video, 1, range_bytes(video, 1), 176).status, STATUS_NO_MATCH) << "VIDEOINFO";
  EXPECT_EQ(intersect(video, 0, caps, 176).status, STATUS_NO_MATCH);
  EXPECT_EQ(intersect(video, 0, big, 176).status, STATUS_INVALID_PARAMETER) << "biSize past the range";
  const Intersection query = intersect(video, 0, mine, 0);
  EXPECT_EQ(query.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(query.size, 176u);
  EXPECT_EQ(intersect(video, 0, mine, 100).status, STATUS_BUFFER_TOO_SMALL);
  const Intersection answer = intersect(video, 6, range_bytes(video, 6), 176);
  ASSERT_EQ(answer.status, STATUS_SUCCESS);
  EXPECT_EQ(ULONG(int_at(answer.answer, 136 + 20)), 829440u) << "625-line image bytes";

  // The VBI pin: the video standard must match; the answer is the range's header.
  const auto vbiRange = range_bytes(vbi, 0);
  auto pal = vbiRange;
  const ULONG palB = 0x10;
  std::memcpy(pal.data() + kRangeHeaderAt + 28, &palB, 4);
  EXPECT_EQ(intersect(vbi, 0, pal, 112).status, STATUS_NO_MATCH);
  EXPECT_EQ(intersect(vbi, 0, vbiRange, 0).status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(intersect(vbi, 0, vbiRange, 100).status, STATUS_BUFFER_TOO_SMALL);
  const Intersection v = intersect(vbi, 0, vbiRange, 112);
  ASSERT_EQ(v.status, STATUS_SUCCESS);
  EXPECT_EQ(v.size, 112u);
  EXPECT_TRUE(std::equal(v.answer.begin() + 64, v.answer.begin() + 108, vbiRange.begin() + long(kRangeHeaderAt)));
}

TEST_F(CapturePins, AudioBuffersComeThroughTheLinkOfTheSticksOwnInstance) {
  AudioFilterDouble& link = audioFilter.emplace();
  const KSPIN_DESCRIPTOR_EX pin = AudioCapturePinDescriptor();
  // The format from a wildcard range: 48 kHz 16-bit stereo PCM.
  std::vector<uint8_t> wildcard(sizeof(KSDATARANGE), 0);
  const ULONG rangeSize = sizeof(KSDATARANGE);
  std::memcpy(wildcard.data(), &rangeSize, 4);
  EXPECT_EQ(intersect(pin, 0, wildcard, 0).status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(intersect(pin, 0, wildcard, 81).status, STATUS_BUFFER_TOO_SMALL);
  const Intersection x = intersect(pin, 0, wildcard, 82);
  ASSERT_EQ(x.status, STATUS_SUCCESS);
  ASSERT_EQ(x.size, 82u);
  EXPECT_EQ(stick_testing::word(x.answer, 68), 48000u);
  EXPECT_EQ(stick_testing::word(x.answer, 72), 192000u) << "bytes a second";
  // A caller's range of one channel at 32 kHz does not reach the pin's rate.
  auto narrow = range_bytes(pin, 0);
  const ULONG one = 1, rate = 32000;
  std::memcpy(narrow.data() + 64, &one, 4);
  std::memcpy(narrow.data() + 76, &rate, 4);
  std::memcpy(narrow.data() + 80, &rate, 4);
  EXPECT_EQ(intersect(pin, 0, narrow, 82).status, STATUS_NO_MATCH);
  auto eightBits = x.answer;
  eightBits[64 + 14] = 8;
  EXPECT_EQ(capture.pin(kCaptureAudioPin, eightBits), nullptr) << "8 bits are not the pin's";

  HANDLE h = capture.pin(kCaptureAudioPin, x.answer);
  ASSERT_NE(h, nullptr);
  std::vector<std::unique_ptr<drvtesting::QueuedBuffer>> q;
  ASSERT_EQ(ks::user::SetPinState(h, KSSTATE_PAUSE), STATUS_SUCCESS);
  for (int i = 0; i < 3; ++i) {
    q.push_back(std::make_unique<drvtesting::QueuedBuffer>(kAudioBuffer));
    ASSERT_TRUE(q.back()->req.Submit(h, true, &q.back()->head));
  }
  ASSERT_EQ(ks::user::SetPinState(h, KSSTATE_RUN), STATUS_SUCCESS);
  const std::string own = dev.enumPath();
  EXPECT_EQ(stick_testing::g_path, std::u16string(own.begin(), own.end())) << "the stick's own instance path";
  ASSERT_NE(stick_testing::g_sink, nullptr);
  // Two transfers of 30 packets of 192 bytes: two buffers of their bytes in order.
  uint8_t next = 0;
  std::vector<uint8_t> sent;
  for (int i = 0; i < 2; ++i) {
    stick_testing::Transfer t(&next, 192);
    for (ULONG p = 0; p < 30; ++p) sent.insert(sent.end(), t.buffer.begin() + p * 256, t.buffer.begin() + p * 256 + 192);
    ASSERT_EQ(stick_testing::g_sink->Notify(t.get(), UAD_SINK_DATA, 0), STATUS_SUCCESS);
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(q[size_t(i)]->req.Wait(60000), STATUS_SUCCESS);
    const auto& b = *q[size_t(i)];
    EXPECT_EQ(b.head.DataUsed, kAudioBuffer);
    EXPECT_EQ(b.head.Duration, kAudioDuration);
    EXPECT_TRUE(std::equal(b.data.begin(), b.data.end(), sent.begin() + long(i * kAudioBuffer))) << "buffer " << i;
  }
  ASSERT_EQ(ks::user::SetPinState(h, KSSTATE_STOP), STATUS_SUCCESS);
  const NTSTATUS last = q[2]->req.Wait(60000);
  EXPECT_TRUE(last == STATUS_CANCELLED || last == STATUS_SUCCESS);
  EXPECT_EQ(q[2]->head.DataUsed, 0u) << "handed back empty";
  capture.close(h);
  EXPECT_EQ(link.stream.commands,
            (std::vector<ULONG>{UAD_STREAM_OPEN, UAD_STREAM_START, UAD_STREAM_STOP, UAD_STREAM_CLOSE}));
}

// FM reception captures no picture: a running video pin gets a 256-byte black frame for
// every frame time (333,667) of sound the audio pin delivers, the first after two sound
// buffers of 300,000, none once the sound left over is no more than a frame time.
TEST_F(CapturePins, FmReceptionGivesTheVideoPinABlackFrameForEachFrameTimeOfSound) {
  audioFilter.emplace();
  ASSERT_EQ(request(open(KSCATEGORY_TVTUNER), PROPSETID_TUNER, 2, false, {2}, 32).first, S_OK);
  ASSERT_EQ(device()->video.radio.load(), 1u);
  const KSPIN_DESCRIPTOR_EX vpin = VideoCapturePinDescriptor();
  const Intersection x = intersect(vpin, 0, range_bytes(vpin, 0), 176);
  ASSERT_EQ(x.status, STATUS_SUCCESS);
  constexpr size_t kFrameBytes = 720 * 2 * 480;
  HANDLE video = running_pin(kCaptureVideoPin, x.answer, 9, kFrameBytes, &frames);
  HANDLE audio = running_pin(kCaptureAudioPin, audio_format(), 10, kAudioBuffer, &sounds);
  ASSERT_TRUE(video && audio);
  EXPECT_FALSE(device()->captureControl.Started());
  EXPECT_EQ(model->alternate_setting(0), 0) << "no isochronous picture";
  ASSERT_NE(stick_testing::g_sink, nullptr);
  // Frames after each of the ten sound buffers: 300,000 more each, 333,667 less a frame.
  const size_t framesAfter[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 8};
  for (size_t i = 0; i < 10; ++i) {
    stick_testing::Transfer t = sound({});
    ASSERT_EQ(stick_testing::g_sink->Notify(t.get(), UAD_SINK_DATA, 0), STATUS_SUCCESS);
    ASSERT_EQ(sounds[i]->req.Wait(60000), STATUS_SUCCESS);
    for (size_t f = i ? framesAfter[i - 1] : 0; f < framesAfter[i]; ++f)
      ASSERT_EQ(frames[f]->req.Wait(60000), STATUS_SUCCESS) << i;
    EXPECT_TRUE(frames[framesAfter[i]]->req.InFlight()) << "after sound buffer " << i;
  }
  for (size_t f = 0; f < 8; ++f) {
    const auto& b = *frames[f];
    EXPECT_EQ(b.head.DataUsed, kPlaceholderBytes);
    EXPECT_EQ(b.head.Duration, 333667);
    EXPECT_EQ(b.head.OptionsFlags, 0x110u);
    for (size_t i = 0; i < kPlaceholderBytes; i += 4)
      ASSERT_TRUE(b.data[i] == 0x80 && b.data[i + 1] == 0x01 && b.data[i + 2] == 0x80 && b.data[i + 3] == 0x01) << i;
    EXPECT_EQ(b.data[kPlaceholderBytes], 0xEE) << "nothing past the black frame";
  }
  ASSERT_EQ(ks::user::SetPinState(video, KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(ks::user::SetPinState(audio, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_NE(frames[8]->req.Wait(60000), STATUS_PENDING);
}

// Stereo sound of a locked picture whose samples stick on one channel above 23,000 in
// magnitude (a sample equal to the ones two and four places on) holds the sound off stereo;
// the next tune lets go of the hold.
TEST_F(CapturePins, ClippingStereoOfALockedPictureHoldsTheSoundOffStereo) {
  audioFilter.emplace();
  ASSERT_EQ(request(open(KSCATEGORY_CROSSBAR), PROPSETID_VIDCAP_CROSSBAR, 3, false, {0, 0}, 40).first, S_OK);
  HANDLE tuner = open(KSCATEGORY_TVTUNER);
  struct Case {
    const char* what;
    ULONG hz, audioMode;
    Samples samples;
    bool hold;
  };
  constexpr ULONG kPicture = 61250000, kNoPicture = 67250000;
  const Case cases[] = {
      {"clipped high", kPicture, 1, {{100, 30000}, {102, 30000}, {104, 30000}}, true},
      {"clipped low", kPicture, 1, {{101, -32768}, {103, -32768}, {105, -32768}}, true},
      {"just above 23,000", kPicture, 1, {{7, 23001}, {9, 23001}, {11, 23001}}, true},
      {"23,000 is no clipping", kPicture, 1, {{7, 23000}, {9, 23000}, {11, 23000}}, false},
      {"four places on differs", kPicture, 1, {{100, 30000}, {102, 30000}, {104, 29999}}, false},
      {"the other channel between", kPicture, 1, {{100, 30000}, {101, 30000}, {103, 30000}}, false},
      {"the last sample scanned", kPicture, 1, {{2875, 30000}, {2877, 30000}, {2879, 30000}}, true},
      {"mono asked", kPicture, 0, {{100, 30000}, {102, 30000}, {104, 30000}}, false},
      {"no picture", kNoPicture, 1, {{100, 30000}, {102, 30000}, {104, 30000}}, false},
  };
  std::vector<std::unique_ptr<drvtesting::QueuedBuffer>>& q = sounds;
  HANDLE audio = running_pin(kCaptureAudioPin, audio_format(), std::size(cases), kAudioBuffer, &q);
  ASSERT_NE(audio, nullptr);
  ASSERT_NE(stick_testing::g_sink, nullptr);
  CKq4417Demod& demod = device()->bridge->Demod();
  demod.SetAudioModeHold();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    ASSERT_EQ(request(tuner, PROPSETID_TUNER, 4, false, {c.hz, 0, 1, 0, 0, 3, 1}, 56).first, S_OK);
    EXPECT_FALSE(demod.AudioModeHold()) << "the tune let go of the hold";
    EXPECT_EQ(demod.IsLocked(0), c.hz == kPicture ? 1u : 0u);
    device()->video.audioMode = c.audioMode;
    stick_testing::Transfer t = sound(c.samples);
    ASSERT_EQ(stick_testing::g_sink->Notify(t.get(), UAD_SINK_DATA, 0), STATUS_SUCCESS);
    ASSERT_EQ(q[i]->req.Wait(60000), STATUS_SUCCESS);
    EXPECT_EQ(demod.AudioModeHold(), c.hold);
  }
  ASSERT_EQ(ks::user::SetPinState(audio, KSSTATE_STOP), STATUS_SUCCESS);
}

TEST(CaptureTimes, SmoothingFollowsDriftAndJumpsToAFarClock) {
  CTimeSmoothing s;
  EXPECT_EQ(s.Next(5000000), 5000000) << "far from the prediction: the clock";
  // A clock 2,560 late on a frame: 1/256 of it now, 1/65,536 into the correction.
  EXPECT_EQ(s.Next(5000000 + 330000 + 2560), 5000000 + 330000 + 10);
  EXPECT_EQ(s.correction, 0);
  const LONGLONG t = s.time;
  EXPECT_EQ(s.Next(t + 330000 + 131072), t + 330000 + 512);
  EXPECT_EQ(s.correction, 2);
  const LONGLONG u = s.time;
  EXPECT_EQ(s.Next(u - 660003), u - 660003) << "more than two intervals early";
}

}  // namespace
