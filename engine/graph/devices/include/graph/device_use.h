// The device-use block "DeviceUseInfoSharedMem": which adapters the engine instances of all
// processes hold. Every read-modify-write holds the named lock "DeviceUseInfoSharedMemLock".
// The platform's slot-owner table beside the block (outside its bytes) notes the process
// holding each record, so that the in-use mark of a process that died is repaired on the next
// access.
#pragma once

#include <cstdint>
#include <functional>

#include "graph/ks_informer.h"

namespace win {
class SharedMemory;
class SlotOwners;
}

namespace graph {

struct DeviceUseRecord {
  int32_t kind;
  int32_t uiNumber;
  int32_t productId;
  uint32_t capabilities;
  uint32_t capabilities2;
  int32_t inUse;
  int32_t present;
  int32_t marker;
};
static_assert(sizeof(DeviceUseRecord) == 32);

struct DeviceUseInfo {
  int32_t count;
  int32_t inUseCount;
  DeviceUseRecord records[16];
};
static_assert(sizeof(DeviceUseInfo) == 520);

constexpr const char* kDeviceUseMapping = "DeviceUseInfoSharedMem";
constexpr const char* kDeviceUseLock = "DeviceUseInfoSharedMemLock";
constexpr size_t kDeviceUseMappingSize = 1024;

class DeviceUseBlock {
 public:
  DeviceUseBlock();
  ~DeviceUseBlock();
  DeviceUseBlock(const DeviceUseBlock&) = delete;
  DeviceUseBlock& operator=(const DeviceUseBlock&) = delete;

  bool valid() const;
  // True when this process created the mapping (and found it zero).
  bool created() const;

  // A checked copy of the block (zeros when not mapped).
  DeviceUseInfo Read();

  // Adapter selection: records for adapters the block lacks are added first; then the record
  // of `kind` (or of `*deviceIndex`, or any free one) whose UI number the array holds is taken.
  // On success the adapter's record is copied to `out`; unless `keepFree` the record is marked
  // in use and counted; the block is written back and 1 returned. Otherwise 0 and no change.
  int32_t Select(const AdapterArray& adapters, int32_t kind, int32_t* deviceIndex, AdapterRecord* out,
                 int32_t keepFree);
  // Frees the first record (of the counted ones) with that UI number; 1 when one was found.
  int32_t Release(int32_t uiNumber);

  // A caller's own read-modify-write under the lock: `fn` gets the checked copy and a
  // `hold(record, on)` that notes (or clears) this process as the record's holder; the copy
  // is written back when `fn` returns true. Returns `fn`'s result.
  using HoldFn = std::function<void(int record, bool on)>;
  bool Transact(const std::function<bool(DeviceUseInfo& info, const HoldFn& hold)>& fn);

 private:
  template <class Fn>
  auto Locked(Fn fn);
  void Repair(DeviceUseInfo& info);

  win::SharedMemory* block_ = nullptr;
  win::SlotOwners* owners_ = nullptr;
  int lockFd_ = -1;
};

// Keeps the block's fields within their ranges (count 0..16, in-use counts not below 0).
void SanitizeDeviceUse(DeviceUseInfo& info);

}  // namespace graph
