/*
 * Keeps a table, shared between processes, of which capture adapters are in use, so that two
 * programs do not take the same one. Select, Release, Read and Transact go through Locked, which
 * takes a file lock, copies the shared block, clamps it, frees records of dead holders, runs the
 * caller's step and stores the copy if asked. The in-use marks live in the shared block, while a
 * parallel set of owner slots ties each held record to a process.
 */
#include "graph/device_use.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "graph/trace.h"
#include "win/named.h"

namespace graph {

namespace {
// Owner slot r stands for record r, so this must match the 16 used as the record limit below.
constexpr size_t kRecords = 16;
}  // namespace

void SanitizeDeviceUse(DeviceUseInfo& info) {
  // Other processes write this block, so count is clamped before it bounds a loop over records: 99
  // becomes 16, and an inUseCount of -5 becomes 0.
  if (info.count < 0) info.count = 0;
  if (info.count > 16) info.count = 16;
  if (info.inUseCount < 0) info.inUseCount = 0;
  for (DeviceUseRecord& r : info.records)
    if (r.inUse < 0) r.inUse = 0;
}

DeviceUseBlock::DeviceUseBlock() {
  block_ = new win::SharedMemory(kDeviceUseMapping, kDeviceUseMappingSize);
  owners_ = new win::SlotOwners(kDeviceUseMapping, kRecords);
  std::string lockPath = win::named_object_path(kDeviceUseLock, ".lock");
  // An flock belongs to the open file description, so two blocks that each open the file exclude
  // one another even within one process, while a descriptor inherited through fork shares the
  // lock.
  if (!lockPath.empty()) lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

DeviceUseBlock::~DeviceUseBlock() {
  delete block_;
  delete owners_;
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool DeviceUseBlock::valid() const { return block_->valid() && owners_->valid() && lockFd_ >= 0; }
bool DeviceUseBlock::created() const { return block_->valid() && !block_->already_existed(); }

// Runs `fn` on a checked copy of the block while holding the named lock; `fn` returns whether
// the copy is to be written back.
template <class Fn>
auto DeviceUseBlock::Locked(Fn fn) {
  // fn must not call back into the same block: the inner call would unlock the shared descriptor
  // early, and the outer copy would then overwrite what the inner one stored.
  DeviceUseInfo info{};
  bool locked = false;
  if (lockFd_ >= 0) {
    int r;
    // A signal can interrupt the blocking wait, so EINTR means try again.
    do r = ::flock(lockFd_, LOCK_EX);
    while (r != 0 && errno == EINTR);
    locked = r == 0;
  }
  if (block_->valid()) std::memcpy(&info, block_->data(), sizeof info);
  SanitizeDeviceUse(info);
  Repair(info);
  auto result = fn(info);
  if (result.second && block_->valid()) std::memcpy(block_->data(), &info, sizeof info);
  if (locked) ::flock(lockFd_, LOCK_UN);
  return result.first;
}

// The in-use marks of processes that died holding a record are cleared (and counted down).
void DeviceUseBlock::Repair(DeviceUseInfo& info) {
  if (!owners_->valid() || !block_->valid()) return;
  auto freed = owners_->reclaim_dead([&](size_t slot) {
    DeviceUseRecord& r = info.records[slot];
    DebugPrint("DeviceUseBlock: a process died holding adapter %d\n", r.uiNumber);
    // A record already marked free was counted down before, so the total stays as it is.
    if (r.inUse == 0) return;
    r.inUse = 0;
    if (info.inUseCount > 0) --info.inUseCount;
  });
  // Stored here because fn may decline the write back, as Read does, and the repair would be lost.
  if (!freed.empty()) std::memcpy(block_->data(), &info, sizeof info);
}

DeviceUseInfo DeviceUseBlock::Read() {
  DeviceUseInfo copy{};
  Locked([&](DeviceUseInfo& info) {
    copy = info;
    return std::pair{0, false};
  });
  return copy;
}

int32_t DeviceUseBlock::Select(const AdapterArray& adapters, int32_t kind, int32_t* deviceIndex, AdapterRecord* out,
                               int32_t keepFree) {
  const int32_t count = std::min<int32_t>(std::max<int32_t>(adapters.count, 0), kMaxAdapters);
  auto holds = [&](int32_t ui) -> const AdapterRecord* {
    for (int i = 0; i < count; ++i)
      if (adapters.adapters[i].filterCount != 0 && adapters.adapters[i].uiNumber == ui) return &adapters.adapters[i];
    return nullptr;
  };
  int32_t index = deviceIndex ? *deviceIndex : 0;
  return Locked([&](DeviceUseInfo& info) {
    // Records for adapters the block does not list yet.
    for (int i = 0; i < count; ++i) {
      const AdapterRecord& a = adapters.adapters[i];
      if (a.filterCount == 0) continue;
      bool listed = false;
      for (int r = 0; r < info.count; ++r) listed = listed || info.records[r].uiNumber == a.uiNumber;
      // Once 16 records exist, a further adapter stays unlisted and cannot be chosen.
      if (listed || info.count >= 16) continue;
      DeviceUseRecord& r = info.records[info.count++];
      r = DeviceUseRecord{a.family, a.uiNumber, static_cast<int32_t>(a.productId), a.capabilities, a.capabilities2, 0, 1, 0};
    }
    // Free in the block and held by no living process (a block written elsewhere may say
    // free for a record a live holder still has).
    auto usable = [&](int r) {
      if (holds(info.records[r].uiNumber) == nullptr) return false;
      if (keepFree) return true;
      return info.records[r].inUse == 0 && owners_->holder(static_cast<size_t>(r)) == 0;
    };
    int chosen = -1;
    // Index 0 means no particular record, so the search goes by kind; kind 3 or a nonzero index
    // tries exactly that record.
    if (index == 0 && kind != 3) {
      for (int r = 0; r < 16 && chosen < 0; ++r)
        if (info.records[r].kind == kind && info.records[r].present != 0 && usable(r)) chosen = r;
      if (chosen >= 0) index = chosen;
    } else if (index >= 0 && index < 16 && usable(index)) {
      chosen = index;
    }
    // Fallback to the first usable record of whatever kind: with records 0 and 1 held, asking for
    // index 1 yields record 2.
    for (int r = 0; r < 16 && chosen < 0; ++r)
      if (usable(r)) chosen = r;
    if (chosen < 0) return std::pair{0, false};
    if (out) *out = *holds(info.records[chosen].uiNumber);
    // A look without taking (keep-free) leaves the record and the count of adapters in use
    // alone: nothing would count it down again.
    if (!keepFree) {
      info.records[chosen].inUse = 1;
      // The claim is what lets Repair free the record if this process dies.
      owners_->claim(static_cast<size_t>(chosen));
      ++info.inUseCount;
    }
    if (deviceIndex) *deviceIndex = index;
    return std::pair{1, true};
  });
}

int32_t DeviceUseBlock::Release(int32_t uiNumber) {
  return Locked([&](DeviceUseInfo& info) {
    for (int r = 0; r < info.count; ++r) {
      if (info.records[r].uiNumber != uiNumber) continue;
      info.records[r].inUse = 0;
      if (info.inUseCount > 0) --info.inUseCount;
      owners_->release(static_cast<size_t>(r));
      return std::pair{1, true};
    }
    return std::pair{0, true};
  });
}

bool DeviceUseBlock::Transact(const std::function<bool(DeviceUseInfo&, const HoldFn&)>& fn) {
  return Locked([&](DeviceUseInfo& info) {
    // Claims and releases act at once on the owner slots, so returning false from fn does not undo
    // them.
    HoldFn hold = [this](int record, bool on) {
      if (record < 0 || record >= static_cast<int>(kRecords)) return;
      if (on)
        owners_->claim(static_cast<size_t>(record));
      else
        owners_->release(static_cast<size_t>(record));
    };
    bool write = fn(info, hold);
    return std::pair{write, write};
  });
}

}  // namespace graph
