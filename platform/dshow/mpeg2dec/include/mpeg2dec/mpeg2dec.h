// The platform's MPEG-2 video decoder: a transform filter taking an MPEG-2 video elementary
// stream (as the demultiplexer's video pin delivers it, cut anywhere) on "Video Input" and
// giving decoded pictures on "Video Output 1" as I420, YV12, NV12 or YUY2, each stamped with
// its own presentation time. Created by class identifier through the COM layer.
#pragma once

#include "com/unknown.h"

class CUnknown;
#include "dshow/ivideodec.h"  // answered too: the live player drives it as a DTV decoder
#include "win/types.h"

inline constexpr CLSID CLSID_CMPEG2VidDecoderDS = guid("212690FB-83E5-4526-8FD7-74478B7939CD");
// The same decoder core for MPEG-4 part 2 video of AVI files ("DIVX", "XVID", ...), pins
// "XForm In" and "XForm Out".
inline constexpr CLSID CLSID_VelmoDivxDecoder = guid("19C4DEC2-9B4E-44E9-BCE8-133CB2F9D80A");
// And for Windows Media Video 8 ("WMV2") of ASF files, pins "Video Input" and "Video Output".
inline constexpr CLSID CLSID_WmvVideoDecoder = guid("A53D48EF-7747-4FBA-A4DB-78964B7DC7B6");
// And for MPEG-1 video of MPEG-1 system files ("MPEG Video Decoder"), pins "Input" and "Output".
inline constexpr CLSID CLSID_MpegVideoDecoder = guid("FEB50740-7BEF-11CE-9BD9-0000E202599C");

namespace dshow {
// Makes the decoder without going through the class table.
HRESULT CreateMpeg2VideoDecoder(IUnknown* outer, REFIID riid, void** ppv);
// The same as a class-table entry, for stand-ins registering it under another class id.
CUnknown* NewMpeg2VideoDecoder(IUnknown* outer, HRESULT* phr);
}  // namespace dshow
