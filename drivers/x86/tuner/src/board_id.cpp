/*
 * Identifies a board from its EEPROM and turns the result into a type number. A word near the end
 * of the EEPROM decides where the product text lies, the first five characters there are parsed as
 * a decimal product id, and one of two tables maps that id to a type. Unreadable or malformed text
 * falls back to a default product, so a lookup still takes place.
 */
#include "x86tuner/board_id.h"

namespace x86tuner {

namespace {

struct BoardRow {
  uint32_t product;
  uint32_t type;
};

// Product ids of the boards in the order they are matched; the first row of a product wins.
constexpr BoardRow kBoards[] = {
    {10421, 0},  {10431, 1},  {10432, 2},  {10433, 3},  {10434, 5},  {10435, 4},  {10438, 6},  {10439, 7},
    {10440, 8},  {10442, 9},  {10443, 10}, {10444, 11}, {10445, 12}, {10450, 13}, {10451, 14}, {10482, 15},
    {10483, 16}, {10588, 17}, {10589, 18}, {10531, 19}, {10532, 20}, {10538, 21}, {10539, 22}, {10539, 23},
    {10446, 24}, {10447, 25}, {10484, 32}, {10485, 33}, {10486, 36}, {10487, 26}, {10488, 34}, {10489, 35},
    {10601, 27}, {10603, 38}, {10541, 28}, {10548, 29}, {10542, 30}, {10549, 31}, {10590, 37},
};

// The Bt878 boards' driver: fewer boards, and 10488 and 10588 name other types.
constexpr BoardRow kOlderBoards[] = {
    {10421, 0},  {10431, 1},  {10432, 2},  {10433, 3},  {10434, 5},  {10435, 4},  {10438, 6},  {10439, 7},
    {10440, 8},  {10442, 9},  {10443, 10}, {10444, 11}, {10445, 12}, {10450, 13}, {10451, 14}, {10482, 15},
    {10483, 16}, {10488, 17}, {10588, 18}, {10531, 19}, {10532, 20}, {10538, 21}, {10539, 22}, {10539, 23},
    {10446, 24}, {10447, 25}, {10484, 32}, {10485, 33}, {10487, 26}, {10601, 27}, {10541, 28}, {10548, 29},
    {10542, 30}, {10549, 31},
};

constexpr uint8_t kIdWordOffset = 252;
constexpr uint32_t kDmbIdWord = 0x1209;
constexpr uint32_t kDefaultProduct = 10440, kDefaultDmbProduct = 10483;
constexpr uint32_t kUnknownType = 21, kUnknownDmbType = 16;

}  // namespace

// The fallback comes back both for a zero id and for one the chosen table lacks. The choice of
// table matters: 10588 gives 17 from kBoards but 18 from kOlderBoards.
uint32_t BoardTypeOfProduct(uint32_t productId, uint32_t fallback, bool older) {
  if (!productId) return fallback;
  auto find = [&](const auto& table) {
    for (const auto& row : table)
      if (row.product == productId) return row.type;
    return fallback;
  };
  return older ? find(kOlderBoards) : find(kBoards);
}

BoardIdentity IdentifyBoard(CaptureAccess& access, bool older) {
  BoardIdentity id;
  uint8_t word[4] = {};
  const bool haveWord = access.ReadEeprom(kIdWordOffset, word, sizeof word);
  // Stored big-endian.
  const uint32_t idWord = haveWord ? (uint32_t(word[0]) << 24 | uint32_t(word[1]) << 16 | uint32_t(word[2]) << 8 | word[3])
                                   : 0;
  const uint32_t low = idWord & 0xFFFF;
  id.dmb = low == kDmbIdWord;
  // A failed read of the id word leaves it 0, which selects offset 20.
  const uint8_t field = id.dmb ? 68 : (low == 0x18A0 || low == 0x1EA0) ? 4 : 20;
  uint8_t text[12] = {};
  if (access.ReadEeprom(field, text, sizeof text)) {
    uint32_t product = 0;
    bool digits = true;
    // A non-digit ends the loop after wrapping the unsigned sum, which is harmless because the
    // product is then discarded.
    for (int i = 0; i < 5 && digits; ++i) {
      digits = text[i] >= '0' && text[i] <= '9';
      product = product * 10 + uint32_t(text[i] - '0');
    }
    id.productId = digits ? product : 0;
  }
  // Text of "00000" also lands here. Both defaults are listed in both tables (10440 as 8, 10483 as
  // 16), so the unknown types apply only to an id that was read but isn't listed.
  if (!id.productId) id.productId = id.dmb ? kDefaultDmbProduct : kDefaultProduct;
  id.boardType = BoardTypeOfProduct(id.productId, id.dmb ? kUnknownDmbType : kUnknownType, older);
  return id;
}

}  // namespace x86tuner
