// Teletext packet decoder and page store: takes the PES payloads of one teletext stream (EBU
// teletext data units), decodes page headers, rows, links and service data, and keeps every
// received decimal page, magazine by magazine, for the page drawing and the decoder filter.
//
// Every method takes the store lock, which is recursive so that callers (the page drawing, the
// filter's interface methods) can hold it across several calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "teletext/page.h"

namespace vantra::teletext {

// Parse results: the OR of the update bits of the packets of one payload.
constexpr uint32_t kParseRefused = 0xF0000000;
constexpr uint32_t kDisplayedPageChanged = 0x10000000;  // with bit n for row n

struct PageAddress {
  uint8_t magazine = 1;  // 0..7, 0 for magazine 8
  uint8_t page = 0;      // BCD byte
  friend bool operator==(const PageAddress&, const PageAddress&) = default;
};

class CTeletextParser {
 public:
  static constexpr size_t kMaxPayload = 65536;
  static constexpr size_t kMaxSubpages = 100;  // per page; further subcodes are not archived

  CTeletextParser();

  std::recursive_mutex& store_lock() { return lock_; }

  // Decodes one PES payload (a whole PES packet is accepted too); the OR of the update bits,
  // or kParseRefused for a payload that is too long or not EBU teletext.
  uint32_t Parse(const uint8_t* payload, size_t length, int64_t media_time = 0);
  void Clear();

  // Set while the decoder shows a subtitle page: the rolling header reports no change.
  void SetSubtitleMode(bool on);

  uint8_t PageExists(uint8_t magazine, uint8_t page) const;
  TeletextPage* FindPage(uint8_t magazine, uint8_t page);
  TeletextPage* FindPage(uint8_t magazine, uint8_t page, const Subcode& subcode);

  TeletextPage* DisplayedPage() const { return displayed_; }
  void SetDisplayedPage(TeletextPage* p);
  // When no page is displayed, the stored page (magazine, page) becomes the displayed one.
  void BringInLine(uint8_t magazine, uint8_t page);
  void ClearDisplayedText();

  // The page of packet 8/30 when it was received and is stored, else (1, 0x00).
  PageAddress InitialPage();
  // Link `index` (0..5) of the displayed page; nothing without a displayed page.
  std::optional<PageAddress> Link(int index);
  // Decimal numbers (tens x 10 + units) of the magazine's complete pages (at least one whole
  // transmission stored), ascending.
  std::vector<uint8_t> PageList(uint8_t magazine);
  // Copies the running clock of the latest header into the page's row 0.
  void RefreshClock(TeletextPage& page);

  // All stored pages of a magazine, ascending by page byte (for listing and drawing).
  const std::map<uint8_t, std::unique_ptr<TeletextPage>>& Magazine(uint8_t magazine) const {
    return magazines_[magazine & 7];
  }
  const std::array<uint8_t, 32>& LatestHeader() const { return latest_header_; }
  int64_t LastMediaTime() const { return media_time_; }

 private:
  uint32_t DecodePacket(uint8_t magazine, uint8_t packet, const uint8_t* data);
  uint32_t Header(uint8_t magazine, const uint8_t* data);
  void Enhancement(uint8_t magazine, const uint8_t* data);
  void Links(uint8_t magazine, const uint8_t* data);
  void ServiceData(const uint8_t* data);
  void FinishReceiving(uint8_t magazine);

  mutable std::recursive_mutex lock_;
  std::array<std::map<uint8_t, std::unique_ptr<TeletextPage>>, 8> magazines_;
  std::array<TeletextPage*, 8> receiving_{};
  TeletextPage* displayed_ = nullptr;
  uint8_t initial_magazine_ = 1, initial_page_ = 0;
  Subcode initial_subcode_{};
  std::array<uint8_t, 32> latest_header_{};
  std::array<uint8_t, 800> exists_{};
  int active_row_ = 0, active_column_ = 0;
  bool subtitle_mode_ = false;
  int64_t media_time_ = 0;
};

// True for a page byte whose two digits are decimal (hexadecimal pages are not stored).
inline bool is_decimal_page(uint8_t page) { return (page >> 4) <= 9 && (page & 15) <= 9; }

}  // namespace vantra::teletext
