/*
 * Turns 7-bit teletext codes into Unicode by table lookup: a code at one of 13 replaceable
 * positions takes its character from the row of the page's national option, other G0 codes mostly
 * stand for themselves, and G2 codes index a table of their own.
 */
#include "teletext/charset.h"

namespace vantra::teletext {
namespace {

// An entry's index here is the column in kNational, so the two must keep the same order.
constexpr uint8_t kNationalPositions[13] = {0x23, 0x24, 0x40, 0x5B, 0x5C, 0x5D, 0x5E,
                                            0x5F, 0x60, 0x7B, 0x7C, 0x7D, 0x7E};

// The national option subsets of the Latin G0 set, in the order of the positions above:
// English, German, Swedish/Finnish/Hungarian, Italian, French, Portuguese/Spanish,
// Czech/Slovak; option 7 has no subset of its own and shows the English one.
constexpr char32_t kNational[8][13] = {
    {U'£', U'$', U'@', U'←', U'½', U'→', U'↑', U'#', U'—', U'¼', U'‖', U'¾', U'÷'},
    {U'#', U'$', U'§', U'Ä', U'Ö', U'Ü', U'^', U'_', U'°', U'ä', U'ö', U'ü', U'ß'},
    {U'#', U'¤', U'É', U'Ä', U'Ö', U'Å', U'Ü', U'_', U'é', U'ä', U'ö', U'å', U'ü'},
    {U'£', U'$', U'é', U'°', U'ç', U'→', U'↑', U'#', U'ù', U'à', U'ò', U'è', U'ì'},
    {U'é', U'ï', U'à', U'ë', U'ê', U'ù', U'î', U'#', U'è', U'â', U'ô', U'û', U'ç'},
    {U'ç', U'$', U'¡', U'á', U'é', U'í', U'ó', U'ú', U'¿', U'ü', U'ñ', U'è', U'à'},
    {U'#', U'ů', U'č', U'ť', U'ž', U'ý', U'í', U'ř', U'é', U'á', U'ě', U'ú', U'š'},
    {U'£', U'$', U'@', U'←', U'½', U'→', U'↑', U'#', U'—', U'¼', U'‖', U'¾', U'÷'},
};

// Indexed by code minus 0x20, sixteen to a line: 0x60 gives entry 64, Ω.
constexpr char32_t kG2[96] = {
    U' ', U'¡', U'¢', U'£', U'$', U'¥', U'#', U'§', U'¤', U'‘', U'“', U'«', U'←', U'↑', U'→', U'↓',
    U'°', U'±', U'²', U'³', U'×', U'µ', U'¶', U'·', U'÷', U'’', U'”', U'»', U'¼', U'½', U'¾', U'¿',
    U' ', U'`', U'´', U'ˆ', U'˜', U'¯', U'˘', U'˙', U'¨', U'.', U'˚', U'¸', U'_', U'˝', U'˛', U'ˇ',
    U'―', U'¹', U'®', U'©', U'™', U'♪', U'₠', U'‰', U'α', U' ', U' ', U' ', U'⅛', U'⅜', U'⅝', U'⅞',
    U'Ω', U'Æ', U'Đ', U'ª', U'Ħ', U' ', U'Ĳ', U'Ŀ', U'Ł', U'Ø', U'Œ', U'º', U'Þ', U'Ŧ', U'Ŋ', U'ŉ',
    U'ĸ', U'æ', U'đ', U'ð', U'ħ', U'ı', U'ĳ', U'ŀ', U'ł', U'ø', U'œ', U'ß', U'þ', U'ŧ', U'ŋ', U'■',
};

// Column of the code in kNational, or -1 when no option replaces it.
int national_index(uint8_t code) {
  for (int i = 0; i < 13; ++i) {
    if (kNationalPositions[i] == code) return i;
  }
  return -1;
}

}  // namespace

// Bit 7 is not masked here, so 0xA3 is false although g0_latin reads it as 0x23.
bool is_national_position(uint8_t code) { return national_index(code) >= 0; }

char32_t g0_latin(uint8_t code, uint8_t national_option) {
  code &= 0x7F;
  if (code < 0x20) return U' ';
  // Without this case the fall-through would return the control character U+007F.
  if (code == 0x7F) return U'■';
  int i = national_index(code);
  // For example, 0x5B is column 3, which under option 1 gives Ä.
  if (i >= 0) return kNational[national_option & 7][i];
  // The remaining codes equal their ASCII, and so Unicode, values.
  return code;
}

char32_t g2_latin(uint8_t code) {
  // Keeps the index below within 0..95.
  code &= 0x7F;
  return code < 0x20 ? U' ' : kG2[code - 0x20];
}

}  // namespace vantra::teletext
