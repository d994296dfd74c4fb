// One teletext page of the page store: its text plane as received (parity removed), the rows
// received, the row colours, links, control bits and the subpages received so far.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>

namespace vantra::teletext {

constexpr int kRows = 35;         // rows 0..24 displayed, 25..34 kept for packets beyond
constexpr int kDisplayRows = 25;
constexpr int kColumns = 40;

// Control bits C4..C14 of the page header, stored at bit n for Cn.
enum : uint16_t {
  kC4Erase = 1 << 4,
  kC5Newsflash = 1 << 5,
  kC6Subtitle = 1 << 6,
  kC7SuppressHeader = 1 << 7,
  kC8Update = 1 << 8,
  kC9InterruptedSequence = 1 << 9,
  kC10InhibitDisplay = 1 << 10,
  kC11MagazineSerial = 1 << 11,
};

// Subcode nibbles S4 (2 bits), S3 (4), S2 (3), S1 (4) as four bytes, S4 first.
using Subcode = std::array<uint8_t, 4>;
// The subcode as one number: S4 S3 S2 S1 from the top nibble down (0x3F7F at most).
inline uint16_t subcode_number(const Subcode& s) {
  return static_cast<uint16_t>((s[0] & 3) << 12 | (s[1] & 15) << 8 | (s[2] & 7) << 4 | (s[3] & 15));
}

struct TeletextLink {
  uint8_t magazine = 0;  // 0..7, 0 for magazine 8
  uint8_t page = 0;      // BCD byte
  Subcode subcode{};
};

// A subpage as it stood when its transmission ended (the next header of its magazine).
struct TeletextSubpage {
  Subcode subcode{};
  uint16_t control = 0;
  uint8_t national_option = 0;
  std::array<std::array<uint8_t, kColumns>, kDisplayRows> text{};
  std::array<bool, kDisplayRows> received{};  // rows sent in that transmission
};

struct TeletextPage {
  static constexpr uint32_t kWhite = 0xFFFFFF, kBlack = 0x000000;  // 0x00BBGGRR

  uint8_t magazine = 0;
  uint8_t page = 0;
  Subcode subcode{};
  std::array<uint8_t, 2> charset{};  // from X/28/0, kept only
  std::array<std::array<uint8_t, kColumns>, kRows> text{};
  std::array<bool, kDisplayRows> row_present{};
  std::array<uint32_t, kDisplayRows> row_text_colour{};
  std::array<uint32_t, kDisplayRows> row_background{};
  std::array<std::array<uint8_t, kColumns>, kRows> attributes{};  // from enhancement; bit 5 underlines
  std::array<std::array<uint8_t, kColumns>, kRows> font_style{};
  std::array<TeletextLink, 6> links{};
  uint8_t national_option = 0;  // C12 C13 C14
  uint16_t control = 0;

  // Rows received since the last header of this page.
  std::array<bool, kDisplayRows> received{};
  // Completed subpages by subcode number.
  std::map<uint16_t, TeletextSubpage> subpages;

  void reset();  // what an erase (C4) or a new record does
};

}  // namespace vantra::teletext
