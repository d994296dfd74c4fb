/*
 * Gives a Qt top-level window a platform window handle of its own, so that messages sent to the
 * handle and events seen by Qt end up in one object. Platform messages come in through WndProc;
 * moves, resizes, shows and hides go out through SyncPlatformWindow. Closing runs through
 * closeEvent, which also settles the result ShowModal is waiting for. FormTimer owns a separate
 * window, since its ticks arrive as WM_TIMER messages.
 */
#include "gui/form.h"

#include <QApplication>
#include <QBitmap>
#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <mutex>

#include "key_codes.h"

namespace gui {

namespace {

std::mutex g_publisher_m;
WindowPublisher g_publisher;

WindowPublisher publisher() {
  // Returns a copy, so the callbacks run without the lock and may call set_window_publisher
  // themselves.
  std::lock_guard g(g_publisher_m);
  return g_publisher;
}

}  // namespace

WindowPublisher set_window_publisher(WindowPublisher p) {
  std::lock_guard g(g_publisher_m);
  std::swap(g_publisher, p);
  return p;
}

Form::Form(const std::string& class_name, const std::string& caption, QWidget* owner)
    : QWidget(owner, Qt::Window), class_name_(class_name), caption_(caption) {
  setWindowTitle(QString::fromStdString(caption));
  hwnd_ = CreateWindow(class_name, caption, [this](HWND, UINT msg, WPARAM wp, LPARAM lp) {
    return hwnd_ ? WndProc(msg, wp, lp) : 0;  // WM_CREATE arrives before the handle is known
  });
  if (auto p = publisher(); p.publish) p.publish(hwnd_, class_name_, caption_);
  qApp->installEventFilter(this);  // key preview sees keys before the focused control
}

Form::~Form() {
  if (modal_loop_) modal_loop_->quit();
  if (auto p = publisher(); p.withdraw) p.withdraw(hwnd_);
  HWND h = hwnd_;
  // Cleared first, so a message sent during DestroyWindow is answered with 0 by the lambda and
  // SyncPlatformWindow does nothing.
  hwnd_ = nullptr;
  DestroyWindow(h);
}

LRESULT Form::WndProc(UINT msg, WPARAM wparam, LPARAM lparam) {
  // A registered handler replaces the built-in answer, even for WM_CLOSE; an empty one counts as
  // none.
  if (auto it = handlers_.find(msg); it != handlers_.end() && it->second) return it->second(wparam, lparam);
  if (msg == WM_CLOSE) {
    // Closing goes through Qt so OnClose decides; later, as the handler may be deep in a loop.
    QTimer::singleShot(0, this, [this] { close(); });
    return 0;
  }
  return 0;
}

void Form::SetMessageHandler(UINT msg, MessageHandler handler) { handlers_[msg] = std::move(handler); }

int Form::ShowModal() {
  modal_result_ = mrNone;
  setWindowModality(Qt::ApplicationModal);
  show();
  QEventLoop loop;
  QEventLoop* outer = modal_loop_;
  modal_loop_ = &loop;
  // OnShow may already have set a result during show(), before modal_loop_ pointed here; running
  // the loop then would wait for a quit that has already gone by.
  if (modal_result_ == mrNone) loop.exec(QEventLoop::DialogExec);
  modal_loop_ = outer;
  hide();
  setWindowModality(Qt::NonModal);
  return modal_result_;
}

void Form::SetModalResult(int result) {
  modal_result_ = result;
  if (result != mrNone && modal_loop_) modal_loop_->quit();
}

void Form::SetBorderless(bool on) {
  // Changing a window flag makes Qt hide the widget, so the earlier visibility is read first and
  // restored afterwards.
  const bool shown = isVisible();
  setWindowFlag(Qt::FramelessWindowHint, on);
  if (shown) show();
}

void Form::SetStayOnTop(bool on) {
  const bool shown = isVisible();
  setWindowFlag(Qt::WindowStaysOnTopHint, on);
  if (shown) show();
}

void Form::SetTransparentColor(std::optional<TColor> color) {
  color_key_ = color;
  ApplyMask();
}

void Form::SetWindowRegion(const QRegion& region) {
  region_ = region;
  ApplyMask();
}

void Form::UpdateTransparency() { ApplyMask(); }

// The mask is region_ cut down to the pixels that differ from the colour key; an empty region_
// sets no limit of its own.
void Form::ApplyMask() {
  QRegion mask = region_;
  if (color_key_ && width() > 0 && height() > 0) {
    clearMask();  // grab the whole window
    // RGB32 gives each pixel an alpha of 0xFF, as rgb() does, so the comparison rests on colour
    // alone.
    const QImage img = grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRegion kept(QBitmap::fromImage(img.createMaskFromColor(to_qcolor(*color_key_).rgb(), Qt::MaskInColor)));  // set bits: the pixels kept
    mask = mask.isEmpty() ? kept : mask.intersected(kept);
  }
  if (mask.isEmpty())
    clearMask();
  else
    setMask(mask);
}

void Form::SyncPlatformWindow() {
  if (!hwnd_) return;
  const QRect g = geometry();
  SetWindowPos(hwnd_, nullptr, g.x(), g.y(), g.width(), g.height(),
               SWP_NOZORDER | SWP_NOACTIVATE | (isVisible() ? SWP_SHOWWINDOW : SWP_HIDEWINDOW));
}

void Form::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  SyncPlatformWindow();
  if (color_key_) ApplyMask();
  if (OnShow) OnShow();
}

void Form::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  SyncPlatformWindow();
  if (OnHide) OnHide();
}

void Form::closeEvent(QCloseEvent* e) {
  CloseAction action = CloseAction::caHide;
  if (OnClose) OnClose(action);
  switch (action) {
    case CloseAction::caNone:
      e->ignore();
      return;
    case CloseAction::caMinimize:
      e->ignore();
      showMinimized();
      return;
    case CloseAction::caFree:
      deleteLater();
      [[fallthrough]];
    case CloseAction::caHide:
      e->accept();
      // A result the handler chose stays; otherwise ShowModal returns mrCancel.
      if (modal_result_ == mrNone) SetModalResult(mrCancel);
      return;
  }
}

void Form::moveEvent(QMoveEvent* e) {
  QWidget::moveEvent(e);
  SyncPlatformWindow();
}

void Form::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  SyncPlatformWindow();
  if (color_key_) ApplyMask();
}

void Form::mousePressEvent(QMouseEvent* e) {
  // With the cursor at (310,220) and the form at (300,200) the offset is (10,20); dragging to
  // (350,260) then puts the form at (340,240).
  if (draggable_ && e->button() == Qt::LeftButton) drag_offset_ = e->globalPosition().toPoint() - pos();
  QWidget::mousePressEvent(e);
}

void Form::mouseMoveEvent(QMouseEvent* e) {
  if (draggable_ && (e->buttons() & Qt::LeftButton)) move(e->globalPosition().toPoint() - drag_offset_);
  QWidget::mouseMoveEvent(e);
}

bool Form::eventFilter(QObject* watched, QEvent* e) {
  // Only the first delivery of a key (to the focused widget of this form) is previewed.
  auto* target = watched->isWidgetType() ? static_cast<QWidget*>(watched) : nullptr;
  const bool first = target && (target == QApplication::focusWidget() || (!QApplication::focusWidget() && target == this));
  if (e->type() == QEvent::KeyPress && KeyPreview && OnKeyDown && first && target->window() == this) {
    auto* k = static_cast<QKeyEvent*>(e);
    WORD key = virtual_key_of(*k);
    if (key) {
      OnKeyDown(key, k->modifiers());
      // OnKeyDown can set key to 0 to swallow the event; keys without a code never get here, so 0
      // is unambiguous.
      if (key == 0) return true;
    }
  }
  return QWidget::eventFilter(watched, e);
}

// ---- Form timers ----

FormTimer::FormTimer() {
  hwnd_ = CreateWindow("TTimer", "", [this](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
    // A WM_TIMER queued before the timer was stopped can still arrive; the enabled_ test drops it.
    if (msg == WM_TIMER && enabled_ && OnTimer) OnTimer();
    return 0;
  });
}

FormTimer::~FormTimer() { DestroyWindow(hwnd_); }

void FormTimer::SetInterval(UINT ms) {
  interval_ = ms;
  Restart();
}

void FormTimer::SetEnabled(bool on) {
  enabled_ = on;
  Restart();
}

// Setting the same timer id again starts the count afresh, and an interval of 0 stops the timer
// even while enabled_ is true.
void FormTimer::Restart() {
  if (enabled_ && interval_ > 0)
    SetTimer(hwnd_, 1, interval_, nullptr);
  else
    KillTimer(hwnd_, 1);
}

}  // namespace gui
