/*
 * Reads playlist files, orders files for playback and builds file names for snapshots and
 * recordings. A list file passes through ReadListFile, which splits it into lines, parses them in
 * one of two formats and keeps only entries that exist as regular files. Names taken from
 * programme or user text go through SanitizeFileBase before they become part of a path. Problems
 * with a list give an empty result, and running out of free names gives nullopt.
 */
#include "shell/control_files.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace vantra::shell {

namespace {

std::string Lower(std::string_view s) {
  std::string r(s);
  // The cast is needed because tolower is undefined for negative char values, which UTF-8 bytes
  // can be.
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Splits text into lines (LF or CRLF), bounded in count and length; longer lines are dropped.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  // Counts only the lines kept, so dropped ones do not use up the limit.
  while (!text.empty() && out.size() < kMaxListLines) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Advances before the tests below, so a dropped line cannot stall the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxListLineLength) continue;
    if (std::any_of(line.begin(), line.end(), [](char c) { return c == '\0'; })) continue;
    out.push_back(line);
  }
  return out;
}

bool IsRegularFile(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The nine characters file names cannot hold.
constexpr std::string_view kFileNameRemoved = "\\/:*?\"<>|";
// The eleven characters a programme name loses besides ':' and the apostrophe.
constexpr std::string_view kProgramRemoved = "\\/*?\"<>|[^&";

}  // namespace

// Returns the dot as well, and looks only after the last slash: "/rec.d/Show.TP" gives ".tp" and
// "/rec.d/Show" gives an empty string.
std::string LowerExtension(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string{} : Lower(name.substr(dot));
}

// Entries starting with '/' are kept as they are; others are taken relative to the list's own
// folder.
std::vector<std::string> ParseMpglList(std::string_view text, const std::string& listFolder) {
  std::vector<std::string> out;
  for (std::string_view line : Lines(text)) {
    const std::string entry = Trim(line);
    if (entry.empty()) continue;
    out.push_back(entry.front() == '/' ? entry : listFolder + "/" + entry);
  }
  return out;
}

// A line containing "<c" sets the folder from its fourth character on, and it applies until the
// next such line. Folder and file are joined without a slash, so the folder must bring its own:
// "<c>/rec/" then "a.tp" gives "/rec/a.tp".
std::vector<std::string> ParseMplList(std::string_view text) {
  std::vector<std::string> out;
  std::string folder;
  for (std::string_view line : Lines(text)) {
    if (line.find("<c") != std::string_view::npos) {
      folder = line.size() > 3 ? std::string(line.substr(3)) : std::string{};
    } else if (Lower(line).find(".tp") != std::string::npos) {
      out.push_back(folder + std::string(line));
    }
  }
  return out;
}

std::vector<std::string> ReadListFile(const std::string& file, bool mpl) {
  std::error_code ec;
  // The size is checked before reading, which bounds the memory used. A failing file_size returns
  // the largest value and is refused too.
  if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > kMaxListFileBytes || ec) return {};
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> entries =
      mpl ? ParseMplList(text) : ParseMpglList(text, fs::path(file).parent_path().string());
  std::erase_if(entries, [](const std::string& e) { return !IsRegularFile(e); });
  return entries;
}

// Plain files are grouped by a leading digit, .mpg first, .avi second and the rest last, then
// sorted by path within each group. Entries from .mpl lists follow unsorted, in the order read.
std::vector<std::string> SortPlaybackList(const std::vector<std::string>& files) {
  std::vector<std::string> box, lists;
  for (const std::string& f : files) {
    const std::string ext = LowerExtension(f);
    if (ext == ".mpl") {
      for (std::string& e : ReadListFile(f, true)) lists.push_back(std::move(e));
      continue;
    }
    box.push_back((ext == ".mpg" ? "0" : ext == ".avi" ? "1" : "2") + f);
  }
  // Case folded to upper case, ties by their bytes, as a case-blind sort of lines does.
  std::sort(box.begin(), box.end(), [](const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      const int x = std::toupper(static_cast<unsigned char>(a[i])), y = std::toupper(static_cast<unsigned char>(b[i]));
      if (x != y) return x < y;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    // Without this, paths differing only in case would count as equal and their order would be
    // unspecified.
    return a < b;
  });
  std::vector<std::string> out;
  // Takes the grouping digit off again.
  for (const std::string& line : box) out.push_back(line.substr(1));
  out.insert(out.end(), lists.begin(), lists.end());
  return out;
}

// Returns how many entries were added: 1 for a plain file, which is not checked for existence, and
// possibly 0 for an .mpgl list.
int TPlayList::AddPlaybackFile(const std::string& file) {
  if (LowerExtension(file) != ".mpgl") {
    files_.push_back(file);
    return 1;
  }
  const std::vector<std::string> entries = ReadListFile(file, false);
  files_.insert(files_.end(), entries.begin(), entries.end());
  return static_cast<int>(entries.size());
}

std::string ChangeFileExt(const std::string& path, std::string_view ext) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder, so "/a.b/c" with ".jpg" becomes "/a.b/c.jpg".
  const bool has = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (has ? path.substr(0, dot) : path) + std::string(ext);
}

// Returns the name without its folder. A folder given in file takes precedence over the folder
// argument.
std::optional<std::string> MakeUniqueFileName(const std::string& folder, const std::string& file) {
  const fs::path f(file);
  std::string path = f.has_parent_path() ? f.parent_path().string() : folder;
  if (path.empty() || path.back() != '/') path += '/';
  const std::string base = f.stem().string();
  std::string ext = f.extension().string();
  if (ext.empty()) ext = ".bmp";
  std::error_code ec;
  std::string candidate = base + ext;
  // If shot.bmp exists, shot0000.bmp is tried next, up to shot9999.bmp. An error from exists
  // counts as a free name.
  for (int i = 0; fs::exists(path + candidate, ec); ++i) {
    if (i >= 10000) return std::nullopt;
    char num[16];
    std::snprintf(num, sizeof num, "%.4d", i);
    candidate = base + num + ext;
  }
  return candidate;
}

// "News" with ".jpg" on 5 March 2024 gives "News_j_20240305_.jpg".
std::string SnapshotBaseName(const std::string& snapshotName, const std::string& ext, int year, int month, int day) {
  std::string name = SanitizeFileBase(snapshotName);
  if (Lower(ext) == ".jpg") name += "_j";
  char date[32];
  std::snprintf(date, sizeof date, "_%d%.02d%.02d_", year, month, day);
  return ChangeFileExt(name + date, ext);
}

// True exactly when CleanProgramName would alter the name, so both must change together.
bool NameNeedsCleaning(std::string_view name) {
  return name.find_first_of(":'") != std::string_view::npos || name.find_first_of(kProgramRemoved) != std::string_view::npos;
}

// "A: B's [HD" becomes "A- B s HD". A closing bracket is kept.
std::string CleanProgramName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == ':') out += '-';
    else if (c == '\'') out += ' ';
    else if (kProgramRemoved.find(c) == std::string_view::npos) out += c;
  }
  return out;
}

// Dropping slashes and leading dots means the result cannot name another folder: "../a:b" becomes
// "a-b". Bytes from 0x80 up pass through, which keeps UTF-8 intact. If nothing remains, "record"
// is used, so the base is never empty.
std::string SanitizeFileBase(std::string_view name) {
  std::string out;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ':') out += '-';
    else if (c == '\'') out += ' ';
    else if (u < 0x20 || u == 0x7F || kFileNameRemoved.find(c) != std::string_view::npos) continue;
    else out += c;
  }
  size_t start = 0;
  while (start < out.size() && (out[start] == '.' || out[start] == ' ')) ++start;
  out = Trim(std::string_view(out).substr(start));
  return out.empty() ? "record" : out;
}

// dayOfWeek counts from 1 for Sunday, and the modulo keeps other values inside the table. Day 3,
// 13:05:09 on 5 March 2024, channel "7-1" and title "News" give
// "2024-03-05(Tue)PM010509-7-1-News".
std::string MakeRecordTitle(int year, int month, int day, int dayOfWeek, int hour, int minute, int second,
                            const std::string& channelText, const std::string& title) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const int h12 = hour % 12 == 0 ? 12 : hour % 12;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d(%s)%s%02d%02d%02d-", year, month, day,
                kDays[((dayOfWeek - 1) % 7 + 7) % 7], hour < 12 ? "AM" : "PM", h12, minute, second);
  std::string out = buf + channelText;
  if (!title.empty()) out += "-" + title;
  return out;
}

std::optional<std::string> BuildRecordFileName(const RecordNameRequest& r,
                                               const std::function<bool(const std::string&)>& exists) {
  std::string folder, name = Trim(r.name);
  // A folder is accepted only if allowed and if the name holds a second slash; otherwise slashes
  // are removed by the sanitising below.
  if (r.allowFolder && !name.empty() && name.front() == '/' && name.find('/', 1) != std::string::npos) {
    const size_t slash = name.find_last_of('/');
    folder = name.substr(0, slash + 1);
    name = name.substr(slash + 1);
  }
  std::string ext = LowerExtension(name), base = name;
  // Only these endings count as an extension. "Show 1.5" keeps ".5" in its base and gets the
  // default extension.
  if (ext == ".tp" || ext == ".tpl" || ext == ".trp" || ext == ".mpg") {
    base = name.substr(0, name.size() - ext.size());
  } else {
    ext.clear();
  }
  base = SanitizeFileBase(base);
  if (folder.empty()) {
    folder = r.folder;
    if (folder.empty() || folder.back() != '/') folder += '/';
  }
  if (ext.empty()) ext = r.defaultExt;
  std::string file = folder + base + ext;
  if (!r.unique) return file;
  // Tries " (1)" to " (1000)" before the extension, then gives up.
  for (int i = 1; exists(file); ++i) {
    if (i > 1000) return std::nullopt;
    file = folder + base + " (" + std::to_string(i) + ")" + ext;
  }
  return file;
}

// The named types pass at any size; other files need at least 512 KB.
bool PlaybackFileWanted(const std::string& file, const std::string& listExt, uint64_t sizeKBytes) {
  const std::string ext = LowerExtension(file);
  if (ext == LowerExtension(listExt) || ext == ".mpg" || ext == ".mpgl" || ext == ".mpl") return true;
  return sizeKBytes >= 512;
}

}  // namespace vantra::shell
