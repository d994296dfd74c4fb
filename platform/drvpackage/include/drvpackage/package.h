// A driver package's install file: INI text that carries the driver half of a board (the
// board description keeps the hardware). Its sections:
//   [Package]     Module=<driver module file>, Service=<service name>,
//                 HardwareID1..HardwareID<n>=<ids the package serves> (at least one),
//                 LowerFilters=<service>[,<service>...], CoInstaller=<module file> (optional),
//                 ChildID1..ChildID<n>=<bus>\<id> of the devices the bus presents beside the
//                 device once its driver runs (a tuner lent the device's I2C bus), and
//                 ChildInterfaces={GUID}[,{GUID}...], the interfaces the children's
//                 query-interface requests get from the device (optional)
//   [DriverData]  <value name>=dword:<number> | string:<text>   (seeds of the driver key;
//                 "<subkey>\<value name>" seeds a value of one subkey, a crossbar pin's)
//   [Service]     <value name>=dword:<number> | string:<text>   (the service key's settings)
//   [Hardware]    <value name>=dword:<number> | string:<text>   (the device's hardware key)
//   [MediaCategories] {<GUID>}=<name>   (the names of the driver's pin categories)
// The file is outside input: it is read bounded, and a name that could leave the driver
// store or the services tree, a value of unknown type or too many entries refuse it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drvpackage/ini.h"

namespace drivinst {

// A plain file name from a list or install file: no folder part, not "." or "..", not empty.
bool IsPlainFileName(std::string_view name);

inline constexpr size_t kMaxPackageIds = 64;
inline constexpr size_t kMaxPackageSeeds = 256;  // per section
inline constexpr size_t kMaxPackageChildren = 8;

struct PackageSeed {
  std::string name;
  bool is_dword = true;
  uint32_t dword = 0;
  std::string text;
};

struct DriverPackage {
  std::string module;
  std::string service;
  std::vector<std::string> hardware_ids;
  std::vector<std::string> lower_filters;
  std::string co_installer;
  std::vector<std::string> child_ids;         // "<bus>\<id>"
  std::vector<std::string> child_interfaces;  // "{GUID}"
  std::vector<PackageSeed> driver_data;
  std::vector<PackageSeed> service_values;
  std::vector<PackageSeed> hardware_values;
  std::vector<std::pair<std::string, std::string>> media_categories;  // "{GUID}", name
  // The friendly names the device's filters are listed by, per interface category.
  std::vector<std::pair<std::string, std::string>> interface_names;  // "{GUID}", name

  // Whether the package serves the id (ids compare without regard to case).
  bool Serves(const std::string& id) const;
};

// The package of an install file; nullopt with the reason when it is refused.
std::optional<DriverPackage> ReadPackage(const IniFile& ini, std::string* error);

}  // namespace drivinst
