#include "hw/memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace hw {

namespace {
constexpr size_t kPage = PhysicalMemory::kPage;
size_t pages_for(size_t n) { return (n + kPage - 1) / kPage; }
}  // namespace

namespace {
struct UsersPool {
  std::mutex m;
  std::vector<void*> spare;
};
UsersPool& users_pool() {
  static auto* p = new UsersPool;  // never destroyed, like the counts it keeps
  return *p;
}
}  // namespace

PhysicalMemory::PaddedUsers* PhysicalMemory::take_users() {
  auto& pool = users_pool();
  {
    std::lock_guard g(pool.m);
    if (!pool.spare.empty()) {
      auto* u = static_cast<PaddedUsers*>(pool.spare.back());
      pool.spare.pop_back();
      return u;  // at rest (every use gives its count back)
    }
  }
  return new PaddedUsers;
}

void PhysicalMemory::give_users(PaddedUsers* u) {
  u->gone.fetch_add(1, std::memory_order_seq_cst);  // whatever it served is gone
  auto& pool = users_pool();
  std::lock_guard g(pool.m);
  pool.spare.push_back(u);
}

std::string DmaFault::text() const {
  char b[128];
  std::snprintf(b, sizeof b, "DMA %s of %zu bytes at bus 0x%llx by %02x:%02x.%x outside the driver's mappings",
                write ? "write" : "read", length, static_cast<unsigned long long>(bus), requester >> 8,
                (requester >> 3) & 31, requester & 7);
  return b;
}

std::optional<uint64_t> PhysicalMemory::Region::bus_of(const uint8_t* p) const {
  if (p < host || p >= host + length) return std::nullopt;
  const size_t off = size_t(p - host);
  if (!pages) return bus + off;
  const size_t i = off / kPage, within = off % kPage;
  if ((i == 0 && within < head) || (i == pages - 1 && within >= tail)) return std::nullopt;
  return bus + (pages - 1 - i) * kPage + within;
}

PhysicalMemory::~PhysicalMemory() {
  for (auto& [bus, o] : blocks_) std::free(o.alloc);
}

std::optional<uint64_t> PhysicalMemory::take_pages(size_t pages, bool below_4g) {
  auto try_pool = [&](std::map<uint64_t, size_t>& pool) -> std::optional<uint64_t> {
    for (auto it = pool.begin(); it != pool.end(); ++it) {
      if (it->second < pages) continue;
      uint64_t start = it->first;
      size_t left = it->second - pages;
      if (!left) {
        if (spare_free_.size() < 64)
          spare_free_.push_back(pool.extract(it));
        else
          pool.erase(it);
        return start;
      }
      // The rest keeps its entry under its new start: no allocation on the way.
      auto node = pool.extract(it);
      node.key() = start + pages * kPage;
      node.mapped() = left;
      pool.insert(std::move(node));
      return start;
    }
    return std::nullopt;
  };
  if (pages == 0) pages = 1;
  settle_locked();  // pages of mappings gone come back first
  if (auto a = try_pool(free_low_)) return a;
  if (below_4g) return std::nullopt;
  return try_pool(free_high_);
}

void PhysicalMemory::give_pages(uint64_t bus, size_t pages) {
  auto& pool = bus >= kHighBase ? free_high_ : free_low_;
  // Joined to a free neighbour where there is one (its entry grows or moves down), so a
  // stream giving back what it took allocates nothing.
  auto next = pool.lower_bound(bus);
  const bool joins_next = next != pool.end() && bus + pages * kPage == next->first;
  if (next != pool.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second * kPage == bus) {
      prev->second += pages;
      if (joins_next) {
        prev->second += next->second;
        pool.erase(next);
      }
      return;
    }
  }
  if (joins_next) {
    auto node = pool.extract(next);
    node.key() = bus;
    node.mapped() += pages;
    pool.insert(std::move(node));
    return;
  }
  if (!spare_free_.empty()) {
    auto node = std::move(spare_free_.back());
    spare_free_.pop_back();
    node.key() = bus;
    node.mapped() = pages;
    pool.insert(std::move(node));
    return;
  }
  pool.emplace(bus, pages);
}

PhysicalMemory::Block PhysicalMemory::allocate(size_t size, bool below_4g, uint32_t requester) {
  if (size == 0) return {};
  size_t pages = pages_for(size);
  auto* mem = static_cast<uint8_t*>(std::aligned_alloc(kPage, pages * kPage));
  if (!mem) return {};
  std::memset(mem, 0, pages * kPage);
  std::lock_guard g(m_);
  auto bus = take_pages(pages, below_4g);
  if (!bus) {
    std::free(mem);
    return {};
  }
  Owned& o = blocks_[*bus] = Owned{*bus, pages, mem, {}};
  regions_[*bus] = Region{*bus, pages * kPage, mem, requester, *bus, o.users()};
  return Block{*bus, mem, size};
}

void PhysicalMemory::wait_unused(const Users& u) {
  while (u.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();  // seq_cst: pairs with access
}

bool PhysicalMemory::free(uint64_t bus) {
  Owned o{};
  {
    std::lock_guard g(m_);
    auto it = blocks_.find(bus);
    if (it == blocks_.end()) return false;
    regions_.erase(bus);
    gone_of(it->second.users()).fetch_add(1, std::memory_order_seq_cst);
    give_pages(it->second.first_page, it->second.pages);
    o = std::move(it->second);
    blocks_.erase(it);
  }
  wait_unused(*o.users());
  std::free(o.alloc);
  return true;
}

uint64_t PhysicalMemory::map(const void* host, size_t length, bool below_4g, uint32_t requester,
                             std::vector<SgEntry>* list) {
  if (list) list->clear();
  if (!host || length == 0) return 0;
  auto addr = reinterpret_cast<uintptr_t>(host);
  uintptr_t first = addr & ~uintptr_t(kPage - 1);
  size_t n = (addr + length - first + kPage - 1) / kPage;
  std::optional<uint64_t> base;
  std::map<uint64_t, Owned>::node_type owned_node;
  std::map<uint64_t, Region>::node_type region_node;
  {
    std::lock_guard g(m_);
    base = take_pages(n, below_4g);
    if (base && !spare_owned_.empty() && !spare_regions_.empty()) {
      owned_node = std::move(spare_owned_.back());
      spare_owned_.pop_back();
      region_node = std::move(spare_regions_.back());
      spare_regions_.pop_back();
    }
  }
  if (!base) return 0;
  // The entries are made outside the lock and spliced in under it: bus-master copies do not
  // wait for this mapping's allocations. Nobody knows its bus addresses before it returns.
  // Host page i sits on bus page n-1-i: neighbours are never adjacent going up.
  const uint64_t handle = next_handle_.fetch_add(1, std::memory_order_relaxed);
  std::map<uint64_t, Owned> owned;
  std::map<uint64_t, Region> regions;
  if (owned_node) {
    owned_node.key() = handle;
    Owned& o = owned_node.mapped();
    o.first_page = *base;
    o.pages = n;
    o.alloc = nullptr;
    region_node.key() = *base;
    owned.insert(std::move(owned_node));
    regions.insert(std::move(region_node));
  } else {
    owned.emplace(handle, Owned{*base, n, nullptr, {}});
    regions.emplace(*base, Region{});
  }
  Users* users = owned.begin()->second.users();
  Region r{*base, n * kPage, reinterpret_cast<uint8_t*>(first), requester, handle, users};
  r.pages = n;
  r.head = uint32_t(addr - first);
  r.tail = uint32_t(addr + length - (first + (n - 1) * kPage));
  regions.begin()->second = r;
  if (list)
    for (size_t i = 0; i < n; ++i) {
      uintptr_t lo = i == 0 ? addr : first + i * kPage;
      uintptr_t hi = std::min<uintptr_t>(first + (i + 1) * kPage, addr + length);
      list->push_back(SgEntry{*base + (n - 1 - i) * kPage + (lo & (kPage - 1)), uint32_t(hi - lo)});
    }
  auto owned_entry = owned.extract(owned.begin());
  auto region_entry = regions.extract(regions.begin());
  std::lock_guard g(m_);
  auto o = mappings_.insert(std::move(owned_entry)).position;
  handle_slots_[handle % kHandleSlots] = HandleSlot{handle, o};
  // The mapping knows its entry among the regions: its unmap, often on another thread, does
  // not walk the tree this thread has just changed.
  auto placed = regions_.insert(std::move(region_entry));
  o->second.region = placed.inserted ? placed.position : regions_.end();
  return handle;
}

bool PhysicalMemory::unmap(uint64_t handle) {
  std::map<uint64_t, Owned>::iterator it;
  {
    std::lock_guard g(m_);
    const HandleSlot& slot = handle_slots_[handle % kHandleSlots];
    it = handle && slot.handle == handle ? slot.it : mappings_.find(handle);
    if (it == mappings_.end() || it->second.retired) return false;
    Owned& o = it->second;
    o.retired = true;
    if (o.region != regions_.end()) {
      o.region->second.retired = true;
    } else {
      const uint64_t lo = o.first_page, hi = lo + o.pages * kPage;
      for (auto r = regions_.lower_bound(lo); r != regions_.end() && r->first < hi; ++r) r->second.retired = true;
    }
    Users& users = *o.users();
    gone_of(&users).fetch_add(1, std::memory_order_seq_cst);
    // No copy in the pages now (seq_cst: pairs with the count and second look of access): a
    // copy that comes later sees the region gone and moves nothing.
    if (users.load(std::memory_order_seq_cst) == 0) {
      retired_.push_back(it);
      return true;
    }
  }
  wait_unused(*it->second.users());  // a copy into the pages still runs: the caller frees them next
  std::lock_guard g(m_);
  retired_.push_back(it);
  return true;
}

void PhysicalMemory::settle_locked() {
  // The entries are kept for the next mapping (a few; the rest are freed here).
  constexpr size_t kSpares = 256;
  for (auto it : retired_) {
    const uint64_t lo = it->second.first_page, hi = lo + it->second.pages * kPage;
    std::map<uint64_t, Region>::node_type one;  // a mapping's single entry
    if (it->second.region != regions_.end()) one = regions_.extract(it->second.region);
    for (auto r = one ? regions_.end() : regions_.lower_bound(lo); r != regions_.end() && r->first < hi;) {
      if (!one)
        one = regions_.extract(r++);
      else
        regions_.erase(r++);
    }
    give_pages(lo, it->second.pages);
    HandleSlot& slot = handle_slots_[it->first % kHandleSlots];
    if (slot.handle == it->first) slot = HandleSlot{};
    auto owned = mappings_.extract(it);
    if (one && spare_owned_.size() < kSpares) {
      owned.mapped().retired = false;
      spare_owned_.push_back(std::move(owned));
      spare_regions_.push_back(std::move(one));
    }
  }
  retired_.clear();
}

std::optional<uint64_t> PhysicalMemory::bus_address(const void* host) const {
  auto* p = static_cast<const uint8_t*>(host);
  std::lock_guard g(m_);
  for (const auto& [bus, r] : regions_)
    if (!r.retired)
      if (auto b = r.bus_of(p)) return b;
  return std::nullopt;
}

uint8_t* PhysicalMemory::host_address(uint64_t bus, size_t length) const {
  std::lock_guard g(m_);
  auto it = regions_.upper_bound(bus);
  if (it == regions_.begin()) return nullptr;
  --it;
  if (it->second.retired) return nullptr;
  size_t avail = 0;
  uint8_t* h = it->second.piece(bus, &avail);
  return h && length <= avail ? h : nullptr;
}

void fence_streamed() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_sfence();
#endif
}

namespace {

// Lines stored whole past the caches from `from` (any alignment) to the line-aligned `to`, in
// the widest vectors the processor has. The variant is chosen at the first call rather than by
// the loader (an ifunc resolver runs before a sanitizer's runtime is up and crashed it).
constexpr size_t kLine = 64;
#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx512f")]] void stream_lines_64(uint8_t* to, const uint8_t* from, size_t lines) {
  for (; lines; --lines, to += kLine, from += kLine)
    _mm512_stream_si512(reinterpret_cast<__m512i*>(to), _mm512_loadu_si512(from));
}
[[gnu::target("avx")]] void stream_lines_32(uint8_t* to, const uint8_t* from, size_t lines) {
  for (; lines; --lines, to += kLine, from += kLine)
    for (size_t i = 0; i < kLine; i += 32)
      _mm256_stream_si256(reinterpret_cast<__m256i*>(to + i),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i)));
}
[[gnu::target("sse2")]] void stream_lines_16(uint8_t* to, const uint8_t* from, size_t lines) {
  for (; lines; --lines, to += kLine, from += kLine)
    for (size_t i = 0; i < kLine; i += 16)
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
}
constexpr bool kStreams = true;
#else
void stream_lines_16(uint8_t* to, const uint8_t* from, size_t lines) { std::memcpy(to, from, lines * kLine); }
constexpr bool kStreams = false;
#endif

using StreamLines = void (*)(uint8_t*, const uint8_t*, size_t);
StreamLines stream_lines_of(size_t width) {
#if defined(__x86_64__) || defined(__i386__)
  if (width >= 64) return &stream_lines_64;
  if (width >= 32) return &stream_lines_32;
#endif
  (void)width;
  return &stream_lines_16;
}

// Writes shorter than this are plain copies: the copy ends in the writer's cache, which for a
// few lines costs less than the fence the streamed stores need (measured with
// platform/hw/bench's BM_StorePastCaches against memcpy into buffers out of the caches).
constexpr size_t kStreamFrom = 512;

// Streams [from, from + n) to `to` and says whether any store went past the caches (then a fence
// is owed before the write is made known). The line-aligned middle is streamed; the partial
// lines at either end take plain stores, so no line gets both kinds.
bool stream_unfenced(uint8_t* to, const uint8_t* from, size_t n, StreamLines lines) {
  if (!kStreams || n < kStreamFrom) {
    if (n) std::memcpy(to, from, n);  // an empty run may come with no buffer at all
    return false;
  }
  const size_t head = (kLine - (reinterpret_cast<uintptr_t>(to) & (kLine - 1))) & (kLine - 1);
  std::memcpy(to, from, head);
  const size_t whole = (n - head) / kLine;
  lines(to + head, from + head, whole);
  const size_t done = head + whole * kLine;
  std::memcpy(to + done, from + done, n - done);
  return true;
}

// The batches open on this thread, whether a streamed write still owes its fence, and the
// regions the batch keeps in use: an engine's writes land in a frame's pages one after
// another, and taking and giving back a region's use for each is a locked instruction, which
// also waits for the streamed stores before it as a fence would.
thread_local int batch_depth = 0;
thread_local bool fence_owed = false;
thread_local std::atomic<uint32_t>* batch_held[4] = {};
thread_local size_t batch_held_count = 0;

bool batch_holds(const std::atomic<uint32_t>* users) {
  for (size_t i = 0; i < batch_held_count; ++i)
    if (batch_held[i] == users) return true;
  return false;
}

// Keeps a region's use (taken by this access) until the open batch settles; false when no
// batch is open or it keeps as many as it can.
bool batch_keeps(std::atomic<uint32_t>* users) {
  if (!batch_depth || batch_held_count == std::size(batch_held)) return false;
  batch_held[batch_held_count++] = users;
  return true;
}

// After a transfer's streamed stores: fenced now, or by the open batch when it settles.
void streamed_written() {
  if (batch_depth)
    fence_owed = true;
  else
    fence_streamed();
}

// Ends an access's use of a region: kept by the open batch, else given back, after the fence
// any streamed write still owes (an unmap waiting for the use finds the write landed).
void end_use(std::atomic<uint32_t>* users) {
  if (batch_keeps(users)) return;
  if (fence_owed) {
    fence_owed = false;
    fence_streamed();
  }
  users->fetch_sub(1, std::memory_order_release);
}

}  // namespace

size_t past_caches_widest() {
#if defined(__x86_64__) || defined(__i386__)
  static const size_t widest = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return size_t(64);
    if (__builtin_cpu_supports("avx")) return size_t(32);
    return size_t(16);
  }();
  return widest;
#else
  return 16;
#endif
}

namespace {
bool stream_chosen(uint8_t* to, const uint8_t* from, size_t n) {
  static const StreamLines chosen = stream_lines_of(past_caches_widest());
  return stream_unfenced(to, from, n, chosen);
}
}  // namespace

void store_past_caches(uint8_t* to, const uint8_t* from, size_t n) {
  if (stream_chosen(to, from, n)) streamed_written();
}

void store_past_caches(uint8_t* to, const uint8_t* from, size_t n, size_t width) {
  if (stream_unfenced(to, from, n, stream_lines_of(std::min(width, past_caches_widest())))) streamed_written();
}

PastCachesBatch::PastCachesBatch() { ++batch_depth; }

PastCachesBatch::~PastCachesBatch() {
  --batch_depth;
  settle();
}

void PastCachesBatch::settle() {
  if (fence_owed) {
    fence_owed = false;
    fence_streamed();
  }
  // The writes landed: the regions' uses end (an unmap or free waiting for them goes on).
  for (size_t i = 0; i < batch_held_count; ++i) batch_held[i]->fetch_sub(1, std::memory_order_release);
  batch_held_count = 0;
}

void PhysicalMemory::set_mapped_writes_past_caches(bool on) { past_caches_.store(on, std::memory_order_relaxed); }

bool PhysicalMemory::move_piece(uint8_t* p, uint8_t* host, size_t n, bool write, bool past, const Fill* fill,
                                size_t offset) {
  if (fill && past) {
    // A mapping's pieces lie within a page: made here, then streamed. Made as they lie in
    // their cache lines, so the streamed lines are read whole from here too.
    alignas(64) thread_local uint8_t made[kPage + kLine];
    uint8_t* const at = made + reinterpret_cast<uintptr_t>(p) % kLine;
    fill->make(fill->context, at, offset, n);
    return stream_chosen(p, at, n);
  }
  if (fill)
    fill->make(fill->context, p, offset, n);
  else if (past)
    return stream_chosen(p, host, n);
  else if (write)
    std::memcpy(p, host, n);
  else
    std::memcpy(host, p, n);
  return false;
}

bool PhysicalMemory::copy_pieces(const Region& r, uint64_t at, uint8_t* host, size_t length, bool write,
                                 const Fill* fill, size_t offset) const {
  const bool past = write && r.pages && past_caches_.load(std::memory_order_relaxed);
  bool streamed = false;
  for (size_t done = 0; done < length;) {
    size_t avail = 0;
    uint8_t* p = r.piece(at + done, &avail);
    const size_t n = std::min(length - done, avail);
    streamed = move_piece(p, fill ? nullptr : host + done, n, write, past, fill, offset + done) || streamed;
    done += n;
  }
  return streamed;
}

bool PhysicalMemory::move_checked(const Region& r, uint64_t at, uint8_t* host, size_t length, bool write,
                                  const Fill* fill, size_t offset, bool* streamed) const {
  // Most accesses lie in one piece (a line inside a page): judged and moved on one look-up.
  size_t avail = 0;
  uint8_t* p = r.piece(at, &avail);
  if (!p) return false;
  if (avail >= length) {
    const bool past = write && r.pages && past_caches_.load(std::memory_order_relaxed);
    *streamed = move_piece(p, host, length, write, past, fill, offset) || *streamed;
    return true;
  }
  // Every byte in a mapped piece before any moves.
  for (size_t done = avail; done < length; done += std::min(length - done, avail))
    if (!r.piece(at + done, &avail)) return false;
  *streamed = copy_pieces(r, at, host, length, write, fill, offset) || *streamed;
  return true;
}

PhysicalMemory::LastRegions& PhysicalMemory::last_regions() {
  static thread_local LastRegions last;
  return last;
}

unsigned& PhysicalMemory::last_next() {
  static thread_local unsigned next = 0;
  return next;
}

size_t PhysicalMemory::dma_fill_runs(uint32_t requester, const Run* runs, size_t count, const Fill& fill) {
  return this->runs(requester, runs, count, nullptr, &fill);
}

size_t PhysicalMemory::dma_write_runs(uint32_t requester, const Run* runs, size_t count, const uint8_t* data) {
  return this->runs(requester, runs, count, data, nullptr);
}

size_t PhysicalMemory::runs(uint32_t requester, const Run* runs, size_t count, const uint8_t* data, const Fill* fill) {
  if (!count || !runs[0].length) return 0;
  const auto inside = [](const Region& r, const Run& run) {
    return run.length && run.bus >= r.bus && run.bus - r.bus <= r.length && run.length <= r.length - (run.bus - r.bus);
  };
  for (Last& l : last_regions()) {
    if (l.mem != this || l.requester != requester || !inside(l.r, runs[0])) continue;
    // Taken in use as a single access takes it (see access).
    Users* users = l.r.users;
    if (gone_of(users).load(std::memory_order_seq_cst) != l.gone) return 0;
    const bool held = batch_holds(users);
    if (!held) users->fetch_add(1, std::memory_order_seq_cst);
    if (!held && gone_of(users).load(std::memory_order_seq_cst) != l.gone) {
      users->fetch_sub(1, std::memory_order_release);
      return 0;
    }
    size_t done = 0, offset = 0;
    bool streamed = false;
    if (fill && fill->make_pieces && !(l.r.pages && past_caches_.load(std::memory_order_relaxed))) {
      // Made where they land, the runs' pieces handed over in batches: each run judged whole
      // before it joins one, and every batch made before the next run is judged.
      constexpr size_t kBatch = 64;
      Piece batch[kBatch];
      size_t queued = 0;
      for (; done < count; offset += runs[done++].length) {
        const Run& run = runs[done];
        if (!inside(l.r, run)) break;
        // A line lies in one page or two: its pieces go straight into the batch (with room
        // for two), taken back unless they hold the whole run.
        if (queued + 2 > kBatch) fill->make_pieces(fill->context, batch, std::exchange(queued, 0));
        size_t n = queued, at = 0;
        for (size_t avail = 0; at < run.length && n < queued + 2; at += batch[n++].length) {
          uint8_t* p = l.r.piece(run.bus + at, &avail);
          if (!p) break;
          batch[n] = Piece{p, offset + at, std::min(run.length - at, avail)};
        }
        if (at >= run.length) {
          queued = n;
          continue;
        }
        // A hole in it (refused, and the runs stop there) or across more pages than two:
        // judged and made on its own, after the batch before it.
        if (queued) fill->make_pieces(fill->context, batch, std::exchange(queued, 0));
        if (!move_checked(l.r, run.bus, nullptr, run.length, true, fill, offset, &streamed)) break;
      }
      if (queued) fill->make_pieces(fill->context, batch, queued);
    } else {
      for (; done < count; offset += runs[done++].length) {
        const Run& run = runs[done];
        if (!inside(l.r, run) ||
            !move_checked(l.r, run.bus, data ? const_cast<uint8_t*>(data) + offset : nullptr, run.length, true, fill,
                          offset, &streamed))
          break;
      }
    }
    if (streamed) streamed_written();
    if (!held) end_use(users);
    return done;
  }
  return 0;
}

bool PhysicalMemory::take_region(uint32_t requester, uint64_t bus, const Layout* want, Region* out, Hold* hold) {
  *hold = {};
  // A region this thread reached last, taken in use as access takes it.
  for (Last& l : last_regions()) {
    if (l.mem != this || l.requester != requester || bus < l.r.bus || bus - l.r.bus >= l.r.length) continue;
    if (want && layout_of(l.r) != *want) continue;
    Users* users = l.r.users;
    if (gone_of(users).load(std::memory_order_seq_cst) != l.gone) continue;
    if (!batch_holds(users)) {
      users->fetch_add(1, std::memory_order_seq_cst);
      if (gone_of(users).load(std::memory_order_seq_cst) != l.gone) {
        users->fetch_sub(1, std::memory_order_release);
        continue;
      }
      hold->taken = true;
    }
    hold->users = users;
    *out = l.r;
    return true;
  }
  std::lock_guard g(m_);
  auto it = regions_.upper_bound(bus);
  if (it == regions_.begin()) return false;
  const Region& r = std::prev(it)->second;
  if (r.retired || (r.requester != 0 && r.requester != requester) || bus - r.bus >= r.length ||
      (want && layout_of(r) != *want))
    return false;
  r.users->fetch_add(1, std::memory_order_relaxed);  // under the lock, as access takes it
  hold->users = r.users;
  hold->taken = true;
  *out = r;
  remember_locked(requester, r);
  return true;
}

size_t PhysicalMemory::resolve_runs(uint32_t requester, const Run* runs, size_t count, Piece* pieces, size_t room,
                                    size_t* made, Layout* layout, Hold* hold) {
  *made = 0;
  *hold = {};
  if (!count || !runs[0].length || !room) return 0;
  Region r{};
  Hold h;
  if (!take_region(requester, runs[0].bus, nullptr, &r, &h)) return 0;
  if (r.pages && past_caches_.load(std::memory_order_relaxed)) {
    release(h);
    return 0;
  }
  size_t done = 0, n = 0;
  for (size_t offset = 0; done < count; offset += runs[done++].length) {
    const Run& run = runs[done];
    if (!run.length || run.bus < r.bus || run.bus - r.bus > r.length || run.length > r.length - (run.bus - r.bus))
      break;
    size_t k = n, at = 0;
    for (size_t avail = 0; at < run.length && k < room; at += pieces[k++].length) {
      uint8_t* p = r.piece(run.bus + at, &avail);
      if (!p) break;
      pieces[k] = Piece{p, offset + at, std::min(run.length - at, avail)};
    }
    if (at < run.length) break;
    n = k;
  }
  if (!done) {
    release(h);
    return 0;
  }
  *made = n;
  *layout = layout_of(r);
  *hold = h;
  return done;
}

bool PhysicalMemory::hold(uint32_t requester, const Layout& layout, Hold* hold) {
  *hold = {};
  if (layout.pages && past_caches_.load(std::memory_order_relaxed)) return false;
  Region r{};
  return take_region(requester, layout.bus, &layout, &r, hold);
}

void PhysicalMemory::release(const Hold& hold) {
  if (hold.users && hold.taken) end_use(hold.users);
}

PhysicalMemory::Last* PhysicalMemory::remember_locked(uint32_t requester, const Region& r) {
  // In place of a region that has gone (the frame before this one), else in turn: the
  // engine's program stays remembered while its frames come and go.
  LastRegions& last = last_regions();
  Last* slot = &last[last_next()++ % std::size(last)];
  for (Last& l : last)
    if (!l.mem || gone_of(l.r.users).load(std::memory_order_relaxed) != l.gone) {
      slot = &l;
      break;
    }
  *slot = Last{this, requester, gone_of(r.users).load(std::memory_order_relaxed), r};
  return slot;
}

PhysicalMemory::Last* PhysicalMemory::last_holding(uint32_t requester, const Run& run) {
  const auto inside = [&](const Region& r) {
    return run.length && run.bus >= r.bus && run.bus - r.bus <= r.length && run.length <= r.length - (run.bus - r.bus);
  };
  for (Last& l : last_regions())
    if (l.mem == this && l.requester == requester && inside(l.r) &&
        gone_of(l.r.users).load(std::memory_order_seq_cst) == l.gone)
      return &l;
  std::lock_guard g(m_);
  auto it = regions_.upper_bound(run.bus);
  if (it == regions_.begin()) return nullptr;
  const Region& r = std::prev(it)->second;
  if (r.retired || (r.requester != 0 && r.requester != requester) || !inside(r)) return nullptr;
  return remember_locked(requester, r);
}

size_t PhysicalMemory::dma_fill_runs(uint32_t requester, const Run* runs, size_t count, const Fill& fill,
                                     KeptRuns& kept) {
  if (!count || !fill.make_pieces) return dma_fill_runs(requester, runs, count, fill);
  Last* l = last_holding(requester, runs[0]);
  if (!l) return 0;
  const Region& r = l->r;
  const bool past = r.pages && past_caches_.load(std::memory_order_relaxed);
  if (past && !fill.stream_pieces) return dma_fill_runs(requester, runs, count, fill);
  // Taken in use as a single access takes it (see access).
  Users* users = r.users;
  const bool held = batch_holds(users);
  if (!held) users->fetch_add(1, std::memory_order_seq_cst);
  if (gone_of(users).load(std::memory_order_seq_cst) != l->gone) {
    if (!held) users->fetch_sub(1, std::memory_order_release);
    return 0;
  }
  // The same runs in a region of the same layout reach the same host bytes.
  const Layout layout = layout_of(r);
  const bool same = kept.mem == this && kept.requester == requester && kept.layout == layout &&
                    kept.runs.size() == count && std::memcmp(kept.runs.data(), runs, count * sizeof(Run)) == 0;
  if (!same) {
    kept.runs.assign(runs, runs + count);
    kept.pieces.clear();
    kept.mem = this;
    kept.requester = requester;
    kept.layout = layout;
    // Each run's pieces, up to the first run with a byte the region does not hold.
    size_t done = 0;
    for (size_t offset = 0; done < count; offset += runs[done++].length) {
      const Run& run = runs[done];
      if (!run.length || run.bus < r.bus || run.bus - r.bus > r.length || run.length > r.length - (run.bus - r.bus))
        break;
      const size_t before = kept.pieces.size();
      size_t at = 0;
      for (size_t avail = 0; at < run.length; at += kept.pieces.back().length) {
        uint8_t* p = r.piece(run.bus + at, &avail);
        if (!p) break;
        kept.pieces.push_back(Piece{p, offset + at, std::min(run.length - at, avail)});
      }
      if (at < run.length) {
        kept.pieces.resize(before);
        break;
      }
    }
    kept.written = done;
  }
  bool streamed = false;
  if (!kept.pieces.empty() && past)
    streamed = fill.stream_pieces(fill.context, kept.pieces.data(), kept.pieces.size());
  else if (!kept.pieces.empty())
    fill.make_pieces(fill.context, kept.pieces.data(), kept.pieces.size());
  // Fenced before the region's use ends, or the open batch keeps the use until it fences.
  if (streamed) streamed_written();
  if (!held) end_use(users);
  return kept.written;
}

bool PhysicalMemory::access(uint32_t requester, uint64_t bus, uint8_t* host, size_t length, bool write,
                            size_t* got, bool quiet, const Fill* fill) {
  // The regions this thread reached last, each remembered with its gone count then: an
  // engine's bursts land in one frame's pages one after another (its instructions read from
  // another), and while a region has not gone it needs no lock. Its use is counted before the
  // second look at its gone count, and a region goes (count bumped) before its users are
  // waited for, so either the second look sees it gone or its unmap waits for this copy.
  for (Last& l : last_regions()) {
    if (l.mem != this || l.requester != requester || !length || bus < l.r.bus || bus - l.r.bus > l.r.length ||
        length > l.r.length - (bus - l.r.bus))
      continue;
    Users* users = l.r.users;
    if (gone_of(users).load(std::memory_order_seq_cst) != l.gone) break;
    // A batch on this thread may keep the region in use already (its gone count read above).
    const bool held = batch_holds(users);
    if (!held) users->fetch_add(1, std::memory_order_seq_cst);
    // Every byte in a mapped piece before any moves, as below.
    bool streamed = false;
    if ((held || gone_of(users).load(std::memory_order_seq_cst) == l.gone) &&
        move_checked(l.r, bus, host, length, write, fill, 0, &streamed)) {
      // Fenced before the region's use ends, or the open batch keeps the use until it fences.
      if (streamed) streamed_written();
      if (!held) end_use(users);
      if (got) *got = length;
      return true;
    }
    if (!held) users->fetch_sub(1, std::memory_order_release);
    break;
  }
  DmaFault fault{requester, bus, length, write};
  // The regions are found under the lock, marked in use and copied outside it, so a long copy
  // does not hold up the driver mapping and unmapping its frames. A region's layout is plain
  // data: the copy keeps it and walks its pages without the lock.
  struct Span {
    Region r;
    uint64_t at;
    size_t n;
  };
  // Most accesses lie in one region, the rest in a few: no allocation for either.
  Span few[4];
  std::vector<Span> many;
  const Span* spans = nullptr;
  size_t count = 0;
  {
    std::lock_guard g(m_);
    // Check every byte first: a refused access moves nothing.
    uint64_t at = bus;
    size_t left = length;
    bool ok = length > 0 && bus + length > bus;
    while (ok && left) {
      auto it = regions_.upper_bound(at);
      const Region* r = it == regions_.begin() ? nullptr : &std::prev(it)->second;
      size_t n = 0;  // bytes from `at` on that this region holds without a gap
      if (r && !r->retired && (r->requester == 0 || r->requester == requester)) {
        size_t avail = 0;
        while (n < left && r->piece(at + n, &avail)) n += std::min(left - n, avail);
      }
      if (!n) {
        if (got && at > bus) {
          length = size_t(at - bus);  // a read ahead ends where the mapping does
          break;
        }
        ok = false;
        break;
      }
      if (count < std::size(few)) {
        few[count++] = Span{*r, at, n};
      } else {
        if (many.empty()) many.assign(few, few + count);
        many.push_back(Span{*r, at, n});
        ++count;
      }
      at += n;
      left -= n;
    }
    if (ok) {
      spans = many.empty() ? few : many.data();
      for (size_t i = 0; i < count; ++i) spans[i].r.users->fetch_add(1, std::memory_order_relaxed);
      if (count == 1) remember_locked(requester, spans[0].r);
    }
  }
  if (!spans) {
    if (!quiet) record_fault(fault);
    return false;
  }
  bool streamed = false;
  for (size_t i = 0, offset = 0; i < count; offset += spans[i++].n) {
    const Span& sp = spans[i];
    streamed = copy_pieces(sp.r, sp.at, fill ? nullptr : host + offset, sp.n, write, fill, offset) || streamed;
  }
  if (streamed) streamed_written();  // one fence for the whole transfer, before its uses end
  for (size_t i = 0; i < count; ++i) end_use(spans[i].r.users);
  if (got) *got = length;
  return true;
}

void PhysicalMemory::record_fault(const DmaFault& f) {
  std::function<void(const DmaFault&)> cb;
  {
    std::lock_guard g(m_);
    faults_.push_back(f);
    cb = fault_cb_;
  }
  if (cb) cb(f);
}

bool PhysicalMemory::dma_write(uint32_t requester, uint64_t bus, const void* data, size_t length) {
  return access(requester, bus, const_cast<uint8_t*>(static_cast<const uint8_t*>(data)), length, true);
}

bool PhysicalMemory::dma_read(uint32_t requester, uint64_t bus, void* out, size_t length) {
  bool ok = access(requester, bus, static_cast<uint8_t*>(out), length, false);
  if (!ok && out) std::memset(out, 0xFF, length);  // a refused read returns all ones
  return ok;
}

bool PhysicalMemory::try_dma_write(uint32_t requester, uint64_t bus, const void* data, size_t length) {
  return access(requester, bus, const_cast<uint8_t*>(static_cast<const uint8_t*>(data)), length, true, nullptr, true);
}

bool PhysicalMemory::dma_fill(uint32_t requester, uint64_t bus, size_t length, const Fill& fill) {
  return access(requester, bus, nullptr, length, true, nullptr, false, &fill);
}

size_t PhysicalMemory::dma_read_some(uint32_t requester, uint64_t bus, void* out, size_t length) {
  size_t got = 0;
  return access(requester, bus, static_cast<uint8_t*>(out), length, false, &got) ? got : 0;
}

void PhysicalMemory::on_fault(std::function<void(const DmaFault&)> f) {
  std::lock_guard g(m_);
  fault_cb_ = std::move(f);
}

std::vector<DmaFault> PhysicalMemory::faults() const {
  std::lock_guard g(m_);
  return faults_;
}

size_t PhysicalMemory::live_blocks() const {
  std::lock_guard g(m_);
  return blocks_.size();
}

size_t PhysicalMemory::live_mappings() const {
  std::lock_guard g(m_);
  return mappings_.size() - retired_.size();
}

bool DmaMaster::write32(uint64_t bus, uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  return write(bus, b, 4);
}

std::optional<uint32_t> DmaMaster::read32(uint64_t bus) {
  uint8_t b[4];
  if (!read(bus, b, 4)) return std::nullopt;
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

}  // namespace hw
