// The "Decode Option" page object as a property frame drives it (site told of changes, Apply,
// window commands) and its Qt form: the check box and radio groups show the filter's settings
// and a click on "use DXVA" enables or disables the FourCC and display groups.
#include <QAbstractButton>
#include <QApplication>
#include <gtest/gtest.h>

#include <map>

#include "com/com.h"
#include "properties_page.h"
#include "qtpages/counting_site.h"

namespace {

class FakeFilter final : public IVideoDec {
 public:
  std::map<int32_t, int32_t> values{{0, 1}, {1, 0}, {2, 2}, {3, 0}};
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = riid == IID_IVideoDec ? static_cast<IVideoDec*>(this) : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetValue(int32_t index, int32_t* value) override {
    // An unknown index leaves the caller's variable as it was and still returns S_OK; the count
    // check keeps operator[] from inserting a zero entry.
    if (values.count(index)) *value = values[index];
    return S_OK;
  }
  HRESULT SetValue(int32_t index, const int32_t* value) override {
    values[index] = *value;
    return S_OK;
  }
};

TEST(DtvPropertyPage, SiteSeesChangesAndApplyWrites) {
  qtpages::CountingPageSite site;
  HRESULT hr = S_OK;
  auto* page = static_cast<dtv::CDtvProperties*>(dtv::CDtvProperties::CreateInstance(nullptr, &hr));
  ComPtr<IPropertyPage> pp;
  ASSERT_EQ(page->NonDelegatingQueryInterface(IID_IPropertyPage, pp.put_void()), S_OK);
  FakeFilter filter;
  IUnknown* objects[] = {&filter};
  ASSERT_EQ(pp->SetPageSite(&site), S_OK);
  ASSERT_EQ(pp->SetObjects(1, objects), S_OK);
  EXPECT_EQ(page->OnReceiveMessage(nullptr, 0x0110, 0, 0), TRUE);
  EXPECT_EQ(page->OnReceiveMessage(nullptr, WM_COMMAND, dtv::kIdCodecH264, 0), TRUE);
  EXPECT_EQ(page->OnReceiveMessage(nullptr, WM_COMMAND, dtv::kIdDisplayQuarter, 0), TRUE);
  // One notification per command: neither attaching the filter nor the first message counts as a
  // change.
  EXPECT_EQ(site.changes, 2);
  EXPECT_EQ(pp->IsPageDirty(), S_OK);
  EXPECT_EQ(pp->Apply(), S_OK);
  // Index 0 went from 1 to 2 through the codec command, index 3 from 0 to 2 through the display
  // command.
  EXPECT_EQ(filter.values[0], 2);
  EXPECT_EQ(filter.values[3], 2);
  EXPECT_EQ(page->OnReceiveMessage(nullptr, 0x0200, 0, 0), FALSE);
  PROPPAGEINFO info{};
  ASSERT_EQ(pp->GetPageInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.pszTitle), u"Decode Option");
  // The title string belongs to the caller, so it is freed here, after the comparison.
  dshow::TaskMemFree(info.pszTitle);
  // Locals are destroyed in reverse order, the filter before the page pointer, so the page has to
  // let go of the filter first.
  EXPECT_EQ(pp->SetObjects(0, nullptr), S_OK);
  pp->SetPageSite(nullptr);
}

TEST(DtvPageForm, ControlsFollowTheSettings) {
  // Qt picks its platform plugin when QApplication is constructed, so this must come first;
  // offscreen needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // QApplication keeps references to argc and argv, so both must outlive it.
  int argc = 1;
  char name[] = "dtv_page_form_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  FakeFilter filter;
  dtv::CDtvPageLogic logic;
  ASSERT_EQ(logic.Connect(&filter), S_OK);
  dtv::CDtvPropertiesWidget form(logic);
  EXPECT_EQ(form.windowTitle(), "Decode Option");
  ASSERT_NE(form.Control(dtv::kIdUseDxva), nullptr);
  EXPECT_FALSE(form.Control(dtv::kIdUseDxva)->isChecked());
  // Radio ids count up from the group's first id by the stored value: codec 1 is Auto + 1, FourCC
  // 2 is Auto + 2.
  EXPECT_TRUE(form.Control(dtv::kIdCodecAuto + 1)->isChecked());
  EXPECT_TRUE(form.Control(dtv::kIdFourccAuto + 2)->isChecked());
  EXPECT_EQ(form.Control(dtv::kIdDisplayQuarter)->text(), "QUATER");
  EXPECT_TRUE(form.Control(dtv::kIdFourccRgb)->isEnabled());
  form.Control(dtv::kIdUseDxva)->click();
  EXPECT_TRUE(form.Control(dtv::kIdUseDxva)->isChecked());
  EXPECT_FALSE(form.Control(dtv::kIdFourccRgb)->isEnabled());
  EXPECT_FALSE(form.Control(dtv::kIdDisplayFull)->isEnabled());
  EXPECT_TRUE(form.Control(dtv::kIdCodecH264)->isEnabled());
  form.Control(dtv::kIdCodecH264)->click();
  EXPECT_TRUE(form.Control(dtv::kIdUseDxva)->isChecked());  // the codec choice keeps DXVA use
  EXPECT_EQ(logic.codec_type(), 2);
  form.Control(dtv::kIdUseDxva)->click();
  EXPECT_TRUE(form.Control(dtv::kIdDisplayFull)->isEnabled());
  // Use of DXVA is back at its first value, but the codec change has not been applied.
  EXPECT_TRUE(logic.Dirty());
}

}  // namespace
