// The extended headers a capture driver writes behind a completed frame's stream header: the
// video frame information and the VBI frame information, as a KS client lays them out (one
// LP64 layout for every requester), with the VBI notes' flags.
#pragma once

#include <cstdint>

#include "win/types.h"

namespace drvcommon {

#pragma pack(push, 8)
struct FrameInfo {
  ULONG ExtendedHeaderSize;
  ULONG dwFrameFlags;
  LONGLONG PictureNumber;
  LONGLONG DropCount;
  uint64_t hDirectDraw, hSurfaceHandle;
  int32_t DirectDrawRect[4];
  ULONG Reserved[4];
};
struct VbiFrameInfo {
  ULONG ExtendedHeaderSize;
  ULONG dwFrameFlags;
  LONGLONG PictureNumber;
  LONGLONG DropCount;
  ULONG dwSamplingFrequency;
  uint8_t TvTunerChangeInfo[16];  // flags, country, standard, channel
  uint8_t VBIInfoHeader[44];      // a KS VBI information header
};
#pragma pack(pop)
static_assert(sizeof(FrameInfo) == 72 && sizeof(VbiFrameInfo) == 88);
constexpr ULONG KS_VBI_FLAG_TVTUNER_CHANGE = 0x10, KS_VBI_FLAG_VBIINFOHEADER_CHANGE = 0x20;

}  // namespace drvcommon
