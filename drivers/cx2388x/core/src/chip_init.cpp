/*
 * Brings the chip up by writing registers in a fixed order. InitializeChip does the audio start
 * for revisions below 4 and the reset pulse, then runs the kWrites table, and last calls
 * SetUpSramChannel for video and for VBI. Each channel gets its buffer table and its command block
 * in chip memory, both placed by the SramChannel passed in.
 */
#include "cx88/chip_init.h"

namespace cx88 {

void SetUpSramChannel(RegisterSpace& r, const SramChannel& c) {
  for (uint32_t i = 0; i < 16; ++i) r.write32(c.commandBlock + 4 * i, 0);
  r.write32(c.bufferSizeReg, c.bufferSize);
  // Table entries are 16 bytes apart, and just the first word of each, the buffer address, is
  // written.
  for (uint32_t i = 0; i < 3; ++i) r.write32(c.table + 16 * i, c.buffers[i]);
  // Three 16-byte entries make 48 bytes, so the table size is given as 6 quadwords.
  constexpr uint32_t kTableQwords = 3 * 16 / 8, kQueueWords = 16;
  r.write32(c.commandBlock, 0);
  r.write32(c.commandBlock + 0x0C, c.queue);
  r.write32(c.commandBlock + 0x10, kQueueWords);
  r.write32(c.commandBlock + 0x04, c.table);
  r.write32(c.commandBlock + 0x08, kTableQwords);
  r.write32(c.tablePointerReg, c.table);
  r.write32(c.tableSizeReg, kTableQwords);
}

void InitializeChip(RegisterSpace& r, uint32_t revision) {
  struct Write {
    uint32_t reg, value;
    bool orIn;
  };
  if (revision < 4) {
    r.write32(0x320100, 1);  // audio init
    r.write32(0x320104, 1);
  }
  r.write32(0x310304, 1);  // I/O soft reset, released after it settles
  r.write32(0x310304, 0);
  r.stall_us(50);
  static constexpr Write kWrites[] = {
      {0x200034, 0x20, false},        {0x200040, 3, true},           // RISC run; video and audio interrupts
      {0x35C008, 0x019BEFBF, false},  {0x31016C, 0x02000000, true},  // bus clocks; PLL adjust
      {0x310200, 0x0CE00555, false},  {0x310208, 0x601C, false},     // AGC words
      {0x31020C, 0x13F, false},       {0x310214, 0x1C07, false},
      {0x310218, 8, false},           {0x31012C, 0x1A, false},       // vertical delay, both fields
      {0x310130, 0x1A, false},        {0x310144, 0x1E7, false},      // active lines, both fields
      {0x310148, 0x1E7, false},       {0x320600, 2, false},          // audio PLL
      {0x320608, 0x1F, false},        {0x320408, 2, false},
  };
  // Entries marked orIn keep the bits already in the register; the others replace the whole word.
  for (const Write& w : kWrites) r.write32(w.reg, w.orIn ? r.read32(w.reg) | w.value : w.value);
  SetUpSramChannel(r, kVideoSram);
  SetUpSramChannel(r, kVbiSram);
}

}  // namespace cx88
