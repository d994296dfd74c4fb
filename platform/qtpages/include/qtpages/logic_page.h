// Property pages whose behaviour lives in a page-logic object kept apart from any window, so it
// can be tested without one. The logic class offers:
//   void SetDirtyNotify(std::function<void()>);  HRESULT Connect(IUnknown*);
//   HRESULT Disconnect();  HRESULT Apply();  bool Command(int id);
// and, for the button form, bool Checked(int id) const and bool Enabled(int id) const.
//
// CLogicPropertyPage forwards the page base's hooks to the logic and marks the page dirty when
// the logic says a choice changed; a dialog command (WM_COMMAND) reaches the logic as its
// control id. CLogicButtonForm is the Qt form of a page made of check boxes and radio groups:
// each control shows the logic's checked and enabled state and passes its click on as a command.
#pragma once

#include <QAbstractButton>
#include <QBoxLayout>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QWidget>
#include <initializer_list>
#include <map>
#include <new>

#include "qtpages/qt_property_page.h"

namespace qtpages {

template <class L>
class CLogicPropertyPage : public CQtPropertyPage {
 public:
  L& Logic() { return logic_; }

  HRESULT OnConnect(IUnknown* unknown) override { return logic_.Connect(unknown); }
  HRESULT OnDisconnect() override { return logic_.Disconnect(); }
  HRESULT OnDeactivate() override { return S_OK; }
  HRESULT OnApplyChanges() override { return logic_.Apply(); }
  LRESULT OnReceiveMessage(HWND, UINT msg, WPARAM wParam, LPARAM) override {
    constexpr UINT kWmInitDialog = 0x0110;
    if (msg == kWmInitDialog) return TRUE;
    if (msg == WM_COMMAND) {
      logic_.Command(static_cast<int>(wParam & 0xFFFF));
      return TRUE;
    }
    return FALSE;
  }

  // The class factory's entry for a page class `Page` with a constructor taking the outer unknown.
  template <class Page>
  static CUnknown* Create(IUnknown* outer, HRESULT* phr) {
    auto* p = new (std::nothrow) Page(outer);
    if (!p && phr) *phr = E_OUTOFMEMORY;
    return p;
  }

 protected:
  CLogicPropertyPage(const char* name, IUnknown* outer, const WCHAR* title, SIZE size)
      : CQtPropertyPage(name, outer, title, size) {
    logic_.SetDirtyNotify([this] { SetDirty(); });
  }

  L logic_;
};

template <class L>
class CLogicButtonForm : public QWidget {
 public:
  struct ButtonText {
    int id;
    const char* text;
  };

  // `logic` must be connected to a filter and outlive the form.
  CLogicButtonForm(L& logic, const char* title, QWidget* parent) : QWidget(parent), logic_(logic) {
    setWindowTitle(title);
  }

  QAbstractButton* Control(int id) const {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second;
  }

 protected:
  // Shows every control's state as the logic has it; called after each command and once the
  // form is built.
  void Refresh() {
    for (auto& [id, control] : controls_) {
      control->setChecked(logic_.Checked(id));
      control->setEnabled(logic_.Enabled(id));
    }
  }

  void AddCheckBox(QBoxLayout* layout, int id, const char* text) {
    auto* box = new QCheckBox(text, this);
    box->setObjectName(QString::number(id));
    controls_[id] = box;
    QObject::connect(box, &QCheckBox::clicked, this, [this, id] {
      logic_.Command(id);
      Refresh();
    });
    layout->addWidget(box);
  }

  // A titled radio group; `group_id` (0 for none) names the group box.
  void AddRadioGroup(QBoxLayout* layout, const char* title, int group_id, std::initializer_list<ButtonText> items) {
    auto* box = new QGroupBox(title, this);
    if (group_id) box->setObjectName(QString::number(group_id));
    auto* inner = new QVBoxLayout(box);
    auto* buttons = new QButtonGroup(box);
    for (const ButtonText& b : items) {
      auto* r = new QRadioButton(b.text, box);
      r->setObjectName(QString::number(b.id));
      buttons->addButton(r, b.id);
      inner->addWidget(r);
      controls_[b.id] = r;
    }
    QObject::connect(buttons, &QButtonGroup::idClicked, this, [this](int id) {
      logic_.Command(id);
      Refresh();
    });
    layout->addWidget(box);
  }

  L& logic_;

 private:
  std::map<int, QAbstractButton*> controls_;
};

}  // namespace qtpages
