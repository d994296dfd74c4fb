// Pieces the capture-chip models share: the transport-stream FIFO a RISC engine drains, the
// way a burst goes into it, and the way an interrupt level decided under the chip lock is
// applied outside it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
  // The engine drains the FIFO as the stream arrives: a burst goes in as far as there is
  // room below `limit`, `run` executes the program, and what finds no room is left over.
  // Returns the bytes that found no room.
  template <class Running, class Run>
  size_t feed(const uint8_t* data, size_t length, size_t limit, Running running, Run run) {
    while (length && running()) {
      const size_t room = limit - std::min(limit, size());
      if (!room) break;
      const size_t n = std::min(room, length);
      push(data, n);
      data += n;
      length -= n;
      run();
    }
    return length;
  }
};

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

}  // namespace hw
