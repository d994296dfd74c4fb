// The Keycatch filter names its "Copyright" page; in the property frame the page shows its
// three texts, an edit marks it changed (Apply offered), and Apply clears the mark.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include "com/factory.h"
#include "dshow/base.h"
#include "keycatch/copyright_page.h"
#include "keycatch/keycatch.h"
#include "keycatch/keycatch_filter.h"
#include "qt_app.h"
#include "qtpages/property_frame.h"
#include "qtpages/qt_property_page.h"

TEST(CopyrightPage, ShowsItsTextsAndOnlyAnEditMakesItDirty) {
  qtpages::test::App();
  HRESULT hr = S_OK;
  CUnknown* made = keycatch::CreateKeycatchFilter(nullptr, &hr);
  ASSERT_TRUE(made && SUCCEEDED(hr));
  ComPtr<IBaseFilter> filter;
  // The maker hands back a bare CUnknown; this query gives the ComPtr its reference, and the
  // filter lives by it from here on.
  made->NonDelegatingQueryInterface(iid_of<IBaseFilter>, filter.put_void());
  ASSERT_TRUE(filter);
  ComPtr<ISpecifyPropertyPages> spp;
  ASSERT_EQ(filter->QueryInterface(IID_ISpecifyPropertyPages, spp.put_void()), S_OK);
  CAUUID ids{};
  ASSERT_EQ(spp->GetPages(&ids), S_OK);
  ASSERT_EQ(ids.cElems, 1u);
  EXPECT_EQ(ids.pElems[0], CLSID_CopyrightPropertyPage);
  // GetPages allocated the array with the task allocator and the caller owns it.
  CoTaskMemFree(ids.pElems);

  static const CFactoryTemplate kPage[] = {
      {u"Copyright Property Page", &CLSID_CopyrightPropertyPage, keycatch::CreateCopyrightPage, nullptr, nullptr}};
  // The frame gets only a class identifier, so the page's maker must be registered before the
  // frame is built.
  ASSERT_EQ(com::RegisterBuiltinClasses(kPage, 1), S_OK);
  {
    // The inner block destroys the frame, and the page with it, before the class is unregistered
    // below.
    qtpages::PropertyFrame frame(nullptr, "Velmo Remokey Capture", {filter.get()}, {CLSID_CopyrightPropertyPage});
    ASSERT_EQ(frame.SetupResult(), S_OK);
    ASSERT_EQ(frame.PageCount(), 1);
    EXPECT_EQ(frame.Tabs()->tabText(0), "Copyright");
    for (const auto& [id, text] : keycatch::kCopyrightTexts) {
      auto* edit = qtpages::FindControl<QLineEdit>(&frame, id);
      ASSERT_TRUE(edit) << id;
      EXPECT_EQ(edit->text(), QString::fromUtf8(text));
    }
    // Texts given to the QLineEdit constructor do not emit textEdited, the one signal connected to
    // SetDirty, so a freshly filled page is still unchanged.
    EXPECT_EQ(frame.Page(0)->IsPageDirty(), S_FALSE);
    EXPECT_FALSE(frame.ApplyButton()->isEnabled());
    auto* version = qtpages::FindControl<QLineEdit>(&frame, 1027);
    version->setFocus();
    version->insert("x");  // as typed: textEdited
    EXPECT_EQ(frame.Page(0)->IsPageDirty(), S_OK);
    EXPECT_TRUE(frame.ApplyButton()->isEnabled());
    // Apply ends in OnApplyChanges, which stores nothing and answers S_OK, so only the mark goes.
    frame.ApplyButton()->click();
    EXPECT_EQ(frame.Page(0)->IsPageDirty(), S_FALSE);
  }
  com::UnregisterBuiltinClass(CLSID_CopyrightPropertyPage);
}
