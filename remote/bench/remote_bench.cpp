// Remote keys per second: Ch Up as serial byte pairs on a pty through the serial receiver,
// key translation, the repeat gate and dispatch, posted as the viewer's command to a window
// of another process (this program started again as the viewer), against the floor of that
// road: the same pairs written to and read from a pty and one cross-process post per key.
// Also the infrared decodes per second of sampled NEC frames, as the boards' filters give them.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ipc/ipc.h"
#include "ir_decoder.h"
#include "nec_frame.h"
#include "registry/reg_key.h"
#include "remote/controller.h"
#include "remote/profiles.h"
#include "remote/system_desktop.h"
#include "serial_remote.h"
#include "win/clock.h"
#include "win/debug.h"
#include "win/messages.h"
#include "win/process.h"
#include "win/sync.h"
#include "win/window.h"

namespace {

using namespace vantra::remote;

constexpr UINT kCountQuery = 0x7F01;  // the viewer answers the commands it counted
constexpr int kBatch = 64;

// The stand-in viewer: its two windows, counting the commands it gets.
int ServeViewer() {
  static LRESULT count = 0;
  HWND main = CreateWindow("VelmoLumacastApp", "VantraHDTV", [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_REMOTE_COMMAND) ++count;
    if (m == kCountQuery) return count;
    return DefWindowProc(h, m, w, l);
  });
  HWND app = CreateWindow("TApplication", "VantraHDTV", DefWindowProc);
  ipc::Publish(main);
  ipc::Publish(app);
  MSG m{};
  while (GetMessage(&m, nullptr, 0, 0)) DispatchMessage(&m);
  return 0;
}

struct Quiet : SystemDesktop {
  void PowerAction(int) override {}
  void ShowOsdText(const std::string&, int) override {}
  void HideOsd() override {}
  void SetOsdInterval(uint32_t) override {}
  bool OsdTimerRunning() override { return false; }
};

int OpenPty(std::string* slave) {
  const int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) return -1;
  *slave = ptsname(m);
  return m;
}

struct Rig {
  HWND viewer = nullptr, host = nullptr;
  int master = -1, refMaster = -1, refSlave = -1;
  ProfileStore store;
  Quiet desktop;
  std::unique_ptr<RemoteController> controller;
  std::unique_ptr<remokey::CSerialRemote> serial;
  long dispatched = 0;
  HANDLE viewerProcess = nullptr;
  DWORD viewerPid = 0;
  std::string home;

  // The viewer process and the home folder go with the rig.
  ~Rig() {
    serial.reset();
    if (viewerPid) kill(pid_t(viewerPid), SIGTERM);
    if (viewerProcess) WaitForSingleObject(viewerProcess, 5000);
    if (!home.empty()) std::filesystem::remove_all(home);
  }

  bool Start(const char* self) {
    char dir[] = "/tmp/vantra-remote-bench-XXXXXX";
    if (!mkdtemp(dir)) return false;
    setenv("VANTRA_HOME", dir, 1);
    home = dir;
    viewerProcess = win::start_process(self, {"--viewer"}, &viewerPid);
    for (int i = 0; i < 2000 && !viewer; ++i) {
      viewer = FindWindow("VelmoLumacastApp", "VantraHDTV");
      if (!viewer) Sleep(5);
    }
    std::string slave, refName;
    master = OpenPty(&slave);
    refMaster = OpenPty(&refName);
    refSlave = open(refName.c_str(), O_RDWR | O_NOCTTY);
    if (!viewer || master < 0 || refSlave < 0) return false;
    termios raw{};  // bytes as they come, as the receiver sets its line
    tcgetattr(refSlave, &raw);
    cfmakeraw(&raw);
    tcsetattr(refSlave, TCSANOW, &raw);
    vantra::registry::RegKey(HKEY_CURRENT_USER, remokey::kSerialPortsKey, true).WriteString("COM3", slave);
    vantra::registry::RegKey(HKEY_CURRENT_USER, kViewerDataKey, true).WriteString("SetupDir", dir);
    store.LoadSettings();
    host = CreateWindow("TVantraRC", "Configurations", [this](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      if (m == WM_REMOTE_KEY) ++dispatched;
      if (controller && controller->HandleMessage(m, w, l)) return 0;
      return DefWindowProc(h, m, w, l);
    });
    controller = std::make_unique<RemoteController>(store, desktop, host);
    controller->SetStarting(false);
    serial = std::make_unique<remokey::CSerialRemote>();
    return serial->InitPort(host, 3) && serial->StartMonitoring();
  }
  // Waits until this thread dispatched `keys` remote keys (their commands posted), then until
  // the viewer counted `target` commands. The viewer is asked only once the posts are out, as
  // in the reference: a question per turn while keys still come would hold them up.
  bool WaitViewer(LRESULT target, long keys = 0) {
    // Blocking, as the receiving program's own loop waits: a spinning peek would take the
    // message lock from the receiver thread that posts the keys.
    while (dispatched < keys) {
      MSG m{};
      if (!GetMessage(&m, nullptr, 0, 0)) return false;
      DispatchMessage(&m);
    }
    for (int spins = 0; spins < 200000; ++spins) {
      MSG m{};
      while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
      DWORD_PTR n = 0;
      SendMessageTimeout(viewer, kCountQuery, 0, 0, SMTO_NORMAL, 1000, &n);
      if (LRESULT(n) >= target) return true;
    }
    return false;
  }
  LRESULT Count() {
    DWORD_PTR n = 0;
    SendMessageTimeout(viewer, kCountQuery, 0, 0, SMTO_NORMAL, 1000, &n);
    return LRESULT(n);
  }
};

Rig* g_rig = nullptr;
const char* g_self = nullptr;

Rig* TheRig() {
  if (!g_rig) {
    g_rig = new Rig;
    if (!g_rig->Start(g_self)) return nullptr;
  }
  return g_rig;
}

void BM_RemoteKeys(benchmark::State& state) {
  Rig* r = TheRig();
  if (!r) return state.SkipWithError("no rig");
  uint8_t pairs[2 * kBatch];
  for (int i = 0; i < kBatch; ++i) pairs[2 * i] = 0x00, pairs[2 * i + 1] = 0xFF;  // Ch Up
  for (auto _ : state) {
    const LRESULT target = r->Count() + kBatch;
    const long keys = r->dispatched + kBatch;
    if (write(r->master, pairs, sizeof pairs) != ssize_t(sizeof pairs)) return state.SkipWithError("pty write");
    if (!r->WaitViewer(target, keys)) return state.SkipWithError("the viewer missed keys");
  }
  state.counters["keys/s"] = benchmark::Counter(double(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
}

void BM_PlainPtyAndPost(benchmark::State& state) {
  Rig* r = TheRig();
  if (!r) return state.SkipWithError("no rig");
  uint8_t pairs[2 * kBatch], got[2 * kBatch];
  for (int i = 0; i < kBatch; ++i) pairs[2 * i] = 0x00, pairs[2 * i + 1] = 0xFF;
  for (auto _ : state) {
    const LRESULT target = r->Count() + kBatch;
    if (write(r->refMaster, pairs, sizeof pairs) != ssize_t(sizeof pairs)) return state.SkipWithError("pty write");
    size_t have = 0;
    while (have < sizeof got) {
      const ssize_t n = read(r->refSlave, got + have, sizeof got - have);
      if (n <= 0) return state.SkipWithError("pty read");
      have += size_t(n);
    }
    for (int i = 0; i < kBatch; ++i) PostMessage(r->viewer, WM_REMOTE_COMMAND, 0, 5108);
    if (!r->WaitViewer(target)) return state.SkipWithError("the viewer missed keys");
  }
  state.counters["keys/s"] = benchmark::Counter(double(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
}

void BM_IrDecodes(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> frames;
  for (int key = 0; key < 64; ++key) frames.push_back(remokey::testing::NecFrame(0x00, 0xF9, uint8_t(key)));
  uint32_t sum = 0;
  for (auto _ : state)
    for (const auto& f : frames) sum += remokey::DecodeIrSamples(f);
  benchmark::DoNotOptimize(sum);
  state.counters["decodes/s"] =
      benchmark::Counter(double(state.iterations()) * double(frames.size()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_IrDecodes);
BENCHMARK(BM_RemoteKeys)->UseRealTime()->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_PlainPtyAndPost)->UseRealTime()->MinTime(1.0)->Repetitions(3);

// Prints ours against the floor once both ran.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // With repetitions: their median.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      if (auto ir = run.counters.find("decodes/s"); ir != run.counters.end()) decodes_ = ir->second;
      auto it = run.counters.find("keys/s");
      if (it == run.counters.end()) continue;
      if (run.benchmark_name().find("RemoteKeys") != std::string::npos) ours_ = it->second;
      else reference_ = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (decodes_ > 0) std::printf("infrared decodes: %.0f a second\n", decodes_);
    if (ours_ > 0 && reference_ > 0)
      std::printf("remote keys against pty and post: ratio %.2f (%.0f against %.0f keys/s; at least 0.5 wanted)\n",
                  ours_ / reference_, ours_, reference_);
  }

 private:
  double ours_ = 0, reference_ = 0, decodes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--viewer") == 0) return ServeViewer();
  g_self = "/proc/self/exe";
  static char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = 0;
    g_self = self;
  }
  if (getenv("REMOTE_BENCH_TRACE")) win::set_debug_sink([](std::string_view t) { fwrite(t.data(), 1, t.size(), stderr); });
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  delete g_rig;
  return 0;
}
