// The DVB subtitle decoder filter (plug-in OskaSubtitle): class identifier, graph event and
// the interfaces through which the engine chooses the pages, the PCR PID and a delay, and
// has the rendered page drawn into its subtitle window.
#pragma once

#include "dshow/interfaces.h"

inline constexpr CLSID CLSID_SubtitleDecoder = guid("93BAA857-22A4-4F08-A12F-BA13AF08379C");
// Sent to the graph after each page drawn: (composition page id, page time-out in seconds).
constexpr LONG EC_SUBTITLE_PAGE_RENDERED = 0x812C;

struct ISubtitleDecoder : IUnknown {
  // Off: input samples are dropped at the pin and nothing is rendered.
  virtual HRESULT Enable(int on) = 0;
  virtual HRESULT SetPage(int composition_page, int ancillary_page) = 0;
  virtual HRESULT SetPcrPid(int pid) = 0;
  virtual HRESULT SetDelay(int milliseconds) = 0;
};
VANTRA_DEFINE_IID(ISubtitleDecoder, "16A2196C-96B4-4698-98A3-BE546DC1A605");

// DrawPage draws into the given window through its device context (win/window.h).
struct ISubtitleDecoder2 : IUnknown {
  virtual HRESULT DrawPage(HWND window, int page_id, int reserved) = 0;
  virtual HRESULT SetBackColor(DWORD colorref) = 0;
};
VANTRA_DEFINE_IID(ISubtitleDecoder2, "03B450B0-D3C3-4D39-8902-DE41017F750D");
