#include "osd_form.h"

#include <QPainter>

#include "remote/osd.h"
#include "win/seams.h"

namespace vantra::remote {

OsdForm::OsdForm(const ProfileStore& store) : gui::Form("TOsdForm", "OsdForm"), store_(store) {
  SetBorderless(true);
  SetStayOnTop(true);
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(0x21, 0x21, 0x21));
  setPalette(p);
  resize(800, kOsdHeight);
  timer_.setSingleShot(true);
  QObject::connect(&timer_, &QTimer::timeout, [this] { hide(); });
}

void OsdForm::Show(const std::string& text, int mode) {
  if (mode == 1) {
    text_.clear();  // painted over in the key colour
    if (isVisible()) SetTransparentColor(kOsdKeyColour);
    return;
  }
  SetTransparentColor(std::nullopt);
  hide();
  timer_.stop();
  const GeneralSettings& g = store_.general();
  const RECT screen = win::seams::screen()();
  const OsdCorner c = OsdWindowCorner(screen, width(), g.osdPosition);
  move(c.x + 1, c.y + 1);
  text_ = text;
  show();
  raise();
  // The key colour is taken from what the window shows, so it is set once the text is up.
  SetTransparentColor(kOsdKeyColour);
  timer_.start(int(interval_));
}

void OsdForm::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0x21, 0x21, 0x21));
  if (text_.empty()) return;
  const GeneralSettings& g = store_.general();
  QFont f("Arial");
  f.setPointSize(OsdFontSize(g.osdSize));
  p.setFont(f);
  const RECT r{0, 15, width(), kOsdHeight};
  const OsdAnchor a = OsdTextAnchor(r, g.osdPosition);
  const QString t = QString::fromStdString(text_);
  const int w = p.fontMetrics().horizontalAdvance(t);
  const int x = a.align == OsdAlign::kLeft ? a.x : a.align == OsdAlign::kRight ? a.x - w : a.x - w / 2;
  const int y = a.y + p.fontMetrics().ascent();
  p.setClipRect(QRect(r.left, r.top, r.right - r.left, r.bottom - r.top));
  p.setPen(Qt::black);  // the outline: the text in black, two pixels down and right
  p.drawText(x + 2, y + 2, t);
  const uint32_t c = g.osdColor;
  p.setPen(QColor(int(c & 0xFF), int(c >> 8 & 0xFF), int(c >> 16 & 0xFF)));
  p.drawText(x, y, t);
}

}  // namespace vantra::remote
