// Program builders of the CX2388x capture channels: the head program of a field, the line
// programs of one captured buffer (top-down, bottom-up, one field or interlaced) and the
// blocks of the ring programs that stream audio and transport streams.
#pragma once

#include <cstdint>
#include <vector>

#include "drvcommon/risc.h"

namespace cx88 {

using drvcommon::risc::Program;
using drvcommon::risc::SgCursor;
using drvcommon::risc::SgElement;

// Geometry of a captured buffer: a negative height is a top-down picture.
struct Geometry {
  int32_t height = 0;
  uint32_t width = 0;   // pixels
  uint32_t stride = 0;  // bytes from one line to the next
  uint32_t bits = 16;   // per pixel
  uint32_t compression = 0;
  bool operator==(const Geometry&) const = default;
};

constexpr uint32_t kYuy2 = 0x32595559;
constexpr uint32_t kVbi = 0xF72A76E0;

// Field synchronization (first or second field), five delays and the jump: 92 bytes.
Program SyncHeadProgram(int field, uint32_t jump_target);

// One buffer's line programs: one text for a picture up to one field high (and every VBI
// buffer), a text per field for taller pictures; a buffer-less builder skips one line.
class LineProgram {
 public:
  // `short_field`: each field gets one line fewer (never for VBI).
  LineProgram(const Geometry& g, const std::vector<SgElement>& list, uint32_t field_lines, bool short_field);
  // The buffer-less form.
  explicit LineProgram(uint32_t bytes_per_line);

  bool interlaced() const { return interlaced_; }
  // The text for a field (0 or 1; a single-field program serves both) followed by a jump.
  Program text(int field, uint32_t jump_target, unsigned jump_mode) const;
  const Program& field(int f) const { return f && interlaced_ ? second_ : first_; }

 private:
  Program first_, second_;
  bool interlaced_ = false;
};

// Line programs of buffers that come round again: a client queues the same frames over and
// over, each with the same pages, and a buffer whose list, geometry and field shape match one
// seen lately gets that program again instead of emitting it anew (the last few kept, in turn).
class LinePrograms {
 public:
  LineProgram make(const Geometry& g, const std::vector<SgElement>& list, uint32_t field_lines, bool short_field);
  void clear() { kept_.clear(); }

 private:
  struct Kept {
    Geometry g;
    std::vector<SgElement> list;
    uint32_t fieldLines = 0;
    bool shortField = false;
    LineProgram program;
  };
  // More than the buffers a stream keeps in flight (the proxy's sixteen of a run).
  static constexpr size_t kKept = 32;
  std::vector<Kept> kept_;
  size_t next_ = 0;  // the entry the next new buffer replaces
};

// A ring block: `lines` lines of `bytes` from the cursor (skips without one), four delays,
// then the jump to the next block (counter reset for block 0, else increment; both raise
// interrupt 1). The cursor is left after the block's data.
Program RingBlock(SgCursor* data, uint32_t lines, uint32_t bytes, uint32_t next_block, bool first_block);
// The same into `p`, whose text it replaces (its storage kept: a block is built at every
// block's interrupt).
void RingBlock(Program& p, SgCursor* data, uint32_t lines, uint32_t bytes, uint32_t next_block, bool first_block);

// Ring blocks with data, built as RingBlock builds them from the start of a buffer's list, for
// buffers that come round again: the instruction words of a block's data depend only on the
// lengths of the list's elements, so the text made for one layout is kept (the last few
// layouts) and a buffer of a layout seen before gets it with only its addresses written in.
class RingBlockTexts {
 public:
  void build(Program& p, const std::vector<SgElement>& list, uint32_t lines, uint32_t bytes, uint32_t next_block,
             bool first_block);

 private:
  // An address word of the data: where it sits and the element and offset it names.
  struct Site {
    uint32_t word, element, offset;
  };
  struct Text {
    std::vector<uint32_t> lengths;
    uint32_t lines = 0, bytes = 0;
    std::vector<uint32_t> data;  // the data's words (before the delays and the jump)
    std::vector<Site> sites;
  };
  // The sites of a freshly built text; false when the list is not kept (elements that
  // overlap, or more of them than a block's buffer takes from the pin's pages).
  static bool find_sites(Text& t, const std::vector<SgElement>& list);
  // A stream's buffers go round in a few layouts (the proxy's sixteen buffers of one run
  // take sixteen); kept for more than that, in turn.
  static constexpr size_t kLayouts = 32;
  static constexpr size_t kMaxElements = 64;
  std::vector<Text> texts_;
  size_t next_ = 0;  // the entry the next new layout replaces
};

}  // namespace cx88
