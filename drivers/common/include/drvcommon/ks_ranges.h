// The KS records an analog capture pin offers and accepts: the video information headers
// (VIDEOINFO and VIDEOINFO2) with their bitmap header, the stream configuration capabilities,
// and the data ranges built from them (video, VBI and PCM audio), in the layouts a KS client
// reads them in; the pins' allocator framing and the private copy a format change makes.
#pragma once

#include <cstdint>
#include <optional>

#include "ks/avstream.h"

namespace drvcommon::ksrange {

// The major types, subtypes and format specifiers of the capture ranges.
inline constexpr GUID KSDATAFORMAT_TYPE_VIDEO = guid("73646976-0000-0010-8000-00AA00389B71");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_UYVY = guid("59565955-0000-0010-8000-00AA00389B71");
inline constexpr GUID KSDATAFORMAT_TYPE_VBI = guid("F72A76E1-EB0A-11D0-ACE4-0000C0CC16BA");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_RAW8 = guid("CA20D9A0-3E3E-11D1-9BF9-00C04FBBDEBF");
inline constexpr GUID KSDATAFORMAT_TYPE_AUDIO = guid("73647561-0000-0010-8000-00AA00389B71");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = guid("00000001-0000-0010-8000-00AA00389B71");
inline constexpr GUID KSDATAFORMAT_SPECIFIER_VIDEOINFO = guid("05589F80-C356-11CE-BF01-00AA0055595A");
inline constexpr GUID KSDATAFORMAT_SPECIFIER_VIDEOINFO2 = guid("F72A76A0-EB0A-11D0-ACE4-0000C0CC16BA");
inline constexpr GUID KSDATAFORMAT_SPECIFIER_VBI = guid("F72A76E0-EB0A-11D0-ACE4-0000C0CC16BA");
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = guid("05589F81-C356-11CE-BF01-00AA0055595A");

#pragma pack(push, 1)
struct KsRect {
  int32_t left, top, right, bottom;
};
struct KsBitmapInfo {
  uint32_t size;
  int32_t width, height;
  uint16_t planes, bits;
  uint32_t compression, image;
  int32_t xPels, yPels;
  uint32_t used, important;
};
struct KsVideoInfo {
  KsRect source, target;
  uint32_t bitRate, bitErrorRate;
  int64_t timePerFrame;
  KsBitmapInfo bmi;
};
struct KsVideoInfo2 {
  KsRect source, target;
  uint32_t bitRate, bitErrorRate;
  int64_t timePerFrame;
  uint32_t interlace, copyProtect, aspectX, aspectY, control, reserved;
  KsBitmapInfo bmi;
};
struct KsSize {
  int32_t cx, cy;
};
#pragma pack(pop)
struct KsConfigCaps {
  GUID guid;
  uint32_t standard;
  KsSize input, minCrop, maxCrop;
  int32_t cropGranX, cropGranY, cropAlignX, cropAlignY;
  KsSize minOut, maxOut;
  int32_t outGranX, outGranY, stretchX, stretchY, shrinkX, shrinkY;
  int64_t minInterval, maxInterval;
  int32_t minBits, maxBits;
};
// The four flag words every video and VBI range carries before its capabilities.
struct KsRangeFlags {
  uint32_t fixedSize, temporal, streamFlags, memoryFlags;
};
// A video or VBI range: the data range, its flags and capabilities, then the format's header
// (a video information header, or a VBI information header of 44 bytes).
template <class Header>
struct KsCaptureRange {
  KSDATARANGE range;
  KsRangeFlags flags;
  KsConfigCaps caps;
  Header header;
};
using KsVideoRange = KsCaptureRange<KsVideoInfo>;
using KsVideoRange2 = KsCaptureRange<KsVideoInfo2>;
// A PCM audio range: channels, sample bits and rates.
struct alignas(8) KsAudioRange {
  KSDATARANGE range;
  uint32_t maxChannels, minBits, maxBits, minRate, maxRate;
};
static_assert(sizeof(KsBitmapInfo) == 40 && sizeof(KsVideoInfo) == 88 && sizeof(KsVideoInfo2) == 112);
static_assert(sizeof(KsConfigCaps) == 128 && sizeof(KsAudioRange) == 88);
static_assert(sizeof(KsVideoRange) == 296 && sizeof(KsVideoRange2) == 320);

inline constexpr GUID KSMEMORY_TYPE_KERNEL_NONPAGED = guid("4A6D5FC4-7895-11D1-B069-00A0C9063786");
// Allocator framing requirement flags.
inline constexpr ULONG kFramingSystemMemory = 0x1, kFramingInPlaceModifier = 0x2, kFramingPreferencesOnly = 0x80000000;

// An output's framing: `frames` buffers of `minimum` to `maximum` bytes in kernel memory.
constexpr KSALLOCATOR_FRAMING_EX framing(ULONG frames, ULONG minimum, ULONG maximum, ULONG stepping, ULONG flags) {
  KSALLOCATOR_FRAMING_EX f{};
  f.CountItems = 1;
  f.OutputCompression = {1, 1, 0};
  KS_FRAMING_ITEM& i = f.FramingItem[0];
  i.MemoryType = KSMEMORY_TYPE_KERNEL_NONPAGED;
  i.Flags = flags;
  i.Frames = frames;
  i.PhysicalRange = {minimum ? minimum : 0, minimum ? maximum : 0xFFFFFFFF, stepping};
  i.FramingRange.Range = {minimum, maximum, stepping};
  return f;
}

// An output's framing as above whose buffers may lie anywhere in physical memory.
constexpr KSALLOCATOR_FRAMING_EX framing_anywhere(ULONG frames, ULONG minimum, ULONG maximum, ULONG flags) {
  KSALLOCATOR_FRAMING_EX f = framing(frames, minimum, maximum, 1, flags);
  f.FramingItem[0].PhysicalRange = {0, 0xFFFFFFFF, 1};
  return f;
}

// Gives a pin its own copy of its descriptor and framing (edited copies in the pin's bag) and
// sets that framing to `frames` buffers of exactly `bytes`, the frames its format makes; the
// item's memory flags become `memoryFlags` when given, else stay as declared.
inline NTSTATUS private_framing(PKSPIN pin, ULONG frames, ULONG bytes, ULONG tag,
                                std::optional<ULONG> memoryFlags = std::nullopt) {
  if (!pin || !pin->Descriptor || !pin->Descriptor->AllocatorFraming) return STATUS_UNSUCCESSFUL;
  NTSTATUS st = KsEdit(pin, &pin->Descriptor, tag);
  if (!NT_SUCCESS(st)) return st;
  auto* d = const_cast<KSPIN_DESCRIPTOR_EX*>(pin->Descriptor);
  st = KsEdit(pin, &d->AllocatorFraming, tag);
  if (!NT_SUCCESS(st)) return st;
  KS_FRAMING_ITEM& i = const_cast<KSALLOCATOR_FRAMING_EX*>(d->AllocatorFraming)->FramingItem[0];
  i.Frames = frames;
  i.PhysicalRange = {bytes, bytes, 0};
  i.FramingRange.Range = {bytes, bytes, 0};
  if (memoryFlags) i.MemoryFlags = *memoryFlags;
  return STATUS_SUCCESS;
}

}  // namespace drvcommon::ksrange
