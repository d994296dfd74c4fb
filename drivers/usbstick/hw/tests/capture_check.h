// The stick tests' check of received transport-stream bytes against a broadcast capture:
// the bytes must start on a packet of the capture and match it from there (compared with cmp).
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vantra/testing.h"

namespace stick_testing {

inline std::string capture_path(const char* name) {
  return vantra::testing::testdata(std::string("broadcast/") + name).string();
}

// "" when `got` is a run of the capture `name` starting on one of its packets (at least
// `minimum` bytes of it), else what is wrong. `folder` takes the bytes for cmp.
inline std::string check_capture(const std::vector<uint8_t>& got, const char* name, const std::filesystem::path& folder,
                                 size_t minimum) {
  std::ifstream f(capture_path(name), std::ios::binary);
  const std::vector<uint8_t> want{std::istreambuf_iterator<char>(f), {}};
  if (got.size() < 188) return "fewer bytes than a packet";
  long off = -1;
  for (size_t at = 0; at + 188 <= want.size() && off < 0; at += 188)
    if (std::equal(got.begin(), got.begin() + 188, want.begin() + long(at))) off = long(at);
  if (off < 0) return "the first bytes are no packet of the capture";
  const size_t n = std::min(got.size(), want.size() - size_t(off));
  if (n < minimum) return "only " + std::to_string(n) + " bytes to compare";
  const auto file = folder / "received.ts";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(got.data()), std::streamsize(n));
  const std::string cmd = "cmp -s -n " + std::to_string(n) + " -i " + std::to_string(off) + ":0 '" +
                          capture_path(name) + "' '" + file.string() + "'";
  return std::system(cmd.c_str()) == 0 ? "" : "differs: " + cmd;
}

}  // namespace stick_testing
