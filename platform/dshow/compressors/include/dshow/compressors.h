// The system's compressors that analog recordings pick by name from the video and audio
// compressor categories: "DV Video Encoder" (YUY2 frames of 720 x 480 or 720 x 576 into DV
// frames, on libavcodec) and "PCM" (PCM audio passed on unchanged). A plug-in registers both
// in their categories.
#pragma once

#include "com/com.h"

inline constexpr CLSID CLSID_DvVideoEncoder = guid("1F01F6FB-01B7-452D-B8DF-ED64E7AB7694");
inline constexpr CLSID CLSID_PcmCompressor = guid("B23ACEFC-1C43-4951-AD8B-F791FC535064");

class CUnknown;
CUnknown* CreateDvVideoEncoder(IUnknown* outer, HRESULT* phr);
CUnknown* CreatePcmCompressor(IUnknown* outer, HRESULT* phr);
