// The CX23885 capture filter's video and VBI pins on the board model: the driver's programs
// run by the model's field clock over checked DMA, frames taken through the KS view. YUY2 at
// 720 x 480 and 720 x 576 equals the source's frames, 15 frames a second keeps every second
// one, VBI fields alternate and slice back to the programme's captions with libzvbi, a tune's
// change record written to the analog video input goes with the next VBI buffer, the audio
// pin's 10 ms packets are the programme's tones back to back. On the ATSC board's analog
// tuner the TV audio filter's mode picks the sound the audio capture filter delivers; on the
// 0x8880 board every video capture runs the 3D comb's frame store.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cx88/capture_formats.h"
#include "cx88/geometry.h"
#include "drvcommon/frame_info.h"
#include "drvtesting/pin_capture.h"
#include "drvtesting/rig.h"
#include "hw/analog.h"
#include "hw/cx23885.h"
#include "ks/pnp.h"
#include "ks/user.h"
#include "osk885avs/osk885avs.h"
#include "vantra/testing.h"
#include "win/clock.h"

// Last: libzvbi defines TRUE and FALSE as macros.
#include "vbi_reference.h"

namespace {

constexpr uint32_t kYuy2 = 0x32595559;
inline constexpr GUID KSCATEGORY_VIDEO = guid("6994AD05-93EF-11D0-A3CC-00A0C9223196");
constexpr ULONG kCapturePin = 2, kAudioPin = 3, kVbiPin = 4;

struct AnalogPins : ::testing::Test, drvtesting::BoardRig {
  vantra::testing::TempHome home;
  std::unique_ptr<hw::Cx23885DvbtBoard> board;
  hw::AnalogProgramme programme;
  drvtesting::FilterHandles handles;
  HANDLE filter = nullptr;

  // `standard`: the decoder's KS standard (1 NTSC-M, 0x10 PAL-B); the programme on the
  // composite jack, the decoder's input after start.
  void start(uint32_t standard, std::vector<ks::SeedValue> seeds = {}, const std::function<void()>& more = {}) {
    programme.standard = standard == 1 ? hw::TvStandard::NtscM : hw::TvStandard::PalBG;
    programme.captions = "PINS OF THE CAPTURE FILTER";
    board = std::make_unique<hw::Cx23885DvbtBoard>(rf, /*paced=*/true);
    board->analog().set_jack(0, programme);
    if (more) more();
    seeds.push_back(ks::seed_dword("TunerType", 256 + 32));
    seeds.push_back(ks::seed_dword("VideoStandard", standard));
    ASSERT_EQ(start_device(*board, "osk885avs", osk885avs::DriverEntry, seeds), "");
    ASSERT_TRUE(handles.open(KSCATEGORY_VIDEO));
    filter = handles.filter;
  }
  void TearDown() override {
    handles.closeAll();
    if (board) {
      EXPECT_EQ(stop(*board, [this] { board->shut(); }), "");
    }
  }
  HANDLE pin(ULONG id, const std::vector<uint8_t>& format) { return handles.pin(id, format); }
  void close(HANDLE h) { handles.close(h); }
};

// Whole frames of both fields equal the source's frame their first line names; a request
// for half the rate keeps every second source frame; sizes the standard's range does not
// offer are refused.
TEST_F(AnalogPins, FramesEqualTheSourceAtTheRequestedRate) {
  struct Case {
    uint32_t standard;
    int32_t width, height;
    int64_t interval;
    uint32_t step;
  } cases[] = {{1, 720, 480, 333667, 1}, {1, 720, 480, 666667, 2}, {0x10, 720, 576, 400000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.standard) + " " + std::to_string(c.interval));
    start(c.standard);
    // Top-down YUY2 (a negative height): the buffer's first line is the picture's.
    const auto format = cx88::VideoFormatBytes(cx88::KSDATAFORMAT_SUBTYPE_YUY2, c.width, -c.height, 16, kYuy2,
                                               c.interval);
    HANDLE p = pin(kCapturePin, format);
    ASSERT_NE(p, nullptr);
    bool ok = false;
    // Enough buffers queued that a slow client does not drop a frame between two it takes.
    const auto frames = drvtesting::capture_frames(p, size_t(c.width) * c.height * 2, 5, &ok, 8);
    EXPECT_TRUE(ok);
    ASSERT_EQ(frames.size(), 5u);
    std::optional<uint32_t> last;
    for (const auto& f : frames) {
      ASSERT_EQ(f.head.DataUsed, uint32_t(c.width * c.height * 2));
      EXPECT_EQ(f.head.Duration, c.interval);
      const auto m = hw::AnalogSource::read_marks(f.data.data(), c.width);
      ASSERT_TRUE(m);
      EXPECT_EQ(f.data, hw::AnalogSource::render_frame(programme, m->frame)) << "frame " << m->frame;
      if (last) {
        EXPECT_EQ((m->frame - *last) & 8191, c.step);
      }
      last = m->frame;
    }
    close(p);
    // The other standard's size does not fit this one's range.
    const auto other = c.height == 480 ? cx88::VideoFormatBytes(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 720, -576, 16, kYuy2, 400000)
                                       : cx88::VideoFormatBytes(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 640, -576, 16, kYuy2, 400000);
    EXPECT_EQ(pin(kCapturePin, other), nullptr);
    TearDown();
    filter = nullptr;
    board.reset();
  }
}

// VBI buffers of one field each, first and second in turn, of the 27 MHz sampling's 1440
// samples a line; libzvbi slices the captions back from the first fields in frame order.
TEST_F(AnalogPins, VbiFieldsCarryTheCaptions) {
  start(1);
  const auto format = cx88::VbiFormatBytes(1, /*pll27=*/true);
  HANDLE p = pin(kVbiPin, format);
  ASSERT_NE(p, nullptr);
  bool ok = false;
  const auto fields = drvtesting::capture_frames(p, 17280, 12, &ok, 8);
  EXPECT_TRUE(ok);
  ASSERT_EQ(fields.size(), 12u);
  vbi_raw_decoder rd;
  ASSERT_TRUE(vbiref::SetUpRawVbiDecoder(&rd, true, 27000000, 1440, 10, 12, VBI_SLICED_CAPTION_525));
  std::optional<uint64_t> frame;
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    ASSERT_EQ(f.head.DataUsed, 17280u);
    EXPECT_EQ(f.head.Duration, 166833);
    if (i) {
      EXPECT_NE(f.head.TypeSpecificFlags, fields[i - 1].head.TypeSpecificFlags);
    }
    std::vector<uint8_t> raw(f.data);
    raw.resize(raw.size() * 2, hw::AnalogSource::kVbiBlank);
    vbi_sliced sliced[24];
    const int n = vbi_raw_decode(&rd, raw.data(), sliced);
    if (f.head.TypeSpecificFlags != 1) {
      EXPECT_EQ(n, 0);
      continue;
    }
    ASSERT_EQ(n, 1);
    EXPECT_EQ(sliced[0].line, 21u);
    const std::pair<uint8_t, uint8_t> got{sliced[0].data[0], sliced[0].data[1]};
    if (!frame) {
      for (uint64_t k = 0; k < 64 && !frame; ++k)
        if (hw::AnalogSource::caption_bytes(programme, k) == got) frame = k;
      ASSERT_TRUE(frame);
    } else {
      EXPECT_EQ(hw::AnalogSource::caption_bytes(programme, ++*frame), got);
    }
  }
  vbi_raw_decoder_destroy(&rd);
}

// A tune's change record written to the capture filter's analog video input goes with the VBI
// stream's next buffer, flagged, beside the VBI header in force, and with that buffer only. A
// record of another size, or one written while no VBI pin exists, is taken and goes nowhere.
TEST_F(AnalogPins, TunerChangeGoesWithTheNextVbiBuffer) {
  using drvcommon::KS_VBI_FLAG_TVTUNER_CHANGE;
  using drvcommon::KS_VBI_FLAG_VBIINFOHEADER_CHANGE;
  using drvcommon::VbiFrameInfo;
  start(1);
  KSDATAFORMAT analog{sizeof(KSDATAFORMAT), 0, 0, 0, guid("0482DDE1-7817-11CF-8A03-00AA006ECB65"),
                      KSDATAFORMAT_SUBTYPE_NONE, guid("0482DDE0-7817-11CF-8A03-00AA006ECB65")};
  KSPIN_CONNECT c{};
  c.Interface = {KSINTERFACESETID_Standard, 0, 0};
  c.Medium = {guid("0F8ED061-F820-4A1F-9822-EAAE043A19AB"), 0, 0};  // the crossbar's video output, UI 0
  c.PinId = 0;
  HANDLE input = ks::user::CreatePin(filter, c, &analog);
  ASSERT_NE(input, nullptr);
  handles.pins.push_back(input);
  ASSERT_EQ(ks::user::SetPinState(input, KSSTATE_RUN), STATUS_SUCCESS);
  auto write = [&](std::vector<uint8_t> bytes) {
    drvtesting::QueuedBuffer b(bytes.size());
    b.data = bytes;
    b.head.Data = b.data.data();
    b.head.DataUsed = ULONG(bytes.size());
    ASSERT_TRUE(b.req.Submit(input, false, &b.head));
    EXPECT_EQ(b.req.Wait(60000), STATUS_SUCCESS) << "the frame is consumed";
  };
  auto record = [](uint32_t flags, uint32_t channel) {
    const uint32_t words[4] = {flags, 1, 1, channel};  // flags, country, standard, channel
    std::vector<uint8_t> r(16);
    std::memcpy(r.data(), words, 16);
    return r;
  };
  write(record(2, 3));  // no VBI pin yet: dropped

  HANDLE vbi = pin(kVbiPin, cx88::VbiFormatBytes(1, /*pll27=*/true));
  ASSERT_NE(vbi, nullptr);
  struct ExtBuffer {
    struct alignas(8) Head {
      KSSTREAM_HEADER h;
      VbiFrameInfo info;
    } head{};
    std::vector<uint8_t> data = std::vector<uint8_t>(17280);
    ks::user::StreamRequest req;
  };
  std::deque<std::unique_ptr<ExtBuffer>> q;
  auto submit = [&] {
    auto b = std::make_unique<ExtBuffer>();
    b->head.h.Size = sizeof b->head;
    b->head.h.FrameExtent = ULONG(b->data.size());
    b->head.h.Data = b->data.data();
    ASSERT_TRUE(b->req.Submit(vbi, true, &b->head.h));
    q.push_back(std::move(b));
  };
  // The next `n` buffers' frame information.
  auto take = [&](size_t n) {
    std::vector<VbiFrameInfo> out;
    while (out.size() < n) {
      if (q.front()->req.Wait(60000) != STATUS_SUCCESS) {
        ADD_FAILURE() << "buffer " << out.size() << " did not complete";
        break;
      }
      out.push_back(q.front()->head.info);
      q.pop_front();
      submit();
    }
    return out;
  };
  constexpr ULONG kNotes = KS_VBI_FLAG_TVTUNER_CHANGE | KS_VBI_FLAG_VBIINFOHEADER_CHANGE;
  ASSERT_EQ(ks::user::SetPinState(vbi, KSSTATE_PAUSE), STATUS_SUCCESS);
  for (int i = 0; i < 4; ++i) submit();
  ASSERT_EQ(ks::user::SetPinState(vbi, KSSTATE_RUN), STATUS_SUCCESS);
  auto first = take(2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].ExtendedHeaderSize, sizeof(VbiFrameInfo));
  EXPECT_EQ(first[0].dwFrameFlags & kNotes, KS_VBI_FLAG_VBIINFOHEADER_CHANGE) << "the header only, at the start";
  EXPECT_EQ(first[1].dwFrameFlags & kNotes, 0u);
  EXPECT_EQ(first[1].PictureNumber, first[0].PictureNumber + 1);
  EXPECT_EQ(first[0].dwSamplingFrequency, 27000000u);

  auto shortRecord = record(1, 4);
  shortRecord.push_back(0);
  write(shortRecord);  // 17 bytes: not a change record
  write(record(2, 7));
  // The buffers the engine already held may complete before the note is taken: it goes with
  // exactly one of the next few.
  const auto after = take(6);
  ASSERT_EQ(after.size(), 6u);
  int noted = 0;
  for (const auto& info : after) {
    EXPECT_TRUE((info.dwFrameFlags & 0xF) == 1 || (info.dwFrameFlags & 0xF) == 2);
    if (!(info.dwFrameFlags & kNotes)) continue;
    ++noted;
    EXPECT_EQ(info.dwFrameFlags & kNotes, kNotes);
    uint32_t words[4];
    std::memcpy(words, info.TvTunerChangeInfo, 16);
    EXPECT_EQ(std::vector<uint32_t>(words, words + 4), std::vector<uint32_t>({2, 1, 1, 7}));
    cx88::KsVbiInfoHeader header;
    std::memcpy(&header, info.VBIInfoHeader, sizeof header);
    EXPECT_EQ(header.StartLine, 10u);
    EXPECT_EQ(header.EndLine, 21u);
    EXPECT_EQ(header.SamplesPerLine, 1440u);
    EXPECT_EQ(header.BufferSize, 17280u);
  }
  EXPECT_EQ(noted, 1);
  ASSERT_EQ(ks::user::SetPinState(vbi, KSSTATE_STOP), STATUS_SUCCESS);
  for (auto& b : q) b->req.Wait(60000);
}

// 1920-byte packets of 48 kHz stereo: the programme's two tones, each packet following the
// last; the first is flagged discontinuous, a second audio pin is refused while one is open,
// and formats other than the one PCM format are refused.
TEST_F(AnalogPins, AudioPacketsAreTheProgrammesTones) {
  start(1);
  const auto pcm = cx88::PcmFormatBytes();
  HANDLE p = pin(kAudioPin, pcm);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(pin(kAudioPin, pcm), nullptr);
  auto mono = pcm;
  mono[66] = 1;
  HANDLE other = pin(kAudioPin, mono);
  EXPECT_EQ(other, nullptr);
  bool ok = false;
  const auto packets = drvtesting::capture_frames(p, 1920, 20, &ok, 8);
  EXPECT_TRUE(ok);
  ASSERT_EQ(packets.size(), 20u);
  std::vector<uint8_t> got;
  for (size_t i = 0; i < packets.size(); ++i) {
    ASSERT_EQ(packets[i].head.DataUsed, 1920u);
    // The pin has no reference clock: no time and no duration.
    EXPECT_EQ(packets[i].head.Duration, 0);
    EXPECT_EQ(packets[i].head.PresentationTime.Time, 0);
    EXPECT_EQ(packets[i].head.OptionsFlags & (KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID),
              0u);
    EXPECT_EQ((packets[i].head.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) != 0, i == 0) << i;
    got.insert(got.end(), packets[i].data.begin(), packets[i].data.end());
  }
  EXPECT_TRUE(hw::AnalogSource::find_pcm(programme, hw::AnalogSource::Listen::Stereo,
                                         reinterpret_cast<const int16_t*>(got.data()), got.size() / 4));
}

// Each pin stamps its buffers with the reference clock's time only while it has one: given
// the system's clock before it leaves STOP, every buffer carries a time taken during the
// capture (never going back) and the time flag; without one (and again after the clock is
// taken away at STOP) time 0 and no time flag. Video and VBI always carry their duration,
// audio only with the clock (10 ms).
TEST_F(AnalogPins, StampsFollowTheReferenceClock) {
  start(1);
  constexpr ULONG kTime = KSSTREAM_HEADER_OPTIONSF_TIMEVALID, kDuration = KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
  struct Case {
    const char* name;
    ULONG id;
    std::vector<uint8_t> format;
    size_t size;
    int64_t duration;       // with the clock
    int64_t untimed;        // without
    ULONG untimedFlags;     // of kTime | kDuration | splice point, without the clock
  } cases[] = {
      {"video", kCapturePin,
       cx88::VideoFormatBytes(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 720, -480, 16, kYuy2, 333667), 691200, 333667, 333667,
       kDuration | KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT},
      {"vbi", kVbiPin, cx88::VbiFormatBytes(1, /*pll27=*/true), 17280, 166833, 166833,
       kDuration | KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT},
      {"audio", kAudioPin, cx88::PcmFormatBytes(), 1920, 100000, 0, 0},
  };
  const ULONG mask = kTime | kDuration | KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE p = pin(c.id, c.format);
    ASSERT_NE(p, nullptr);
    for (bool clocked : {true, false}) {
      SCOPED_TRACE(clocked ? "clocked" : "no clock");
      ASSERT_EQ(ks::user::SetPinClock(p, clocked ? KS_SYSTEM_CLOCK : nullptr), STATUS_SUCCESS);
      bool ok = false;
      const int64_t before = win::clock().now();
      const auto got = drvtesting::capture_frames(p, c.size, 4, &ok, 8);
      const int64_t after = win::clock().now();
      EXPECT_TRUE(ok);
      ASSERT_EQ(got.size(), 4u);
      int64_t last = before;
      for (const auto& f : got) {
        const int64_t t = f.head.PresentationTime.Time;
        if (clocked) {
          EXPECT_EQ(f.head.OptionsFlags & mask, c.untimedFlags | kTime | kDuration);
          EXPECT_EQ(f.head.Duration, c.duration);
          EXPECT_GE(t, last);
          EXPECT_LE(t, after);
          last = t;
        } else {
          EXPECT_EQ(f.head.OptionsFlags & mask, c.untimedFlags);
          EXPECT_EQ(f.head.Duration, c.untimed);
          EXPECT_EQ(t, 0);
        }
      }
    }
    // A running pin keeps the clock it has; a handle that is no clock is refused.
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_NE(ks::user::SetPinClock(p, KS_SYSTEM_CLOCK), STATUS_SUCCESS);
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_NE(ks::user::SetPinClock(p, filter), STATUS_SUCCESS);
    close(p);
  }
}

// A low-power state stops the video, VBI and audio engines (no field runs on a chip without
// power); back in D0 a pin runs again from its next RUN.
TEST_F(AnalogPins, LowPowerStopsTheEngines) {
  start(1);
  struct Case {
    ULONG id;
    std::vector<uint8_t> format;
    size_t size;
  } cases[] = {{kCapturePin, cx88::VideoFormatBytes(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 720, -480, 16, kYuy2, 333667), 691200},
               {kVbiPin, cx88::VbiFormatBytes(1, true), 17280},
               {kAudioPin, cx88::PcmFormatBytes(), 1920}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    HANDLE p = pin(c.id, c.format);
    ASSERT_NE(p, nullptr);
    bool ok = false;
    EXPECT_EQ(drvtesting::capture_frames(p, c.size, 2, &ok).size(), 2u);
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(drv->set_power(dev, PowerDeviceD3), STATUS_SUCCESS);
    const uint32_t dma = board->reg(0x130040) | board->reg(0x140040);
    EXPECT_EQ(dma & 0x33, 0u);
    ASSERT_EQ(drv->set_power(dev, PowerDeviceD0), STATUS_SUCCESS);
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(drvtesting::capture_frames(p, c.size, 2, &ok).size(), 2u);
    EXPECT_TRUE(ok);
    close(p);
  }
}

// The decoder's standard (video decoder set, id 1) set through the filter handle.
HRESULT set_standard(HANDLE filter, ULONG standard) {
  return drvtesting::ks_property(filter, guid("C6E13350-30AC-11D0-A18C-00A0C9118956"), 1, false, 28, {standard},
                                 nullptr);
}

// While a capture holds its engine the decoder keeps its line count: another 525-line
// standard is taken, a 625-line one refused until the capture stops.
TEST_F(AnalogPins, StandardKeepsItsLineCountWhileCapturing) {
  start(1);
  for (bool vbi : {false, true}) {
    SCOPED_TRACE(vbi ? "vbi" : "video");
    HANDLE p = vbi ? pin(kVbiPin, cx88::VbiFormatBytes(1, true))
                   : pin(kCapturePin, cx88::VideoFormatBytes(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 720, -480, 16, kYuy2,
                                                             333667));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_NE(set_standard(filter, 0x10), S_OK);  // PAL-B
    EXPECT_EQ(set_standard(filter, 0x2), S_OK);   // NTSC-J
    EXPECT_EQ(set_standard(filter, 0x1), S_OK);
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(set_standard(filter, 0x10), S_OK);
    EXPECT_EQ(set_standard(filter, 0x1), S_OK);
    close(p);
  }
}

// Each capture pin's allocator framing once the pin exists, whole and in the one-item form:
// the video and VBI pins ask for ten buffers of exactly their format's frame (the image, the
// VBI buffer), the TS capture pin for sixty of the 80 lines of 752 bytes the port fills; the
// memory flags as declared.
TEST_F(AnalogPins, PinsAskForBuffersOfTheirFrames) {
  start(1);
  drvtesting::FilterHandles ts;
  ASSERT_TRUE(ts.open(drvtesting::kTsCaptureCategory));
  struct Case {
    const char* name;
    drvtesting::FilterHandles* on;
    ULONG id;
    std::vector<uint8_t> format;
    ULONG frames, bytes;
  };
  const Case cases[] = {
      {"video", &handles, kCapturePin, cx88::VideoFormatBytes(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 720, -480, 16, kYuy2, 333667),
       10, 720 * 480 * 2},
      {"vbi", &handles, kVbiPin, cx88::VbiFormatBytes(1, /*pll27=*/true), 10, 12 * 1440},
      {"ts", &ts, 1, drvtesting::ts_format(60160), 60, 60160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE p = c.on->pin(c.id, c.format);
    ASSERT_NE(p, nullptr);
    KSALLOCATOR_FRAMING_EX f{};
    ASSERT_TRUE(drvtesting::pin_framing(p, &f));
    const KS_FRAMING_ITEM& i = f.FramingItem[0];
    EXPECT_EQ(i.Frames, c.frames);
    EXPECT_EQ(i.Flags, 0x80000002u);
    EXPECT_EQ(i.MemoryFlags, 0u);
    EXPECT_EQ(drvtesting::range_of(i.PhysicalRange), (std::vector<ULONG>{c.bytes, c.bytes, 0}));
    EXPECT_EQ(drvtesting::range_of(i.FramingRange.Range), (std::vector<ULONG>{c.bytes, c.bytes, 0}));
    KSPROPERTY get{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, KSPROPERTY_TYPE_GET};
    ULONG words[6] = {}, got = 0;
    ASSERT_EQ(KsSynchronousDeviceControl(p, IOCTL_KS_PROPERTY, &get, sizeof get, words, sizeof words, &got), S_OK);
    EXPECT_EQ(std::vector<ULONG>(words, words + 6), (std::vector<ULONG>{0x80000002, 0, c.frames, c.bytes, 0, 0}));
    c.on->close(p);
  }
  ts.closeAll();
}

// A board whose install data lists composite (mux 2), S-video (mux 3) and tuner sound inputs,
// S-video routed at start: the capture shows the routed jack's programme; routing the
// composite input brings its pictures; the sound input sets the TV sound mode; routes that
// mix video and sound outputs are refused.
struct CrossbarPins : AnalogPins {
  std::vector<ks::SeedValue> extra() const {
    const std::pair<const char*, ULONG> values[] = {
        {"XBarPin0\\PinType", 1}, {"XBarPin0\\InputMux", 2}, {"XBarPin0\\InputChannel", 1},
        {"XBarPin1\\PinType", 2}, {"XBarPin1\\InputMux", 3}, {"XBarPin1\\InputChannel", 1},
        {"XBarPin2\\PinType", 6}, {"VideoInputPin", 1}};
    std::vector<ks::SeedValue> s;
    for (auto& [name, v] : values) s.push_back(ks::seed_dword(name, v));
    return s;
  }
};

TEST_F(CrossbarPins, RoutesPickTheJackAndTheSound) {
  hw::AnalogProgramme grey;
  grey.pictures = std::make_shared<std::vector<std::vector<uint8_t>>>(1, std::vector<uint8_t>(size_t(480) * 1440, 0x80));
  start(1, extra(), [&] { board->analog().set_jack(1, grey); });
  const auto found = ks::active_interfaces(guid("A799A801-A46D-11D0-A18C-00A02401DCD4"));
  ASSERT_EQ(found.size(), 1u);
  HANDLE xbar = ks::user::OpenDevice(found[0].symbolicLink);
  ASSERT_NE(xbar, nullptr);
  const GUID set = guid("6A2E0640-28E4-11D0-A18C-00A0C9118956");
  auto call = [&](ULONG id, bool get, ULONG size, const std::vector<ULONG>& values, std::vector<ULONG>* out) {
    return drvtesting::ks_property(xbar, set, id, get, size, values, out);
  };
  std::vector<ULONG> v;
  ASSERT_EQ(call(0, true, 32, {}, &v), S_OK);
  EXPECT_EQ(v[0], 3u);
  EXPECT_EQ(v[1], 2u);
  ASSERT_EQ(call(1, true, 64, {1, 2}, &v), S_OK);  // input 2: tuner sound
  EXPECT_EQ(v[2], 0x1000u);
  ASSERT_EQ(call(1, true, 64, {1, 1}, &v), S_OK);  // input 1: S-video
  EXPECT_EQ(v[2], 3u);
  const auto format = cx88::VideoFormatBytes(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 720, -480, 16, kYuy2, 333667);
  auto one_frame = [&] {
    HANDLE p = pin(kCapturePin, format);
    bool ok = false;
    auto frames = p ? drvtesting::capture_frames(p, 691200, 1, &ok) : std::vector<drvtesting::CapturedFrame>{};
    if (p) close(p);
    return frames.empty() ? std::vector<uint8_t>{} : frames[0].data;
  };
  EXPECT_EQ(one_frame(), std::vector<uint8_t>(691200, 0x80));  // S-video routed at start
  ASSERT_EQ(call(3, false, 40, {0, 0}, nullptr), S_OK);    // composite
  const auto frame = one_frame();
  ASSERT_EQ(frame.size(), 691200u);
  const auto m = hw::AnalogSource::read_marks(frame.data(), 720);
  ASSERT_TRUE(m);
  EXPECT_EQ(frame, hw::AnalogSource::render_frame(programme, m->frame));
  ASSERT_EQ(call(3, false, 40, {2, 1}, nullptr), S_OK);  // tuner sound: TV sound mode
  EXPECT_EQ(board->av_core().reg32(0x8D0), 0x63870u);
  EXPECT_NE(call(3, false, 40, {2, 0}, nullptr), S_OK);  // sound to the video output
  EXPECT_NE(call(3, false, 40, {0, 1}, nullptr), S_OK);  // video to the sound output
  ASSERT_EQ(call(3, true, 40, {0, 0}, &v), S_OK);
  EXPECT_EQ(v[0], 0u);
  ASSERT_EQ(call(3, true, 40, {0, 1}, &v), S_OK);
  EXPECT_EQ(v[0], 2u);
  ks::user::CloseHandle(xbar);
}

// The ATSC board's XC5000 receives analog carriers too: tuned through the TV tuner filter to
// an NTSC-M channel sending stereo with a second programme (SAP), its sound routed on the
// crossbar to the TV sound decoder. The TV audio filter reports what the carrier offers, and
// the audio capture filter's packets are the sound its mode asks for: stereo, the second
// programme, or both sides of the main sound mixed. The capture filter's PCM pin shares the
// ring with the video capture filter's audio pin (one of them at a time).
struct TvSound : ::testing::Test, drvtesting::BoardRig {
  vantra::testing::TempHome home;
  std::unique_ptr<hw::Cx23885AtscBoard> board;
  hw::AnalogProgramme programme;
  drvtesting::FilterHandles audio, video;
  HANDLE tvTuner = nullptr, tvAudio = nullptr, xbar = nullptr;
  static constexpr uint32_t kChannel3 = 61250000;

  static HANDLE open(const GUID& category) {
    const auto found = ks::active_interfaces(category);
    return found.size() == 1 ? ks::user::OpenDevice(found[0].symbolicLink) : nullptr;
  }
  void SetUp() override {
    programme.sound = hw::SoundMode::StereoSap;
    board = std::make_unique<hw::Cx23885AtscBoard>(rf, /*paced=*/true);
    board->analog().set_carrier(kChannel3, programme);
    std::vector<ks::SeedValue> seeds;
    const std::pair<const char*, ULONG> values[] = {
        {"TunerType", 256 + 31},          {"VideoStandard", 1},          {"XBarPin0\\PinType", 0},
        {"XBarPin0\\InputMux", 1},        {"XBarPin0\\InputChannel", 1}, {"XBarPin1\\PinType", 6}};
    for (auto& [name, v] : values) seeds.push_back(ks::seed_dword(name, v));
    ASSERT_EQ(start_device(*board, "osk885avs", osk885avs::DriverEntry, seeds), "");
    tvTuner = open(guid("A799A800-A46D-11D0-A18C-00A02401DCD4"));
    tvAudio = open(guid("A799A802-A46D-11D0-A18C-00A02401DCD4"));
    xbar = open(guid("A799A801-A46D-11D0-A18C-00A02401DCD4"));
    ASSERT_TRUE(tvTuner && tvAudio && xbar);
    ASSERT_TRUE(audio.open(guid("6994AD04-93EF-11D0-A3CC-00A0C9223196")));
    ASSERT_TRUE(video.open(KSCATEGORY_VIDEO));
  }
  void TearDown() override {
    audio.closeAll();
    video.closeAll();
    for (HANDLE h : {tvTuner, tvAudio, xbar})
      if (h) ks::user::CloseHandle(h);
    if (board) {
      EXPECT_EQ(stop(*board, [this] { board->shut(); }), "");
    }
  }
  HRESULT tvaudio(ULONG id, bool get, std::vector<ULONG> values, std::vector<ULONG>* out) {
    return drvtesting::ks_property(tvAudio, guid("6A2E0650-28E4-11D0-A18C-00A0C9118956"), id, get, id ? 32 : 80,
                                   values, out);
  }
  // `count` packets of the audio capture filter's PCM pin, joined.
  std::vector<uint8_t> packets(size_t count) {
    HANDLE p = audio.pin(1, cx88::PcmFormatBytes());
    if (!p) return {};
    bool ok = false;
    const auto got = drvtesting::capture_frames(p, 1920, count, &ok, 8);
    audio.close(p);
    std::vector<uint8_t> out;
    for (const auto& f : got) {
      if (f.head.DataUsed != 1920) return {};
      out.insert(out.end(), f.data.begin(), f.data.end());
    }
    return ok ? out : std::vector<uint8_t>{};
  }
};

TEST_F(TvSound, ModesPickTheCarriersSound) {
  const GUID tunerSet = guid("6A2E0605-28E4-11D0-A18C-00A0C9118956");
  ASSERT_EQ(drvtesting::ks_property(tvTuner, tunerSet, 2, false, 32, {1}, nullptr), S_OK);  // analog TV
  ASSERT_EQ(drvtesting::ks_property(tvTuner, tunerSet, 4, false, 56, {kChannel3, 0, 0, 0, 0, 0xFFFFFFFF}, nullptr),
            S_OK);
  ASSERT_EQ(drvtesting::ks_property(xbar, guid("6A2E0640-28E4-11D0-A18C-00A0C9118956"), 3, false, 40, {1, 1}, nullptr),
            S_OK);  // tuner sound to the sound output
  std::vector<ULONG> v;
  ASSERT_EQ(tvaudio(0, true, {}, &v), S_OK);
  EXPECT_EQ(v[0], 0x73u);
  ASSERT_EQ(tvaudio(2, true, {}, &v), S_OK);
  EXPECT_EQ(v[0], 0x73u);  // mono, stereo, languages A, B and C

  using Listen = hw::AnalogSource::Listen;
  struct Case {
    ULONG mode;
    Listen listen;
    ULONG reported;
  } cases[] = {{0x12, Listen::Stereo, 0x12}, {0x40, Listen::Sap, 0x41}, {0x11, Listen::Mono, 0x11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(tvaudio(1, false, {c.mode}, nullptr), S_OK);
    ASSERT_EQ(tvaudio(1, true, {}, &v), S_OK);
    EXPECT_EQ(v[0], c.reported);
    const auto got = packets(10);
    ASSERT_EQ(got.size(), 19200u);
    EXPECT_TRUE(hw::AnalogSource::find_pcm(programme, c.listen, reinterpret_cast<const int16_t*>(got.data()), 4800));
  }
  // Modes of no known bit, or none, are refused and change nothing.
  EXPECT_NE(tvaudio(1, false, {0}, nullptr), S_OK);
  EXPECT_NE(tvaudio(1, false, {0x80}, nullptr), S_OK);
  ASSERT_EQ(tvaudio(1, true, {}, &v), S_OK);
  EXPECT_EQ(v[0], 0x11u);
}

// One ring for both PCM pins: while the audio capture filter's pin is open the video capture
// filter's audio pin is refused, and the other way round; the audio capture filter offers the
// one PCM format on its capture pin only.
TEST_F(TvSound, PcmPinsShareOneRing) {
  const auto pcm = cx88::PcmFormatBytes();
  HANDLE a = audio.pin(1, pcm);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(video.pin(kAudioPin, pcm), nullptr);
  audio.close(a);
  HANDLE v = video.pin(kAudioPin, pcm);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(audio.pin(1, pcm), nullptr);
  video.close(v);
  auto mono = pcm;
  mono[66] = 1;
  EXPECT_EQ(audio.pin(1, mono), nullptr);
  EXPECT_EQ(audio.pin(0, pcm), nullptr);  // the bridge pin takes no format

  // The capture pin's data intersection for any audio range gives the one PCM format; the
  // bridge pin has none.
  for (ULONG id : {1u, 0u}) {
    KSP_PIN head{};
    head.Property.Set = KSPROPSETID_Pin;
    head.Property.Id = KSPROPERTY_PIN_DATAINTERSECTION;
    head.Property.Flags = KSPROPERTY_TYPE_GET;
    head.PinId = id;
    const KSDATARANGE range = {sizeof(KSDATARANGE), 0, 0, 0, cx88::KSDATAFORMAT_TYPE_AUDIO,
                               cx88::KSDATAFORMAT_SUBTYPE_PCM, GUID{}};
    const KSMULTIPLE_ITEM list = {ULONG(sizeof(KSMULTIPLE_ITEM) + sizeof range), 1};
    std::vector<uint8_t> req(sizeof head + sizeof list + sizeof range), out(pcm.size());
    std::memcpy(req.data(), &head, sizeof head);
    std::memcpy(req.data() + sizeof head, &list, sizeof list);
    std::memcpy(req.data() + sizeof head + sizeof list, &range, sizeof range);
    ULONG got = 0;
    const HRESULT hr = KsSynchronousDeviceControl(audio.filter, IOCTL_KS_PROPERTY, req.data(), ULONG(req.size()),
                                                  out.data(), ULONG(out.size()), &got);
    if (id == 1) {
      ASSERT_EQ(hr, S_OK);
      EXPECT_EQ(got, pcm.size());
      EXPECT_EQ(out, pcm);
    } else {
      EXPECT_NE(hr, S_OK);
    }
  }
}

// The analog capture board on the 0x8880 with "Use3DComb" and "Enable3DComb": every video
// capture runs the comb's frame store beside the pictures (the source's frames still arrive
// whole) and switches it off when it stops; the standard of the next capture sets the store's
// lines. With the colour-enable proc-amp value off, a capture runs without the comb.
TEST(CombBoard, VideoCapturesRunTheFrameStore) {
  vantra::testing::TempHome home;
  drvtesting::BoardRig rig;
  hw::Cx23885CombBoard board;
  hw::AnalogProgramme programme;
  board.analog().set_jack(0, programme);
  std::vector<ks::SeedValue> seeds;
  for (const char* name : {"Use3DComb", "Enable3DComb", "VideoStandard"}) seeds.push_back(ks::seed_dword(name, 1));
  ASSERT_EQ(rig.start_device(board, "osk885avs", osk885avs::DriverEntry, seeds), "");
  drvtesting::FilterHandles video;
  ASSERT_TRUE(video.open(KSCATEGORY_VIDEO));
  const GUID procamp = guid("C6E13360-30AC-11D0-A18C-00A0C9118956");
  struct Case {
    uint32_t standard;
    hw::TvStandard source;
    int32_t height;
    ULONG colour;
    uint32_t lineBytes;  // 0: no comb
  } cases[] = {{1, hw::TvStandard::NtscM, 480, 1, 1144}, {0x10, hw::TvStandard::PalBG, 576, 1, 1152},
               {0x10, hw::TvStandard::PalBG, 576, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.standard) + " colour " + std::to_string(c.colour));
    programme.standard = c.source;
    board.analog().set_jack(0, programme);
    ASSERT_EQ(set_standard(video.filter, c.standard), S_OK);
    ASSERT_EQ(drvtesting::ks_property(video.filter, procamp, 6, false, 36, {c.colour, 2, 2}, nullptr), S_OK);
    HANDLE p = video.pin(kCapturePin, cx88::VideoFormatBytes(cx88::KSDATAFORMAT_SUBTYPE_YUY2, 720, -c.height, 16,
                                                                kYuy2, c.height == 480 ? 333667 : 400000));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_PAUSE), S_OK);
    drvtesting::QueuedBuffer buf(size_t(720) * c.height * 2);
    ASSERT_TRUE(buf.req.Submit(p, true, &buf.head));
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), S_OK);
    ASSERT_EQ(buf.req.Wait(60000), STATUS_SUCCESS);
    EXPECT_EQ(board.comb_running(), c.lineBytes != 0);
    if (c.lineBytes) {
      for (int k = 0; k < 3; ++k) {
        const auto pass = board.comb_pass(k);
        EXPECT_TRUE(pass.ok) << k;
        EXPECT_EQ(pass.line_bytes, c.lineBytes) << k;
      }
    }
    const auto m = hw::AnalogSource::read_marks(buf.data.data(), 720);
    ASSERT_TRUE(m);
    EXPECT_EQ(buf.data, hw::AnalogSource::render_frame(programme, m->frame));
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_STOP), S_OK);
    EXPECT_FALSE(board.comb_running());
    EXPECT_EQ(board.reg(0x150040), 0u);
    EXPECT_EQ(board.av_core().reg32(0x478) & 0x11000000u, 0u);
    video.close(p);
  }
  video.closeAll();
  EXPECT_EQ(rig.stop(board, [&] { board.shut(); }), "");
  EXPECT_TRUE(rig.machine.memory().faults().empty());
}

}  // namespace
