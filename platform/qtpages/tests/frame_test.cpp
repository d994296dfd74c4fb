// The property frame over pages registered in the process: tabs, the dirty state reaching
// Apply, what OK, Apply and Cancel write, pages without a Qt form, and the modal entry point.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTabWidget>
#include <string>
#include <vector>

#include "com/factory.h"
#include "qt_app.h"
#include "qtpages/property_frame.h"
#include "qtpages/qt_property_page.h"

// The object the pages edit: one switch, and a log of what the pages did to it.
struct ISwitch : IUnknown {
  virtual HRESULT Set(bool on) = 0;
  virtual bool Get() = 0;
};
VANTRA_DEFINE_IID(ISwitch, "D2492AA0-B1C0-4B66-BE17-D5C0B5F98610");

namespace {

using qtpages::PropertyFrame;

constexpr CLSID CLSID_SwitchPage = guid("EE9ED4AE-F410-434E-8E3A-2A5E79B4FCAE");
constexpr CLSID CLSID_PlainPage = guid("27F968F2-1096-41B3-B049-82672EC6B7BC");
constexpr CLSID CLSID_Unregistered = guid("FB8DB8E2-D34D-4EB4-9A95-7C3BB2653905");

// The switch itself.
class Switch final : public CUnknown, public ISwitch {
 public:
  Switch() : CUnknown("switch", nullptr) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_ISwitch) return GetInterface(static_cast<ISwitch*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT Set(bool on) override {
    // Logged before the failure check, so a refused write appears in the log too while `value`
    // keeps its old state.
    log.push_back(on ? "set 1" : "set 0");
    if (fail) return E_FAIL;
    value = on;
    return S_OK;
  }
  bool Get() override { return value; }

  bool value = false;
  bool fail = false;
  std::vector<std::string> log;
};

// Returns a borrowed pointer: the reference taken by QueryInterface is dropped when `s` goes out
// of scope, so the caller relies on the fixture to keep the switch alive. The downcast needs every
// ISwitch in these tests to be a Switch.
Switch* AsSwitch(IUnknown* unk) {
  ComPtr<ISwitch> s;
  unk->QueryInterface(IID_ISwitch, s.put_void());
  return static_cast<Switch*>(s.get());
}

// A page with a Qt form: one check box (id 1) that Apply writes to the switch.
class SwitchPage final : public qtpages::CQtPropertyPage {
 public:
  explicit SwitchPage(IUnknown* outer) : CQtPropertyPage("switch page", outer, u"Switch", {200, 100}) {}
  static CUnknown* Create(IUnknown* outer, HRESULT*) { return new SwitchPage(outer); }
  HRESULT OnConnect(IUnknown* unk) override {
    sw_ = AsSwitch(unk);
    return sw_ ? S_OK : E_NOINTERFACE;
  }
  HRESULT OnDisconnect() override {
    // Logged only while a switch is held, so a repeated disconnect adds no second entry.
    if (sw_) sw_->log.push_back("disconnect");
    sw_ = nullptr;
    return S_OK;
  }
  HRESULT OnApplyChanges() override { return sw_->Set(box_->isChecked()); }

 protected:
  QWidget* CreateForm(QWidget* parent) override {
    box_ = WithId(new QCheckBox("on", parent), 1);
    box_->setChecked(sw_->Get());
    // `clicked` fires on a user's click or on click(), not on setChecked, so filling the box from
    // the switch does not make the page dirty.
    QObject::connect(box_, &QCheckBox::clicked, box_, [this] { SetDirty(); });
    return box_;
  }

 private:
  Switch* sw_ = nullptr;
  QCheckBox* box_ = nullptr;
};

// A page of the platform's window layer, without a Qt form.
class PlainPage final : public CBasePropertyPage {
 public:
  explicit PlainPage(IUnknown* outer) : CBasePropertyPage("plain page", outer, u"Plain") {}
  static CUnknown* Create(IUnknown* outer, HRESULT*) { return new PlainPage(outer); }
  HRESULT OnConnect(IUnknown* unk) override {
    sw_ = AsSwitch(unk);
    return sw_ ? S_OK : E_NOINTERFACE;
  }
  HRESULT OnActivate() override {
    sw_->log.push_back("plain activate");
    return S_OK;
  }
  HRESULT OnDeactivate() override {
    sw_->log.push_back("plain deactivate");
    return S_OK;
  }

 private:
  Switch* sw_ = nullptr;
};

const CFactoryTemplate kPages[] = {
    {u"Switch", &CLSID_SwitchPage, SwitchPage::Create, nullptr, nullptr},
    {u"Plain", &CLSID_PlainPage, PlainPage::Create, nullptr, nullptr},
};

// Registers the page classes once for the whole suite and gives each test a fresh switch with an
// empty log.
class Frame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qtpages::test::App();
    // The 2 is the number of entries in kPages and must change along with the table.
    com::RegisterBuiltinClasses(kPages, 2);
  }
  void SetUp() override {
    sw_ = new Switch;
    // The fixture's own reference, given back in TearDown, keeps the switch alive past every frame
    // made in a test body, so the log can be read after a frame is gone.
    sw_->NonDelegatingAddRef();
    obj_ = static_cast<ISwitch*>(sw_);
  }
  void TearDown() override {
    obj_ = nullptr;
    sw_->NonDelegatingRelease();
  }
  // Finds the switch page's box by its control identifier, whichever tab it is on; null when that
  // page did not come up.
  QCheckBox* Box(PropertyFrame& f) { return f.findChild<QCheckBox*>("1"); }

  Switch* sw_ = nullptr;
  IUnknown* obj_ = nullptr;
};

TEST_F(Frame, OneTabPerPageTitledByThePage) {
  // The unregistered class stands in the middle to show that setup goes on after a failure: the
  // plain page takes tab 1 instead of tab 2.
  PropertyFrame f(nullptr, "Settings", {obj_}, {CLSID_SwitchPage, CLSID_Unregistered, CLSID_PlainPage});
  EXPECT_EQ(f.windowTitle(), "Settings");
  ASSERT_EQ(f.PageCount(), 2);  // the unregistered page is left out
  EXPECT_EQ(f.SetupResult(), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(f.Tabs()->count(), 2);
  EXPECT_EQ(f.Tabs()->tabText(0), "Switch");
  EXPECT_EQ(f.Tabs()->tabText(1), "Plain");
  ASSERT_TRUE(Box(f));
  // The switch page logs nothing when it connects or builds its form, so the plain page's entry is
  // the only one.
  EXPECT_EQ(sw_->log, std::vector<std::string>{"plain activate"});
  EXPECT_FALSE(f.ApplyButton()->isEnabled());
}

TEST_F(Frame, DirtyPageEnablesApplyWhichWritesAndCleans) {
  PropertyFrame f(nullptr, "Settings", {obj_}, {CLSID_SwitchPage});
  Box(f)->click();
  EXPECT_TRUE(f.ApplyButton()->isEnabled());
  EXPECT_EQ(f.Page(0)->IsPageDirty(), S_OK);
  EXPECT_FALSE(sw_->value);  // nothing written before Apply
  f.ApplyButton()->click();
  EXPECT_TRUE(sw_->value);
  EXPECT_EQ(f.Page(0)->IsPageDirty(), S_FALSE);
  EXPECT_FALSE(f.ApplyButton()->isEnabled());
  f.OkButton()->click();  // nothing dirty: nothing written again
  EXPECT_EQ(sw_->log, std::vector<std::string>{"set 1"});
  EXPECT_EQ(f.result(), QDialog::Accepted);
}

TEST_F(Frame, OkAppliesCancelWritesNothing) {
  {
    PropertyFrame f(nullptr, "Settings", {obj_}, {CLSID_SwitchPage});
    Box(f)->click();
    f.CancelButton()->click();
    EXPECT_EQ(f.result(), QDialog::Rejected);
  }
  EXPECT_FALSE(sw_->value);
  // The entry comes from the frame's destructor at the end of the block above; a write on Cancel
  // would show as "set 1" before it.
  EXPECT_EQ(sw_->log, std::vector<std::string>{"disconnect"});
  PropertyFrame f(nullptr, "Settings", {obj_}, {CLSID_SwitchPage});
  Box(f)->click();
  f.OkButton()->click();
  EXPECT_TRUE(sw_->value);
  EXPECT_EQ(f.result(), QDialog::Accepted);
}

TEST_F(Frame, FailedApplyKeepsTheFrameOpenAndThePageDirty) {
  sw_->fail = true;
  // The failing page is second, so with tab 0 selected before OK, a current index of 1 proves that
  // the frame switched to it.
  PropertyFrame f(nullptr, "Settings", {obj_}, {CLSID_PlainPage, CLSID_SwitchPage});
  // Shown without exec(), so the test keeps control and can tell by isVisible() whether OK closed
  // the dialog.
  f.show();
  Box(f)->click();
  f.Tabs()->setCurrentIndex(0);
  f.OkButton()->click();
  EXPECT_TRUE(f.isVisible());
  EXPECT_EQ(f.Tabs()->currentIndex(), 1);
  // The failed write leaves the page dirty, so Apply stays on and can be tried again below.
  EXPECT_TRUE(f.ApplyButton()->isEnabled());
  sw_->fail = false;
  f.ApplyButton()->click();
  EXPECT_TRUE(sw_->value);
  EXPECT_FALSE(f.ApplyButton()->isEnabled());
}

TEST_F(Frame, ClosingDeactivatesAndDisconnectsEveryPage) {
  {
    PropertyFrame f(nullptr, "Settings", {obj_}, {CLSID_PlainPage, CLSID_SwitchPage});
  }
  // Pages go down in tab order. PlainPage does not override OnDisconnect, so "disconnect" is
  // logged by the switch page alone.
  EXPECT_EQ(sw_->log, (std::vector<std::string>{"plain activate", "plain deactivate", "disconnect"}));
}

TEST_F(Frame, ModalEntryPoint) {
  CLSID pages[] = {CLSID_SwitchPage};
  IUnknown* objects[] = {obj_};
  bool seen = false;
  // Queued before the call below because that call blocks in the dialog's own event loop, which is
  // where the lambda runs; its click on OK ends the loop.
  qtpages::test::Soon([&] {
    auto* f = dynamic_cast<PropertyFrame*>(QApplication::activeModalWidget());
    ASSERT_TRUE(f);
    seen = f->windowTitle() == "Filter";
    f->findChild<QCheckBox*>("1")->click();
    f->OkButton()->click();
  });
  EXPECT_EQ(OleCreatePropertyFrame(nullptr, 10, 10, u"Filter", 1, objects, 1, pages), S_OK);
  // Shows that the lambda ran and met a frame with the caption passed in.
  EXPECT_TRUE(seen);
  EXPECT_TRUE(sw_->value);

  // No page that can be made: the frame is not shown.
  CLSID missing[] = {CLSID_Unregistered};
  // No click is queued for these two calls, so they must return before the dialog's modal loop
  // starts.
  EXPECT_EQ(OleCreatePropertyFrame(nullptr, 0, 0, u"Filter", 1, objects, 1, missing), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(OleCreatePropertyFrame(nullptr, 0, 0, u"Filter", 1, nullptr, 1, pages), E_POINTER);
}

}  // namespace
