// The platform's MPEG-2 video decoder: a transform filter taking an MPEG-2 video elementary
// stream (as the demultiplexer's video pin delivers it, cut anywhere) on "Video Input" and
// giving decoded pictures on "Video Output 1" as I420, YV12, NV12 or YUY2, each stamped with
// its own presentation time. Created by class identifier through the COM layer.
#pragma once

#include "com/unknown.h"
#include "win/types.h"

inline constexpr CLSID CLSID_CMPEG2VidDecoderDS = guid("212690FB-83E5-4526-8FD7-74478B7939CD");

// The settings interface of the DTV video decoders, which this decoder answers too, as the
// live player drives whichever decoder stands in for them: option 1 (hardware acceleration)
// and 3 (display mode) are taken with nothing to change in software; option 5 is the playback
// rate in whole multiples of normal speed: from 2 the pictures nothing refers to are skipped,
// from 16 every picture but the intra ones.
struct IVideoDec : IUnknown {
  virtual HRESULT SetOption(int32_t option, void* value) = 0;
};
VANTRA_DEFINE_IID(IVideoDec, "3FFB8A3C-0BEC-4202-B71C-CBF868582AB0");

namespace dshow {
// Makes the decoder without going through the class table.
HRESULT CreateMpeg2VideoDecoder(IUnknown* outer, REFIID riid, void** ppv);
}  // namespace dshow
