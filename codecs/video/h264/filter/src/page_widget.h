// The "H.264 Property" form: the decoding-mode and deblocking-mode radio groups over the page
// logic, which does everything else.
#pragma once

#include <QWidget>
#include <map>

#include "h264filter/page_logic.h"

class QRadioButton;

namespace tarn264 {

class C264PropertiesWidget final : public QWidget {
 public:
  // `logic` must be connected to a filter and outlive the form.
  explicit C264PropertiesWidget(C264PageLogic& logic, QWidget* parent = nullptr);
  QRadioButton* Button(int id) const;

 private:
  C264PageLogic& logic_;
  std::map<int, QRadioButton*> buttons_;
};

}  // namespace tarn264
