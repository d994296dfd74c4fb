// The VDF decoder filter: compressed video in, pictures decoded by the renderer's video
// accelerator out. The oska_h264dxva1 build, "Oska H264 Dxva1 Decoder", takes H.264 (byte
// stream, or AVC1 with length-prefixed units and its parameter sets in the format block) and
// decodes it through the old renderer's IAMVideoAccelerator in the short-slice H.264 mode.
// The vdfprobe build, "Oska MPEG2 DXVA2(EVR) Decoder", takes MPEG-2 video and decodes it
// through the enhanced renderer's decoder service into the surfaces of its own samples.
#pragma once

#include "com/unknown.h"
#include "dshow/interfaces.h"

inline constexpr CLSID CLSID_OskaH264Dxva1 = guid("7A759482-18F2-49FB-80D8-4CBA3EB90D50");
inline constexpr CLSID CLSID_VdfProbe = guid("3ED60CD6-D3F7-42D6-969D-B7FBEC5A3FDC");
// Each build's "Decode Option" page.
inline constexpr CLSID CLSID_OskaH264Dxva1Page = guid("6DE2FA53-81EC-4375-B0D0-BB164F01058A");
inline constexpr CLSID CLSID_VdfProbePage = guid("558F041B-869A-4DA1-BC0F-F662481B2B6A");

// Parameter 0: use the accelerator (0/1). Parameter 1 (the page's deinterlace choice) is
// accepted and not kept.
struct IVDF : IUnknown {
  virtual HRESULT GetParameter(int id, int* value) = 0;
  virtual HRESULT SetParameter(int id, const int* value) = 0;
};
VANTRA_DEFINE_IID(IVDF, "4AAADDA3-D967-40FE-8BC5-3269DCDB514B");

// The filter of the build (the one the VANTRA_VDFPROBE option picks).
namespace vantra::vdf {
HRESULT CreateVdf(IUnknown* outer, REFIID riid, void** ppv);
CUnknown* NewVdf(IUnknown* outer, HRESULT* phr);
}  // namespace vantra::vdf
