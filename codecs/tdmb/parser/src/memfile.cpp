/*
 * Provides in-memory files addressed by slot number, each a list of equal chunks that grows as it
 * is written. MemFileInit must run first, or MemFileAlloc returns 0, its sign for no slot. The
 * holder of a slot writes, reads and seeks through one shared position until MemFileFree. Set-up,
 * allocation and release lock the table; the data calls do not.
 */
#include "tdmb/memfile.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace tdmb {

namespace {

struct Slot {
  bool inUse = false;
  std::vector<std::unique_ptr<uint8_t[]>> chunks;  // at most kMemFileMaxChunks
  uint32_t position = 0;
  uint32_t size = 0;
};

struct Store {
  bool initialised = false;
  std::array<Slot, kMemFileSlots + 1> slots;  // slot 0 is never used
};

// The slot table is shared by every writer of the process: allocation and release take this
// lock; a slot's data belongs to the one writer that holds it.
std::mutex& StoreLock() {
  static std::mutex m;
  return m;
}

Store& TheStore() {
  static Store* s = new Store;  // lives as long as the process
  return *s;
}

// Takes no lock itself, because MemFileFree calls it while holding the non-recursive store lock.
Slot* Used(int slot) {
  Store& s = TheStore();
  if (!s.initialised || slot < 1 || slot > kMemFileSlots || !s.slots[slot].inUse) return nullptr;
  return &s.slots[slot];
}

bool AddChunk(Slot& s) {
  if (s.chunks.size() >= kMemFileMaxChunks) return false;
  std::unique_ptr<uint8_t[]> c(new (std::nothrow) uint8_t[kMemFileChunk]);
  if (!c) return false;
  s.chunks.push_back(std::move(c));
  return true;
}

}  // namespace

void MemFileInit() {
  std::lock_guard lock(StoreLock());
  Store& s = TheStore();
  if (s.initialised) return;
  for (auto& slot : s.slots) slot = Slot{};
  s.initialised = true;
}

int MemFileAlloc() {
  std::lock_guard lock(StoreLock());
  Store& s = TheStore();
  if (!s.initialised) return 0;
  for (int i = 1; i <= kMemFileSlots; ++i) {
    Slot& slot = s.slots[i];
    if (slot.inUse) continue;
    slot = Slot{};
    // The first chunk is obtained before inUse is set, so a failed allocation leaves the slot
    // free.
    if (!AddChunk(slot)) return 0;
    slot.inUse = true;
    return i;
  }
  return 0;
}

uint32_t MemFileWrite(const void* data, uint32_t length, int slot) {
  Slot* s = Used(slot);
  if (!s) return 0;
  uint64_t end = uint64_t{s->position} + length;
  if (end > UINT32_MAX) return 0;
  // Every chunk up to the one holding the end position: a write that ends on a chunk boundary
  // adds the next chunk at once.
  size_t need = static_cast<size_t>(end / kMemFileChunk) + 1;
  // All chunks are obtained before a byte is copied, so a failed write leaves position and size as
  // they were; chunks already added stay with the slot.
  while (s->chunks.size() < need)
    if (!AddChunk(*s)) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t pos = s->position, left = length;
  // If a chunk held 100 bytes, writing 20 at position 90 would copy 10 to the end of chunk 0 and
  // 10 to the start of chunk 1.
  while (left > 0) {
    uint32_t offset = pos % kMemFileChunk;
    uint32_t n = std::min(left, kMemFileChunk - offset);
    std::memcpy(s->chunks[pos / kMemFileChunk].get() + offset, p, n);
    p += n;
    pos += n;
    left -= n;
  }
  s->position = pos;
  // A write after a seek backwards may end inside the file and must not shorten it.
  s->size = std::max(s->size, pos);
  return length;
}

uint32_t MemFileRead(void* buffer, uint32_t length, int slot) {
  Slot* s = Used(slot);
  if (!s || s->position >= s->size) return 0;
  uint32_t count = std::min(length, s->size - s->position);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  for (uint32_t left = count; left > 0;) {
    uint32_t offset = s->position % kMemFileChunk;
    uint32_t n = std::min(left, kMemFileChunk - offset);
    std::memcpy(out, s->chunks[s->position / kMemFileChunk].get() + offset, n);
    out += n;
    s->position += n;
    left -= n;
  }
  return count;
}

int MemFileSeek(int slot, int64_t offset, int origin) {
  Slot* s = Used(slot);
  if (!s) return -1;
  int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t{s->position} : origin == 2 ? int64_t{s->size} : -1;
  if (base < 0) return -1;
  int64_t target = base + offset;
  // The end itself is allowed: reads there return 0 and writes append. Going beyond is refused, so
  // no gap of unwritten bytes can arise.
  if (target < 0 || target > int64_t{s->size}) return -1;
  s->position = static_cast<uint32_t>(target);
  return 0;
}

uint32_t MemFileSize(int slot) {
  Slot* s = Used(slot);
  return s ? s->size : 0;
}

uint32_t MemFileChunks(int slot) {
  Slot* s = Used(slot);
  return s ? static_cast<uint32_t>(s->chunks.size()) : 0;
}

int MemFileFree(int slot) {
  std::lock_guard lock(StoreLock());
  Slot* s = Used(slot);
  if (!s) return -1;
  *s = Slot{};
  return 0;
}

}  // namespace tdmb
