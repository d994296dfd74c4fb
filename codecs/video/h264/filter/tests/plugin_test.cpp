// The OskaH264Dec plug-in registers both classes and is created by class identifier.
#include <gtest/gtest.h>

#include "com/com.h"
#include "dshow/proppage.h"
#include "dshow/setup.h"
#include "h264filter/h264dec.h"
#include "vantra/testing.h"

using vantra::testing::run;
using vantra::testing::shell_quote;

// Registration runs in a separate process under a temporary home, so what the lookups here find
// was carried over outside this process. The test then creates the filter and its page by class,
// releases them, unregisters and looks again.
TEST(OskaH264Dec, RegistersTheFilterAndPageAndIsCreatedByClass) {
  vantra::testing::TempHome home;
  const std::string tool = shell_quote(VANTRA_REGISTER_PROGRAM);
  const std::string plugin = shell_quote(VANTRA_H264_PLUGIN);
  std::string out;
  ASSERT_EQ(run(tool + " " + plugin + " 2>&1", &out), 0) << out;

  auto filters = dshow::RegisteredFilters(CLSID_LegacyAmFilterCategory);
  auto it = std::find_if(filters.begin(), filters.end(), [](const auto& f) { return f.clsid == CLSID_Tarn264Decoder; });
  // The iterator is dereferenced below, so a missing filter has to end the test here.
  ASSERT_NE(it, filters.end());
  EXPECT_EQ(it->name, u"Tarn264 H.264 Decoder");
  // A filter of this merit is passed over when a graph is built automatically; it has to be asked
  // for by class.
  EXPECT_EQ(it->merit, MERIT_DO_NOT_USE);
  ASSERT_EQ(it->pins.size(), 2u);
  EXPECT_FALSE(it->pins[0].output);
  EXPECT_TRUE(it->pins[1].output);
  EXPECT_EQ(it->pins[0].types.at(0).major, MEDIATYPE_Video);

  ComPtr<IBaseFilter> f;
  ASSERT_EQ(CoCreateInstance(CLSID_Tarn264Decoder, nullptr, CLSCTX_INPROC_SERVER, f), S_OK);
  EXPECT_TRUE(f.as<IProp>());
  ComPtr<IPin> in, outPin;
  EXPECT_EQ(f->FindPin(u"In", in.put()), S_OK);
  EXPECT_EQ(f->FindPin(u"Out", outPin.put()), S_OK);
  ComPtr<IPropertyPage> page;
  ASSERT_EQ(CoCreateInstance(CLSID_H264PropertyPage, nullptr, CLSCTX_INPROC_SERVER, page), S_OK);
  IUnknown* objects[] = {f.get()};
  // The page is given the filter, then a count of zero, which in COM detaches it again before the
  // page goes.
  EXPECT_EQ(page->SetObjects(1, objects), S_OK);
  EXPECT_EQ(page->SetObjects(0, nullptr), S_OK);
  page = nullptr;
  in = nullptr;
  outPin = nullptr;
  f = nullptr;

  ASSERT_EQ(run(tool + " --unregister " + plugin + " 2>&1", &out), 0) << out;
  filters = dshow::RegisteredFilters(CLSID_LegacyAmFilterCategory);
  EXPECT_TRUE(std::none_of(filters.begin(), filters.end(),
                           [](const auto& x) { return x.clsid == CLSID_Tarn264Decoder; }));
}
