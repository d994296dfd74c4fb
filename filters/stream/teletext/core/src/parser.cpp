/*
 * Decodes teletext data units into a store of pages kept per magazine. Parse walks the units and
 * hands the packet in each accepted one to DecodePacket, which routes it by number. A header opens
 * a page in receiving_, later packets fill that page, and the next header files it as a subpage
 * through FinishReceiving. receiving_ and displayed_ are plain pointers to pages owned by
 * magazines_, so Clear drops all three together. Parse and the lookups take the recursive lock_,
 * which lets them call one another.
 */
#include "teletext/parser.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "teletext/hamming.h"
#include "vantra/bits.h"

namespace vantra::teletext {

// Empties the live page but keeps its address, subcode, control bits and stored subpages, so an
// erase does not lose transmissions already filed. Text becomes 0, a code below 0x20 that the
// renderer shows as bare background.
void TeletextPage::reset() {
  for (int r = 0; r < kDisplayRows; ++r) {
    text[r].fill(0);
    attributes[r].fill(0);
    font_style[r].fill(0);
  }
  row_present.fill(false);
  row_text_colour.fill(kWhite);
  row_background.fill(kBlack);
  links = {};
}

CTeletextParser::CTeletextParser() { Clear(); }

// Page pointers handed out earlier dangle after this call. subtitle_mode_ is a setting, not
// received data, and is left as it is.
void CTeletextParser::Clear() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (auto& m : magazines_) m.clear();
  receiving_.fill(nullptr);
  displayed_ = nullptr;
  initial_magazine_ = 1;
  initial_page_ = 0;
  initial_subcode_ = {};
  active_row_ = active_column_ = 0;
  exists_.fill(0);
  latest_header_.fill(0);
}

void CTeletextParser::SetSubtitleMode(bool on) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  subtitle_mode_ = on;
}

uint32_t CTeletextParser::Parse(const uint8_t* payload, size_t length, int64_t media_time) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  ByteReader r(payload, length);
  if (r.peek(0) == 0 && r.peek(1) == 0 && r.peek(2) == 1 && r.peek(3) == 0xBD) {
    // A whole PES packet: skip its header.
    r.skip(8);
    // The ninth byte counts the header bytes still to come: with 5 there, five more are skipped
    // and the data identifier follows. The size limit below applies to what is left after that.
    r.skip(r.u8());
    if (!r.ok()) return kParseRefused;
  }
  if (r.remaining() > kMaxPayload) return kParseRefused;
  media_time_ = media_time;
  uint8_t data_identifier = r.u8();
  if (!r.ok() || data_identifier < 0x10 || data_identifier > 0x1F) return kParseRefused;

  uint32_t result = 0;
  try {
    while (r.remaining() >= 2) {
      uint8_t unit_id = r.u8();
      uint8_t unit_length = r.u8();
      // The whole unit is taken from r first, so every `continue` below lands on the start of the
      // next unit, whatever was wrong with this one.
      ByteReader unit = r.sub(unit_length);
      if (!unit.ok()) break;  // a unit cut short by the end of the payload
      if ((unit_id != 0x02 && unit_id != 0x03) || unit_length != 0x2C) continue;
      uint8_t line = unit.u8();
      uint8_t framing = unit.u8();
      // The low five bits must be 0 or 7 to 22: 0xC8 gives 8 and passes, 0xD7 gives 23 and is
      // skipped.
      uint8_t line_offset = line & 0x1F;
      if (framing != 0xE4 || (line_offset != 0 && (line_offset < 7 || line_offset > 22))) continue;
      // The 42 bytes go out first bit first: each is bit-reversed as it is used.
      const uint8_t* raw = unit.cur();
      if (!unit.skip(42)) continue;
      uint8_t a0 = unham84(reverse_bits(raw[0])), a1 = unham84(reverse_bits(raw[1]));
      if (a0 == 0xFF || a1 == 0xFF) continue;
      // The low three bits are the magazine, the upper five the packet number. With a0 = 9 and a1
      // = 3 the address is 0x39: magazine 1, packet 7.
      uint8_t address = static_cast<uint8_t>(a1 << 4 | a0);
      result |= DecodePacket(address & 7, address >> 3, raw + 2);
    }
  } catch (const std::bad_alloc&) {
    // Packets decoded before the allocation failed stay in the store, but their change bits are
    // not reported.
    return kParseRefused;
  }
  return result;
}

uint32_t CTeletextParser::DecodePacket(uint8_t magazine, uint8_t packet, const uint8_t* raw) {
  TeletextPage* page = receiving_[magazine];
  if (packet >= 1 && packet <= 25) {  // rows: parity removed on the way in
    if (!page) return 0;
    auto& row = page->text[packet];
    reverse_bytes(raw, row.data(), kColumns, 0x7F);
    if (packet < kDisplayRows) page->received[packet] = true;
    return page == displayed_ ? (1u << packet) | kDisplayedPageChanged : 0;
  }
  uint8_t data[kColumns];
  reverse_bytes(raw, data, kColumns);
  if (packet == 0) return Header(magazine, data);
  if (packet == 30) {
    ServiceData(data);
    return 0;
  }
  // The branches below use the receiving page without a null test of their own, so this check has
  // to come first. Headers and packet 30 need no open page and are handled above it.
  if (packet == 31 || !page) return 0;
  if (packet == 26) {
    Enhancement(magazine, data);
  } else if (packet == 27) {
    Links(magazine, data);
  } else if (packet == 28) {
    // Page-related presentation data: only the character set designation of X/28/0 is kept.
    uint8_t designation = unham84(data[0]);
    Triplet t1 = decode_triplet(data + 1);
    if (designation == 0 && t1.ok()) {
      // Rebuilds the 18 data bits of the triplet: address in bits 0 to 5, mode in 6 to 10, data in
      // 11 to 17. The first designation spans mode and data, so it can only be cut out of the
      // joined value.
      uint32_t v = t1.address | uint32_t{t1.mode} << 6 | uint32_t{t1.data} << 11;
      page->charset[0] = static_cast<uint8_t>((v >> 7) & 0x7F);   // default G0/G2 designation
      page->charset[1] = static_cast<uint8_t>((v >> 14) & 0x0F);  // start of the second G0 set
    }
  }
  return 0;
}

// Files a copy of the live page under its subcode. A repeated subcode overwrites its entry; a new
// one is ignored once kMaxSubpages are held. receiving_ is cleared before any return, so rows that
// follow find no page.
void CTeletextParser::FinishReceiving(uint8_t magazine) {
  TeletextPage* p = receiving_[magazine];
  receiving_[magazine] = nullptr;
  if (!p) return;
  uint16_t key = subcode_number(p->subcode);
  auto it = p->subpages.find(key);
  if (it == p->subpages.end()) {
    if (p->subpages.size() >= kMaxSubpages) return;
    it = p->subpages.emplace(key, TeletextSubpage{}).first;
  }
  TeletextSubpage& s = it->second;
  s.subcode = p->subcode;
  s.control = p->control;
  s.national_option = p->national_option;
  for (int r = 0; r < kDisplayRows; ++r) s.text[r] = p->text[r];
  s.received = p->received;
}

uint32_t CTeletextParser::Header(uint8_t magazine, const uint8_t* data) {
  uint8_t n[8];
  for (int i = 0; i < 8; ++i) {
    n[i] = unham84(data[i]);
    if (n[i] == 0xFF) return 0;  // an uncorrectable header is dropped whole
  }
  const uint8_t units = n[0], tens = n[1];
  const uint8_t page_byte = static_cast<uint8_t>(tens << 4 | units);
  const Subcode subcode{static_cast<uint8_t>(n[5] & 3), n[4], static_cast<uint8_t>(n[3] & 7), n[2]};
  uint16_t control = 0;
  if (n[3] & 8) control |= kC4Erase;
  if (n[5] & 4) control |= kC5Newsflash;
  if (n[5] & 8) control |= kC6Subtitle;
  // The four bits of n[6] land at 7 to 10 and those of n[7] at 11 to 14, so C7 to C14 sit at the
  // bit of their own number.
  control = static_cast<uint16_t>(control | (n[6] & 15) << 7 | (n[7] & 15) << 11);

  // The header ends the transmission of the page that was receiving in this magazine (in
  // serial mode, in every magazine).
  if (control & kC11MagazineSerial) {
    for (uint8_t m = 0; m < 8; ++m) FinishReceiving(m);
  } else {
    // Has to run before the page is touched below: when the same page is sent again, its live text
    // is still the transmission being filed.
    FinishReceiving(magazine);
  }
  // Time filling headers and hexadecimal pages carry nothing to show: rows that follow them
  // are dropped until the next header of the magazine.
  if (!is_decimal_page(page_byte)) return 0;

  uint8_t header[32];
  for (int i = 0; i < 32; ++i) header[i] = data[8 + i] & 0x7F;

  auto& list = magazines_[magazine];
  auto it = list.find(page_byte);
  bool is_new = it == list.end();
  if (is_new) {
    auto page = std::make_unique<TeletextPage>();
    page->magazine = magazine;
    page->page = page_byte;
    it = list.emplace(page_byte, std::move(page)).first;
    exists_[magazine * 100 + tens * 10 + units] = 1;
  }
  TeletextPage* page = it->second.get();
  page->subcode = subcode;
  if (is_new || (control & kC4Erase)) page->reset();
  page->received.fill(false);
  page->received[0] = true;
  // The displayed page keeps its old row 0 here, so that the comparison further down can still
  // tell whether the clock changed.
  if (page != displayed_) std::memcpy(page->text[0].data() + 8, header, 32);
  page->control = control;
  receiving_[magazine] = page;
  page->row_present[0] = !(control & kC7SuppressHeader);
  bool show_rows = !(control & kC10InhibitDisplay);
  for (int r = 1; r < kDisplayRows; ++r) page->row_present[r] = show_rows;
  // The three bits are weighted in reverse, C12 highest: n[7] = 10 has bits 1 and 3 set and gives
  // 4 + 0 + 1 = 5.
  page->national_option = static_cast<uint8_t>(((n[7] >> 1) & 1) * 4 + ((n[7] >> 2) & 1) * 2 + ((n[7] >> 3) & 1));
  std::memcpy(latest_header_.data(), header, 32);

  // Rolling header: the clock and header of every magazine run along on the displayed page.
  if (displayed_ && !(control & (kC7SuppressHeader | kC10InhibitDisplay)) && !(displayed_->control & kC6Subtitle)) {
    auto& row0 = displayed_->text[0];
    // Header text starts at column 8, so its characters 12 to 31 are columns 20 to 39, the part
    // every magazine may update.
    bool differs = std::memcmp(row0.data() + 20, header + 12, 20) != 0;
    if (page == displayed_) {
      std::memcpy(row0.data() + 8, header, 32);
    } else {
      std::memcpy(row0.data() + 20, header + 12, 20);
    }
    if (differs && !subtitle_mode_) return kDisplayedPageChanged | 1;
  }
  return 0;
}

// Needs an open page in this magazine. Thirteen triplets of three bytes follow the designation:
// row addresses move the active position, column addresses act on it, and an uncorrectable triplet
// is skipped alone.
void CTeletextParser::Enhancement(uint8_t magazine, const uint8_t* data) {
  uint8_t designation = unham84(data[0]);
  if (designation > 15) return;
  TeletextPage* page = receiving_[magazine];
  for (int i = 0; i < 13; ++i) {
    Triplet t = decode_triplet(data + 1 + 3 * i);
    if (!t.ok()) continue;
    if (t.address < 40) {
      active_column_ = t.address;
      if (t.mode == 0x0C) page->attributes[active_row_][active_column_] = t.data;
      continue;
    }
    // Addresses 41 to 63 mean rows 1 to 23 and 40 means row 24; address 45 selects row 5.
    int row = t.address == 40 ? 24 : t.address - 40;
    switch (t.mode) {
      case 0x01:
        active_row_ = row;
        active_column_ = 0;
        break;
      case 0x04:
        active_row_ = row;
        break;
      case 0x07:
        active_row_ = 0;
        if (t.address == 63) active_column_ = 0;
        break;
      default:
        break;
    }
  }
}

void CTeletextParser::Links(uint8_t magazine, const uint8_t* data) {
  uint8_t designation = unham84(data[0]);
  if (designation >= 4) return;
  TeletextPage* page = receiving_[magazine];
  for (int l = 0; l < 6; ++l) {
    uint8_t n[6];
    bool good = true;
    for (int i = 0; i < 6; ++i) {
      n[i] = unham84(data[1 + 6 * l + i]);
      good = good && n[i] != 0xFF;
    }
    if (!good) continue;  // an uncorrectable link is dropped
    // These bits tell how the target differs from the sending magazine, hence the XOR: from
    // magazine 3, a flip of 1 leads to magazine 2 and a flip of 0 stays in 3.
    uint8_t flip = static_cast<uint8_t>((n[3] >> 3) | ((n[5] >> 2) & 1) << 1 | ((n[5] >> 3) & 1) << 2);
    TeletextLink& link = page->links[l];
    link.magazine = static_cast<uint8_t>((magazine ^ flip) & 7);
    link.page = static_cast<uint8_t>(n[1] << 4 | n[0]);
    link.subcode = {static_cast<uint8_t>(n[5] & 3), n[4], static_cast<uint8_t>(n[3] & 7), n[2]};
  }
}

void CTeletextParser::ServiceData(const uint8_t* data) {
  uint8_t designation = unham84(data[0]);
  if (designation >= 4) return;
  uint8_t n[6];
  // All six nibbles are checked before a member is written, so a damaged packet leaves the
  // previous initial page whole.
  for (int i = 0; i < 6; ++i) {
    n[i] = unham84(data[1 + i]);
    if (n[i] == 0xFF) return;
  }
  initial_page_ = static_cast<uint8_t>(n[1] << 4 | n[0]);
  initial_subcode_ = {static_cast<uint8_t>(n[5] & 3), n[4], static_cast<uint8_t>(n[3] & 7), n[2]};
  initial_magazine_ = static_cast<uint8_t>((n[3] >> 3) | ((n[5] >> 2) & 1) << 1 | ((n[5] >> 3) & 1) << 2);
}

// The range checks keep the index within 0 to 799. The answer is 1 from the page's first header
// on, earlier than PageList lists it.
uint8_t CTeletextParser::PageExists(uint8_t magazine, uint8_t page) const {
  if (magazine > 7 || !is_decimal_page(page)) return 0;
  std::lock_guard<std::recursive_mutex> g(lock_);
  return exists_[magazine * 100 + (page >> 4) * 10 + (page & 15)];
}

// The page stays owned by the parser and the lock ends on return, so callers must hold the store
// lock for as long as they use the pointer while Parse may run.
TeletextPage* CTeletextParser::FindPage(uint8_t magazine, uint8_t page) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto& list = magazines_[magazine & 7];
  auto it = list.find(page);
  return it == list.end() ? nullptr : it->second.get();
}

TeletextPage* CTeletextParser::FindPage(uint8_t magazine, uint8_t page, const Subcode& subcode) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  TeletextPage* p = FindPage(magazine, page);
  return p && p->subcode == subcode ? p : nullptr;
}

void CTeletextParser::SetDisplayedPage(TeletextPage* p) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  displayed_ = p;
}

void CTeletextParser::BringInLine(uint8_t magazine, uint8_t page) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!displayed_) displayed_ = FindPage(magazine, page);
}

void CTeletextParser::ClearDisplayedText() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!displayed_) return;
  for (int r = 0; r < kDisplayRows; ++r) displayed_->text[r].fill(0);
}

// The announced page counts only if it is stored and its live subcode matches; otherwise the
// answer is page 1/00, stored or not.
PageAddress CTeletextParser::InitialPage() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  bool any = initial_magazine_ != 0 || initial_page_ != 0 ||
             std::any_of(initial_subcode_.begin(), initial_subcode_.end(), [](uint8_t v) { return v != 0; });
  TeletextPage* p = any ? FindPage(initial_magazine_, initial_page_, initial_subcode_) : FindPage(1, 0x00);
  return p ? PageAddress{p->magazine, p->page} : PageAddress{1, 0x00};
}

std::optional<PageAddress> CTeletextParser::Link(int index) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!displayed_ || index < 0 || index >= 6) return std::nullopt;
  const TeletextLink& l = displayed_->links[index];
  return PageAddress{l.magazine, l.page};
}

std::vector<uint8_t> CTeletextParser::PageList(uint8_t magazine) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::vector<uint8_t> out;
  if (magazine > 7) return out;
  // A page is listed once a transmission of it is complete (its subpage is stored when the
  // magazine's next header arrives); one still being received for the first time is not.
  for (auto& [byte, p] : magazines_[magazine]) {
    if ((byte >> 4) <= 9 && !p->subpages.empty())
      out.push_back(static_cast<uint8_t>((byte >> 4) * 10 + (byte & 15)));
  }
  return out;
}

// Copies columns 20 to 39 from the newest decimal header of any magazine. A header that does not
// end in a digit is taken to carry no clock, which also covers the zeros left by Clear.
void CTeletextParser::RefreshClock(TeletextPage& page) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (page.control & (kC6Subtitle | kC7SuppressHeader | kC10InhibitDisplay)) return;
  uint8_t last = latest_header_[31];
  if (last < '0' || last > '9') return;
  std::memcpy(page.text[0].data() + 20, latest_header_.data() + 12, 20);
}

}  // namespace vantra::teletext
