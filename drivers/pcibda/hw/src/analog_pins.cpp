// The analog pins' side of the data paths: the video formats and strides, and what the
// parser's thread hands on — whole frames copied line by line into the video pins' frames with
// their smoothed times, the caption line into the VBI frame's slot, caption pairs, and the
// half-width audio blocks with their sample bytes swapped.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pcibda/analog_parser.h"
#include "pcibda/hw_device.h"
#include "pcibda/services.h"

namespace pcibda {

namespace {

// Turns the parser's results into stream frames and keeps the video pins' formats. PinOutputs is
// called from inside AnalogParser::Run; a callback that carries data takes a frame with TakeFrame,
// fills it if there is room and hands it on through DeliverFrame either way. SetVideoFormat,
// SetVideoStride and the two resets write the strides, heights and sourceLines that video() reads
// for its line copies.
constexpr GUID kFormatVideoInfo = guid("05589F80-C356-11CE-BF01-00AA0055595A");
constexpr GUID kFormatVideoInfo2 = guid("F72A76A0-EB0A-11D0-ACE4-0000C0CC16BA");
// Where the bitmap header sits after the format header, and the least format sizes.
constexpr ULONG kVideoInfoBitmap = 48, kVideoInfo2Bitmap = 72, kVideoInfoMin = 152, kVideoInfo2Min = 176;
constexpr ULONG kDataDiscontinuity = 0x4;

ULONG line_width(const HwDevice* dev) { return dev->halfWidth ? kAnalogHalfLine / 2 : kAnalogLine / 2; }

// The buffers passed in belong to the parser, which fills them again, so their contents are copied
// before a callback returns.
struct PinOutputs : AnalogOutputs {
  HwDevice* dev;
  explicit PinOutputs(HwDevice* d) : dev(d) {}

  LONGLONG pin_time(int kind) {
    PKSPIN pin = dev->pins[kind];
    return dev->kindClock[kind] && pin ? KsPinGetReferenceTime(pin) : 0;
  }

  void video(int kind, const uint8_t* frame) {
    const int v = kind - kPinVideo;
    // Ticked before a frame is asked for, so the clock keeps step with the pictures even when the
    // pin has no frame to fill.
    const LONGLONG t = dev->clocks[v].Tick(pin_time(kind));
    PKSSTREAM_POINTER clone = TakeFrame(dev, kind);
    if (!clone) return;
    const VideoPinFormat f = dev->videoFormats[v];
    const ULONG l = dev->halfWidth ? kAnalogHalfLine : kAnalogLine;
    // With fewer source lines than a whole frame only every second row is read, which gives the
    // rows of field 1.
    const ULONG lines = dev->sourceLines, step = lines < 2 * kAnalogFieldLines ? 2 : 1;
    uint8_t* out = static_cast<uint8_t*>(clone->OffsetOut.Data);
    const ULONG room = out ? clone->OffsetOut.Remaining : 0;
    const ULONG copy = std::min(l, f.stride);
    ULONG row = 0;
    for (ULONG i = 0; i < lines && row < f.height; ++i) {
      const uint8_t* src = frame + size_t(i) * step * l;
      // A source with fewer lines than the pin shows each line twice.
      for (int twice = lines < f.height ? 2 : 1; twice > 0 && row < f.height; --twice, ++row) {
        // The break leaves only the inner loop, but row then stays where it is, so the same test
        // stops the later lines too.
        if (uint64_t(row) * f.stride + copy > room) break;
        std::memcpy(out + size_t(row) * f.stride, src, copy);
      }
    }
    // Counted once a frame is in hand, so a picture lost for want of one leaves no gap in the
    // numbers.
    ++dev->pictures[v];
    // A frame whose header has room for the frame information gets its picture number.
    KSSTREAM_HEADER* h = clone->StreamHeader;
    if (h && h->Size >= sizeof(KSSTREAM_HEADER) + sizeof(FrameInfo)) {
      FrameInfo info{};
      info.ExtendedHeaderSize = sizeof info;
      info.PictureNumber = dev->pictures[v];
      std::memcpy(h + 1, &info, sizeof info);
    }
    DeliverFrame(dev, kind, clone, std::min(f.frameSize, room), kVideoFrameDuration, dev->kindClock[kind] ? &t : nullptr);
  }

  void VideoFrame(const uint8_t* frame) override {
    for (int kind : {kPinVideo, kPinPreview})
      if (dev->kindRunning[kind]) video(kind, frame);
  }
  // A picture that was not delivered still took its time; without this tick the clocks would fall
  // a period behind.
  void ClockStep() override {
    for (int kind : {kPinVideo, kPinPreview})
      if (dev->kindRunning[kind]) dev->clocks[kind - kPinVideo].Tick(pin_time(kind));
  }
  // The VBI frame information: the field, the counts and the sampling; the notes of a tuner
  // change and of a changed VBI header go with the next frame that has room for them.
  void vbi_info(KSSTREAM_HEADER* h, int field) {
    if (!h || h->Size < sizeof(KSSTREAM_HEADER) + sizeof(VbiFrameInfo)) return;
    VbiFrameInfo info{};
    info.ExtendedHeaderSize = sizeof info;
    info.dwFrameFlags = ULONG(field);
    info.PictureNumber = dev->vbiPicture;
    info.DropCount = dev->vbiDrops;
    KIRQL old;
    // The notes are read and cleared under one hold of the lock, so one set meanwhile waits for
    // the next frame and is not wiped unsent.
    KeAcquireSpinLock(&dev->noteLock, &old);
    info.dwSamplingFrequency = dev->vbiInfo.SamplingFrequency;
    if (dev->tunerChanged) {
      info.dwFrameFlags |= kVbiFlagTunerChange;
      std::memcpy(info.TvTunerChangeInfo, &dev->tunerChange, sizeof info.TvTunerChangeInfo);
    }
    if (dev->vbiInfoChanged) {
      info.dwFrameFlags |= kVbiFlagInfoHeaderChange;
      std::memcpy(info.VBIInfoHeader, &dev->vbiInfo, sizeof info.VBIInfoHeader);
    }
    dev->tunerChanged = dev->vbiInfoChanged = false;
    KeReleaseSpinLock(&dev->noteLock, old);
    std::memcpy(h + 1, &info, sizeof info);
  }

  void VbiFrame(int field, const uint8_t* captionLine) override {
    PKSSTREAM_POINTER clone = TakeFrame(dev, kPinVbi);
    if (!clone) {
      ++dev->vbiDrops;
      return;
    }
    auto* out = static_cast<uint8_t*>(clone->OffsetOut.Data);
    const ULONG room = out ? clone->OffsetOut.Remaining : 0;
    if (room >= kCaptionSlotOffset + kAnalogLine) CaptionSlotFromLine(captionLine, dev->halfWidth, out + kCaptionSlotOffset);
    ++dev->vbiPicture;
    vbi_info(clone->StreamHeader, field);
    // Drops since the last delivered frame mark this one as discontinuous: with 3 drops and 1 seen
    // it is flagged, and the next one is not unless more are added.
    const ULONG options = dev->vbiDrops > dev->vbiDropsSeen ? kDataDiscontinuity : 0;
    dev->vbiDropsSeen = dev->vbiDrops;
    DeliverFrame(dev, kPinVbi, clone, std::min(kVbiBufferBytes, room), kVbiFrameDuration, nullptr, options);
  }
  void VbiDropped() override { ++dev->vbiDrops; }
  void Captions(uint8_t first, uint8_t second) override {
    PKSSTREAM_POINTER clone = TakeFrame(dev, kPinCaptions);
    if (!clone) return;
    auto* out = static_cast<uint8_t*>(clone->OffsetOut.Data);
    const bool room = out && clone->OffsetOut.Remaining >= 2;
    if (room) {
      out[0] = first;
      out[1] = second;
    }
    DeliverFrame(dev, kPinCaptions, clone, room ? 2 : 0, kVbiFrameDuration);
  }
  void AudioBlock(const uint8_t* block, ULONG length) override {
    if (!dev->kindRunning[kPinAudio]) return;
    PKSSTREAM_POINTER clone = TakeFrame(dev, kPinAudio);
    if (!clone) return;  // the collected audio is dropped
    auto* out = static_cast<uint8_t*>(clone->OffsetOut.Data);
    const bool room = out && clone->OffsetOut.Remaining >= length;
    if (room) SwapSampleBytes(block, out, length);
    DeliverFrame(dev, kPinAudio, clone, room ? length : 0, kAudioFrameDuration);
  }
};

}  // namespace

AnalogOutputs* MakePinOutputs(HwDevice* dev) {
  void* p = PoolAllocate(sizeof(PinOutputs), 0);
  return p ? new (p) PinOutputs(dev) : nullptr;
}

void FreePinOutputs(AnalogOutputs* out) {
  if (!out) return;
  // The object was built with placement new in a pool block, so it is destroyed by hand and the
  // block freed separately; delete would not match.
  out->~AnalogOutputs();
  PoolFree(out);
}

NTSTATUS SetVideoFormat(HwDevice* dev, int kind, const KSDATAFORMAT* format) {
  if (!dev || (kind != kPinVideo && kind != kPinPreview) || !format) return STATUS_UNSUCCESSFUL;
  const bool v2 = format->Specifier == kFormatVideoInfo2;
  if (!v2 && format->Specifier != kFormatVideoInfo) return STATUS_UNSUCCESSFUL;
  // The least sizes cover all that is read below: 64 bytes of KSDATAFORMAT, 48 or 72 up to the
  // bitmap header and its 40 bytes make 152 or 176.
  if (format->FormatSize < (v2 ? kVideoInfo2Min : kVideoInfoMin)) return STATUS_UNSUCCESSFUL;
  const uint8_t* bmi = reinterpret_cast<const uint8_t*>(format) + sizeof(KSDATAFORMAT) + (v2 ? kVideoInfo2Bitmap : kVideoInfoBitmap);
  int32_t w, h;
  uint32_t compression;
  std::memcpy(&w, bmi + 4, 4);
  std::memcpy(&h, bmi + 8, 4);
  std::memcpy(&compression, bmi + 16, 4);
  // Taken in 64 bits, as the magnitude of -2147483648 does not fit an int32_t. A negative height,
  // a top-down picture, counts by its size.
  const ULONG width = ULONG(std::llabs(int64_t(w))), height = ULONG(std::llabs(int64_t(h)));
  if (!width || !height || height > 2 * kAnalogFieldLines) return STATUS_UNSUCCESSFUL;
  // A further format has to agree in compression and width, since both pins are fed from the same
  // lines. Nothing in dev has changed up to the last check, so a refusal leaves the old format in
  // force.
  const bool second = dev->videoPins > 0 && dev->formatSet;
  if (second && (compression != dev->formatCompression || width != dev->formatWidth)) return STATUS_UNSUCCESSFUL;
  VideoPinFormat& f = dev->videoFormats[kind - kPinVideo];
  f.width = width;
  f.height = height;
  f.compression = compression;
  if (!f.ownStride) f.stride = dev->halfWidth ? kAnalogHalfLine : kAnalogLine;
  f.frameSize = f.height * f.stride;
  if (second) {
    // Both pins now get the lines of one field; video() doubles them for a taller pin.
    dev->sourceLines = kAnalogFieldLines;
  } else {
    dev->formatSet = true;
    dev->formatCompression = compression;
    dev->formatWidth = width;
    dev->sourceLines = height;
  }
  return STATUS_SUCCESS;
}

// width is in pixels of two bytes: an accepted 768 at height 480 gives a stride of 1,536 and a
// frame size of 737,280. The lower limit lets a whole source line fit, and ownStride makes later
// SetVideoFormat calls keep this stride.
bool SetVideoStride(HwDevice* dev, int kind, ULONG width) {
  if (!dev || (kind != kPinVideo && kind != kPinPreview) || width < line_width(dev) || width > 0x7FFFFFFF / 2) return false;
  VideoPinFormat& f = dev->videoFormats[kind - kPinVideo];
  if (uint64_t(f.height) * 2 * width > 0xFFFFFFFFull) return false;  // the frame size would wrap
  f.stride = 2 * width;
  f.frameSize = f.height * f.stride;
  f.ownStride = true;
  return true;
}

void ResetVideoStride(HwDevice* dev, int kind) {
  if (!dev || (kind != kPinVideo && kind != kPinPreview)) return;
  VideoPinFormat& f = dev->videoFormats[kind - kPinVideo];
  f.stride = dev->halfWidth ? kAnalogHalfLine : kAnalogLine;
  f.frameSize = f.height * f.stride;
  f.ownStride = false;
}

// With formatSet cleared the next SetVideoFormat counts as the first and fixes compression, width
// and sourceLines anew. The strides stay, including those set by SetVideoStride.
void ResetVideoGeometry(HwDevice* dev) {
  dev->formatSet = false;
  dev->formatWidth = line_width(dev);
  dev->sourceLines = 2 * kAnalogFieldLines;
  for (VideoPinFormat& f : dev->videoFormats) f.frameSize = f.stride * f.height;
}

}  // namespace pcibda
