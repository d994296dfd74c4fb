// The kernel's device events for the remote program: a receiver plugged in or pulled out
// (a hidraw node, an input event node or a serial port) reaches the program's window as
// WM_DEVICECHANGE with DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE, as the receivers expect.
// The events are read from the kernel's uevent netlink group by a thread of its own, woken and
// joined when the watch stops; where the socket cannot be had (a container without netlink)
// the watch says so and the program goes on without the kernel's device changes.
// The simulated boards of the device host come and go the same way: the host's socket in the
// run folder appears once its boards are up and goes before they are removed, so the same
// thread watches the folder and posts an arrival once the socket takes connections and a
// removal when it goes (DBT_DEVNODES_CHANGED where the folder's events overflowed).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "win/window.h"

struct pollfd;

namespace vantra::remote {

inline constexpr UINT kWmDeviceChange = 537;
inline constexpr WPARAM kDbtDevNodesChanged = 7, kDbtDeviceArrival = 0x8000, kDbtDeviceRemoveComplete = 0x8004;

// The device host's socket in the run folder (ks::remote::socket_path()).
inline constexpr const char* kDeviceHostSocket = "devhost.sock";

// One uevent message ("add@/devices/...", then NUL-separated KEY=value fields): the change it
// means for the receivers, or none (another subsystem, another action, a malformed message).
std::optional<WPARAM> ReceiverChangeOf(std::span<const uint8_t> message);

class DeviceWatch {
 public:
  DeviceWatch() = default;
  ~DeviceWatch() { Stop(); }
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  // Posts each change to `window`. `source` (tests) is a datagram socket to read instead of the
  // kernel's; taken over by the watch. `why` gets the reason for each source that cannot be
  // read; false when neither can.
  bool Start(HWND window, int source = -1, std::string* why = nullptr);
  void Stop();

 private:
  void Run();
  void ReadKernel(pollfd& kernel);
  // Reads the run folder's events: the change the host's socket made, if any.
  std::optional<WPARAM> ReadHost();
  bool HostListens() const;
  HWND window_ = nullptr;
  int socket_ = -1, wake_ = -1, host_ = -1;
  std::string hostSocket_;
  std::thread thread_;
};

}  // namespace vantra::remote
