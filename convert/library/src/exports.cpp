// The library's plain exports, as programs bind them by name.
#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "converter/converter.h"
#include "win/module.h"

#define CONVERTER_EXPORT extern "C" __attribute__((visibility("default")))

CONVERTER_EXPORT intptr_t ITsConverterHandler(uint32_t command, void* parameter) {
  return converter::Handler(command, parameter);
}
CONVERTER_EXPORT int32_t ITsConverter_Create(void** object, void* unused) { return converter::Create(object, unused); }
CONVERTER_EXPORT int32_t ITsConverter_Destroy(void* object) { return converter::Destroy(object); }

namespace {

// The converter's own libraries (TS-to-AVI, multiplexer) are installed beside it: its folder is
// searched after the program's folders, so a program that loads the converter from elsewhere
// finds them there too.
struct SearchOwnFolder {
  SearchOwnFolder() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&ITsConverterHandler), &info) || !info.dli_fname) return;
    std::error_code ec;
    const std::filesystem::path own = std::filesystem::weakly_canonical(info.dli_fname, ec).parent_path();
    if (ec || own.empty()) return;
    std::vector<std::filesystem::path> folders = win::seams::module_folders()();
    if (std::find(folders.begin(), folders.end(), own) != folders.end()) return;
    folders.push_back(own);
    win::seams::module_folders().set([folders] { return folders; });
  }
} g_searchOwnFolder;

}  // namespace
