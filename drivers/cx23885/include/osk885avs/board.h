// Bridge chip and board detection: the chip from its identity register, the board from its
// PCI subsystem id (or the "BoardType" value that forces one), and the board classes the rest
// of the driver asks about.
#pragma once

#include <cstdint>
#include <optional>

#include "osk885avs/regs.h"

namespace osk885avs {

constexpr uint16_t kChipVendor = 0x14F1;
constexpr uint16_t kUnknownBoard = 12;
constexpr uint32_t kBoardTypeDetect = 13;  // "BoardType" default: detect

struct ChipRow {
  uint16_t device;
  const char* name;
};
struct BoardRow {
  const char* name;
  uint16_t subsystem;
  uint16_t chip;
};
// Chip index 0 (0x8852), 1 (0x8880), 2 any other.
extern const ChipRow kChips[3];
// Board types 0..12.
extern const BoardRow kBoards[13];

struct Detected {
  uint16_t chip = 0;   // 0 or 1
  uint16_t board = 0;  // 0..12
};

// Reads the identity registers; `board_type`: the "BoardType" value when present (13 or more
// detects).
Detected detectBoard(RegisterSpace& regs, std::optional<uint32_t> board_type);

// TS capture and BDA filters exist (the transport port is wired).
bool hasTransportPort(uint16_t board);
// The hardware MPEG-2 encoder sits on the transport port.
bool isEncoderBoard(uint16_t board);
// The PCI interrupt mask written at start and at power-up.
uint32_t interruptMask(uint16_t board);

}  // namespace osk885avs
