// Key events read back on a private X server, for the tests of keystrokes into the desktop:
// a test body run again under Xvfb, and xev (a client nobody here wrote) on its own focused
// window, its key events as "KeyPress Tab 0x8" (kind, keysym name, modifier state).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "vantra/testing.h"

namespace xkeys {

// Set in the copy of the test program that runs under the X server.
inline bool InsideX() { return std::getenv("INPUT_X_INNER") != nullptr; }

// Runs one test of `program` again under a private X server of the given screen, with `env`
// ("NAME=value ...") before it; it must pass there, not skip.
inline void RunUnderX(const std::string& program, const std::string& test, std::vector<const char*> tools,
                      const std::string& env = "", const std::string& screen = "640x480x24") {
  namespace vt = vantra::testing;
  tools.push_back("Xvfb");
  for (const char* tool : tools)
    if (!vt::have_program(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  std::string out;
  const int rc = vt::run("INPUT_X_INNER=1 " + env + " " + vt::xvfb_run(screen) + vt::shell_quote(program) + " --gtest_filter=" + test + " 2>&1",
                         &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[       OK ]"), std::string::npos) << out;
}

// xev on its own window, which has the focus once Start() returned true; ended with the object.
class Xev {
 public:
  bool Start() {
    namespace vt = vantra::testing;
    log_ = (dir_.path() / "xev.log").string();
    std::string pid;
    if (vt::run("stdbuf -oL xev -event keyboard >" + vt::shell_quote(log_) + " 2>&1 & echo $!", &pid) != 0) return false;
    pid_ = std::atoi(pid.c_str());
    return pid_ > 0 && vt::run("xdotool search --sync --onlyvisible --name '^Event Tester$' windowfocus --sync") == 0;
  }
  ~Xev() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  // The key events logged, once `count` of them came (or what came within 10 s); `synthetic`
  // tells whether any was a sent event rather than the server's own.
  std::vector<std::string> Keys(size_t count, bool* synthetic) {
    static const std::regex event(
        R"((KeyPress|KeyRelease) event, serial \d+, synthetic (YES|NO),[\s\S]*?state (0x[0-9a-f]+), keycode \d+ \(keysym 0x[0-9a-f]+, (\w+)\))");
    std::vector<std::string> seen;
    *synthetic = false;
    vantra::testing::poll_until([&] {
      std::ifstream in(log_);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      seen.clear();
      for (auto it = std::sregex_iterator(text.begin(), text.end(), event); it != std::sregex_iterator(); ++it) {
        seen.push_back((*it)[1].str() + " " + (*it)[4].str() + " " + (*it)[3].str());
        *synthetic = *synthetic || (*it)[2] == "YES";
      }
      return seen.size() >= count;
    });
    return seen;
  }

 private:
  vantra::testing::TempDir dir_;
  std::string log_;
  pid_t pid_ = 0;
};

}  // namespace xkeys
