// The country dialog: the list with the language's entry selected and OK, which records the
// selection and closes the form.
#pragma once

#include <QListWidget>
#include <QPushButton>

#include "gui/form.h"

namespace vantra::terrapick {

class CountryForm : public gui::Form {
 public:
  explicit CountryForm(WORD language_id);
  QListWidget* list() { return list_; }
  QPushButton* ok() { return ok_; }
  void OKButtonClick();

 private:
  QListWidget* list_;
  QPushButton* ok_;
};

}  // namespace vantra::terrapick
