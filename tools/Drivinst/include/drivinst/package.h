// A driver package's install file: INI text that carries the driver half of a board (the
// board description keeps the hardware). Its sections:
//   [Package]     Module=<driver module file>, Service=<service name>,
//                 HardwareID1..HardwareID<n>=<ids the package serves> (at least one),
//                 LowerFilters=<service>[,<service>...], CoInstaller=<module file> (optional)
//   [DriverData]  <value name>=dword:<number> | string:<text>   (seeds of the driver key)
// The file is outside input: it is read bounded, and a name that could leave the driver
// store or the services tree, a value of unknown type or too many entries refuse it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drivinst/ini.h"

namespace drivinst {

inline constexpr size_t kMaxPackageIds = 64;
inline constexpr size_t kMaxPackageSeeds = 256;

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
  std::vector<PackageSeed> driver_data;

  // Whether the package serves the id (ids compare without regard to case).
  bool Serves(const std::string& id) const;
};

// The package of an install file; nullopt with the reason when it is refused.
std::optional<DriverPackage> ReadPackage(const IniFile& ini, std::string* error);

}  // namespace drivinst
