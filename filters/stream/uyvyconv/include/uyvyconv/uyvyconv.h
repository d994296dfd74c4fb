// Uyvyconv: the colour-format converter that turns packed 4:2:2 video in UYVY byte order into
// YUY2 byte order, frame by frame, for renderers and encoders that take YUY2 only. Users
// create it by class identifier; the row conversion is here for the benchmark and tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "com/com.h"

// The converter filter ("Velmo UYVY Color Format Converter").
inline constexpr CLSID CLSID_UyvyConverter = guid("D67F37E8-B514-4873-9B86-D9B21BD9FB2A");

namespace uyvyconv {

// Largest picture the converter takes; bigger or non-positive sizes are refused, so the
// frame size W x H x 2 always fits the 32-bit sample lengths.
inline constexpr long kMaxWidth = 8192;
inline constexpr long kMaxHeight = 8192;

// Converts `height` rows of `width` pixels: every pair of bytes (U Y0, V Y1) swaps places,
// so U Y0 V Y1 becomes Y0 U Y1 V. Rows start `inStride` and `outStride` bytes apart; each
// stride holds at least width x 2 bytes.
void ConvertUyvyToYuy2(const uint8_t* in, size_t inStride, uint8_t* out, size_t outStride, size_t width,
                       size_t height);

}  // namespace uyvyconv

class CUnknown;
// Factory function of the filter (the plug-in's class table and in-process tests).
CUnknown* CreateYuyvFilter(IUnknown* outer, HRESULT* phr);
