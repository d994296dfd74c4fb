// Test helpers: every test runs against its own VANTRA_HOME, finds the shared captures in
// place, and can run the reference tools (ffmpeg, ffprobe...) that the tests compare with.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vantra::testing {

// Creates a fresh temporary folder, points VANTRA_HOME at it, and removes it (restoring the
// previous VANTRA_HOME) when destroyed.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string old_;
  bool had_old_ = false;
};

// A temporary folder removed on destruction (no environment change).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Points TZ at a time zone (POSIX TZ text) for the scope's life, then restores it.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone);
  ~ZoneScope();
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

// Path of a file under the shared test data folder, e.g. "broadcast/dvb-h264-mp2.ts".
std::filesystem::path testdata(const std::string& rel);

std::vector<uint8_t> read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& data);

// True when `program` is found on PATH (reference tools are installed by scripts/setup).
bool have_program(const std::string& program);

// Runs a shell command line; returns its exit status and, when `out` is given, its stdout.
int run(const std::string& command, std::string* out = nullptr);

// Quotes one argument for the shell.
std::string shell_quote(const std::string& s);

// Decodes a recording of an I2C wire (VCD with the signals scl and sda) with sigrok-cli into
// the I2C decoder's annotations in order ("Start", "Address write: 50", "ACK"...); `out`
// receives the tool's own output. False when the tool fails.
bool sigrok_i2c_annotations(const std::string& vcd, std::vector<std::string>* annotations, std::string* out);

// Opens a Unix socket (and the folders above it) to every user, so that only the receiver's
// own credential check can refuse another user's connection.
void open_socket_to_everyone(const std::filesystem::path& socket);

// Starts a helper program (`argv[0]` is its path) tied to the test: the kernel sends it SIGTERM
// when the thread that started it ends, so a test process that crashes or is killed leaves no
// process of it behind. Its standard output and error go to `log` (appended) when one is given.
// The child's pid, or -1 when the program cannot be started (its path does not run, `log` cannot
// be opened).
int spawn_tied(const std::vector<std::string>& argv, const std::string& log = "");

// Polls `pred` in real time, 10 ms apart for up to 10 s, until it holds (another process
// starting or publishing a window); the answer is the last value of `pred`.
bool poll_until(const std::function<bool()>& pred);
// The same with the caller's spacing and number of polls (threads of the test's own process,
// quick to answer, that a loaded machine may still hold up for seconds).
bool poll_until(const std::function<bool()>& pred, std::chrono::milliseconds every, int polls);

// Joins the plug-ins (VANTRA_PLUGIN_DIR, else `buildDir`/plugins) and the build's codec libraries
// (`buildDir`/bin) in `folder`, where the players' decoders look for their libraries as in an
// installed suite, points VANTRA_PLUGIN_DIR there and registers the plug-ins with `registerProgram`.
bool register_plugins_with_codecs(const std::filesystem::path& folder, const std::filesystem::path& buildDir,
                                  const std::string& registerProgram);

// Command prefix that runs what follows under a private X server of the given screen
// ("640x480x24"), on a display the server picks itself (tests side by side never collide).
std::string xvfb_run(const std::string& screen = "640x480x24");

// A fuzz target's world (a simulated board with its drivers and their threads), made on the
// first input and never taken down: when libFuzzer ends the process with exit(), the process
// goes at once, before the objects the board's still-running threads use are destroyed under
// them.
template <class World>
World& fuzz_world() {
  static World* world = [] {
    auto* w = new World;
    std::atexit([] { std::_Exit(0); });
    return w;
  }();
  return *world;
}

}  // namespace vantra::testing
