// The velmo_dxva_video plug-in registers the decoder with its setup pins and merit, and the
// class is created by identifier.
#include <gtest/gtest.h>

#include "com/com.h"
#include "dshow/graph.h"
#include "dshow/setup.h"
#include "dxvafilter/dxvafilter.h"
#include "vantra/testing.h"

using vantra::testing::run;
using vantra::testing::shell_quote;

// Registration runs in a child process while the lookup and creation run in this one, so the
// checks pass only if the entries persist outside the process that wrote them.
TEST(VelmoDxvaVideo, RegistersTheDecoderAndIsCreatedByClass) {
  vantra::testing::TempHome home;
  const std::string tool = shell_quote(VANTRA_REGISTER_PROGRAM);
  const std::string plugin = shell_quote(VANTRA_DXVA_PLUGIN);
  std::string out;
  // Standard error is merged into the output, so a failed assertion prints the tool's own message.
  ASSERT_EQ(run(tool + " " + plugin + " 2>&1", &out), 0) << out;

  auto filters = dshow::RegisteredFilters(CLSID_LegacyAmFilterCategory);
  auto it = std::find_if(filters.begin(), filters.end(), [](const auto& f) { return f.clsid == CLSID_VivaDxvaDecoder; });
  ASSERT_NE(it, filters.end());
  EXPECT_EQ(it->name, u"Oska VIVA DxVA Decoder(BDA)");
  EXPECT_EQ(it->merit, 0x200000u);
  // Fatal on a mismatch, because the checks below index pins 0 and 1 directly.
  ASSERT_EQ(it->pins.size(), 2u);
  EXPECT_EQ(it->pins[0].name, u"video");
  EXPECT_FALSE(it->pins[0].output);
  EXPECT_EQ(it->pins[0].types.at(0).minor, MEDIASUBTYPE_MPEG2_VIDEO);
  EXPECT_EQ(it->pins[1].name, u"Output");
  EXPECT_TRUE(it->pins[1].output);

  ComPtr<IBaseFilter> f;
  ASSERT_EQ(CoCreateInstance(CLSID_VivaDxvaDecoder, nullptr, CLSCTX_INPROC_SERVER, f), S_OK);
  EXPECT_TRUE(f.as<IDxvaVideoDecoder>());
  // Drops the test's reference to the filter before its plug-in is unregistered.
  f = nullptr;

  ASSERT_EQ(run(tool + " --unregister " + plugin + " 2>&1", &out), 0) << out;
  // The list is read again since the earlier one predates the removal; assigning it invalidates
  // `it`.
  filters = dshow::RegisteredFilters(CLSID_LegacyAmFilterCategory);
  EXPECT_TRUE(std::none_of(filters.begin(), filters.end(), [](const auto& x) { return x.clsid == CLSID_VivaDxvaDecoder; }));
}
