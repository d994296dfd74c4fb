#include "vcap88/formats.h"

#include <array>
#include <cstring>
#include <cstdlib>

#include "cx88/capture_formats.h"

namespace vcap88 {

namespace {

using cx88::VideoRange;
namespace vl = cx88::vlayout;

inline constexpr GUID SUBTYPE_RGB565 = guid("E436EB7B-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID SUBTYPE_YVU9 = guid("39555659-0000-0010-8000-00AA00389B71");
inline constexpr GUID SUBTYPE_I420 = guid("30323449-0000-0010-8000-00AA00389B71");
constexpr uint32_t kYuy2 = 0x32595559, kYvu9 = 0x39555659, kI420 = 0x30323449;
constexpr uint32_t k525 = 0x203, k625 = 0xFF5F0;

enum : size_t { Rgb565_525, Rgb24_525, Yuy2_525, Yvu9_525, I420_525, Rgb565_625, Rgb24_625, Yuy2_625, Yvu9_625,
                I420_625, Yuy2Fields525, Yuy2Fields625, kRangeCount };

const std::array<VideoRange, kRangeCount> kRanges = {{
    {SUBTYPE_RGB565, k525, 720, 480, 80, 60, 720, 480, 2, 1, 2, 333667, 320, 240, 16, 0},
    {cx88::KSDATAFORMAT_SUBTYPE_RGB24, k525, 720, 480, 80, 60, 720, 480, 4, 2, 4, 333667, 320, 240, 24, 0},
    {cx88::KSDATAFORMAT_SUBTYPE_YUY2, k525, 720, 480, 80, 60, 720, 480, 4, 2, 4, 333667, 320, 240, 16, kYuy2},
    {SUBTYPE_YVU9, k525, 720, 480, 80, 60, 720, 480, 16, 4, 16, 333667, 320, 240, 9, kYvu9},
    {SUBTYPE_I420, k525, 720, 480, 80, 60, 720, 480, 8, 2, 8, 333667, 320, 240, 12, kI420},
    {SUBTYPE_RGB565, k625, 768, 576, 88, 72, 768, 576, 2, 1, 2, 400000, 352, 288, 16, 0},
    {cx88::KSDATAFORMAT_SUBTYPE_RGB24, k625, 768, 576, 88, 72, 768, 576, 4, 2, 4, 400000, 352, 288, 24, 0},
    {cx88::KSDATAFORMAT_SUBTYPE_YUY2, k625, 768, 576, 88, 72, 768, 576, 4, 2, 4, 400000, 352, 288, 16, kYuy2},
    {SUBTYPE_YVU9, k625, 768, 576, 96, 72, 768, 576, 16, 4, 16, 400000, 352, 288, 9, kYvu9},
    {SUBTYPE_I420, k625, 768, 576, 88, 72, 768, 576, 8, 2, 8, 400000, 352, 288, 12, kI420},
    {cx88::KSDATAFORMAT_SUBTYPE_YUY2, k525, 720, 480, 80, 60, 720, 480, 4, 2, 4, 166833, 0, 0, 0, 0},
    {cx88::KSDATAFORMAT_SUBTYPE_YUY2, k625, 768, 576, 88, 72, 768, 576, 4, 2, 4, 200000, 0, 0, 0, 0},
}};

// The VBI ranges: 525 and 625 lines on the decoder's own clock, then both on the 27 MHz clock.
constexpr size_t kVbiRangeSize = 252, kVbiFormatSize = 64 + sizeof(cx88::KsVbiInfoHeader);
struct VbiRange {
  uint32_t standard;
  bool pll27;
  int64_t interval;
};
const std::array<VbiRange, 4> kVbiRanges = {{{1, false, 333667}, {16, false, 400000}, {1, true, 333667}, {16, true, 400000}}};

struct alignas(8) VbiBytes {
  std::array<uint8_t, kVbiRangeSize> b{};
};

std::array<uint8_t, kVbiRangeSize> build_vbi_range(const VbiRange& v) {
  return cx88::BuildVbiRange(cx88::VbiHeaderFor(v.standard, v.pll27), v.standard, v.interval, 0, 0);
}

struct alignas(8) RangeBytes {
  std::array<uint8_t, vl::kRangeMin> b;
};

// The ranges as bytes, built once; the lists point into them.
struct Tables {
  std::array<RangeBytes, kRangeCount> bytes;
  std::array<const KSDATARANGE*, 10> capture, preview;
  std::array<const KSDATARANGE*, 8> bob;
  std::array<uint8_t, 112> analog{};
  const KSDATARANGE* analogList[1];
  std::array<VbiBytes, 4> vbiBytes;
  std::array<const KSDATARANGE*, 4> vbi;
  Tables() {
    for (size_t i = 0; i < vbi.size(); ++i) {
      vbiBytes[i].b = build_vbi_range(kVbiRanges[i]);
      vbi[i] = reinterpret_cast<const KSDATARANGE*>(vbiBytes[i].b.data());
    }
    for (size_t i = 0; i < kRangeCount; ++i) bytes[i].b = cx88::BuildVideoRange(kRanges[i]);
    auto at = [&](size_t i) { return reinterpret_cast<const KSDATARANGE*>(bytes[i].b.data()); };
    const size_t cap[] = {Rgb565_525, Rgb24_525, Yuy2_525, Yvu9_525, I420_525,
                          Rgb565_625, Rgb24_625, Yuy2_625, Yvu9_625, I420_625};
    const size_t pre[] = {Yuy2_525, Rgb565_525, Rgb24_525, Yvu9_525, I420_525,
                          Yuy2_625, Rgb565_625, Rgb24_625, Yvu9_625, I420_625};
    const size_t bobs[] = {Yuy2_525, Yuy2Fields525, Rgb565_525, Rgb24_525,
                           Yuy2_625, Yuy2Fields625, Rgb565_625, Rgb24_625};
    for (size_t i = 0; i < 10; ++i) {
      capture[i] = at(cap[i]);
      preview[i] = at(pre[i]);
    }
    for (size_t i = 0; i < 8; ++i) bob[i] = at(bobs[i]);
    analog = cx88::AnalogVideoRangeBytes(KSDATAFORMAT_TYPE_ANALOGVIDEO, KSDATAFORMAT_SUBTYPE_ANALOGVIDEO_IN,
                                         KSDATAFORMAT_SPECIFIER_ANALOGVIDEO, 0);
    analogList[0] = reinterpret_cast<const KSDATARANGE*>(analog.data());
  }
};
const Tables& tables() {
  static const Tables t;
  return t;
}

template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A 4-byte buffer learns the format's size, a smaller one than the format gets
// STATUS_BUFFER_TOO_SMALL with the size; true when the request is answered so.
bool answered_size(STREAM_DATA_INTERSECT_INFO* info, PHW_STREAM_REQUEST_BLOCK srb, ULONG result) {
  if (info->SizeOfDataFormatBuffer == 4) {
    std::memcpy(info->DataFormatBuffer, &result, 4);
    srb->ActualBytesTransferred = 4;
    return true;
  }
  if (info->SizeOfDataFormatBuffer < result) {
    srb->ActualBytesTransferred = result;
    srb->Status = STATUS_BUFFER_TOO_SMALL;
    return true;
  }
  return false;
}

}  // namespace

FormatList stream_formats(ULONG stream, ULONG videoStandard, ULONG bobMode) {
  const Tables& t = tables();
  const bool ntsc = videoStandard < 16;
  switch (stream) {
    case 0: return {t.capture.data(), ntsc ? 5u : 10u};
    case 1:
      if (bobMode == 1) return {t.bob.data(), ULONG(t.bob.size())};
      return {t.preview.data(), ntsc ? 5u : 10u};
    case 2: return {t.vbi.data(), ULONG(t.vbi.size())};
    case 3: return {t.analogList, 1};
    default: return {nullptr, 0};
  }
}

void intersect_formats(const FormatList& list, PHW_STREAM_REQUEST_BLOCK srb) {
  STREAM_DATA_INTERSECT_INFO* info = srb->CommandData.IntersectInfo;
  srb->ActualBytesTransferred = 0;
  const KSDATARANGE* caller = info->DataRange;
  const auto* c = reinterpret_cast<const uint8_t*>(caller);
  for (ULONG i = 0; i < list.count; ++i) {
    const KSDATARANGE* ours = list.ranges[i];
    if (ours->MajorFormat != caller->MajorFormat || ours->SubFormat != caller->SubFormat ||
        ours->Specifier != caller->Specifier || ours->FormatSize != caller->FormatSize)
      continue;
    const auto* o = reinterpret_cast<const uint8_t*>(ours);
    if (ours->Specifier == cx88::KSDATAFORMAT_SPECIFIER_VBI) {
      // The range's VBI header is the format's.
      const ULONG result = ULONG(kVbiFormatSize);
      if (answered_size(info, srb, result)) return;
      KSDATAFORMAT head;
      std::memcpy(&head, ours, sizeof head);
      const auto h = load<cx88::KsVbiInfoHeader>(o + vl::kRangeHeader);
      head.FormatSize = result;
      head.SampleSize = h.BufferSize;
      auto* out = static_cast<uint8_t*>(info->DataFormatBuffer);
      std::memcpy(out, &head, sizeof head);
      std::memcpy(out + sizeof head, &h, sizeof h);
      srb->ActualBytesTransferred = result;
      return;
    }
    // The analog input's range is its own format; video-info ranges with the caller's flags
    // and capabilities give the caller's header.
    NTSTATUS st;
    uint32_t transferred;
    if (!cx88::AnswerListedRange(c, o, KSDATAFORMAT_SPECIFIER_ANALOGVIDEO,
                                 static_cast<uint8_t*>(info->DataFormatBuffer), info->SizeOfDataFormatBuffer, &st,
                                 &transferred))
      continue;
    srb->Status = st;
    srb->ActualBytesTransferred = transferred;
    return;
  }
}

bool accept_format(const FormatList& list, const KSDATAFORMAT* f, size_t size, uint32_t decoderStandard, bool pll27,
                   FormatRecord* rec) {
  if (!f || size < sizeof(KSDATAFORMAT) || f->FormatSize < sizeof(KSDATAFORMAT) || f->FormatSize > size) return false;
  const KSDATARANGE* match = nullptr;
  for (ULONG i = 0; i < list.count && !match; ++i) {
    const KSDATARANGE* r = list.ranges[i];
    if (r->MajorFormat == f->MajorFormat && r->SubFormat == f->SubFormat && r->Specifier == f->Specifier) match = r;
  }
  if (!match) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(f);
  *rec = FormatRecord{};
  if (f->Specifier == KSDATAFORMAT_SPECIFIER_ANALOGVIDEO) {
    rec->kind = FormatRecord::Analog;
    return true;
  }
  if (f->Specifier == cx88::KSDATAFORMAT_SPECIFIER_VBI) {
    if (f->FormatSize < kVbiFormatSize) return false;
    const auto h = load<cx88::KsVbiInfoHeader>(p + sizeof(KSDATAFORMAT));
    if (cx88::CheckVbiFormat(f->Specifier, h, decoderStandard, pll27) != STATUS_SUCCESS) return false;
    rec->kind = FormatRecord::Vbi;
    rec->width = int32_t(h.StrideInBytes);
    rec->stride = h.StrideInBytes;
    rec->bits = 8;
    rec->vbiLines = h.EndLine - h.StartLine + 1;
    rec->height = int32_t(rec->vbiLines);
    rec->image = h.BufferSize;
    rec->vbiFrequency = h.SamplingFrequency;
    rec->interval = (decoderStandard & 0x7) ? 333667 : 400000;
    return true;
  }
  if (f->Specifier != cx88::KSDATAFORMAT_SPECIFIER_VIDEOINFO || f->FormatSize < vl::kFormatMin) return false;
  const auto h = load<cx88::KsVideoInfoHeader>(p + vl::kFormatHeader);
  const auto& b = h.bmiHeader;
  if (b.biWidth <= 0 || b.biHeight == 0 || b.biWidth > 768 || std::llabs(int64_t(b.biHeight)) > 576 || !b.biBitCount)
    return false;
  rec->kind = FormatRecord::VideoInfo;
  rec->width = b.biWidth;
  rec->height = b.biHeight;
  rec->bits = b.biBitCount;
  rec->compression = b.biCompression;
  rec->interval = h.AvgTimePerFrame;
  rec->stride = (uint32_t(b.biWidth) * b.biBitCount / 8 + 3) & ~3u;
  const int64_t tw = int64_t(h.rcTarget.right) - h.rcTarget.left, th = int64_t(h.rcTarget.bottom) - h.rcTarget.top;
  const bool target = tw > 0 && th > 0 && tw <= b.biWidth && th <= std::llabs(int64_t(b.biHeight));
  rec->effWidth = uint32_t(target ? tw : b.biWidth);
  rec->effHeight = uint32_t(target ? th : std::llabs(int64_t(b.biHeight)));
  rec->image = uint32_t(((int64_t(b.biWidth) * b.biBitCount + 31) / 32) * 4 * std::llabs(int64_t(b.biHeight)));
  return true;
}

FieldMode field_mode_for(const FormatRecord& rec, bool is525) {
  if (rec.kind == FormatRecord::Vbi) return FieldMode::Vbi;
  return rec.effHeight <= (is525 ? 240u : 288u) ? FieldMode::One : FieldMode::Both;
}

}  // namespace vcap88
