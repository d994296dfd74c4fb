// vantra-demo: the run driver behind scripts/run. Starts the viewer with its run harness,
// takes it through the steps a user would (each printed as a line: passed, FAILED, skipped or
// not built yet) and ends it; exit status 1 when a step failed.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "rundemo/demo.h"
#include "rundemo/scan_step.h"

namespace {

std::filesystem::path ProgramFolder() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  return std::filesystem::path(buf).parent_path();
}

int Usage() {
  std::fprintf(stderr,
               "usage: vantra-demo --out DIR [--board FILE] [--capture FILE] [--window | --offscreen] [--demo]\n"
               "                   [--viewer PROGRAM] [--patience SECONDS] [--scan-timeout SECONDS]\n"
               "                   [--picture-timeout SECONDS]\n"
               "       vantra-demo --press-settings-ok\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vantra::rundemo::DemoOptions o;
  o.session.viewer = ProgramFolder() / "VantraHDTV";
  o.board = ProgramFolder() / "boards" / "default.board";
  // Only the harness request: OK in the running viewer's settings window (scripts that drive
  // the viewer themselves).
  if (argc == 2 && std::string(argv[1]) == "--press-settings-ok") return vantra::rundemo::PressSettingsOk() ? 0 : 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    try {
      if (a == "--out" && more) o.session.out = argv[++i];
      else if (a == "--board" && more) o.board = argv[++i];
      else if (a == "--capture" && more) o.capture = argv[++i];
      else if (a == "--viewer" && more) o.session.viewer = argv[++i];
      else if (a == "--patience" && more) o.session.patienceMs = std::stoi(argv[++i]) * 1000;
      else if (a == "--scan-timeout" && more) o.scanTimeoutMs = std::stoi(argv[++i]) * 1000;
      else if (a == "--picture-timeout" && more) o.pictureTimeoutMs = std::stoi(argv[++i]) * 1000;
      else if (a == "--window" || a == "--offscreen") o.session.viewerArgs = {a}, o.offscreen = a == "--offscreen";
      else if (a == "--demo") continue;  // the steps run whatever the display
      else return Usage();
    } catch (const std::exception&) {
      return Usage();
    }
  }
  if (o.session.out.empty() || o.session.patienceMs <= 0 || o.scanTimeoutMs <= 0 || o.pictureTimeoutMs <= 0) return Usage();
  try {
    return vantra::rundemo::RunDemo(o, stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantra-demo: %s\n", e.what());
    return 1;
  }
}
