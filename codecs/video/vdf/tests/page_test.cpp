// The "Decode Option" page of the VDF filters on the oska_h264dxva1 filter itself: the filter
// names its page, the page reads and writes IVDF as a property frame drives it, and the Qt form
// shows the accelerator choice without letting it change, the deinterlace group usable only
// with the accelerator off.
#include <QAbstractButton>
#include <QApplication>
#include <gtest/gtest.h>

#include "com/com.h"
#include "page.h"
#include "qtpages/counting_site.h"

namespace {

using namespace vantra::vdf;

ComPtr<IBaseFilter> NewFilter() {
  ComPtr<IBaseFilter> f;
  EXPECT_EQ(CreateVdf(nullptr, IID_IBaseFilter, f.put_void()), S_OK);
  return f;
}

int Parameter(IBaseFilter* f, int id) {
  int v = -1;
  ComPtr<IVDF> vdf;
  EXPECT_EQ(f->QueryInterface(IID_IVDF, vdf.put_void()), S_OK);
  vdf->GetParameter(id, &v);
  return v;
}

TEST(VdfPropertyPage, FilterNamesItsPageAndApplyWrites) {
  auto filter = NewFilter();
  ComPtr<ISpecifyPropertyPages> spp;
  ASSERT_EQ(filter->QueryInterface(IID_ISpecifyPropertyPages, spp.put_void()), S_OK);
  EXPECT_EQ(spp->GetPages(nullptr), E_POINTER);
  CAUUID pages{};
  ASSERT_EQ(spp->GetPages(&pages), S_OK);
  ASSERT_EQ(pages.cElems, 1u);
  EXPECT_EQ(pages.pElems[0], CLSID_OskaH264Dxva1Page);
  CoTaskMemFree(pages.pElems);

  qtpages::CountingPageSite site;
  HRESULT hr = S_OK;
  auto* page = static_cast<CVdfProperties*>(CVdfProperties::CreateInstance(nullptr, &hr));
  ComPtr<IPropertyPage> pp;
  ASSERT_EQ(page->NonDelegatingQueryInterface(IID_IPropertyPage, pp.put_void()), S_OK);
  IUnknown* objects[] = {filter.get()};
  ASSERT_EQ(pp->SetPageSite(&site), S_OK);
  ASSERT_EQ(pp->SetObjects(1, objects), S_OK);
  CVdfPageLogic& logic = page->Logic();
  // The accelerator is on: the deinterlace choice is out of use, the check box only shows.
  EXPECT_TRUE(logic.Checked(kIdVdfUseDxva));
  EXPECT_FALSE(logic.Enabled(kIdVdfUseDxva));
  EXPECT_FALSE(logic.Enabled(kIdDeinterlaceHw));
  EXPECT_TRUE(logic.Checked(kIdDeinterlaceHw));
  EXPECT_EQ(page->OnReceiveMessage(nullptr, WM_COMMAND, kIdVdfUseDxva, 0), TRUE);
  EXPECT_TRUE(logic.Enabled(kIdDeinterlaceSw));
  EXPECT_EQ(page->OnReceiveMessage(nullptr, WM_COMMAND, kIdDeinterlaceSw, 0), TRUE);
  EXPECT_FALSE(logic.Command(1001));
  EXPECT_EQ(site.changes, 2);
  EXPECT_EQ(pp->IsPageDirty(), S_OK);
  EXPECT_EQ(Parameter(filter.get(), 0), 1);  // nothing written before Apply
  EXPECT_EQ(pp->Apply(), S_OK);
  EXPECT_EQ(Parameter(filter.get(), 0), 0);
  PROPPAGEINFO info{};
  ASSERT_EQ(pp->GetPageInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.pszTitle), u"Decode Option");
  dshow::TaskMemFree(info.pszTitle);
  EXPECT_EQ(pp->SetObjects(0, nullptr), S_OK);
  EXPECT_EQ(logic.Disconnect(), E_UNEXPECTED);
  pp->SetPageSite(nullptr);
}

TEST(VdfPageForm, DeinterlaceGroupOnlyWithoutTheAccelerator) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "vdf_page_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  auto filter = NewFilter();
  ComPtr<IVDF> vdf;
  ASSERT_EQ(filter->QueryInterface(IID_IVDF, vdf.put_void()), S_OK);
  const int off = 0;
  vdf->SetParameter(0, &off);
  CVdfPageLogic logic;
  ASSERT_EQ(logic.Connect(filter.get()), S_OK);
  CVdfPropertiesWidget form(logic);
  EXPECT_EQ(form.windowTitle(), "Decode Option");
  auto* dxva = form.Control(kIdVdfUseDxva);
  auto* hw = form.Control(kIdDeinterlaceHw);
  auto* sw = form.Control(kIdDeinterlaceSw);
  ASSERT_TRUE(dxva && hw && sw);
  EXPECT_EQ(hw->text(), "HW");
  EXPECT_FALSE(dxva->isChecked());
  EXPECT_FALSE(dxva->isEnabled());
  EXPECT_TRUE(hw->isChecked());
  EXPECT_TRUE(sw->isEnabled());
  sw->click();
  EXPECT_TRUE(sw->isChecked());
  EXPECT_FALSE(hw->isChecked());
  EXPECT_EQ(logic.deinterlace(), 1);
  EXPECT_TRUE(logic.Dirty());
  EXPECT_EQ(logic.Apply(), S_OK);
  EXPECT_EQ(logic.use_dxva(), 0);
}

}  // namespace
