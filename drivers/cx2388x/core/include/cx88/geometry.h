// The capture formats' headers as user mode hands them over, the frame geometry the line
// programs are built from, and the blanking of the lines a 478-line decoder leaves unfilled.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cx88/risc.h"

namespace cx88 {

#pragma pack(push, 1)
struct KsRect {
  int32_t left, top, right, bottom;
};
struct KsBitmapInfoHeader {
  uint32_t biSize;
  int32_t biWidth, biHeight;
  uint16_t biPlanes, biBitCount;
  uint32_t biCompression, biSizeImage;
  int32_t biXPelsPerMeter, biYPelsPerMeter;
  uint32_t biClrUsed, biClrImportant;
};
struct KsVideoInfoHeader {
  KsRect rcSource, rcTarget;
  uint32_t dwBitRate, dwBitErrorRate;
  int64_t AvgTimePerFrame;
  KsBitmapInfoHeader bmiHeader;
};
struct KsVbiInfoHeader {
  uint32_t StartLine, EndLine, SamplingFrequency, MinLineStartTime, MaxLineStartTime, ActualLineStartTime,
      ActualLineEndTime, VideoStandard, SamplesPerLine, StrideInBytes, BufferSize;
};
#pragma pack(pop)
static_assert(sizeof(KsBitmapInfoHeader) == 40 && sizeof(KsVideoInfoHeader) == 88 && sizeof(KsVbiInfoHeader) == 44);

// The geometry of a pin's buffers from its negotiated format: the target rectangle's width
// when it has one, else the bitmap's; the stride from the bitmap's width in whole 32-bit words.
Geometry GeometryFromVideo(const KsVideoInfoHeader& h);
// Lines = end line - start line + 1, width = stride = the header's stride, 8 bits, VBI code.
Geometry GeometryFromVbi(const KsVbiInfoHeader& h);

// Fills the last two lines of a 525-line frame with black when the decoder delivers only 478
// active lines (both VActive values 478 on NTSC-M or NTSC-M-J); returns whether it did. The
// fill stays inside `size` bytes.
bool BlankMissingLines(uint8_t* buffer, size_t size, const Geometry& g, uint32_t standard, uint32_t vactiveOdd525,
                       uint32_t vactiveEven525);

}  // namespace cx88
