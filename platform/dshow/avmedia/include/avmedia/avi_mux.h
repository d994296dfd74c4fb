// "AVI Mux" on libavformat: up to two streams (compressed video by its FourCC, PCM sound) into
// an AVI byte stream on "AVI Out", each write placed by its start time (the file offset), as
// the file writer takes it. The file is completed (index and header sizes) when the graph
// leaves the running state, while the writer still holds its file open.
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

namespace dshow::avmedia {
HRESULT CreateAviMux(IUnknown* outer, REFIID riid, void** ppv);
}
