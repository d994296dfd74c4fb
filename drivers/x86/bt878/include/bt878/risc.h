// The Bt878 DMA processor's instruction encoding, shared by the Bt878 capture drivers: the
// opcodes with their lengths, the flag bits of word 0 and the encoder that writes one
// instruction. Callers patch word 0 afterwards for status codes, RESYNC and status bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bt878 {

namespace risc {
constexpr uint32_t kWrite = 0x1, kSkip = 0x2, kWriteC = 0x5, kJump = 0x7, kSync = 0x8, kWrite123 = 0x9,
                   kSkip123 = 0xA, kWrite1S23 = 0xB;
constexpr uint32_t kSol = 1u << 27, kEol = 1u << 26, kIrq = 1u << 24, kResync = 1u << 15;
// SYNC FIFO status codes.
constexpr uint32_t kFm1 = 0x6, kFm3 = 0xE, kVre = 0x4, kVro = 0xC;
// Word 0's status bits: those reset (bits 23-20) and set (19-16).
constexpr uint32_t status_bits(uint32_t set, uint32_t reset) { return (reset & 0xF) << 20 | (set & 0xF) << 16; }
}  // namespace risc

struct RiscCounts {
  uint16_t count1 = 0, count2 = 0, count3 = 0;  // 12 bits used
};
struct RiscAddresses {
  uint32_t target[3] = {};
};

// Words an instruction of `opcode` takes; 0 for an opcode the processor does not know.
int RiscLength(uint32_t opcode);

// Writes one instruction at `out` (room for `room` words) and returns the position after it;
// null for an unknown opcode or too little room (nothing written).
uint32_t* RiscInstruction(uint32_t* out, size_t room, uint32_t opcode, const RiscCounts& counts,
                          const RiscAddresses& addresses, bool sol, bool eol, bool irq);

}  // namespace bt878
