// "Copyright", the Keycatch filter's property page: the version, the maker's line and the
// filter family's name in three edit fields. Editing them marks the page changed, so the
// frame offers Apply; applying only clears the mark, as nothing on the page is stored.
#include "keycatch/copyright_page.h"

#include <QLineEdit>
#include <QVBoxLayout>

#include "qtpages/qt_property_page.h"

namespace keycatch {
namespace {

class CopyrightPage final : public qtpages::CQtPropertyPage {
 public:
  explicit CopyrightPage(IUnknown* outer)
      : CQtPropertyPage("Copyright Property Page", outer, u"Copyright", {300, 120}) {}

  HRESULT OnApplyChanges() override { return S_OK; }

 protected:
  QWidget* CreateForm(QWidget* parent) override {
    auto* form = new QWidget(parent);
    auto* layout = new QVBoxLayout(form);
    for (const auto& [id, text] : kCopyrightTexts) {
      auto* edit = WithId(new QLineEdit(QString::fromUtf8(text), form), id);
      edit->setMaxLength(kCopyrightTextMax);
      layout->addWidget(edit);
      QObject::connect(edit, &QLineEdit::textEdited, form, [this] { SetDirty(); });
    }
    layout->addStretch(1);
    return form;
  }
};

}  // namespace

CUnknown* CreateCopyrightPage(IUnknown* outer, HRESULT*) { return new CopyrightPage(outer); }

}  // namespace keycatch
