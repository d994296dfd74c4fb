// Objects that processes share by name, scoped under VANTRA_HOME/run: single-instance mutexes
// (a lock on a file, so a dead process frees its mutex) and shared memory mappings (a file
// mapped by every user; the first user zero-fills it under a lock; it lives while any process
// has it open).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <vector>
#include <memory>
#include <string>
#include <string_view>

#include "win/error.h"
#include "win/types.h"

namespace win {

// Names placed in the run folder are at most this long, so that a Unix socket there fits the
// 108-byte socket address.
constexpr size_t kRunNameMax = 40;

// The folder of runtime files (named objects, window and device sockets): VANTRA_HOME/run,
// mode 0700. When that path is too deep for a socket address ending in a name of
// kRunNameMax bytes, a short per-user folder is used instead - under XDG_RUNTIME_DIR, else
// /tmp/vantra-<uid> (made 0700; refused when another user owns it or others may enter) - and
// VANTRA_HOME/run becomes a symbolic link to it; the answer is then the short folder. Empty
// (with a debug line) when no usable folder exists.
std::filesystem::path run_folder();

// The file under VANTRA_HOME/run that backs a named object; "Global\" and "Local\" prefixes
// are dropped and characters that could leave the folder are replaced. Empty when the name
// is empty.
std::string named_object_path(std::string_view name, std::string_view suffix);

class NamedMutex {
 public:
  // Holds the mutex when no other holder exists (in this or another process); otherwise
  // already_existed() is true and nothing is held.
  explicit NamedMutex(std::string_view name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  bool valid() const { return fd_ >= 0 || already_existed_; }
  bool already_existed() const { return already_existed_; }
  bool owned() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  bool already_existed_ = false;
};

class SharedMemory {
 public:
  // Opens (or creates) the mapping `name` of `size` bytes. A creator (no other process has
  // it open) starts from zeros; an existing one keeps its bytes and is grown if smaller.
  SharedMemory(std::string_view name, size_t size);
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  bool valid() const { return data_ != nullptr; }
  bool already_existed() const { return already_existed_; }
  void* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  int fd_ = -1;
  void* data_ = nullptr;
  size_t size_ = 0;
  bool already_existed_ = false;
};

// Who holds which slot of a shared block (the device-use records of the engines, say), so
// that the slots of a process that died holding them are found and repaired. Beside the
// block's file lies a table with one entry per slot: the holder's process number and a lock
// the holder keeps while it lives, which the system frees when the process ends however it
// ends.
class SlotOwners {
 public:
  SlotOwners(std::string_view block_name, size_t slots);
  ~SlotOwners();
  SlotOwners(const SlotOwners&) = delete;
  SlotOwners& operator=(const SlotOwners&) = delete;

  bool valid() const { return fd_ >= 0; }
  // Marks `slot` as held by this object (until release, its end or the process's end).
  // False when it is held already, here or by a live process.
  bool claim(size_t slot);
  void release(size_t slot);
  // The slots whose holder died; each is freed in the table as it is returned, and `repair`
  // (when given) runs for it first, under the table's lock, so the caller clears its record
  // in the block before anyone can claim the slot again.
  std::vector<size_t> reclaim_dead(const std::function<void(size_t slot)>& repair = nullptr);
  // The process holding `slot` (0 when free or its holder is dead).
  DWORD holder(size_t slot);

 private:
  int fd_ = -1;
  size_t slots_ = 0;
  std::vector<bool> mine_;  // the slots this object holds
};

}  // namespace win

// Waitable timers on the platform clock. A name is shared within the process (a second
// CreateWaitableTimer of the name gives another handle to the same timer and
// ERROR_ALREADY_EXISTS). SetWaitableTimer takes a relative (negative, 100 ns) or absolute
// (positive, UTC FILETIME) due time and a period in ms (0: once); with `resume` it also arms
// the machine's wake-up alarm through win::seams::wake_alarm() - when that answers
// "unsupported" the call still succeeds, with ERROR_NOT_SUPPORTED as the last error, as the
// original does where the machine cannot wake. Completion routines are not offered.
HANDLE CreateWaitableTimer(LPVOID security, BOOL manual_reset, const char* name);
HANDLE OpenWaitableTimer(DWORD access, BOOL inherit, const char* name);
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* due_time, LONG period_ms, void* completion_routine,
                      void* completion_arg, BOOL resume);
// Stops the timer without changing its state and clears its wake-up alarm.
BOOL CancelWaitableTimer(HANDLE timer);
constexpr DWORD TIMER_ALL_ACCESS = 0x1F0003;

// The original's calls. A second holder gets a handle and ERROR_ALREADY_EXISTS.
HANDLE CreateMutex(LPVOID security, BOOL initial_owner, const char* name);

constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0xF001F;

// Only page-file-backed named mappings (file = INVALID_HANDLE_VALUE) are offered.
HANDLE CreateFileMapping(HANDLE file, LPVOID security, DWORD protect, DWORD size_high, DWORD size_low,
                         const char* name);
HANDLE OpenFileMapping(DWORD access, BOOL inherit, const char* name);  // null when none is open
// The view stays valid after CloseHandle of the mapping, until UnmapViewOfFile.
void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T bytes);
BOOL UnmapViewOfFile(const void* view);
