// Teletext character sets as Unicode: the Latin G0 set with its national option subsets
// (chosen by the page's C12 C13 C14) and the Latin G2 supplementary set. Block mosaics (G1)
// are drawn as cell patterns, not characters.
#pragma once

#include <cstdint>

namespace vantra::teletext {

// Code 0x20..0x7F of the Latin G0 set under national option 0..7.
char32_t g0_latin(uint8_t code, uint8_t national_option);
// True for the 13 positions a national option replaces.
bool is_national_position(uint8_t code);
// Code 0x20..0x7F of the Latin G2 supplementary set.
char32_t g2_latin(uint8_t code);
// True for the G1 codes drawn as a 2 x 3 block mosaic in a mosaic run (0x20..0x3F, 0x60..0x7F).
inline bool is_mosaic_code(uint8_t code) { return (code >= 0x20 && code < 0x40) || (code >= 0x60 && code < 0x80); }

}  // namespace vantra::teletext
