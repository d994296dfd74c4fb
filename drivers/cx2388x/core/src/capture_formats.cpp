#include "cx88/capture_formats.h"

#include <cstdlib>
#include <cstring>
#include <span>

#include "cx88/decoder.h"
#include "ks/avstream.h"

namespace cx88 {

namespace {
constexpr uint32_t k525Standards = 0x203, k625Standards = 0xFF5F0;

template <typename T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void store(uint8_t* p, const T& v) {
  std::memcpy(p, &v, sizeof v);
}

int64_t image_size(const KsBitmapInfoHeader& b) {
  int64_t line = ((int64_t(b.biBitCount) * b.biWidth + 31) >> 5) * 4;
  return std::llabs(line * b.biHeight);
}

uint32_t frame_rate(const VideoRange& r) { return r.standards == k525Standards ? 30 : 25; }
}  // namespace

const std::array<VideoRange, 6> kVideoRanges = {{
    {KSDATAFORMAT_SUBTYPE_YUY2, k525Standards, 720, 480, 80, 60, 720, 480, 4, 2, 2, 333667, 720, 480, 16, kYuy2},
    {KSDATAFORMAT_SUBTYPE_RGB24, k525Standards, 720, 480, 80, 60, 720, 480, 4, 2, 4, 333667, 720, 480, 24, 0},
    {KSDATAFORMAT_SUBTYPE_RGB555, k525Standards, 720, 480, 80, 60, 720, 480, 2, 1, 2, 333667, 720, 480, 16, 0},
    {KSDATAFORMAT_SUBTYPE_YUY2, k625Standards, 768, 576, 88, 72, 768, 576, 4, 2, 2, 400000, 728, 576, 16, kYuy2},
    {KSDATAFORMAT_SUBTYPE_RGB24, k625Standards, 768, 576, 88, 72, 768, 576, 4, 2, 2, 400000, 728, 576, 24, 0},
    {KSDATAFORMAT_SUBTYPE_RGB555, k625Standards, 768, 576, 88, 72, 768, 576, 2, 1, 2, 400000, 728, 576, 16, 0},
}};

std::array<uint8_t, vlayout::kRangeMin> BuildVideoRange(const VideoRange& r) {
  std::array<uint8_t, vlayout::kRangeMin> b{};
  uint8_t* p = b.data();
  // Planar formats have bit counts that are no whole number of bytes (9, 12).
  const uint32_t bits = uint32_t(r.defBits), fps = frame_rate(r);
  const uint32_t defImage = uint32_t(r.defW * r.defH) * bits / 8;
  store<uint32_t>(p, vlayout::kRangeMin);
  store<uint32_t>(p + 8, defImage);
  store(p + 16, KSDATAFORMAT_TYPE_VIDEO);
  store(p + 32, r.subtype);
  store(p + 48, KSDATAFORMAT_SPECIFIER_VIDEOINFO);
  // Fixed-size samples, temporal compression, stream description flags, allocation flags.
  store<uint32_t>(p + 64, 1);
  store<uint32_t>(p + 68, 1);
  store<uint32_t>(p + 72, 1);
  // Stream configuration capabilities.
  uint8_t* c = p + vlayout::kCaps;
  const int32_t caps[] = {r.inW,  r.inH,  r.minW, r.minH, r.inW,  r.inH, r.cropGranX, 2, 2,
                          2,      r.minW, r.minH, r.maxW, r.maxH, r.granX, r.granY, 0, 0, 0, 0};
  store(c, KSDATAFORMAT_SPECIFIER_VIDEOINFO);
  store<uint32_t>(c + 16, r.standards);
  std::memcpy(c + 20, caps, sizeof caps);
  store<int64_t>(c + 100, r.interval);
  store<int64_t>(c + 108, r.interval);
  store<uint32_t>(c + 116, uint32_t(r.minW * r.minH) * bits / 8 * fps);
  store<uint32_t>(c + 120, uint32_t(r.maxW * r.maxH) * bits / 8 * fps);
  // The default video-info header.
  KsVideoInfoHeader h{};
  h.dwBitRate = defImage * fps;
  h.AvgTimePerFrame = r.interval;
  h.bmiHeader = {40, r.defW, r.defH, 1, uint16_t(r.defBits), r.defCompression, defImage, 0, 0, 0, 0};
  store(p + vlayout::kRangeHeader, h);
  return b;
}

bool MatchVideoRange(const VideoRange& r, const KsVideoInfoHeader& h) {
  const auto& b = h.bmiHeader;
  const int32_t height = b.biHeight;
  const int64_t width = h.rcTarget.right > h.rcTarget.left ? int64_t(h.rcTarget.right) - h.rcTarget.left : b.biWidth;
  if (height == 0) return false;
  // A target wider than the bitmap would write past each line.
  if (width > b.biWidth) return false;
  // Integer division keeps the height's sign: a top-down picture never fails this test.
  if (width * 10 / height > 21) return false;
  const int64_t ah = std::llabs(height);
  if (width < r.minW || width > r.maxW || (width - r.minW) % r.granX) return false;
  if (ah < r.minH || ah > r.maxH || (ah - r.minH) % r.granY) return false;
  return b.biCompression == r.defCompression && b.biBitCount == r.defBits;
}

NTSTATUS IntersectVideo(const uint8_t* caller, size_t callerSize, const VideoRange& ours, uint8_t* out, size_t outSize,
                        size_t* needed) {
  if (callerSize < vlayout::kFormatHeader) return STATUS_INVALID_PARAMETER;
  if (load<GUID>(caller + 48) != KSDATAFORMAT_SPECIFIER_VIDEOINFO) return STATUS_NO_MATCH;
  if (callerSize < vlayout::kRangeMin) return STATUS_INVALID_PARAMETER;
  const auto desc = BuildVideoRange(ours);
  const auto h = load<KsVideoInfoHeader>(caller + vlayout::kRangeHeader);
  if (std::memcmp(caller + vlayout::kFlags, desc.data() + vlayout::kFlags, vlayout::kRangeHeader - vlayout::kFlags) ||
      !MatchVideoRange(ours, h))
    return STATUS_NO_MATCH;
  const uint32_t biSize = h.bmiHeader.biSize;
  if (biSize < sizeof(KsBitmapInfoHeader) || callerSize != size_t(biSize) + vlayout::kRangeFixed)
    return STATUS_INVALID_PARAMETER;
  const size_t result = size_t(biSize) + vlayout::kResultFixed;
  *needed = result;
  if (!out || outSize == 0) return STATUS_BUFFER_OVERFLOW;
  if (outSize < result) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(out, desc.data(), vlayout::kFormatHeader);
  std::memcpy(out + vlayout::kFormatHeader, caller + vlayout::kRangeHeader, 48 + size_t(biSize));
  const uint32_t image = uint32_t(image_size(h.bmiHeader));
  store<uint32_t>(out, uint32_t(result));
  store<uint32_t>(out + 8, image);
  store<uint32_t>(out + vlayout::kFormatHeader + 48 + 20, image);
  return STATUS_SUCCESS;
}

NTSTATUS CheckVideoFormat(const uint8_t* format, size_t size, const VideoRange& ours, const KsVideoInfoHeader* previous,
                          bool outstanding) {
  if (size < vlayout::kFormatHeader) return STATUS_INVALID_PARAMETER;
  if (load<GUID>(format + 48) != KSDATAFORMAT_SPECIFIER_VIDEOINFO) return STATUS_NO_MATCH;
  if (size < vlayout::kFormatMin) return STATUS_INVALID_PARAMETER;
  const auto h = load<KsVideoInfoHeader>(format + vlayout::kFormatHeader);
  if (!MatchVideoRange(ours, h)) return STATUS_NO_MATCH;
  if (h.bmiHeader.biSizeImage != image_size(h.bmiHeader)) return STATUS_INVALID_PARAMETER;
  // No frame rate can be kept from a time per frame of 0 (or less).
  if (h.AvgTimePerFrame <= 0) return STATUS_INVALID_PARAMETER;
  if (!previous) return STATUS_SUCCESS;
  if (outstanding) return STATUS_INVALID_DEVICE_STATE;
  const Geometry a = GeometryFromVideo(*previous), b = GeometryFromVideo(h);
  if (previous->AvgTimePerFrame != h.AvgTimePerFrame || std::llabs(a.height) != std::llabs(b.height) || a.width != b.width ||
      a.bits != b.bits || a.compression != b.compression)
    return STATUS_NO_MATCH;
  return STATUS_SUCCESS;
}

KsVbiInfoHeader VbiHeaderFor(uint32_t standard, bool pll27) {
  const bool is525 = standard & 0x7;
  KsVbiInfoHeader h{};
  h.StartLine = is525 ? 10 : 6;
  h.EndLine = is525 ? 21 : 24;
  h.SamplingFrequency = pll27 ? 27000000 : is525 ? 28636300 : 35468950;
  h.MinLineStartTime = 225;
  h.MaxLineStartTime = 900;
  h.ActualLineStartTime = 820;
  h.ActualLineEndTime = 5942;
  h.VideoStandard = standard;
  h.SamplesPerLine = h.StrideInBytes = pll27 ? 1440 : is525 ? 1700 : 2000;
  h.BufferSize = h.StrideInBytes * (h.EndLine - h.StartLine + 1);
  return h;
}

NTSTATUS CheckVbiFormat(const GUID& specifier, const KsVbiInfoHeader& h, uint32_t standard, bool pll27) {
  if (specifier != KSDATAFORMAT_SPECIFIER_VBI) return STATUS_NO_MATCH;
  const KsVbiInfoHeader want = VbiHeaderFor(standard, pll27);
  if (h.StartLine != want.StartLine || h.EndLine != want.EndLine || h.SamplesPerLine != want.SamplesPerLine)
    return STATUS_NO_MATCH;
  // Every line's samples inside its stride, every line inside the buffer.
  if (h.StrideInBytes < h.SamplesPerLine || uint64_t(h.BufferSize) < uint64_t(h.StrideInBytes) * (h.EndLine - h.StartLine + 1))
    return STATUS_NO_MATCH;
  return STATUS_SUCCESS;
}

CapturePlan PlanCapture(const Geometry& g, bool is525) {
  const int32_t lines = int32_t(std::llabs(g.height));
  if (g.compression == kVbi) return {2, lines};
  if (lines > (is525 ? 240 : 288)) return {2, lines / 2};
  return {0, lines};
}

bool FrameDecimator::Create(bool is525, int64_t timePerFrame) {
  if (timePerFrame <= 0) return false;
  const uint32_t source = is525 ? 30 : 25;
  int64_t c = 10000000 / timePerFrame;
  if ((10000000 % timePerFrame) * 2 >= timePerFrame) ++c;
  const uint32_t n = uint32_t(std::min<int64_t>(source, std::max<int64_t>(c, 1)));
  wrap_ = 1u << source;
  bit_ = 1;
  mask_ = 0;
  for (uint32_t k = 0; k < n; ++k) mask_ |= 1u << (k * source / n);
  return true;
}

bool FrameDecimator::Next() {
  const bool keep = bit_ & mask_;
  bit_ <<= 1;
  if (bit_ == wrap_) bit_ = 1;
  return keep;
}

namespace {
// A format's 64-byte head: size, flags, sample size, reserved, major type, subtype, specifier.
void format_head(uint8_t* p, uint32_t size, uint32_t sampleSize, const GUID& major, const GUID& sub, const GUID& specifier) {
  store(p, size);
  store(p + 8, sampleSize);
  store(p + 16, major);
  store(p + 32, sub);
  store(p + 48, specifier);
}
}  // namespace

std::vector<uint8_t> VideoFormatBytes(const GUID& subtype, int32_t width, int32_t height, uint16_t bits,
                                      uint32_t compression, int64_t timePerFrame) {
  std::vector<uint8_t> f(vlayout::kFormatHeader + sizeof(KsVideoInfoHeader));
  KsVideoInfoHeader v{};
  v.AvgTimePerFrame = timePerFrame;
  v.bmiHeader = {40, width, height, 1, bits, compression, 0, 0, 0, 0, 0};
  v.bmiHeader.biSizeImage = uint32_t(image_size(v.bmiHeader));
  format_head(f.data(), uint32_t(f.size()), v.bmiHeader.biSizeImage, KSDATAFORMAT_TYPE_VIDEO, subtype,
              KSDATAFORMAT_SPECIFIER_VIDEOINFO);
  store(f.data() + vlayout::kFormatHeader, v);
  return f;
}

std::vector<uint8_t> VbiFormatBytes(uint32_t standard, bool pll27) {
  std::vector<uint8_t> f(vlayout::kFormatHeader + sizeof(KsVbiInfoHeader));
  const KsVbiInfoHeader h = VbiHeaderFor(standard, pll27);
  format_head(f.data(), uint32_t(f.size()), h.BufferSize, KSDATAFORMAT_TYPE_VBI, KSDATAFORMAT_SUBTYPE_RAW8,
              KSDATAFORMAT_SPECIFIER_VBI);
  store(f.data() + vlayout::kFormatHeader, h);
  return f;
}

std::vector<uint8_t> PcmFormatBytes() {
  std::vector<uint8_t> f(82, 0);
  format_head(f.data(), 82, 4, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
  store<uint16_t>(&f[64], 1);       // PCM
  store<uint16_t>(&f[66], 2);       // channels
  store<uint32_t>(&f[68], 48000);   // samples a second
  store<uint32_t>(&f[72], 192000);  // bytes a second
  store<uint16_t>(&f[76], 4);       // block
  store<uint16_t>(&f[78], 16);      // bits
  return f;
}

namespace {
bool fits(const GUID& theirs, const GUID& ours) { return theirs == ours || theirs == KSDATAFORMAT_TYPE_WILDCARD; }
}  // namespace

NTSTATUS IntersectRequest(CapturePinKind kind, uint32_t standard, bool pll27, const uint8_t* request, size_t length,
                          uint8_t* out, size_t outSize, size_t* size, const VideoRange* ranges, size_t count) {
  *size = 0;
  if (!ranges) {
    ranges = kVideoRanges.data();
    count = kVideoRanges.size();
  }
  constexpr size_t kHead = sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM);
  if (!request || length < kHead) return STATUS_INVALID_BUFFER_SIZE;
  const auto items = load<KSMULTIPLE_ITEM>(request + sizeof(KSP_PIN));
  const size_t room = length - sizeof(KSP_PIN);
  if (items.Size < sizeof(KSMULTIPLE_ITEM) || items.Size > room || items.Count > 1024) return STATUS_INVALID_BUFFER_SIZE;
  const uint8_t* base = request + sizeof(KSP_PIN);
  std::vector<uint8_t> made;
  size_t at = sizeof(KSMULTIPLE_ITEM);
  for (ULONG i = 0; i < items.Count && made.empty(); ++i) {
    if (items.Size - at < sizeof(KSDATARANGE)) return STATUS_INVALID_BUFFER_SIZE;
    const auto head = load<KSDATARANGE>(base + at);
    if (head.FormatSize < sizeof(KSDATARANGE) || head.FormatSize > items.Size - at) return STATUS_INVALID_BUFFER_SIZE;
    const uint8_t* range = base + at;
    switch (kind) {
      case CapturePinKind::Video:
        for (const VideoRange& ours : std::span(ranges, count)) {
          if (!(ours.standards & standard) || !fits(head.MajorFormat, KSDATAFORMAT_TYPE_VIDEO) ||
              !fits(head.SubFormat, ours.subtype))
            continue;
          size_t needed = 0;
          std::vector<uint8_t> f(vlayout::kFormatMin + 64);
          if (NT_SUCCESS(IntersectVideo(range, head.FormatSize, ours, f.data(), f.size(), &needed))) {
            f.resize(needed);
            made = std::move(f);
            break;
          }
        }
        break;
      case CapturePinKind::Vbi:
        if (fits(head.MajorFormat, KSDATAFORMAT_TYPE_VBI) && fits(head.SubFormat, KSDATAFORMAT_SUBTYPE_RAW8) &&
            fits(head.Specifier, KSDATAFORMAT_SPECIFIER_VBI))
          made = VbiFormatBytes(standard, pll27);
        break;
      case CapturePinKind::Pcm:
        if (fits(head.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) && fits(head.SubFormat, KSDATAFORMAT_SUBTYPE_PCM) &&
            fits(head.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
          made = PcmFormatBytes();
        break;
    }
    const size_t step = (size_t(head.FormatSize) + 7) & ~size_t(7);
    if (step >= items.Size - at) break;
    at += step;
  }
  if (made.empty()) return STATUS_NO_MATCH;
  *size = made.size();
  if (!out || outSize == 0) return STATUS_BUFFER_OVERFLOW;
  if (outSize < made.size()) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(out, made.data(), made.size());
  return STATUS_SUCCESS;
}

bool AnswerListedRange(const uint8_t* caller, const uint8_t* ours, const GUID& analogSpecifier, uint8_t* out,
                       size_t outSize, NTSTATUS* status, uint32_t* transferred) {
  KSDATAFORMAT head;
  std::memcpy(&head, ours, sizeof head);
  const bool analog = head.Specifier == analogSpecifier;
  uint32_t size = 0;
  *status = STATUS_SUCCESS;
  *transferred = 0;
  if (analog) {
    size = head.FormatSize;
  } else if (head.Specifier == KSDATAFORMAT_SPECIFIER_VIDEOINFO) {
    if (std::memcmp(caller + vlayout::kFlags, ours + vlayout::kFlags, vlayout::kRangeHeader - vlayout::kFlags))
      return false;
    KSDATAFORMAT theirs;
    std::memcpy(&theirs, caller, sizeof theirs);
    KsVideoInfoHeader h;
    std::memcpy(&h, caller + vlayout::kRangeHeader, sizeof h);
    const uint32_t biSize = h.bmiHeader.biSize;
    if (biSize < sizeof(KsBitmapInfoHeader) || size_t(vlayout::kRangeHeader) + 48 + biSize > theirs.FormatSize) {
      *status = STATUS_INVALID_PARAMETER;
      return true;
    }
    size = uint32_t(vlayout::kResultFixed) + biSize;
  } else {
    return false;
  }
  if (outSize == 4) {
    std::memcpy(out, &size, 4);
    *transferred = 4;
    return true;
  }
  *transferred = size;
  if (outSize < size) {
    *status = STATUS_BUFFER_TOO_SMALL;
    return true;
  }
  if (analog) {
    std::memcpy(out, ours, size);
    return true;
  }
  KsVideoInfoHeader h;
  std::memcpy(&h, caller + vlayout::kRangeHeader, sizeof h);
  const int64_t width = h.bmiHeader.biWidth, height = std::llabs(int64_t(h.bmiHeader.biHeight));
  const uint32_t image = uint32_t(((width * h.bmiHeader.biBitCount + 31) / 32) * 4 * height);
  std::memcpy(&head, caller, sizeof head);
  head.FormatSize = size;
  head.SampleSize = image;
  std::memcpy(out, &head, sizeof head);
  std::memcpy(out + sizeof head, caller + vlayout::kRangeHeader, size - sizeof head);
  std::memcpy(out + sizeof head + 48 + 20, &image, 4);  // biSizeImage
  return true;
}

std::array<uint8_t, vlayout::kResultFixed> AnalogVideoRangeBytes(const GUID& major, const GUID& sub,
                                                                 const GUID& specifier, uint32_t sampleSize) {
  std::array<uint8_t, vlayout::kResultFixed> out{};
  const KSDATARANGE head{ULONG(out.size()), 0, sampleSize, 0, major, sub, specifier};
  std::memcpy(out.data(), &head, sizeof head);
  const int32_t info[] = {0, 0, 720, 480, 0, 0, 720, 480, 720, 480};
  std::memcpy(out.data() + sizeof head, info, sizeof info);
  return out;
}

std::array<uint8_t, vlayout::kRangeHeader + sizeof(KsVbiInfoHeader)> BuildVbiRange(const KsVbiInfoHeader& h,
                                                                                   uint32_t standard, int64_t interval,
                                                                                   uint32_t bitsPerSecond,
                                                                                   uint32_t sampleSize) {
  std::array<uint8_t, vlayout::kRangeHeader + sizeof(KsVbiInfoHeader)> out{};
  const KSDATARANGE head{ULONG(out.size()), 0, sampleSize, 0, KSDATAFORMAT_TYPE_VBI, KSDATAFORMAT_SUBTYPE_RAW8,
                         KSDATAFORMAT_SPECIFIER_VBI};
  std::memcpy(out.data(), &head, sizeof head);
  const uint32_t flags[] = {1, 1, 16, 0};  // fixed-size samples, temporal compression, description, allocation
  std::memcpy(out.data() + vlayout::kFlags, flags, sizeof flags);
  uint8_t* caps = out.data() + vlayout::kCaps;
  std::memcpy(caps, &KSDATAFORMAT_SPECIFIER_VBI, 16);
  std::memcpy(caps + 16, &standard, 4);
  const int32_t size[2] = {int32_t(h.StrideInBytes), int32_t(h.EndLine - h.StartLine + 1)};
  for (size_t at : {20u, 28u, 36u, 60u, 68u}) std::memcpy(caps + at, size, 8);  // input, crop and output sizes
  std::memcpy(caps + 104, &interval, 8);
  std::memcpy(caps + 112, &interval, 8);
  if (bitsPerSecond) {
    const uint32_t bits[2] = {bitsPerSecond, bitsPerSecond};
    std::memcpy(caps + 120, bits, 8);
  }
  std::memcpy(out.data() + vlayout::kRangeHeader, &h, sizeof h);
  return out;
}

}  // namespace cx88
