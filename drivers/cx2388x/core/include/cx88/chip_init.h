// The chip's start-up register set-up, done at device start and again at each power-up (the
// chip loses it in low power), and the SRAM set-up of a DMA channel: where its command block,
// cluster descriptor table, line buffers and instruction queue lie in the chip's SRAM.
#pragma once

#include <cstdint>

#include "cx88/regs.h"

namespace cx88 {

// One DMA channel's SRAM layout and the registers that point the channel at it. Buffer sizes
// are written as quadwords less one (0x180 for 3,080-byte buffers), the table size in
// quadwords (three 16-byte entries: 6).
struct SramChannel {
  uint32_t commandBlock;  // initial RISC address, table address and size, queue address and size
  uint32_t table;         // cluster descriptor table, one 16-byte entry per buffer
  uint32_t buffers[3];
  uint32_t queue;  // instruction queue (16 words)
  uint32_t tablePointerReg, bufferSizeReg, tableSizeReg;
  uint32_t bufferSize;  // quadwords less one
};

// Video (channel 21), VBI (channel 24) and transport stream (channel 28).
inline constexpr SramChannel kVideoSram{0x180040, 0x180380, {0x1803B0, 0x180FB8, 0x181BC0}, 0x180340,
                                        0x3000C0, 0x300100, 0x300140, 0x180};
inline constexpr SramChannel kVbiSram{0x180100, 0x183218, {0x183248, 0x183A50, 0x184258}, 0x1831D8,
                                      0x3000CC, 0x30010C, 0x30014C, 0x100};
inline constexpr SramChannel kTsSram{0x180200, 0x1869B0, {0x1869E0, 0x186CE8, 0x186FF0}, 0x186970,
                                     0x3000DC, 0x30011C, 0x30015C, 0x60};

// Clears the channel's command block, writes its cluster table and points the channel at it.
// The initial RISC address is left 0: the channel's engine writes its program's address when
// it starts.
void SetUpSramChannel(RegisterSpace& r, const SramChannel& c);

// The start-up sequence: audio reset on revisions below 4, I/O soft reset with its 50 us
// settle, RISC run and the video/audio PCI interrupts, bus clocks and PLL adjust, AGC words,
// default vertical delay and active lines, audio PLL. Then the video and VBI channels' SRAM.
void InitializeChip(RegisterSpace& r, uint32_t revision);

}  // namespace cx88
