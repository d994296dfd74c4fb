// Sections of one PID as libdvbpsi gathers them (its own CRC and validity checks), the
// reference the demultiplexer's section output is compared with.
#pragma once

#include <cstdint>
#include <vector>

namespace demuxtest {
std::vector<std::vector<uint8_t>> DvbpsiSections(const std::vector<uint8_t>& ts, uint16_t pid);
}
