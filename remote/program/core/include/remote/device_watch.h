// The kernel's device events for the remote program: a receiver plugged in or pulled out
// (a hidraw node, an input event node or a serial port) reaches the program's window as
// WM_DEVICECHANGE with DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE, as the receivers expect.
// The events are read from the kernel's uevent netlink group by a thread of its own, woken and
// joined when the watch stops; where the socket cannot be had (a container without netlink)
// the watch says so and the program goes on without device changes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "win/window.h"

namespace vantra::remote {

inline constexpr UINT kWmDeviceChange = 537;
inline constexpr WPARAM kDbtDeviceArrival = 0x8000, kDbtDeviceRemoveComplete = 0x8004;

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
  // kernel's; taken over by the watch. False, with the reason, when there is nothing to read.
  bool Start(HWND window, int source = -1, std::string* why = nullptr);
  void Stop();

 private:
  void Run();
  HWND window_ = nullptr;
  int socket_ = -1, wake_ = -1;
  std::thread thread_;
};

}  // namespace vantra::remote
