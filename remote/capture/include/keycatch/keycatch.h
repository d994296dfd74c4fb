// Keycatch ("Velmo Remokey Capture"): a renderer on the board remote filter's remote-data pin
// that hands every sample it receives to a window of this process as the registered message
// "MSG_REMOTECONTROL" (wParam: a copy of the sample's bytes, lParam: their count). The copy
// is made with malloc; the receiving window owns it and frees it with free() once decoded.
// Users include this header and create the filter by class identifier; nothing is linked.
#pragma once

#include <cstdlib>

#include "com/unknown.h"
#include "win/types.h"

inline constexpr CLSID CLSID_VelmoRemokeyCapture = guid("7416B7A4-CC48-4784-AA45-76F93BE740CE");
inline constexpr GUID MEDIASUBTYPE_OskaRemoteData = guid("6746422E-CFF9-40D3-8C14-DF88AC1F7BB7");
inline constexpr const char* kRemoteControlMessage = "MSG_REMOTECONTROL";
// The filter's one property page, "Copyright": version, maker and filter name.
inline constexpr CLSID CLSID_CopyrightPropertyPage = guid("993126E4-9446-4842-ADAC-03335BFF27E2");

// The filter's target window. SetWindow keeps a window of this process and answers the
// registered message id (0xC000..0xFFFF) it will post; 0 when the window is not a live
// window of this process or the message cannot be registered (then nothing is posted).
struct IRemoteCapture : IUnknown {
  virtual uint32_t SetWindow(HWND window) = 0;
};
VANTRA_DEFINE_IID(IRemoteCapture, "4436C7E5-9700-44FA-ABCD-C0486501D2D9");

// Frees a copy that "MSG_REMOTECONTROL" carried (null is allowed).
inline void FreeRemoteSample(WPARAM copy) { std::free(reinterpret_cast<void*>(copy)); }
