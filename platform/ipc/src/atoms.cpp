// Global atoms and registered message names, per user: two small tables in the run folder,
// each read, changed and written back under an exclusive lock on its file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "ipc/ipc.h"
#include "vantra/bits.h"
#include "win/debug.h"
#include "win/named.h"
#include "win/text.h"

namespace ipc {
namespace {

// First four bytes of a table file; a file that starts with anything else loads as an empty table.
constexpr uint32_t kTableMagic = 0x4D544156;  // "VATM"
constexpr WORD kFirstAtom = 0xC000;
constexpr size_t kMaxTableBytes = 64u << 20;

// Folds only the ASCII letters A to Z, so bytes of multi-byte characters must match exactly.
bool same_name(const std::string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// One table, locked for the life of the object.
class Table {
 public:
  explicit Table(const char* file) {
    const auto dir = win::run_folder();
    if (dir.empty()) return;
    path_ = (dir / file).string();
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    int r;
    do r = ::flock(fd_, LOCK_EX);
    while (r != 0 && errno == EINTR);
    // The size is read only after the lock is held, so it cannot be that of a table another
    // process is halfway through rewriting.
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || st.st_uid != ::geteuid() || static_cast<size_t>(st.st_size) > kMaxTableBytes) {
      OutputDebugStringA(("atoms: table " + path_ + " is not ours or too large; starting afresh").c_str());
      return;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    if (::pread(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return;
    // A file just made by O_CREAT has no magic number yet and simply means no entries.
    if (bytes.empty()) return;
    vantra::ByteReader in(bytes.data(), bytes.size());
    if (in.u32le() != kTableMagic) {
      OutputDebugStringA(("atoms: table " + path_ + " is unreadable; starting afresh").c_str());
      return;
    }
    while (!in.empty()) {
      AtomEntry e;
      e.atom = in.u16le();
      e.references = in.u32le();
      const size_t n = in.u16le();
      // The length is checked against the bytes left before the name is copied. Rejecting atoms
      // below kFirstAtom also keeps the index in free_atom() from going negative.
      if (!in.ok() || !in.has(n) || n == 0 || n > kMaxAtomName || e.atom < kFirstAtom) {
        OutputDebugStringA(("atoms: table " + path_ + " ends in a bad entry; the rest is dropped").c_str());
        break;
      }
      e.name.assign(reinterpret_cast<const char*>(in.cur()), n);
      in.skip(n);
      entries_.push_back(std::move(e));
    }
  }
  ~Table() {
    // Closing the descriptor also releases the lock, so changes must be saved before this.
    if (fd_ >= 0) ::close(fd_);
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::vector<AtomEntry>& entries() { return entries_; }

  // The pointer leads into entries_ and is invalid once an entry is added or erased.
  AtomEntry* find(std::string_view name) {
    for (auto& e : entries_)
      if (same_name(e.name, name)) return &e;
    return nullptr;
  }
  AtomEntry* find(WORD atom) {
    for (auto& e : entries_)
      if (e.atom == atom) return &e;
    return nullptr;
  }
  // The lowest free number; 0 when the table is full.
  WORD free_atom() {
    // 0x4000 slots cover 0xC000 to 0xFFFF, the highest WORD, so atom 0xC002 marks slot 2.
    std::vector<bool> used(0x4000);
    for (auto& e : entries_) used[e.atom - kFirstAtom] = true;
    for (size_t i = 0; i < used.size(); ++i)
      if (!used[i]) return static_cast<WORD>(kFirstAtom + i);
    return 0;
  }

  // Writes the little-endian layout the constructor reads: number, references, name length, name.
  // An entry named "abc" takes 2 + 4 + 2 + 3 = 11 bytes.
  bool save() {
    std::vector<uint8_t> out;
    auto put = [&](uint64_t v, int n) {
      for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(kTableMagic, 4);
    for (auto& e : entries_) {
      put(e.atom, 2);
      put(e.references, 4);
      put(e.name.size(), 2);
      out.insert(out.end(), e.name.begin(), e.name.end());
    }
    // Truncating first matters when the table shrinks: leftover bytes of the old one would be read
    // as further entries.
    return ::ftruncate(fd_, 0) == 0 && ::pwrite(fd_, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size());
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<AtomEntry> entries_;
};

// "#123" names the integer atom 123 (1..0xBFFF); 0 when `name` is no such form.
WORD integer_atom(std::string_view name) {
  // Six characters are enough for the largest form, "#49151", and keep v at 99999 or less, so it
  // cannot overflow.
  if (name.size() < 2 || name[0] != '#' || name.size() > 6) return 0;
  unsigned v = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // "#49152" and "#0" give 0 here, so add() stores them as ordinary names.
  return v > 0 && v < kFirstAtom ? static_cast<WORD>(v) : 0;
}

bool valid_name(const char* name) {
  const size_t n = name ? std::strlen(name) : 0;
  if (n == 0 || n > kMaxAtomName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

// With `counted` false, a name already in the table returns its number without a write, and its
// reference count stays at 1.
WORD add(const char* file, const char* name, bool counted) {
  if (!valid_name(name)) return 0;
  if (WORD v = integer_atom(name)) return v;
  Table t(file);
  if (!t.ok()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  if (AtomEntry* e = t.find(std::string_view(name))) {
    if (counted) {
      ++e->references;
      t.save();
    }
    return e->atom;
  }
  const WORD atom = t.free_atom();
  if (!atom) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  t.entries().push_back(AtomEntry{atom, 1, name});
  // A number that did not reach the file is not handed out, since other processes could not look
  // it up.
  if (!t.save()) {
    SetLastError(ERROR_WRITE_FAULT);
    return 0;
  }
  return atom;
}

constexpr const char* kAtomFile = "atoms.table";
constexpr const char* kMessageFile = "messages.table";

// The result is copied out before the destructor releases the lock.
std::vector<AtomEntry> list(const char* file) {
  Table t(file);
  return t.entries();
}

}  // namespace

std::vector<AtomEntry> ListAtoms() { return list(kAtomFile); }
std::vector<AtomEntry> ListRegisteredMessages() { return list(kMessageFile); }

}  // namespace ipc

ATOM GlobalAddAtom(const char* name) { return ipc::add(ipc::kAtomFile, name, true); }

ATOM GlobalFindAtom(const char* name) {
  if (!ipc::valid_name(name)) return 0;
  if (WORD v = ipc::integer_atom(name)) return v;
  ipc::Table t(ipc::kAtomFile);
  const ipc::AtomEntry* e = t.find(std::string_view(name));
  if (!e) SetLastError(ERROR_FILE_NOT_FOUND);
  return e ? e->atom : 0;
}

ATOM GlobalDeleteAtom(ATOM atom) {
  // Integer atoms are not stored or counted, so there is nothing to drop.
  if (atom < ipc::kFirstAtom) return 0;
  ipc::Table t(ipc::kAtomFile);
  if (ipc::AtomEntry* e = t.find(atom)) {
    if (--e->references == 0) std::erase_if(t.entries(), [atom](const ipc::AtomEntry& x) { return x.atom == atom; });
    t.save();
  } else {
    SetLastError(ERROR_INVALID_HANDLE);
  }
  return 0;
}

UINT GlobalGetAtomName(ATOM atom, char* buffer, int size) {
  if (!buffer || size <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string name;
  // Atom 0 takes the table branch, where no entry can have that number, and so fails as unknown.
  if (atom > 0 && atom < ipc::kFirstAtom) {
    name = "#" + std::to_string(atom);
  } else {
    ipc::Table t(ipc::kAtomFile);
    const ipc::AtomEntry* e = t.find(atom);
    if (!e) {
      buffer[0] = 0;
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    name = e->name;
  }
  return static_cast<UINT>(win::copy_field(buffer, static_cast<size_t>(size), name));
}

UINT RegisterWindowMessage(const char* name) { return ipc::add(ipc::kMessageFile, name, false); }
