// Checks a decoder plug-in end to end: registered with the build's registration tool, its
// filter is listed with its name, merit and pins, and is created by class identifier through
// the COM layer (which loads the plug-in) with its custom interface.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "com/com.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "vantra/testing.h"

namespace vantra::overlay::testing {

inline void ExpectPluginServes(const std::string& tool, const std::string& plugin, REFCLSID clsid,
                               const std::u16string& name, const std::u16string& in_pin, REFIID iid) {
  vantra::testing::TempHome home;
  std::string out;
  ASSERT_EQ(vantra::testing::run(vantra::testing::shell_quote(tool) + " " + vantra::testing::shell_quote(plugin) +
                                     " 2>&1",
                                 &out),
            0)
      << out;
  bool listed = false;
  for (auto& f : dshow::RegisteredFilters(CLSID_LegacyAmFilterCategory)) {
    if (!(f.clsid == clsid)) continue;
    listed = true;
    EXPECT_EQ(f.name, name);
    EXPECT_EQ(f.merit, 0x200000u);
    ASSERT_EQ(f.pins.size(), 2u);
    EXPECT_EQ(f.pins[0].name, in_pin);
    EXPECT_FALSE(f.pins[0].output);
    EXPECT_TRUE(f.pins[1].output);
  }
  EXPECT_TRUE(listed);
  ComPtr<IUnknown> obj;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, obj.put_void()), S_OK);
  ComPtr<IUnknown> custom;
  EXPECT_EQ(obj->QueryInterface(iid, custom.put_void()), S_OK);
}

}  // namespace vantra::overlay::testing
