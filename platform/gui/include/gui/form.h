// The base of the programs' forms: a top-level Qt widget that owns a platform window with
// its (class, caption), so engine threads and other programs post and send to it, plus what
// the forms rely on of their original toolkit: owner tree, ModalResult with nested modal
// loops, OnShow/OnHide/OnClose, key preview, borderless, stay-on-top, draggable and
// colour-key transparent windows, window regions. Form timers (`FormTimer`) run on the
// platform clock through the window queue, so tests drive them with the virtual clock.
#pragma once

#include <QRegion>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "gui/vcl.h"
#include "win/window.h"

class QEventLoop;

namespace gui {

// Modal results as the original toolkit numbers them.
constexpr int mrNone = 0;
constexpr int mrOk = 1;
constexpr int mrCancel = 2;
constexpr int mrAbort = 3;
constexpr int mrRetry = 4;
constexpr int mrIgnore = 5;
constexpr int mrYes = 6;
constexpr int mrNo = 7;

enum class CloseAction { caNone, caHide, caFree, caMinimize };

// Called for every form's platform window once it exists and once before it dies, so the
// cross-process layer can publish (class, caption) to other programs and withdraw it.
struct WindowPublisher {
  std::function<void(HWND, const std::string& class_name, const std::string& caption)> publish;
  std::function<void(HWND)> withdraw;
};
// Installs the publisher (empty: none); returns the previous one. Set it before forms exist.
WindowPublisher set_window_publisher(WindowPublisher publisher);

class Form : public QWidget {
 public:
  // A top-level form; `owner` (a form or null) stays above its owned forms' owner and takes
  // them down with it.
  Form(const std::string& class_name, const std::string& caption, QWidget* owner = nullptr);
  ~Form() override;

  HWND Handle() const { return hwnd_; }
  const std::string& ClassName() const { return class_name_; }
  const std::string& Caption() const { return caption_; }

  // The form's window procedure: the handler set for the message if any, else WM_CLOSE
  // closes the form and everything else answers 0.
  virtual LRESULT WndProc(UINT msg, WPARAM wparam, LPARAM lparam);
  using MessageHandler = std::function<LRESULT(WPARAM, LPARAM)>;
  void SetMessageHandler(UINT msg, MessageHandler handler);

  // Shows the form modally and runs a nested loop until ModalResult becomes non-zero (or
  // the form closes: mrCancel); returns it.
  int ShowModal();
  int ModalResult() const { return modal_result_; }
  void SetModalResult(int result);

  std::function<void()> OnShow;
  std::function<void()> OnHide;
  std::function<void(CloseAction&)> OnClose;  // the action starts as caHide
  // With key preview, key presses reach OnKeyDown before the focused control; setting
  // `key` to 0 keeps them from it.
  bool KeyPreview = false;
  std::function<void(WORD& key, Qt::KeyboardModifiers shift)> OnKeyDown;

  void SetBorderless(bool on);
  void SetStayOnTop(bool on);
  // Dragging anywhere on the form (not on a control taking the mouse) moves it.
  void SetDraggable(bool on) { draggable_ = on; }
  // Pixels of this colour (0x00BBGGRR, e.g. 0x212121 or 0x100010) are see-through, as
  // a colour-key transparent window; nullopt turns it off.
  void SetTransparentColor(std::optional<TColor> color);
  // The window's visible outline (empty region: the whole window).
  void SetWindowRegion(const QRegion& region);

  // Re-applies the colour key after the form's looks changed.
  void UpdateTransparency();

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void moveEvent(QMoveEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void SyncPlatformWindow();
  void ApplyMask();

  std::string class_name_;
  std::string caption_;
  HWND hwnd_ = nullptr;
  std::map<UINT, MessageHandler> handlers_;
  int modal_result_ = mrNone;
  QEventLoop* modal_loop_ = nullptr;
  bool draggable_ = false;
  QPoint drag_offset_;
  std::optional<TColor> color_key_;
  QRegion region_;
};

// A form timer: OnTimer every Interval milliseconds of the platform clock while Enabled,
// through the GUI thread's window queue, so it fires inside modal loops and message boxes;
// periods missed while a handler ran give one call, not many. Create and use it on the GUI
// thread.
class FormTimer {
 public:
  FormTimer();
  ~FormTimer();
  FormTimer(const FormTimer&) = delete;
  FormTimer& operator=(const FormTimer&) = delete;

  UINT Interval() const { return interval_; }
  void SetInterval(UINT ms);  // restarts the period when enabled
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool on);
  std::function<void()> OnTimer;

 private:
  void Restart();
  HWND hwnd_ = nullptr;
  UINT interval_ = 1000;
  bool enabled_ = false;
};

}  // namespace gui
