/*
 * Asks for the options of a recording or a scheduled watch in one modal form that is created on
 * first use and refilled for each question, and turns the way it closed into Ok, Remove or Cancel.
 */
#include "forms/record_options_dialog.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>

#include "reserve/record_options.h"

namespace vantra::guide {

TRecordOptionsDialog::TRecordOptionsDialog(std::function<schedule::TDateTime()> now, int default_quality,
                                           QWidget* owner)
    : now_(std::move(now)), default_quality_(default_quality), owner_(owner) {
  // Kept as a replaceable function, so a caller can answer the form without a modal loop.
  RunModal = [](reserve::TRecordForm& f) { return f.ShowModal(); };
}

TRecordOptionsDialog::~TRecordOptionsDialog() = default;

reserve::TRecordForm& TRecordOptionsDialog::form() {
  if (!form_) {
    form_ = std::make_unique<reserve::TRecordForm>(owner_);
    form_->LoadSkin(skin_);
  }
  return *form_;
}

IRecordingOptions::Result TRecordOptionsDialog::Ask(const TableCell& cell, bool watch, schedule::Attribute& attribute) {
  reserve::TRecordForm& f = form();
  // Below the box, moved up to stay 16 pixels above the screen's bottom.
  int left = 0, top = 0;
  if (anchor_) {
    const QPoint at = anchor_->mapToGlobal(QPoint(0, anchor_->height()));
    left = at.x(), top = at.y();
    if (const QScreen* screen = QGuiApplication::primaryScreen())
      top = std::min(top, screen->geometry().bottom() - 16 - f.height());
  }
  f.ChangeToReserveRecord(left, std::max(0, top));
  // A reservation shows its own stored options; a new one the default quality, kept for good,
  // once.
  const int triple = cell.item.attribute != 0 ? reserve::AttributeToTriple(attribute)
                                              : reserve::MakeTriple(default_quality_, 0, 0);
  // A watch is given a length of one minute: for a film from 21:00 to 22:30 the form gets 21:00 to
  // 21:01.
  const schedule::TDateTime end = watch ? cell.start + schedule::kOneMinute : cell.end;
  f.Fill(cell.item.title, cell.channel, cell.start, end, now_(), triple);
  // Both states are set on every call, since the form still carries those of the previous
  // question.
  f.KeepDurationCombo->setEnabled(!watch);
  f.SetRemovable(cell.item.attribute != 0);
  // The caller's attribute is written only on Ok; any result other than Ok or Abort counts as
  // Cancel.
  switch (RunModal(f)) {
    case gui::mrOk:
      attribute = reserve::TripleToAttribute(f.Triple());
      return Result::Ok;
    case gui::mrAbort:
      return Result::Remove;
    default:
      return Result::Cancel;
  }
}

}  // namespace vantra::guide
