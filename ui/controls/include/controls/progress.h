// Three small skinned displays: TProgressCtrl (a bar composed of background, head, a body
// column repeated over the filled width, and a tail, with a percentage text), TProgressTime
// (an LED time from a digit strip: hours, minutes and seconds, or a 12-hour clock with an
// AM/PM picture) and TScrollLabel (a label that scrolls its text when it does not fit).
#pragma once

#include <QImage>
#include <QLabel>
#include <QWidget>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "controls/events.h"
#include "controls/models.h"
#include "controls/repeat_timer.h"

namespace controls {

class TProgressCtrl : public QWidget {
 public:
  explicit TProgressCtrl(QWidget* parent = nullptr);

  const QImage& BkgndImage() const { return bkgnd_; }
  void SetBkgndImage(const QImage& b);
  const QImage& HeadImage() const { return head_; }
  void SetHeadImage(const QImage& b);
  const QImage& TailImage() const { return tail_; }
  void SetTailImage(const QImage& b);
  const QImage& BodyImage() const { return body_; }
  void SetBodyImage(const QImage& b);
  TColor BkgndColor() const { return bkgnd_color_; }
  void SetBkgndColor(TColor c);
  TColor TextColor() const { return text_color_; }
  void SetTextColor(TColor c);
  int Percent() const { return percent_; }
  void SetPercent(int v);
  int ProgressTop = 0, ProgressLeft = 0, ProgressRight = 0;
  int Min = 0, Max = 100;
  int FontSize() const { return font_size_; }
  void SetFontSize(int n);
  bool IsVisiblePercent = true;

  const QString& Text() const { return text_; }
  int FilledWidth() const { return ProgressWidth(percent_, Min, Max, ProgressLeft, ProgressRight); }
  // The text's place and the font it is drawn with (for checks against other text engines).
  QPoint TextOrigin() const;
  QFont TextFont() const { return font_; }
  void PaintTo(QPainter& p);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void Compose();
  // The percentage text drawn once per text, with its place.
  struct TextPicture {
    QImage image;
    QPoint origin;
    QRect extent;  // ProgressLeft, ProgressTop, ProgressRight it was placed for
    QImage patch;  // mixed over the background there, when it lies above the bar
  };
  const TextPicture& TextImage();
  QImage bkgnd_, head_, tail_, body_, buffer_;
  std::map<QString, TextPicture> text_cache_;
  QRect drawn_area_;
  TColor bkgnd_color_ = 16711680, text_color_ = 16711680;
  int percent_ = 0, font_size_ = 9, drawn_width_ = -1;
  QString text_ = QStringLiteral("0 %");
  QFont font_;
  bool dirty_ = true;
};

class TProgressTime : public QWidget {
 public:
  explicit TProgressTime(QWidget* parent = nullptr);

  bool IsShowAsHMS() const { return m_.IsShowAsHMS; }
  void SetIsShowAsHMS(bool b);
  void SetStreamPosition(int p);
  int StreamLength() const { return m_.StreamLength; }
  void SetStreamLength(int n) { m_.StreamLength = n; }
  const QImage& BackgroundImage() const { return bg_; }
  void SetBackgroundImage(const QImage& b);
  const QImage& DigitImage() const { return digits_; }
  void SetDigitImage(const QImage& b);
  const QImage& StringImage() const { return ampm_; }
  void SetStringImage(const QImage& b);
  int HourPosition = 0, MinPosition = 0, SecPosition = 0, StringPosition = 0, DigitGap = 0;
  bool IsStop() const { return m_.IsStop; }
  void SetIsStop(bool b) { m_.IsStop = b; dirty_ = true; update(); }
  bool IsShowMinus() const { return m_.IsShowMinus; }
  void SetIsShowMinus(bool b) { m_.IsShowMinus = b; dirty_ = true; update(); }

  const ProgressTimeModel& Model() const { return m_; }
  void PaintTo(QPainter& p);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  // One picture piece put at a place: a digit or the AM/PM sign.
  struct Cell {
    const QImage* picture;
    QPoint at;
    QRect from;
    bool operator==(const Cell&) const = default;
  };
  struct CellList {
    std::array<Cell, 6> cell{};
    size_t count = 0;
    void Add(const Cell& c) { cell[count++] = c; }
  };
  CellList Cells() const;
  ProgressTimeModel m_;
  QImage bg_, digits_, ampm_, buffer_;
  CellList drawn_;
  bool dirty_ = true;
};

class TScrollLabel : public QLabel {
 public:
  explicit TScrollLabel(QWidget* parent = nullptr);

  const QString& ScrollMessage() const { return message_; }
  void SetScrollMessage(const QString& s);
  uint16_t Speed() const { return speed_; }
  void SetSpeed(uint16_t n);
  // After the form is loaded: the scrolling text starts at the right edge.
  void Loaded() {
    loaded_ = true;
    x_ = width();
  }

  bool Scrolling() const { return timer_.Running(); }
  int TextX() const { return x_; }
  int FontPoints() const;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  void Tick();
  bool loaded_ = false;
  QString message_;
  uint16_t speed_ = 0;
  int x_ = 0;
  RepeatTimer timer_;
};

}  // namespace controls
