// The recording options dialog as the guide's table view asks it: the options of a cell's
// reservation (keep period, repeat, quality) from `TRecordForm` in its reservation layout,
// shown modally below the pop-up box that asked. OK answers the chosen triple, Remove (only
// for a reservation that exists) removes it, Cancel changes nothing.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "gui/form.h"
#include "guide/table_view.h"
#include "reserveforms/forms.h"

namespace vantra::guide {

class TRecordOptionsDialog final : public IRecordingOptions {
 public:
  // `now`: the present, for the repeat entries a start allows; `default_quality`: the preset a
  // new reservation starts with.
  TRecordOptionsDialog(std::function<schedule::TDateTime()> now, int default_quality = 6, QWidget* owner = nullptr);
  ~TRecordOptionsDialog() override;

  Result Ask(const TableCell& cell, bool watch, schedule::Attribute& attribute) override;

  // The box the dialog opens below (null: the screen's top-left).
  void SetAnchor(QWidget* anchor) { anchor_ = anchor; }
  // The skin the dialog's buttons take their strips from (null: plain faces).
  void SetSkin(HMODULE skin) { skin_ = skin; }
  // Shows the dialog and answers its modal result; tests drive the dialog through it.
  std::function<int(reserve::TRecordForm&)> RunModal;
  reserve::TRecordForm& form();

 private:
  std::function<schedule::TDateTime()> now_;
  int default_quality_;
  QWidget* owner_;
  QWidget* anchor_ = nullptr;
  HMODULE skin_ = nullptr;
  std::unique_ptr<reserve::TRecordForm> form_;
};

}  // namespace vantra::guide
