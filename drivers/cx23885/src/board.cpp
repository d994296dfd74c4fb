/*
 * Identifies the chip and board from two identity registers, or takes the board from a setting,
 * and answers what a board number implies. The number is the row index in kBoards, and the
 * functions below switch on it, so rows cannot be reordered alone.
 */
#include "osk885avs/board.h"

namespace osk885avs {

const ChipRow kChips[3] = {{0x8852, "Zizudo885"}, {0x8880, "Zizudo888"}, {0, "UNKNOWN_CHIP_TYPE"}};

const BoardRow kBoards[13] = {
    {"Roraziz_NTSC", 0x0170, 0},   {"Roraziz_PAL", 0x0270, 0},     {"RorazizXT", 0x0047, 0},
    {"Raruvo353", 0x0037, 0},      {"Raruvo702", 0x0038, 0},       {"RorazizX", 0x0041, 0},
    {"RorazizCTX", 0x0043, 0},     {"RorazizDVD", 0x0028, 0},      {"Roraziz888_NTSC", 0x0170, 1},
    {"Roraziz888_PAL", 0x0270, 1}, {"Roraziz888_XT", 0x0047, 1},   {"Zavozo", 0x0042, 1},
    {"UNKNOWN_BOARD_TYPE", 0, 2},
};

Detected detectBoard(RegisterSpace& regs, std::optional<uint32_t> board_type) {
  const uint32_t id = regs.read32(reg::kIdentity);
  const bool ours = (id & 0xFFFF) == kChipVendor;
  const uint16_t device = uint16_t(id >> 16);
  Detected d;
  d.chip = ours && device == kChips[1].device ? 1 : 0;
  if (board_type && *board_type < kBoardTypeDetect) {
    d.board = uint16_t(*board_type);
    return d;
  }
  // Stays in force when no row matches, so detection itself does not return the unknown board.
  d.board = d.chip == 1 ? 8 : 0;
  if (!ours) return d;
  const uint16_t subsystem = uint16_t(regs.read32(reg::kSubsystem) >> 16);
  for (uint16_t t = 0; t <= kUnknownBoard; ++t) {
    const auto& b = kBoards[t];
    // Subsystem 0x0047 is in rows 2 and 10; with device 0x8880 only row 10 fits. The last row's
    // chip 2 keeps it from matching.
    if (b.subsystem == subsystem && b.chip < 2 && kChips[b.chip].device == device) {
      d.board = t;
      break;
    }
  }
  return d;
}

bool hasTransportPort(uint16_t board) {
  switch (board) {
    case 2: case 3: case 4: case 6: case 10: case 11: case 12:
      return true;
    default:
      return false;
  }
}

bool isEncoderBoard(uint16_t board) { return board == 3 || board == 4; }

uint32_t interruptMask(uint16_t board) {
  if (board == 3 || board == 4) return 0x0D;
  if (board >= 8 && board <= 11) return 0x2B;
  if (board == 12) return 0x0F;
  return 0x0B;
}

}  // namespace osk885avs
