// The clients through which the transport-stream player drives the teletext and DVB subtitle
// decoder filters: each holds the filter (not owned), the current page (decimal) and the
// window the filter draws into, and turns the engine's teletext and subtitle properties into
// calls of the filters' interfaces. Every call answers 1 when the filter's interface was there
// (and, for the drawing updates, when the filter's call succeeded), else 0; with no filter, 0.
#pragma once

#include <cstdint>

#include "dshow/interfaces.h"

namespace players {

// Decimal page (magazine x 100 + the BCD page byte's two digits) from the two bytes, and back.
int32_t DecimalPage(uint32_t magazine, uint32_t bcdPage);
void PageBytes(int32_t decimal, uint8_t* magazine, uint8_t* bcdPage);

class CTeletexter {
 public:
  explicit CTeletexter(IUnknown* filter = nullptr) : mpFilter(filter) {}
  void SetFilter(IUnknown* filter) { mpFilter = filter; }
  // Keeps `window` when it names an existing window (else the old one stays and 0 comes back).
  int32_t SetWindow(HWND window);
  // Draws the page of these bytes into the window (page 100 kept when both are 0).
  int32_t Update(uint32_t magazine, uint32_t bcdPage);
  // The same into the given window, after the back colour (1, 0x100010).
  int32_t Update(HWND window, uint32_t magazine, uint32_t bcdPage);
  int32_t SetColor(int32_t first, uint32_t second);
  int32_t ActivateAtPosition(int32_t x, int32_t y);
  int32_t Show(int32_t flag);
  // A decimal page (188: magazine 1, page 88); with `subPage` as a subtitle page.
  int32_t SelectPage(int32_t decimal, bool subPage);
  int32_t SetBoldFont(int32_t value);
  int32_t FlushAll();
  int32_t SetAlphaBlending(uint32_t value);
  int32_t SetTimeout(int32_t seconds);
  // The filter's initial page as a decimal page.
  int32_t GetInitialPage(int32_t* page);
  int32_t CurrentPage() const { return currentPage_; }
  HWND Window() const { return mhWnd; }

 private:
  IUnknown* mpFilter;
  int32_t currentPage_ = 100;
  HWND mhWnd = nullptr;
};

class CSubtitler {
 public:
  explicit CSubtitler(IUnknown* filter = nullptr) : mpFilter(filter) {}
  void SetFilter(IUnknown* filter) { mpFilter = filter; }
  int32_t SetWindow(HWND window);
  int32_t Update(uint32_t first, uint32_t second);
  int32_t SetBackColor(uint32_t value);
  int32_t Show(int32_t flag);
  int32_t SelectPage(int32_t decimal);
  int32_t SetSyncTime(int32_t delay);
  int32_t CurrentPage() const { return currentPage_; }
  HWND Window() const { return mhWnd; }

 private:
  IUnknown* mpFilter;
  int32_t currentPage_ = 0;
  HWND mhWnd = nullptr;
};

}  // namespace players
