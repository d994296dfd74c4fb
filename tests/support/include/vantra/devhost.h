// The device host program in its own process for a test: started with a board description,
// waited for until its socket answers, and ended (SIGTERM, reaped) when the object goes, also
// when an assertion ends the test early; tied to the thread that starts it, so that a test
// process that crashes or is killed takes its host with it. For test programs that link the
// kernel layer's remote client.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "ks/remote.h"
#include "vantra/testing.h"
#include "win/clock.h"

namespace vantra::testing {

class DeviceHost {
 public:
  // `args` go after the program name (for example {"--board", file}); true once the host's
  // socket answers, within 10 s.
  bool Start(const std::vector<std::string>& args) {
    const std::string program = std::string(VANTRA_BINARY_DIR) + "/bin/vantra-devhost";
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = spawn_tied(all);
    if (pid_ <= 0) {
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
