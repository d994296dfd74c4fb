// The host's control socket, "devhost-ir.sock" in the run folder (same user only), one line
// per connection:
// - "press <code word, hex> <hold ms>" presses keys on the infrared receivers of the host's
//   boards, for the run driver and tests: it holds that word on the first board's receiver
//   (a PCI card's, else a USB stick's) for the time given, releases it and answers "ok" or "error: <why>".
//   `vantra-devhost --press-ir WORD [HOLD_MS]` is the client.
// - the driver installer's requests: "refresh" (look at the devices again: a package was
//   bound or removed) and "devices" (which devices the host has), and "unplug <port>" (the
//   USB device on that hub port pulled out); the answer is the callback's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "hw/machine.h"

namespace hw {
class IrReceiver;
}

namespace devhost {

std::string ir_socket_path();

class IrControl {
 public:
  // `installer` answers the driver installer's requests (nullopt: not one of them).
  // `usbReceiver` gives the receiver of a USB board, used when no PCI card has one.
  explicit IrControl(hw::Machine& machine,
                     std::function<std::optional<std::string>(const std::string& line)> installer = {},
                     std::function<hw::IrReceiver*()> usbReceiver = {})
      : machine_(machine), installer_(std::move(installer)), usbReceiver_(std::move(usbReceiver)) {}
  ~IrControl() { stop(); }
  bool start(std::string* error);
  void stop();

 private:
  void serve();
  std::string handle(const std::string& line);
  hw::Machine& machine_;
  std::function<std::optional<std::string>(const std::string& line)> installer_;
  std::function<hw::IrReceiver*()> usbReceiver_;
  int fd_ = -1;
  int wake_ = -1;
  std::thread thread_;
};

// The client: 0 when the host pressed the key, else 1 with the reason on stderr.
int press_ir(uint32_t word, uint32_t holdMs);

}  // namespace devhost
