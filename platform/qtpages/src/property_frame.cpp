/*
 * Builds one tab per property page, lets the pages' dirty notices enable the Apply button, and
 * takes the pages down again when the dialog is destroyed. Each page is given a reference-counted
 * site that points back to the frame, so the frame detaches the site before dropping its own
 * reference. A page is set up in the order site, objects, activation, and taken down in the order
 * deactivation, objects, site. OleCreatePropertyFrame wraps the dialog in a modal run.
 */
#include "qtpages/property_frame.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "qtpages/qt_property_page.h"

namespace qtpages {

// The frame's side of one page: status changes go to the frame while it lives.
class PageSite final : public IPropertyPageSite {
 public:
  PageSite(PropertyFrame* frame, LCID lcid) : frame_(frame), lcid_(lcid) {}
  // A page may hold the site longer than the frame lives; after this call its status changes still
  // get S_OK but no longer reach the dialog.
  void Detach() { frame_ = nullptr; }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPropertyPageSite) {
      *ppv = static_cast<IPropertyPageSite*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++ref_; }
  ULONG Release() override {
    ULONG n = --ref_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT OnStatusChange(DWORD flags) override {
    if (frame_) frame_->OnPageStatus(flags);
    return S_OK;
  }
  HRESULT GetLocaleID(LCID* lcid) override {
    if (!lcid) return E_POINTER;
    *lcid = lcid_;
    return S_OK;
  }
  HRESULT GetPageContainer(IUnknown** unk) override {
    if (unk) *unk = nullptr;
    return E_NOTIMPL;
  }
  HRESULT TranslateAccelerator(MSG*) override { return S_FALSE; }

 private:
  PropertyFrame* frame_;
  LCID lcid_;
  // The count starts at 1 for the frame's own reference, released in Teardown or on a failed setup
  // step.
  ULONG ref_ = 1;
};

namespace {

QString FromWide(const WCHAR* s) {
  return s ? QString::fromUtf16(s) : QString();
}

// Copies the title before freeing the strings that GetPageInfo handed over. On failure the title
// is empty and `*size` keeps what the caller put there.
std::u16string TitleOf(IPropertyPage* page, SIZE* size) {
  PROPPAGEINFO info{};
  std::u16string title;
  if (SUCCEEDED(page->GetPageInfo(&info))) {
    if (info.pszTitle) title = info.pszTitle;
    *size = info.size;
    CoTaskMemFree(info.pszTitle);
    CoTaskMemFree(info.pszDocString);
    CoTaskMemFree(info.pszHelpFile);
  }
  return title;
}

}  // namespace

PropertyFrame::PropertyFrame(QWidget* owner, const QString& caption, std::vector<IUnknown*> objects,
                             const std::vector<CLSID>& pages, LCID lcid)
    : QDialog(owner), objects_(std::move(objects)) {
  setWindowTitle(caption);
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  layout->addWidget(tabs_);
  buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
  layout->addWidget(buttons_);
  ApplyButton()->setEnabled(false);
  // The dialog closes only when every dirty page was applied; a failure leaves it open on the
  // failing page's tab.
  connect(OkButton(), &QPushButton::clicked, this, [this] {
    if (SUCCEEDED(ApplyAll())) accept();
  });
  connect(CancelButton(), &QPushButton::clicked, this, &QDialog::reject);
  connect(ApplyButton(), &QPushButton::clicked, this, [this] { ApplyAll(); });

  for (const CLSID& clsid : pages) {
    auto fail = [this](HRESULT hr) {
      if (SUCCEEDED(setup_hr_)) setup_hr_ = hr;
    };
    Entry e;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, e.page);
    if (FAILED(hr)) {
      fail(hr);
      continue;
    }
    e.site = new PageSite(this, lcid);
    e.page->SetPageSite(e.site);
    hr = e.page->SetObjects(static_cast<ULONG>(objects_.size()), objects_.data());
    if (FAILED(hr)) {
      fail(hr);
      e.page->SetPageSite(nullptr);
      e.site->Detach();
      e.site->Release();
      continue;
    }
    SIZE size{};
    QString title = FromWide(TitleOf(e.page.get(), &size).c_str());
    auto* tab = new QWidget;
    auto* tab_layout = new QVBoxLayout(tab);
    tab_layout->setContentsMargins(0, 0, 0, 0);
    ComPtr<IQtPropertyPage> qt;
    QWidget* form = nullptr;
    if (SUCCEEDED(e.page->QueryInterface(IID_IQtPropertyPage, qt.put_void()))) {
      hr = qt->ActivateForm(tab, &form);
    } else {
      // A page without a Qt form still runs its logic; its tab says so.
      RECT rect{0, 0, size.cx, size.cy};
      hr = e.page->Activate(nullptr, &rect, TRUE);
      if (SUCCEEDED(hr)) form = new QLabel(tr("This page has no form."), tab);
    }
    if (FAILED(hr) || !form) {
      fail(FAILED(hr) ? hr : E_FAIL);
      // The tab is not in `tabs_` yet and has no parent, so it must be deleted here, along with
      // any child made in it.
      delete tab;
      e.page->SetObjects(0, nullptr);
      e.page->SetPageSite(nullptr);
      e.site->Detach();
      e.site->Release();
      continue;
    }
    e.active = true;
    tab_layout->addWidget(form);
    // A page size of 2000 by 100 gives a minimum of 1024 by 100; a size with a zero side sets no
    // minimum.
    if (size.cx > 0 && size.cy > 0) form->setMinimumSize(std::min<int>(size.cx, 1024), std::min<int>(size.cy, 768));
    tabs_->addTab(tab, title);
    pages_.push_back(std::move(e));
  }
  // Asks the pages that were kept, because a notice sent during setup may have enabled Apply for a
  // page that was then dropped.
  UpdateApply();
}

// Runs before QDialog deletes its child widgets, so each page destroys its own form while the tab
// around it still exists.
PropertyFrame::~PropertyFrame() { Teardown(); }

void PropertyFrame::Teardown() {
  for (Entry& e : pages_) {
    // Deactivation comes first because a page's OnDeactivate may still use its objects and site.
    if (e.active) e.page->Deactivate();
    e.active = false;
    e.page->SetObjects(0, nullptr);
    e.page->SetPageSite(nullptr);
    e.site->Detach();
    e.site->Release();
    e.site = nullptr;
  }
  pages_.clear();
}

IPropertyPage* PropertyFrame::Page(int i) const {
  return i >= 0 && i < PageCount() ? pages_[static_cast<size_t>(i)].page.get() : nullptr;
}

QPushButton* PropertyFrame::OkButton() const { return buttons_->button(QDialogButtonBox::Ok); }
QPushButton* PropertyFrame::CancelButton() const { return buttons_->button(QDialogButtonBox::Cancel); }
QPushButton* PropertyFrame::ApplyButton() const { return buttons_->button(QDialogButtonBox::Apply); }

HRESULT PropertyFrame::ApplyAll() {
  for (int i = 0; i < PageCount(); ++i) {
    IPropertyPage* page = pages_[static_cast<size_t>(i)].page.get();
    // S_FALSE means clean but is a success code too, so the test is against S_OK and not
    // SUCCEEDED.
    if (page->IsPageDirty() != S_OK) continue;
    HRESULT hr = page->Apply();
    // Pages before the failing one stay written and those after it are not tried: if the second of
    // three dirty pages fails, the first is applied and the third stays dirty.
    if (FAILED(hr)) {
      tabs_->setCurrentIndex(i);
      UpdateApply();
      return hr;
    }
  }
  UpdateApply();
  return S_OK;
}

void PropertyFrame::OnPageStatus(DWORD flags) {
  if (flags & PROPPAGESTATUS_DIRTY) ApplyButton()->setEnabled(true);
}

// Recomputes the button from every page, since one page becoming clean says nothing about the
// others; OnPageStatus only ever turns it on.
void PropertyFrame::UpdateApply() {
  bool dirty = false;
  for (const Entry& e : pages_) dirty = dirty || e.page->IsPageDirty() == S_OK;
  ApplyButton()->setEnabled(dirty);
}

}  // namespace qtpages

HRESULT OleCreatePropertyFrame(QWidget* owner, UINT x, UINT y, LPCOLESTR caption, ULONG cObjects, IUnknown** objects,
                               ULONG cPages, const CLSID* pages, LCID lcid, DWORD, void*) {
  if ((cObjects && !objects) || (cPages && !pages)) return E_POINTER;
  // The check above lets a null array through only with a count of zero, which makes an empty
  // range here.
  std::vector<IUnknown*> objs(objects, objects + cObjects);
  std::vector<CLSID> ids(pages, pages + cPages);
  qtpages::PropertyFrame frame(owner, caption ? QString::fromUtf16(caption) : QString(), objs, ids, lcid);
  if (cPages && frame.PageCount() == 0) return FAILED(frame.SetupResult()) ? frame.SetupResult() : E_FAIL;
  QPoint at(static_cast<int>(x), static_cast<int>(y));
  // With the owner's top left at (300, 200) on the screen, (10, 10) puts the frame at (310, 210);
  // without an owner, x and y are screen coordinates.
  frame.move(owner ? owner->mapToGlobal(at) : at);
  frame.exec();
  return S_OK;
}
