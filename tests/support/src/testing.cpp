#include "vantra/testing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace vantra::testing {

int spawn_tied(const std::vector<std::string>& argv, const std::string& log) {
  if (argv.empty()) return -1;
  // Everything the child needs is made before the fork: between fork and exec it may only make
  // async-signal-safe calls (the test process has threads).
  std::vector<std::string> args = argv;
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  int out = -1;
  if (!log.empty() && (out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) < 0) return -1;
  // The exec's outcome: the pipe closes on a successful exec, or carries the child's errno.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    if (out >= 0) ::close(out);
    return -1;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    int err = 0;
    // Tied before the check: a parent that went between the fork and here has left this child
    // to another process, and the signal would never come.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) err = errno;
    else if (::getppid() != parent) ::_exit(127);
    if (!err && out >= 0 && (::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)) err = errno;
    if (!err) {
      ::execve(av[0], av.data(), environ);
      err = errno;
    }
    ssize_t w = ::write(report[1], &err, sizeof err);
    (void)w;
    ::_exit(127);
  }
  ::close(report[1]);
  if (out >= 0) ::close(out);
  if (pid < 0) {
    ::close(report[0]);
    return -1;
  }
  int err = 0;
  ssize_t r;
  do r = ::read(report[0], &err, sizeof err);
  while (r < 0 && errno == EINTR);
  ::close(report[0]);
  if (r > 0) {  // the exec failed: the child has ended
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

static fs::path make_temp_dir(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

TempHome::TempHome() : path_(make_temp_dir("vantra-home-")) {
  if (const char* old = std::getenv("VANTRA_HOME")) {
    old_ = old;
    had_old_ = true;
  }
  setenv("VANTRA_HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
  if (had_old_)
    setenv("VANTRA_HOME", old_.c_str(), 1);
  else
    unsetenv("VANTRA_HOME");
  std::error_code ec;
  fs::remove_all(path_, ec);
}

TempDir::TempDir() : path_(make_temp_dir("vantra-tmp-")) {}
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path testdata(const std::string& rel) {
  const char* env = std::getenv("VANTRA_TESTDATA");
  fs::path base = env && *env ? fs::path(env) : fs::path(VANTRA_TESTDATA_DIR);
  return base / rel;
}

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + p.string());
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::vector<uint8_t>& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

void open_socket_to_everyone(const std::filesystem::path& socket) {
  for (auto p = socket.parent_path(); p != p.root_path() && p.string().size() > 4; p = p.parent_path())
    ::chmod(p.c_str(), 0755);
  ::chmod(socket.c_str(), 0666);
}

bool register_plugins_with_codecs(const std::filesystem::path& folder, const std::filesystem::path& buildDir,
                                  const std::string& registerProgram) {
  namespace fs = std::filesystem;
  const char* plugins = std::getenv("VANTRA_PLUGIN_DIR");
  const fs::path from = plugins ? fs::path(plugins) : buildDir / "plugins";
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::string names;
  for (const auto& d : {from, buildDir / "bin"})
    for (const auto& e : fs::directory_iterator(d, ec))
      if (e.path().extension() == ".so" && !fs::exists(folder / e.path().filename())) {
        fs::create_symlink(e.path(), folder / e.path().filename(), ec);
        if (d == from) names += " " + shell_quote((folder / e.path().filename()).string());
      }
  setenv("VANTRA_PLUGIN_DIR", folder.c_str(), 1);
  return !names.empty() && run(shell_quote(registerProgram) + names + " >/dev/null 2>&1") == 0;
}

bool have_program(const std::string& program) {
  return run("command -v " + shell_quote(program) + " >/dev/null 2>&1") == 0;
}

int run(const std::string& command, std::string* out) {
  FILE* f = popen(command.c_str(), "r");
  if (!f) return -1;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    if (out) out->append(buf, n);
  int st = pclose(f);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string xvfb_run(const std::string& screen) {
  return shell_quote(std::string(VANTRA_SOURCE_DIR) + "/tests/support/bin/xvfb-run-private") + " -s " +
         shell_quote(screen) + " ";
}

ZoneScope::ZoneScope(const char* zone) {
  if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
  setenv("TZ", zone, 1);
  tzset();
}

ZoneScope::~ZoneScope() {
  if (had_)
    setenv("TZ", old_.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

bool sigrok_i2c_annotations(const std::string& vcd, std::vector<std::string>* annotations, std::string* out) {
  TempDir dir;
  std::ofstream(dir / "i2c.vcd") << vcd;
  out->clear();
  if (run("sigrok-cli -I vcd -i " + shell_quote((dir / "i2c.vcd").string()) +
              " -P i2c:scl=scl:sda=sda -A i2c=start:repeat-start:stop:ack:nack:address-read:address-write:"
              "data-read:data-write 2>&1",
          out) != 0)
    return false;
  annotations->clear();
  size_t pos = 0;
  while (pos < out->size()) {
    const size_t nl = out->find('\n', pos);
    const std::string line = out->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? out->size() : nl + 1;
    const auto colon = line.find(": ");
    if (colon != std::string::npos) annotations->push_back(line.substr(colon + 2));
  }
  return true;
}

bool poll_until(const std::function<bool()>& pred) { return poll_until(pred, std::chrono::milliseconds(10), 1000); }

bool poll_until(const std::function<bool()>& pred, std::chrono::milliseconds every, int polls) {
  for (int i = 0; i < polls; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

}  // namespace vantra::testing
