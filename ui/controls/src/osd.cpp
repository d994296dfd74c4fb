#include "controls/osd.h"

#include <QString>

#include "gfx/dc_surface.h"

namespace controls {

TOsd::TOsd(QWidget* owner, Variant variant) : owner_(owner), variant_(variant) {}
TOsd::~TOsd() = default;

IRect TOsd::GetOsdRect() const {
  return controls::GetOsdRect(X, Y, Width, Height, owner_ ? owner_->x() : 0, owner_ ? owner_->y() : 0);
}

bool TOsd::PrepareFont() {
  if (!font_) font_ = gfx::Font::open("Arial");
  if (!font_) return false;
  // Points at 96 dots an inch, rounded as the platform's MulDiv rounds.
  const int em = static_cast<int>((int64_t{std::max(FontSize, 1)} * 96 + 36) / 72);
  if (em != font_em_ && font_->set_em_size(em)) font_em_ = em;
  return font_em_ > 0;
}

int TOsd::TextWidth(const std::string& text) {
  if (!PrepareFont()) return 0;
  gfx::Surface none;
  return font_->draw_text(none, 0, 0, QString::fromStdString(text).toStdU32String(), 0);
}

int TOsd::TextLeft(const IRect& r, int w) const {
  if (variant_ == Variant::Viewer) return r.left;
  switch (Alignment) {
    case 1:
    case 4:
      return ClampToInt(int64_t{r.right} - 15 - w);
    case 2:
      // Centred on the box (the box's middle, wherever its left edge lies).
      return ClampToInt(int64_t{r.left} + (int64_t{r.right} - r.left) / 2 - w / 2);
    default:
      return ClampToInt(int64_t{r.left} + 15);
  }
}

void TOsd::FillBackground(gfx::Surface& s, const IRect& r) const {
  s.fill_rect({r.left, r.top, r.right, r.bottom}, gfx::from_colorref(kVideoColorKey));
}

void TOsd::Draw(HWND target, const std::string& text) {
  drawn_ = true;
  const IRect r = GetOsdRect();
  const std::u32string u32 = QString::fromStdString(text).toStdU32String();
  const int w = TextWidth(text);
  HDC dc = GetDC(target);
  if (!dc) return;
  {
    gfx::DcSurface s(dc);
    if (s.valid()) {
      if (variant_ == Variant::Viewer) FillBackground(s.surface(), r);
      if (font_ && r.right > r.left && r.bottom > r.top) {
        // The text is drawn into a copy of the box and put back: clipped to the box.
        gfx::Surface box(r.width(), r.height());
        box.blit(s.surface(), {r.left, r.top, r.right, r.bottom}, 0, 0);
        const int x = TextLeft(r, w) - r.left;
        if (outline_) font_->draw_text(box, x + 2, 2, u32, gfx::from_colorref(0));
        font_->draw_text(box, x, 0, u32, gfx::from_colorref(Color));
        s.surface().blit(box, box.bounds(), r.left, r.top);
      }
    }
  }
  ReleaseDC(target, dc);
  if (variant_ == Variant::Viewer) {
    last_text_ = text;
    last_length_ = static_cast<int>(text.size());
  }
}

void TOsd::SetMessage(const std::string& text) { Draw(Target, text); }

void TOsd::SetMessage(HWND target, const std::string& text) { Draw(target, text); }

void TOsd::Clear(HWND window) {
  if (!drawn_) return;
  // The remote form's background picture is empty: only the viewer's boxes put a colour back.
  if (variant_ == Variant::Viewer) {
    if (HDC dc = GetDC(window)) {
      {
        gfx::DcSurface s(dc);
        if (s.valid()) FillBackground(s.surface(), GetOsdRect());
      }
      ReleaseDC(window, dc);
    }
  }
  drawn_ = false;
}

}  // namespace controls
