// Shared by the converter and cutter tests: plug-in registration into the test's home and
// ffprobe's view of an output.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "vantra/testing.h"

namespace convert_testing {

namespace vt = vantra::testing;

#ifdef VANTRA_REGISTER_PROGRAM
// Registers every plug-in the build made into the current VANTRA_HOME.
inline bool RegisterPlugins() {
  const char* plugins = std::getenv("VANTRA_PLUGIN_DIR");
  if (!plugins) return false;
  return vt::run(vt::shell_quote(VANTRA_REGISTER_PROGRAM) + " --all " + vt::shell_quote(plugins) + " >/dev/null 2>&1") == 0;
}
#endif

// ffprobe's values for `what` (its options), one per line of its plain output, joined by `join`.
inline std::string ProbeValues(const std::filesystem::path& file, const std::string& what, const char* join = ",") {
  std::string out, joined;
  vt::run("ffprobe -v error " + what + " -of default=nw=1:nk=1 " + vt::shell_quote(file.string()), &out);
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);)
    if (!l.empty()) joined += (joined.empty() ? "" : join) + l;
  return joined;
}

inline std::string Probe(const std::string& args, const std::string& file) {
  std::string out;
  vt::run("ffprobe -v error " + args + " " + vt::shell_quote(file) + " 2>/dev/null", &out);
  // csv output carries empty side-data lines and trailing separators: keep the values only.
  std::string clean, line;
  for (size_t i = 0; i <= out.size(); ++i) {
    if (i < out.size() && out[i] != '\n') {
      line += out[i];
      continue;
    }
    while (!line.empty() && (line.back() == ',' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) clean += (clean.empty() ? "" : "\n") + line;
    line.clear();
  }
  return clean;
}

// The first value line (a transport stream lists its streams once more under its programme).
inline std::string ProbeFirst(const std::string& args, const std::string& file) {
  const std::string all = Probe(args, file);
  return all.substr(0, all.find('\n'));
}

}  // namespace convert_testing
