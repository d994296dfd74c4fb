#include "usbstick/capture_pins.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <type_traits>

#include "drvcommon/ks_ranges.h"
#include "ks/ks.h"
#include "usbstick/usb_device.h"

namespace usbstick {

LONGLONG CTimeSmoothing::Next(LONGLONG clock) {
  const LONGLONG predicted = time + interval + correction;
  const LONGLONG d = clock - predicted;
  if (d > 2 * interval || d < -2 * interval) {
    time = clock;
  } else {
    time = predicted + (d >> 8);
    correction += d >> 16;
  }
  return time;
}

namespace {

constexpr uint32_t kTag = ks::pool_tag("Roro");

using namespace drvcommon::ksrange;

inline constexpr GUID PINNAME_VIDEO_CAPTURE = guid("FB6C4281-0353-11D1-905F-0000C0CC16BA");
constexpr ULONG kNtscM = 1, kPal625 = 0x41130, kUyvyFourcc = 0x59565955;

struct KsVbiInfo {
  uint32_t startLine, endLine, sampling, minStart, maxStart, actualStart, actualEnd, standard, samples, stride, buffer;
};
using KsVbiRange = KsCaptureRange<KsVbiInfo>;
static_assert(sizeof(KsVbiInfo) == 44 && sizeof(KsVbiRange) == 256);
constexpr ULONG kVideoInfoFormat = sizeof(KSDATAFORMAT) + sizeof(KsVideoInfo);    // 152
constexpr ULONG kVideoInfo2Format = sizeof(KSDATAFORMAT) + sizeof(KsVideoInfo2);  // 176
constexpr ULONG kVideoInfo2Head = kVideoInfo2Format - sizeof(KsBitmapInfo);       // 136
constexpr ULONG kVbiFormat = sizeof(KSDATAFORMAT) + sizeof(KsVbiInfo);            // 108 + padding
static_assert(kVbiFormat == 108);
constexpr ULONG kVbiFormatSize = 112;  // KS_DATAFORMAT_VBIINFOHEADER with its padding

struct VideoGeometry {
  int32_t inW, inH, outW, outH;
  int64_t interval;
  uint32_t standard;
};
constexpr VideoGeometry kGeometries[] = {{720, 480, 720, 480, kFrame525, kNtscM},
                                         {720, 480, 640, 480, kFrame525, kNtscM},
                                         {720, 480, 360, 480, kFrame525, kNtscM},
                                         {720, 576, 720, 576, kFrame625, kPal625}};

uint32_t image_bytes(int32_t w, int32_t h) { return uint32_t(w) * 2 * uint32_t(h); }

KsConfigCaps caps_of(const VideoGeometry& g, const GUID& specifier) {
  KsConfigCaps c{};
  c.guid = specifier;
  c.standard = g.standard;
  c.input = {g.inW, g.inH};
  c.minCrop = c.maxCrop = c.minOut = c.maxOut = {g.outW, g.outH};
  c.cropGranX = c.outGranX = g.outW;
  c.cropGranY = c.outGranY = g.outH;
  c.cropAlignX = c.cropAlignY = 1;
  c.minInterval = c.maxInterval = g.interval;
  // The image's bits at 30 (525 lines) or 25 (625 lines) frames a second.
  c.minBits = c.maxBits = int32_t(uint64_t(image_bytes(g.outW, g.outH)) * 8 * (g.interval == kFrame625 ? 25 : 30));
  return c;
}
KsBitmapInfo bmi_of(const VideoGeometry& g) {
  return {40, g.outW, g.outH, 1, 16, kUyvyFourcc, image_bytes(g.outW, g.outH), 0, 0, 0, 0};
}
constexpr KsRangeFlags kVideoFlags = {1, 1, 0, 0};

// A range of `g` in the VIDEOINFO2 form (interlaced, 4:3) or the VIDEOINFO form.
template <class Range>
Range video_range(const VideoGeometry& g) {
  constexpr bool v2 = std::is_same_v<Range, KsVideoRange2>;
  const GUID& specifier = v2 ? KSDATAFORMAT_SPECIFIER_VIDEOINFO2 : KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  Range r{};
  r.range = {sizeof r, 0, image_bytes(g.outW, g.outH), 0, KSDATAFORMAT_TYPE_VIDEO, KSDATAFORMAT_SUBTYPE_UYVY, specifier};
  r.flags = kVideoFlags;
  r.caps = caps_of(g, specifier);
  r.header.bitRate = uint32_t(r.caps.maxBits);
  r.header.timePerFrame = g.interval;
  if constexpr (v2) {
    r.header.interlace = 0x45;
    r.header.aspectX = 4;
    r.header.aspectY = 3;
  }
  r.header.bmi = bmi_of(g);
  return r;
}
KsVbiRange vbi_range() {
  KsVbiRange r{};
  r.range = {sizeof r, 0, kVbiFrameBytes, 0, KSDATAFORMAT_TYPE_VBI, KSDATAFORMAT_SUBTYPE_RAW8, KSDATAFORMAT_SPECIFIER_VBI};
  r.flags = kVideoFlags;
  r.caps.guid = KSDATAFORMAT_SPECIFIER_VBI;
  r.caps.standard = kNtscM;
  r.caps.input = r.caps.minCrop = r.caps.maxCrop = r.caps.minOut = r.caps.maxOut = {1440, 12};
  r.caps.cropGranX = r.caps.outGranX = 1440;
  r.caps.cropGranY = r.caps.outGranY = 12;
  r.caps.cropAlignX = r.caps.cropAlignY = 1;
  r.caps.minInterval = r.caps.maxInterval = kField525;
  r.caps.minBits = r.caps.maxBits = 8294400;
  r.header = {10, 21, 27000000, 900, 900, 900, 5902, kNtscM, 1440, 1600, kVbiFrameBytes};
  return r;
}

const KsVideoRange2 kVideo2Ranges[] = {video_range<KsVideoRange2>(kGeometries[0]), video_range<KsVideoRange2>(kGeometries[1]),
                                       video_range<KsVideoRange2>(kGeometries[2]), video_range<KsVideoRange2>(kGeometries[3])};
const KsVideoRange kVideo1Ranges[] = {video_range<KsVideoRange>(kGeometries[0]), video_range<KsVideoRange>(kGeometries[1]),
                                      video_range<KsVideoRange>(kGeometries[2]), video_range<KsVideoRange>(kGeometries[3])};
const KsVbiRange kVbiRange = vbi_range();
// The eight video ranges: each geometry in the VIDEOINFO2 form, then the VIDEOINFO form.
const KSDATARANGE* const kVideoRanges[] = {&kVideo2Ranges[0].range, &kVideo1Ranges[0].range, &kVideo2Ranges[1].range,
                                           &kVideo1Ranges[1].range, &kVideo2Ranges[2].range, &kVideo1Ranges[2].range,
                                           &kVideo2Ranges[3].range, &kVideo1Ranges[3].range};
const KSDATARANGE* const kVbiRanges[] = {&kVbiRange.range};

inline constexpr GUID kAudioPinName = guid("8B98E36B-8F94-4D43-9151-A095081DCAE3");
#pragma pack(push, 1)
struct KsWaveFormat {
  uint16_t tag, channels;
  uint32_t rate, bytesPerSecond;
  uint16_t blockAlign, bits, extra;
};
#pragma pack(pop)
static_assert(sizeof(KsWaveFormat) == 18);
constexpr ULONG kWaveFormatSize = sizeof(KSDATAFORMAT) + sizeof(KsWaveFormat);  // 82
const KsAudioRange kAudioRange = {{sizeof(KsAudioRange), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                                   KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                                  2, 16, 16, 48000, 48000};
const KSDATARANGE* const kAudioRanges[] = {&kAudioRange.range};

constexpr ULONG kFramingFlags = kFramingPreferencesOnly | kFramingSystemMemory;
const KSALLOCATOR_FRAMING_EX kVideoFraming = framing(8, 0, 691200, 1, kFramingFlags);
const KSALLOCATOR_FRAMING_EX kVbiFraming = framing(5, 0, kVbiFrameBytes, 1, kFramingFlags);
const KSALLOCATOR_FRAMING_EX kAudioFraming = framing(5, 0, kAudioBuffer, 1, kFramingFlags);

CStickDevice* device_of(void* object) { return StickDevice(KsGetDevice(object)); }

int32_t int_at(const void* p, size_t at) {
  int32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + at, 4);
  return v;
}

}  // namespace

// The empty buffers a pin holds: stream-pointer clones, oldest first, under a spin lock (the
// class driver's processing thread queues, the engine's worker takes).
class CStreamPointerQueue {
 public:
  CStreamPointerQueue() { KeInitializeSpinLock(&lock_); }
  void Push(PKSSTREAM_POINTER clone) {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    q_.push_back(clone);
    KeReleaseSpinLock(&lock_, old);
  }
  PKSSTREAM_POINTER Pop() {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    PKSSTREAM_POINTER c = nullptr;
    if (!q_.empty()) {
      c = q_.front();
      q_.pop_front();
    }
    KeReleaseSpinLock(&lock_, old);
    return c;
  }
  // Every queued buffer goes back to its owner.
  void Flush() {
    while (PKSSTREAM_POINTER c = Pop()) KsStreamPointerDelete(c);
  }

 private:
  KSPIN_LOCK lock_;
  std::deque<PKSSTREAM_POINTER> q_;
};

// What the video and VBI pins share: the queue, the capture control's view of the pin, the
// state changes and the completion of a buffer.
class CCapturePinBase {
 public:
  CCapturePinBase(PKSPIN pin, CStickDevice* d, ULONG kind) : pin_(pin), d_(d) { record_.kind = kind; }
  virtual ~CCapturePinBase() = default;
  // Moves the leading edge's buffer into the queue when it is large enough.
  NTSTATUS Process() {
    PKSSTREAM_POINTER lead = KsPinGetLeadingEdgeStreamPointer(pin_, KSSTREAM_POINTER_STATE_LOCKED);
    if (!lead) return STATUS_UNSUCCESSFUL;
    PKSSTREAM_POINTER clone = nullptr;
    if (!NT_SUCCESS(KsStreamPointerClone(lead, nullptr, 0, &clone)) || !clone) {
      KsStreamPointerUnlock(lead, FALSE);
      return STATUS_UNSUCCESSFUL;
    }
    clone->StreamHeader->DataUsed = 0;
    if (clone->StreamHeader->FrameExtent < Need()) {
      KsStreamPointerDelete(clone);
      KsStreamPointerUnlock(lead, FALSE);
      return STATUS_UNSUCCESSFUL;
    }
    queue_.Push(clone);
    KsStreamPointerAdvance(lead);
    KsStreamPointerUnlock(lead, FALSE);
    return STATUS_SUCCESS;
  }
  virtual NTSTATUS Acquire() {
    CCaptureControl::Pin p = record_;
    return d_->captureControl.PinOpen(p);
  }
  virtual NTSTATUS Run() {
    while (NT_SUCCESS(Process())) {
    }
    Started();
    Link(true);
    const NTSTATUS st = d_->captureControl.PinRun(record_);
    if (!NT_SUCCESS(st)) Link(false);
    return st;
  }
  virtual void Stop() {
    Link(false);
    d_->captureControl.PinStop(record_);
  }
  virtual void Release() {
    queue_.Flush();
    d_->captureControl.PinClose(record_);
  }
  PKSSTREAM_POINTER Take() { return queue_.Pop(); }

 protected:
  virtual ULONG Need() const = 0;
  virtual void Started() {}
  virtual void Link(bool on) = 0;
  // Fills the header (the time from the graph's clock) and the extended header when the
  // buffer has room for it, then completes the buffer.
  void Complete(PKSSTREAM_POINTER clone, ULONG used, LONGLONG duration, LONGLONG time, ULONG flags,
                const uint8_t* extended, ULONG extendedBytes) {
    KSSTREAM_HEADER* h = clone->StreamHeader;
    h->DataUsed = used;
    h->Duration = duration;
    h->PresentationTime = {time, 1, 1};
    h->OptionsFlags = flags | KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
    if (extended && h->Size >= sizeof(KSSTREAM_HEADER) + extendedBytes)
      std::memcpy(reinterpret_cast<uint8_t*>(h) + sizeof(KSSTREAM_HEADER), extended, extendedBytes);
    KsStreamPointerDelete(clone);
    KsPinAttemptProcessing(pin_, TRUE);
  }
  LONGLONG Clock() const { return KsPinGetReferenceTime(pin_); }

  PKSPIN pin_;
  CStickDevice* d_;
  CCaptureControl::Pin record_;
  CStreamPointerQueue queue_;
};

class CVideoPinObject : public CCapturePinBase {
 public:
  using CCapturePinBase::CCapturePinBase;
  // The connection's format: VIDEOINFO of at least 152 bytes or VIDEOINFO2 of at least 176.
  NTSTATUS Create(const KSDATAFORMAT* f) {
    if (!f) return STATUS_UNSUCCESSFUL;
    const bool v2 = f->Specifier == KSDATAFORMAT_SPECIFIER_VIDEOINFO2;
    if (!(v2 && f->FormatSize >= kVideoInfo2Format) &&
        !(f->Specifier == KSDATAFORMAT_SPECIFIER_VIDEOINFO && f->FormatSize >= kVideoInfoFormat))
      return STATUS_UNSUCCESSFUL;
    const size_t bmi = sizeof(KSDATAFORMAT) + (v2 ? sizeof(KsVideoInfo2) : sizeof(KsVideoInfo)) - sizeof(KsBitmapInfo);
    return Geometry(int_at(f, bmi + 4), int_at(f, bmi + 8));
  }
  // A new format while the pin is past stop: only a top-down picture whose lines are at least
  // as long (the frames grow); the engine keeps assembling by its own stride. The frame
  // deliveries read the geometry under the device's pin link, so it changes under it too.
  NTSTATUS ChangeWhileStreaming(int32_t width, int32_t height) {
    if (height >= 0 || width <= 0 || width > kMaxWidth || ULONG(width) * 2 < stride_) return STATUS_INVALID_DEVICE_STATE;
    KIRQL old;
    KeAcquireSpinLock(&d_->pinLink, &old);
    stride_ = ULONG(width) * 2;
    frameBytes_ = stride_ * lines_;
    formatChanged_ = true;
    KeReleaseSpinLock(&d_->pinLink, old);
    return STATUS_SUCCESS;
  }
  // A stopped pin's new picture, what its next run delivers.
  static constexpr int32_t kMaxWidth = 4096, kMaxLines = 4096;
  static bool GeometryFits(int32_t width, int32_t height) {
    const int64_t lines = std::llabs(int64_t(height));
    return width > 0 && width <= kMaxWidth && lines > 0 && lines <= kMaxLines;
  }
  NTSTATUS Reshape(int32_t width, int32_t height) { return Geometry(width, height); }

  bool Deliver(CFrameRecord* f) {
    const CVideoState* s = f->state;
    PKSSTREAM_POINTER c = TakeWhole();
    if (!c) {
      smoothing_.Next(Clock());
      return false;
    }
    // In one piece when the lines are alike, else line by line (a format grown while running).
    auto* out = static_cast<uint8_t*>(c->StreamHeader->Data);
    const ULONG srcStride = s->bytesPerLine;
    if (srcStride == stride_) {
      std::memcpy(out, f->frameBuffer, std::min(frameBytes_, s->frameBytes));
    } else {
      const ULONG n = std::min(srcStride, stride_), lines = std::min(lines_, s->height);
      for (ULONG l = 0; l < lines; ++l) std::memcpy(out + size_t(l) * stride_, f->frameBuffer + size_t(l) * srcStride, n);
    }
    Finish(c, frameBytes_, s->tvStandard ? kFrame625 : kFrame525, smoothing_.Next(Clock()));
    return true;
  }
  // In FM reception the picture is a stand-in: a black frame's first 256 bytes, paced by the
  // sound, at the clock's time.
  bool DeliverPlaceholder() {
    PKSSTREAM_POINTER c = Take();
    if (!c) {
      smoothing_.Next(Clock());
      return false;
    }
    auto* out = static_cast<uint8_t*>(c->StreamHeader->Data);
    constexpr uint32_t black = 0x01800180;  // UYVY: U and V 0x80, Y 0x01
    for (ULONG i = 0; i < kPlaceholderBytes; i += 4) std::memcpy(out + i, &black, 4);
    Finish(c, kPlaceholderBytes, kFrame525, Clock());
    return true;
  }

 protected:
  // Under the pin link, which a change of the frames while running holds.
  ULONG Need() const override {
    KIRQL old;
    KeAcquireSpinLock(&d_->pinLink, &old);
    const ULONG n = frameBytes_;
    KeReleaseSpinLock(&d_->pinLink, old);
    return n;
  }
  void Started() override {
    frames_ = 0;
    smoothing_ = CTimeSmoothing{};
  }
  void Link(bool on) override;

 private:
  // The oldest queued buffer that holds a whole frame (under the pin link); one queued before
  // the frames grew goes back empty.
  PKSSTREAM_POINTER TakeWhole() {
    PKSSTREAM_POINTER c = Take();
    for (; c && c->StreamHeader->FrameExtent < frameBytes_; c = Take()) KsStreamPointerDelete(c);
    return c;
  }
  NTSTATUS Geometry(int32_t width, int32_t height) {
    if (!GeometryFits(width, height)) return STATUS_UNSUCCESSFUL;
    const int64_t lines = std::llabs(int64_t(height));
    record_.width = ULONG(width);
    record_.height = ULONG(lines);
    lines_ = ULONG(lines);
    stride_ = ULONG(width) * 2;
    frameBytes_ = stride_ * lines_;
    return STATUS_SUCCESS;
  }

  // Completes a frame with its frame information: the next picture number.
  void Finish(PKSSTREAM_POINTER c, ULONG used, LONGLONG duration, LONGLONG time) {
    uint8_t info[kVideoFrameInfoBytes] = {};
    const uint32_t size = kVideoFrameInfoBytes;
    const int64_t number = int64_t(++frames_);
    std::memcpy(info, &size, 4);
    std::memcpy(info + 8, &number, 8);
    Complete(c, used, duration, time, 0, info, kVideoFrameInfoBytes);
  }

  ULONG stride_ = 0, lines_ = 0, frameBytes_ = 0;
  bool formatChanged_ = false;
  uint64_t frames_ = 0;
  CTimeSmoothing smoothing_;
};

class CVbiPinObject : public CCapturePinBase {
 public:
  using CCapturePinBase::CCapturePinBase;
  NTSTATUS Create(const KSDATAFORMAT* f) {
    if (!f || f->FormatSize != kVbiFormatSize) return STATUS_UNSUCCESSFUL;
    std::memcpy(&header_, reinterpret_cast<const uint8_t*>(f) + sizeof(KSDATAFORMAT), sizeof header_);
    return header_.buffer >= kVbiFrameBytes ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  }
  NTSTATUS Acquire() override {
    const NTSTATUS st = CCapturePinBase::Acquire();
    if (NT_SUCCESS(st)) {
      frames_ = 0;
      lastDrops_ = 0;
      headerPending_ = true;
    }
    return st;
  }
  // A tuner change for the next frame (from the analog input's process routine).
  void TunerChange(const uint8_t* record) {
    KIRQL old;
    KeAcquireSpinLock(&d_->pinLink, &old);
    std::memcpy(change_, record, kTunerChangeBytes);
    changePending_ = true;
    KeReleaseSpinLock(&d_->pinLink, old);
  }
  // One field's lines, copied from the engine's area into the oldest queued buffer; none: the
  // field counts as dropped.
  void Deliver(CVideoState* s) {
    PKSSTREAM_POINTER c = Take();
    if (!c) {
      ++s->errorCount2;
      return;
    }
    if (s->vbiOutputOffset <= kVbiFrameBytes && s->vbiOutputLength <= kVbiFrameBytes - s->vbiOutputOffset)
      std::memcpy(static_cast<uint8_t*>(c->StreamHeader->Data) + s->vbiOutputOffset, s->vbiOutput, s->vbiOutputLength);
    const ULONG drops = s->errorCount2;
    ULONG options = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT;
    if (drops != lastDrops_) options |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
    lastDrops_ = drops;
    uint8_t info[kVbiFrameInfoBytes] = {};
    uint32_t flags = 0;
    if (changePending_) {
      flags |= KS_VBI_FLAG_TVTUNER_CHANGE;
      std::memcpy(info + 28, change_, kTunerChangeBytes);
      changePending_ = false;
    }
    if (headerPending_) {
      flags |= KS_VBI_FLAG_VBIINFOHEADER_CHANGE;
      std::memcpy(info + 44, &header_, sizeof header_);
      headerPending_ = false;
    }
    const uint32_t size = kVbiFrameInfoBytes;
    const int64_t number = int64_t(++frames_), dropCount = drops;
    std::memcpy(info, &size, 4);
    std::memcpy(info + 4, &flags, 4);
    std::memcpy(info + 8, &number, 8);
    std::memcpy(info + 16, &dropCount, 8);
    std::memcpy(info + 24, &header_.sampling, 4);
    Complete(c, kVbiFrameBytes, s->tvStandard ? kField625 : kField525, Clock(), options, info, kVbiFrameInfoBytes);
  }

 protected:
  ULONG Need() const override { return header_.buffer; }
  void Link(bool on) override;

 private:
  KsVbiInfo header_{};
  uint64_t frames_ = 0;
  ULONG lastDrops_ = 0;
  bool headerPending_ = false, changePending_ = false;  // under the device's pin link
  uint8_t change_[kTunerChangeBytes] = {};
};

// The audio pin: the audio link's transfers gathered into 5,760-byte buffers (30 ms of 48 kHz
// 16-bit stereo), each time-stamped from the clock; while the video runs without frame
// skipping, sound before the first frame is dropped and the sound's time is set 30 ms back.
// In FM reception the sound paces the video pin's black stand-in frames; stereo that clips
// holds the decoder off stereo.
class CAudioPinObject : public CCapturePinBase {
 public:
  CAudioPinObject(PKSPIN pin, CStickDevice* d, ULONG) : CCapturePinBase(pin, d, 4) {}
  NTSTATUS Create(const KSDATAFORMAT* f) { return f ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL; }
  NTSTATUS Acquire() override {
    if (!d_->bridge) return STATUS_UNSUCCESSFUL;
    staging_ = ks::pool_new<CAudioStaging>(kTag, &CAudioPinObject::Emit, this);
    if (!staging_) return STATUS_INSUFFICIENT_RESOURCES;
    stream_.data = staging_;
    const NTSTATUS st = d_->audioLink.Open(&stream_);
    if (!NT_SUCCESS(st)) FreeStaging();
    return st;
  }
  NTSTATUS Run() override {
    while (NT_SUCCESS(Process())) {
    }
    if (staging_) staging_->Reset();
    discontinuity_ = false;
    pacing_ = 0;
    return d_->audioLink.Start(&stream_);
  }
  void Stop() override {
    d_->audioLink.Stop(&stream_);
    discontinuity_ = false;
  }
  void Release() override {
    queue_.Flush();
    d_->audioLink.Close(&stream_);
    FreeStaging();
  }
  ~CAudioPinObject() override { FreeStaging(); }

 protected:
  ULONG Need() const override { return kAudioBuffer; }
  void Link(bool) override {}

 private:
  static void Emit(void* self, const uint8_t* data, ULONG length) {
    static_cast<CAudioPinObject*>(self)->DeliverOne(data, length);
  }
  void DeliverOne(const uint8_t* data, ULONG length) {
    const CVideoState& s = d_->video;
    if (d_->captureControl.Started() && s.optionA == 0 && d_->bridge &&
        d_->bridge->VideoEngine().PresentationTime() == 0) {
      discontinuity_ = true;  // the video has not started: the sound waits for it
      return;
    }
    PKSSTREAM_POINTER c = Take();
    if (!c) {
      discontinuity_ = true;
      return;
    }
    std::memcpy(c->StreamHeader->Data, data, length);
    const ULONG flags = discontinuity_ ? KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY : 0;
    discontinuity_ = false;
    Complete(c, length, kAudioDuration, Clock(), flags, nullptr, 0);
    if (s.radio) PacePlaceholder();
    GuardStereo(data, length);
  }
  // FM reception starts no capture; the video pin gets a black frame for every frame time of
  // sound.
  void PacePlaceholder() {
    pacing_ += kAudioDuration;
    if (pacing_ <= kFrame525) return;
    pacing_ -= kFrame525;
    KIRQL old;
    KeAcquireSpinLock(&d_->pinLink, &old);
    if (d_->videoPin) d_->videoPin->DeliverPlaceholder();
    KeReleaseSpinLock(&d_->pinLink, old);
  }
  // Stereo sound of a locked picture that sticks at a high level on one channel (a sample
  // above 23,000 in magnitude equal to the same channel's next two) is clipping: the decoder
  // is held off stereo until the next tune.
  void GuardStereo(const uint8_t* data, ULONG length) {
    constexpr ULONG kScanned = 2876;
    constexpr int32_t kClipLevel = 23000;
    if (!d_->bridge || d_->video.audioMode != 1 || !d_->bridge->Demod().Locked()) return;
    const ULONG samples = length / 2;
    const ULONG n = samples > 4 ? std::min(kScanned, samples - 4) : 0;
    auto sample = [data](ULONG i) {
      int16_t v;
      std::memcpy(&v, data + 2 * size_t(i), 2);
      return v;
    };
    for (ULONG i = 0; i < n; ++i) {
      const int16_t v = sample(i);
      if (std::abs(int32_t(v)) > kClipLevel && sample(i + 2) == v && sample(i + 4) == v) {
        d_->bridge->Demod().SetAudioModeHold();
        return;
      }
    }
  }
  void FreeStaging() {
    stream_.data = nullptr;
    if (staging_) ks::pool_delete(staging_, kTag);
    staging_ = nullptr;
  }

  CAudioStreamRecord stream_;
  CAudioStaging* staging_ = nullptr;
  bool discontinuity_ = false;
  LONGLONG pacing_ = 0;  // sound not yet matched by a placeholder frame (100-ns units)
};

void CVideoPinObject::Link(bool on) {
  KIRQL old;
  KeAcquireSpinLock(&d_->pinLink, &old);
  d_->videoPin = on ? this : nullptr;
  KeReleaseSpinLock(&d_->pinLink, old);
}
void CVbiPinObject::Link(bool on) {
  KIRQL old;
  KeAcquireSpinLock(&d_->pinLink, &old);
  d_->vbiPin = on ? this : nullptr;
  KeReleaseSpinLock(&d_->pinLink, old);
}

namespace {

// The video engine's side of the pins: the running pins under the device's pin link.
class CStickVideoPins : public CVideoPins {
 public:
  explicit CStickVideoPins(CStickDevice* d) : d_(d) {}
  // The engine assembles in its own frames and VBI area, never in a pin's buffer: a pin that
  // stops while the other goes on would leave buffers half written in the engine's hands.
  bool DeliverVideo(CFrameRecord* f) override {
    Guard g(d_);
    return d_->videoPin && d_->videoPin->Deliver(f);
  }
  void DeliverVbi(CVideoState* s) override {
    Guard g(d_);
    if (d_->vbiPin) d_->vbiPin->Deliver(s);
  }

 private:
  struct Guard {
    explicit Guard(CStickDevice* d) : d(d) { KeAcquireSpinLock(&d->pinLink, &old); }
    ~Guard() { KeReleaseSpinLock(&d->pinLink, old); }
    CStickDevice* d;
    KIRQL old;
  };
  CStickDevice* d_;
};

// ---- dispatch ----

CCapturePinBase* object_of(PKSPIN pin) { return pin ? static_cast<CCapturePinBase*>(pin->Context) : nullptr; }

template <class T>
NTSTATUS pin_create(PKSPIN pin, PIRP) {
  CStickDevice* d = device_of(pin);
  if (!d || !d->bridge) return STATUS_UNSUCCESSFUL;
  auto* o = ks::pool_new<T>(kTag, pin, d, std::is_same_v<T, CVbiPinObject> ? ULONG(CCaptureControl::kVbi) : ULONG(CCaptureControl::kVideo));
  if (!o) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS st = o->Create(pin->ConnectionFormat);
  if (!NT_SUCCESS(st)) {
    ks::pool_delete(o, kTag);
    return st;
  }
  pin->Context = static_cast<CCapturePinBase*>(o);
  return STATUS_SUCCESS;
}

NTSTATUS pin_close(PKSPIN pin, PIRP) {
  CCapturePinBase* o = object_of(pin);
  pin->Context = nullptr;
  if (o) ks::pool_delete(o, kTag);
  return STATUS_SUCCESS;
}

NTSTATUS pin_process(PKSPIN pin) {
  CCapturePinBase* o = object_of(pin);
  return o ? o->Process() : STATUS_UNSUCCESSFUL;
}

uint32_t process_of_pin(PKSPIN pin) {
  const uint32_t p = ks::pin_requester(pin);
  return p ? p : kKernelProcess;
}

NTSTATUS pin_state(PKSPIN pin, KSSTATE to, KSSTATE from) {
  CCapturePinBase* o = object_of(pin);
  CStickDevice* d = device_of(pin);
  if (!o || !d) return STATUS_UNSUCCESSFUL;
  if (to == KSSTATE_STOP) {
    if (from == KSSTATE_STOP) return STATUS_SUCCESS;
    SetOwnerProcess(d, process_of_pin(pin), false);
    if (from == KSSTATE_RUN) o->Stop();
    o->Release();
    return STATUS_SUCCESS;
  }
  if (!d->bridge) return STATUS_DEVICE_NOT_CONNECTED;
  if (from == KSSTATE_STOP) {
    if (to == KSSTATE_ACQUIRE && !NT_SUCCESS(SetOwnerProcess(d, process_of_pin(pin), true)))
      return STATUS_UNSUCCESSFUL;
    const NTSTATUS st = o->Acquire();
    if (!NT_SUCCESS(st)) {
      if (to == KSSTATE_ACQUIRE) SetOwnerProcess(d, process_of_pin(pin), false);
      return st;
    }
    return to == KSSTATE_RUN ? o->Run() : STATUS_SUCCESS;
  }
  if (to == from) return STATUS_UNSUCCESSFUL;
  if (to == KSSTATE_RUN) return o->Run();
  if (from == KSSTATE_RUN) o->Stop();
  else if (!(from == KSSTATE_ACQUIRE && to == KSSTATE_PAUSE) && !(from == KSSTATE_PAUSE && to == KSSTATE_ACQUIRE))
    return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

NTSTATUS video_format(PKSPIN pin, KSDATAFORMAT* oldFormat) {
  auto* o = static_cast<CVideoPinObject*>(object_of(pin));
  const KSDATAFORMAT* f = pin ? pin->ConnectionFormat : nullptr;
  if (!o || !f) return STATUS_UNSUCCESSFUL;
  const bool v2 = f->Specifier == KSDATAFORMAT_SPECIFIER_VIDEOINFO2 && f->FormatSize >= kVideoInfo2Format;
  // The connection's own format (no old one) may also be the VIDEOINFO form its create took.
  const bool v1 = !oldFormat && f->Specifier == KSDATAFORMAT_SPECIFIER_VIDEOINFO && f->FormatSize >= kVideoInfoFormat;
  if (!v2 && !v1) return STATUS_UNSUCCESSFUL;
  const size_t bmi = v2 ? kVideoInfo2Head : kVideoInfoFormat - sizeof(KsBitmapInfo);
  KsBitmapInfo b;
  std::memcpy(&b, reinterpret_cast<const uint8_t*>(f) + bmi, sizeof b);
  if (pin->DeviceState != KSSTATE_STOP) return v2 ? o->ChangeWhileStreaming(b.width, b.height) : STATUS_UNSUCCESSFUL;
  if (b.size < sizeof(KsBitmapInfo) || b.size > f->FormatSize || f->FormatSize - b.size < bmi) return STATUS_UNSUCCESSFUL;
  const uint64_t image = uint64_t(std::llabs(int64_t(b.width))) * uint64_t(std::llabs(int64_t(b.height))) * b.bits / 8;
  if (image > 0xFFFFFFFFull || image > b.image) return STATUS_UNSUCCESSFUL;
  // A new format on a stopped pin is the picture its next run delivers.
  if (oldFormat && !CVideoPinObject::GeometryFits(b.width, b.height)) return STATUS_UNSUCCESSFUL;
  const NTSTATUS st = private_framing(pin, 8, b.image, kTag);
  return NT_SUCCESS(st) && oldFormat ? o->Reshape(b.width, b.height) : st;
}

NTSTATUS vbi_format(PKSPIN pin, KSDATAFORMAT*) {
  const KSDATAFORMAT* f = pin ? pin->ConnectionFormat : nullptr;
  if (!object_of(pin) || !f || f->Specifier != KSDATAFORMAT_SPECIFIER_VBI || f->FormatSize != kVbiFormatSize)
    return STATUS_NO_MATCH;
  if (std::memcmp(reinterpret_cast<const uint8_t*>(f) + sizeof(KSDATAFORMAT), &kVbiRange.header, sizeof(KsVbiInfo)))
    return STATUS_NO_MATCH;
  return private_framing(pin, 5, kVbiRange.header.buffer, kTag);
}

// A connection's format refused at creation takes the pin object with it (the pin is not
// closed after a refused create).
template <NTSTATUS (*Check)(PKSPIN, KSDATAFORMAT*)>
NTSTATUS set_format(PKSPIN pin, KSDATAFORMAT* oldFormat, KSMULTIPLE_ITEM*, const KSDATARANGE*, const KSATTRIBUTE_LIST*) {
  const NTSTATUS st = Check(pin, oldFormat);
  if (!NT_SUCCESS(st) && !oldFormat && pin && pin->Context) pin_close(pin, nullptr);
  return st;
}

// The answer to a caller's VIDEOINFO2 range equal to one of the pin's: the pin range's header
// and the caller's picture, 360 wide while any stick holds the full-bandwidth setting.
NTSTATUS video_intersect(void*, PIRP, KSP_PIN*, KSDATARANGE* caller, KSDATARANGE* mine, ULONG bufferSize, void* data,
                         ULONG* dataSize) {
  if (!caller || !mine || !dataSize || mine->Specifier != KSDATAFORMAT_SPECIFIER_VIDEOINFO2 ||
      caller->Specifier != KSDATAFORMAT_SPECIFIER_VIDEOINFO2 || caller->FormatSize < sizeof(KsVideoRange2))
    return STATUS_NO_MATCH;
  const auto* c = reinterpret_cast<const KsVideoRange2*>(caller);
  const auto* m = reinterpret_cast<const KsVideoRange2*>(mine);
  if (std::memcmp(&c->flags, &m->flags, sizeof c->flags) || std::memcmp(&c->caps, &m->caps, sizeof c->caps))
    return STATUS_NO_MATCH;
  const uint32_t biSize = c->header.bmi.size;
  const ULONG headerAt = sizeof(KSDATARANGE) + sizeof(KsRangeFlags) + sizeof(KsConfigCaps);
  if (biSize < sizeof(KsBitmapInfo) || biSize > caller->FormatSize - headerAt - (sizeof(KsVideoInfo2) - sizeof(KsBitmapInfo)))
    return STATUS_INVALID_PARAMETER;
  const ULONG size = biSize + kVideoInfo2Head;
  *dataSize = size;
  if (!bufferSize || !data) return STATUS_BUFFER_OVERFLOW;
  if (bufferSize < size) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<uint8_t*>(data);
  std::memcpy(out, mine, sizeof(KSDATARANGE));
  std::memcpy(out + sizeof(KSDATARANGE), reinterpret_cast<const uint8_t*>(caller) + headerAt, size - sizeof(KSDATARANGE));
  KsVideoInfo2 h;
  std::memcpy(&h, out + sizeof(KSDATARANGE), sizeof h);
  if (FullBandwidthCount() > 0) h.bmi.width = 360;
  const uint64_t row = (uint64_t(std::llabs(int64_t(h.bmi.width))) * h.bmi.bits + 31) / 32 * 4;
  const uint64_t image = row * uint64_t(std::llabs(int64_t(h.bmi.height)));
  if (image > 0xFFFFFFFFull) return STATUS_INVALID_PARAMETER;
  h.bmi.image = uint32_t(image);
  std::memcpy(out + sizeof(KSDATARANGE), &h, sizeof h);
  auto* f = reinterpret_cast<KSDATAFORMAT*>(out);
  f->FormatSize = size;
  f->SampleSize = uint32_t(image);
  return STATUS_SUCCESS;
}

NTSTATUS vbi_intersect(void*, PIRP, KSP_PIN*, KSDATARANGE* caller, KSDATARANGE* mine, ULONG bufferSize, void* data,
                       ULONG* dataSize) {
  if (!caller || !mine || !dataSize || caller->Specifier != KSDATAFORMAT_SPECIFIER_VBI ||
      caller->FormatSize != sizeof(KsVbiRange))
    return STATUS_NO_MATCH;
  const auto* c = reinterpret_cast<const KsVbiRange*>(caller);
  const auto* m = reinterpret_cast<const KsVbiRange*>(mine);
  if (std::memcmp(&c->flags, &m->flags, sizeof c->flags)) return STATUS_NO_MATCH;
  *dataSize = kVbiFormatSize;
  if (!bufferSize) return STATUS_BUFFER_OVERFLOW;
  if (bufferSize < kVbiFormatSize) return STATUS_BUFFER_TOO_SMALL;
  if (!data) return STATUS_UNSUCCESSFUL;
  if (c->header.standard != m->header.standard) return STATUS_NO_MATCH;
  auto* out = static_cast<uint8_t*>(data);
  std::memset(out, 0, kVbiFormatSize);
  std::memcpy(out, mine, sizeof(KSDATARANGE));
  reinterpret_cast<KSDATAFORMAT*>(out)->FormatSize = kVbiFormatSize;
  std::memcpy(out + sizeof(KSDATARANGE), &m->header, sizeof m->header);
  return STATUS_SUCCESS;
}

// 48 kHz 16-bit stereo PCM in a WAVEFORMATEX of 82 bytes and its extra bytes, while stopped.
NTSTATUS audio_format(PKSPIN pin, KSDATAFORMAT*) {
  const KSDATAFORMAT* f = pin ? pin->ConnectionFormat : nullptr;
  if (!object_of(pin) || !f) return STATUS_UNSUCCESSFUL;
  if (pin->DeviceState != KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
  if (f->Specifier != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX || f->FormatSize < kWaveFormatSize) return STATUS_NO_MATCH;
  KsWaveFormat w;
  std::memcpy(&w, reinterpret_cast<const uint8_t*>(f) + sizeof(KSDATAFORMAT), sizeof w);
  if (f->FormatSize != kWaveFormatSize + w.extra || w.rate != kAudioRange.maxRate ||
      w.channels != kAudioRange.maxChannels || w.bits != kAudioRange.maxBits)
    return STATUS_NO_MATCH;
  return private_framing(pin, 5, kAudioBuffer, kTag);
}

// PCM at the smaller of the caller's and the pin's limits (a wildcard range: the pin's own).
NTSTATUS audio_intersect(void*, PIRP, KSP_PIN*, KSDATARANGE* caller, KSDATARANGE*, ULONG bufferSize, void* data,
                         ULONG* dataSize) {
  if (!caller || !dataSize) return STATUS_NO_MATCH;
  *dataSize = 0;
  KsAudioRange want = kAudioRange;
  if (caller->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
    if (caller->FormatSize < sizeof(KsAudioRange)) return STATUS_NO_MATCH;
    KsAudioRange c;
    std::memcpy(&c, caller, sizeof c);
    if (c.maxChannels < 1 || c.maxBits < kAudioRange.minBits || c.minBits > kAudioRange.maxBits ||
        c.maxRate < kAudioRange.minRate || c.minRate > kAudioRange.maxRate)
      return STATUS_NO_MATCH;
    want.maxChannels = std::min(c.maxChannels, kAudioRange.maxChannels);
    want.maxBits = std::min(c.maxBits, kAudioRange.maxBits);
    want.maxRate = std::min(c.maxRate, kAudioRange.maxRate);
  } else if (caller->Specifier != GUID{}) {  // KSDATAFORMAT_SPECIFIER_WILDCARD, the null GUID
    return STATUS_NO_MATCH;
  }
  *dataSize = kWaveFormatSize;
  if (!bufferSize) return STATUS_BUFFER_OVERFLOW;
  if (bufferSize < kWaveFormatSize || !data) return STATUS_BUFFER_TOO_SMALL;
  KsWaveFormat w{};
  w.tag = 1;  // PCM
  w.channels = uint16_t(want.maxChannels);
  w.bits = uint16_t(want.maxBits);
  w.rate = want.maxRate;
  w.blockAlign = uint16_t(w.bits * w.channels / 8);
  w.bytesPerSecond = w.rate * w.blockAlign;
  KSDATAFORMAT head = kAudioRange.range;
  head.FormatSize = kWaveFormatSize;
  head.SampleSize = w.blockAlign;
  std::memcpy(data, &head, sizeof head);
  std::memcpy(static_cast<uint8_t*>(data) + sizeof head, &w, sizeof w);
  return STATUS_SUCCESS;
}

// The analog input: a 16-byte buffer is a tuner change (begin: the capture pauses; end: it
// goes on), kept for the VBI pin's next frame.
NTSTATUS analog_in_process(PKSPIN pin) {
  CStickDevice* d = device_of(pin);
  PKSSTREAM_POINTER lead = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  if (!lead) return STATUS_UNSUCCESSFUL;
  NTSTATUS st = STATUS_UNSUCCESSFUL;
  const KSSTREAM_HEADER* h = lead->StreamHeader;
  if (d && h && h->Data && h->DataUsed == kTunerChangeBytes) {
    uint8_t record[kTunerChangeBytes];
    std::memcpy(record, h->Data, sizeof record);
    ULONG flags;
    std::memcpy(&flags, record, 4);
    if (flags == 1) d->captureControl.SetPaused(true);
    if (flags == 2) d->captureControl.SetPaused(false);
    PKSFILTER filter = KsPinGetParentFilter(pin);
    KsAcquireControl(filter);
    for (PKSPIN p = KsFilterGetFirstChildPin(filter, kCaptureVbiPin); p; p = KsPinGetNextSiblingPin(p)) {
      if (auto* vbi = static_cast<CVbiPinObject*>(object_of(p))) {
        vbi->TunerChange(record);
        st = STATUS_SUCCESS;
      }
    }
    KsReleaseControl(filter);
  }
  KsStreamPointerAdvance(lead);
  KsStreamPointerUnlock(lead, FALSE);
  return st;
}

const KSPIN_DISPATCH kVideoDispatch = {pin_create<CVideoPinObject>, pin_close, pin_process, nullptr, set_format<video_format>,
                                       pin_state, nullptr, nullptr, nullptr, nullptr};
const KSPIN_DISPATCH kVbiDispatch = {pin_create<CVbiPinObject>, pin_close, pin_process, nullptr, set_format<vbi_format>,
                                     pin_state, nullptr, nullptr, nullptr, nullptr};
const KSPIN_DISPATCH kAudioDispatch = {pin_create<CAudioPinObject>, pin_close, pin_process, nullptr, set_format<audio_format>,
                                       pin_state, nullptr, nullptr, nullptr, nullptr};
const GUID kVideoCaptureName = PINNAME_VIDEO_CAPTURE;
const GUID kVbiName = PINNAME_VIDEO_VBI;
constexpr ULONG kOutputFlags = KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY;

KSPIN_DESCRIPTOR_EX output_pin(const KSPIN_DISPATCH* dispatch, const KSDATARANGE* const* ranges, ULONG count,
                               const GUID* name, const KSALLOCATOR_FRAMING_EX* framing, PFNKSINTERSECTHANDLEREX intersect) {
  return {dispatch,
          nullptr,
          {0, nullptr, 0, nullptr, count, ranges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH, name, name, 0, nullptr},
          kOutputFlags,
          1,
          0,
          framing,
          intersect};
}

}  // namespace

const KSPIN_DISPATCH kAnalogVideoInDispatch = {nullptr, nullptr, analog_in_process, nullptr, nullptr,
                                               nullptr, nullptr, nullptr,           nullptr, nullptr};

KSPIN_DESCRIPTOR_EX VideoCapturePinDescriptor() {
  return output_pin(&kVideoDispatch, kVideoRanges, ULONG(std::size(kVideoRanges)), &kVideoCaptureName, &kVideoFraming,
                    video_intersect);
}
KSPIN_DESCRIPTOR_EX VbiCapturePinDescriptor() {
  return output_pin(&kVbiDispatch, kVbiRanges, 1, &kVbiName, &kVbiFraming, vbi_intersect);
}

KSPIN_DESCRIPTOR_EX AudioCapturePinDescriptor() {
  KSPIN_DESCRIPTOR_EX p = output_pin(&kAudioDispatch, kAudioRanges, 1, &kVideoCaptureName, &kAudioFraming, audio_intersect);
  p.PinDescriptor.Name = &kAudioPinName;
  return p;
}

NTSTATUS BindCapturePins(CStickDevice* d) {
  if (!d || !d->bridge) return STATUS_UNSUCCESSFUL;
  if (!d->enginePins) {
    auto* pins = ks::pool_new<CStickVideoPins>(kTag, d);
    if (!pins) return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS st = KsAddItemToObjectBag(d->ks->Bag, pins,
                                             [](void* item) { ks::pool_delete(static_cast<CStickVideoPins*>(item), kTag); });
    if (!NT_SUCCESS(st)) {
      ks::pool_delete(pins, kTag);
      return st;
    }
    d->enginePins = pins;
  }
  d->captureControl = CCaptureControl{};
  const NTSTATUS st = d->captureControl.Bind(d->bridge, &d->video);
  if (NT_SUCCESS(st)) d->bridge->VideoEngine().SetPins(d->enginePins);
  return st;
}

void UnbindCapturePins(CStickDevice* d) {
  if (!d) return;
  KIRQL old;
  KeAcquireSpinLock(&d->pinLink, &old);
  d->videoPin = nullptr;
  d->vbiPin = nullptr;
  KeReleaseSpinLock(&d->pinLink, old);
  d->captureControl = CCaptureControl{};
}

}  // namespace usbstick
