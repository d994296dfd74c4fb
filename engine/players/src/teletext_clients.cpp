#include "players/teletext_clients.h"

#include "subtitlefilter/subtitle_decoder.h"
#include "teletextfilter/teletext_decoder.h"
#include "win/window.h"

namespace players {

namespace {

// Calls `fn` on the filter's interface `I`, queried for the call and released after it.
template <class I, class Fn>
int32_t With(IUnknown* filter, Fn fn) {
  if (!filter) return 0;
  I* i = nullptr;
  if (FAILED(filter->QueryInterface(iid_of<I>, reinterpret_cast<void**>(&i))) || !i) return 0;
  const int32_t r = fn(i);
  i->Release();
  return r;
}

}  // namespace

int32_t DecimalPage(uint32_t magazine, uint32_t bcdPage) {
  return int32_t((magazine & 0xFF) * 100 + ((bcdPage >> 4) & 0xF) * 10 + (bcdPage & 0xF));
}

void PageBytes(int32_t decimal, uint8_t* magazine, uint8_t* bcdPage) {
  const int32_t d = decimal < 0 ? 0 : decimal;
  *magazine = uint8_t(d / 100);
  *bcdPage = uint8_t(((d / 10) % 10) << 4 | (d % 10));
}

// ---- teletext ----

int32_t CTeletexter::SetWindow(HWND window) {
  if (!window || !IsWindow(window)) return 0;
  mhWnd = window;
  return 1;
}

int32_t CTeletexter::Update(uint32_t magazine, uint32_t bcdPage) {
  if (!mpFilter || !mhWnd) return 0;
  const int32_t page = DecimalPage(magazine, bcdPage);
  currentPage_ = page ? page : 100;
  return With<ITeletextDecoder2>(mpFilter, [&](ITeletextDecoder2* d) {
    return d->DrawPage(mhWnd, int(magazine & 255), BYTE(bcdPage & 255)) == S_OK ? 1 : 0;
  });
}

int32_t CTeletexter::Update(HWND window, uint32_t magazine, uint32_t bcdPage) {
  if (!mpFilter || !window) return 0;
  SetColor(1, 0x100010);
  const int32_t page = DecimalPage(magazine, bcdPage);
  currentPage_ = page ? page : 100;
  return With<ITeletextDecoder2>(mpFilter, [&](ITeletextDecoder2* d) {
    return d->DrawPage(window, int(magazine & 255), BYTE(bcdPage & 255)) == S_OK ? 1 : 0;
  });
}

int32_t CTeletexter::SetColor(int32_t first, uint32_t second) {
  return With<ITeletextDecoder2>(mpFilter, [&](ITeletextDecoder2* d) {
    d->SetBackColor(first, second);
    return 1;
  });
}

int32_t CTeletexter::ActivateAtPosition(int32_t x, int32_t y) {
  return With<ITeletextDecoder>(mpFilter, [&](ITeletextDecoder* d) {
    d->ActivateAtPosition(x, y);
    return 1;
  });
}

int32_t CTeletexter::Show(int32_t flag) {
  return With<ITeletextDecoder>(mpFilter, [&](ITeletextDecoder* d) {
    d->Enable(flag);
    return 1;
  });
}

int32_t CTeletexter::SelectPage(int32_t decimal, bool subPage) {
  if (!mpFilter) return 0;
  currentPage_ = decimal;
  return With<ITeletextDecoder>(mpFilter, [&](ITeletextDecoder* d) {
    if (subPage) d->SetSubtitlePage(decimal / 100, decimal % 100);
    else d->SetPage((decimal / 100) & 255, decimal % 100);
    return 1;
  });
}

int32_t CTeletexter::SetBoldFont(int32_t value) {
  return With<ITeletextDecoder>(mpFilter, [&](ITeletextDecoder* d) {
    d->SetBoldFont(value);
    return 1;
  });
}

int32_t CTeletexter::FlushAll() {
  return With<ITeletextDecoder>(mpFilter, [&](ITeletextDecoder* d) {
    d->FlushAllPages();
    return 1;
  });
}

int32_t CTeletexter::SetAlphaBlending(uint32_t value) {
  return With<ITeletextDecoder>(mpFilter, [&](ITeletextDecoder* d) {
    d->SetAlphaBlending(value);
    return 1;
  });
}

int32_t CTeletexter::SetTimeout(int32_t seconds) {
  return With<ITeletextDecoder>(mpFilter, [&](ITeletextDecoder* d) {
    d->SetTimeout(seconds);
    return 1;
  });
}

int32_t CTeletexter::GetInitialPage(int32_t* page) {
  if (!page) return 0;
  return With<ITeletextDecoder>(mpFilter, [&](ITeletextDecoder* d) {
    BYTE magazine = 0, bcd = 0;
    d->GetInitialPage(&magazine, &bcd);
    *page = DecimalPage(magazine, bcd);
    return 1;
  });
}

// ---- subtitles ----

int32_t CSubtitler::SetWindow(HWND window) {
  if (!window || !IsWindow(window)) return 0;
  mhWnd = window;
  return 1;
}

int32_t CSubtitler::Update(uint32_t first, uint32_t second) {
  if (!mpFilter || !mhWnd) return 0;
  currentPage_ = DecimalPage(first, second);
  return With<ISubtitleDecoder2>(mpFilter, [&](ISubtitleDecoder2* d) {
    return d->DrawPage(mhWnd, int(first), int(second)) == S_OK ? 1 : 0;
  });
}

int32_t CSubtitler::SetBackColor(uint32_t value) {
  return With<ISubtitleDecoder2>(mpFilter, [&](ISubtitleDecoder2* d) {
    d->SetBackColor(value);
    return 1;
  });
}

int32_t CSubtitler::Show(int32_t flag) {
  return With<ISubtitleDecoder>(mpFilter, [&](ISubtitleDecoder* d) {
    d->Enable(flag);
    return 1;
  });
}

int32_t CSubtitler::SelectPage(int32_t decimal) {
  if (!mpFilter) return 0;
  currentPage_ = decimal;
  return With<ISubtitleDecoder>(mpFilter, [&](ISubtitleDecoder* d) {
    d->SetPage(decimal / 100, decimal % 100);
    return 1;
  });
}

int32_t CSubtitler::SetSyncTime(int32_t delay) {
  return With<ISubtitleDecoder>(mpFilter, [&](ISubtitleDecoder* d) {
    d->SetDelay(delay);
    return 1;
  });
}

}  // namespace players
