/*
 * Watches for receivers coming and going and posts each change to a window as a device-change
 * message. A thread polls three descriptors: the kernel's device events, a folder watch for the
 * device host's socket, and an event that ends the thread. Start opens them and launches the
 * thread, and Stop wakes and joins it before closing them. Removals are posted at once, but a host
 * arrival is held back until the host accepts connections.
 */
#include "remote/device_watch.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "win/clock.h"
#include "win/debug.h"
#include "win/named.h"

namespace vantra::remote {

// Fields are separated by NUL bytes, and those without a known prefix are skipped. "ACTION=add"
// with "SUBSYSTEM=hidraw" gives an arrival; another subsystem or action gives no value.
std::optional<WPARAM> ReceiverChangeOf(std::span<const uint8_t> message) {
  // Kernel messages only: udev's own ones start with "libudev" and repeat the kernel's.
  const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  if (text.empty() || text.starts_with("libudev")) return std::nullopt;
  std::string_view action, subsystem;
  for (size_t at = 0; at < text.size();) {
    // The last field may lack its NUL; min then ends it at the end of the text instead of npos.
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

// A source of 0 or more is used in place of the kernel socket, and Stop closes it. One working
// source is enough, so why may hold a reason even when true is returned.
bool DeviceWatch::Start(HWND window, int source, std::string* why) {
  Stop();
  window_ = window;
  socket_ = source;
  std::string reasons;
  if (socket_ < 0) {
    socket_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;  // the kernel's events
    if (socket_ >= 0 && bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(socket_);
      socket_ = -1;
    }
    if (socket_ < 0) reasons = std::string("the kernel's device events cannot be read: ") + std::strerror(errno);
  }
  const auto folder = win::run_folder();
  sockaddr_un addr{};
  hostSocket_ = folder.empty() ? std::string() : (folder / kDeviceHostSocket).string();
  // The path must be shorter than sun_path to leave room for its NUL, because HostListens copies
  // size() + 1 bytes.
  if (!hostSocket_.empty() && hostSocket_.size() < sizeof addr.sun_path) {
    host_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (host_ >= 0 && inotify_add_watch(host_, folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
      close(host_);
      host_ = -1;
    }
  }
  if (host_ < 0) {
    if (!reasons.empty()) reasons += "; ";
    reasons += "the device host's arrivals cannot be watched";
  }
  if (why) *why = reasons;
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if ((socket_ < 0 && host_ < 0) || wake_ < 0) {
    Stop();
    return false;
  }
  // Started last, since Run copies the descriptors once at its beginning.
  thread_ = std::thread([this] { Run(); });
  return true;
}

// The thread is joined before the descriptors close, so it never polls a closed or reused one.
// Setting them to -1 makes a second call harmless.
void DeviceWatch::Stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (int* fd : {&socket_, &wake_, &host_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void DeviceWatch::ReadKernel(pollfd& kernel) {
  uint8_t message[8192];  // a longer message is cut, never overrun
  const ssize_t got = recv(socket_, message, sizeof message, 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR || errno == ENOBUFS)) return;
  if (got <= 0) {
    // poll skips negative descriptors; left in place, an ended source would report ready again and
    // again.
    kernel.fd = -1;  // the source ended: the host's changes still come
    return;
  }
  if (const auto change = ReceiverChangeOf({message, size_t(got)})) PostMessage(window_, kWmDeviceChange, *change, 0);
}

// Reads until the queue is empty and keeps only the last change, so a socket deleted and created
// again in one batch counts as an arrival. If the queue overflowed, events were lost and a general
// change is reported.
std::optional<WPARAM> DeviceWatch::ReadHost() {
  std::optional<WPARAM> change;
  alignas(inotify_event) char events[4096];
  ssize_t got;
  while ((got = read(host_, events, sizeof events)) > 0) {
    for (size_t at = 0; at + sizeof(inotify_event) <= size_t(got);) {
      inotify_event e;
      std::memcpy(&e, events + at, sizeof e);
      const size_t next = at + sizeof e + e.len;
      if (next > size_t(got)) break;
      // The name is padded with NULs up to e.len, so its real length is measured.
      const std::string_view name(events + at + sizeof e, strnlen(events + at + sizeof e, e.len));
      if (e.mask & IN_Q_OVERFLOW) change = kDbtDevNodesChanged;
      else if (name == kDeviceHostSocket && (e.mask & (IN_CREATE | IN_MOVED_TO))) change = kDbtDeviceArrival;
      else if (name == kDeviceHostSocket && (e.mask & (IN_DELETE | IN_MOVED_FROM))) change = kDbtDeviceRemoveComplete;
      at = next;
    }
  }
  return change;
}

// Whether the host takes connections on its socket (it binds before it listens).
bool DeviceWatch::HostListens() const {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, hostSocket_.c_str(), hostSocket_.size() + 1);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

void DeviceWatch::Run() {
  pollfd fds[3] = {{wake_, POLLIN, 0}, {socket_, POLLIN, 0}, {host_, POLLIN, 0}};
  // An arrival waits for the host to listen: asked again every 10 ms until 2 s of the
  // platform clock have passed (INT64_MIN: no arrival waiting).
  constexpr int kAskEveryMs = 10;
  constexpr DWORD kGiveUpMs = 2000;
  int64_t giveUpAt = INT64_MIN;
  for (;;) {
    const bool asking = giveUpAt != INT64_MIN;
    const int ready = poll(fds, 3, asking ? kAskEveryMs : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked first, so that a stop is not delayed by pending device events.
    if (fds[0].revents) return;
    if (fds[1].fd >= 0 && fds[1].revents) ReadKernel(fds[1]);
    if (fds[2].fd >= 0 && fds[2].revents) {
      if (const auto change = ReadHost()) {
        // Any newer change replaces a waiting arrival, so a host that vanishes before it listens
        // is reported only as removed.
        giveUpAt = INT64_MIN;
        if (*change == kDbtDeviceArrival) giveUpAt = win::clock().deadline_after_ms(kGiveUpMs);
        else PostMessage(window_, kWmDeviceChange, *change, 0);
      }
    }
    if (giveUpAt != INT64_MIN) {
      if (HostListens()) {
        giveUpAt = INT64_MIN;
        // Posted only now, so that a window which connects on this message finds the host
        // listening.
        PostMessage(window_, kWmDeviceChange, kDbtDeviceArrival, 0);
      } else if (win::clock().now() >= giveUpAt) {
        giveUpAt = INT64_MIN;
        OutputDebugStringA("VantraRc: the device host's socket came but takes no connections\n");
      }
    }
  }
}

}  // namespace vantra::remote
