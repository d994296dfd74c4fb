// "Velmo OskaPump Property", the push source's page: the file being played, and a button
// that picks another ".tp" file and hands it to the filter at once.
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <optional>

#include "filter_pages.h"
#include "pump/property_page.h"
#include "qtpages/qt_property_page.h"

namespace qtpages {
namespace {

// This page works without Apply: a chosen file goes to the filter inside the button's handler, and
// the page is not marked dirty. The exchange with the filter is left to pump::PumpPage, and this
// class adds the form.
class PumpPropertyPage final : public CQtPropertyPage {
 public:
  explicit PumpPropertyPage(IUnknown* outer)
      : CQtPropertyPage("Velmo OskaPump Property", outer, u"Velmo OskaPump Property", {360, 80}) {}

  HRESULT OnConnect(IUnknown* unk) override {
    ComPtr<IPump> pump;
    if (FAILED(unk->QueryInterface(IID_IPump, pump.put_void()))) return E_NOINTERFACE;
    pump_ = pump;
    // The logic gets a raw pointer, so pump_ must be set first and hold the interface for as long
    // as logic_ exists.
    logic_.emplace(pump_.get());
    return S_OK;
  }
  HRESULT OnDisconnect() override {
    if (!pump_) return E_UNEXPECTED;
    // The logic goes before the interface it points to.
    logic_.reset();
    pump_.reset();
    return S_OK;
  }

 protected:
  QWidget* CreateForm(QWidget* parent) override {
    if (!logic_) return nullptr;
    auto* form = new QWidget(parent);
    auto* layout = new QHBoxLayout(form);
    auto* name = WithId(new QLineEdit(QString::fromStdString(logic_->Activate()), form), kIdPumpFileName);
    name->setReadOnly(true);
    auto* browse = WithId(new QPushButton("...", form), kIdPumpBrowse);
    layout->addWidget(name, 1);
    layout->addWidget(browse);
    QObject::connect(browse, &QPushButton::clicked, form, [this, form, name] {
      QFileDialog dialog(form, QString(), QString(),
                         QString("%1 (%2)").arg(pump::PumpPage::kFilterText, pump::PumpPage::kFilterPattern));
      dialog.setFileMode(QFileDialog::ExistingFile);
      dialog.setAcceptMode(QFileDialog::AcceptOpen);
      // A cancelled dialog changes neither the filter nor the field, and the empty check keeps
      // first() off an empty list.
      if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
      QString path = dialog.selectedFiles().first();
      // The field follows only when Choose succeeds, so a refused file is not shown as the current
      // one.
      if (logic_->Choose(path.toStdString())) name->setText(path);
    });
    return form;
  }

 private:
  ComPtr<IPump> pump_;
  std::optional<pump::PumpPage> logic_;
};

}  // namespace

CUnknown* CreatePumpPage(IUnknown* outer, HRESULT*) { return new PumpPropertyPage(outer); }

}  // namespace qtpages
