/*
 * Encodes one Bt878 RISC instruction per call into a caller's buffer. RiscLength gives an opcode's
 * size in 32-bit words, and its 0 for unknown opcodes is what makes RiscInstruction refuse them.
 * The returned pointer is just past the last word, so calls can be chained.
 */
#include "bt878/risc.h"

namespace bt878 {

int RiscLength(uint32_t opcode) {
  switch (opcode) {
    case risc::kWrite: return 2;
    case risc::kSkip: return 1;
    case risc::kWriteC: return 1;
    case risc::kJump: return 2;
    case risc::kSync: return 2;
    case risc::kWrite123: return 5;
    case risc::kSkip123: return 2;
    case risc::kWrite1S23: return 3;
    default: return 0;
  }
}

uint32_t* RiscInstruction(uint32_t* out, size_t room, uint32_t opcode, const RiscCounts& counts,
                          const RiscAddresses& addresses, bool sol, bool eol, bool irq) {
  const int length = RiscLength(opcode);
  // Tested before the first store, so a refused call leaves the buffer untouched.
  if (!out || length == 0 || room < size_t(length)) return nullptr;
  uint32_t w0 = (opcode & 0xF) << 28;
  if (sol) w0 |= risc::kSol;
  if (eol) w0 |= risc::kEol;
  if (irq) w0 |= risc::kIrq;
  // Each count keeps only 12 bits, so 4096 would encode as 0. Counts 160 and 80 give 0x005000A0.
  const uint32_t counts23 = uint32_t(counts.count3 & 0xFFF) << 16 | (counts.count2 & 0xFFF);
  switch (opcode) {
    case risc::kWrite:
    case risc::kSkip:
    case risc::kWriteC:
    case risc::kWrite123:
    case risc::kSkip123:
    case risc::kWrite1S23: w0 |= counts.count1 & 0xFFF; break;
    default: break;
  }
  out[0] = w0;
  switch (opcode) {
    case risc::kWrite:
    case risc::kJump: out[1] = addresses.target[0]; break;
    case risc::kSync: out[1] = 0; break;
    case risc::kWrite123:
      out[1] = counts23;
      out[2] = addresses.target[0];
      out[3] = addresses.target[1];
      out[4] = addresses.target[2];
      break;
    case risc::kSkip123: out[1] = counts23; break;
    case risc::kWrite1S23:
      out[1] = counts23;
      out[2] = addresses.target[0];
      break;
    default: break;
  }
  return out + length;
}

}  // namespace bt878
