// Text drawn into the mixer's alpha bitmap of the enhanced renderer.
#include "graph/evr_util.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "com/unknown.h"
#include "dshow/video_renderers.h"

namespace graph {

const OsdPlace kOsdPlaces[4] = {
    {0.75f, 0.01f, 0.95f, 0.20f},
    {0.75f, 0.06f, 0.95f, 0.20f},
    {0.05f, 0.90f, 0.40f, 1.00f},
    {0.05f, 0.00f, 0.75f, 0.10f},
};

namespace {

struct Services {
  ComPtr<IMFVideoDisplayControl> display;
  ComPtr<IMFVideoMixerBitmap> mixer;
};

Services ServicesOf(IBaseFilter* evr) {
  Services s;
  if (!evr) return s;
  ComPtr<IMFGetService> gs;
  if (evr->QueryInterface(IID_IMFGetService, gs.put_void()) != S_OK || !gs) return s;
  if (FAILED(gs->GetService(MR_VIDEO_RENDER_SERVICE, IID_IMFVideoDisplayControl, s.display.put_void()))) s.display.reset();
  if (FAILED(gs->GetService(MR_VIDEO_MIXER_SERVICE, IID_IMFVideoMixerBitmap, s.mixer.put_void()))) s.mixer.reset();
  return s;
}

}  // namespace

CEvrUtil::CEvrUtil() = default;
CEvrUtil::~CEvrUtil() = default;

HRESULT CEvrUtil::ClearOsd(IBaseFilter* evr) {
  Services s = ServicesOf(evr);
  if (!s.mixer) return E_FAIL;
  return s.mixer->ClearAlphaBitmap();
}

HRESULT CEvrUtil::SetOsd(IBaseFilter* evr, const OsdRecord* record) {
  Services s = ServicesOf(evr);
  HWND window = nullptr;
  if (!s.display || !s.mixer || s.display->GetVideoWindow(&window) != S_OK || !window) return E_FAIL;
  if (!record || record->id < 0 || record->id > 3) return E_FAIL;
  if (record->clear == 1) return s.mixer->ClearAlphaBitmap();

  const int32_t id = record->id;
  const OsdPlace& place = kOsdPlaces[id];
  MFVideoNormalizedRect source{};
  RECT dest{};
  if (FAILED(s.display->GetVideoPosition(&source, &dest))) return E_FAIL;
  const int64_t dw = int64_t{dest.right} - dest.left, dh = int64_t{dest.bottom} - dest.top;
  if (dw <= 0 || dh <= 0 || dw > 16384 || dh > 16384) return E_FAIL;
  const int w = int(double(dw) * (place.right - place.left)), h = int(double(dh) * (place.bottom - place.top));
  if (w <= 0 || h <= 0) return E_FAIL;

  // Ids 0 and 1 share one bitmap (id 1 is the second line of the id-0 block); 2 and 3 get
  // their own for this call.
  vantra::gfx::Surface own;
  vantra::gfx::Surface* bitmap = &own;
  int y = 0;
  if (id == 0) {
    if (!shared_ || shared_->width() != w || shared_->height() != h) shared_ = std::make_unique<vantra::gfx::Surface>(w, h);
    bitmap = shared_.get();
  } else if (id == 1) {
    if (!shared_) return E_FAIL;  // nothing of the block to add a line to
    bitmap = shared_.get();
    y = int(double(dh) * kOsdPlaces[1].top);
  } else {
    own = vantra::gfx::Surface(w, h);
  }

  // The text's cell: opaque in the key colour, the text over it, clipped to the cell.
  const vantra::gfx::Color key = vantra::gfx::from_colorref(kOsdColourKey);
  const vantra::gfx::Rect cell{0, y, bitmap->width(), y + bitmap->height()};
  bitmap->fill_rect(cell, key);
  if (!fontTried_) {
    fontTried_ = true;
    font_ = vantra::gfx::Font::open("sans-serif:bold");
  }
  const size_t n = strnlen(record->text, kOsdMaxText);
  if (font_ && n > 0 && y < bitmap->height()) {
    // One line is a twentieth of the video height: two lines fit the top-right block.
    font_->set_size(0, std::clamp(int(std::lround(double(dh) * 0.05)), 8, 256));
    std::u32string text;
    for (size_t i = 0; i < n; ++i) text.push_back(char32_t(uint8_t(record->text[i])));
    vantra::gfx::Surface line(bitmap->width(), std::min(bitmap->height() - y, font_->height()));
    line.fill(key);
    font_->draw_text(line, 0, 0, text, vantra::gfx::from_colorref(record->colour));
    bitmap->blit(line, line.bounds(), 0, y);
  }

  const OsdPlace& shown = id <= 1 ? kOsdPlaces[0] : place;
  MFVideoAlphaBitmap alpha{};
  alpha.GetBitmapFromDC = TRUE;
  alpha.bitmap = bitmap;
  alpha.params.dwFlags = MFVideoAlphaBitmap_SrcColorKey | MFVideoAlphaBitmap_DestRect;
  alpha.params.clrSrcKey = kOsdColourKey;
  alpha.params.rcSrc = RECT{0, 0, bitmap->width(), bitmap->height()};
  alpha.params.nrcDest = MFVideoNormalizedRect{shown.left, shown.top, shown.right, shown.bottom};
  alpha.params.fAlpha = 1.0f;
  return s.mixer->SetAlphaBitmap(&alpha);
}

}  // namespace graph
