/*
 * Builds two boxes of radio buttons whose ids are the page logic's command ids, so a click passes
 * to the logic without translation. The initial checks come from the logic too, and the form
 * itself keeps only a map from id to button.
 */
#include "page_widget.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QRadioButton>
#include <QVBoxLayout>

namespace tarn264 {

namespace {
struct ButtonText {
  int id;
  const char* text;
};
}  // namespace

C264PropertiesWidget::C264PropertiesWidget(C264PageLogic& logic, QWidget* parent) : QWidget(parent), logic_(logic) {
  setWindowTitle("H.264 Property");
  auto* layout = new QVBoxLayout(this);
  auto group = [&](const char* title, std::initializer_list<ButtonText> items, int checked) {
    auto* box = new QGroupBox(title, this);
    auto* inner = new QVBoxLayout(box);
    auto* buttons = new QButtonGroup(box);
    for (const ButtonText& b : items) {
      auto* r = new QRadioButton(b.text, box);
      buttons->addButton(r, b.id);
      inner->addWidget(r);
      buttons_[b.id] = r;
      if (b.id == checked) r->setChecked(true);
    }
    // idClicked reports clicks, not setChecked, so checking the initial button sends the logic no
    // command.
    QObject::connect(buttons, &QButtonGroup::idClicked, this, [this](int id) { logic_.Command(id); });
    layout->addWidget(box);
  };
  group("Decoding Mode", {{kIdMulticore, "multicore decoding"}, {kIdSinglecore, "singlecore decoding"}},
        logic_.DecodingButton());
  group("Deblock Mode",
        {{kIdDeblockFull, "Good Quality (Full)"},
         {kIdDeblockSlight, "Normal Quality (Slight)"},
         {kIdDeblockNone, "Speed Mode (None)"}},
        logic_.DeblockButton());
}

// Null for an id outside both groups; the button stays owned by the form.
QRadioButton* C264PropertiesWidget::Button(int id) const {
  auto it = buttons_.find(id);
  return it == buttons_.end() ? nullptr : it->second;
}

}  // namespace tarn264
