// The device host program in its own process for a test: started with a board description,
// waited for until its socket answers, and ended (SIGTERM, reaped) when the object goes, also
// when an assertion ends the test early. For test programs that link the kernel layer's
// remote client.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "ks/remote.h"
#include "win/clock.h"

extern char** environ;

namespace vantra::testing {

class DeviceHost {
 public:
  // `args` go after the program name (for example {"--board", file}); true once the host's
  // socket answers, within 10 s.
  bool Start(const std::vector<std::string>& args) {
    const std::string program = std::string(VANTRA_BINARY_DIR) + "/bin/vantra-devhost";
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = 0;
      return false;
    }
    for (int i = 0; i < 1000; ++i) {
      ks::remote::Client probe;
      if (probe.connect()) return true;
      win::clock().sleep_ms(10);
    }
    return false;
  }
  // Ends the host; its exit status as waitpid gives it (-1 when none ran).
  int Stop() {
    int status = -1;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, &status, 0);
      pid_ = 0;
    }
    return status;
  }
  ~DeviceHost() { Stop(); }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

}  // namespace vantra::testing
