// Driver file calls on the "\SystemRoot" namespace. Every name is walked part by part from an
// open descriptor of the root folder (openat with O_NOFOLLOW), so neither "..", nor a
// symbolic link, nor a rename meanwhile can lead a name out of that folder.
#include "ks/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"

namespace {

constexpr NTSTATUS STATUS_DISK_FULL = hr_from_u32(0xC000007F);
constexpr char kRoot[] = "\\systemroot\\";
constexpr ULONG GENERIC_ALL_ = 0x10000000;

// One open file. The flags are set before the handle is published and stay fixed; pos changes
// under m and is kept only for synchronous handles. The descriptor closes when the last shared
// reference goes.
struct KFile {
  int fd = -1;
  bool read = false, write = false, sync = false;
  int64_t pos = 0;
  std::mutex m;  // the file position
  ~KFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Guards the handle table only, not the files in it.
std::mutex g_m;
std::map<HANDLE, std::shared_ptr<KFile>> g_files;

// Returns a shared reference, so a close on another thread during a read or write cannot close the
// descriptor under it: the file lasts until that call returns.
std::shared_ptr<KFile> lookup(HANDLE h) {
  std::lock_guard g(g_m);
  auto it = g_files.find(h);
  return it == g_files.end() ? nullptr : it->second;
}

void check_passive(const char* what) {
  if (ks::current_irql() > PASSIVE_LEVEL) ks::report_violation(std::string(what) + " above PASSIVE_LEVEL");
}

// A descriptor closed with its scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Takes ownership of f after closing the old descriptor, so f must not be the one already held.
  void reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

// Refuses what could make one part mean more than a single entry of its folder: an empty part, the
// dot names and a slash, which openat would take as a separator. The control character test comes
// first and also keeps 0 away from strchr, which would match the terminator.
bool part_valid(const std::string& p) {
  if (p.empty() || p.size() > kMaxFileNamePart || p == "." || p == "..") return false;
  for (unsigned char c : p)
    if (c < 0x20 || std::strchr(":/*?\"<>|", c)) return false;
  return true;
}

// The entry of `dir` named `part`, matched without regard to case when asked and not there
// as spelt; `part` unchanged when none matches.
std::string find_entry(int dir, const std::string& part, bool caseless) {
  struct stat st;
  if (!caseless || fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return part;
  // Opens the folder anew instead of using dup, as a duplicate would share its read offset with
  // dir. Once fdopendir succeeds the stream owns this descriptor and closedir closes it.
  const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return part;
  DIR* d = fdopendir(copy);
  if (!d) {
    ::close(copy);
    return part;
  }
  std::string found = part;
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, part.c_str()) == 0) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

// Walks `name` to the folder that holds its last part: `dir` is that folder, `leaf` the
// last part as found on disk.
NTSTATUS walk(const char* name, bool caseless, Fd* dir, std::string* leaf) {
  if (!name) return STATUS_INVALID_PARAMETER;
  // Looks at no more than one character past the limit, enough to tell a name that is too long
  // without reading on.
  const size_t n = strnlen(name, kMaxFileName + 1);
  if (n > kMaxFileName) return STATUS_OBJECT_NAME_INVALID;
  const std::string full(name, n);
  const size_t rootLen = sizeof kRoot - 1;
  if (full.size() < rootLen || strncasecmp(full.c_str(), kRoot, rootLen) != 0) return STATUS_OBJECT_PATH_NOT_FOUND;
  std::vector<std::string> parts;
  size_t start = rootLen;
  // "\SystemRoot\temp\a.bin" gives "temp" and "a.bin". A doubled or trailing backslash gives an
  // empty part, which the check below refuses, so the bare root is no valid file name either.
  while (true) {
    const size_t cut = full.find('\\', start);
    parts.push_back(full.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  // All parts are checked before the first folder is opened, so a bad last part fails the same way
  // whether or not its folders exist.
  for (const auto& p : parts)
    if (!part_valid(p)) return STATUS_OBJECT_NAME_INVALID;
  dir->reset(::open(ks::system_root_folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir->fd < 0) return STATUS_OBJECT_PATH_NOT_FOUND;
  // Stops before the last part, which may not exist yet and is left to the caller. Each folder is
  // opened relative to the one held, and only then is the previous one closed.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string actual = find_entry(dir->fd, parts[i], caseless);
    struct stat st;
    if (fstatat(dir->fd, actual.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return STATUS_OBJECT_PATH_NOT_FOUND;
    if (S_ISLNK(st.st_mode)) return STATUS_ACCESS_DENIED;
    if (!S_ISDIR(st.st_mode)) return STATUS_OBJECT_PATH_NOT_FOUND;
    // O_NOFOLLOW is needed despite the link check above: the entry may be swapped for a link
    // between the two calls, and the open then fails.
    const int next = ::openat(dir->fd, actual.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return errno == ELOOP ? STATUS_ACCESS_DENIED : STATUS_OBJECT_PATH_NOT_FOUND;
    dir->reset(next);
  }
  *leaf = find_entry(dir->fd, parts.back(), caseless);
  return STATUS_SUCCESS;
}

NTSTATUS from_errno(int e) {
  switch (e) {
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case ELOOP:
    case EACCES:
    case EPERM:
    case EROFS: return STATUS_ACCESS_DENIED;
    case EISDIR: return STATUS_FILE_IS_A_DIRECTORY;
    case ENOSPC: return STATUS_DISK_FULL;
    case ENAMETOOLONG: return STATUS_OBJECT_NAME_INVALID;
    default: return STATUS_UNSUCCESSFUL;
  }
}

// The position a read or write starts at; false when the handle has none to offer.
bool start_at(KFile& f, const LARGE_INTEGER* byteOffset, int64_t* at) {
  constexpr LONGLONG kUsePosition = -2;
  if (!byteOffset || byteOffset->QuadPart == kUsePosition) {
    if (!f.sync) return false;
    *at = f.pos;
    return true;
  }
  if (byteOffset->QuadPart < 0) return false;
  *at = byteOffset->QuadPart;
  return true;
}

}  // namespace

namespace ks {
std::filesystem::path system_root_folder() {
  std::filesystem::path p = win::map_windows_folder("C:\\Windows");
  std::error_code ec;
  // The error is dropped on purpose of the ec overload, which does not throw; if the folder is
  // still missing, walk fails to open it and reports the path as not found.
  std::filesystem::create_directories(p, ec);
  return p;
}
}  // namespace ks

NTSTATUS ZwCreateFile(HANDLE* file, ULONG access, const char* name, ULONG objectAttributes, IO_STATUS_BLOCK* iosb,
                      const LARGE_INTEGER*, ULONG, ULONG, ULONG disposition, ULONG createOptions, void*, ULONG) {
  check_passive("ZwCreateFile");
  if (!file || !iosb || disposition > FILE_OVERWRITE_IF) return STATUS_INVALID_PARAMETER;
  *file = nullptr;
  // Folder handles are not offered.
  if (createOptions & FILE_DIRECTORY_FILE) return STATUS_INVALID_PARAMETER;
  Fd dir;
  std::string leaf;
  NTSTATUS st = walk(name, (objectAttributes & OBJ_CASE_INSENSITIVE) != 0, &dir, &leaf);
  if (!NT_SUCCESS(st)) {
    iosb->Status = st;
    return st;
  }
  const bool all = access & GENERIC_ALL_;
  const bool read = all || (access & (GENERIC_READ | FILE_READ_DATA));
  const bool write = all || (access & (GENERIC_WRITE | FILE_WRITE_DATA));
  const bool append = access & FILE_APPEND_DATA;
  struct stat sb;
  // Looks at the entry itself, not at a link's target, so that links are refused below instead of
  // followed.
  const bool exists = fstatat(dir.fd, leaf.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISLNK(sb.st_mode)) st = STATUS_ACCESS_DENIED;
  else if (exists && S_ISDIR(sb.st_mode)) st = STATUS_FILE_IS_A_DIRECTORY;
  else if (exists && !S_ISREG(sb.st_mode)) st = STATUS_ACCESS_DENIED;  // no devices or pipes
  else if (exists && disposition == FILE_CREATE) st = STATUS_OBJECT_NAME_COLLISION;
  else if (!exists && (disposition == FILE_OPEN || disposition == FILE_OVERWRITE)) st = STATUS_OBJECT_NAME_NOT_FOUND;
  if (!NT_SUCCESS(st)) {
    iosb->Status = st;
    return st;
  }
  const bool truncate = exists && (disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE ||
                                   disposition == FILE_OVERWRITE_IF);
  // O_NONBLOCK keeps the open from hanging if a pipe has taken the file's place since the check.
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  // Truncating needs a writable descriptor even if the caller asked only to read. What the handle
  // may do is still decided by the read and write flags of KFile.
  if ((write || append || truncate) && read) flags |= O_RDWR;
  else if (write || append || truncate) flags |= O_WRONLY;
  else flags |= O_RDONLY;
  // On Linux, pwrite to an O_APPEND descriptor adds to the end whatever the offset, so a handle
  // with append access alone cannot overwrite existing data.
  if (append && !write) flags |= O_APPEND;
  if (truncate) flags |= O_TRUNC;
  // O_EXCL makes the open fail if the name has appeared since the check, instead of opening
  // something unchecked.
  if (!exists) flags |= O_CREAT | O_EXCL;
  const int fd = ::openat(dir.fd, leaf.c_str(), flags, 0644);
  if (fd < 0) {
    st = from_errno(errno);
    iosb->Status = st;
    return st;
  }
  // Checks the file really opened, since the earlier check was by name and the entry may have
  // changed. Only then is O_NONBLOCK cleared.
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    iosb->Status = STATUS_ACCESS_DENIED;
    return STATUS_ACCESS_DENIED;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  auto f = std::make_shared<KFile>();
  f->fd = fd;
  f->read = read;
  f->write = write || append;
  f->sync = createOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT);
  // The handle is the object's address, unique while the table holds the file.
  HANDLE h = f.get();
  {
    std::lock_guard g(g_m);
    g_files[h] = f;
  }
  ks::register_handle(h, ObjectType::File, [h] {
    std::lock_guard g(g_m);
    g_files.erase(h);
  });
  *file = h;
  iosb->Status = STATUS_SUCCESS;
  // FILE_OVERWRITE_IF reports FILE_CREATED for a new file and FILE_OVERWRITTEN for an existing
  // one.
  iosb->Information = !exists ? FILE_CREATED
                      : disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED
                      : truncate ? FILE_OVERWRITTEN
                                 : FILE_OPENED;
  return STATUS_SUCCESS;
}

NTSTATUS ZwReadFile(HANDLE file, HANDLE event, void* apcRoutine, void*, IO_STATUS_BLOCK* iosb, void* buffer,
                    ULONG length, const LARGE_INTEGER* byteOffset, ULONG*) {
  check_passive("ZwReadFile");
  // Transfers finish before the call returns, so requests for an event or an APC are refused.
  if (!iosb || event || apcRoutine || (length && !buffer)) return STATUS_INVALID_PARAMETER;
  auto f = lookup(file);
  if (!f) return STATUS_INVALID_HANDLE;
  if (!f->read) return STATUS_ACCESS_DENIED;
  // Held for the whole transfer, so calls on one handle take turns and each starts where the last
  // one left the position.
  std::lock_guard g(f->m);
  int64_t at = 0;
  if (!start_at(*f, byteOffset, &at)) return STATUS_INVALID_PARAMETER;
  size_t done = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  // pread may return less than asked, so it is repeated until the buffer is full or the file ends.
  // From a 10-byte file, 8 bytes at offset 6 give 4 and success, leaving a synchronous handle at
  // 10; the next read there gives STATUS_END_OF_FILE.
  while (done < length) {
    const ssize_t r = ::pread(f->fd, out + done, length - done, off_t(at + int64_t(done)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return iosb->Status = from_errno(errno);
    if (r == 0) break;
    done += size_t(r);
  }
  iosb->Information = done;
  if (f->sync) f->pos = at + int64_t(done);
  iosb->Status = (done == 0 && length) ? STATUS_END_OF_FILE : STATUS_SUCCESS;
  return iosb->Status;
}

NTSTATUS ZwWriteFile(HANDLE file, HANDLE event, void* apcRoutine, void*, IO_STATUS_BLOCK* iosb, const void* buffer,
                     ULONG length, const LARGE_INTEGER* byteOffset, ULONG*) {
  check_passive("ZwWriteFile");
  if (!iosb || event || apcRoutine || (length && !buffer)) return STATUS_INVALID_PARAMETER;
  auto f = lookup(file);
  if (!f) return STATUS_INVALID_HANDLE;
  if (!f->write) return STATUS_ACCESS_DENIED;
  std::lock_guard g(f->m);
  constexpr LONGLONG kToEnd = -1;
  int64_t at = 0;
  struct stat sb;
  // An offset of -1 means the end of the file and works without a kept position, so asynchronous
  // handles can use it too.
  if (byteOffset && byteOffset->QuadPart == kToEnd) {
    if (fstat(f->fd, &sb) != 0) return iosb->Status = STATUS_UNSUCCESSFUL;
    at = sb.st_size;
  } else if (!start_at(*f, byteOffset, &at)) {
    return STATUS_INVALID_PARAMETER;
  }
  size_t done = 0;
  const auto* in = static_cast<const uint8_t*>(buffer);
  while (done < length) {
    const ssize_t w = ::pwrite(f->fd, in + done, length - done, off_t(at + int64_t(done)));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      // Tells the caller how many bytes were written before the error.
      iosb->Information = done;
      return iosb->Status = from_errno(errno);
    }
    done += size_t(w);
  }
  iosb->Information = done;
  if (f->sync) f->pos = at + int64_t(done);
  return iosb->Status = STATUS_SUCCESS;
}
