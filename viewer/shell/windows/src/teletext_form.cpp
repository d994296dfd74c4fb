/*
 * Shows teletext in a borderless window with its own skin buttons, page-number label and resize
 * edges. The window owns the controls and the input state, while the TPvr reference does the
 * teletext work: it receives the handle of the child panel, the wanted page and clicks on that
 * panel. Digits pass through entry_ until a page number is complete, then GoToPage sends it on.
 * Layout comes from ArrangeControls, which has to run after a size change. Hiding the window by
 * whatever route switches teletext off through hideEvent.
 */
#include "shell/teletext_form.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "controls/picture.h"

namespace vantra::shell {

namespace {
constexpr int kDesignWidth = 451, kDesignHeight = 479, kEdge = 8;
}  // namespace

TTeleTextForm::TTeleTextForm(TPvr& pvr, QWidget* owner) : gui::Form("TTeleTextForm", "TeleText", owner), pvr_(pvr) {
  SetBorderless(true);
  resize(kDesignWidth, kDesignHeight);
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  panel_ = new gui::PlatformWindowWidget(this, "TPanel", "TeletextPanel");
  panel_->installEventFilter(this);
  label_ = new QLabel(this);
  label_->setObjectName("KeyPageLabel");
  QFont f("Arial");
  f.setPixelSize(13);
  f.setBold(true);
  label_->setFont(f);
  label_->setStyleSheet("color: white; background: transparent;");
  exit_ = new controls::TBmButton(this);
  exit_->setObjectName("ExitButton");
  index_ = new controls::TBmButton(this);
  index_->setObjectName("IndexButton");
  for (auto* b : {exit_, index_}) {
    b->resize(90, 25);
    b->SetTotalFrames(2);
  }
  exit_->OnClick = [this](QWidget*) { ExitButtonClick(); };
  index_->OnClick = [this](QWidget*) { GoToPage(100); };
  pageKeyTimer_.SetInterval(1000);
  pageKeyTimer_.OnTimer = [this] {
    // A true result from Tick ends the one-second ticking; the label is refreshed either way, so
    // it also shows the state after the last tick.
    if (entry_.Tick()) pageKeyTimer_.SetEnabled(false);
    label_->setText(QString::fromStdString(entry_.Label()));
  };
  updateTimer_.SetInterval(1000);
  updateTimer_.OnTimer = [this] {
    // restart_ is a one-shot request: the exchange clears it while reading, so one request starts
    // teletext once, within about a second.
    if (!std::exchange(restart_, false)) return;
    StartTeletext();
  };
  updateTimer_.SetEnabled(true);
  ArrangeControls();
}

void TTeleTextForm::LoadSkin(HMODULE lib) {
  if (!lib) return;
  for (auto [b, name] : {std::pair{exit_, "BTN_TELETEXT_EXIT"}, std::pair{index_, "BTN_TELETEXT_INDEX"}}) {
    // The try sits inside the loop, so a picture that fails to load for one button doesn't stop
    // the other from loading.
    try {
      b->LoadDllJpeg(lib, name);
      b->SetTotalFrames(2);
    } catch (const controls::PictureError&) {
    }
  }
  ArrangeControls();
}

void TTeleTextForm::StartTeletext() {
  pvr_.SetTeletextEnabled(true);
  pvr_.SetTeletextWindow(panel_->Handle());
  pvr_.SetTeletextBackColor(0);
  pvr_.SetTeletextPage(pvr_.TeletextInitialPage());
}

void TTeleTextForm::RefreshPage() {
  // A nonzero subtype repaints the panel and re-arms pageShown_. With zero, the video repaint is
  // requested once and then held back until a nonzero subtype has been seen again.
  if (pvr_.TeletextSubType() != 0) {
    panel_->update();
    pageShown_ = false;
  } else if (!pageShown_) {
    pageShown_ = true;
    if (OnRepaintVideo) OnRepaintVideo();
  }
}

void TTeleTextForm::GoToPage(int32_t page) {
  RefreshPage();
  pvr_.SetTeletextPage(page);
}

void TTeleTextForm::ExitButtonClick() {
  pvr_.FlushTeletext();
  hide();
}

void TTeleTextForm::ArrangeControls() {
  const TeletextLayout l = ArrangeTeletext(width(), height());
  panel_->setGeometry(l.panel.left, l.panel.top, std::max(1, l.panel.Width()), std::max(1, l.panel.Height()));
  exit_->move(l.exitX, l.exitY);
  index_->move(l.indexX, l.indexY);
  // The label ends 4 pixels before the index button, and the lower bound of 1 keeps its width
  // positive in a very narrow window.
  label_->setGeometry(l.labelX, l.labelY, std::max(1, l.indexX - l.labelX - 4), 20);
}

void TTeleTextForm::keyPressEvent(QKeyEvent* e) {
  const QString t = e->text();
  if (t.size() != 1) return;
  // toLatin1 gives 0 for a character outside Latin-1, so the digit test below rejects it too.
  const char c = t.at(0).toLatin1();
  if (c < '0' || c > '9') return;
  const auto page = entry_.Key(c);
  label_->setText(QString::fromStdString(entry_.Label()));
  if (page) GoToPage(*page);
  pageKeyTimer_.SetEnabled(entry_.TimerRunning());
}

// A press and release on the page select by position (panel coordinates).
bool TTeleTextForm::eventFilter(QObject* watched, QEvent* e) {
  if (watched == panel_) {
    if (e->type() == QEvent::MouseButtonPress) {
      panelPressed_ = true;
      return true;
    }
    // A release counts only after a press on the panel, and the exchange uses that press up.
    if (e->type() == QEvent::MouseButtonRelease && std::exchange(panelPressed_, false)) {
      const QPoint p = static_cast<QMouseEvent*>(e)->position().toPoint();
      pvr_.SelectTeletextByPosition(p.x(), p.y());
      return true;
    }
  }
  return gui::Form::eventFilter(watched, e);
}

bool TTeleTextForm::ResizePress(QPoint at) {
  const bool right = at.x() > width() - kEdge, bottom = at.y() > height() - kEdge;
  if (!right && !bottom) return false;
  // Mode 0 drags the right edge, 1 the bottom and 2 both; a negative value means no drag is
  // active.
  resizeMode_ = right && bottom ? 2 : right ? 0 : 1;
  const QRect g = geometry();
  // Right and bottom are stored as exclusive edges: left 100 with width 451 gives 551, where
  // QRect::right() would return 550.
  resizeRect_ = {g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
  return true;
}

void TTeleTextForm::ResizeMove(QPoint screen, int yInWindow) {
  if (resizeMode_ < 0) return;
  // Only the stored rectangle follows the mouse; the window itself takes the new size in
  // ResizeRelease.
  resizeRect_ = TeletextResize(resizeRect_, resizeMode_, screen.x(), screen.y(), yInWindow);
}

void TTeleTextForm::ResizeRelease() {
  if (resizeMode_ < 0) return;
  resizeMode_ = -1;
  resize(resizeRect_.Width(), resizeRect_.Height());
  ArrangeControls();
  pvr_.SetTeletextEnabled(true);
  pvr_.SetTeletextWindow(panel_->Handle());
}

void TTeleTextForm::mousePressEvent(QMouseEvent* e) {
  if (ResizePress(e->position().toPoint())) return;
  gui::Form::mousePressEvent(e);
}

void TTeleTextForm::mouseMoveEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint();
  if (resizeMode_ >= 0) {
    ResizeMove(e->globalPosition().toPoint(), p.y());
    return;
  }
  const bool right = p.x() > width() - kEdge, bottom = p.y() > height() - kEdge;
  setCursor(right && bottom ? Qt::SizeFDiagCursor : right ? Qt::SizeHorCursor : bottom ? Qt::SizeVerCursor : Qt::ArrowCursor);
  gui::Form::mouseMoveEvent(e);
}

void TTeleTextForm::mouseReleaseEvent(QMouseEvent* e) {
  ResizeRelease();
  gui::Form::mouseReleaseEvent(e);
}

void TTeleTextForm::hideEvent(QHideEvent* e) {
  // Skipped when RefreshPage has already asked for this video repaint.
  if (!pageShown_ && OnRepaintVideo) OnRepaintVideo();
  pvr_.SetTeletextEnabled(false);
  gui::Form::hideEvent(e);
  if (OnHidden) OnHidden();
}

void TTeleTextForm::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0x2A, 0x30, 0x3C));
  p.setPen(QColor(0x60, 0x6A, 0x80));
  // A one-pixel outline extends one pixel past the rectangle's size, so it is shrunk to keep the
  // right and bottom lines visible.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

}  // namespace vantra::shell
