// Cross-process SendMessage round trips and 1 MiB copy-data against a plain Unix-socket
// ping-pong and write of the same bytes, with the same peer program on the other end.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/peer_protocol.h"
#include "ipc/ipc.h"
#include "win/clock.h"
#include "win/process.h"
#include "win/sync.h"

namespace {

std::string g_home;
HANDLE g_peer = nullptr;
HWND g_window = nullptr;
int g_socket = -1;
double g_socket_round_trips = 0, g_socket_bytes = 0;

bool Setup() {
  if (g_window) return true;
  char dir[] = "/tmp/vantra-ipc-bench-XXXXXX";
  if (!mkdtemp(dir)) return false;
  g_home = dir;
  setenv("VANTRA_HOME", dir, 1);
  g_peer = win::start_process(IPC_TEST_PEER, {"serve", peer::kPeerClass, peer::kPeerCaption});
  const std::string path = g_home + "/echo.sock";
  win::start_process(IPC_TEST_PEER, {"echo", path});
  for (int i = 0; i < 2000 && !g_window; ++i) {
    g_window = FindWindow(peer::kPeerClass, peer::kPeerCaption);
    if (!g_window) Sleep(5);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  g_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  for (int i = 0; i < 2000; ++i) {
    if (::connect(g_socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return g_window != nullptr;
    Sleep(5);
  }
  return false;
}

bool SocketExchange(const std::vector<uint8_t>& bytes) {
  const uint32_t n = static_cast<uint32_t>(bytes.size() - 4);
  std::vector<uint8_t>& b = const_cast<std::vector<uint8_t>&>(bytes);
  std::memcpy(b.data(), &n, 4);
  if (::send(g_socket, b.data(), b.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(b.size())) return false;
  uint64_t answer = 0;
  size_t got = 0;
  while (got < 8) {
    const ssize_t r = ::recv(g_socket, reinterpret_cast<uint8_t*>(&answer) + got, 8 - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return answer == n;
}

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_SocketPingPong(benchmark::State& state) {
  if (!Setup()) return state.SkipWithError("the peer did not start");
  std::vector<uint8_t> msg(48);  // a frame's size
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state)
    if (!SocketExchange(msg)) return state.SkipWithError("socket exchange failed");
  g_socket_round_trips = static_cast<double>(state.iterations()) / Seconds(t0);
  state.counters["round_trips/s"] = g_socket_round_trips;
}

void BM_SendMessage(benchmark::State& state) {
  if (!Setup()) return state.SkipWithError("the peer did not start");
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state)
    if (SendMessage(g_window, peer::kAdd, 1, 2) != 3) return state.SkipWithError("send failed");
  const double rate = static_cast<double>(state.iterations()) / Seconds(t0);
  state.counters["round_trips/s"] = rate;
  if (g_socket_round_trips > 0) state.counters["ratio_vs_socket"] = rate / g_socket_round_trips;
}

constexpr size_t kMiB = 1 << 20;

void BM_SocketWrite1MiB(benchmark::State& state) {
  if (!Setup()) return state.SkipWithError("the peer did not start");
  std::vector<uint8_t> msg(kMiB + 4, 0x5A);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state)
    if (!SocketExchange(msg)) return state.SkipWithError("socket exchange failed");
  g_socket_bytes = static_cast<double>(state.iterations()) * kMiB / Seconds(t0);
  state.counters["MB/s"] = g_socket_bytes / 1e6;
}

void BM_CopyData1MiB(benchmark::State& state) {
  if (!Setup()) return state.SkipWithError("the peer did not start");
  std::vector<uint8_t> bytes(kMiB, 0x5A);
  COPYDATASTRUCT cds{peer::kCountOnly, static_cast<DWORD>(kMiB), bytes.data()};
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state)
    if (SendMessage(g_window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)) != static_cast<LRESULT>(kMiB))
      return state.SkipWithError("copy-data failed");
  const double rate = static_cast<double>(state.iterations()) * kMiB / Seconds(t0);
  state.counters["MB/s"] = rate / 1e6;
  if (g_socket_bytes > 0) state.counters["ratio_vs_socket"] = rate / g_socket_bytes;
}

// The references first, so the ipc lines carry the ratios.
BENCHMARK(BM_SocketPingPong)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SendMessage)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SocketWrite1MiB)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_CopyData1MiB)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_window) PostMessage(g_window, WM_CLOSE, 0, 0);
  if (g_peer) WaitForSingleObject(g_peer, 5000);
  if (g_socket >= 0) ::close(g_socket);
  if (!g_home.empty()) std::filesystem::remove_all(g_home);
  return 0;
}
