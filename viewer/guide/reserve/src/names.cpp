/*
 * Turns a typed title into a recording path that is still free. BuildRecordPath cleans the title,
 * puts the date prefix in front when asked, and leaves FreeNameInFolder to cut the result and try
 * numbered names through the exists test. No file is created here, so two calls can return the
 * same path until the first caller has made its file.
 */
#include "reserve/names.h"

#include <clocale>
#include <ctime>

#include "time_text.h"

namespace vantra::reserve {

std::string CutUtf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[n] is the first byte to be dropped. "aé" is the bytes 61 C3 A9: cut to 2, A9 is a
  // continuation byte, so n steps back to 1 and "a" remains.
  size_t n = max_bytes;
  // Step back over continuation bytes so a sequence is kept whole or dropped.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

std::string CleanRecordName(std::string_view name, size_t max_bytes) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not count as control characters where char is
    // signed.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == ':') {
      out += '-';
    } else if (c == '\'') {
      out += ' ';
    } else if (u < 0x20 || u == 0x7F || std::string_view("\\/*?\"<>|").find(c) != std::string_view::npos) {
      continue;
    } else {
      out += c;
    }
  }
  // A name like ".." would lead to a folder, not a file.
  if (out.find_first_not_of('.') == std::string::npos) out.clear();
  return CutUtf8(out, max_bytes);
}

std::string AutoNamePrefix(schedule::TDateTime now) {
  const std::tm tm = detail::TmOf(now);
  char buf[128];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d(%a)%p%I%M%S-", &tm);
  return std::string(buf, n);
}

bool RecordFileExists(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return true;
  std::filesystem::path part = path;
  part.replace_filename(path.stem().string() + "000" + path.extension().string());
  return std::filesystem::exists(part, ec);
}

std::optional<std::filesystem::path> FreeNameInFolder(const std::filesystem::path& folder, std::string base,
                                                      const std::string& ext, const ExistsFn& exists) {
  // Room for " (1000)" and the extension within one file name.
  const size_t room = kMaxNameBytes > ext.size() + 7 ? kMaxNameBytes - ext.size() - 7 : 0;
  // With ".tp" the base keeps at most 255 - 3 - 7 = 245 bytes.
  base = CutUtf8(base, room);
  std::filesystem::path p = folder / (base + ext);
  if (!exists(p)) return p;
  for (int i = 1; i <= 1000; ++i) {
    p = folder / (base + " (" + std::to_string(i) + ")" + ext);
    if (!exists(p)) return p;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> BuildRecordPath(const std::filesystem::path& folder, std::string_view name,
                                                     const std::string& ext, bool auto_named,
                                                     schedule::TDateTime now, const ExistsFn& exists) {
  std::string base = CleanRecordName(name);
  if (auto_named) base = AutoNamePrefix(now) + base;
  // Tested after the prefix is added: an empty title with a prefix stays the prefix alone.
  if (base.empty()) base = "Recording";
  return FreeNameInFolder(folder, base, ext, exists);
}

}  // namespace vantra::reserve
