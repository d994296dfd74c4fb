#include "serial_remote.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "win/clock.h"
#include "win/debug.h"
#include "win/messages.h"
#include "win/window.h"

namespace remokey {

CSerialRemote::CSerialRemote() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CSerialRemote::~CSerialRemote() {
  StopReader();
  std::lock_guard g(port_lock_);
  port_.Close();
  if (wake_ >= 0) close(wake_);
}

int32_t CSerialRemote::InitPort(HWND window, int32_t port) {
  OutputDebugStringA("+CSerialRemote::InitPort()\n");
  StopReader();
  window_ = window;
  number_ = port;
  bool opened = false;
  {
    std::lock_guard g(port_lock_);
    port_.Close();
    win::clock().sleep_ms(kOpenDelayMs);
    opened = port_.Open(port);
  }
  OutputDebugStringA("-CSerialRemote::InitPort()\n");
  return opened ? 1 : 0;
}

int32_t CSerialRemote::StartMonitoring() {
  if (reader_.joinable()) return 1;
  if (wake_ < 0 || !port_.IsOpen()) return 0;
  uint64_t drain = 0;
  while (read(wake_, &drain, sizeof drain) > 0) {
  }
  reader_ = std::thread([this] { Reader(); });
  OutputDebugStringA("Thread started\r\n");
  return 1;
}

// The reader ends here, unlike a port handle merely let go: no key arrives after a stop.
int32_t CSerialRemote::StopMonitoring() {
  StopReader();
  return 1;
}

void CSerialRemote::StopReader() {
  if (!reader_.joinable()) return;
  const uint64_t one = 1;
  while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  reader_.join();
}

// The port was purged when it opened; a purge here would race the first key after start.
void CSerialRemote::Reader() {
  pollfd fds[2] = {{wake_, POLLIN, 0}, {port_.fd(), POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (!fds[1].revents) continue;
    uint8_t bytes[64];
    ssize_t got;
    {
      std::lock_guard g(port_lock_);
      got = read(port_.fd(), bytes, sizeof bytes);
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) {
      // The line went away (a closed pseudo-terminal, an unplugged adapter): wait for the
      // shutdown only, rather than spin on an end that repeats.
      fds[1].fd = -1;
      continue;
    }
    for (ssize_t i = 0; i < got; ++i)
      if (auto key = decoder_.Feed(bytes[i], timeGetTime()))
        PostMessage(window_, WM_REMOTE_KEY, WPARAM(*key), 0);
  }
  OutputDebugStringA("Thread ended\n");
}

}  // namespace remokey
