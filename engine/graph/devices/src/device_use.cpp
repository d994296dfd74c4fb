#include "graph/device_use.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "graph/trace.h"
#include "win/named.h"

namespace graph {

// Who holds each record: the process id and the UI number it took. Kept in a mapping of its
// own so that the block keeps its bytes for every other reader.
struct DeviceUseBlock::Owners {
  struct Entry {
    int32_t pid;
    int32_t uiNumber;
  };
  Entry entries[16];
};

namespace {

constexpr const char* kOwnersMapping = "DeviceUseInfoSharedMemOwners";

bool process_alive(int32_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

void SanitizeDeviceUse(DeviceUseInfo& info) {
  if (info.count < 0) info.count = 0;
  if (info.count > 16) info.count = 16;
  if (info.inUseCount < 0) info.inUseCount = 0;
  for (DeviceUseRecord& r : info.records)
    if (r.inUse < 0) r.inUse = 0;
}

DeviceUseBlock::DeviceUseBlock() {
  block_ = new win::SharedMemory(kDeviceUseMapping, kDeviceUseMappingSize);
  owners_ = new win::SharedMemory(kOwnersMapping, sizeof(Owners));
  std::string lockPath = win::named_object_path(kDeviceUseLock, ".lock");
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
  DeviceUseInfo info{};
  bool locked = false;
  if (lockFd_ >= 0) {
    int r;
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

void DeviceUseBlock::Repair(DeviceUseInfo& info) {
  if (!owners_->valid() || !block_->valid()) return;
  auto* owners = static_cast<Owners*>(owners_->data());
  bool changed = false;
  for (int i = 0; i < 16; ++i) {
    Owners::Entry& e = owners->entries[i];
    if (e.pid == 0) continue;
    DeviceUseRecord& r = info.records[i];
    if (r.uiNumber != e.uiNumber || r.inUse == 0) {
      e = {};  // the record changed hands without us
      continue;
    }
    if (process_alive(e.pid)) continue;
    DebugPrint("DeviceUseBlock: process %d died holding adapter %d\n", e.pid, r.uiNumber);
    r.inUse = 0;
    if (info.inUseCount > 0) --info.inUseCount;
    e = {};
    changed = true;
  }
  if (changed) std::memcpy(block_->data(), &info, sizeof info);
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
      if (listed || info.count >= 16) continue;
      DeviceUseRecord& r = info.records[info.count++];
      r = DeviceUseRecord{a.family, a.uiNumber, static_cast<int32_t>(a.productId), a.capabilities, a.capabilities2, 0, 1, 0};
    }
    auto usable = [&](int r) {
      return (info.records[r].inUse == 0 || keepFree) && holds(info.records[r].uiNumber) != nullptr;
    };
    int chosen = -1;
    if (index == 0 && kind != 3) {
      for (int r = 0; r < 16 && chosen < 0; ++r)
        if (info.records[r].kind == kind && info.records[r].present != 0 && usable(r)) chosen = r;
      if (chosen >= 0) index = chosen;
    } else if (index >= 0 && index < 16 && usable(index)) {
      chosen = index;
    }
    for (int r = 0; r < 16 && chosen < 0; ++r)
      if (usable(r)) chosen = r;
    if (chosen < 0) return std::pair{0, false};
    if (out) *out = *holds(info.records[chosen].uiNumber);
    if (!keepFree) {
      info.records[chosen].inUse = 1;
      if (owners_->valid())
        static_cast<Owners*>(owners_->data())->entries[chosen] = {static_cast<int32_t>(::getpid()),
                                                                  info.records[chosen].uiNumber};
    }
    ++info.inUseCount;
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
      if (owners_->valid()) static_cast<Owners*>(owners_->data())->entries[r] = {};
      return std::pair{1, true};
    }
    return std::pair{0, true};
  });
}

}  // namespace graph
