/*
 * Shows the channel dialog over a model that holds its rules. User changes go from the widgets
 * into the model, and Show() then copies the whole model back, so that one choice can change the
 * lists and enabled fields of the others. SetUp() prepares the model for a mode and has to run
 * before the dialog is shown.
 */
#include "shell/channel_dialog_form.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "shell/strings.h"

namespace vantra::shell {

TChControlForm::TChControlForm(IChannelOptions& options, TChManager& tuner, ChannelDialogFacts facts, QWidget* parent)
    : QDialog(parent), model_(options, tuner, facts) {
  resize(280, 225);
  auto* grid = new QGridLayout(this);
  RFCombo = new QComboBox;
  TypeCombo = new QComboBox;
  TypeCombo->addItems({"Digital TV", "Analog TV"});
  ModulCombo = new QComboBox;
  for (const auto& m : model_.ModulItems) ModulCombo->addItem(QString::fromStdString(m));
  StationEdit = new QLineEdit;
  const uint32_t labels[] = {59989, 59990, 59991, 59992};
  QWidget* fields[] = {RFCombo, TypeCombo, ModulCombo, StationEdit};
  // Labels and fields are paired by position, so the two arrays must keep the same order.
  for (int i = 0; i < 4; ++i) {
    grid->addWidget(new QLabel(QString::fromStdString(Text(labels[i]))), i, 0);
    grid->addWidget(fields[i], i, 1);
  }
  OkButton = new QPushButton(QString::fromStdString(Text(55080)));
  CancelButton = new QPushButton("Cancel");
  grid->addWidget(OkButton, 4, 0);
  grid->addWidget(CancelButton, 4, 1);
  connect(TypeCombo, &QComboBox::currentIndexChanged, this, [this](int i) {
    if (filling_) return;
    model_.TypeChange(i);
    Show();
  });
  connect(RFCombo, &QComboBox::currentIndexChanged, this, [this](int i) {
    if (filling_) return;
    model_.RfChange(i);
    Show();
  });
  connect(ModulCombo, &QComboBox::currentIndexChanged, this, [this](int i) {
    // Nothing else depends on the modulation here, so the index is stored without a redraw.
    if (!filling_) model_.ModulIndex = i;
  });
  // textEdited comes from typing and not from setText, so this needs no guard against Show().
  connect(StationEdit, &QLineEdit::textEdited, this, [this](const QString& t) { model_.StationText = t.toStdString(); });
  connect(OkButton, &QPushButton::clicked, this, [this] {
    // When the model refuses the entries, the dialog stays open.
    if (model_.Ok()) accept();
  });
  connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

void TChControlForm::SetUp(int mode) {
  model_.Show(mode);
  Show();
}

void TChControlForm::Show() {
  // Clearing and filling the combo boxes emits currentIndexChanged. Without this flag the handlers
  // would write those passing indexes into the model and call Show() again from within itself.
  filling_ = true;
  setWindowTitle(QString::fromStdString(model_.Caption));
  RFCombo->clear();
  for (const auto& r : model_.RfItems) RFCombo->addItem(QString::fromStdString(r));
  RFCombo->setCurrentIndex(model_.RfIndex);
  TypeCombo->setCurrentIndex(model_.TypeIndex);
  ModulCombo->setCurrentIndex(model_.ModulIndex);
  StationEdit->setText(QString::fromStdString(model_.StationText));
  RFCombo->setEnabled(model_.RfEnabled);
  TypeCombo->setEnabled(model_.TypeEnabled);
  ModulCombo->setEnabled(model_.ModulEnabled);
  StationEdit->setEnabled(model_.StationEnabled);
  filling_ = false;
}

}  // namespace vantra::shell
