/*
 * Draws control skins in code: button frames, clock digits, AM/PM signs, and the parts of slider
 * and progress bars. Each picture function gets an image from Blank, paints it and returns it by
 * value, so no state is shared between calls. Strips put equal cells side by side or one below
 * another, and a cell's index is its frame number. ToJpeg and ToBmp turn a finished picture into
 * encoded bytes.
 */
#include "controls/strip_kit.h"

#include <QBuffer>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <algorithm>

namespace controls::strip_kit {

// The order of the tests decides short strips. With n = 5 the frames are Normal, Hover, Pressed,
// Activated, Disabled; with n = 4 frame 2 is Activated, because that test comes before Pressed;
// with n = 3 frame 2 is Disabled; with n = 2 there is just Normal and Hover.
FrameRole RoleOf(int i, int n) {
  if (n >= 3 && i == n - 1) return FrameRole::Disabled;
  if (n > 3 && i == n - 2) return FrameRole::Activated;
  if (i == 1) return FrameRole::Hover;
  if (n > 3 && i == 2) return FrameRole::Pressed;
  return FrameRole::Normal;
}

namespace {

QImage Blank(int w, int h, QColor c) {
  // At least one pixel each way, since a QImage of zero size is null and cannot be painted on.
  QImage img(std::max(w, 1), std::max(h, 1), QImage::Format_RGB32);
  img.fill(c);
  return img;
}

void DrawGlyph(QPainter& p, Glyph g, QRectF r, QColor c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  // s is half the glyph's extent, so a glyph spans at most 70% of the cell's shorter side.
  const qreal cx = r.center().x(), cy = r.center().y(), s = std::min(r.width(), r.height()) * 0.35;
  auto tri = [&](QPointF a, QPointF b, QPointF d) { p.drawPolygon(QPolygonF({a, b, d})); };
  switch (g) {
    case Glyph::None:
      break;
    case Glyph::Play:
      tri({cx - s, cy - s}, {cx - s, cy + s}, {cx + s, cy});
      break;
    case Glyph::Pause:
      // Bars of 0.7 s at both outer ends leave a gap of 0.6 s in the middle.
      p.drawRect(QRectF(cx - s, cy - s, s * 0.7, 2 * s));
      p.drawRect(QRectF(cx + s * 0.3, cy - s, s * 0.7, 2 * s));
      break;
    case Glyph::Stop:
      p.drawRect(QRectF(cx - s, cy - s, 2 * s, 2 * s));
      break;
    case Glyph::Record:
      p.drawEllipse(QPointF(cx, cy), s, s);
      break;
    case Glyph::Forward:
      // Two half-width triangles, the first one's tip touching the middle of the second one's
      // base.
      tri({cx - s, cy - s}, {cx - s, cy + s}, {cx, cy});
      tri({cx, cy - s}, {cx, cy + s}, {cx + s, cy});
      break;
    case Glyph::Rewind:
      tri({cx + s, cy - s}, {cx + s, cy + s}, {cx, cy});
      tri({cx, cy - s}, {cx, cy + s}, {cx - s, cy});
      break;
    case Glyph::Up:
      tri({cx - s, cy + s / 2}, {cx + s, cy + s / 2}, {cx, cy - s / 2});
      break;
    case Glyph::Down:
      tri({cx - s, cy - s / 2}, {cx + s, cy - s / 2}, {cx, cy + s / 2});
      break;
  }
}

// Seven segments a-g per digit, as bits 0-6.
constexpr uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

void DrawSegments(QPainter& p, uint8_t bits, QRectF r, QColor on, QColor off) {
  const qreal t = std::max<qreal>(1.0, std::min(r.width(), r.height()) / 6.0);
  // The lines run half a stroke inside the cell so that their full thickness fits. A 12 x 24 cell
  // has t = 2 and an inset of 1.
  const qreal l = r.left() + t / 2, rr = r.right() - t / 2, top = r.top() + t / 2, bot = r.bottom() - t / 2;
  const qreal mid = (top + bot) / 2;
  // The index here is the bit number tested below, so reordering these lines would change every
  // digit.
  const QLineF seg[7] = {{l, top, rr, top}, {rr, top, rr, mid}, {rr, mid, rr, bot}, {l, bot, rr, bot},
                         {l, mid, l, bot},  {l, top, l, mid},   {l, mid, rr, mid}};
  for (int i = 0; i < 7; ++i) {
    // Unlit segments are drawn too, in the off colour, as on a real display.
    p.setPen(QPen((bits >> i) & 1 ? on : off, t, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(seg[i]);
  }
}

}  // namespace

QImage ButtonStrip(const ButtonArt& art) {
  // Counts below 1 become 1, which also keeps the division by n below valid.
  const int n = std::max(art.frames_per_set, 1), sets = std::max(art.columns, 1), total = n * sets;
  const bool horizontal = art.direction == TDirection::_Horizontal;
  QImage img = Blank(horizontal ? art.width * total : art.width, horizontal ? art.height : art.height * total,
                     Qt::black);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  for (int f = 0; f < total; ++f) {
    // Sets follow one another along the strip: with n = 5, frame 7 is frame 2 of set 1.
    const int set = f / n, i = f % n;
    const QRect cell = horizontal ? QRect(f * art.width, 0, art.width, art.height)
                                  : QRect(0, f * art.height, art.width, art.height);
    QColor face = art.face;
    // Later sets turn the hue by 70 degrees each, wrapping at 360. A grey face stays grey because
    // its saturation is 0.
    if (set > 0) face.setHsv((face.hsvHue() + 70 * set) % 360, face.hsvSaturation(), face.value());
    QColor ink = Qt::white;
    switch (RoleOf(i, n)) {
      case FrameRole::Normal: break;
      case FrameRole::Hover: face = face.lighter(140); break;
      case FrameRole::Pressed: face = face.darker(150); break;
      // Activated and Disabled replace the face with fixed colours, so they look the same in every
      // set.
      case FrameRole::Activated: face = QColor(0xC0, 0x80, 0x20); break;
      case FrameRole::Disabled: face = QColor(0x60, 0x60, 0x60); ink = QColor(0x90, 0x90, 0x90); break;
    }
    p.fillRect(cell, face);
    p.setPen(face.lighter(170));
    p.drawRect(QRectF(cell).adjusted(0.5, 0.5, -0.5, -0.5));
    // A glyph takes precedence; the caption is used when there is none.
    if (art.glyph != Glyph::None) {
      DrawGlyph(p, art.glyph, QRectF(cell), ink);
    } else if (!art.caption.isEmpty()) {
      p.setPen(ink);
      QFont font("DejaVu Sans");
      font.setPixelSize(std::max(6, art.height / 2));
      p.setFont(font);
      p.drawText(cell, Qt::AlignCenter, art.caption);
    }
  }
  return img;
}

QImage DigitStrip(int w, int h, QColor on, QColor off) {
  QImage img = Blank(w, h * 10, Qt::black);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // Digit d sits in the cell starting at row d * h, with a one-pixel margin. For 16 x 24 cells,
  // digit 3 starts at row 73 and is 14 x 22.
  for (int d = 0; d < 10; ++d)
    DrawSegments(p, kSegments[d], QRectF(1, d * h + 1, std::max(w - 2, 1), std::max(h - 2, 1)), on, off);
  return img;
}

QImage AmPmStrip(int w, int h, QColor on, QColor back) {
  QImage img = Blank(w, h * 2, back);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal t = std::max<qreal>(1.0, h / 6.0);
  p.setPen(QPen(on, t));
  for (int half = 0; half < 2; ++half) {
    // Two letters of width cw and three gaps of t share the width: w = 30 and h = 12 give t = 2,
    // cw = 12, and letters starting at 2 and 16.
    const qreal top = half * h + t, bot = half * h + h - t, cw = (w - 3 * t) / 2;
    const qreal l1 = t, l2 = 2 * t + cw;
    if (half == 0) {  // A
      p.drawPolyline(QPolygonF({{l1, bot}, {l1 + cw / 2, top}, {l1 + cw, bot}}));
      // At half height the legs are a quarter of the way in from each side, so the crossbar ends
      // on them.
      p.drawLine(QLineF(l1 + cw / 4, (top + bot) / 2, l1 + 3 * cw / 4, (top + bot) / 2));
    } else {  // P
      p.drawPolyline(QPolygonF({{l1, bot}, {l1, top}, {l1 + cw, top}, {l1 + cw, (top + bot) / 2}, {l1, (top + bot) / 2}}));
    }
    // M
    p.drawPolyline(QPolygonF({{l2, bot}, {l2, top}, {l2 + cw / 2, (top + bot) / 2}, {l2 + cw, top}, {l2 + cw, bot}}));
  }
  return img;
}

QImage BarBackground(int w, int h, int track_left, int track_right, int inner_height, int line_size) {
  QImage img = Blank(w, h, QColor(0x18, 0x1C, 0x28));
  QPainter p(&img);
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0, QColor(0x30, 0x38, 0x50));
  g.setColorAt(1, QColor(0x10, 0x12, 0x1A));
  p.fillRect(img.rect(), g);
  // track_right is exclusive here: the groove's last column is track_right - 1.
  p.fillRect(QRect(track_left, inner_height, track_right - track_left, std::max(line_size, 1)), QColor(0x05, 0x06, 0x08));
  // Tick marks every 30 pixels from track_left, two pixels below the groove.
  for (int x = track_left; x <= track_right; x += 30) p.fillRect(QRect(x, inner_height + line_size + 2, 1, 3), QColor(0x70, 0x78, 0x90));
  return img;
}

QImage BarSlider(int w, int h) {
  QImage img = Blank(w, h, QColor(0xD0, 0xD4, 0xE0));
  QPainter p(&img);
  // Filling one pixel inside leaves the lighter base colour as a rim.
  p.fillRect(QRect(1, 1, std::max(w - 2, 0), std::max(h - 2, 0)), QColor(0x90, 0x98, 0xB0));
  p.fillRect(QRect(w / 2, 2, 1, std::max(h - 4, 0)), QColor(0x20, 0x24, 0x30));
  return img;
}

QImage ProgressBackground(int w, int h, int progress_top, int progress_left, int progress_right, int bar_h) {
  QImage img = Blank(w, h, QColor(0x22, 0x26, 0x30));
  QPainter p(&img);
  // progress_right is inclusive, unlike the track in BarBackground: 20 to 207 is 188 pixels wide.
  p.fillRect(QRect(progress_left, progress_top, progress_right - progress_left + 1, bar_h), QColor(0x0A, 0x0C, 0x10));
  p.setPen(QColor(0x50, 0x58, 0x68));
  // A one-pixel pen covers one column and row more than the rectangle's size, so this frame lies
  // just outside the bar on all four sides.
  p.drawRect(QRect(progress_left - 1, progress_top - 1, progress_right - progress_left + 2, bar_h + 1));
  return img;
}

QImage ProgressHead(int w, int h) {
  QImage img = Blank(w, h, QColor(0x20, 0x60, 0xC0));
  QPainter p(&img);
  p.fillRect(QRect(0, 0, 1, h), QColor(0x80, 0xB0, 0xF0));
  return img;
}

QImage ProgressBody(int w, int h) {
  QImage img = Blank(w, h, Qt::black);
  for (int y = 0; y < img.height(); ++y) {
    // Brightness climbs from 0x60 at the top and stays below 0xF0. With h = 20, row 10 gets 96 +
    // 72 = 168 for blue and 84 for green.
    const int v = 0x60 + (0x90 * y) / std::max(h, 1);
    for (int x = 0; x < img.width(); ++x) img.setPixel(x, y, qRgb(0x20, v / 2, v));
  }
  return img;
}

QImage ProgressTail(int w, int h) {
  // Two cells of height h: the upper one blue with a light right edge, the lower one plain green.
  QImage img = Blank(w, h * 2, QColor(0x20, 0x60, 0xC0));
  QPainter p(&img);
  p.fillRect(QRect(std::max(w - 1, 0), 0, 1, h), QColor(0xF0, 0xF0, 0xF0));
  p.fillRect(QRect(0, h, w, h), QColor(0x20, 0xC0, 0x60));
  return img;
}

// Qt takes a quality from 0 to 100, or -1 for its default. JPEG is lossy, so decoded pixels can
// differ from the image.
QByteArray ToJpeg(const QImage& image, int quality) {
  QByteArray out;
  QBuffer b(&out);
  b.open(QIODevice::WriteOnly);
  image.save(&b, "JPEG", quality);
  return out;
}

QByteArray ToBmp(const QImage& image) {
  QByteArray out;
  QBuffer b(&out);
  b.open(QIODevice::WriteOnly);
  // Converts to three bytes a pixel, which drops any alpha channel before encoding.
  image.convertToFormat(QImage::Format_RGB888).save(&b, "BMP");
  return out;
}

}  // namespace controls::strip_kit
