/*
 * Builds the dialog from the country table and passes the selected row's text to the registry
 * writer when OK is clicked.
 */
#include "country_form.h"

#include <QLabel>
#include <QVBoxLayout>

#include "terrapick/country.h"
#include "win/debug.h"

namespace vantra::terrapick {

CountryForm::CountryForm(WORD language_id) : gui::Form("TCountryForm", "Country") {
  setWindowTitle("Country");
  setFixedSize(238, 317);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("Select Country :", this));
  list_ = new QListWidget(this);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  for (const auto& c : CountryList()) list_->addItem(QString::fromUtf8(c.list_entry.data(), c.list_entry.size()));
  // Rows are added in table order, so the table position is also the row number.
  list_->setCurrentRow(InitialEntry(language_id));
  layout->addWidget(list_);
  ok_ = new QPushButton("OK", this);
  layout->addWidget(ok_);
  connect(ok_, &QPushButton::clicked, this, [this] { OKButtonClick(); });
}

void CountryForm::OKButtonClick() {
  const auto selected = list_->selectedItems();
  if (!selected.isEmpty()) {
    // A failed write closes the program all the same; the reason goes to the debug log.
    std::string error;
    // The text handed back has to equal the table's entry, as it does here because the row was
    // filled from it.
    if (!WriteCountry(selected.front()->text().toStdString(), &error))
      OutputDebugStringA(("Terrapick: " + error).c_str());
  }
  close();
}

}  // namespace vantra::terrapick
