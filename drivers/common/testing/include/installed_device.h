// What the installation wrote for a device the device host started: the service its Enum key
// names and the values under its driver key's DriverData.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "registry/reg_key.h"

namespace drvtesting {

struct InstalledDevice {
  std::string device;  // the Enum path, "<bus>\<id>\<instance>"
  std::string service;
  std::map<std::string, DWORD> driverData;
};

inline void ExpectInstalled(const InstalledDevice& d) {
  const auto instance = [&] {
    return vantra::registry::RegKey(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Enum\\" + d.device, false,
                                    KEY_READ);
  };
  EXPECT_EQ(instance().ReadString("Service", ""), d.service) << d.device;
  vantra::registry::RegKey data(
      HKEY_LOCAL_MACHINE,
      "System\\CurrentControlSet\\Control\\Class\\" + instance().ReadString("Driver", "") + "\\DriverData", false,
      KEY_READ);
  for (const auto& [name, value] : d.driverData) EXPECT_EQ(data.ReadDword(name), value) << d.device << " " << name;
}

}  // namespace drvtesting
