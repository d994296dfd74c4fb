// Pieces the capture-chip models share: the transport-stream FIFO a RISC engine drains, the
// stream as the engine's lines take it (straight from an arriving burst where they can), the
// engine's instruction queue, and the way an interrupt level decided under the chip lock is
// applied outside it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace hw {

// Bytes in arrival order, contiguous, taken from the front.
struct StreamFifo {
  std::vector<uint8_t> buf;
  size_t head = 0;
  size_t size() const { return buf.size() - head; }
  const uint8_t* data() const { return buf.data() + head; }
  void clear() {
    buf.clear();
    head = 0;
  }
  void push(const uint8_t* p, size_t n) {
    if (head && head >= buf.size() / 2) {
      buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(head));
      head = 0;
    }
    buf.insert(buf.end(), p, p + n);
  }
  void pop(size_t n) {
    head += n;
    if (head >= buf.size()) clear();
  }
};

// The stream as a RISC engine's lines take it: from the FIFO while it holds any (topped up
// from the arriving burst), else straight from the burst, so a line that arrived whole goes
// to memory without passing through the FIFO. `data` and `length` are the burst's rest.
struct StreamLines {
  StreamFifo& fifo;
  const uint8_t*& data;
  size_t& length;
  // The next n bytes; nullptr until n have arrived.
  const uint8_t* line(size_t n) {
    if (fifo.size() == 0) return length >= n ? data : nullptr;
    if (fifo.size() < n) {
      const size_t k = std::min(n - fifo.size(), length);
      fifo.push(data, k);
      data += k;
      length -= k;
      if (fifo.size() < n) return nullptr;
    }
    return fifo.data();
  }
  void consume(size_t n) {
    if (fifo.size()) {
      fifo.pop(n);
    } else {
      data += n;
      length -= n;
    }
  }
  // Bytes contiguous behind line()'s pointer.
  size_t contiguous() const { return fifo.size() ? fifo.size() : length; }
  // What the program did not take waits in the FIFO (up to `limit`); returns the bytes that
  // found no room.
  size_t keep_rest(size_t limit) {
    const size_t n = std::min(limit - std::min(limit, fifo.size()), length);
    fifo.push(data, n);
    data += n;
    length -= n;
    return length;
  }
};

// A RISC engine's instruction queue: up to `Words` words read ahead in one burst (as far as
// the mapping goes), emptied at every jump, so the ring blocks the driver rewrites behind a
// jump are always read afresh. `read_some(pc, out, bytes)` answers the bytes read ahead;
// `read(pc, out, bytes)` is the checked read that records a refusal. The transport ports run
// long straight programs (a write per line, a jump per block) and read further ahead, so that
// a block's text comes in a few bursts rather than one every five instructions.
template <size_t Words>
class BasicInstructionQueue {
 public:
  template <class ReadSome, class Read>
  bool fetch(uint64_t pc, uint32_t* w, uint32_t words, ReadSome&& read_some, Read&& read) {
    if (!words_ || pc < pc_ || pc - pc_ + words * 4 > uint64_t(words_) * 4) {
      pc_ = pc;
      words_ = uint32_t(read_some(pc, q_, sizeof q_) / 4);
      if (words_ < words) {
        words_ = 0;
        return read(pc, w, words * 4);
      }
    }
    std::memcpy(w, q_ + (pc - pc_) / 4, words * 4);
    return true;
  }
  void clear() { words_ = 0; }

 private:
  uint32_t q_[Words] = {};
  uint64_t pc_ = 0;
  uint32_t words_ = 0;
};
using InstructionQueue = BasicInstructionQueue<16>;
using TsInstructionQueue = BasicInstructionQueue<64>;

// The level is decided under the chip lock and applied outside it (the line takes the
// machine's lock); a change that came in between (the generation moved on) is applied again.
template <class Level, class Apply>
void apply_irq_level(std::mutex& m, const uint64_t& generation, Level level, Apply apply) {
  for (;;) {
    uint64_t gen;
    bool on;
    {
      std::lock_guard g(m);
      gen = generation;
      on = level();
    }
    apply(on);
    std::lock_guard g(m);
    if (gen == generation) return;
  }
}

// The level a chip's line was last left at, for register writes that change nothing the line
// shows (most of an interrupt routine's): such a write need not apply the level again, which
// takes the machine's lock. It is known only when an apply ran to its end with nothing changed
// meanwhile and no other apply under way (whose level may have landed after it); a board
// placed again forgets it. Every member is used with the chip lock held.
struct SettledIrqLevel {
  bool known = false, level = false;
  int applying = 0;
  bool settled(bool now) const { return known && applying == 0 && level == now; }
  void forget() { known = false; }
};

// apply_irq_level keeping `settled` up to date; returns at once when the line is known to
// show the level already.
template <class Level, class Apply>
void apply_irq_level(std::mutex& m, const uint64_t& generation, SettledIrqLevel& settled, Level level, Apply apply) {
  std::unique_lock l(m);
  for (bool on = level(); !settled.settled(on); on = level()) {
    const uint64_t gen = generation;
    ++settled.applying;
    l.unlock();
    apply(on);
    l.lock();
    --settled.applying;
    settled.known = gen == generation && settled.applying == 0;
    settled.level = on;
    if (gen == generation) return;
  }
}

}  // namespace hw
