/*
 * Draws a percentage bar, a time display made from digit strips, and a label that scrolls text too
 * long for it. The bar and the time display compose into an off-screen buffer, redo only what
 * changed, and copy the buffer to the widget. Their setters store the input and set dirty_ where
 * the buffer must be rebuilt. Without a background picture the composing is skipped. The label
 * instead shifts its text on a timer.
 */
#include "controls/progress.h"

#include <QFontMetrics>
#include <QPainter>

#include "raster.h"
#include "win/clock.h"

namespace controls {

// ---- TProgressCtrl ----

namespace {
// Arial at `points`, hinted in full so that advances are whole pixels as the platform's text
// engine gives them.
QFont PercentFont(int points) {
  QFont f("Arial");
  f.setPointSize(std::max(points, 1));
  f.setHintingPreference(QFont::PreferFullHinting);
  return f;
}
}  // namespace

TProgressCtrl::TProgressCtrl(QWidget* parent) : QWidget(parent), font_(PercentFont(9)) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TProgressCtrl::SetBkgndImage(const QImage& b) {
  if (b.isNull()) return;
  bkgnd_ = b.convertToFormat(QImage::Format_RGB32);
  resize(bkgnd_.size());
  // Cached texts may hold a patch mixed with the old background.
  text_cache_.clear();
  dirty_ = true;
}

void TProgressCtrl::SetHeadImage(const QImage& b) {
  if (b.isNull()) return;
  head_ = b.convertToFormat(QImage::Format_RGB32);
  dirty_ = true;
  update();
}

void TProgressCtrl::SetTailImage(const QImage& b) {
  if (b.isNull()) return;
  tail_ = b.convertToFormat(QImage::Format_RGB32);
  dirty_ = true;
  update();
}

void TProgressCtrl::SetBodyImage(const QImage& b) {
  if (b.isNull()) return;
  body_ = b.convertToFormat(QImage::Format_RGB32);
  dirty_ = true;
  update();
}

void TProgressCtrl::SetBkgndColor(TColor c) {
  if (c == bkgnd_color_) return;
  bkgnd_color_ = c;
  dirty_ = true;
  update();
}

void TProgressCtrl::SetTextColor(TColor c) {
  if (c == text_color_) return;
  text_color_ = c;
  text_cache_.clear();
  dirty_ = true;
  update();
}

void TProgressCtrl::SetPercent(int v) {
  if (v == percent_) return;
  percent_ = std::min(v, Max);
  text_ = QString::number(percent_) + QStringLiteral(" %");
  // A repaint is requested only if the filled width differs from the one last composed.
  if (FilledWidth() != drawn_width_) update();
}

void TProgressCtrl::SetFontSize(int n) {
  font_size_ = n;
  if (!bkgnd_.isNull() && !body_.isNull() && n > 0) {
    font_ = PercentFont(n);
    // The text sits above the bar, so a font taller than ProgressTop is taken one point smaller,
    // once.
    if (QFontMetrics(font_).height() > ProgressTop && n > 1) font_ = PercentFont(n - 1);
    text_cache_.clear();
  }
  dirty_ = true;
  update();
}

QPoint TProgressCtrl::TextOrigin() const {
  const QFontMetrics fm(font_);
  const int64_t x = (int64_t{fm.horizontalAdvance(text_)} + ProgressRight - ProgressLeft) / 2;
  // Centres the text in the band above the bar: ProgressTop 20 and a height of 14 give 3. A taller
  // font gives a negative y.
  const int64_t y = (int64_t{ProgressTop} - fm.height()) / 2;
  return QPoint(ClampToInt(x), ClampToInt(y));
}

// Texts are cached by their characters alone, so font or colour changes must clear the cache. A
// hit counts only while the bar's extent is unchanged. The returned reference lasts until its
// entry is erased or the cache is cleared.
const TProgressCtrl::TextPicture& TProgressCtrl::TextImage() {
  // The place follows the bar's extent, which the owner may change at any time.
  const QRect extent(ProgressLeft, ProgressTop, ProgressRight, 0);
  auto it = text_cache_.find(text_);
  if (it != text_cache_.end() && it->second.extent == extent) return it->second;
  if (it != text_cache_.end()) text_cache_.erase(it);
  if (text_cache_.size() > 128) text_cache_.clear();
  const QFontMetrics fm(font_);
  QImage img(std::max(fm.horizontalAdvance(text_), 1), std::max(fm.height(), 1), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setFont(font_);
  p.setPen(ToQColor(text_color_));
  p.drawText(QPoint(0, fm.ascent()), text_);
  p.end();
  return text_cache_.emplace(text_, TextPicture{img, TextOrigin(), extent, QImage()}).first->second;
}

void TProgressCtrl::Compose() {
  const int w = std::max(FilledWidth(), 0);
  // What this frame covers: the bar's pieces and the text. Only where the last frame or this
  // one has them is the background put back; the rest of the buffer is unchanged.
  const int piece_h = std::max({head_.height(), body_.height(), tail_.height() / 2});
  // The head lies left of ProgressLeft, and the tail follows the filled width.
  QRect covered(ProgressLeft - head_.width(), ProgressTop, head_.width() + w + tail_.width(), piece_h);
  const TextPicture* text = IsVisiblePercent ? &TextImage() : nullptr;
  if (text) covered |= QRect(text->origin, text->image.size());
  if (buffer_.size() != bkgnd_.size() || dirty_) {
    buffer_ = QImage(bkgnd_.size(), QImage::Format_RGB32);
    raster::Blit(buffer_, {0, 0}, bkgnd_);
  } else {
    const QRect back = covered | drawn_area_;
    raster::Blit(buffer_, back.topLeft(), bkgnd_, back);
  }
  drawn_area_ = covered;
  if (percent_ > 0) {
    if (!head_.isNull() && ProgressLeft - head_.width() >= 0) raster::Blit(buffer_, {ProgressLeft - head_.width(), ProgressTop}, head_);
    // The body's first column once per filled pixel: each row is that column's pixel.
    if (!body_.isNull() && w > 0)
      for (int y = 0; y < body_.height(); ++y)
        raster::FillRect(buffer_, QRect(ProgressLeft, ProgressTop + y, w, 1), body_.pixel(0, y));
    // The tail picture holds two looks, one above the other. With a height of 20, rows 0 to 9
    // serve below 99 percent and rows 10 to 19 from 99 on.
    if (!tail_.isNull() && tail_.height() >= 2) {
      const int half = tail_.height() / 2;
      raster::Blit(buffer_, {ClampToInt(int64_t{ProgressLeft} + w), ProgressTop}, tail_,
                   QRect(0, percent_ >= 99 ? half : 0, tail_.width(), half));
    }
  }
  if (text) {
    // Above the bar the text always lies on the same background: that mix is kept and copied.
    if (text->origin.y() + text->image.height() <= ProgressTop) {
      // Built on first use. TextImage creates entries with a null patch, so a new extent leads to
      // a new mix.
      if (text->patch.isNull()) {
        TextPicture& t = text_cache_.find(text_)->second;
        t.patch = bkgnd_.copy(QRect(t.origin, t.image.size()));
        raster::BlendOver(t.patch, {0, 0}, t.image);
      }
      raster::Blit(buffer_, text->origin, text->patch);
    } else {
      raster::BlendOver(buffer_, text->origin, text->image);
    }
  }
  // PaintTo compares this width with the current one to decide whether to compose again.
  drawn_width_ = w;
  dirty_ = false;
}

void TProgressCtrl::PaintTo(QPainter& p) {
  if (bkgnd_.isNull()) {
    p.fillRect(rect(), ToQColor(bkgnd_color_));
    return;
  }
  if (dirty_ || drawn_width_ != std::max(FilledWidth(), 0)) Compose();
  p.drawImage(0, 0, buffer_);
}

void TProgressCtrl::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PaintTo(p);
}

// ---- TProgressTime ----

TProgressTime::TProgressTime(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_OpaquePaintEvent); }

void TProgressTime::SetIsShowAsHMS(bool b) {
  m_.IsShowAsHMS = b;
  dirty_ = true;
  update();
}

void TProgressTime::SetStreamPosition(int p) {
  int now_seconds = 0;
  if (m_.ClockMode()) {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    // Seconds since local midnight: 10:30:05 gives 37805.
    now_seconds = now.wHour * 3600 + now.wMinute * 60 + now.wSecond;
  }
  if (m_.SetStreamPosition(p, now_seconds)) update();
}

void TProgressTime::SetBackgroundImage(const QImage& b) {
  // Unlike in the bar's setters, a null picture removes the background, and PaintTo then draws
  // nothing.
  bg_ = b.isNull() ? QImage() : b.convertToFormat(QImage::Format_RGB32);
  if (!bg_.isNull()) resize(bg_.size());
  dirty_ = true;
  update();
}

void TProgressTime::SetDigitImage(const QImage& b) {
  digits_ = b.isNull() ? QImage() : b.convertToFormat(QImage::Format_RGB32);
  dirty_ = true;
  update();
}

void TProgressTime::SetStringImage(const QImage& b) {
  ampm_ = b.isNull() ? QImage() : b.convertToFormat(QImage::Format_RGB32);
  dirty_ = true;
  update();
}

TProgressTime::CellList TProgressTime::Cells() const {
  CellList cells;
  const int cell = digits_.height() / 10;  // a strip shorter than ten rows draws nothing
  // Adds v as two digits from a strip of ten stacked cells. With a strip 200 high a cell is 20, so
  // 42 takes its tens from y = 80 and its ones from y = 40.
  auto pair = [&](int x, int v) {
    if (cell <= 0) return;
    const int dw = digits_.width();
    const int tens = std::clamp(v / 10, 0, 9), ones = std::clamp(v % 10, 0, 9);
    cells.Add({&digits_, QPoint(x, 0), QRect(0, tens * cell, dw, cell)});
    cells.Add({&digits_, QPoint(ClampToInt(int64_t{x} + dw + DigitGap), 0), QRect(0, ones * cell, dw, cell)});
  };
  pair(HourPosition, m_.Hours());
  pair(MinPosition, m_.Minutes());
  if (m_.ShowsSeconds()) {
    pair(SecPosition, m_.Seconds());
  } else if (ampm_.height() >= 2) {
    // The upper half of the picture is for morning, the lower for afternoon.
    const int half = ampm_.height() / 2;
    cells.Add({&ampm_, QPoint(StringPosition, 0), QRect(0, m_.Morning() ? 0 : half, ampm_.width(), half)});
  }
  return cells;
}

void TProgressTime::PaintTo(QPainter& p) {
  if (bg_.isNull()) return;
  const CellList cells = Cells();
  // Each cell covers its place whole, so a change is composed from the first changed cell on
  // (later cells may overlap earlier ones); anything else composes the whole picture.
  size_t from = 0;
  // A cell refers to digits_ or ampm_ by address, which stays the same when a setter swaps the
  // picture, so dirty_ has to force the full rebuild.
  if (buffer_.size() != bg_.size() || dirty_ || cells.count != drawn_.count) {
    buffer_ = QImage(bg_.size(), QImage::Format_RGB32);
    raster::Blit(buffer_, {0, 0}, bg_);
  } else {
    while (from < cells.count && cells.cell[from] == drawn_.cell[from]) ++from;
  }
  for (size_t i = from; i < cells.count; ++i)
    raster::Blit(buffer_, cells.cell[i].at, *cells.cell[i].picture, cells.cell[i].from);
  drawn_ = cells;
  dirty_ = false;
  p.drawImage(0, 0, buffer_);
}

void TProgressTime::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PaintTo(p);
}

// ---- TScrollLabel ----

TScrollLabel::TScrollLabel(QWidget* parent) : QLabel(parent), timer_([this] { Tick(); }) {
  setWordWrap(false);
  // With the 4 pixels each Tick moves, this makes about 80 pixels a second.
  timer_.SetInterval(50);
}

int TScrollLabel::FontPoints() const {
  const QFont f = font();
  if (f.pointSize() > 0) return f.pointSize();
  // A font sized in pixels has no point size; at 96 dots an inch, 16 pixels are 12 points.
  return f.pixelSize() * 72 / 96;
}

void TScrollLabel::SetScrollMessage(const QString& s) {
  message_ = s;
  // Counts code points, so a character stored as a surrogate pair counts once.
  const int64_t chars = s.toStdU32String().size();
  if (ScrollLabelFits(chars, FontPoints(), width())) {
    timer_.Stop();
    if (!s.isEmpty()) setText(s);
  } else {
    // The label's own text is emptied, or QLabel would draw it beneath the moving text from
    // paintEvent.
    setText(QString());
    timer_.Start(timer_.Interval());
  }
  update();
}

void TScrollLabel::SetSpeed(uint16_t n) {
  speed_ = n;
  // n is in milliseconds, and zero means 500.
  const uint32_t ms = n ? n : 500;
  if (timer_.Running()) timer_.SetInterval(ms);
  else timer_.Stop(), timer_.SetInterval(ms);
}

void TScrollLabel::Tick() {
  x_ -= 4;
  // Once the text has wholly passed the left edge it starts again at the right: for a text 100
  // pixels wide, x_ = -104 restarts it while -100 does not.
  if (int64_t{fontMetrics().horizontalAdvance(message_)} + x_ < 0) x_ = width();
  update();
}

void TScrollLabel::showEvent(QShowEvent* e) {
  QLabel::showEvent(e);
  if (!loaded_) Loaded();  // shown for the first time: the form is loaded
}

void TScrollLabel::paintEvent(QPaintEvent* e) {
  QLabel::paintEvent(e);
  if (!timer_.Running()) return;
  QPainter p(this);
  p.setFont(font());
  p.setPen(palette().color(foregroundRole()));
  p.drawText(QPoint(x_, fontMetrics().ascent()), message_);
}

}  // namespace controls
