// Simulated physical memory as a board sees it over the bus: blocks the driver allocates
// (common buffers, contiguous memory) and host buffers it maps for a transfer, each with bus
// addresses, and the bus-master accesses of board models checked against them. A board that
// reads or writes a bus address the driver did not map gets a fault (the access is dropped and
// recorded) instead of touching memory, as an IOMMU would refuse it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "win/spin.h"

namespace hw {

// One element of a scatter/gather list: a bus address and the bytes that follow it.
struct SgEntry {
  uint64_t bus = 0;
  uint32_t length = 0;
  bool operator==(const SgEntry&) const = default;
};

// A bus-master access the driver had not mapped.
struct DmaFault {
  uint32_t requester = 0;  // PCI requester id (bus << 8 | device << 3 | function)
  uint64_t bus = 0;
  size_t length = 0;
  bool write = false;
  std::string text() const;
};

// Copies a run of bytes as a bus master's write reaches memory: stored past the processors'
// caches, so lines another processor's cache holds are not fetched first only to be
// overwritten (the reader of a DMA buffer is usually another thread). Short runs are plain
// copies. Fenced before it returns, unless a PastCachesBatch is open on this thread.
void store_past_caches(uint8_t* to, const uint8_t* from, size_t n);
// The same with vector stores of at most `width` bytes (64, 32 or 16; for tests of each width).
void store_past_caches(uint8_t* to, const uint8_t* from, size_t n, size_t width);
// The widest vector stores this processor has (64, 32 or 16 bytes).
size_t past_caches_widest();
// Stores past the caches are weakly ordered: a later plain store (a status word, a count, the
// flag an interrupt sets) may be seen before them. The fence orders this thread's before every
// later store of it, so it comes once a transfer is written and before anything tells a reader
// of it.
void fence_streamed();

// Stores past the caches are weakly ordered, so each write is fenced before it is made known.
// An engine writing many runs before it tells anyone (a field's lines, then a count and an
// interrupt) opens a batch on its thread: the writes leave their fence to it, and it fences
// once when settled or destroyed, which must come before the engine publishes anything of
// them (a register, a status, an interrupt) or gives up the lock a stop waits for. The regions
// its accesses reached stay in use until then (an unmap or free of them waits), so nothing
// inside a batch unmaps or frees.
class PastCachesBatch {
 public:
  PastCachesBatch();
  ~PastCachesBatch();
  PastCachesBatch(const PastCachesBatch&) = delete;
  PastCachesBatch& operator=(const PastCachesBatch&) = delete;
  void settle();
};

class PhysicalMemory {
 public:
  static constexpr size_t kPage = 4096;
  // Bus addresses below 4 GiB are handed out from here up; above from kHighBase up.
  static constexpr uint64_t kLowBase = 0x00100000;
  static constexpr uint64_t kLowEnd = 0xF0000000;
  static constexpr uint64_t kHighBase = 0x100000000ULL;
  static constexpr uint64_t kHighEnd = 0x10000000000ULL;

  struct Block {
    uint64_t bus = 0;
    uint8_t* host = nullptr;
    size_t size = 0;
  };

  PhysicalMemory() = default;
  ~PhysicalMemory();
  PhysicalMemory(const PhysicalMemory&) = delete;
  PhysicalMemory& operator=(const PhysicalMemory&) = delete;

  // Zeroed, page-aligned memory, contiguous on the bus (a common buffer or a contiguous
  // allocation). `requester`: the only bus master allowed to reach it (0: any). `below_4g`
  // gives a 32-bit bus address. An empty block when the bus space is exhausted.
  Block allocate(size_t size, bool below_4g, uint32_t requester = 0);
  // Frees a block by its bus address; false when no block starts there.
  bool free(uint64_t bus);

  // Maps a host buffer for a transfer: every host page gets its own bus page, and neighbouring
  // pages never sit next to each other on the bus (real pages are scattered), so the list is
  // split at every page boundary. Returns a handle for unmap (0 when out of bus space).
  uint64_t map(const void* host, size_t length, bool below_4g, uint32_t requester, std::vector<SgEntry>* list);
  bool unmap(uint64_t handle);

  // Bus address of a host byte inside an allocated block or mapped page.
  std::optional<uint64_t> bus_address(const void* host) const;
  // Host pointer behind [bus, bus + length) when it lies wholly in one block or page.
  uint8_t* host_address(uint64_t bus, size_t length) const;

  // Bus-master accesses of `requester`; false (and a fault) when any byte lies outside what
  // was allocated or mapped for it.
  bool dma_write(uint32_t requester, uint64_t bus, const void* data, size_t length);
  bool dma_read(uint32_t requester, uint64_t bus, void* out, size_t length);
  // A read ahead (an engine fetching its next instructions in one burst): the bytes of
  // [bus, bus + length) up to the first one not mapped for `requester`; returns how many were
  // read. A fault only when not even the first byte is readable (0 returned).
  size_t dma_read_some(uint32_t requester, uint64_t bus, void* out, size_t length);
  // A burst an engine would otherwise write in pieces: written whole, or (false) not at all
  // and with no fault recorded, so the engine writes the pieces, which judge each access.
  bool try_dma_write(uint32_t requester, uint64_t bus, const void* data, size_t length);
  // A write whose bytes the engine makes where they land instead of copying them there (a
  // picture drawn straight into its frame): `make` gets each run of host bytes the write
  // reaches, in order, with the run's place in the write. Judged as dma_write: a refused
  // write makes nothing. Where writes go past the caches each run is made in a buffer of
  // this thread first and streamed from it.
  // A run of host bytes a write reaches, at `offset` into the write (or the runs' bytes).
  struct Piece {
    uint8_t* to;
    size_t offset, length;
  };
  struct Fill {
    void* context;
    void (*make)(void* context, uint8_t* to, size_t offset, size_t length);
    // Optional: several runs of host bytes made at once, in order, as `make` on each would
    // (a field's lines go by the dozen, not a call through here each).
    void (*make_pieces)(void* context, const Piece* pieces, size_t count) = nullptr;
    // Optional: the same where writes go past the caches, made straight into the pieces with
    // their whole cache lines' stores past the caches (true when any went so: a fence is owed),
    // in place of each run made aside and streamed from there.
    bool (*stream_pieces)(void* context, const Piece* pieces, size_t count) = nullptr;
  };
  bool dma_fill(uint32_t requester, uint64_t bus, size_t length, const Fill& fill);
  // Writes an engine makes one after another (a field's lines into a frame's pages), each
  // made by `fill` as dma_fill makes it, the runs' places counted on over them in turn. The
  // runs are judged and written in order, all under one look-up: they stop before the first
  // that does not lie wholly in a region this thread's accesses reached last, which is
  // neither written nor recorded as a fault (the engine writes it alone, which judges it).
  // Returns how many runs were written.
  struct Run {
    uint64_t bus;
    size_t length;
  };
  size_t dma_fill_runs(uint32_t requester, const Run* runs, size_t count, const Fill& fill);
  // Where a region lies and how it is mapped: writes resolved to its host pieces hold while a
  // region of the same layout is mapped there.
  struct Layout {
    uint64_t bus = 0;
    size_t length = 0;
    const uint8_t* host = nullptr;
    size_t pages = 0;
    uint32_t head = 0, tail = 0;
    bool operator==(const Layout&) const = default;
  };
  // Runs an engine writes again and again (a field's lines into a frame's pages, the frames
  // coming round): the host pieces they were found in are kept in `kept` with the runs and the
  // layout of the region they lay in, and while both are the same they are taken from there
  // instead of each run's pieces being found again. Written as dma_fill_runs writes them, all
  // handed to `fill`'s make_pieces (needed) in one call; a region this thread's accesses have
  // not reached yet is looked up under the lock. Writes past the caches go to `fill`'s
  // stream_pieces, or without one as dma_fill_runs.
  struct KeptRuns {
    std::vector<Run> runs;
    std::vector<Piece> pieces;
    size_t written = 0;  // the runs the pieces hold
    const PhysicalMemory* mem = nullptr;
    uint32_t requester = 0;
    Layout layout;  // of the region the pieces lie in
  };
  // The kept runs of an engine whose writes come round to a few buffers: the slot last holding
  // runs of the same count and first place as `runs`, or else the next slot in turn.
  template <size_t N>
  struct KeptRunsRing {
    KeptRuns held[N];
    size_t next = 0;
    KeptRuns& for_runs(const Run* runs, size_t count) {
      KeptRuns* kept = nullptr;
      for (KeptRuns& k : held)
        if (k.runs.size() == count && k.runs[0].bus == runs[0].bus) kept = &k;
      return kept ? *kept : held[next++ % N];
    }
  };
  size_t dma_fill_runs(uint32_t requester, const Run* runs, size_t count, const Fill& fill, KeptRuns& kept);
  // The same with the runs' bytes copied from `data` in turn.
  size_t dma_write_runs(uint32_t requester, const Run* runs, size_t count, const uint8_t* data);

  // Writes resolved to host bytes ahead, for an engine that plays the same writes into the
  // same pages again and again (a field's line program into a ring of frames, each frame
  // mapped anew at the bus addresses it had before): the runs' pieces in one region, kept with
  // the region's layout. A replay holds a region of that layout in use while it writes the
  // pieces (false: none is mapped there now, or its writes go past the caches: resolve
  // again) and releases it after.
  struct Hold {
    std::atomic<uint32_t>* users = nullptr;
    bool taken = false;  // this hold took the use (else an open batch keeps it)
  };
  // The pieces (at most `room`, `*made` of them) of the first runs that lie wholly in the
  // region holding the first run's start, in order as dma_fill_runs makes them; returns how
  // many runs they cover, with the region held (0: none, nothing held, no fault recorded).
  size_t resolve_runs(uint32_t requester, const Run* runs, size_t count, Piece* pieces, size_t room, size_t* made,
                      Layout* layout, Hold* hold);
  bool hold(uint32_t requester, const Layout& layout, Hold* hold);
  void release(const Hold& hold);

  // Bus-master writes into mapped buffers go past the processors' caches. For the device
  // host: the buffers it maps are its clients', read by another process on another
  // processor, and a cached write would first fetch each line back from that processor.
  void set_mapped_writes_past_caches(bool on);
  bool mapped_writes_past_caches() const { return past_caches_.load(std::memory_order_relaxed); }

  // Records a fault found elsewhere (a bus master that is not enabled).
  void record_fault(const DmaFault& f);
  // Called on each fault (after it is recorded), outside the memory lock.
  void on_fault(std::function<void(const DmaFault&)> f);
  std::vector<DmaFault> faults() const;
  // Blocks and mappings still live (a driver that unloads leaves none).
  size_t live_blocks() const;
  size_t live_mappings() const;

 private:
  // Bus-master copies in progress on a block or mapping: they run outside the lock, so an
  // unmap or free waits for them (after taking the regions away) before the memory goes.
  using Users = std::atomic<uint32_t>;
  // A block, or a whole mapping: its pages are contiguous on the bus (in reverse order of
  // the host's), so one entry serves them all and the lookup of every access stays short.
  struct Region {
    uint64_t bus;
    size_t length;
    uint8_t* host;  // a block's memory; for a mapping, host page 0's page start
    uint32_t requester;
    uint64_t owner;  // block bus address, or mapping handle
    Users* users;
    size_t pages = 0;            // a mapping's pages (0: a block, contiguous on both sides)
    uint32_t head = 0, tail = 0;  // a mapping's first byte in host page 0; end in its last page
    bool retired = false;         // its mapping is gone; the entry leaves at the next settle
    // The host bytes behind `bus` (inside the region): where and how many follow contiguously;
    // nullptr where the bus page holds no mapped byte there. Inline: every burst asks it.
    uint8_t* piece(uint64_t at, size_t* avail) const {
      const uint64_t off = at - bus;
      if (off >= length) return nullptr;
      if (!pages) {
        *avail = length - off;
        return host + off;
      }
      const size_t j = size_t(off / kPage), within = size_t(off % kPage), i = pages - 1 - j;
      const size_t lo = i == 0 ? head : 0, hi = i == pages - 1 ? tail : kPage;
      if (within < lo || within >= hi) return nullptr;
      *avail = hi - within;
      return host + i * kPage + within;
    }
    // The bus address of a host byte, if the region holds it.
    std::optional<uint64_t> bus_of(const uint8_t* p) const;
  };
  // Moves `length` bytes between `host` and the region's bytes from bus address `at` on
  // (all of them mapped: the caller checked).
  // True when stores went past the caches (a fence is owed).
  // With `fill`, the bytes are made in place (`host` unused), `at` being `offset` into the write.
  bool copy_pieces(const Region& r, uint64_t at, uint8_t* host, size_t length, bool write,
                   const Fill* fill = nullptr, size_t offset = 0) const;
  // The same after checking that every byte is mapped (false, nothing moved, where one is
  // not); `streamed` is set when stores went past the caches.
  bool move_checked(const Region& r, uint64_t at, uint8_t* host, size_t length, bool write, const Fill* fill,
                    size_t offset, bool* streamed) const;
  // One piece's move (`past`: a write past the caches); true when stores went past the caches.
  static bool move_piece(uint8_t* p, uint8_t* host, size_t n, bool write, bool past, const Fill* fill, size_t offset);
  // The regions this thread's accesses reached last, each remembered with its gone count
  // then (see access), and the slot the next one takes.
  struct Last {
    const PhysicalMemory* mem = nullptr;
    uint32_t requester = 0;
    uint64_t gone = 0;
    Region r{};
  };
  static constexpr size_t kLastRegions = 4;
  using LastRegions = Last[kLastRegions];
  static LastRegions& last_regions();
  // The runs of dma_fill_runs (`fill`) or dma_write_runs (`data`).
  size_t runs(uint32_t requester, const Run* runs, size_t count, const uint8_t* data, const Fill* fill);
  // The region this thread's accesses reached last that holds `run`, else the one found for it
  // under the lock, remembered as access remembers it; nullptr where none does.
  Last* last_holding(uint32_t requester, const Run& run);
  // Remembers `r` among this thread's last regions (lock held); returns its entry.
  Last* remember_locked(uint32_t requester, const Region& r);
  static unsigned& last_next();
  // The region holding `bus` for `requester` (of layout `want` when given), taken in use into
  // `hold` and copied into `out`; remembered as an access remembers it.
  bool take_region(uint32_t requester, uint64_t bus, const Layout* want, Region* out, Hold* hold);
  static Layout layout_of(const Region& r) { return Layout{r.bus, r.length, r.host, r.pages, r.head, r.tail}; }
  std::optional<uint64_t> take_pages(size_t pages, bool below_4g);
  void give_pages(uint64_t bus, size_t pages);
  // `got` (reads only): a shortfall after the first byte ends the access there instead of
  // refusing it, and the bytes moved are stored.
  // `quiet`: a refusal records no fault.
  bool access(uint32_t requester, uint64_t bus, uint8_t* host, size_t length, bool write, size_t* got = nullptr,
              bool quiet = false, const Fill* fill = nullptr);

  // Read by every write of the bus master, so on a line apart from the lock below, which
  // the mapping thread takes with every frame.
  alignas(64) std::atomic<bool> past_caches_{false};
  alignas(64) mutable win::SpinFirst<> m_;
  std::map<uint64_t, size_t> free_low_{{kLowBase, (kLowEnd - kLowBase) / kPage}};
  std::map<uint64_t, size_t> free_high_{{kHighBase, (kHighEnd - kHighBase) / kPage}};
  // Entries of the free lists a whole take emptied, for the next give that joins no
  // neighbour: frames given back out of order leave holes, and each would allocate one.
  std::vector<std::map<uint64_t, size_t>::node_type> spare_free_;
  std::map<uint64_t, Region> regions_;  // by bus start
  // The in-use count sits on a cache line of its own: every burst of the bus master touches
  // it, and a neighbour written by the mapping thread would drag the line back and forth.
  // Counts are never freed, only reused: a bus master holding a region it looked up earlier
  // may still touch its count once after the region went (see access). `gone` moves on each
  // time the region it serves goes: a region remembered with an older value is no more.
  struct alignas(64) PaddedUsers {
    Users n{0};  // first: a Region's `users` points here
    std::atomic<uint64_t> gone{0};
  };
  static std::atomic<uint64_t>& gone_of(Users* u) { return reinterpret_cast<PaddedUsers*>(u)->gone; }
  static PaddedUsers* take_users();
  static void give_users(PaddedUsers* u);
  struct UsersHold {
    PaddedUsers* p = take_users();
    UsersHold() = default;
    UsersHold(UsersHold&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    UsersHold& operator=(UsersHold&& o) noexcept {
      if (this != &o) {
        if (p) give_users(p);
        p = std::exchange(o.p, nullptr);
      }
      return *this;
    }
    ~UsersHold() {
      if (p) give_users(p);
    }
  };
  struct Owned {
    uint64_t first_page;
    size_t pages;
    uint8_t* alloc;  // aligned allocation of a block, nullptr for mappings
    UsersHold users_;
    std::map<uint64_t, Region>::iterator region{};  // a mapping's entry in regions_ (end(): look it up)
    bool retired = false;                            // unmapped, waiting in retired_
    Users* users() const { return &users_.p->n; }
  };
  // Takes the mappings in retired_ out of the trees and gives their pages back (lock held).
  void settle_locked();
  static void wait_unused(const Users& u);
  std::map<uint64_t, Owned> blocks_, mappings_;
  // Entries of mappings gone, kept for the next ones (under the lock): a stream maps and
  // unmaps a frame each time round, from two threads, and the allocator would otherwise
  // pass every entry from the one to the other.
  std::vector<std::map<uint64_t, Owned>::node_type> spare_owned_;
  std::vector<std::map<uint64_t, Region>::node_type> spare_regions_;
  // Mappings unmapped (unreachable, no copy in their pages) whose entries and pages the next
  // allocation or mapping takes back: the unmap, on the thread that completes frames, then
  // changes no tree the mapping thread has just changed.
  std::vector<std::map<uint64_t, Owned>::iterator> retired_;
  // Each live mapping also found by its handle's slot (a handle whose slot another took is
  // looked up in the tree): an unmap reads one entry instead of walking tree nodes the
  // mapping thread has just written.
  struct HandleSlot {
    uint64_t handle = 0;
    std::map<uint64_t, Owned>::iterator it{};
  };
  static constexpr size_t kHandleSlots = 1024;
  std::vector<HandleSlot> handle_slots_ = std::vector<HandleSlot>(kHandleSlots);
  std::atomic<uint64_t> next_handle_{1};
  std::vector<DmaFault> faults_;
  std::function<void(const DmaFault&)> fault_cb_;
};

// A board's bus-master engine: its accesses carry its requester id.
class DmaMaster {
 public:
  DmaMaster(PhysicalMemory& mem, uint32_t requester) : mem_(&mem), requester_(requester) {}
  bool write(uint64_t bus, const void* data, size_t length) { return mem_->dma_write(requester_, bus, data, length); }
  bool read(uint64_t bus, void* out, size_t length) { return mem_->dma_read(requester_, bus, out, length); }
  bool write32(uint64_t bus, uint32_t v);  // little-endian, as PCI puts words
  std::optional<uint32_t> read32(uint64_t bus);
  uint32_t requester() const { return requester_; }

 private:
  PhysicalMemory* mem_;
  uint32_t requester_;
};

}  // namespace hw
