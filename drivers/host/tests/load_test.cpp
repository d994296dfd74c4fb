// Each driver module of the build loads with every symbol bound now (as the device host
// loads it) and has its entry: a module missing a definition fails here, named with the
// loader's message, instead of when a board first starts from it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Modules() {
  std::vector<std::string> out;
  std::stringstream list(VANTRA_DRIVER_MODULES);
  for (std::string path; std::getline(list, path, ':');)
    if (!path.empty()) out.push_back(path);
  return out;
}

TEST(DriverModules, EveryModuleLoadsWithAllSymbolsBound) {
  const auto modules = Modules();
  ASSERT_FALSE(modules.empty()) << "the build lists no driver module";
  for (const auto& path : modules) {
    dlerror();
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const char* error = h ? nullptr : dlerror();
    EXPECT_NE(h, nullptr) << path << ": " << (error ? error : "unknown error");
    if (!h) continue;
    EXPECT_NE(dlsym(h, "DriverEntry"), nullptr) << path << " has no DriverEntry";
    dlclose(h);
  }
}

}  // namespace
