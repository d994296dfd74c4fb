/*
 * Serves the four streams of the capture device to the Windows stream class driver: video capture,
 * preview, VBI and the analog input. OpenStream checks the format and gives a data stream a
 * StreamChannel, which programs the field and VBI registers. ReceiveData turns a read's pages into
 * DMA programs and queues the request; StreamsDpc collects what the DMA engine has finished and
 * completes it with time stamps and counters. dmaLock guards the engine and the channels, dataLock
 * a stream's queue and kept programs; completion takes dataLock, so it must run with that lock
 * released.
 */
#include "vcapbt/streams.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "bt878/programs.h"
#include "cx88/capture_formats.h"
#include "vcapbt/adapter.h"
#include "x86common/vidcap.h"

namespace vcapbt {

namespace {

using cx88::VideoRange;
namespace vl = cx88::vlayout;

constexpr NTSTATUS STATUS_NO_DATA_DETECTED = hr_from_u32(0x80000022);
constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = hr_from_u32(0xC0000185);
constexpr uint32_t kYuy2 = 0x32595559, kYvu9 = 0x39555659, kI420 = 0x30323449;
constexpr uint32_t k525 = 0x203, k625 = 0xFF5F0;
inline constexpr GUID SUBTYPE_YVU9 = guid("39555659-0000-0010-8000-00AA00389B71");
inline constexpr GUID SUBTYPE_I420 = guid("30323449-0000-0010-8000-00AA00389B71");
inline constexpr GUID TYPE_ANALOGVIDEO = guid("0482DDE1-7817-11CF-8A03-00AA006ECB65");
inline constexpr GUID SUBTYPE_ANALOGVIDEO = guid("0482DDE2-7817-11CF-8A03-00AA006ECB65");
inline constexpr GUID SPECIFIER_ANALOGVIDEO = guid("0482DDE0-7817-11CF-8A03-00AA006ECB65");
inline constexpr GUID SPECIFIER_VIDEOINFO2 = guid("F72A76A0-EB0A-11D0-ACE4-0000C0CC16BA");
// A VIDEOINFO2 range (its video-info header 112 bytes, 24 more than VIDEOINFO's) and where its
// header keeps the interlace flags and the bitmap header.
constexpr size_t kRange2Size = 320, kInterlaceAt = 48, kBitmap2At = 72, kBitmapAt = 48;
constexpr ULONG kFrameInfoSize = sizeof(drvcommon::FrameInfo);
inline constexpr GUID PROPSETID_VIDCAP_DROPPEDFRAMES = guid("C6E13344-30AC-11D0-A18C-00A0C9118956");
inline constexpr GUID PROPSETID_ALLOCATOR_CONTROL = guid("53171960-148E-11D2-9979-0000C0CC16BA");
constexpr ULONG kFramingId = 3, kFramingSize = 24, kDroppedSize = 48;
constexpr ULONG kInfoSize = sizeof(HW_STREAM_HEADER) + kStreams * sizeof(HW_STREAM_INFORMATION);

// The video ranges: five colour formats for 525- and 625-line standards.
enum : size_t { Rgb555_525, Rgb24_525, Yuy2_525, Yvu9_525, I420_525, Rgb555_625, Rgb24_625, Yuy2_625, Yvu9_625,
                I420_625, kRangeCount };
// In the enum's order. Tables picks entries by enum name but list_figures by plain number, so a
// range moved or inserted here has to be changed there too.
const std::array<VideoRange, kRangeCount> kRanges = {{
    {cx88::KSDATAFORMAT_SUBTYPE_RGB555, k525, 720, 480, 80, 60, 720, 480, 1, 1, 2, 333667, 320, 240, 16, 0},
    {cx88::KSDATAFORMAT_SUBTYPE_RGB24, k525, 720, 480, 80, 60, 720, 480, 2, 2, 2, 333667, 320, 240, 24, 0},
    {cx88::KSDATAFORMAT_SUBTYPE_YUY2, k525, 720, 480, 80, 60, 720, 480, 4, 2, 2, 333667, 320, 240, 16, kYuy2},
    {SUBTYPE_YVU9, k525, 720, 480, 80, 60, 720, 480, 16, 4, 2, 333667, 320, 240, 9, kYvu9},
    {SUBTYPE_I420, k525, 720, 480, 80, 60, 720, 480, 8, 2, 2, 333667, 320, 240, 12, kI420},
    {cx88::KSDATAFORMAT_SUBTYPE_RGB555, k625, 768, 576, 88, 72, 768, 576, 1, 1, 2, 400000, 352, 288, 16, 0},
    {cx88::KSDATAFORMAT_SUBTYPE_RGB24, k625, 768, 576, 88, 72, 768, 576, 2, 2, 2, 400000, 352, 288, 24, 0},
    {cx88::KSDATAFORMAT_SUBTYPE_YUY2, k625, 768, 576, 88, 72, 768, 576, 4, 2, 2, 400000, 352, 288, 16, kYuy2},
    {SUBTYPE_YVU9, k625, 768, 576, 88, 72, 768, 576, 16, 4, 2, 400000, 352, 288, 9, kYvu9},
    {SUBTYPE_I420, k625, 768, 576, 88, 72, 768, 576, 8, 2, 2, 400000, 352, 288, 12, kI420},
}};

// Aligned because the bytes are also read as a KSDATARANGE.
struct alignas(8) RangeBytes {
  std::array<uint8_t, vl::kRangeMin> b;
};
struct alignas(8) Range2Bytes {
  std::array<uint8_t, kRange2Size> b;
};

// Copies bytes, so the offset need not suit T's alignment.
template <class T>
void put(uint8_t* p, const T& v) {
  std::memcpy(p, &v, sizeof v);
}

// A YUY2 fields range: the frame range's sizes and bit rates with the VIDEOINFO2 specifier, a
// field's time as the frame interval and a default format of one field per sample (interlace
// flags `interlace`, 4:3).
std::array<uint8_t, kRange2Size> field_range(const VideoRange& frame, int64_t fieldTime, uint32_t interlace) {
  const auto one = cx88::BuildVideoRange(frame);
  std::array<uint8_t, kRange2Size> b{};
  uint8_t* p = b.data();
  std::memcpy(p, one.data(), vl::kRangeHeader);
  // The copied head still has the frame range's size and specifier. The head and the capabilities
  // both name the specifier, so each is replaced.
  put<uint32_t>(p, kRange2Size);
  put(p + 48, SPECIFIER_VIDEOINFO2);
  put(p + vl::kCaps, SPECIFIER_VIDEOINFO2);
  put(p + vl::kCaps + 100, fieldTime);
  put(p + vl::kCaps + 108, fieldTime);
  uint8_t* h = p + vl::kRangeHeader;
  std::memcpy(h, one.data() + vl::kRangeHeader, 40);  // rectangles, bit rates, AvgTimePerFrame
  put(h + 40, fieldTime);
  put<uint32_t>(h + kInterlaceAt, interlace);
  put<uint32_t>(h + 56, 4);
  put<uint32_t>(h + 60, 3);
  std::memcpy(h + kBitmap2At, one.data() + vl::kRangeHeader + kBitmapAt, 40);
  return b;
}

// The VBI information of NTSC-M: lines 10 to 21, 1600 samples at 28.636363 MHz.
constexpr uint32_t kNtscVbiInfo[11] = {10, 21, 28636363, 454, 900, 820, 5942, 1, 1600, 1600, 19200};
constexpr size_t kVbiRangeSize = 208 + sizeof kNtscVbiInfo, kVbiFormatSize = 64 + sizeof kNtscVbiInfo;

// The lists point into this object's own byte arrays, so a copy would still point at the first
// one. tables() therefore hands out a reference to a single static object built on first use.
struct Tables {
  std::array<RangeBytes, kRangeCount> bytes;
  std::array<Range2Bytes, 2> fields;  // NTSC, PAL
  std::array<const KSDATARANGE*, 10> capture, preview;
  std::array<const KSDATARANGE*, 8> bob;  // the preview list with the field ranges
  alignas(8) std::array<uint8_t, 112> analog{};
  const KSDATARANGE* analogList[1];
  alignas(8) std::array<uint8_t, kVbiRangeSize> vbi{};
  const KSDATARANGE* vbiList[1];
  Tables() {
    cx88::KsVbiInfoHeader info;
    std::memcpy(&info, kNtscVbiInfo, sizeof info);
    vbi = cx88::BuildVbiRange(info, 1, 333667, 9216000, 19200);  // NTSC-M
    vbiList[0] = reinterpret_cast<const KSDATARANGE*>(vbi.data());
    for (size_t i = 0; i < kRangeCount; ++i) bytes[i].b = cx88::BuildVideoRange(kRanges[i]);
    auto at = [&](size_t i) { return reinterpret_cast<const KSDATARANGE*>(bytes[i].b.data()); };
    // The capture list is in range order; the preview list puts YUY2 first.
    const size_t pre[] = {Yuy2_525, Rgb555_525, Rgb24_525, Yvu9_525, I420_525,
                          Yuy2_625, Rgb555_625, Rgb24_625, Yvu9_625, I420_625};
    for (size_t i = 0; i < kRangeCount; ++i) {
      capture[i] = at(i);
      preview[i] = at(pre[i]);
    }
    fields[0].b = field_range(kRanges[Yuy2_525], 166666, 0x83);
    fields[1].b = field_range(kRanges[Yuy2_625], 200000, 0x87);
    auto field = [&](size_t i) { return reinterpret_cast<const KSDATARANGE*>(fields[i].b.data()); };
    // Each YUY2 frame range is followed by its fields range, and the planar formats are left out.
    // list_figures repeats the YUY2 figures to keep the same positions.
    bob = {at(Yuy2_525), field(0), at(Rgb555_525), at(Rgb24_525), at(Yuy2_625), field(1), at(Rgb555_625), at(Rgb24_625)};
    analog = cx88::AnalogVideoRangeBytes(TYPE_ANALOGVIDEO, SUBTYPE_ANALOGVIDEO, SPECIFIER_ANALOGVIDEO, 16);
    analogList[0] = reinterpret_cast<const KSDATARANGE*>(analog.data());
  }
};
const Tables& tables() {
  static const Tables t;
  return t;
}

struct FormatList {
  const KSDATARANGE* const* ranges;
  ULONG count;
  const VideoRange* video;  // the ranges' figures, in list order (video lists)
};

// The ranges' sizes and formats behind the lists, by list position (a fields range has its
// frame range's).
const VideoRange* list_figures(ULONG stream, bool bob) {
  static const std::array<VideoRange, 10> capture = {kRanges[0], kRanges[1], kRanges[2], kRanges[3], kRanges[4],
                                                     kRanges[5], kRanges[6], kRanges[7], kRanges[8], kRanges[9]};
  static const std::array<VideoRange, 10> preview = {kRanges[2], kRanges[0], kRanges[1], kRanges[3], kRanges[4],
                                                     kRanges[7], kRanges[5], kRanges[6], kRanges[8], kRanges[9]};
  static const std::array<VideoRange, 8> bobbed = {kRanges[2], kRanges[2], kRanges[0], kRanges[1],
                                                   kRanges[7], kRanges[7], kRanges[5], kRanges[6]};
  return stream == 0 ? capture.data() : bob ? bobbed.data() : preview.data();
}

// The NTSC family of registry standards (15 or less) lists only the 525-line ranges, whatever
// "BobMode" says; else "BobMode" 1 gives the preview pin the fields ranges. The VBI pin lists
// the NTSC-M range.
FormatList stream_formats(ULONG stream, ULONG registryStandard, bool bobMode) {
  const Tables& t = tables();
  const bool ntsc = registryStandard <= 15;
  // Both ten-entry lists begin with their five 525-line ranges, so the NTSC family needs only a
  // shorter count.
  const ULONG n = ntsc ? 5 : 10;
  switch (stream) {
    case 0: return {t.capture.data(), n, list_figures(0, false)};
    case 1:
      if (!ntsc && bobMode) return {t.bob.data(), ULONG(t.bob.size()), list_figures(1, true)};
      return {t.preview.data(), n, list_figures(1, false)};
    case 2: return {t.vbiList, 1, nullptr};
    case 3: return {t.analogList, 1, nullptr};
    default: return {nullptr, 0, nullptr};
  }
}

template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

StreamExt* ext_of(PHW_STREAM_OBJECT so) { return static_cast<StreamExt*>(so->HwStreamExtension); }
RequestExt* req_of(PHW_STREAM_REQUEST_BLOCK srb) { return static_cast<RequestExt*>(srb->SRBExtension); }

// Without a board the NTSC code is assumed.
uint32_t decoder_code(CaptureAdapter* d) { return d->board ? d->board->decoder.GetFormatCode() : kNtsc; }

// Programs a channel's registers for the decoder's format; the odd field is free while no
// field channel of the capture stream has it.
bool prepare(CaptureAdapter* d, StreamChannel* c) {
  KIRQL old;
  KeAcquireSpinLock(&d->dmaLock, &old);  // channels come and go under it
  const StreamExt* capture = d->streams[0];
  const bool oddTaken = capture && capture->channel && capture->channel->mode == kModeField1;
  KeReleaseSpinLock(&d->dmaLock, old);
  return c->Prepare(decoder_code(d), !oddTaken);
}

// A VBI format: the decoder's standard decides the lines and samples it must ask for (NTSC
// family: lines 10 to 21 at 1600 samples; the 625-line systems: 7 to 24 at 2000); the
// channel captures 1600 x 12 for a format of an NTSC-family standard, else 2000 x 18.
bool check_vbi(CaptureAdapter* d, const KSDATAFORMAT* f, FormatRecord* rec) {
  if (f->FormatSize < kVbiFormatSize) return false;
  uint32_t h[11];
  std::memcpy(h, reinterpret_cast<const uint8_t*>(f) + 64, sizeof h);
  const uint32_t start = h[0], end = h[1], standard = h[7], samples = h[8];
  // The decoder's standard, not the one named in the format, picks the lines and samples demanded;
  // with no board it is taken as 1, NTSC-M. A standard in neither mask is not checked.
  const uint32_t decoder = d->board ? d->board->decoder.GetStandard() : 1;
  if ((decoder & 0x7) && (start != 10 || end != 21 || samples != 1600)) return false;
  if ((decoder & 0x100FF0) && !(decoder & 0x7) && (start != 7 || end != 24 || samples != 2000)) return false;
  rec->kind = FormatRecord::Vbi;
  std::memcpy(rec->vbiInfo, h, sizeof h);
  rec->vbiStandard = standard;
  const bool ntsc = standard & 0x7;
  rec->vbiSamples = ntsc ? 1600 : 2000;
  rec->vbiLines = ntsc ? 12 : 18;
  rec->width = int32_t(rec->vbiSamples);
  rec->height = int32_t(rec->vbiLines);
  rec->bits = 8;
  rec->compression = 0xF72A76E0;  // the VBI specifier's first word
  // One byte a sample: 1600 * 12 = 19200 or 2000 * 18 = 36000.
  rec->image = rec->vbiSamples * rec->vbiLines;
  rec->interval = ntsc ? 333667 : 400000;
  return true;
}

// The format check of propose, set and open: a listed range with the format's identifiers,
// and, beyond what the ranges' identifiers say, a picture the board can make: a non-zero
// height, a width and height inside one of those ranges' output limits, whole bytes a line
// and a declared image size that holds the picture.
bool check_format(CaptureAdapter* d, ULONG stream, const KSDATAFORMAT* f, size_t size, FormatRecord* rec) {
  if (stream >= kStreams || !f || size < sizeof(KSDATAFORMAT) || f->FormatSize < sizeof(KSDATAFORMAT) ||
      f->FormatSize > size)
    return false;
  const FormatList list = stream_formats(stream, d->registryStandard, d->bobMode);
  *rec = FormatRecord{};
  bool named = false, fits = false, info2 = false;
  const auto* p = reinterpret_cast<const uint8_t*>(f);
  // A match of identifiers does not end the loop, because the 525- and 625-line ranges share them.
  // A 768 x 576 YUY2 format names the 525-line range, exceeds its 720 x 480, and then fits the
  // 625-line one.
  for (ULONG i = 0; i < list.count; ++i) {
    const KSDATARANGE* r = list.ranges[i];
    if (r->MajorFormat != f->MajorFormat || r->SubFormat != f->SubFormat || r->Specifier != f->Specifier) continue;
    named = true;
    if (f->Specifier == SPECIFIER_ANALOGVIDEO) {
      rec->kind = FormatRecord::Analog;
      return true;
    }
    if (f->Specifier == cx88::KSDATAFORMAT_SPECIFIER_VBI) return check_vbi(d, f, rec);
    if (f->Specifier != cx88::KSDATAFORMAT_SPECIFIER_VIDEOINFO && f->Specifier != SPECIFIER_VIDEOINFO2) return false;
    info2 = f->Specifier == SPECIFIER_VIDEOINFO2;
    // The size must reach the end of the bitmap header before that header is read.
    if (f->FormatSize < vl::kFormatHeader + (info2 ? kBitmap2At : kBitmapAt) + sizeof(cx88::KsBitmapInfoHeader))
      return false;
    const auto b = load<cx88::KsBitmapInfoHeader>(p + vl::kFormatHeader + (info2 ? kBitmap2At : kBitmapAt));
    // Bit fields have no VIDEOINFO2 form here.
    if (info2 && b.biCompression == 3) return false;
    const int64_t w = b.biWidth, ah = std::llabs(int64_t(b.biHeight));
    const VideoRange& v = list.video[i];
    // The height is compared without its sign, which only tells the line order.
    if (w >= v.minW && w <= v.maxW && ah >= v.minH && ah <= v.maxH && b.biBitCount == v.defBits &&
        b.biCompression == v.defCompression)
      fits = true;
  }
  if (!named || !fits) return false;
  // Both headers begin alike (rectangles, rates, time per frame); VIDEOINFO2 puts its interlace
  // flags and more before the bitmap header.
  const uint8_t* h = p + vl::kFormatHeader;
  const auto b = load<cx88::KsBitmapInfoHeader>(h + (info2 ? kBitmap2At : kBitmapAt));
  const auto target = load<cx88::KsRect>(h + 16);
  rec->kind = info2 ? FormatRecord::VideoInfo2 : FormatRecord::VideoInfo;
  rec->width = b.biWidth;
  rec->height = b.biHeight;
  rec->bits = b.biBitCount;
  rec->compression = b.biCompression;
  rec->interval = load<int64_t>(h + 40);
  rec->interlace = info2 ? load<uint32_t>(h + kInterlaceAt) : 0;
  // A line is rounded up to whole 32-bit words: 320 x 240 at 24 bits gives (7680 + 31) / 32 = 240
  // words, 960 bytes a line and 230400 in all.
  rec->image = uint32_t(((int64_t(b.biWidth) * b.biBitCount + 31) / 32) * 4 * std::llabs(int64_t(b.biHeight)));
  // A declared size of 0 means not given and passes; one smaller than the picture is refused.
  if (b.biSizeImage && b.biSizeImage < rec->image) return false;
  const Rect t{target.left, target.top, target.right, target.bottom};
  // A target rectangle counts only when it lies inside the bitmap.
  if (t.width() > 0 && t.height() > 0 && t.left >= 0 && t.top >= 0 && t.right <= b.biWidth &&
      t.bottom <= std::llabs(int64_t(b.biHeight)))
    rec->target = t;
  return true;
}

bool has_target(const FormatRecord& f) { return f.target.width() > 0 && f.target.height() > 0; }

// ---- stream properties ----

const PFNKSHANDLER kHandled = reinterpret_cast<PFNKSHANDLER>(1);
// The handler value 1 is a mark, not a function: it shows the class driver that the property can
// be read, and the request itself arrives at stream_property as SRB_GET_STREAM_PROPERTY.
const KSPROPERTY_ITEM kConnectionItems[] = {
    {kFramingId, kHandled, sizeof(KSPROPERTY), kFramingSize, nullptr, nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_ITEM kDroppedItems[] = {
    {0, kHandled, kDroppedSize, kDroppedSize, nullptr, nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_ITEM kAllocatorItems[] = {{0, kHandled, sizeof(KSPROPERTY), 4, nullptr, nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_SET kStreamSets[] = {{&KSPROPSETID_Connection, 1, kConnectionItems, 0, nullptr},
                                      {&PROPSETID_VIDCAP_DROPPEDFRAMES, 1, kDroppedItems, 0, nullptr},
                                      {&PROPSETID_ALLOCATOR_CONTROL, 1, kAllocatorItems, 0, nullptr}};

// Allocator framing (frames in system memory, the channel's image size each) and the dropped
// frames of the capture and VBI streams; the allocator control set is listed but not served.
void stream_property(StreamExt* s, PHW_STREAM_REQUEST_BLOCK srb) {
  // An answer is built in out first and copied only once the caller's buffer is known to hold it,
  // so a refused request leaves that buffer untouched.
  STREAM_PROPERTY_DESCRIPTOR* pd = srb->CommandData.PropertyInfo;
  if (!pd || !pd->Property) {
    srb->Status = STATUS_NOT_IMPLEMENTED;
    return;
  }
  const GUID& set = pd->Property->Set;
  const ULONG id = pd->Property->Id;
  const ULONG image = s->channel ? s->channel->format.image : 0;
  uint8_t out[kDroppedSize] = {};
  ULONG size = 0;
  if (set == KSPROPSETID_Connection && id == kFramingId) {
    const ULONG framing[6] = {0x80000003, 0 /* non-paged pool */, 0, s->index == 1 ? 6u : 8u, image, 0};
    std::memcpy(out, framing, sizeof framing);
    size = kFramingSize;
  } else if (set == PROPSETID_VIDCAP_DROPPEDFRAMES && id == 0) {
    std::memcpy(out, pd->Property, sizeof(KSPROPERTY));
    // The preview stream answers with the zeros out was filled with.
    if (s->index != 1) {
      std::memcpy(out + 24, &s->pictureNumber, 8);
      std::memcpy(out + 32, &s->dropCount, 8);
      std::memcpy(out + 40, &image, 4);
    }
    size = kDroppedSize;
  } else {
    srb->Status = STATUS_NOT_IMPLEMENTED;
    return;
  }
  if (!pd->PropertyInfo || pd->PropertyOutputSize < size) {
    srb->Status = STATUS_BUFFER_TOO_SMALL;
    return;
  }
  std::memcpy(pd->PropertyInfo, out, size);
  srb->ActualBytesTransferred = size;
}

// ---- completion ----

// The request's programs go to its stream's kept programs, the oldest of those freed when
// they are too many.
void free_programs(PHW_STREAM_REQUEST_BLOCK srb) {
  RequestExt* r = req_of(srb);
  if (!r || !r->programs) return;
  // Taking the pointer out of the request means a second call finds nothing to free.
  BufferPrograms* gone = std::exchange(r->programs, nullptr);
  if (StreamExt* s = srb->StreamObject ? ext_of(srb->StreamObject) : nullptr) {
    KIRQL old;
    KeAcquireSpinLock(&s->dataLock, &old);
    // With A, B, C kept and D arriving at a full list, the swap gives D, B, C and hands A to gone;
    // the rotation makes it B, C, D, oldest first. build_programs searches from the back, so the
    // latest programs are tried first.
    if (s->kept.size() == StreamExt::kKeptPrograms) {
      std::swap(gone, s->kept.front());
      std::rotate(s->kept.begin(), s->kept.begin() + 1, s->kept.end());
    } else {
      s->kept.push_back(std::exchange(gone, nullptr));
    }
    KeReleaseSpinLock(&s->dataLock, old);
  }
  // Deleted outside the lock; without a stream the request's own programs come here directly.
  if (gone) ks::pool_delete(gone, kPoolTag);
}

// Takes no lock; CloseStream calls it after the queue is cancelled and the channel is gone.
void free_kept_programs(StreamExt* s) {
  for (BufferPrograms* bp : s->kept) ks::pool_delete(bp, kPoolTag);
  s->kept.clear();
}

// The programs are taken back before the notification, because the request belongs to the class
// driver again once it is notified.
void complete(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status) {
  free_programs(srb);
  srb->Status = status;
  StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

// The master clock's stream and system time, kept for the stream; false without a clock.
bool query_clock(StreamExt* s, PHW_STREAM_REQUEST_BLOCK srb) {
  if (!s->masterClock) return false;
  HW_TIME_CONTEXT t{s->adapter, srb->StreamObject, 0, 0, 0};
  // A failed query leaves the previous streamTime and systemTime in place.
  if (!StreamClassQueryMasterClockSync(s->masterClock, &t)) return false;
  s->streamTime = LONGLONG(t.Time);
  s->systemTime = LONGLONG(t.SystemTime);
  return true;
}

void complete_video(StreamExt* s, PHW_STREAM_REQUEST_BLOCK srb, ULONG field) {
  // Only the capture stream's buffers carry the clock's time.
  const bool timed = query_clock(s, srb) && s->index == 0;
  // CountDrop raises this number too, so it counts delivered and dropped pictures together, and a
  // gap between two buffers shows a loss.
  ++s->pictureNumber;
  KSSTREAM_HEADER* h = srb->CommandData.DataBufferArray;
  if (h) {
    h->DataUsed = s->channel ? s->channel->format.image : 0;
    h->OptionsFlags = s->discontinuity ? KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY : 0;
    s->discontinuity = false;
    h->PresentationTime.Numerator = h->PresentationTime.Denominator = 1;
    h->Duration = s->channel ? s->channel->format.interval : 0;
    h->PresentationTime.Time = timed ? s->streamTime : 0;
    if (timed) h->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
    h->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT;
    // The frame information follows a header with room for it.
    if (h->Size >= sizeof(KSSTREAM_HEADER) + kFrameInfoSize) {
      auto* after = reinterpret_cast<uint8_t*>(h) + sizeof(KSSTREAM_HEADER);
      drvcommon::FrameInfo fi;
      // The caller's structure is read, changed and written back, so members not set here keep the
      // caller's values. Only the two lowest flag bits are replaced, by the field.
      std::memcpy(&fi, after, sizeof fi);
      fi.ExtendedHeaderSize = h->Size - ULONG(sizeof(KSSTREAM_HEADER));
      fi.PictureNumber = s->pictureNumber;
      fi.DropCount = s->dropCount;
      fi.dwFrameFlags = (fi.dwFrameFlags & ~3u) | (field & 3);
      std::memcpy(after, &fi, sizeof fi);
    }
  }
  if (RequestExt* r = req_of(srb)) s->lastCompleted = LONG(r->index);
  complete(srb, STATUS_SUCCESS);
}

void complete_vbi(StreamExt* s, PHW_STREAM_REQUEST_BLOCK srb, ULONG field) {
  // Unlike video, where only stream 0 is stamped, VBI buffers carry the time whenever the clock
  // answers.
  const bool timed = query_clock(s, srb);
  ++s->pictureNumber;
  KSSTREAM_HEADER* h = srb->CommandData.DataBufferArray;
  StreamChannel* c = s->channel;
  if (h && c) {
    h->DataUsed = c->format.image;
    h->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT;
    h->PresentationTime.Numerator = h->PresentationTime.Denominator = 1;
    h->PresentationTime.Time = timed ? s->streamTime : 0;
    if (timed) h->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
    if (h->Size >= sizeof(KSSTREAM_HEADER) + sizeof(drvcommon::VbiFrameInfo)) {
      auto* after = reinterpret_cast<uint8_t*>(h) + sizeof(KSSTREAM_HEADER);
      drvcommon::VbiFrameInfo vi;
      std::memcpy(&vi, after, sizeof vi);
      vi.ExtendedHeaderSize = sizeof vi;
      vi.PictureNumber = s->pictureNumber;
      vi.DropCount = s->dropCount;
      vi.dwSamplingFrequency = (c->format.vbiStandard & 0x7) ? 28636363 : 35468950;
      // The field bits and both change marks are cleared first, so marks left in a reused buffer
      // are not taken for a new change.
      vi.dwFrameFlags = (vi.dwFrameFlags & ~(3u | drvcommon::KS_VBI_FLAG_TVTUNER_CHANGE |
                                             drvcommon::KS_VBI_FLAG_VBIINFOHEADER_CHANGE)) |
                        (field & 3);
      // The tuner record and the VBI header are sent once per change. StreamChannel::Start and a
      // tuner write in ReceiveData set vbiChanged; the next buffer with room carries the data and
      // clears it.
      if (c->vbiChanged) {
        std::memcpy(vi.TvTunerChangeInfo, s->adapter->tunerChange, sizeof vi.TvTunerChangeInfo);
        std::memcpy(vi.VBIInfoHeader, c->format.vbiInfo, sizeof vi.VBIInfoHeader);
        vi.dwFrameFlags |= drvcommon::KS_VBI_FLAG_TVTUNER_CHANGE | drvcommon::KS_VBI_FLAG_VBIINFOHEADER_CHANGE;
        c->vbiChanged = false;
      }
      std::memcpy(after, &vi, sizeof vi);
    }
  }
  if (RequestExt* r = req_of(srb)) s->lastCompleted = LONG(r->index);
  complete(srb, STATUS_SUCCESS);
}

// ---- the engine's calls, under the DMA lock ----

void stop_engine(CaptureAdapter* d, StreamExt* s) {
  KIRQL old;
  KeAcquireSpinLock(&d->dmaLock, &old);
  if (s->channel && s->channel->state == 3) s->channel->Stop();
  d->engine->StopStream(s->index);
  KeReleaseSpinLock(&d->dmaLock, old);
  // True means a queued call was removed before it ran. StreamsDpc, which clears dpcPending, will
  // not run for it, so the flag is cleared here.
  if (KeRemoveQueueDpc(&d->dpc)) d->dpcPending = false;
}

// The stream's state must already be KSSTATE_RUN, since the second loop starts only channels of
// running streams. The other streams' channels stop as well and come back with it; a paused
// stream's channel stays prepared. If the engine does not start, no channel does.
void start_engine(CaptureAdapter* d, StreamExt* s) {
  KIRQL old;
  KeAcquireSpinLock(&d->dmaLock, &old);
  d->engine->Enable(s->index, true);
  // Every prepared channel stops while the program is linked and starts after.
  for (ULONG i = 0; i < 3; ++i) {
    StreamExt* o = d->streams[i];
    if (o && o->channel && o->channel->state >= 2) o->channel->Stop();
  }
  const bool started = d->engine->Start();
  for (ULONG i = 0; i < 3 && started; ++i) {
    StreamExt* o = d->streams[i];
    if (o && o->channel && o->channel->state >= 2 && o->state == KSSTATE_RUN) o->channel->Start();
  }
  KeReleaseSpinLock(&d->dmaLock, old);
}

// Moves the whole queue out under the lock and completes it afterwards: complete() reaches
// free_programs, which takes the same spin lock and would deadlock.
void cancel_queued(StreamExt* s) {
  std::deque<PHW_STREAM_REQUEST_BLOCK> gone;
  KIRQL old;
  KeAcquireSpinLock(&s->dataLock, &old);
  gone.swap(s->queue);
  KeReleaseSpinLock(&s->dataLock, old);
  for (auto* srb : gone) {
    if (srb->CommandData.DataBufferArray) srb->CommandData.DataBufferArray->DataUsed = 0;
    complete(srb, STATUS_CANCELLED);
  }
}

// A channel for the format; null with the status when none can be made.
StreamChannel* make_channel(CaptureAdapter* d, StreamExt* s, const FormatRecord& f, NTSTATUS* st) {
  *st = STATUS_SUCCESS;
  // No channel but success: the analog input has none, so callers must test the status and not the
  // pointer.
  if (f.kind == FormatRecord::Analog) return nullptr;
  const bool vbi = f.kind == FormatRecord::Vbi, info2 = f.kind == FormatRecord::VideoInfo2;
  if ((f.kind != FormatRecord::VideoInfo && !info2 && !vbi) || vbi != (s->index == 2)) {
    *st = STATUS_INVALID_PARAMETER;
    return nullptr;
  }
  const uint32_t code = decoder_code(d);
  // The height of one field. With an NTSC decoder, 640 x 480 exceeds 240 and needs kModeFrame with
  // both fields; 320 x 240 takes one field, kModeField1 for capture and kModeField2 for preview,
  // so the two streams use different fields.
  const int32_t limit = code == kNtsc ? 240 : 288;
  const int32_t h = has_target(f) ? f.target.height() : int32_t(std::llabs(int64_t(f.height)));
  uint32_t mode = vbi ? kModeFieldPerBuffer : h > limit ? kModeFrame : s->index == 0 ? kModeField1 : kModeField2;
  // The listed fields ranges have flags 0x83 and 0x87, both with the two low bits set. With a
  // limit of 240, a height of 480 passes and 240 is refused, as 2 * (240 / 2) is not above it.
  if (info2) {
    // One field a buffer: an interlaced picture (bit 0) of one field a sample (bit 1) whose
    // frame is taller than a field.
    if ((f.interlace & 3) != 3 || 2 * (std::llabs(int64_t(f.height)) / 2) <= limit) {
      *st = STATUS_INVALID_PARAMETER;
      return nullptr;
    }
    mode = kModeFieldPerBuffer;
  }
  auto* c = ks::pool_new<StreamChannel>(kPoolTag, &d->board->regs, mode, s->index, f, code);
  if (!c) {
    *st = STATUS_INSUFFICIENT_RESOURCES;
    return nullptr;
  }
  KIRQL old;
  KeAcquireSpinLock(&d->dmaLock, &old);
  // This claim on the engine is what drop_channel later gives back by registering mode 0.
  const bool claimed = d->engine->Register(s->index, mode, s);
  if (claimed && s->index == 0) d->engine->SetFrameRate(is525(code), mode == kModeFrame, f.interval);
  KeReleaseSpinLock(&d->dmaLock, old);
  if (!claimed) {
    ks::pool_delete(c, kPoolTag);
    *st = STATUS_INVALID_PARAMETER;
    return nullptr;
  }
  return c;
}

// The channel leaves the stream under dmaLock, because prepare and start_engine look at other
// streams' channels under it; it is deleted only after it can no longer be found there.
void drop_channel(CaptureAdapter* d, StreamExt* s) {
  if (!s->channel) return;
  KIRQL old;
  KeAcquireSpinLock(&d->dmaLock, &old);
  s->channel->Stop();
  d->engine->Register(s->index, 0, nullptr);
  StreamChannel* c = s->channel;
  s->channel = nullptr;
  KeReleaseSpinLock(&d->dmaLock, old);
  ks::pool_delete(c, kPoolTag);
}

NTSTATUS set_state(CaptureAdapter* d, StreamExt* s, KSSTATE to) {
  const KSSTATE from = s->state;
  if (to == KSSTATE_STOP) {
    // A paused stream's engine was already stopped on leaving KSSTATE_RUN.
    if (from == KSSTATE_RUN) stop_engine(d, s);
    // The state changes before the queue is emptied. ReceiveData looks at it again under dataLock,
    // so a late request is either queued in time to be cancelled here or sees the stop itself.
    s->state = KSSTATE_STOP;
    // State 1 makes the next pause or run program the registers again, for whatever format the
    // decoder has by then.
    if (s->channel) s->channel->state = 1;
    cancel_queued(s);
    return STATUS_SUCCESS;
  }
  if (to == KSSTATE_PAUSE) {
    if (from == KSSTATE_RUN) {
      stop_engine(d, s);
    } else {
      // Coming from stop, or pausing twice, restarts the counts; a pause after running keeps them.
      s->pictureNumber = s->dropCount = 0;
      if (s->channel && s->channel->state == 1 && !prepare(d, s->channel)) return STATUS_IO_DEVICE_ERROR;
    }
    s->state = KSSTATE_PAUSE;
    return STATUS_SUCCESS;
  }
  if (to == KSSTATE_RUN) {
    if (s->channel && s->channel->state == 1 && !prepare(d, s->channel)) return STATUS_IO_DEVICE_ERROR;
    s->discontinuity = false;
    s->state = KSSTATE_RUN;
    if (from != KSSTATE_RUN && s->channel) start_engine(d, s);
    return STATUS_SUCCESS;
  }
  s->state = to;
  return STATUS_SUCCESS;
}

NTSTATUS set_format(CaptureAdapter* d, StreamExt* s, const KSDATAFORMAT* f) {
  FormatRecord rec;
  if (!check_format(d, s->index, f, f ? f->FormatSize : 0, &rec)) return STATUS_NO_MATCH;
  // The analog input has no channel to rebuild; the check is all there is to do.
  if (s->index == 3) return STATUS_SUCCESS;
  const bool running = s->state == KSSTATE_RUN;
  if (running) stop_engine(d, s);
  // The old channel gives up its claim on the engine before the new one registers. If no new
  // channel can be made, the stream is left without one and ReceiveData cancels its reads.
  drop_channel(d, s);
  NTSTATUS st;
  s->channel = make_channel(d, s, rec, &st);
  if (!NT_SUCCESS(st)) return st;
  if (s->channel && !prepare(d, s->channel)) return STATUS_IO_DEVICE_ERROR;
  if (running && s->channel) start_engine(d, s);
  return STATUS_SUCCESS;
}

// ---- data requests ----

NTSTATUS build_programs(StreamExt* s, PHW_STREAM_REQUEST_BLOCK srb, BufferPrograms** out) {
  const StreamChannel* c = s->channel;
  if (!srb->ScatterGatherBuffer || !srb->NumberOfScatterGatherElements) return STATUS_INVALID_PARAMETER;
  if (srb->NumberOfBytesToTransfer < c->format.image) return STATUS_BUFFER_TOO_SMALL;
  const bool frame = c->mode == kModeFrame;
  const uint32_t lines = uint32_t(std::llabs(int64_t(c->lines)));
  // YUY2 and VBI data is stored from the top line down whatever the sign of the height; other
  // formats do so only with a negative height.
  const bool topDown = c->lines < 0 || c->format.compression == kYuy2 || c->vbi;
  const ProgramLayout layout{lines, c->pixels, c->format.compression, c->format.bits, c->stride, topDown, frame};
  {
    // The programs kept for the same pages in the same layout (the newest first) are this
    // buffer's as they stand.
    KIRQL old;
    KeAcquireSpinLock(&s->dataLock, &old);
    for (size_t i = s->kept.size(); i-- > 0;) {
      BufferPrograms* bp = s->kept[i];
      if (bp->layout != layout || !x86common::same_pages(bp->pages, srb)) continue;
      // Leaving the list makes this request the sole owner, so two requests never share programs;
      // free_programs returns them on completion.
      s->kept.erase(s->kept.begin() + ptrdiff_t(i));
      KeReleaseSpinLock(&s->dataLock, old);
      *out = bp;
      return STATUS_SUCCESS;
    }
    KeReleaseSpinLock(&s->dataLock, old);
  }
  bt878::PageList pages;
  for (ULONG i = 0; i < srb->NumberOfScatterGatherElements; ++i) {
    const KSSCATTER_GATHER& e = srb->ScatterGatherBuffer[i];
    // The programs hold 32-bit addresses, so an element may end at 4 GB but not beyond: 0xFFFFF000
    // + 0x1000 is just allowed.
    if (uint64_t(e.PhysicalAddress.QuadPart) + e.Length > 0x100000000ull) return STATUS_INVALID_PARAMETER;
    pages.Add(uint32_t(e.PhysicalAddress.QuadPart), e.Length);
  }
  auto* bp = ks::pool_new<BufferPrograms>(kPoolTag);
  if (!bp) return STATUS_INSUFFICIENT_RESOURCES;
  bt878::PlanarPlanes planes;
  // Only the yes or no is used here: it selects the planar or the packed builder.
  const bool planar = bt878::planar_planes(c->format.compression, c->pixels, lines, &planes);
  // A frame needs two programs, one a field; the other modes fill the buffer with one.
  for (int p = 0; p < (frame ? 2 : 1); ++p) {
    if (planar) {
      bp->program[p] = bt878::BuildPlanarProgram(pages, {lines, c->pixels, c->format.compression, frame}, p + 1);
    } else {
      bp->program[p] = bt878::BuildPackedProgram(
          pages, {lines, c->pixels * c->format.bits / 8, c->stride, !topDown, frame}, p + 1);
    }
    // A program must fit its slot with the slot's closing jump.
    if (bp->program[p].empty() || bp->program[p].size() * 4 + 8 > 9000) {
      // At four bytes an entry the limit is 2248 entries, as 2248 * 4 + 8 = 9000. Deleting bp also
      // drops a first program that did fit.
      ks::pool_delete(bp, kPoolTag);
      return STATUS_INVALID_PARAMETER;
    }
  }
  // The pages and the layout are the key by which a later request finds these programs again.
  bp->pages.assign(srb->ScatterGatherBuffer, srb->ScatterGatherBuffer + srb->NumberOfScatterGatherElements);
  bp->layout = layout;
  *out = bp;
  return STATUS_SUCCESS;
}

void ReceiveData(PHW_STREAM_REQUEST_BLOCK srb) {
  auto* d = static_cast<CaptureAdapter*>(srb->HwDeviceExtension);
  StreamExt* s = ext_of(srb->StreamObject);
  RequestExt* r = req_of(srb);
  // Cleared first, because the early ways out end in complete(), which would free whatever pointer
  // the request's memory still held.
  if (r) *r = RequestExt{nullptr, 0};
  if (s->index == 3) {
    // A tuner change record (16 bytes) goes to the VBI stream's next buffer; a write of any
    // other size has no effect.
    const KSSTREAM_HEADER* h = srb->CommandData.DataBufferArray;
    if (srb->Command == SRB_WRITE_DATA && h && h->Data && h->FrameExtent == 16) {
      KIRQL old;
      KeAcquireSpinLock(&d->dmaLock, &old);
      std::memcpy(d->tunerChange, h->Data, 16);
      // dmaLock keeps drop_channel from removing the channel between the test and the write.
      if (d->streams[2] && d->streams[2]->channel) d->streams[2]->channel->vbiChanged = true;
      KeReleaseSpinLock(&d->dmaLock, old);
    }
    complete(srb, srb->Command == SRB_WRITE_DATA ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED);
    return;
  }
  if (srb->Command != SRB_READ_DATA) {
    complete(srb, STATUS_NOT_IMPLEMENTED);
    return;
  }
  if (s->state == KSSTATE_STOP || !s->channel || !r) {
    complete(srb, STATUS_CANCELLED);
    return;
  }
  r->index = s->requests++;
  const NTSTATUS st = build_programs(s, srb, &r->programs);
  if (!NT_SUCCESS(st)) {
    complete(srb, st);
    return;
  }
  KIRQL old;
  KeAcquireSpinLock(&s->dataLock, &old);
  // Looked at again because the stream may have stopped while the programs were built. A request
  // added after the stop had emptied the queue would be left waiting.
  const bool stopped = s->state == KSSTATE_STOP;
  if (!stopped) s->queue.push_back(srb);
  KeReleaseSpinLock(&s->dataLock, old);
  if (stopped) complete(srb, STATUS_CANCELLED);
}

// Control requests carry no programs and their extension is not set up here, so they are finished
// by direct notification and not through complete().
void ReceiveControl(PHW_STREAM_REQUEST_BLOCK srb) {
  auto* d = static_cast<CaptureAdapter*>(srb->HwDeviceExtension);
  StreamExt* s = ext_of(srb->StreamObject);
  srb->Status = STATUS_SUCCESS;
  if (s->index == 3) {
    StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
    return;
  }
  switch (srb->Command) {
    case SRB_GET_STREAM_STATE:
      srb->CommandData.StreamState = s->state;
      srb->ActualBytesTransferred = sizeof(KSSTATE);
      // The state is still returned; the warning status tells the caller that a paused capture
      // stream has no data ready, so it should not wait for a first picture.
      if (s->state == KSSTATE_PAUSE) srb->Status = STATUS_NO_DATA_DETECTED;
      break;
    case SRB_SET_STREAM_STATE: srb->Status = set_state(d, s, srb->CommandData.StreamState); break;
    case SRB_INDICATE_MASTER_CLOCK: s->masterClock = srb->CommandData.MasterClockHandle; break;
    case SRB_PROPOSE_DATA_FORMAT: {
      FormatRecord rec;
      const KSDATAFORMAT* f = srb->CommandData.OpenFormat;
      // A proposal is only judged; the stream and its channel stay as they are.
      if (!check_format(d, s->index, f, f ? f->FormatSize : 0, &rec)) srb->Status = STATUS_NO_MATCH;
      break;
    }
    case SRB_SET_DATA_FORMAT: srb->Status = set_format(d, s, srb->CommandData.OpenFormat); break;
    case SRB_GET_STREAM_PROPERTY: stream_property(s, srb); break;
    default: srb->Status = STATUS_NOT_IMPLEMENTED;
  }
  StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

}  // namespace

// ---- channels ----

StreamChannel::StreamChannel(cx88::RegisterSpace* r, uint32_t m, ULONG s, const FormatRecord& f, uint32_t formatCode)
    : mode(m),
      stream(s),
      format(f),
      odd(r, 1),
      even(r, 2),
      vbiOdd(r, 1, formatCode),
      vbiEven(r, 2, formatCode),
      vbi(f.kind == FormatRecord::Vbi) {
  // A field-per-buffer format's bitmap is the frame: a buffer holds half its lines.
  const bool perField = f.kind == FormatRecord::VideoInfo2;
  // lines keeps the sign of the height and so the line order. For a VIDEOINFO2 format of 720 x 480
  // in YUY2, h is 240, stride 1440 and a buffer's image 345600 bytes.
  const int32_t h = perField  ? int32_t(std::llabs(int64_t(f.height)) / 2)
                    : has_target(f) ? f.target.height()
                                    : int32_t(std::llabs(int64_t(f.height)));
  lines = f.height < 0 ? -h : h;
  pixels = uint32_t(has_target(f) ? f.target.width() : f.width);
  // Taken from the bitmap's width and not the target's, so a narrower target still steps by whole
  // bitmap lines. 90 pixels at 24 bits are 270 bytes, rounded up to 272.
  stride = (uint32_t(f.width) * f.bits / 8 + 3) & ~3u;
  // The bytes a buffer receives (and the framing asks for): one field's.
  if (perField) format.image = stride * uint32_t(h);
}

bool StreamChannel::Prepare(uint32_t formatCode, bool oddFree) {
  if (vbi) {
    vbiOdd.Program(stride);
    vbiEven.Program(stride);
    state = 2;
    return true;
  }
  const int32_t h = int32_t(std::llabs(int64_t(lines)));
  // In frame mode each field gives half the lines: 480 become 240.
  const Rect field{0, 0, int32_t(pixels), mode == kModeFrame ? h / 2 : h};
  const ColourCode colour = colour_code(format.compression, format.bits);
  for (FieldOutput* o : {&odd, &even}) {
    if (mode == kModeField1 && o == &even) continue;
    // The even-field channel also sets the odd field's scaler and colour when no channel has
    // the odd field (only the even field is captured).
    if (mode == kModeField2 && o == &odd && !oddFree) continue;
    // The order matters: the format selects the scaler's table and SetTarget compares with the
    // source, so both come first. Source and target are the same rectangle here, so the size check
    // passes.
    o->scaler().SetFormat(formatCode);
    o->SetSource(field);
    if (o->SetTarget(field)) return false;
    o->SetColour(colour);
  }
  state = 2;
  return true;
}

void StreamChannel::Start() {
  if (vbi) {
    vbiChanged = true;
    vbiOdd.Start();
    vbiEven.Start();
    state = 3;
    return;
  }
  // Only kModeField1 leaves the even field out and only kModeField2 the odd one; frame and
  // field-per-buffer modes capture both.
  if (mode != kModeField2) odd.Start();
  if (mode != kModeField1) even.Start();
  state = 3;
}

void StreamChannel::Stop() {
  if (vbi) {
    vbiEven.Stop();
    vbiOdd.Stop();
    // States run 1 unprepared, 2 prepared, 3 capturing. Stop goes back only from 3, since
    // drop_channel may also call it on a channel that was never prepared.
    if (state == 3) state = 2;
    return;
  }
  if (mode != kModeField1) even.Stop();
  if (mode != kModeField2) odd.Stop();
  if (state == 3) state = 2;
}

// ---- queues ----

PHW_STREAM_REQUEST_BLOCK TakeQueued(StreamExt* s) {
  PHW_STREAM_REQUEST_BLOCK srb = nullptr;
  KIRQL old;
  KeAcquireSpinLock(&s->dataLock, &old);
  if (!s->queue.empty()) {
    srb = s->queue.front();
    s->queue.pop_front();
  }
  KeReleaseSpinLock(&s->dataLock, old);
  return srb;
}

// Goes to the front, so a request taken and not used keeps its place before later ones.
void PutBack(StreamExt* s, PHW_STREAM_REQUEST_BLOCK srb) {
  KIRQL old;
  KeAcquireSpinLock(&s->dataLock, &old);
  s->queue.push_front(srb);
  KeReleaseSpinLock(&s->dataLock, old);
}

void CountDrop(StreamExt* s) {
  ++s->pictureNumber;
  ++s->dropCount;
}

// Null for a request without an extension or without programs.
const BufferPrograms* ProgramsOf(PHW_STREAM_REQUEST_BLOCK srb) {
  const RequestExt* r = req_of(srb);
  return r ? r->programs : nullptr;
}

// ---- device requests ----

ULONG StreamInfoSize() { return kInfoSize; }

void GetStreamInfo(CaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb) {
  if (srb->NumberOfBytesToTransfer < kInfoSize || !srb->CommandData.StreamBuffer) {
    srb->Status = STATUS_BUFFER_TOO_SMALL;
    return;
  }
  static const GUID kCategories[] = {guid("6994AD05-93EF-11D0-A3CC-00A0C9223196"), KSCATEGORY_CAPTURE,
                                     KSCATEGORY_TVAUDIO};
  static const KSTOPOLOGY kTopology = {3, kCategories, 0, nullptr, 0, nullptr, nullptr, 0};
  static const KSPIN_MEDIUM kStandard = {KSMEDIUMSETID_Standard, 0, 0};
  static_assert(kStreams == std::size(x86common::kAnalogPinNames));
  auto* desc = srb->CommandData.StreamBuffer;
  // The caller's header is saved across the memset so that members not set below keep their
  // values.
  const HW_STREAM_HEADER device = desc->StreamHeader;
  std::memset(desc, 0, kInfoSize);
  desc->StreamHeader = device;
  desc->StreamHeader.NumberOfStreams = kStreams;
  desc->StreamHeader.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
  desc->StreamHeader.Topology = &kTopology;
  // Kept in the adapter because the stream information only points to it. The instance number
  // makes one board's analog input differ from another's.
  d->analogIn = {guid("A19DC0E4-3B39-11D1-905F-0000C0CC16BA"), d->instance, 0};
  for (ULONG i = 0; i < kStreams; ++i) {
    HW_STREAM_INFORMATION& s = desc->StreamInfo[i];
    x86common::describe_analog_stream(s, i);
    const FormatList formats = stream_formats(i, d->registryStandard, d->bobMode);
    s.NumberOfFormatArrayEntries = formats.count;
    s.StreamFormatsArray = formats.ranges;
    s.MediumsCount = 1;
    s.Mediums = i == 3 ? &d->analogIn : &kStandard;
    if (i < 3) {
      s.NumStreamPropArrayEntries = ULONG(std::size(kStreamSets));
      s.StreamPropertiesArray = kStreamSets;
    }
  }
  desc->StreamInfo[3].BridgeStream = TRUE;
  srb->ActualBytesTransferred = kInfoSize;
}

void OpenStream(CaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb) {
  PHW_STREAM_OBJECT so = srb->StreamObject;
  const ULONG index = so->StreamNumber;
  srb->Status = STATUS_INVALID_PARAMETER;
  // A stream number has one opener at a time; the status set above is the answer for the early
  // returns.
  if (index >= kStreams || d->streams[index] || !so->HwStreamExtension || !d->engine) return;
  FormatRecord rec;
  const KSDATAFORMAT* f = srb->CommandData.OpenFormat;
  if (!check_format(d, index, f, f ? f->FormatSize : 0, &rec)) return;
  // Built in memory the class driver provides, so it is ended by calling the destructor, here on
  // failure and in CloseStream, and never deleted.
  auto* s = new (so->HwStreamExtension) StreamExt();
  s->adapter = d;
  s->stream = so;
  s->index = index;
  KeInitializeSpinLock(&s->dataLock);
  // Makes room for the whole list now, so that free_programs does not allocate while it holds the
  // spin lock.
  s->kept.reserve(StreamExt::kKeptPrograms);
  if (index < 3) {
    NTSTATUS st;
    s->channel = make_channel(d, s, rec, &st);
    if (!NT_SUCCESS(st)) {
      s->~StreamExt();
      srb->Status = st;
      return;
    }
    if (index == 2) {
      const uint32_t code = decoder_code(d);
      // The skip program's size follows the decoder: 12 lines of 1600 or 18 of 2000.
      s->skip = is525(code) ? bt878::BuildVbiSkipProgram(12, 1600) : bt878::BuildVbiSkipProgram(18, 2000);
    }
    so->StreamHeaderMediaSpecific = 0;
  }
  so->ReceiveDataPacket = ReceiveData;
  so->ReceiveControlPacket = ReceiveControl;
  so->Dma = index < 3;
  so->Pio = TRUE;
  // Entered last, so the code that walks d->streams meets only a finished stream.
  d->streams[index] = s;
  srb->Status = STATUS_SUCCESS;
}

void CloseStream(CaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb) {
  const ULONG index = srb->StreamObject->StreamNumber;
  srb->Status = STATUS_SUCCESS;
  if (index >= kStreams || !d->streams[index]) return;
  StreamExt* s = d->streams[index];
  s->masterClock = nullptr;
  if (index < 3) {
    if (s->state == KSSTATE_RUN) stop_engine(d, s);
    s->state = KSSTATE_STOP;
    cancel_queued(s);
    drop_channel(d, s);
  }
  // Must follow cancel_queued, which adds the cancelled requests' programs to the kept list.
  free_kept_programs(s);
  d->streams[index] = nullptr;
  s->~StreamExt();
}

void IntersectFormats(CaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb) {
  STREAM_DATA_INTERSECT_INFO* info = srb->CommandData.IntersectInfo;
  srb->ActualBytesTransferred = 0;
  if (!info || info->StreamNumber >= kStreams) {
    srb->Status = STATUS_NOT_IMPLEMENTED;
    return;
  }
  const FormatList list = stream_formats(info->StreamNumber, d->registryStandard, d->bobMode);
  const KSDATARANGE* caller = info->DataRange;
  const auto* theirs = reinterpret_cast<const uint8_t*>(caller);
  auto* out = static_cast<uint8_t*>(info->DataFormatBuffer);
  const ULONG room = info->SizeOfDataFormatBuffer;
  // A format made of the caller's range: its data format head with the format's size and
  // `sample` (0: the head's own), then `tail` of the caller's bytes from the range's header on.
  const auto answer = [&](uint32_t size, uint32_t sample) {
    // A four-byte buffer is a question about the size alone. Any other short buffer gets the
    // needed size with STATUS_BUFFER_TOO_SMALL.
    if (room == 4) {
      std::memcpy(out, &size, 4);
      srb->ActualBytesTransferred = 4;
      return;
    }
    srb->ActualBytesTransferred = size;
    if (room < size) {
      srb->Status = STATUS_BUFFER_TOO_SMALL;
      return;
    }
    KSDATAFORMAT head;
    // KSDATARANGE and KSDATAFORMAT begin alike, so the caller's range serves as the head.
    std::memcpy(&head, theirs, sizeof head);
    head.FormatSize = size;
    if (sample) head.SampleSize = sample;
    std::memcpy(out, &head, sizeof head);
    std::memcpy(out + sizeof head, theirs + vl::kRangeHeader, size - sizeof head);
  };
  const uint8_t* fields = nullptr;  // the caller's VIDEOINFO2 range, answered by the last match
  for (ULONG i = 0; i < list.count; ++i) {
    const KSDATARANGE* ours = list.ranges[i];
    if (ours->MajorFormat != caller->MajorFormat || ours->SubFormat != caller->SubFormat ||
        ours->Specifier != caller->Specifier || ours->FormatSize != caller->FormatSize)
      continue;
    const auto* range = reinterpret_cast<const uint8_t*>(ours);
    if (ours->Specifier == cx88::KSDATAFORMAT_SPECIFIER_VBI) {
      // Only the range of the decoder's current standard; the format carries the caller's VBI
      // information.
      const uint32_t decoder = d->board ? d->board->decoder.GetStandard() : 1;
      if (load<uint32_t>(range + vl::kCaps + 16) != decoder) continue;
      answer(uint32_t(vl::kResultFixed), 0);
      return;
    }
    if (ours->Specifier == SPECIFIER_VIDEOINFO2) {
      // The two fields ranges share their identifiers and size, so their flags and capabilities
      // are compared byte for byte to tell 525 from 625 lines.
      if (std::memcmp(theirs + vl::kFlags, range + vl::kFlags, vl::kRangeHeader - vl::kFlags)) continue;
      fields = theirs;
      continue;
    }
    if (ours->Specifier != cx88::KSDATAFORMAT_SPECIFIER_VIDEOINFO && ours->Specifier != SPECIFIER_ANALOGVIDEO) {
      srb->Status = STATUS_NO_MATCH;
      return;
    }
    NTSTATUS st;
    uint32_t transferred;
    // False passes the caller on to the next listed range.
    if (!cx88::AnswerListedRange(theirs, range, SPECIFIER_ANALOGVIDEO, out, room, &st, &transferred)) continue;
    srb->Status = st;
    srb->ActualBytesTransferred = transferred;
    return;
  }
  if (!fields) return;
  const auto b = load<cx88::KsBitmapInfoHeader>(fields + vl::kRangeHeader + kBitmap2At);
  // biSize comes from the caller and sets how much answer() copies, so it must cover the header
  // and end within the caller's range.
  if (b.biSize < sizeof b || size_t(vl::kRangeHeader) + kBitmap2At + b.biSize > caller->FormatSize) {
    srb->Status = STATUS_INVALID_PARAMETER;
    return;
  }
  const uint32_t size = uint32_t(vl::kFormatHeader + kBitmap2At + b.biSize);
  // The same rounding as in check_format: 720 x 480 YUY2 gives 1440 bytes a line and 691200 in
  // all.
  const uint32_t image =
      uint32_t(((int64_t(b.biWidth) * b.biBitCount + 31) / 32) * 4 * std::llabs(int64_t(b.biHeight)));
  answer(size, image);
  // Patched only when the whole format was written: a size question transfers 4 bytes and a short
  // buffer leaves a failing status.
  if (srb->ActualBytesTransferred == size && NT_SUCCESS(srb->Status))
    put(out + vl::kFormatHeader + kBitmap2At + 20, image);  // biSizeImage
}

void StreamsDpc(CaptureAdapter* d) {
  std::vector<DmaEngine::Done> done;
  KIRQL old;
  KeAcquireSpinLock(&d->dmaLock, &old);
  d->dpcPending = false;
  if (d->engine) {
    d->engine->Service(done);
    d->engine->RestoreMask();
  }
  KeReleaseSpinLock(&d->dmaLock, old);
  // Finished requests are gathered under dmaLock and completed after its release, because
  // completing queries the clock and calls the class driver.
  for (const auto& x : done) (x.stream->index == 2 ? complete_vbi : complete_video)(x.stream, x.srb, x.field);
}

bool CancelRequest(CaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb) {
  bool found = false;
  // Only requests still in a queue can be found; false tells the caller that this one is in none.
  // Completion waits until dataLock is free, since free_programs takes it.
  for (StreamExt* s : d->streams) {
    if (!s) continue;
    KIRQL old;
    KeAcquireSpinLock(&s->dataLock, &old);
    for (auto it = s->queue.begin(); it != s->queue.end(); ++it)
      if (*it == srb) {
        s->queue.erase(it);
        found = true;
        break;
      }
    KeReleaseSpinLock(&s->dataLock, old);
  }
  if (found) {
    if (srb->CommandData.DataBufferArray) srb->CommandData.DataBufferArray->DataUsed = 0;
    complete(srb, STATUS_CANCELLED);
  }
  return found;
}

}  // namespace vcapbt
