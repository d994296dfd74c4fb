// velmo_mpeg2enc, "Velmo MPEG-2 Video Encoder": uncompressed video (YV12, YUY2, RGB24) in,
// MPEG-2 video elementary stream out. The converter inserts it by class identifier when it
// re-encodes a recording. Settings are read from HKCU "Software\Velmo\MPEG Encoder" at the
// start of streaming, where the converter program's option window puts them.
#pragma once

#include "com/com.h"

inline constexpr CLSID CLSID_VelmoMpeg2Encoder = guid("08730977-0E36-4254-BCF7-B955DE1C0F09");

namespace mpeg2enc {

inline constexpr const char* kSettingsKey = "Software\\Velmo\\MPEG Encoder";
inline constexpr const char* kOptionKey = "Software\\MPEG Encoder Option";
// The one output buffer's size; longer encoded blocks go out in several samples.
inline constexpr long kOutputBuffer = 307'200;

}  // namespace mpeg2enc

class CUnknown;
CUnknown* CreateMpeg2VideoEncoder(IUnknown* outer, HRESULT* phr);

// Tests: armed, the next picture any encoder of the plug-in encodes fails as the encoding
// core's refusal would (once). The plug-in exports it under this name.
extern "C" __attribute__((visibility("default"))) void velmo_mpeg2enc_fail_next_picture(bool armed);
