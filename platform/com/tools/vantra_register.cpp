// vantra-register: records plug-ins in the registry (their DllRegisterServer) and lists what
// is registered. The build scripts register every plug-in they build with --all.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "com/com.h"
#include "registry/reg_key.h"
#include "registry/registry.h"

namespace fs = std::filesystem;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: vantra-register <plugin.so>...      register plug-ins\n"
               "       vantra-register --unregister <plugin.so>...\n"
               "       vantra-register --all <folder>      register every plug-in in a folder\n"
               "       vantra-register --list              list the registered classes\n");
  return 2;
}

// Why the registry cannot be written, "" when it can.
std::string RegistryWriteError() {
  vantra::registry::RegKey probe(HKEY_CLASSES_ROOT, "CLSID", true);
  return probe.IsOpen() ? std::string() : vantra::registry::last_error();
}

bool call(const std::string& file, bool reg) {
  std::string error;
  const com::ServerModule* m = com::LoadServerModule(fs::absolute(file).string(), &error);
  if (!m) {
    std::fprintf(stderr, "vantra-register: cannot load %s: %s\n", file.c_str(), error.c_str());
    return false;
  }
  auto fn = reg ? m->DllRegisterServer : m->DllUnregisterServer;
  if (!fn) {
    std::fprintf(stderr, "vantra-register: %s has no %s\n", file.c_str(),
                 reg ? "DllRegisterServer" : "DllUnregisterServer");
    return false;
  }
  HRESULT hr = fn();
  if (FAILED(hr)) {
    // The registry's own reason when the database failed: the plug-in wrote through its own
    // copy of the registry, so the same write is tried here (creating the key a registration
    // creates anyway) to learn it.
    std::string why = RegistryWriteError();
    std::fprintf(stderr, "vantra-register: %s failed for %s (0x%08X)%s%s\n",
                 reg ? "DllRegisterServer" : "DllUnregisterServer", file.c_str(), static_cast<unsigned>(hr),
                 why.empty() ? "" : ": ", why.c_str());
    return false;
  }
  std::printf("%s %s\n", reg ? "registered" : "unregistered", m->path.c_str());
  return true;
}

int all(const std::string& folder) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.is_regular_file() && e.path().extension() == ".so") files.push_back(e.path());
  if (ec) {
    std::fprintf(stderr, "vantra-register: cannot read %s: %s\n", folder.c_str(), ec.message().c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());
  int failed = 0;
  for (const auto& f : files) failed += call(f.string(), true) ? 0 : 1;
  return failed ? 1 : 0;
}

int list() {
  auto classes = com::RegisteredClasses();
  if (std::string why = vantra::registry::last_error(); !why.empty()) {
    std::fprintf(stderr, "vantra-register: cannot read the registry: %s\n", why.c_str());
    return 1;
  }
  for (const auto& c : classes)
    std::printf("%s  %s  %s\n", guid_to_string(c.clsid).c_str(), c.name.c_str(), c.path.c_str());
  std::printf("%zu classes registered in %s\n", classes.size(), vantra::registry::database_path().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string first = argv[1];
  if (first == "--list" && argc == 2) return list();
  if (first == "--all" && argc == 3) return all(argv[2]);
  bool reg = true;
  int i = 1;
  if (first == "--unregister") {
    reg = false;
    ++i;
  }
  if (i >= argc || argv[i][0] == '-') return usage();
  int failed = 0;
  for (; i < argc; ++i) failed += call(argv[i], reg) ? 0 : 1;
  return failed ? 1 : 0;
}
