// TOsd: a one-line on-screen text box drawn straight onto a platform window's device context,
// so it shows over whatever that window holds. The remote program's form places the text by
// an alignment (0 left top .. 4 right bottom) 15 pixels in from the box's side on a window it
// stores; the viewer's boxes fill their rectangle with the video colour key first, align left
// at the box's edge and keep the last text.
#pragma once

#include <QWidget>
#include <memory>
#include <string>

#include "controls/events.h"
#include "controls/models.h"
#include "gfx/font.h"
#include "gfx/surface.h"
#include "win/window.h"

namespace controls {
namespace gfx = vantra::gfx;

// The video colour key: the renderer lets the picture through where a window holds it.
constexpr TColor kVideoColorKey = 0x100010;

class TOsd {
 public:
  enum class Variant { Remote, Viewer };
  explicit TOsd(QWidget* owner = nullptr, Variant variant = Variant::Remote);
  ~TOsd();

  int FontSize = 25;     // points
  TColor Color = 0xFFFF;
  int X = 0, Y = 0, Width = 0, Height = 0;
  int Alignment = 0;     // remote: 0 left top, 1 right top, 2 centre, 3 left bottom, 4 right bottom
  HWND Target = nullptr; // remote: the window drawn on
  int32_t BoxIndex = 0;  // viewer: 0 channel, 1 station, 2 signal, 3 snapshot

  void SetOutline(bool on) { outline_ = on; }
  bool Outline() const { return outline_; }
  bool Drawn() const { return drawn_; }

  // Remote: draws on Target. Viewer: draws on `target`, over the colour key.
  void SetMessage(const std::string& text);
  void SetMessage(HWND target, const std::string& text);
  // When a text is shown, puts the box's background back on `window`.
  void Clear(HWND window);
  IRect GetOsdRect() const;

  // The viewer's memory of the last text.
  const std::string& LastText() const { return last_text_; }
  int LastLength() const { return last_length_; }
  gfx::Font* FontHandle() const { return font_.get(); }

  // Width in pixels of `text` in Arial at `points` (96 dots an inch), as the box draws it.
  int TextWidth(const std::string& text);
  // The x where the text of the given width starts, by the variant and alignment.
  int TextLeft(const IRect& r, int text_width) const;

 private:
  bool PrepareFont();
  void FillBackground(gfx::Surface& s, const IRect& r) const;
  void Draw(HWND target, const std::string& text);
  QWidget* owner_;
  Variant variant_;
  bool outline_ = true, drawn_ = false;
  std::string last_text_;
  int last_length_ = 0;
  std::unique_ptr<gfx::Font> font_;
  int font_em_ = 0;
};

}  // namespace controls
