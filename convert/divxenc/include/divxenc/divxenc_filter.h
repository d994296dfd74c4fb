// velmo_divxenc, "Velmo DivX Video Encoder": uncompressed pictures (I420, YV12, NV12, YUY2,
// RGB24) in, MPEG-4 part 2 video tagged DIVX out, one sample per picture (key pictures are
// sync points), for the AVI multiplexer of the converter's DivX conversions. It runs on
// libavcodec's mpeg4 encoder; the settings it reads at the start of streaming map as follows:
//   HKCU "Software\Velmo\DivX Encoder" "bit_rate"   average bit rate in bit/s (default 3,000,000;
//                                                     values outside 100,000..100,000,000 too);
//                                     "quick_mode" macroblock decision: 1 (Normal) the fastest,
//                                                     0 (Good) fewest bits, 2 (Best) rate-distortion;
//                                                     other values as 1;
//   HKCU "Software\Velmo\MPEG Encoder" "width", "height"  the encoded size (the converter has
//                                                     written the source size there when it is
//                                                     smaller); missing, odd or outside 16..4096:
//                                                     the input's size;
//                                     "aspact_ratio" 1 square pixels, 2 4:3, 3 16:9, 4 2.21:1;
//                                                     otherwise the input's picture shape.
// A key picture every 300 pictures, no B pictures (the AVI file keeps one chunk per picture in
// decode order), one thread; the picture rate is the input's frame duration.
#pragma once

#include <cstdint>

#include "com/com.h"

inline constexpr CLSID CLSID_VelmoDivxEncoder = guid("0CB72296-E024-447D-AEE7-8FB057B65E55");

namespace divxenc {

inline constexpr const char* kSettingsKey = "Software\\Velmo\\DivX Encoder";
inline constexpr const char* kSizeKey = "Software\\Velmo\\MPEG Encoder";
inline constexpr int kKeyInterval = 300;

// What the stored values ask of an input picture of inputWidth x inputHeight.
struct EncodeSettings {
  int width = 0, height = 0;
  int64_t bitRate = 0;
  int macroblockDecision = 0;  // libavcodec's mb_decision: 0 simple, 1 bits, 2 rate-distortion
  int aspect = 0;              // the stored aspect code, 0 when it names none
  bool operator==(const EncodeSettings&) const = default;
};
EncodeSettings ReadSettings(int inputWidth, int inputHeight);

}  // namespace divxenc

class CUnknown;
CUnknown* CreateDivxVideoEncoder(IUnknown* outer, HRESULT* phr);

// Tests: armed, the next picture any encoder of the plug-in takes fails as the encoder's
// refusal would (once). The plug-in exports it under this name.
extern "C" __attribute__((visibility("default"))) void velmo_divxenc_fail_next_picture(bool armed);
