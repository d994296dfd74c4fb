/*
 * Finds, measures, names and deletes recordings, each being either one file or a run of parts with
 * three-digit numbers. ExtractFileBase strips the extension and Part adds number and extension, so
 * both sides must agree on the record extension passed in. Deletion first asks IsInsideFolder
 * about the target path.
 */
#include "shell/record_files.h"

#include <cstdio>
#include <system_error>

#include "win/files.h"
#include "win/seams.h"

namespace vantra::shell {

namespace fs = std::filesystem;

fs::path RecordFolder() { return win::map_windows_folder("C:\\LumacastRecord"); }

// Compares whole path components, so C:\Rec2 does not count as inside C:\Rec. The folder itself is
// not inside either.
bool IsInsideFolder(const fs::path& p, const fs::path& folder) {
  std::error_code ec;
  const fs::path a = fs::weakly_canonical(fs::absolute(p, ec), ec);
  const fs::path b = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec || b.empty()) return false;
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;  // trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return ai != a.end();
}

namespace {
bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
// Number 7 with base "show" and ".mpg" gives "show007.mpg".
std::string Part(const std::string& base, int i, std::string_view ext) {
  char num[16];
  std::snprintf(num, sizeof num, "%.3d", i);
  return base + num + std::string(ext);
}
}  // namespace

std::string ExtractFileBase(const std::string& name) {
  const fs::path p(name);
  return p.has_extension() ? (p.parent_path() / p.stem()).string() : name;
}

bool RecordFileExists(const std::string& name, std::string_view recordExt) {
  return IsFile(name) || IsFile(Part(ExtractFileBase(name), 0, recordExt));
}

int DeleteRecordFiles(const std::string& name, const std::string& defaultFolder, std::string_view defaultExt,
                      const fs::path& folder, std::string_view recordExt) {
  fs::path p(name);
  fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(defaultFolder);
  std::string ext = p.extension().string();
  // Any other extension is replaced by the default before the path is checked.
  if (ext != ".tp" && ext != ".trp" && ext != ".tpl") ext = std::string(defaultExt);
  const std::string base = (dir / p.stem()).string();
  const fs::path full = base + ext;
  // -1 means refused, whereas 0 means that nothing was deleted.
  if (!IsInsideFolder(full, folder)) return -1;
  int deleted = 0;
  std::error_code ec;
  auto del = [&](const fs::path& f) {
    if (IsFile(f) && fs::remove(f, ec)) ++deleted;
  };
  del(full);
  del(base + ".tpl");
  for (int i = 0; i <= 999; ++i) {
    const std::string part = Part(base, i, recordExt);
    if (!IsFile(part)) {
      // Gaps among parts 000 to 009 are skipped; from 010 on, the first missing part ends the
      // search.
      if (i > 9) break;
      continue;
    }
    del(part);
  }
  return deleted;
}

uint64_t FileSizeKBytes(const std::string& name) {
  std::error_code ec;
  const auto size = fs::file_size(name, ec);
  return ec ? 0 : size >> 10;
}

uint64_t RecordSizeKBytes(const std::string& name, std::string_view recordExt) {
  std::string n = name;
  if (fs::path(n).extension() == ".tpl") n = ExtractFileBase(n) + std::string(recordExt);
  if (IsFile(n)) return FileSizeKBytes(n);
  uint64_t sum = 0;
  const std::string base = ExtractFileBase(n);
  // Stops at the first gap. Each part is rounded down separately, so two of 1,536 bytes add up to
  // 2, not 3.
  for (int i = 0; i < 1000 && IsFile(Part(base, i, recordExt)); ++i) sum += FileSizeKBytes(Part(base, i, recordExt));
  return sum;
}

std::string UniqueRecordName(const std::string& name) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as a taken name.
  if (!fs::exists(fs::symlink_status(name, ec))) return name;
  const fs::path p(name);
  const std::string base = (p.parent_path() / p.stem()).string(), ext = p.extension().string();
  for (int n = 2;; ++n) {
    std::string candidate = base + " (" + std::to_string(n) + ")" + ext;
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

// Expects 0-9 or upper-case A-F: 'A' is 65 - 55 = 10. Other characters are not rejected.
int HexDigitValue(char c) { return c > '9' ? c - 55 : c - 48; }

uint32_t GetWindowsVersionCode() { return win::seams::os_version()(); }

}  // namespace vantra::shell
