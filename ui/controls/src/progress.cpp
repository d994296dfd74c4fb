#include "controls/progress.h"

#include <QFontMetrics>
#include <QPainter>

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
  dirty_ = true;
  update();
}

void TProgressCtrl::SetPercent(int v) {
  if (v == percent_) return;
  percent_ = std::min(v, Max);
  text_ = QString::number(percent_) + QStringLiteral(" %");
  if (FilledWidth() != drawn_width_) update();
}

void TProgressCtrl::SetFontSize(int n) {
  font_size_ = n;
  if (!bkgnd_.isNull() && !body_.isNull() && n > 0) {
    font_ = PercentFont(n);
    if (QFontMetrics(font_).height() > ProgressTop && n > 1) font_ = PercentFont(n - 1);
  }
  dirty_ = true;
  update();
}

QPoint TProgressCtrl::TextOrigin() const {
  const QFontMetrics fm(font_);
  const int64_t x = (int64_t{fm.horizontalAdvance(text_)} + ProgressRight - ProgressLeft) / 2;
  const int64_t y = (int64_t{ProgressTop} - fm.height()) / 2;
  return QPoint(ClampToInt(x), ClampToInt(y));
}

void TProgressCtrl::Compose() {
  if (buffer_.size() != bkgnd_.size()) buffer_ = QImage(bkgnd_.size(), QImage::Format_RGB32);
  QPainter p(&buffer_);
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.drawImage(0, 0, bkgnd_);
  const int w = std::max(FilledWidth(), 0);
  if (percent_ > 0) {
    if (!head_.isNull() && ProgressLeft - head_.width() >= 0) p.drawImage(ProgressLeft - head_.width(), ProgressTop, head_);
    // The body's first column once per filled pixel: one stretch of that column gives the
    // same pixels as the column copies.
    if (!body_.isNull() && w > 0) p.drawImage(QRect(ProgressLeft, ProgressTop, w, body_.height()), body_, QRect(0, 0, 1, body_.height()));
    if (!tail_.isNull() && tail_.height() >= 2) {
      const int half = tail_.height() / 2;
      p.drawImage(ProgressLeft + w, ProgressTop, tail_, 0, percent_ >= 99 ? half : 0, tail_.width(), half);
    }
  }
  if (IsVisiblePercent) {
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setFont(font_);
    p.setPen(ToQColor(text_color_));
    const QPoint o = TextOrigin();
    p.drawText(QPoint(o.x(), o.y() + QFontMetrics(font_).ascent()), text_);
  }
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
  update();
}

void TProgressTime::SetStreamPosition(int p) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  if (m_.SetStreamPosition(p, now.wHour * 3600 + now.wMinute * 60 + now.wSecond)) update();
}

void TProgressTime::SetBackgroundImage(const QImage& b) {
  bg_ = b.isNull() ? QImage() : b.convertToFormat(QImage::Format_RGB32);
  if (!bg_.isNull()) resize(bg_.size());
  update();
}

void TProgressTime::SetDigitImage(const QImage& b) {
  digits_ = b.isNull() ? QImage() : b.convertToFormat(QImage::Format_RGB32);
  update();
}

void TProgressTime::SetStringImage(const QImage& b) {
  ampm_ = b.isNull() ? QImage() : b.convertToFormat(QImage::Format_RGB32);
  update();
}

void TProgressTime::DrawPair(QPainter& p, int x, int v) const {
  const int cell = digits_.height() / 10;  // a strip shorter than ten rows draws nothing
  if (cell <= 0) return;
  const int dw = digits_.width();
  const int tens = std::clamp(v / 10, 0, 9), ones = std::clamp(v % 10, 0, 9);
  p.drawImage(x, 0, digits_, 0, tens * cell, dw, cell);
  p.drawImage(ClampToInt(int64_t{x} + dw + DigitGap), 0, digits_, 0, ones * cell, dw, cell);
}

void TProgressTime::PaintTo(QPainter& p) {
  if (bg_.isNull()) return;
  if (buffer_.size() != bg_.size()) buffer_ = QImage(bg_.size(), QImage::Format_RGB32);
  {
    QPainter b(&buffer_);
    b.setCompositionMode(QPainter::CompositionMode_Source);
    b.drawImage(0, 0, bg_);
    DrawPair(b, HourPosition, m_.Hours());
    DrawPair(b, MinPosition, m_.Minutes());
    if (m_.ShowsSeconds()) {
      DrawPair(b, SecPosition, m_.Seconds());
    } else if (ampm_.height() >= 2) {
      const int half = ampm_.height() / 2;
      b.drawImage(StringPosition, 0, ampm_, 0, m_.Morning() ? 0 : half, ampm_.width(), half);
    }
  }
  p.drawImage(0, 0, buffer_);
}

void TProgressTime::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PaintTo(p);
}

// ---- TScrollLabel ----

TScrollLabel::TScrollLabel(QWidget* parent) : QLabel(parent), timer_([this] { Tick(); }) {
  setWordWrap(false);
  timer_.SetInterval(50);
}

int TScrollLabel::FontPoints() const {
  const QFont f = font();
  if (f.pointSize() > 0) return f.pointSize();
  return f.pixelSize() * 72 / 96;
}

void TScrollLabel::SetScrollMessage(const QString& s) {
  message_ = s;
  const int64_t chars = s.toStdU32String().size();
  if (ScrollLabelFits(chars, FontPoints(), width())) {
    timer_.Stop();
    if (!s.isEmpty()) setText(s);
  } else {
    setText(QString());
    timer_.Start(timer_.Interval());
  }
  update();
}

void TScrollLabel::SetSpeed(uint16_t n) {
  speed_ = n;
  const uint32_t ms = n ? n : 500;
  if (timer_.Running()) timer_.SetInterval(ms);
  else timer_.Stop(), timer_.SetInterval(ms);
}

void TScrollLabel::Tick() {
  x_ -= 4;
  if (int64_t{fontMetrics().horizontalAdvance(message_)} + x_ < 0) x_ = width();
  update();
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
