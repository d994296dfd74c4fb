// The "H.264 Property" page: its logic against the filter's IProp, and the Qt form over it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QRadioButton>

#include "h264_filter.h"
#include "h264filter/page_logic.h"
#include "page_widget.h"
#include "qtpages/property_frame.h"
#include "com/com.h"
#include "com/factory.h"
#include <QPushButton>
#include <QTabWidget>
#include "properties_page.h"
#include "qtpages/counting_site.h"
#include "vantra/testing.h"

using namespace tarn264;

namespace {

// The QueryInterface call takes the reference that the returned ComPtr owns. The raw pointer from
// CreateInstance is never released here, so the filter lives exactly as long as callers keep that
// ComPtr or references of their own.
ComPtr<IUnknown> NewFilter() {
  HRESULT hr = S_OK;
  CUnknown* u = CTestTarn264DecFilter::CreateInstance(nullptr, &hr);
  ComPtr<IUnknown> f;
  u->NonDelegatingQueryInterface(IID_IUnknown, f.put_void());
  return f;
}

// Asks the filter itself through IProp, not the page's copy, so a test can tell a pending choice
// from a written one. The starting 0 matches none of the expected modes, so a getter that stored
// nothing would fail the comparison.
DWORD Decoding(IUnknown* f) {
  DWORD v = 0;
  ComPtr<IUnknown>(f).as<IProp>()->GetDecodingMode(&v);
  return v;
}
DWORD Deblock(IUnknown* f) {
  DWORD v = 0;
  ComPtr<IUnknown>(f).as<IProp>()->GetDeblockMode(&v);
  return v;
}

}  // namespace

TEST(H264PageLogic, ConnectRefusesWhatIsNoDecoder) {
  vantra::testing::TempHome home;
  C264PageLogic page;
  EXPECT_EQ(page.Connect(nullptr), E_POINTER);
  HRESULT hr = S_OK;
  CUnknown* other = C264Properties::CreateInstance(nullptr, &hr);  // a page is no decoder
  ComPtr<IUnknown> keep;
  other->NonDelegatingQueryInterface(IID_IUnknown, keep.put_void());
  EXPECT_EQ(page.Connect(keep.get()), E_NOINTERFACE);
  // Both refused connects must leave the page unconnected, which is why Disconnect and Apply are
  // now calls out of order.
  EXPECT_EQ(page.Disconnect(), E_UNEXPECTED);
  EXPECT_EQ(page.Apply(), E_UNEXPECTED);
}

TEST(H264PageLogic, DeblockChoicesAreDirtyDecodingChoicesAreNotButBothAreKept) {
  // Declared first so that it is destroyed last, after the page and the filter.
  vantra::testing::TempHome home;
  auto filter = NewFilter();
  C264PageLogic page;
  int notified = 0;
  page.SetDirtyNotify([&] { ++notified; });
  ASSERT_EQ(page.Connect(filter.get()), S_OK);
  EXPECT_EQ(page.IsPageDirty(), S_OK);  // connecting marks the page dirty
  EXPECT_EQ(page.DecodingButton(), kIdMulticore);
  EXPECT_EQ(page.DeblockButton(), kIdDeblockSlight);
  // Clears the mark left by Connect; otherwise the checks below could not show what a click alone
  // does.
  ASSERT_EQ(page.Apply(), S_OK);
  EXPECT_EQ(page.IsPageDirty(), S_FALSE);

  // A decoding-mode click reports nothing, and Apply (not dirty) writes nothing...
  EXPECT_TRUE(page.Command(kIdSinglecore));
  // The zero covers Connect as well: it marked the page dirty without calling the callback.
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(page.IsPageDirty(), S_FALSE);
  page.Apply();
  EXPECT_EQ(Decoding(filter.get()), 0x2000000u);
  // ...a deblocking click is a change, applied at once on Apply.
  EXPECT_TRUE(page.Command(kIdDeblockNone));
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(page.IsPageDirty(), S_OK);
  EXPECT_TRUE(page.Command(4711));  // other controls: handled, nothing changes
  ASSERT_EQ(page.Apply(), S_OK);
  EXPECT_EQ(Deblock(filter.get()), 1u);
  // The single-core choice made earlier was still held in the page, so the Apply made possible by
  // the deblocking click carries it along: the filter goes from 0x2000000 to 0x4000000.
  EXPECT_EQ(Decoding(filter.get()), 0x4000000u);

  // Deactivate reads the filter again; closing the page writes the copies back.
  ComPtr<IUnknown>(filter).as<IProp>()->SetDeblockMode(3);
  // The filter was set to 3 behind the page's back while the page still held 1, so showing Full
  // proves a fresh read.
  page.Deactivate();
  EXPECT_EQ(page.DeblockButton(), kIdDeblockFull);
  page.Command(kIdMulticore);
  ASSERT_EQ(page.Disconnect(), S_OK);
  EXPECT_EQ(Decoding(filter.get()), 0x2000000u);
  // Two 32-bit little-endian values, decoding mode first: 0x2000000 is stored as 0, 0, 0, 2 and
  // deblocking mode 3 as 3, 0, 0, 0.
  EXPECT_EQ(vantra::testing::read_file(DecoderSettings::DefaultFile()),
            (std::vector<uint8_t>{0, 0, 0, 2, 3, 0, 0, 0}));
}

// The page object as a graph editor drives it: objects, apply through the site, window commands.
TEST(H264PropertyPage, SiteSeesChangesAndClosingWritesTheChoices) {
  vantra::testing::TempHome home;
  qtpages::CountingPageSite site;
  HRESULT hr = S_OK;
  // The concrete pointer is kept for OnReceiveMessage, which is called on the class and not
  // through IPropertyPage. It holds no reference; pp keeps the object alive.
  auto* page = static_cast<C264Properties*>(C264Properties::CreateInstance(nullptr, &hr));
  ComPtr<IPropertyPage> pp;
  ASSERT_EQ(page->NonDelegatingQueryInterface(IID_IPropertyPage, pp.put_void()), S_OK);
  auto filter = NewFilter();
  IUnknown* objects[] = {filter.get()};
  ASSERT_EQ(pp->SetPageSite(&site), S_OK);
  ASSERT_EQ(pp->SetObjects(1, objects), S_OK);
  EXPECT_EQ(pp->IsPageDirty(), S_OK);
  EXPECT_EQ(site.changes, 0);
  EXPECT_EQ(pp->Apply(), S_OK);
  EXPECT_EQ(pp->IsPageDirty(), S_FALSE);
  // WM_COMMAND carries the control id in the low word of wParam; the zero high word is the
  // button-clicked notification.
  EXPECT_EQ(page->OnReceiveMessage(nullptr, WM_COMMAND, kIdDeblockNone, 0), TRUE);
  EXPECT_EQ(site.changes, 1);
  EXPECT_EQ(pp->IsPageDirty(), S_OK);
  EXPECT_EQ(page->OnReceiveMessage(nullptr, WM_COMMAND, kIdSinglecore, 0), TRUE);
  EXPECT_EQ(site.changes, 1);
  EXPECT_EQ(pp->Apply(), S_OK);
  EXPECT_EQ(Deblock(filter.get()), 1u);
  // The last Apply left 0x4000000 in the filter, and no Apply follows this click, so the 0x2000000
  // read below can only come from the closing SetObjects call.
  EXPECT_EQ(page->OnReceiveMessage(nullptr, WM_COMMAND, kIdMulticore, 0), TRUE);
  EXPECT_EQ(pp->SetObjects(0, nullptr), S_OK);  // closing writes the decoding choice too
  EXPECT_EQ(Decoding(filter.get()), 0x2000000u);
  EXPECT_EQ(page->OnReceiveMessage(nullptr, 0x0200, 0, 0), FALSE);
  PROPPAGEINFO info{};
  ASSERT_EQ(pp->GetPageInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.pszTitle), u"H.264 Property");
  // GetPageInfo hands the title string over to the caller, who must free it.
  dshow::TaskMemFree(info.pszTitle);
  pp->SetPageSite(nullptr);
}

TEST(H264PageForm, RadioGroupsShowAndChangeTheSettings) {
  vantra::testing::TempHome home;
  // Must precede the QApplication constructor, which picks the platform plugin; offscreen needs no
  // display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "page_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  auto filter = NewFilter();
  // Set before Connect to a value other than the default multi-core, so the checked button shows
  // that the form reflects the filter.
  ComPtr<IUnknown>(filter).as<IProp>()->SetDecodingMode(0x4000000);
  C264PageLogic page;
  ASSERT_EQ(page.Connect(filter.get()), S_OK);
  C264PropertiesWidget form(page);
  EXPECT_EQ(form.windowTitle(), "H.264 Property");
  ASSERT_NE(form.Button(kIdSinglecore), nullptr);
  EXPECT_TRUE(form.Button(kIdSinglecore)->isChecked());
  EXPECT_FALSE(form.Button(kIdMulticore)->isChecked());
  EXPECT_TRUE(form.Button(kIdDeblockSlight)->isChecked());
  EXPECT_EQ(form.Button(kIdDeblockFull)->text(), "Good Quality (Full)");
  EXPECT_EQ(form.Button(kIdDeblockNone)->text(), "Speed Mode (None)");

  form.Button(kIdDeblockFull)->click();
  EXPECT_TRUE(form.Button(kIdDeblockFull)->isChecked());
  EXPECT_FALSE(form.Button(kIdDeblockSlight)->isChecked());
  form.Button(kIdMulticore)->click();
  // Clicks change the page's copies at once; the filter receives both values only with the Apply
  // below.
  EXPECT_EQ(page.DeblockMode(), 3u);
  EXPECT_EQ(page.DecodingMode(), 0x2000000u);
  ASSERT_EQ(page.Apply(), S_OK);
  EXPECT_EQ(Deblock(filter.get()), 3u);
  EXPECT_EQ(Decoding(filter.get()), 0x2000000u);

  // The page class in the property frame: its form is the tab, a deblocking choice enables
  // Apply, and Apply writes it to the filter.
  static const CFactoryTemplate kPage[] = {
      {u"H.264 Property", &CLSID_H264PropertyPage, C264Properties::CreateInstance, nullptr, nullptr}};
  // The frame is given only a CLSID, so the class has to be registered before the frame is built.
  ASSERT_EQ(com::RegisterBuiltinClasses(kPage, 1), S_OK);
  {
    // The inner scope destroys the frame, and the page it created, before the class is
    // unregistered.
    qtpages::PropertyFrame frame(nullptr, "Tarn264", {filter.get()}, {CLSID_H264PropertyPage});
    ASSERT_EQ(frame.SetupResult(), S_OK);
    ASSERT_EQ(frame.PageCount(), 1);
    EXPECT_EQ(frame.Tabs()->tabText(0), "H.264 Property");
    auto* tab = frame.Tabs()->widget(0);
    auto buttons = tab->findChildren<QRadioButton*>();
    // Two decoding choices plus three deblocking choices.
    ASSERT_EQ(buttons.size(), 5);
    for (auto* b : buttons)
      if (b->text() == "Speed Mode (None)") b->click();
    EXPECT_TRUE(frame.ApplyButton()->isEnabled());
    frame.ApplyButton()->click();
    // The filter held 3 from the first form, so reading 1 shows that the frame's own page wrote
    // it.
    EXPECT_EQ(Deblock(filter.get()), 1u);
  }
  com::UnregisterBuiltinClass(CLSID_H264PropertyPage);
}
