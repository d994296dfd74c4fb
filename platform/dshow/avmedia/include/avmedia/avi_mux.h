// "AVI Mux" on libavformat: up to two streams (compressed video by its FourCC; PCM sound, or
// MPEG audio - MP3 or layer I/II - cut into its frames) into an AVI byte stream on "AVI Out",
// each write placed by its start time (the file offset), as the file writer takes it. The file
// is completed (index and header sizes) when every connected input has ended, and the end of
// the stream then goes on to the writer; or when the graph leaves the running state, while
// the writer still holds its file open.
#pragma once

#include "dshow/interfaces.h"

inline constexpr CLSID CLSID_AviDest = guid("E2510970-F137-11CE-8B67-00AA00A3F1A6");

struct IConfigAviMux : IUnknown {
  virtual HRESULT SetMasterStream(LONG stream) = 0;
  virtual HRESULT GetMasterStream(LONG* stream) = 0;
  virtual HRESULT SetOutputCompatibilityIndex(BOOL old) = 0;
  virtual HRESULT GetOutputCompatibilityIndex(BOOL* old) = 0;
};
VANTRA_DEFINE_IID(IConfigAviMux, "5ACD6AA0-F482-11CE-8B67-00AA00A3F1A6");

// How the inputs' chunks are laid out: INTERLEAVE_NONE writes each chunk as it arrives, the
// other modes interleave the streams by time.
enum InterleavingMode { INTERLEAVE_NONE = 0, INTERLEAVE_CAPTURE = 1, INTERLEAVE_FULL = 2, INTERLEAVE_NONE_BUFFERED = 3 };
struct IConfigInterleaving : IUnknown {
  virtual HRESULT put_Mode(InterleavingMode mode) = 0;
  virtual HRESULT get_Mode(InterleavingMode* mode) = 0;
  virtual HRESULT put_Interleaving(const REFERENCE_TIME* interleave, const REFERENCE_TIME* preroll) = 0;
  virtual HRESULT get_Interleaving(REFERENCE_TIME* interleave, REFERENCE_TIME* preroll) = 0;
};
VANTRA_DEFINE_IID(IConfigInterleaving, "BEE3D220-157B-11D0-BD23-00A0C911CE86");

namespace dshow::avmedia {
HRESULT CreateAviMux(IUnknown* outer, REFIID riid, void** ppv);
// Tests: armed, the next packet any mux of the process writes fails as libavformat's refusal
// would (once).
void FailNextAviMuxPacketForTesting(bool armed);
}
