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

// The PSNR (dB) of two raw yuv420p files of width x height pictures, picture for picture (no
// time stamps pair them); 0 when ffmpeg could not compare them.
inline double RawPsnr(const std::filesystem::path& a, const std::filesystem::path& b, int width, int height) {
  const std::string raw = " -f rawvideo -pix_fmt yuv420p -s " + std::to_string(width) + "x" + std::to_string(height) + " -i ";
  std::string out;
  vt::run("ffmpeg -nostats" + raw + vt::shell_quote(a.string()) + raw + vt::shell_quote(b.string()) +
              " -lavfi psnr -f null - 2>&1",
          &out);
  const size_t at = out.find("average:");
  return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 8);
}

}  // namespace convert_testing
