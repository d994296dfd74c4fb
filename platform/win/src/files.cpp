/*
 * Implements Win32-style file, folder, search and volume calls on top of POSIX calls and
 * std::filesystem. CreateFile and FindFirstFile put an object behind a HANDLE; later calls look it
 * up by kind and hold a shared pointer while they work. Failures are reported through
 * SetLastError, mostly by translating errno, which has to be read before another call overwrites
 * it. Disk space and file system types come from replaceable seams. The helpers in namespace win
 * find standard folders, map drive paths into the home folder and take path strings apart.
 */
#include "win/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel.h"
#include "win/clock.h"
#include "win/seams.h"
#include "win/text.h"

namespace fs = std::filesystem;
using namespace win::detail;

namespace {

constexpr LONG ERROR_FILE_TOO_LARGE = 223;

// Codes without a case of their own become ERROR_INVALID_PARAMETER. ENOENT gives the plain answer
// here; fail_errno refines it through missing_error when it has a path.
DWORD error_from_errno(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOSPC: return ERROR_DISK_FULL;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_INVALID_PARAMETER;
  }
}

// ENOENT means "file" or "path" not found depending on whether the folder exists.
DWORD missing_error(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  std::error_code ec;
  // For "logs/a.txt" without a logs folder this answers ERROR_PATH_NOT_FOUND. With the folder
  // present, or for a bare "a.txt" that has no parent part, the answer is ERROR_FILE_NOT_FOUND.
  if (!parent.empty() && !fs::is_directory(parent, ec)) return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

BOOL fail_errno(const std::string& path = {}) {
  // Saved first because missing_error touches the file system and may change errno. The constant
  // FALSE result lets a BOOL function fail in one statement.
  const int e = errno;
  SetLastError(e == ENOENT && !path.empty() ? missing_error(path) : error_from_errno(e));
  return FALSE;
}

// Owns the descriptor and closes it when the last shared pointer goes. A call that has already
// looked the object up keeps the descriptor open even if the handle is removed meanwhile.
class FileObject final : public Object {
 public:
  static constexpr ObjectKind kKind = ObjectKind::kFile;
  ObjectKind kind() const override { return kKind; }
  explicit FileObject(int fd) : fd(fd) {}
  ~FileObject() override { ::close(fd); }
  const int fd;
};

// A search is a snapshot: FindFirstFile fills entries once, and next is the index of the entry
// FindNextFile hands out. Files created later do not appear.
struct FindObject final : public Object {
  static constexpr ObjectKind kKind = ObjectKind::kFind;
  ObjectKind kind() const override { return kKind; }
  std::vector<WIN32_FIND_DATA> entries;
  size_t next = 0;
};

// Also null for a live handle of another kind, such as a search. The last error is set by then, so
// callers simply return.
std::shared_ptr<FileObject> file_of(HANDLE h) {
  auto f = find_as<FileObject>(h);
  if (!f) SetLastError(ERROR_INVALID_HANDLE);
  return f;
}

FILETIME filetime_of(const timespec& ts) {
  // FILETIME counts ticks of 100 ns, so the division drops the remainder: 1550 ns adds 15 ticks.
  return win::to_filetime(win::kFiletimeUnixEpoch + static_cast<int64_t>(ts.tv_sec) * UNITS + ts.tv_nsec / 100);
}

void fill_find_data(const std::string& name, const struct stat& st, WIN32_FIND_DATA* d) {
  std::memset(d, 0, sizeof *d);
  d->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  if (!(st.st_mode & S_IWUSR)) d->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
  d->ftCreationTime = filetime_of(st.st_ctim);
  d->ftLastAccessTime = filetime_of(st.st_atim);
  d->ftLastWriteTime = filetime_of(st.st_mtim);
  // Directories report size 0. The 64-bit size is split over two fields: 5 GiB, 0x140000000, gives
  // high 1 and low 0x40000000.
  const uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  d->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d->nFileSizeLow = static_cast<DWORD>(size);
  win::copy_field(d->cFileName, name);
}

bool is_sep(char c) { return c == '\\' || c == '/'; }

// Length of the UTF-8 character starting at s[i].
size_t char_len(std::string_view s, size_t i) {
  // Continuation bytes have the form 10xxxxxx, so counting stops at the first byte that does not:
  // "é" gives 2, "e" gives 1. The index must lie inside the string.
  size_t n = 1;
  while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
  return n;
}

// Folds ASCII letters only. Bytes of longer UTF-8 characters pass unchanged, so "É" and "é" stay
// different.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The original's wildcards: "*" any run, "?" one character, everything else literal (also
// "[" and "\"), letters compared without regard to case.
bool wildcard_match(std::string_view pat, std::string_view name) {
  // Remembers the last "*" and where its run ends (resume). On a mismatch the run grows by one
  // whole character and matching restarts after the star. "*b" against "abb" first fails on "a",
  // then takes "b" too early, grows the run to "ab" and matches the last "b". Only the latest star
  // needs retrying, so no recursion is needed.
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pat.size() && pat[p] == '?') {
      ++p;
      n += char_len(name, n);
    } else if (p < pat.size() && fold(pat[p]) == fold(name[n])) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      resume += char_len(name, resume);
      n = resume;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

}  // namespace

// The unnamed parameters are ignored. Access without a read or write bit opens the file read-only.
HANDLE CreateFile(const std::string& path, DWORD access, DWORD, LPVOID, DWORD disposition, DWORD, HANDLE) {
  int flags = O_CLOEXEC;
  const bool rd = access & GENERIC_READ;
  const bool wr = access & (GENERIC_WRITE | FILE_APPEND_DATA);
  flags |= rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
  // Append access alone makes the kernel put each write at the end of the file. Together with
  // GENERIC_WRITE, writes follow the file position instead.
  if ((access & FILE_APPEND_DATA) && !(access & GENERIC_WRITE)) flags |= O_APPEND;
  bool existed = false;
  int fd = -1;
  switch (disposition) {
    case CREATE_NEW: fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666); break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS: {
      // Whether the file existed is told by an exclusive create, without a race.
      const int again = disposition == CREATE_ALWAYS ? O_TRUNC : 0;
      // Each try creates exclusively, then opens what is there. If the file vanishes between the
      // two opens, the loop goes round again; three tries bound it when others keep creating and
      // removing the file.
      for (int tries = 0; fd < 0 && tries < 3; ++tries) {
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0 || errno != EEXIST) break;
        fd = ::open(path.c_str(), flags | again);
        existed = fd >= 0;
        if (fd < 0 && errno != ENOENT) break;  // ENOENT: removed meanwhile, try again
      }
      break;
    }
    case OPEN_EXISTING: fd = ::open(path.c_str(), flags); break;
    case TRUNCATE_EXISTING: fd = ::open(path.c_str(), flags | O_TRUNC); break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  if (fd < 0) {
    // Only CREATE_NEW is meant to refuse an existing file, and it reports ERROR_FILE_EXISTS, not
    // the ERROR_ALREADY_EXISTS that error_from_errno would give.
    if (errno == EEXIST) {
      SetLastError(ERROR_FILE_EXISTS);
    } else {
      fail_errno(path);
    }
    return INVALID_HANDLE_VALUE;
  }
  struct stat st {};
  // A read-only open of a directory succeeds on Linux, so directories are turned away here. No
  // FileObject owns the descriptor yet, hence the explicit close.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // The last error carries news on success too: ERROR_ALREADY_EXISTS tells a CREATE_ALWAYS or
  // OPEN_ALWAYS caller that the file was there before.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return add_handle(std::make_shared<FileObject>(fd));
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD to_read, DWORD* read, LPVOID) {
  if (read) *read = 0;
  auto f = file_of(file);
  if (!f) return FALSE;
  DWORD total = 0;
  auto* p = static_cast<char*>(buffer);
  // One read may return less than asked, as from a pipe, so the loop goes on until the request is
  // filled, the file ends or an error occurs. An interrupted read is repeated.
  while (total < to_read) {
    const ssize_t n = ::read(f->fd, p + total, to_read - total);
    if (n < 0 && errno == EINTR) continue;
    // The count stays 0 here, even if earlier rounds put bytes into the buffer.
    if (n < 0) return fail_errno();
    if (n == 0) break;  // end of file: success with fewer bytes
    total += static_cast<DWORD>(n);
  }
  if (read) *read = total;
  return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD to_write, DWORD* written, LPVOID) {
  if (written) *written = 0;
  auto f = file_of(file);
  if (!f) return FALSE;
  DWORD total = 0;
  const auto* p = static_cast<const char*>(buffer);
  while (total < to_write) {
    const ssize_t n = ::write(f->fd, p + total, to_write - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Unlike ReadFile, a failed write reports the bytes that did go out before the error, for
      // example when the disk fills halfway.
      if (written) *written = total;
      return fail_errno();
    }
    total += static_cast<DWORD>(n);
  }
  if (written) *written = total;
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* new_position, DWORD method) {
  auto f = file_of(file);
  if (!f) return FALSE;
  // A method other than the three known ones becomes -1 and is refused before the position moves.
  const int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const off_t pos = ::lseek(f->fd, static_cast<off_t>(distance.QuadPart), whence);
  if (pos < 0) {
    // The method is known to be valid here, so EINVAL from lseek means the resulting position
    // would be negative or out of range.
    SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : error_from_errno(errno));
    return FALSE;
  }
  if (new_position) new_position->QuadPart = pos;
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance_low, LONG* distance_high, DWORD method) {
  LARGE_INTEGER d;
  // With a high part, the low part counts as unsigned: high 1 and low 0 move 4294967296 bytes.
  // Without one, the low part keeps its sign, so -1 moves one byte back.
  d.QuadPart = distance_high ? static_cast<LONGLONG>((uint64_t(uint32_t(*distance_high)) << 32) | uint32_t(distance_low))
                             : distance_low;
  LARGE_INTEGER pos{};
  if (!SetFilePointerEx(file, d, &pos, method)) return INVALID_SET_FILE_POINTER;
  if (distance_high) *distance_high = pos.u.HighPart;
  SetLastError(ERROR_SUCCESS);  // a low part of 0xFFFFFFFF is then told apart from failure
  return pos.u.LowPart;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  auto f = file_of(file);
  if (!f) return FALSE;
  struct stat st {};
  if (::fstat(f->fd, &st) != 0) return fail_errno();
  if (size) size->QuadPart = st.st_size;
  return TRUE;
}

DWORD GetFileSize(HANDLE file, DWORD* size_high) {
  LARGE_INTEGER s{};
  if (!GetFileSizeEx(file, &s)) return INVALID_FILE_SIZE;
  if (size_high) *size_high = static_cast<DWORD>(s.u.HighPart);
  // A size whose low part is 0xFFFFFFFF equals INVALID_FILE_SIZE; the cleared error lets the
  // caller tell the two apart.
  SetLastError(ERROR_SUCCESS);
  return s.u.LowPart;
}

BOOL SetEndOfFile(HANDLE file) {
  auto f = file_of(file);
  if (!f) return FALSE;
  // The current position becomes the new length. At position 100 a 250-byte file is cut to 100
  // bytes, and a 40-byte file grows to 100 with zeros.
  const off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
  if (pos < 0 || ::ftruncate(f->fd, pos) != 0) return fail_errno();
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  auto f = file_of(file);
  if (!f) return FALSE;
  if (::fsync(f->fd) != 0) return fail_errno();
  return TRUE;
}

BOOL DeleteFile(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link to a directory can be deleted while a real
  // directory is refused. If lstat fails, unlink below supplies the error.
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (::unlink(path.c_str()) != 0) return fail_errno(path);
  return TRUE;
}

BOOL MoveFile(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE tests for the target and renames in one step, so an existing target is not
  // overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return TRUE;
  if (errno == EINVAL) {
    // The file system cannot refuse a replace by itself: a hard link can.
    struct stat st {};
    // Directories skip this way because they cannot be hard-linked.
    if (::lstat(from.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return TRUE;
      }
      // These three codes mean that a link cannot be made here, so the plain rename gets its turn.
      // Others are final, such as EEXIST for a taken target name.
      if (errno != EPERM && errno != ENOTSUP && errno != EXDEV) return fail_errno(to);
    }
    // Needed because plain rename replaces an existing target file without complaint.
    if (::lstat(to.c_str(), &st) == 0) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return FALSE;
    }
    if (::rename(from.c_str(), to.c_str()) == 0) return TRUE;
  }
  // errno comes from the last rename tried, either renameat2 or the fallback. Every path in this
  // block returns, so the check after it still sees that value.
  if (errno == EXDEV) {
    // Another volume: copy, then remove the source.
    std::error_code ec;
    // Only single files are copied across volumes; a directory tree is refused.
    if (fs::is_directory(from, ec)) {
      SetLastError(ERROR_NOT_SAME_DEVICE);
      return FALSE;
    }
    if (fs::exists(to, ec)) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return FALSE;
    }
    if (!fs::copy_file(from, to, fs::copy_options::none, ec)) {
      fs::remove(to, ec);
      SetLastError(ERROR_WRITE_FAULT);
      return FALSE;
    }
    fs::remove(from, ec);
    return TRUE;
  }
  if (errno == EEXIST || errno == ENOTEMPTY) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  return fail_errno(from);
}

BOOL CreateDirectory(const std::string& path, LPVOID) {
  if (::mkdir(path.c_str(), 0777) != 0) {
    // For mkdir, ENOENT concerns the folders leading to the new one, so it is reported as a path
    // error directly.
    if (errno == ENOENT) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return FALSE;
    }
    return fail_errno(path);
  }
  return TRUE;
}

BOOL RemoveDirectory(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return fail_errno(path);
  return TRUE;
}

DWORD GetFileAttributes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    fail_errno(path);
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  // Asks whether this process may write, whereas fill_find_data looks at the owner's write bit.
  // The two can differ for a file owned by another user.
  if (::access(path.c_str(), W_OK) != 0) a |= FILE_ATTRIBUTE_READONLY;
  return a;
}

HANDLE FindFirstFile(const std::string& pattern, WIN32_FIND_DATA* data) {
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const size_t slash = pattern.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : pattern.substr(0, slash);
  std::string mask = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  // As on Windows, "*.*" also covers names without a dot, which a literal match would miss.
  if (mask == "*.*") mask = "*";
  auto obj = std::make_shared<FindObject>();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    SetLastError(ec.value() == ENOENT || ec.value() == ENOTDIR ? ERROR_PATH_NOT_FOUND : error_from_errno(ec.value()));
    return INVALID_HANDLE_VALUE;
  }
  std::vector<std::string> names;
  for (const auto& e : it) {
    const std::string name = e.path().filename().string();
    if (wildcard_match(mask, name)) names.push_back(name);
  }
  // Directory order is unspecified, so sorting makes results repeatable. The order is by byte
  // value, with "Z" before "a".
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    struct stat st {};
    // The entry may have vanished since it was listed, or be a link without a target; it is left
    // out.
    if (::stat((dir + "/" + name).c_str(), &st) != 0) continue;
    WIN32_FIND_DATA d;
    fill_find_data(name, st, &d);
    obj->entries.push_back(d);
  }
  if (obj->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *data = obj->entries[0];
  // Entry 0 has just been handed to the caller, so FindNextFile starts with the second one.
  obj->next = 1;
  return add_handle(std::move(obj));
}

BOOL FindNextFile(HANDLE find, WIN32_FIND_DATA* data) {
  auto f = find_as<FindObject>(find);
  if (!f || !data) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Running out is reported as ERROR_NO_MORE_FILES, which separates the normal end from a bad
  // handle. Further calls give the same answer.
  if (f->next >= f->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *data = f->entries[f->next++];
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  // The kind check keeps this call from removing a file handle passed by mistake.
  if (!find_as<FindObject>(find)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  remove_handle(find);
  return TRUE;
}

BOOL GetDiskFreeSpaceEx(const std::string& path, ULARGE_INTEGER* available_to_caller, ULARGE_INTEGER* total,
                        ULARGE_INTEGER* total_free) {
  const auto space = win::seams::disk_space()(path);
  if (!space) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (available_to_caller) available_to_caller->QuadPart = space->available_to_caller;
  if (total) total->QuadPart = space->total;
  if (total_free) total_free->QuadPart = space->free;
  return TRUE;
}

BOOL GetVolumeInformation(const std::string& path, char* volume_name, DWORD volume_name_size, DWORD* serial,
                          DWORD* max_component_length, DWORD* fs_flags, char* fs_name, DWORD fs_name_size) {
  const auto fsys = win::volume_file_system(path);
  if (!fsys) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (volume_name && volume_name_size) volume_name[0] = 0;
  if (serial) *serial = 0;
  if (max_component_length) *max_component_length = 255;
  if (fs_flags) *fs_flags = 0;
  if (fs_name && fs_name_size) {
    // The name needs room for its terminator, so "NTFS" takes a buffer of at least 5. The outputs
    // above are already written when this fails.
    if (fs_name_size <= fsys->name.size()) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    win::copy_field(fs_name, fs_name_size, fsys->name);
  }
  return TRUE;
}

DWORD GetTempPath(DWORD size, char* buffer) {
  const std::string t = win::temp_path();
  // A short buffer is left untouched and the needed size, terminator included, is returned. For
  // "/tmp/" that is 6, while success returns 5, so a result above the given size means failure.
  if (!buffer || size <= t.size()) return static_cast<DWORD>(t.size() + 1);
  std::memcpy(buffer, t.c_str(), t.size() + 1);
  return static_cast<DWORD>(t.size());
}

namespace win {

VolumeFileSystem file_system_from_type(std::string_view linux_type) {
  // Whatever is not FAT is presented as NTFS, with the large file limit.
  if (linux_type == "vfat" || linux_type == "msdos") return {"FAT32", kFat32MaxFileSize};
  return {"NTFS", kLargeMaxFileSize};
}

std::optional<VolumeFileSystem> volume_file_system(const std::string& path) {
  const std::string type = seams::file_system_type()(path);
  // An empty type means no answer for the path; GetVolumeInformation turns this into
  // ERROR_PATH_NOT_FOUND.
  if (type.empty()) return std::nullopt;
  return file_system_from_type(type);
}

std::string volume_root(const std::string& path) {
  std::error_code ec;
  // The path need not exist yet: the loop below climbs to the nearest ancestor that does.
  fs::path p = fs::absolute(path, ec);
  while (!p.empty() && !fs::exists(p, ec) && p != p.root_path()) p = p.parent_path();
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "/";
  // Climbs while the parent is on the same device. For "/mnt/usb/a" with a volume mounted at
  // "/mnt/usb", the device changes at "/mnt", so the answer is "/mnt/usb".
  while (p != p.root_path()) {
    struct stat up {};
    if (::stat(p.parent_path().c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    p = p.parent_path();
  }
  return p.string();
}

std::string temp_path() {
  const char* t = std::getenv("TMPDIR");
  // An empty variable counts as unset, which also keeps s.back() below valid.
  std::string s = t && *t ? t : "/tmp";
  if (s.back() != '/') s += '/';
  return s;
}

fs::path vantra_home() {
  fs::path home;
  // The first variable that is set and not empty wins. VANTRA_HOME is used as it stands, while the
  // other two get a subfolder.
  if (const char* v = std::getenv("VANTRA_HOME"); v && *v) {
    home = v;
  } else if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
    home = fs::path(x) / "vantra";
  } else {
    const char* h = std::getenv("HOME");
    home = fs::path(h && *h ? h : "/tmp") / ".local/share/vantra";
  }
  std::error_code ec;
  // Creation errors are dropped, so the returned folder may be missing and callers find out when
  // they use it.
  fs::create_directories(home, ec);
  return home;
}

fs::path map_windows_folder(std::string_view p) {
  const bool drive = p.size() >= 2 && p[1] == ':' &&
                     ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
  // Paths without a drive letter are returned unchanged.
  if (!drive) return fs::path(std::string(p));
  fs::path out = vantra_home();
  std::string_view rest = p.substr(2);
  while (!rest.empty()) {
    size_t n = 0;
    while (n < rest.size() && !is_sep(rest[n])) ++n;
    const std::string_view part = rest.substr(0, n);
    // The drive letter is dropped, so "C:\Data\x" and "D:\Data\x" both become Data/x under the
    // home folder. Skipping ".." keeps the joined path below that folder; it is not resolved, so
    // "C:\a\..\b" gives a/b.
    if (!part.empty() && part != "." && part != "..") out /= std::string(part);
    // The last part has no separator after it, and remove_prefix must not go past the end.
    rest.remove_prefix(std::min(n + 1, rest.size()));
  }
  return out;
}

namespace path {
namespace {
size_t last_sep(std::string_view p) {
  for (size_t i = p.size(); i-- > 0;)
    if (is_sep(p[i])) return i;
  return std::string_view::npos;
}
// Position of the extension's "." within the last part, or npos.
size_t ext_dot(std::string_view p) {
  const size_t sep = last_sep(p);
  const size_t dot = p.rfind('.');
  // A dot in a folder name does not count: "v1.2\readme" has no extension. A leading dot does, so
  // ".profile" has the extension "profile".
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return std::string_view::npos;
  return dot;
}
}  // namespace

std::string_view directory(std::string_view p) {
  const size_t s = last_sep(p);
  // The result is a view into the argument, valid only as long as its text. "/x" gives an empty
  // result, as does a name without a folder.
  return s == std::string_view::npos ? std::string_view{} : p.substr(0, s);
}
std::string_view file_name(std::string_view p) {
  const size_t s = last_sep(p);
  return s == std::string_view::npos ? p : p.substr(s + 1);
}
std::string_view extension(std::string_view p) {
  const size_t d = ext_dot(p);
  return d == std::string_view::npos ? std::string_view{} : p.substr(d + 1);
}
std::string_view without_extension(std::string_view p) {
  const size_t d = ext_dot(p);
  return d == std::string_view::npos ? p : p.substr(0, d);
}
std::optional<std::string> replace_extension(std::string_view p, std::string_view ext) {
  const size_t d = ext_dot(p);
  if (d == std::string_view::npos) return std::nullopt;
  // The dot is kept, so ext comes without one: "a/b.wav" with "mp3" gives "a/b.mp3".
  return std::string(p.substr(0, d + 1)) + std::string(ext);
}
std::optional<std::string> insert_before_extension(std::string_view p, std::string_view text) {
  const size_t d = ext_dot(p);
  if (d == std::string_view::npos) return std::nullopt;
  // "a/b.wav" with "_1" gives "a/b_1.wav". Without an extension there is no place to insert, hence
  // nullopt above.
  return std::string(p.substr(0, d)) + std::string(text) + std::string(p.substr(d));
}
}  // namespace path

}  // namespace win
