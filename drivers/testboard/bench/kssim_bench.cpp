// Throughput of the simulated capture path: the broadcast source (pacing off) through the test
// board's DMA, its interrupt, DPC and stream pointers, the KS proxy's output pin and a sink
// that only counts, against read() plus memcpy of the same capture in buffers of the same
// size, in the same run, in process and through the device host (its own process); and
// property round trips to the host against a Unix-socket ping-pong.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "dshow/filters.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "dshow/testfilters.h"
#include "drvtesting/bench.h"
#include "drvtesting/rig.h"
#include "hw/broadcast.h"
#include "ks/hal.h"
#include "ks/proxy.h"
#include "ks/remote.h"
#include "ks/user.h"
#include "testboard.h"
#include "testdrv.h"
#include "win/clock.h"

extern char** environ;

namespace {

constexpr size_t kChunk = testdrv::kTsSampleSize;
constexpr uint64_t kPerIteration = 64 * kChunk;  // about 3.8 MB
double g_reference = 0;  // bytes per second of read() + memcpy

std::filesystem::path capture() { return hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts"; }

void BM_ReadMemcpy(benchmark::State& state) {
  g_reference = drvtesting::read_memcpy_reference(state, capture(), kChunk, kPerIteration);
}
BENCHMARK(BM_ReadMemcpy)->UseRealTime();

// The test board unpaced, its driver in-process, tuned to the capture's carrier, running.
struct Pipeline : drvtesting::BoardRig {
  std::string home;
  std::unique_ptr<testboard::TestBoard> board;

  bool start() {
    char tmpl[] = "/tmp/vantra-kssim-XXXXXX";
    home = mkdtemp(tmpl);
    setenv("VANTRA_HOME", home.c_str(), 1);
    hw::load_scenario(rf, hw::default_scenario_path(), 1767225600);
    board = std::make_unique<testboard::TestBoard>(rf, /*paced=*/false);
    machine.set_access_cost(0, 0);
    return start_device(*board, "vantratest", testdrv::DriverEntry,
                        {ks::seed_dword("BdaTunerType", testboard::kTunerType)})
               .empty() &&
           build_graph(/*withSink=*/true, /*keepBytes=*/false).empty() && SUCCEEDED(run()) &&
           tune(191625, 7, 3) == S_OK;
  }
  ~Pipeline() {
    if (board) stop(*board, [this] { board->shut(); });
    if (!home.empty()) std::filesystem::remove_all(home);
  }
};

void BM_KsSimInProcess(benchmark::State& state) {
  Pipeline p;
  if (!p.start()) {
    state.SkipWithError("the pipeline did not start");
    return;
  }
  drvtesting::measure_sink(state, p.sink, kPerIteration, g_reference);
}
BENCHMARK(BM_KsSimInProcess)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- through the device host (its own process) ----

// The host program beside the benchmarks' build, on a fresh VANTRA_HOME, unpaced.
struct HostProcess {
  std::string home;
  pid_t pid = 0;
  bool start() {
    char tmpl[] = "/tmp/vantra-kshost-XXXXXX";
    home = mkdtemp(tmpl);
    setenv("VANTRA_HOME", home.c_str(), 1);
    std::string program = std::filesystem::path(VANTRA_BINARY_DIR) / "bin" / "vantra-devhost";
    std::string board = std::filesystem::path(VANTRA_BINARY_DIR) / "bin" / "boards" / "testboard.board";
    char* argv[] = {program.data(), const_cast<char*>("--no-pacing"), const_cast<char*>("--board"), board.data(),
                    nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const bool ok = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; ok && i < 500; ++i) {
      ks::remote::Client probe;
      if (probe.connect()) return true;
      win::clock().sleep_ms(10);
    }
    return false;
  }
  ~HostProcess() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int st = 0;
      waitpid(pid, &st, 0);
    }
    if (!home.empty()) std::filesystem::remove_all(home);
  }
};

// The same path with the board in the device host (its own process): frames come back through
// shared memory, one connection per outstanding request.
void BM_KsSimThroughHost(benchmark::State& state) {
  static HostProcess host;  // one for every run of this benchmark (the library calls it again)
  static const bool up = host.start();
  if (!up) {
    state.SkipWithError("the device host did not start");
    return;
  }
  setenv("VANTRA_HOME", host.home.c_str(), 1);
  dshow::RegisterSystemClasses();
  ks::proxy::RegisterKsDevices();
  auto remote = ks::user::host_client();
  if (!remote) {
    state.SkipWithError("no connection to the host");
    return;
  }
  ComPtr<IBaseFilter> cap, tuner, sinkFilter;
  for (const auto& d : remote->list(testdrv::KSCATEGORY_BDA_NETWORK_TUNER_ID))
    ks::proxy::CreateProxy(ks::CLSID_KsProxy, d.path, tuner.put());
  for (const auto& d : remote->list(testdrv::KSCATEGORY_BDA_RECEIVER_COMPONENT_ID))
    ks::proxy::CreateProxy(ks::CLSID_KsProxy, d.path, cap.put());
  ComPtr<IGraphBuilder> graph;
  dshow::CreateInstance(CLSID_FilterGraph, nullptr, IID_IGraphBuilder, graph.put_void());
  dshow::test::CaptureSink* sink = nullptr;
  sinkFilter = dshow::test::CaptureSink::Create(&sink);
  sink->KeepBytes(false);
  if (!tuner || !cap || !graph) {
    state.SkipWithError("the host's devices were not found");
    return;
  }
  graph->AddFilter(cap.get(), u"capture");
  graph->AddFilter(sinkFilter.get(), u"sink");
  IPin *c = drvtesting::pin_of(cap.get(), PINDIR_OUTPUT), *d = drvtesting::pin_of(sinkFilter.get(), PINDIR_INPUT);
  const bool connected = graph->ConnectDirect(c, d, nullptr) == S_OK;
  c->Release();
  d->Release();
  ComPtr<IMediaControl> mc;
  graph->QueryInterface(IID_IMediaControl, mc.put_void());
  if (!connected || FAILED(mc->Run())) {
    state.SkipWithError("the graph did not run");
    return;
  }
  ComPtr<IKsObject> o;
  tuner->QueryInterface(iid_of<IKsObject>, o.put_void());
  drvtesting::bda_tune(o->KsGetObjectHandle(), 191625, 7, 3);
  drvtesting::measure_sink(state, sink, kPerIteration, g_reference);
  mc->Stop();
}
BENCHMARK(BM_KsSimThroughHost)->UseRealTime()->Unit(benchmark::kMillisecond);

// Property round trips to the host against a ping-pong of the same sizes on a Unix socket pair.
double g_pingpong = 0;  // round trips per second

void BM_SocketPingPong(benchmark::State& state) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  std::thread echo([fd = sv[1]] {
    uint8_t b[64];
    for (;;) {
      ssize_t n = read(fd, b, sizeof b);
      if (n <= 0 || write(fd, b, size_t(n)) != n) return;
    }
  });
  uint8_t msg[64] = {}, back[64];
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t n = 0;
  for (auto _ : state) {
    if (write(sv[0], msg, sizeof msg) != ssize_t(sizeof msg)) break;
    size_t got = 0;
    while (got < sizeof back) {
      ssize_t r = read(sv[0], back + got, sizeof back - got);
      if (r <= 0) break;
      got += size_t(r);
    }
    ++n;
  }
  g_pingpong = double(n) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  close(sv[0]);
  echo.join();
  close(sv[1]);
}
BENCHMARK(BM_SocketPingPong)->UseRealTime();

void BM_PropertyThroughHost(benchmark::State& state) {
  HostProcess host;
  if (!host.start()) {
    state.SkipWithError("the device host did not start");
    return;
  }
  ks::remote::Client c;
  if (!c.connect()) {
    state.SkipWithError("no connection to the host");
    return;
  }
  auto devs = c.list(testdrv::KSCATEGORY_BDA_RECEIVER_COMPONENT_ID);
  DWORD err = 0;
  uint64_t h = devs.empty() ? 0 : c.open(devs[0].path, &err);
  if (!h) {
    state.SkipWithError("the capture filter did not open");
    return;
  }
  KSPROPERTY p{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
  ULONG count = 0, got = 0;
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t n = 0;
  for (auto _ : state) {
    c.ioctl(h, IOCTL_KS_PROPERTY, &p, sizeof p, &count, 4, &got, &err);
    ++n;
  }
  const double rate = double(n) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (g_pingpong > 0) state.counters["ratio_vs_socket_pingpong"] = rate / g_pingpong;
  c.close(h);
}
BENCHMARK(BM_PropertyThroughHost)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
