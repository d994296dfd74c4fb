// The on-screen display: a borderless, topmost window whose key colour is see-through, so
// only its outlined line of text shows, at the chosen one of five places, hidden again when
// its time is up.
#pragma once

#include <QTimer>
#include <string>

#include "gui/form.h"
#include "remote/profiles.h"

namespace vantra::remote {

class OsdForm : public gui::Form {
 public:
  explicit OsdForm(const ProfileStore& store);
  // Mode 0 shows `text` (hidden after the interval); mode 1 paints it over in the key colour.
  void Show(const std::string& text, int mode);
  void SetInterval(uint32_t ms) { interval_ = ms; }
  bool TimerRunning() const { return timer_.isActive(); }
  const std::string& Text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const ProfileStore& store_;
  QTimer timer_;
  std::string text_;
  uint32_t interval_ = 2000;
};

}  // namespace vantra::remote
