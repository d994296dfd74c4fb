#include "remote/device_watch.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace vantra::remote {

std::optional<WPARAM> ReceiverChangeOf(std::span<const uint8_t> message) {
  // Kernel messages only: udev's own ones start with "libudev" and repeat the kernel's.
  const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  if (text.empty() || text.starts_with("libudev")) return std::nullopt;
  std::string_view action, subsystem;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\0', at), text.size());
    const std::string_view field = text.substr(at, end - at);
    if (field.starts_with("ACTION=")) action = field.substr(7);
    else if (field.starts_with("SUBSYSTEM=")) subsystem = field.substr(10);
    at = end + 1;
  }
  if (subsystem != "hidraw" && subsystem != "input" && subsystem != "tty") return std::nullopt;
  if (action == "add") return kDbtDeviceArrival;
  if (action == "remove") return kDbtDeviceRemoveComplete;
  return std::nullopt;
}

bool DeviceWatch::Start(HWND window, int source, std::string* why) {
  Stop();
  window_ = window;
  socket_ = source;
  if (socket_ < 0) {
    socket_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;  // the kernel's events
    if (socket_ >= 0 && bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(socket_);
      socket_ = -1;
    }
  }
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (socket_ < 0 || wake_ < 0) {
    if (why) *why = std::string("the kernel's device events cannot be read: ") + std::strerror(errno);
    Stop();
    return false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void DeviceWatch::Stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (socket_ >= 0) close(socket_);
  if (wake_ >= 0) close(wake_);
  socket_ = wake_ = -1;
}

void DeviceWatch::Run() {
  pollfd fds[2] = {{wake_, POLLIN, 0}, {socket_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (!fds[1].revents) continue;
    uint8_t message[8192];  // a longer message is cut, never overrun
    const ssize_t got = recv(socket_, message, sizeof message, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR || errno == ENOBUFS)) continue;
    if (got <= 0) return;
    if (const auto change = ReceiverChangeOf({message, size_t(got)})) PostMessage(window_, kWmDeviceChange, *change, 0);
  }
}

}  // namespace vantra::remote
