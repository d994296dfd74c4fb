// Dragging a form by its background picture: a press stores the point, each move while the
// button is held moves the form by what the pointer travelled, the release ends it.
#pragma once

#include <QEvent>
#include <QMouseEvent>
#include <QObject>
#include <QWidget>
#include <functional>
#include <utility>

namespace cvtprogram {

class WindowDrag : public QObject {
 public:
  // `moved` runs after each move (the main window takes its docked programme window along).
  WindowDrag(QWidget* window, QWidget* background, std::function<void()> moved = {})
      : QObject(background), window_(window), moved_(std::move(moved)) {
    background->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    auto* m = static_cast<QMouseEvent*>(event);
    switch (event->type()) {
      case QEvent::MouseButtonPress:
        from_ = m->position().toPoint();
        dragging_ = true;
        return true;
      case QEvent::MouseMove:
        if (dragging_) {
          window_->move(window_->pos() + m->position().toPoint() - from_);
          if (moved_) moved_();
        }
        return true;
      case QEvent::MouseButtonRelease:
        dragging_ = false;
        return true;
      default: return false;
    }
  }

 private:
  QWidget* window_;
  std::function<void()> moved_;
  QPoint from_;
  bool dragging_ = false;
};

}  // namespace cvtprogram
