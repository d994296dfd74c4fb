// The property frame: a modal Qt dialog with one tab per property page of a set of objects
// (usually one filter), and OK, Cancel and Apply. Pages are created by class identifier;
// a page that tells its site it is dirty enables Apply; Apply and OK apply every dirty page,
// Cancel applies nothing.
#pragma once

#include <QDialog>
#include <vector>

#include "com/com.h"
#include "dshow/proppage.h"

class QDialogButtonBox;
class QPushButton;
class QTabWidget;

namespace qtpages {

class PageSite;

class PropertyFrame final : public QDialog {
 public:
  // Creates the pages (those that cannot be created are left out), connects them to the
  // objects and activates them, each in its own tab titled with the page's title.
  PropertyFrame(QWidget* owner, const QString& caption, std::vector<IUnknown*> objects,
                const std::vector<CLSID>& pages, LCID lcid = 0);
  ~PropertyFrame() override;

  // The first failure met while setting the pages up, S_OK when every page came up.
  HRESULT SetupResult() const { return setup_hr_; }
  int PageCount() const { return static_cast<int>(pages_.size()); }
  IPropertyPage* Page(int i) const;
  QTabWidget* Tabs() const { return tabs_; }
  QPushButton* OkButton() const;
  QPushButton* CancelButton() const;
  QPushButton* ApplyButton() const;

  // Applies every dirty page; on a failure shows that page's tab and returns its result.
  HRESULT ApplyAll();
  // Called by a page's site.
  void OnPageStatus(DWORD flags);

 private:
  struct Entry {
    ComPtr<IPropertyPage> page;
    PageSite* site = nullptr;
    bool active = false;
  };
  void Teardown();
  void UpdateApply();

  std::vector<IUnknown*> objects_;
  std::vector<Entry> pages_;
  QTabWidget* tabs_ = nullptr;
  QDialogButtonBox* buttons_ = nullptr;
  HRESULT setup_hr_ = S_OK;
};

}  // namespace qtpages

// Shows the property frame modally over `owner` at (x, y) from the owner's top left and
// returns when it is closed: S_OK after OK or Cancel, or the failure when no page could be
// created. The objects are passed to every page.
HRESULT OleCreatePropertyFrame(QWidget* owner, UINT x, UINT y, LPCOLESTR caption, ULONG cObjects, IUnknown** objects,
                               ULONG cPages, const CLSID* pages, LCID lcid = 0, DWORD reserved = 0,
                               void* reserved2 = nullptr);
