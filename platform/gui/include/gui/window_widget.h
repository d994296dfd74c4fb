// A widget that shows a platform window's pixel store: the engine is handed Handle() and
// draws into it (GetDC, then InvalidateRect); the widget keeps the platform window's size
// and visibility in step with its own and repaints when the window is invalidated.
#pragma once

#include <QWidget>
#include <string>

#include "win/window.h"

namespace gui {

class PlatformWindowWidget : public QWidget {
 public:
  explicit PlatformWindowWidget(QWidget* parent = nullptr, const std::string& class_name = "VideoRenderer",
                                const std::string& caption = "ActiveMovie Window");
  ~PlatformWindowWidget() override;

  HWND Handle() const { return hwnd_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  HWND hwnd_ = nullptr;
};

}  // namespace gui
