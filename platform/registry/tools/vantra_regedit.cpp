// vantra-regedit: imports a REGEDIT4 file into the registry under VANTRA_HOME, or exports a
// branch, for scripts that seed or inspect settings.
//   vantra-regedit --import FILE ROOT\KEY   (every key of FILE must lie below ROOT\KEY)
//   vantra-regedit --export ROOT\KEY FILE
// ROOT is HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE (or HKCU, HKLM). Exit 0 on success, 1 with a
// message on failure, 2 on a usage error.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "registry/regfile.h"
#include "registry/registry.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: vantra-regedit --import FILE ROOT\\KEY\n"
               "       vantra-regedit --export ROOT\\KEY FILE\n"
               "ROOT: HKEY_CURRENT_USER (HKCU) or HKEY_LOCAL_MACHINE (HKLM)\n");
  return 2;
}

// Splits "ROOT\path" into a predefined root and the path below it.
bool split_key(std::string_view full, HKEY* root, std::string* path) {
  size_t cut = full.find('\\');
  std::string_view name = full.substr(0, cut);
  *path = cut == std::string_view::npos ? std::string() : std::string(full.substr(cut + 1));
  auto is = [&](const char* a) { return name.size() == std::strlen(a) && strncasecmp(name.data(), a, name.size()) == 0; };
  if (is("HKEY_CURRENT_USER") || is("HKCU")) *root = HKEY_CURRENT_USER;
  else if (is("HKEY_LOCAL_MACHINE") || is("HKLM")) *root = HKEY_LOCAL_MACHINE;
  else return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  const std::string_view mode = argv[1];
  HKEY root = nullptr;
  std::string path;
  if (mode == "--import") {
    if (!split_key(argv[3], &root, &path)) return usage();
    std::string error;
    LONG r = vantra::registry::ImportRegFile(argv[2], root, path, &error);
    if (r != ERROR_SUCCESS) {
      std::fprintf(stderr, "vantra-regedit: %s: %s (error %ld)\n", argv[2], error.empty() ? "import failed" : error.c_str(),
                   static_cast<long>(r));
      return 1;
    }
    return 0;
  }
  if (mode == "--export") {
    if (!split_key(argv[2], &root, &path)) return usage();
    LONG r = vantra::registry::ExportRegFile(root, path, argv[3]);
    if (r != ERROR_SUCCESS) {
      std::fprintf(stderr, "vantra-regedit: %s: export failed (error %ld)\n", argv[2], static_cast<long>(r));
      return 1;
    }
    return 0;
  }
  return usage();
}
