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
  Tables() {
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
    // Analog video in: source and target 720 x 480, active 720 x 480, no frame time.
    KSDATARANGE head{112, 0, 0, 0, KSDATAFORMAT_TYPE_ANALOGVIDEO, KSDATAFORMAT_SUBTYPE_ANALOGVIDEO_IN,
                     KSDATAFORMAT_SPECIFIER_ANALOGVIDEO};
    std::memcpy(analog.data(), &head, sizeof head);
    const int32_t info[] = {0, 0, 720, 480, 0, 0, 720, 480, 720, 480};
    std::memcpy(analog.data() + 64, info, sizeof info);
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

}  // namespace

FormatList stream_formats(ULONG stream, ULONG videoStandard, ULONG bobMode) {
  const Tables& t = tables();
  const bool ntsc = videoStandard < 16;
  switch (stream) {
    case 0: return {t.capture.data(), ntsc ? 5u : 10u};
    case 1:
      if (bobMode == 1) return {t.bob.data(), ULONG(t.bob.size())};
      return {t.preview.data(), ntsc ? 5u : 10u};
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
    if (ours->Specifier == KSDATAFORMAT_SPECIFIER_ANALOGVIDEO) {
      // The range itself is the format.
      if (info->SizeOfDataFormatBuffer == 4) {
        const ULONG size = ours->FormatSize;
        std::memcpy(info->DataFormatBuffer, &size, 4);
        srb->ActualBytesTransferred = 4;
      } else if (info->SizeOfDataFormatBuffer < ours->FormatSize) {
        srb->ActualBytesTransferred = ours->FormatSize;
        srb->Status = STATUS_BUFFER_TOO_SMALL;
      } else {
        std::memcpy(info->DataFormatBuffer, ours, ours->FormatSize);
        srb->ActualBytesTransferred = ours->FormatSize;
      }
      return;
    }
    if (ours->Specifier != cx88::KSDATAFORMAT_SPECIFIER_VIDEOINFO) continue;
    // Flags and the 128-byte capabilities must be the same.
    if (std::memcmp(c + vl::kFlags, o + vl::kFlags, vl::kRangeHeader - vl::kFlags)) continue;
    const auto h = load<cx88::KsVideoInfoHeader>(c + vl::kRangeHeader);
    const uint32_t biSize = h.bmiHeader.biSize;
    // The caller's header must lie inside the range it sent.
    if (biSize < sizeof(cx88::KsBitmapInfoHeader) || size_t(vl::kRangeHeader) + 48 + biSize > caller->FormatSize) {
      srb->Status = STATUS_INVALID_PARAMETER;
      return;
    }
    const ULONG result = ULONG(vl::kResultFixed) + biSize;
    if (info->SizeOfDataFormatBuffer == 4) {
      std::memcpy(info->DataFormatBuffer, &result, 4);
      srb->ActualBytesTransferred = 4;
      return;
    }
    if (info->SizeOfDataFormatBuffer < result) {
      srb->ActualBytesTransferred = result;
      srb->Status = STATUS_BUFFER_TOO_SMALL;
      return;
    }
    auto* out = static_cast<uint8_t*>(info->DataFormatBuffer);
    const int64_t width = h.bmiHeader.biWidth, height = std::llabs(int64_t(h.bmiHeader.biHeight));
    const uint32_t image = uint32_t(((width * h.bmiHeader.biBitCount + 31) / 32) * 4 * height);
    KSDATAFORMAT head;
    std::memcpy(&head, caller, sizeof head);
    head.FormatSize = result;
    head.SampleSize = image;
    std::memcpy(out, &head, sizeof head);
    std::memcpy(out + sizeof head, c + vl::kRangeHeader, 48 + size_t(biSize));
    std::memcpy(out + sizeof head + 48 + 20, &image, 4);  // biSizeImage
    srb->ActualBytesTransferred = result;
    return;
  }
}

}  // namespace vcap88
