// "Oska VIVA DxVA Decoder(BDA)" (plug-in velmo_dxva_video): an MPEG-2 video decoder that parses
// the stream on the host and lets the renderer's video accelerator rebuild the pictures into its
// own surfaces. Input "MPEG Video" takes MPEG-2 video; output "Video Out" connects to a renderer
// pin offering IAMVideoAccelerator with DXVA_ModeMPEG2_A (host residuals) or DXVA_ModeMPEG2_C
// (coefficients); the samples it delivers carry only times and field flags, each naming the
// surface to show.
#pragma once

#include "com/unknown.h"
#include "dshow/interfaces.h"

inline constexpr CLSID CLSID_VivaDxvaDecoder = guid("8570A8A9-8BAE-4D1B-BB08-C7140AF08DF4");

// The engine's steering interface.
struct IDxvaVideoDecoder : IUnknown {
  // 1 while delivered pictures are flagged as progressive frames.
  virtual HRESULT GetProgressive(int* out) = 0;
  // From now on the flag is `value`, no longer taken from the stream.
  virtual HRESULT ForceProgressive(int value) = 0;
  virtual HRESULT Reserved1(int a, int b) = 0;
  virtual HRESULT Reserved2(int a, int b) = 0;
  // 1: the event signalled on a sequence change (*value a HANDLE); 4: I-picture stepping on with
  // interval *value; 5: stepping off; 9: the speed word GetInfo 9 returns. Others: nothing.
  virtual HRESULT SetInfo(int code, void* value) = 0;
  // 0: the resolution text ("1080i", "576i", "720p"; empty before a sequence header), with its
  // zero; 9: the speed word (4 bytes).
  virtual HRESULT GetInfo(int code, char* out) = 0;
  virtual HRESULT SetStepping(int mode, int interval, int enable) = 0;
};
VANTRA_DEFINE_IID(IDxvaVideoDecoder, "3881364A-D6E8-4E5A-A7C5-B1349D907D91");

namespace vantra::dxvafilter {
HRESULT CreateDxvaDecoder(IUnknown* outer, REFIID riid, void** ppv);
}  // namespace vantra::dxvafilter
