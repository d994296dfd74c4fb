// The teletext decoder filter (plug-in OskaTeletext): class identifier, graph event and the
// interfaces through which the engine selects pages, switches decoding and draws pages into
// its teletext window. Magazines travel as 0..8 (8 is magazine 8, stored as 0); pages inside
// the filter are BCD bytes.
#pragma once

#include "dshow/interfaces.h"
#include "gfx/surface.h"

inline constexpr CLSID CLSID_TeletextDecoder = guid("97B86203-A4A1-47EB-9991-8FF9C2E304BC");
// Sent to the graph after every page drawn into the output image: (magazine, page byte).
constexpr LONG EC_TELETEXT_PAGE_RENDERED = 0x8190;

struct ITeletextDecoder : IUnknown {
  virtual HRESULT Enable(int on) = 0;
  virtual HRESULT SetPage(int magazine, int page) = 0;          // page 0..99 decimal
  virtual HRESULT SetSubtitlePage(int magazine, int page) = 0;  // frames expire after the time-out
  // (x, y) in the video window: selects the page number drawn there.
  virtual HRESULT ActivateAtPosition(int x, int y) = 0;
  virtual HRESULT ActivateLink(int index) = 0;  // 1..4
  virtual HRESULT SetBoldFont(int on) = 0;
  virtual HRESULT FlushAllPages() = 0;
  // The page number being typed (magazine 255 with digits 255 hides it).
  virtual HRESULT ShowInputNumber(BYTE magazine, BYTE digits) = 0;
  virtual HRESULT SetAlphaBlending(DWORD alpha) = 0;  // 0..255
  virtual HRESULT GetInitialPage(BYTE* magazine, BYTE* page) = 0;
  virtual HRESULT SetTimeout(int seconds) = 0;
  // A copy of the last drawn page; the caller owns (deletes) the surface.
  virtual HRESULT GetPageBitmap(vantra::gfx::Surface** bitmap, int* width, int* height) = 0;
  // Stored pages of a magazine (0..7) as tens x 10 + units, ascending; `list` holds 160.
  virtual HRESULT GetPageList(int magazine, BYTE* list, int reserved, int* count) = 0;
  // (x, y) in the page bitmap: selects the page number drawn there.
  virtual HRESULT ActivateBitmapAtPosition(int x, int y) = 0;
};
VANTRA_DEFINE_IID(ITeletextDecoder, "0E16764D-1B11-4054-9503-D5CECAD0C9A5");

// DrawPage and DrawLink draw into the given window through its device context (win/window.h).
struct ITeletextDecoder2 : IUnknown {
  virtual HRESULT DrawPage(HWND window, int magazine, BYTE page) = 0;
  // Page-number hot spots of the last drawing; `rects` holds 200 when given.
  virtual HRESULT GetHotSpots(int* count, RECT* rects) = 0;
  virtual HRESULT DrawLink(HWND window, int index) = 0;  // 0..3
  virtual HRESULT SetBackColor(int on, DWORD colorref) = 0;
};
VANTRA_DEFINE_IID(ITeletextDecoder2, "925267DF-7017-4AEF-813E-B29A49080925");
