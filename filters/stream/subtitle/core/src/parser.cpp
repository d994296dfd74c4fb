/*
 * Splits a payload of DVB subtitle segments into records for a composition page and an ancillary
 * page. Parse finds each segment by its sync byte, picks the record by page id and passes the body
 * to Segment, which calls the reader for its type. The readers append to the PageRecord that the
 * renderer later walks. SetPages has to run first, since segments are skipped while there is no
 * record to match. Parse clears both records before reading segments, so they describe one payload
 * at a time.
 */
#include "subtitle/parser.h"

#include <new>

#include "subtitle/pixel_strings.h"
#include "vantra/bits.h"

namespace vantra::subtitle {
namespace {

constexpr uint8_t kPageComposition = 0x10, kRegionComposition = 0x11, kClutDefinition = 0x12,
                  kObjectData = 0x13, kDisplayDefinition = 0x14;

void read_page_composition(ByteReader r, PageRecord& page) {
  PageComposition pc;
  pc.page_time_out = r.u8();
  uint8_t b = r.u8();
  pc.page_version_number = b >> 4;
  pc.page_state = (b >> 2) & 3;
  // A region entry takes six bytes, so a shorter tail is ignored.
  while (r.remaining() >= 6) {
    PageComposition::Region reg;
    reg.region_id = r.u8();
    r.u8();
    reg.horizontal_address = r.u16be();
    reg.vertical_address = r.u16be();
    pc.regions.push_back(reg);
  }
  // A header cut short leaves the earlier composition in place; a complete one replaces it.
  if (r.ok()) page.composition = std::move(pc);
}

void read_region(ByteReader r, PageRecord& page) {
  if (page.regions.size() >= PageRecord::kMaxItems) return;
  Region reg;
  reg.region_id = r.u8();
  uint8_t b = r.u8();
  reg.region_version_number = b >> 4;
  reg.region_fill_flag = (b >> 3) & 1;
  reg.region_width = r.u16be();
  reg.region_height = r.u16be();
  b = r.u8();
  reg.region_level_of_compatibility = b >> 5;
  reg.region_depth = (b >> 2) & 7;
  reg.clut_id = r.u8();
  reg.pixel_code_8 = r.u8();
  b = r.u8();
  reg.pixel_code_4 = b >> 4;
  reg.pixel_code_2 = (b >> 2) & 3;
  // Without its whole fixed part the region is dropped; after this point it is kept even if its
  // object list breaks off.
  if (!r.ok()) return;
  while (r.remaining() >= 6) {
    RegionObject o;
    o.object_id = r.u16be();
    // Two bits of type, two of provider and twelve of position share the word: 0x4064 is type 1,
    // provider 0, position 100.
    uint16_t w = r.u16be();
    o.object_type = static_cast<uint8_t>(w >> 14);
    o.object_provider_flag = static_cast<uint8_t>((w >> 12) & 3);
    o.horizontal_position = w & 0x0FFF;
    o.vertical_position = r.u16be() & 0x0FFF;
    if (o.object_type == 1 || o.object_type == 2) {  // character objects carry two pixel codes more
      o.foreground_pixel_code = r.u8();
      o.background_pixel_code = r.u8();
      if (!r.ok()) break;
    }
    reg.objects.push_back(o);
  }
  page.regions.push_back(std::move(reg));
}

void read_clut(ByteReader r, PageRecord& page) {
  if (page.cluts.size() >= PageRecord::kMaxItems) return;
  Clut clut;
  clut.clut_id = r.u8();
  clut.clut_version_number = r.u8() >> 4;
  while (r.remaining() >= 4) {
    ClutEntry e;
    e.entry_id = r.u8();
    uint8_t f = r.u8();
    e.depth_2 = f & 0x80;
    e.depth_4 = f & 0x40;
    e.depth_8 = f & 0x20;
    e.full_range = f & 1;
    if (e.full_range) {
      e.y = r.u8();
      e.cr = r.u8();
      e.cb = r.u8();
      e.t = r.u8();
    } else {
      uint16_t v = r.u16be();
      // Reduced range packs 6, 4, 4 and 2 bits into one word, and each value moves to the top of
      // its byte. 0xFFFF gives y 252, cr 240, cb 240 and t 192, so t cannot reach 255 in this
      // form.
      e.y = static_cast<uint8_t>((v >> 10) << 2);
      e.cr = static_cast<uint8_t>(((v >> 6) & 15) << 4);
      e.cb = static_cast<uint8_t>(((v >> 2) & 15) << 4);
      e.t = static_cast<uint8_t>((v & 3) << 6);
    }
    // The loop only ensures four bytes, but a full-range entry takes six. One that is cut off is
    // dropped and the entries before it stay.
    if (!r.ok()) break;
    clut.entries.push_back(e);
  }
  page.cluts.push_back(std::move(clut));
}

// The pixel-data sub-blocks of one field: code strings up to each end-of-line code make lines.
void read_field(ByteReader block, std::vector<PixelLine>& lines) {
  PixelLine line;
  bool open = false;
  while (!block.empty() && lines.size() < CSubtitleParser::kMaxLinesPerField) {
    uint8_t type = block.u8();
    int depth = type == 0x10 ? 2 : type == 0x11 ? 4 : type == 0x12 ? 8 : 0;
    if (depth) {
      BitReader bits(block.cur(), block.remaining());
      // A line may be made of several strings; the first sets the depth recorded for all its
      // codes.
      if (!open) line.depth = static_cast<uint8_t>(depth);
      open = true;
      bool ok = read_pixel_string(bits, depth, line.codes, CSubtitleParser::kMaxPixelsPerLine);
      // read_pixel_string ends on a byte boundary, so the next sub-block starts right after the
      // bytes it used.
      block.skip(bits.byte_pos());
      if (!ok) break;
    } else if (type == 0xF0) {
      // An opened line is stored even when it holds no pixels, because its index decides the row
      // of the lines after it. An end-of-line code with no string before it adds no line.
      if (open) lines.push_back(std::move(line));
      line = PixelLine{};
      open = false;
    } else if (type == 0x20) {
      block.skip(2);  // map tables: read, not applied
    } else if (type == 0x21) {
      block.skip(4);
    } else if (type == 0x22) {
      block.skip(16);
    }
  }
  // Pixels of a last line without an end-of-line code, or of a string that broke off, are still
  // kept.
  if (open && !line.codes.empty() && lines.size() < CSubtitleParser::kMaxLinesPerField) lines.push_back(std::move(line));
}

bool read_object(ByteReader r, PageRecord& page) {
  if (page.objects.size() >= PageRecord::kMaxItems) return false;
  Object o;
  o.object_id = r.u16be();
  uint8_t b = r.u8();
  o.object_version_number = b >> 4;
  o.object_coding_method = (b >> 2) & 3;
  o.non_modifying_colour_flag = (b >> 1) & 1;
  if (!r.ok()) return false;
  if (o.object_coding_method == 0) {
    uint16_t top = r.u16be(), bottom = r.u16be();
    // A bottom length of zero is remembered, since the renderer then draws the top lines on the
    // bottom rows too.
    o.has_bottom_field = bottom != 0;
    read_field(r.sub(top), o.top_field);
    read_field(r.sub(bottom), o.bottom_field);
  } else if (o.object_coding_method == 1) {
    uint8_t n = r.u8();
    for (int i = 0; i < n && r.remaining() >= 2; ++i) o.character_codes.push_back(r.u16be());
  }
  page.objects.push_back(std::move(o));
  return true;
}

void read_display_definition(ByteReader r, PageRecord& page) {
  r.u8();  // version and window flag
  DisplayDefinition d;
  // The segment carries each size minus one, so 719 means a width of 720.
  d.display_width = static_cast<uint16_t>(r.u16be() + 1);
  d.display_height = static_cast<uint16_t>(r.u16be() + 1);
  if (r.ok()) page.display = d;
}

}  // namespace

// The first region that lists the object wins. Both the result and the entry point into this
// record's vectors, so they hold only until the record is cleared or changed.
const Region* PageRecord::FindRegionHolding(uint16_t object_id, const RegionObject** entry) const {
  for (const Region& reg : regions) {
    for (const RegionObject& o : reg.objects) {
      if (o.object_id == object_id) {
        if (entry) *entry = &o;
        return &reg;
      }
    }
  }
  return nullptr;
}

const Clut* PageRecord::FindClut(uint8_t clut_id) const {
  for (const Clut& c : cluts) {
    if (c.clut_id == clut_id) return &c;
  }
  return nullptr;
}

void CSubtitleParser::SetPages(uint16_t composition_id, uint16_t ancillary_id) {
  std::lock_guard<std::mutex> g(lock_);
  composition_ = std::make_unique<PageRecord>();
  composition_->page_id = static_cast<uint8_t>(composition_id);
  ancillary_ = std::make_unique<PageRecord>();
  ancillary_->page_id = static_cast<uint8_t>(ancillary_id);
  // The old records have just been freed, so a pointer into them must not survive.
  last_ = nullptr;
}

uint8_t CSubtitleParser::PageTimeOut() const {
  std::lock_guard<std::mutex> g(lock_);
  return last_ && last_->composition ? last_->composition->page_time_out : 0;
}

std::pair<int64_t, int64_t> CSubtitleParser::Times() const {
  // PageTimeOut takes the same non-recursive mutex, so it has to be called before this function
  // locks it.
  uint8_t time_out = PageTimeOut();
  std::lock_guard<std::mutex> g(lock_);
  return {sample_time_, sample_time_ + int64_t{time_out} * 10'000'000};
}

void CSubtitleParser::Segment(PageRecord& page, uint8_t type, const uint8_t* data, size_t length) {
  ByteReader r(data, length);
  switch (type) {
    case kPageComposition:
      read_page_composition(r, page);
      break;
    case kRegionComposition:
      read_region(r, page);
      break;
    case kClutDefinition:
      read_clut(r, page);
      break;
    case kObjectData:
      // Only stored objects count; one refused by the item limit or cut off in its header does
      // not.
      if (read_object(r, page)) ++objects_;
      break;
    case kDisplayDefinition:
      read_display_definition(r, page);
      break;
    default:
      break;  // end of display set and unknown types
  }
}

CSubtitleParser::Result CSubtitleParser::Parse(const uint8_t* payload, size_t length, int64_t sample_time) {
  std::lock_guard<std::mutex> g(lock_);
  Result result;
  ByteReader r(payload, length);
  // This start code opens a PES packet of private stream 1. Skipping eight bytes leads to the
  // header length byte, so a length of 5 puts the data at offset 14.
  if (r.peek(0) == 0 && r.peek(1) == 0 && r.peek(2) == 1 && r.peek(3) == 0xBD) {
    r.skip(8);
    r.skip(r.u8());
    if (!r.ok()) {  // shorter than its own header: consumed, nothing in it
      result.consumed = length;
      return result;
    }
  }
  objects_ = 0;
  sample_time_ = sample_time;
  if (composition_) composition_->clear();
  if (ancillary_) ancillary_->clear();

  try {
    size_t pos = r.pos();
    while (pos < length) {
      uint8_t b = payload[pos];
      if (b == 0x20) {  // data_identifier and subtitle_stream_id
        pos += 2;
        continue;
      }
      if (b == 0xFF) {  // end_of_PES_data_field_marker
        pos = length;
        break;
      }
      // Bytes before the next sync byte are passed over. With no sync byte left, pos stays put and
      // the rest is not reported as consumed.
      size_t sync = pos;
      while (sync < length && payload[sync] != 0x0F) ++sync;
      if (sync >= length) break;
      ByteReader h(payload + sync, length - sync);
      h.u8();
      uint8_t type = h.u8();
      uint16_t page_id = h.u16be();
      uint16_t segment_length = h.u16be();
      if (!h.ok() || h.remaining() < segment_length) {
        // Stopping at the sync byte keeps the incomplete segment out of the consumed count.
        pos = sync;
        break;
      }
      pos = sync + 6 + segment_length;
      PageRecord* page = nullptr;
      // The composition page is tested first, so when both ids are equal it receives every
      // matching segment.
      if (composition_ && page_id == composition_->page_id) {
        page = composition_.get();
      } else if (ancillary_ && page_id == ancillary_->page_id) {
        page = ancillary_.get();
      }
      if (!page) continue;
      Segment(*page, type, payload + sync + 6, segment_length);
      last_ = page;
    }
    result.consumed = pos < length ? pos : length;
  } catch (const std::bad_alloc&) {
    // Running out of memory reports the whole payload as consumed with no objects, so the
    // exception does not reach the caller.
    objects_ = 0;
    result.consumed = length;
  }
  result.objects = objects_;
  return result;
}

}  // namespace vantra::subtitle
