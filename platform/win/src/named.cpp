/*
 * Builds named Windows mutexes, shared memory and slot ownership on files in one per-user run
 * folder. A name becomes a path through named_object_path, and kernel locks on that file show
 * whether another user of the name is alive, so a process that dies gives up its claims without
 * any cleanup. The handle functions wrap these objects and put them in the process's handle table,
 * while mapped views keep their own reference to the memory. SlotOwners keeps a table file where
 * byte-range locks mark living holders and a stored process id marks entries not yet released.
 */
#include "win/named.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "kernel.h"
#include "win/debug.h"
#include "win/files.h"
#include "win/sync.h"

namespace {
int open_rw(const std::string& path) {
  int fd;
  // O_CLOEXEC matters for the locks: a descriptor inherited by a started program would keep the
  // flock held after this process has gone.
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int lock(int fd, int op) {
  int r;
  do r = ::flock(fd, op);
  while (r != 0 && errno == EINTR);
  return r;
}

// Serialises creation and opening of one mapping across processes.
class GuardLock {
 public:
  explicit GuardLock(const std::string& path) : fd_(open_rw(path)) {
    if (fd_ >= 0) lock(fd_, LOCK_EX);
  }
  ~GuardLock() {
    // Closing the only descriptor drops the flock. The lock file itself stays, so later users lock
    // the same file.
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};
}  // namespace

namespace win {

namespace {

namespace fs = std::filesystem;

// A folder only this user may enter: created 0700 when missing; an existing one must be a
// real folder owned by us with no rights for others.
bool private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // lstat, not stat: a symbolic link under this name fails the S_ISDIR test even when it leads to
  // a folder.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return (st.st_mode & 077) == 0 || ::chmod(dir.c_str(), 0700) == 0;
}

// The 1 is the slash before the file name, and the strict comparison leaves room for the
// terminating zero in sun_path.
bool fits_socket(const fs::path& dir) { return dir.native().size() + 1 + kRunNameMax < sizeof(sockaddr_un{}.sun_path); }

// A fixed hash, so every process with the same home path works out the same folder name.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// Uses XDG_RUNTIME_DIR when it is an absolute folder of this user and short enough, otherwise a
// private folder under /tmp. The result is empty when no private folder can be had.
fs::path short_run_folder(const fs::path& home) {
  fs::path base;
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x && fs::path(x).is_absolute()) {
    struct stat st {};
    if (::stat(x, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) base = x;
  }
  // The sample name is as long as the real one built below: "vantra-" plus 16 hex digits, 23
  // characters.
  if (base.empty() || !fits_socket(base / "vantra-0123456789abcdef")) {
    base = "/tmp/vantra-" + std::to_string(::geteuid());
    if (!private_folder(base)) return {};
  }
  char name[32];
  std::snprintf(name, sizeof name, "vantra-%016llx", static_cast<unsigned long long>(fnv1a(home.native())));
  const fs::path dir = base / name;
  return private_folder(dir) ? dir : fs::path();
}

}  // namespace

// Prefers "run" in the home folder. When that path is too long for a socket address, the short
// folder is used and "run" becomes a link to it. A failure to make the link is only logged, since
// callers work with the returned path.
fs::path run_folder() {
  const fs::path home = vantra_home();
  const fs::path run = home / "run";
  if (fits_socket(run)) {
    ::mkdir(run.c_str(), 0700);
    return run;
  }
  const fs::path dir = short_run_folder(home);
  if (dir.empty()) {
    OutputDebugStringA(("run folder: " + run.string() + " is too deep for sockets and no short folder is usable").c_str());
    return {};
  }
  std::error_code ec;
  if (fs::is_symlink(run, ec)) {
    // The link from an earlier run is already right; one that leads elsewhere is removed and made
    // anew.
    if (fs::read_symlink(run, ec) == dir) return dir;
    fs::remove(run, ec);
  } else if (fs::is_directory(run, ec)) {
    fs::remove(run, ec);  // only when empty; otherwise its files stay where they are
  }
  fs::create_directory_symlink(dir, run, ec);
  // Another process may have made the same link in the meantime, which is as good as making it
  // here.
  if (ec && !(fs::is_symlink(run) && fs::read_symlink(run, ec) == dir))
    OutputDebugStringA(("run folder: cannot link " + run.string() + " to " + dir.string()).c_str());
  return dir;
}

// Turns a Windows object name into a file path: "Global\Foo" with ".mutex" gives "Foo.mutex" in
// the run folder. Empty when nothing is left of the name or there is no run folder; callers must
// check for that.
std::string named_object_path(std::string_view name, std::string_view suffix) {
  for (std::string_view prefix : {"Global\\", "Local\\"})
    if (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
  if (name.empty()) return {};
  std::string safe;
  // Separators would lead into other folders and a zero byte would cut the path short, so "a/b"
  // becomes "a_b".
  for (char c : name) safe += (c == '/' || c == '\\' || c == 0) ? '_' : c;
  if (safe == "." || safe == "..") safe = "_" + safe;
  const auto dir = run_folder();
  if (dir.empty()) return {};
  return (dir / (safe + std::string(suffix))).string();
}

// Tries the lock without waiting and, once it has it, keeps it for the object's whole life. The
// file's existence means nothing; only the lock does.
NamedMutex::NamedMutex(std::string_view name) {
  const std::string path = named_object_path(name, ".mutex");
  if (path.empty()) return;
  const int fd = open_rw(path);
  if (fd < 0) return;
  if (lock(fd, LOCK_EX | LOCK_NB) == 0) {
    fd_ = fd;
  } else {
    // errno is read before close, which may overwrite it. EWOULDBLOCK means another descriptor
    // holds the lock; other errors are plain failures.
    already_existed_ = errno == EWOULDBLOCK;
    ::close(fd);
  }
}

NamedMutex::~NamedMutex() {
  if (fd_ >= 0) ::close(fd_);  // frees the lock
}

// Every user holds a shared lock on the data file while it has the mapping open; a creator is
// one that can take it exclusively, i.e. no other process has the mapping.
SharedMemory::SharedMemory(std::string_view name, size_t size) {
  const std::string path = named_object_path(name, ".shm");
  if (path.empty() || size == 0) return;
  // Held until the constructor returns, so nobody else can judge or resize the file between the
  // exclusive try, the resize and the change to a shared lock.
  GuardLock guard(path + ".lock");
  if (!guard.ok()) return;
  fd_ = open_rw(path);
  if (fd_ < 0) return;
  bool ok;
  if (lock(fd_, LOCK_EX | LOCK_NB) == 0) {
    // First user: whatever a dead process left behind is discarded.
    ok = ::ftruncate(fd_, 0) == 0 && ::ftruncate(fd_, static_cast<off_t>(size)) == 0;
    // Going from exclusive to shared is not atomic with flock; the guard keeps other openers out
    // of that gap.
    lock(fd_, LOCK_SH);
  } else {
    already_existed_ = true;
    lock(fd_, LOCK_SH);
    struct stat st {};
    ok = ::fstat(fd_, &st) == 0;
    // The file may grow but is not cut, because others have it mapped and would fault on pages
    // past a new end.
    if (ok && static_cast<size_t>(st.st_size) < size) ok = ::ftruncate(fd_, static_cast<off_t>(size)) == 0;
  }
  if (ok) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p != MAP_FAILED) {
      data_ = p;
      size_ = size;
    }
  }
  if (!data_) {
    ::close(fd_);
    fd_ = -1;
  }
}

SharedMemory::~SharedMemory() {
  if (data_) ::munmap(data_, size_);
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace win

using namespace win::detail;

namespace {
class MutexObject final : public Object {
 public:
  static constexpr ObjectKind kKind = ObjectKind::kMutex;
  ObjectKind kind() const override { return kKind; }
  explicit MutexObject(std::string_view name) : mutex(name) {}
  win::NamedMutex mutex;
};

class MappingObject final : public Object {
 public:
  static constexpr ObjectKind kKind = ObjectKind::kMapping;
  ObjectKind kind() const override { return kKind; }
  std::shared_ptr<win::SharedMemory> memory;
};

// Mapped views by address, each with a reference to its memory and a count of how often it was
// mapped. The reference keeps the memory mapped after the mapping's handle is closed.
struct Views {
  std::mutex m;
  std::map<const void*, std::pair<std::shared_ptr<win::SharedMemory>, int>> views;
};
Views& views() {
  static auto* v = new Views;
  return *v;
}

// True when some process has the mapping `name` open.
bool mapping_in_use(const std::string& path) {
  GuardLock guard(path + ".lock");
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = lock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return !free;
}
}  // namespace

HANDLE CreateMutex(LPVOID, BOOL, const char* name) {
  if (!name || !*name) {
    SetLastError(ERROR_NOT_SUPPORTED);  // only single-instance (named) mutexes are used
    return nullptr;
  }
  auto obj = std::make_shared<MutexObject>(name);
  if (!obj->mutex.valid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const bool existed = obj->mutex.already_existed();
  HANDLE h = add_handle(std::move(obj));
  // Set on success too, because callers tell a first instance from a second one by this code while
  // the handle is valid in both cases.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE CreateFileMapping(HANDLE file, LPVOID, DWORD, DWORD size_high, DWORD size_low, const char* name) {
  const uint64_t size = (uint64_t{size_high} << 32) | size_low;
  // Only named memory without a file behind it is offered.
  if (file != INVALID_HANDLE_VALUE || !name || !*name || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto obj = std::make_shared<MappingObject>();
  obj->memory = std::make_shared<win::SharedMemory>(name, static_cast<size_t>(size));
  if (!obj->memory->valid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const bool existed = obj->memory->already_existed();
  HANDLE h = add_handle(std::move(obj));
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE OpenFileMapping(DWORD, BOOL, const char* name) {
  const std::string path = name ? win::named_object_path(name, ".shm") : std::string();
  struct stat st {};
  // A data file left by dead processes does not count as a mapping, so a file that exists is not
  // enough; someone must hold its lock.
  if (path.empty() || !mapping_in_use(path) || ::stat(path.c_str(), &st) != 0 || st.st_size == 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(st.st_size), name);
}

void* MapViewOfFile(HANDLE mapping, DWORD, DWORD offset_high, DWORD offset_low, SIZE_T bytes) {
  auto m = find_as<MappingObject>(mapping);
  const uint64_t offset = (uint64_t{offset_high} << 32) | offset_low;
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Subtracting after the first test avoids overflow. With size 4096 and offset 4000, 96 bytes are
  // left, so a request for 100 is refused.
  if (offset > m->memory->size() || bytes > m->memory->size() - offset) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // No new mmap is made: the view is a pointer into the one mapping, so the same offset gives the
  // same address and raises its count.
  void* view = static_cast<char*>(m->memory->data()) + offset;
  Views& v = views();
  std::lock_guard g(v.m);
  auto& entry = v.views[view];
  entry.first = m->memory;
  ++entry.second;
  return view;
}

BOOL UnmapViewOfFile(const void* view) {
  // Declared before the lock guard because locals are destroyed in reverse order.
  std::shared_ptr<win::SharedMemory> last;  // released outside the lock
  Views& v = views();
  std::lock_guard g(v.m);
  auto it = v.views.find(view);
  if (it == v.views.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (--it->second.second == 0) {
    last = std::move(it->second.first);
    v.views.erase(it);
  }
  return TRUE;
}

// ---- Slot owners ----

namespace {

constexpr off_t kSlotEntry = 8;  // u32 holder process, u32 reserved

// The table's lock: one thread of this process at a time, and one process at a time.
struct TableLock {
  static std::mutex& local() {
    static auto* m = new std::mutex;
    return *m;
  }
  explicit TableLock(int fd) : g(local()), fd(fd) { lock(fd, LOCK_EX); }
  ~TableLock() { lock(fd, LOCK_UN); }
  std::lock_guard<std::mutex> g;
  int fd;
};

// Whether another open file description (this process's or another's) holds the slot's lock.
bool locked_elsewhere(int fd, size_t slot) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(slot) * kSlotEntry;
  fl.l_len = kSlotEntry;
  return ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

bool set_slot_lock(int fd, size_t slot, short type) {
  // Zeroed because open file description locks require l_pid to be 0.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(slot) * kSlotEntry;
  fl.l_len = kSlotEntry;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Little-endian; a short or failed read counts as no holder.
uint32_t read_holder(int fd, size_t slot) {
  uint8_t b[4] = {};
  if (::pread(fd, b, 4, static_cast<off_t>(slot) * kSlotEntry) != 4) return 0;
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

bool write_holder(int fd, size_t slot, uint32_t pid) {
  const uint8_t b[4] = {static_cast<uint8_t>(pid), static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(pid >> 16),
                        static_cast<uint8_t>(pid >> 24)};
  return ::pwrite(fd, b, 4, static_cast<off_t>(slot) * kSlotEntry) == 4;
}

}  // namespace

namespace win {

SlotOwners::SlotOwners(std::string_view block_name, size_t slots) : slots_(slots), mine_(slots, false) {
  const std::string path = named_object_path(block_name, ".owners");
  if (path.empty() || slots == 0) return;
  fd_ = open_rw(path);
  if (fd_ < 0) return;
  TableLock g(fd_);
  struct stat st {};
  // The table only grows, so a process asking for fewer slots leaves the others' entries alone.
  // Added bytes read as zero, meaning no holder.
  if (::fstat(fd_, &st) != 0 || st.st_size < static_cast<off_t>(slots) * kSlotEntry)
    if (::ftruncate(fd_, static_cast<off_t>(slots) * kSlotEntry) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
}

SlotOwners::~SlotOwners() {
  if (fd_ < 0) return;
  for (size_t i = 0; i < slots_; ++i)
    if (mine_[i]) release(i);
  ::close(fd_);
}

// Takes the slot's lock first and then records the process id, both under the table lock. Fails at
// once when the slot is held.
bool SlotOwners::claim(size_t slot) {
  if (fd_ < 0 || slot >= slots_ || mine_[slot]) return false;
  TableLock g(fd_);
  if (locked_elsewhere(fd_, slot) || !set_slot_lock(fd_, slot, F_WRLCK)) return false;
  mine_[slot] = write_holder(fd_, slot, GetCurrentProcessId());
  return mine_[slot];
}

void SlotOwners::release(size_t slot) {
  if (fd_ < 0 || slot >= slots_ || !mine_[slot]) return;
  TableLock g(fd_);
  // Cleared before unlocking: a process that died between the two steps in the other order would
  // leave an id without a lock, which reclaim_dead takes for a dead holder.
  write_holder(fd_, slot, 0);
  set_slot_lock(fd_, slot, F_UNLCK);
  mine_[slot] = false;
}

// An id without a lock means the holder ended without release, since the kernel drops a dead
// process's locks. The repair callback runs under the table lock and must not call claim, release
// or holder, which take it again.
std::vector<size_t> SlotOwners::reclaim_dead(const std::function<void(size_t)>& repair) {
  std::vector<size_t> out;
  if (fd_ < 0) return out;
  TableLock g(fd_);
  for (size_t i = 0; i < slots_; ++i) {
    if (mine_[i] || read_holder(fd_, i) == 0 || locked_elsewhere(fd_, i)) continue;
    // Repair comes before the id is cleared, so if this process dies midway the slot is still
    // found by the next call.
    if (repair) repair(i);
    write_holder(fd_, i, 0);
    out.push_back(i);
  }
  return out;
}

// A stored id counts only while the slot's lock is held, so a dead holder gives 0.
DWORD SlotOwners::holder(size_t slot) {
  if (fd_ < 0 || slot >= slots_) return 0;
  TableLock g(fd_);
  const uint32_t pid = read_holder(fd_, slot);
  return pid && (mine_[slot] || locked_elsewhere(fd_, slot)) ? pid : 0;
}

}  // namespace win
