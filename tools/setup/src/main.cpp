// vantra-setup: installs the suite from a build into its program folder, and uninstalls it.
//   vantra-setup install [--from BUILD] [--prefix FOLDER]
//   vantra-setup uninstall [--prefix FOLDER]
// BUILD defaults to the build this program belongs to (the folder above its own bin/);
// FOLDER to VANTRA_HOME/program. Exit 0 on success, 1 on a failure, 2 on a usage error.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "setup/setup.h"
#include "vantrareg/vantrareg.h"

namespace fs = std::filesystem;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: vantra-setup install [--from BUILD] [--prefix FOLDER]\n"
               "       vantra-setup uninstall [--prefix FOLDER]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode != "install" && mode != "uninstall") return usage();
  setup::Options o;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc || argv[i + 1][0] == '\0') return usage();
    if (a == "--from" && mode == "install") o.from = argv[++i];
    else if (a == "--prefix") o.folder = argv[++i];
    else return usage();
  }
  if (o.from.empty()) {
    std::error_code ec;
    o.from = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
    if (ec) {
      std::fprintf(stderr, "vantra-setup: cannot find its own build: %s\n", ec.message().c_str());
      return 1;
    }
  }
  // The suite's own programs only, each asked to close with a bounded wait.
  o.close_suite_programs = [] {
    DestroyViewer();
    DestroyRemokeyApp();
    DestroyTray();
    DestroyLedgerwick();
    DestroyUSBTray();
    DestroyBrimvale();
  };
  return mode == "install" ? setup::Install(o) : setup::Uninstall(o);
}
