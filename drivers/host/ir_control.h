// Presses keys on the infrared receivers of the host's boards, for the run driver and tests:
// the host listens on "devhost-ir.sock" in the run folder (same user only) for one line
// "press <code word, hex> <hold ms>" per connection, holds that word on the first board's
// receiver for the time given, releases it and answers "ok" or "error: <why>".
// `vantra-devhost --press-ir WORD [HOLD_MS]` is the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "hw/machine.h"

namespace devhost {

std::string ir_socket_path();

class IrControl {
 public:
  explicit IrControl(hw::Machine& machine) : machine_(machine) {}
  ~IrControl() { stop(); }
  bool start(std::string* error);
  void stop();

 private:
  void serve();
  std::string handle(const std::string& line);
  hw::Machine& machine_;
  int fd_ = -1;
  int wake_ = -1;
  std::thread thread_;
};

// The client: 0 when the host pressed the key, else 1 with the reason on stderr.
int press_ir(uint32_t word, uint32_t holdMs);

}  // namespace devhost
