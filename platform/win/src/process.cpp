/*
 * Starts child processes and turns their end into signalled handles. start_process spawns the
 * child, opens a pidfd for it and shares one ProcessObject between the handle table and the
 * Reaper. The Reaper's thread polls the pidfds, collects the exit status and wakes waiters under
 * sync_mutex(), the same lock GetExitCodeProcess reads under.
 */
#include "win/process.h"

#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "kernel.h"

extern char** environ;

using namespace win::detail;

namespace {

class ProcessObject final : public Object, public Waitable {
 public:
  static constexpr ObjectKind kKind = ObjectKind::kProcess;
  ObjectKind kind() const override { return kKind; }
  ProcessObject(pid_t pid, int pidfd) : pid(pid), pidfd(pidfd) {}
  Waitable* waitable() override { return this; }
  bool signalled() const override { return done; }

  const pid_t pid;
  const int pidfd;
  bool done = false;  // under sync_mutex()
  // Also under sync_mutex(); stays STILL_ACTIVE until the reaper has the result.
  DWORD exit_code = STILL_ACTIVE;
};

// One thread for the whole process reaps every child this layer started, as each one ends,
// and signals its handle.
class Reaper {
 public:
  Reaper() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { run(); }) {}
  // Stops and joins the thread without waiting for children that are still running.
  ~Reaper() {
    {
      std::lock_guard g(m_);
      stop_ = true;
    }
    poke();
    thread_.join();
    ::close(wake_);
  }

  void add(std::shared_ptr<ProcessObject> p) {
    {
      std::lock_guard g(m_);
      children_.push_back(std::move(p));
    }
    poke();
  }

 private:
  // Makes the eventfd readable, so a poll that waits without a time limit returns and run looks at
  // stop_ and children_ again.
  void poke() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

  void run() {
    for (;;) {
      std::vector<std::shared_ptr<ProcessObject>> watched;
      {
        std::lock_guard g(m_);
        if (stop_) return;
        // A copy, so that poll can block without holding m_, and each object stays alive while it
        // is being handled.
        watched = children_;
      }
      std::vector<pollfd> fds{{wake_, POLLIN, 0}};
      for (auto& c : watched) fds.push_back({c->pidfd, POLLIN, 0});
      // A failed poll, for instance one broken by a signal, starts over with a fresh list.
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        uint64_t v;
        // Resets the counter; otherwise the next poll would return at once.
        [[maybe_unused]] ssize_t n = ::read(wake_, &v, sizeof v);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        // fds[0] is the wake descriptor, so child i - 1 belongs to fds[i].
        auto& c = watched[i - 1];
        siginfo_t info{};
        int r;
        do r = ::waitid(P_PIDFD, static_cast<id_t>(c->pidfd), &info, WEXITED);
        while (r != 0 && errno == EINTR);
        // ECHILD: reaped elsewhere (SIGCHLD ignored by the program); the code is lost.
        const DWORD code = r != 0                      ? 0xFFFFFFFFu
                           : info.si_code == CLD_EXITED ? static_cast<DWORD>(info.si_status)
                                                        : 128u + static_cast<DWORD>(info.si_status);
        {
          // The code and done change under one lock, so a waiter that sees the process signalled
          // also reads its final code.
          std::lock_guard g(sync_mutex());
          c->exit_code = code;
          c->done = true;
          c->wake_all();
        }
        ::close(c->pidfd);
        std::lock_guard g(m_);
        std::erase(children_, c);
      }
    }
  }

  std::mutex m_;
  bool stop_ = false;
  std::vector<std::shared_ptr<ProcessObject>> children_;
  const int wake_;
  // Declared last: members are built in this order, so the lock, list and eventfd exist before the
  // thread uses them.
  std::thread thread_;
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

}  // namespace

namespace win {

// The program's path is also passed as argv[0]. A name without a slash is looked up in PATH. The
// caller owns the returned handle; null means failure, with the last error set.
HANDLE start_process(const std::string& program, const std::vector<std::string>& args, DWORD* process_id) {
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  Reaper& r = reaper();  // running before the first child can end
  pid_t pid = 0;
  // Returns the error itself instead of setting errno.
  const int err = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (err != 0) {
    SetLastError(err == ENOENT ? ERROR_FILE_NOT_FOUND : err == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {  // cannot watch it: wait for it here rather than leave it unreaped
    int status;
    ::waitpid(pid, &status, 0);
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto obj = std::make_shared<ProcessObject>(pid, pidfd);
  // The reaper holds its own reference, so the child is still reaped when the caller closes the
  // handle early.
  r.add(obj);
  if (process_id) *process_id = static_cast<DWORD>(pid);
  return add_handle(std::move(obj));
}

}  // namespace win

BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code) {
  auto p = find_as<ProcessObject>(process);
  if (!p || !exit_code) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard g(sync_mutex());
  *exit_code = p->exit_code;
  return TRUE;
}
