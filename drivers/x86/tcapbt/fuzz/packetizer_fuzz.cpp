// Programs of arbitrary bytes, with discontinuities and short outputs chosen by the input,
// through the packet alignment: output never past its room, always whole packets, the carry
// inside its packet.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tcapbt/packetizer.h"

using namespace tcapbt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Packetizer p;
  std::vector<uint8_t> program(kProgramBytes), out(kMaxDelivery + 16, 0xCC);
  size_t at = 0;
  while (at < size) {
    const uint8_t control = data[at++];
    // Fill the program with the input (repeated), sync bytes sprinkled where the input says.
    for (size_t i = 0; i < kProgramBytes; ++i) program[i] = size ? data[(at + i) % size] : 0;
    if (control & 1)
      for (size_t i = control >> 1; i < kProgramBytes; i += kPacket) program[i] = 0x47;
    const uint8_t* lines[kLines];
    for (size_t j = 0; j < kLines; ++j) lines[j] = program.data() + j * kLineSize;
    const size_t room = (control & 0x80) ? kMaxDelivery : (size_t(control) * 257) % kMaxDelivery;
    const auto o = p.Pack(lines, control & 2, out.data(), room);
    if (o.result == Packetizer::Result::Delivered && (o.used > room || o.used % kPacket)) std::abort();
    if (out[kMaxDelivery] != 0xCC) std::abort();
    // A program it could not deliver leaves a search pending, the found start (anywhere in line
    // 0) kept until then; otherwise the next start lies inside the packet the cut began.
    if (p.carried() >= kPacket || (!p.resync() && p.sync_offset() >= kPacket)) std::abort();
    at += 7;
  }
  return 0;
}
