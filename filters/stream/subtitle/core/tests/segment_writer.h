// Test-side DVB subtitle writer: segments of a display set with pixel code strings, as an
// encoder emits them, so decoders can be fed subtitles with known contents.
#pragma once

#include <cstdint>
#include <vector>

#include "vantra/bits.h"

namespace vantra::subtitle::testing {

using Line = std::vector<uint8_t>;

// Codes one line as a code string of `depth` bits (runs where they pay), end code included.
inline void put_pixel_string(BitWriter& w, int depth, const Line& line) {
  // Each pass measures the run of equal codes at `i` and picks a code form by its length. `take`
  // is how many pixels that form covers; what is left of the run is measured again on the next
  // pass.
  size_t i = 0;
  while (i < line.size()) {
    uint8_t c = line[i];
    size_t n = 1;
    while (i + n < line.size() && line[i + n] == c) ++n;
    size_t take = n;
    if (depth == 2) {
      if (n >= 29) {
        // The 8-bit count holds the run less 29, so one code reaches 29 + 255 = 284. A run of 300
        // becomes 284 and then 16, which fits the next form.
        take = n > 284 ? 284 : n;
        w.put(2, 0), w.put(1, 0), w.put(1, 0), w.put(2, 3), w.put(8, take - 29), w.put(2, c);
      } else if (n >= 12) {
        take = n > 27 ? 27 : n;
        w.put(2, 0), w.put(1, 0), w.put(1, 0), w.put(2, 2), w.put(4, take - 12), w.put(2, c);
      } else if (n >= 3) {
        // Three bits count 3 to 10. A run of 11 lies between two forms and becomes 10 plus a
        // single pixel.
        take = n > 10 ? 10 : n;
        w.put(2, 0), w.put(1, 1), w.put(3, take - 3), w.put(2, c);
      } else {
        take = 1;
        if (c) {
          w.put(2, c);
        } else {
          // A plain 00 opens an escape, so a zero pixel has to be spelled 00 0 1.
          w.put(2, 0), w.put(1, 0), w.put(1, 1);
        }
      }
    } else if (depth == 4) {
      if (n >= 25) {
        // The limit is 25 + 255 = 280.
        take = n > 280 ? 280 : n;
        w.put(4, 0), w.put(1, 1), w.put(1, 1), w.put(2, 3), w.put(8, take - 25), w.put(4, c);
      } else if (n >= 9) {
        take = n > 24 ? 24 : n;
        w.put(4, 0), w.put(1, 1), w.put(1, 1), w.put(2, 2), w.put(4, take - 9), w.put(4, c);
      } else if (c == 0 && n >= 3) {
        // Runs of nine and more were taken above, so 3 to 8 zeros are stored as 1 to 6. A count of
        // 0 here would be the end code.
        take = n;
        w.put(4, 0), w.put(1, 0), w.put(3, take - 2);
      } else if (n >= 4) {
        // Two bits count 4 to 7, so eight equal nonzero pixels become 7 plus a single one.
        take = n > 7 ? 7 : n;
        w.put(4, 0), w.put(1, 1), w.put(1, 0), w.put(2, take - 4), w.put(4, c);
      } else {
        take = 1;
        if (c) {
          w.put(4, c);
        } else {
          w.put(4, 0), w.put(1, 1), w.put(1, 1), w.put(2, 0);
        }
      }
    } else {
      if (c == 0) {
        // Even one zero needs the run form, because a zero byte opens an escape. The count is at
        // least 1, since 0 would end the string.
        take = n > 127 ? 127 : n;
        w.put(8, 0), w.put(1, 0), w.put(7, take);
      } else if (n >= 3) {
        // The run form costs three bytes, so it is used from three pixels on.
        take = n > 127 ? 127 : n;
        w.put(8, 0), w.put(1, 1), w.put(7, take), w.put(8, c);
      } else {
        take = 1;
        w.put(8, c);
      }
    }
    i += take;
  }
  // The end code is the escape with a count of zero. It is written for an empty line too.
  if (depth == 2) {
    w.put(2, 0), w.put(1, 0), w.put(1, 0), w.put(2, 0);
  } else if (depth == 4) {
    w.put(4, 0), w.put(1, 0), w.put(3, 0);
  } else {
    w.put(8, 0), w.put(1, 0), w.put(7, 0);
  }
  // Fills up the last byte, because what follows the string in a field block starts on a byte
  // boundary.
  w.align();
}

// The sub-blocks of one field: a code string and an end-of-line code per line.
inline std::vector<uint8_t> field_block(int depth, const std::vector<Line>& lines) {
  std::vector<uint8_t> out;
  for (const Line& line : lines) {
    // Four bytes per pixel exceed the worst case of two, and the extra 16 hold the end code even
    // when the line is empty.
    std::vector<uint8_t> buf(line.size() * 4 + 16);
    BitWriter w(buf.data(), buf.size());
    put_pixel_string(w, depth, line);
    out.push_back(depth == 2 ? 0x10 : depth == 4 ? 0x11 : 0x12);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(w.bytes_used()));
    out.push_back(0xF0);
  }
  return out;
}

struct RegionPlace {
  uint8_t id;
  uint16_t x, y;
};
// Position inside the region, not on the display; region() writes the low 12 bits of each
// coordinate.
struct ObjectPlace {
  uint16_t id;
  uint16_t x, y;
};
// With `full` false the values are cut to 6, 4, 4 and 2 bits. `flags` must then leave bit 0 clear,
// as that bit announces full-range values.
struct Entry {
  uint8_t id;
  uint8_t y, cr, cb, t;
  uint8_t flags = 0xE0;  // 2-, 4- and 8-bit
  bool full = true;
};

// Segments are appended in call order and ids are not checked against each other, so tests can
// leave out a composition or name objects that do not exist. payload() returns a copy, and more
// segments can be added after it.
class SegmentWriter {
 public:
  explicit SegmentWriter(uint16_t page_id = 1) : page_(page_id) {}

  // A negative `page` means the writer's own page id. The body length is stored in 16 bits, so a
  // body may not exceed 65535 bytes.
  void segment(uint8_t type, const std::vector<uint8_t>& body, int page = -1) {
    uint16_t id = page < 0 ? page_ : static_cast<uint16_t>(page);
    out_.insert(out_.end(), {0x0F, type, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                             static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())});
    out_.insert(out_.end(), body.begin(), body.end());
  }
  void page_composition(uint8_t time_out, const std::vector<RegionPlace>& regions, uint8_t version = 0, uint8_t state = 2) {
    std::vector<uint8_t> b{time_out, static_cast<uint8_t>(version << 4 | state << 2)};
    for (auto& r : regions) {
      b.insert(b.end(), {r.id, 0, static_cast<uint8_t>(r.x >> 8), static_cast<uint8_t>(r.x), static_cast<uint8_t>(r.y >> 8),
                         static_cast<uint8_t>(r.y)});
    }
    segment(0x10, b);
  }
  // depth_code: 1 = 2 bits, 2 = 4 bits, 3 = 8 bits.
  void region(uint8_t id, uint16_t width, uint16_t height, uint8_t depth_code, uint8_t clut_id,
              const std::vector<ObjectPlace>& objects, uint8_t version = 0) {
    // The depth code is written twice, as the level of compatibility and as the depth itself: code
    // 2 gives 0x48. The fill flag beside the version stays 0, so the background codes at the end
    // ask for no fill.
    std::vector<uint8_t> b{id,
                           static_cast<uint8_t>(version << 4),
                           static_cast<uint8_t>(width >> 8),
                           static_cast<uint8_t>(width),
                           static_cast<uint8_t>(height >> 8),
                           static_cast<uint8_t>(height),
                           static_cast<uint8_t>(depth_code << 5 | depth_code << 2),
                           clut_id,
                           0,
                           0};
    for (auto& o : objects) {
      // The masks clear the upper four bits, which hold the object type in the x field; type 0 is
      // a plain bitmap.
      b.insert(b.end(), {static_cast<uint8_t>(o.id >> 8), static_cast<uint8_t>(o.id), static_cast<uint8_t>(o.x >> 8 & 0x0F),
                         static_cast<uint8_t>(o.x), static_cast<uint8_t>(o.y >> 8 & 0x0F), static_cast<uint8_t>(o.y)});
    }
    segment(0x11, b);
  }
  void clut(uint8_t id, const std::vector<Entry>& entries, uint8_t version = 0) {
    std::vector<uint8_t> b{id, static_cast<uint8_t>(version << 4)};
    for (auto& e : entries) {
      if (e.full) {
        b.insert(b.end(), {e.id, static_cast<uint8_t>(e.flags | 1), e.y, e.cr, e.cb, e.t});
      } else {
        // Packs Y, Cr, Cb and T into 16 bits. Y 0xFF, Cr 0xF0, Cb 0x10 and T 0xC0 become 63, 15, 1
        // and 3, together 0xFFC7.
        uint16_t v = static_cast<uint16_t>((e.y >> 2) << 10 | (e.cr >> 4) << 6 | (e.cb >> 4) << 2 | (e.t >> 6));
        b.insert(b.end(), {e.id, e.flags, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
      }
    }
    segment(0x12, b);
  }
  void object(uint16_t id, int depth, const std::vector<Line>& top, const std::vector<Line>& bottom) {
    object_blocks(id, field_block(depth, top), field_block(depth, bottom));
  }
  // Takes ready-made sub-blocks, so a test can slip in map tables that object() does not write.
  // The two lengths tell the reader where the fields part, and an empty bottom field has length 0.
  void object_blocks(uint16_t id, const std::vector<uint8_t>& top, const std::vector<uint8_t>& bottom) {
    std::vector<uint8_t> b{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0,
                           static_cast<uint8_t>(top.size() >> 8), static_cast<uint8_t>(top.size()),
                           static_cast<uint8_t>(bottom.size() >> 8), static_cast<uint8_t>(bottom.size())};
    b.insert(b.end(), top.begin(), top.end());
    b.insert(b.end(), bottom.begin(), bottom.end());
    segment(0x13, b);
  }
  void display_definition(uint16_t width, uint16_t height) {
    // The segment stores the last coordinate rather than the size, so 640 is written as 639
    // (0x027F).
    segment(0x14, {0, static_cast<uint8_t>((width - 1) >> 8), static_cast<uint8_t>(width - 1),
                   static_cast<uint8_t>((height - 1) >> 8), static_cast<uint8_t>(height - 1)});
  }
  void end_of_display_set() { segment(0x80, {}); }

  // The segments alone (what a demultiplexer hands a subtitle decoder).
  const std::vector<uint8_t>& segments() const { return out_; }
  // The PES data field: data_identifier, stream id, segments, end marker.
  std::vector<uint8_t> payload() const {
    std::vector<uint8_t> p{0x20, 0x00};
    p.insert(p.end(), out_.begin(), out_.end());
    p.push_back(0xFF);
    return p;
  }

 private:
  uint16_t page_;
  std::vector<uint8_t> out_;
};

}  // namespace vantra::subtitle::testing
