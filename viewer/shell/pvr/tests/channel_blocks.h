// Channel blocks for the shell's tests: one multiplex of digital services.
#pragma once

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "psi/blocks.h"

// Services `programs` on major channel `major`, each named "S<program>".
inline vantra::psi::VirtualChannelBlock Multiplex(int major, std::initializer_list<int> programs) {
  vantra::psi::VirtualChannelBlock b;
  std::memset(&b, 0, sizeof b);
  for (int p : programs) {
    auto& e = b.entries[b.count++];
    std::snprintf(e.name, sizeof e.name, "S%d", p);
    e.major = static_cast<uint16_t>(major);
    e.minor = static_cast<uint16_t>(p);
    e.program_number = static_cast<uint16_t>(p);
    e.service_type = 17;
    e.modulation = 4;
  }
  std::strcpy(b.network_name, "Net");
  return b;
}
