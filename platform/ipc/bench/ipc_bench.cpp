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

// Starts the peer program twice, once to serve the window and once to echo on a socket, then waits
// for both. Both benchmarks call it, and a known window makes later calls return at once.
bool Setup() {
  if (g_window) return true;
  char dir[] = "/tmp/vantra-ipc-bench-XXXXXX";
  if (!mkdtemp(dir)) return false;
  g_home = dir;
  // Has to come before the peers start, as a child's environment is fixed at its start.
  setenv("VANTRA_HOME", dir, 1);
  g_peer = win::start_process(IPC_TEST_PEER, {"serve", peer::kPeerClass, peer::kPeerCaption});
  const std::string path = g_home + "/echo.sock";
  win::start_process(IPC_TEST_PEER, {"echo", path});
  // Up to 2000 looks 5 ms apart give the peer about 10 s to create its window.
  for (int i = 0; i < 2000 && !g_window; ++i) {
    g_window = FindWindow(peer::kPeerClass, peer::kPeerCaption);
    if (!g_window) Sleep(5);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  g_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  for (int i = 0; i < 2000; ++i) {
    // Refused until the echo peer is listening on the path, hence the same patient loop.
    if (::connect(g_socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return g_window != nullptr;
    Sleep(5);
  }
  return false;
}

// Sends one length-prefixed message and waits for the peer's 8-byte answer, which must equal the
// length: a 48-byte vector carries n = 44. The vector must hold at least 4 bytes, or the
// subtraction wraps, and must not be a const object, since the prefix is written into it.
bool SocketExchange(const std::vector<uint8_t>& bytes) {
  const uint32_t n = static_cast<uint32_t>(bytes.size() - 4);
  std::vector<uint8_t>& b = const_cast<std::vector<uint8_t>&>(bytes);
  std::memcpy(b.data(), &n, 4);
  if (::send(g_socket, b.data(), b.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(b.size())) return false;
  uint64_t answer = 0;
  size_t got = 0;
  // A stream may hand over the answer in parts, so reading goes on until all 8 bytes are in.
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

// Each iteration does one of ours and one of the reference, timed apart, so both meet the
// same load on the machine.
template <class Ours, class Reference>
void Interleaved(benchmark::State& state, double bytes_per_op, Ours ours, Reference reference) {
  double ours_s = 0, ref_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!reference()) return state.SkipWithError("socket exchange failed");
    ref_s += Seconds(t0);
    t0 = std::chrono::steady_clock::now();
    if (!ours()) return state.SkipWithError("ipc exchange failed");
    ours_s += Seconds(t0);
  }
  const double n = static_cast<double>(state.iterations());
  // Zero bytes per operation selects round trips per second; otherwise the rate is in units of 1e6
  // bytes, so 1000 iterations of 1 MiB in 0.5 s show as about 2097 MB/s.
  if (bytes_per_op > 0) {
    state.counters["ipc_MB/s"] = n * bytes_per_op / ours_s / 1e6;
    state.counters["socket_MB/s"] = n * bytes_per_op / ref_s / 1e6;
  } else {
    state.counters["ipc_round_trips/s"] = n / ours_s;
    state.counters["socket_round_trips/s"] = n / ref_s;
  }
  // Above 1 means ipc was faster: 2 s for the socket against 4 s for ipc gives 0.5.
  state.counters["ratio_vs_socket"] = ref_s / ours_s;
}

// SendMessage round trips against a 48-byte ping-pong (a frame's size) on a plain socket.
void BM_SendMessageVsSocketPingPong(benchmark::State& state) {
  if (!Setup()) return state.SkipWithError("the peer did not start");
  std::vector<uint8_t> msg(48);
  // Checking the sum 1 + 2 proves that the peer handled the message, not merely that the call
  // returned.
  Interleaved(state, 0, [] { return SendMessage(g_window, peer::kAdd, 1, 2) == 3; }, [&] { return SocketExchange(msg); });
}

constexpr size_t kMiB = 1 << 20;

// 1 MiB of copy-data against writing the same bytes to a plain socket (each answered).
void BM_CopyData1MiBVsSocketWrite(benchmark::State& state) {
  if (!Setup()) return state.SkipWithError("the peer did not start");
  // The 4 extra bytes hold the length prefix, so both sides carry exactly 1 MiB of data.
  std::vector<uint8_t> msg(kMiB + 4, 0x5A);
  std::vector<uint8_t> bytes(kMiB, 0x5A);
  COPYDATASTRUCT cds{peer::kCountOnly, static_cast<DWORD>(kMiB), bytes.data()};
  Interleaved(state, kMiB,
              [&] { return SendMessage(g_window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)) == static_cast<LRESULT>(kMiB); },
              [&] { return SocketExchange(msg); });
}

// Much of each exchange is spent waiting for another process, which CPU time would not count, so
// the run length goes by wall-clock time.
BENCHMARK(BM_SendMessageVsSocketPingPong)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CopyData1MiBVsSocketWrite)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The window's peer is asked to close and given up to 5 s before the directory is removed; the
  // error_code overload keeps a failed removal from throwing.
  if (g_window) PostMessage(g_window, WM_CLOSE, 0, 0);
  if (g_peer) WaitForSingleObject(g_peer, 5000);
  if (g_socket >= 0) ::close(g_socket);
  std::error_code ec;
  if (!g_home.empty()) std::filesystem::remove_all(g_home, ec);
  return 0;
}
