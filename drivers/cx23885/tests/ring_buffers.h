// What the chip-level tests of the CX23885 driver share: register accesses through the
// machine at the board's BAR, and a stream engine's buffers mapped for the board.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "hw/machine.h"
#include "osk885avs/regs.h"
#include "osk885avs/ts.h"

namespace osk885avs {

// Accesses through the machine's memory space at the board's BAR.
struct MmioSpace : RegisterSpace {
  hw::Machine& m;
  uint64_t base;
  MmioSpace(hw::Machine& mm, uint64_t b) : m(mm), base(b) {}
  uint32_t read32(uint32_t off) override { return m.mmio_read(base + off, 4); }
  void write32(uint32_t off, uint32_t v) override { m.mmio_write(base + off, 4, v); }
};

// The pin's buffers: mapped for the board, refilled as they complete; what they carried is
// appended to `bytes`.
struct Buffers : BufferQueue {
  hw::PhysicalMemory& mem;
  uint32_t rid;
  struct Buf {
    std::vector<uint8_t> host;
    std::vector<hw::SgEntry> sg;
    uint64_t handle = 0;
  };
  std::vector<std::unique_ptr<Buf>> all;
  std::deque<Buf*> free;
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint8_t> bytes;
  std::vector<bool> discontinuities;

  Buffers(hw::PhysicalMemory& mm, uint32_t r, size_t count, size_t size) : mem(mm), rid(r) {
    for (size_t i = 0; i < count; ++i) {
      auto b = std::make_unique<Buf>();
      b->host.resize(size);
      b->handle = mem.map(b->host.data(), size, true, rid, &b->sg);
      free.push_back(b.get());
      all.push_back(std::move(b));
    }
  }
  ~Buffers() {
    for (auto& b : all) mem.unmap(b->handle);
  }
  bool take(std::vector<SgEntry>* sg, void** token) override {
    std::lock_guard g(m);
    if (free.empty()) return false;
    Buf* b = free.front();
    free.pop_front();
    sg->clear();
    for (const auto& e : b->sg) sg->push_back({e.bus, e.length});
    *token = b;
    return true;
  }
  void complete(void* token, uint32_t n, bool discontinuity) override {
    std::lock_guard g(m);
    Buf* b = static_cast<Buf*>(token);
    if (n) {
      bytes.insert(bytes.end(), b->host.begin(), b->host.begin() + n);
      discontinuities.push_back(discontinuity);
    }
    free.push_back(b);
    cv.notify_all();
  }
  bool wait_bytes(size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(60), [&] { return bytes.size() >= n; });
  }
  size_t received() {
    std::lock_guard g(m);
    return bytes.size();
  }
};

}  // namespace osk885avs
