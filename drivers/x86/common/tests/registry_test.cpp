// DriverData helpers against the kernel layer's registry: widths, missing keys, long data,
// value names with indexes, the facts published for user mode, and the device properties.
#include <gtest/gtest.h>

#include <memory>

#include "attach_driver.h"
#include "ks/pnp.h"
#include "registry/reg_key.h"
#include "vantra/testing.h"
#include "x86common/registry.h"

namespace {

using namespace x86common;

// Each test calls plug itself, since they differ in whether DriverData exists when the driver
// starts; TearDown then removes the device before it unloads the driver.
struct Device : ::testing::Test {
  vantra::testing::TempHome home;
  ks::PhysicalDevice dev;
  std::unique_ptr<ks::DriverInstance> drv;

  void plug(bool withDriverData) {
    dev.hardwareId = "VEN_14F1&DEV_8800&SUBSYS_00000000&REV_05";
    dev.busNumber = 2;
    // Device 5 in the high word and function 1 in the low word; with bus 2, GetPciLocation must
    // pack them as 0x020501, one byte each.
    dev.address = 5 << 16 | 1;
    dev.uiNumber = 7;
    // 0x102 needs two bytes, so reads of width 1 and width 2 give different results and a wrong
    // width shows.
    ASSERT_TRUE(ks::install_device(dev, "osk88vcap",
                                   {ks::seed_dword("VideoStandard", 16), ks::seed_dword("Small", 0x102),
                                    ks::seed_string("Text", "a string longer than ten bytes")}));
    if (!withDriverData) {
      vantra::registry::RegKey k(HKEY_LOCAL_MACHINE,
                                 "System\\CurrentControlSet\\Control\\Class\\" + dev.driverKey, false);
      ASSERT_TRUE(k.DeleteKey("DriverData"));
    } else {
      vantra::registry::RegKey k(HKEY_LOCAL_MACHINE,
                                 "System\\CurrentControlSet\\Control\\Class\\" + dev.driverKey + "\\DriverData", false);
      // Three is shorter than a ULONG, and Eleven is one byte longer than Ten, so the two long
      // values sit on either side of the longest data the helpers accept.
      const uint8_t three[3] = {1, 2, 3}, eleven[11] = {};
      k.WriteBinary("Three", three, sizeof three);
      k.WriteBinary("Eleven", eleven, sizeof eleven);
      // The first four bytes are 0x12345678 in little-endian order; a 9 in the result would mean
      // that bytes past the asked width were copied.
      const uint8_t ten[10] = {0x78, 0x56, 0x34, 0x12, 9, 9, 9, 9, 9, 9};
      k.WriteBinary("Ten", ten, sizeof ten);
    }
    drv = std::make_unique<ks::DriverInstance>("osk88vcap", attach_driver::entry);
    ASSERT_EQ(drv->add(dev), STATUS_SUCCESS);
  }
  void TearDown() override {
    // drv is still null when an assertion in plug returned before the driver was made.
    if (drv) {
      EXPECT_EQ(drv->remove(dev), STATUS_SUCCESS);
      EXPECT_TRUE(drv->unload());
    }
  }
  PDEVICE_OBJECT pdo() { return dev.pdo; }
};

TEST_F(Device, ReadsKeepTheAskedWidthAndLeaveDefaultsOnFailure) {
  plug(true);
  struct Case {
    const char* name;
    ULONG width;
    ULONG result;
    ULONG value;  // from a start of 0xAAAAAAAA
  } cases[] = {
      {"VideoStandard", 4, 1, 16},
      {"Small", 1, 1, 2},       // lowest byte only
      {"Small", 2, 1, 0x102},
      {"Three", 4, 1, 0x030201},  // bytes past a short value read as 0
      {"Ten", 4, 1, 0x12345678},
      {"Eleven", 4, 0, 0xAAAAAAAA},  // longer than the helpers read
      {"Text", 4, 0, 0xAAAAAAAA},
      {"Missing", 4, 0, 0xAAAAAAAA},
      {"VideoStandard", 3, 0, 0xAAAAAAAA},
  };
  for (const auto& c : cases) {
    // Set afresh for each case, so that a failed read shows as the untouched pattern and a narrow
    // read as zeroed upper bytes.
    ULONG v = 0xAAAAAAAA;
    EXPECT_EQ(ReadDriverDataValue(pdo(), c.name, &v, c.width), c.result) << c.name << " " << c.width;
    EXPECT_EQ(v, c.value) << c.name << " " << c.width;
  }
  ULONG v = 0;
  // The result tells where the value came from: 1 for a stored one, 0 when the fallback of 99 was
  // put in.
  EXPECT_EQ(ReadDriverDataDefault(pdo(), "VideoStandard", &v, 99), 1u);
  EXPECT_EQ(v, 16u);
  EXPECT_EQ(ReadDriverDataDefault(pdo(), "Eleven", &v, 99), 0u);
  EXPECT_EQ(v, 99u);
  // No pool block under this tag may outlive the calls, including those that failed on long or
  // missing data.
  EXPECT_EQ(ks::pool_outstanding(ks::pool_tag("Wdm ")), 0u);
}

TEST_F(Device, WritesReachTheKeyUserModeReads) {
  plug(true);
  ASSERT_EQ(WriteDriverDataDword(pdo(), "OskaUINumber", 7), 1u);
  vantra::registry::RegKey k(HKEY_LOCAL_MACHINE,
                             "System\\CurrentControlSet\\Control\\Class\\" + dev.driverKey + "\\DriverData", false,
                             KEY_READ);
  EXPECT_EQ(k.ReadDword("OskaUINumber", 0), 7u);
  ULONG v = 0;
  EXPECT_EQ(ReadDriverDataValue(pdo(), "OskaUINumber", &v, 4), 1u);
  EXPECT_EQ(v, 7u);
}

TEST_F(Device, WithoutDriverDataReadsFailAndWritesAreDropped) {
  plug(false);
  ULONG v = 1;
  EXPECT_EQ(ReadDriverDataValue(pdo(), "VideoStandard", &v, 4), 0u);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(WriteDriverDataDword(pdo(), "VideoStandard", 16), 0u);
  EXPECT_EQ(ReadDriverDataDefault(pdo(), "VideoStandard", &v, 5), 0u);
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(OpenDriverDataKey(pdo()), nullptr);  // the helpers never create it
}

TEST_F(Device, PropertiesAndLevel) {
  plug(true);
  EXPECT_EQ(GetPciLocation(pdo()), 0x020501u);
  EXPECT_EQ(GetUiNumber(pdo()), 7u);
  dev.uiNumber = 0xFFFFFFFF;  // none
  EXPECT_EQ(GetUiNumber(pdo()), 0u);

  DRIVER_OBJECT named;
  named.DriverName = "osk88vcap";
  DRIVER_OBJECT unnamed;
  // The level falls with the minor version, and the same 1.0 gives 1 or 0 depending on whether the
  // driver object has a name.
  struct Case {
    uint8_t minor;
    PDRIVER_OBJECT driver;
    ULONG level;
  } cases[] = {{0x30, &named, 4}, {0x20, &named, 4}, {0x10, &named, 3},
               {0x05, &named, 2}, {0x00, &named, 1}, {0x00, &unnamed, 0}};
  for (const auto& c : cases) {
    ks::set_wdm_version(1, c.minor);
    EXPECT_EQ(GetWdmLevel(c.driver), c.level) << int(c.minor);
  }
  // The version is set outside the fixture, so the test does not leave the last case's 1.0 behind.
  ks::set_wdm_version(6, 0);
}

TEST(ValueNames, IndexesAndTheNameBuffer) {
  EXPECT_EQ(BuildValueName("XTal", 1), "XTal1");
  EXPECT_EQ(BuildValueName("XTal", 0), "XTal0");
  EXPECT_EQ(BuildValueName("XTal", -1), "XTal");
  // The 100 characters and two digits would make 102; the result is cut to 79.
  EXPECT_EQ(BuildValueName(std::string(100, 'x').c_str(), 12).size(), 79u);
}

}  // namespace
