// RISC program text shared by the capture drivers of the CX2388x family: instruction words,
// a cursor over a buffer's scatter/gather list and the emitters that turn lines of a buffer
// into write instructions. Words are little-endian 32-bit values as the chip fetches them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace drvcommon::risc {

constexpr uint32_t kWrite = 0x10000000;  // write n bytes (line continues on both sides)
constexpr uint32_t kSol = 0x08000000;    // start of line
constexpr uint32_t kEol = 0x04000000;    // end of line
constexpr uint32_t kSkip = 0x20000000;   // skip n bytes
constexpr uint32_t kJump = 0x70000000;
constexpr uint32_t kWriteCr = 0xD0000000;  // register write: address, value, mask
constexpr uint32_t kSync = 0x80000000;
constexpr uint32_t kResync = 0x00008000;   // sync flag of the head programs
constexpr uint32_t kSyncSecond = 0x00000200;
constexpr uint32_t kIrq1 = 0x01000000;
constexpr uint32_t kCountInc = 0x00010000;
constexpr uint32_t kCountReset = 0x00030000;
constexpr uint32_t kMaxCount = 0xFFF;  // byte count field of a write or skip

// Jump flags of a 3-bit jump mode: bit 0 interrupt, bit 1 counter increment, bit 2 counter
// reset (in place of the increment).
uint32_t jump_flags(unsigned mode);

// One scatter/gather element as the platform gives it (32-bit bus address and length).
struct SgElement {
  uint32_t address = 0;
  uint32_t length = 0;
  bool operator==(const SgElement&) const = default;
};

// A position in a list of elements. Moving past the last element wraps to the first, moving
// before the first wraps to the last; empty elements are stepped over. An empty list (or one
// of empty elements only) sets `end` and no move changes the address.
class SgCursor {
 public:
  explicit SgCursor(const std::vector<SgElement>* list);
  void reset();
  // Inline for the common move inside the element (every line of a block takes one).
  void forward(uint64_t n) {
    if (end_) return;
    if (n < left_) {
      address_ += uint32_t(n);
      left_ -= uint32_t(n);
      before_ += uint32_t(n);
      return;
    }
    forward_across(n);
  }
  void backward(uint64_t n);

  bool end() const { return end_; }
  uint32_t address() const { return address_; }
  uint32_t left() const { return left_; }      // bytes of the element after the position
  uint32_t before() const { return before_; }  // bytes of the element before the position
  size_t index() const { return index_; }

 private:
  void forward_across(uint64_t n);  // a move reaching the element's end or beyond
  void enter(size_t i, bool at_end);
  size_t next(size_t i) const;
  size_t prev(size_t i) const;

  const std::vector<SgElement>* list_;
  size_t index_ = 0;
  uint32_t address_ = 0, left_ = 0, before_ = 0;
  bool end_ = true;
};

// Program text being built.
class Program {
 public:
  std::vector<uint32_t> words;

  void write(uint32_t flags, uint32_t n, uint32_t address) {
    words.push_back(kWrite | flags | (n & kMaxCount));
    words.push_back(address);
  }
  void skip(uint32_t n);
  void sync(uint32_t flags);
  // The register write that changes nothing (mask 0), used to let data settle.
  void delay();
  void jump(uint32_t target, unsigned mode);
  size_t bytes() const { return words.size() * 4; }
};

// Emits one line of `bytes` starting at the cursor (a line spanning several elements becomes
// a start piece, middle pieces and an end piece), leaving the cursor where it was.
void emit_line(Program& p, const SgCursor& at, uint32_t bytes);
// Forward walk: `lines` lines, each `step` bytes after the previous one's start.
void emit_forward(Program& p, SgCursor& c, uint32_t lines, uint32_t bytes, uint32_t step);
// Backward walk: each line ends at the cursor; after it the cursor moves back `gap` bytes
// from the line's start.
void emit_backward(Program& p, SgCursor& c, uint32_t lines, uint32_t bytes, uint32_t gap);

// Counter progress of a 16-bit channel counter.
inline uint32_t counter_delta(uint32_t count, uint32_t last) {
  return (count - last + (count < last ? 0x10000u : 0u)) & 0xFFFF;
}

}  // namespace drvcommon::risc
