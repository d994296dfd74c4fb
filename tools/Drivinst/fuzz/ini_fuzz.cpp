// The INI reader of the driver list and install files on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "drvpackage/ini.h"
#include "drvpackage/package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto ini = drivinst::IniFile::Parse({reinterpret_cast<const char*>(data), size});
  for (const auto& s : ini.Sections()) (void)ini.Int(s, "NUMBER", 0);
  (void)ini.String("DEVICE", "NUMBER0");
  std::string error;
  (void)drivinst::ReadPackage(ini, &error);
  return 0;
}
