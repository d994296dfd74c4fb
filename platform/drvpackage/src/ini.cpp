/*
 * Holds each section twice: a map under folded names for lookups that ignore case, and a list that
 * keeps names and order as written. Load bounds the size of the file and hands its whole text to
 * Parse, which fills both forms in one pass and skips lines it cannot use instead of failing. The
 * getters fold their arguments with the same Fold the parser used, so a change to it must serve
 * both sides.
 */
#include "drvpackage/ini.h"

#include <algorithm>
#include <fstream>
#include <limits>

namespace drivinst {
namespace {

// A carriage return counts as blank, so lines ending in CR LF leave none in a value.
std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string IniFile::Fold(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

IniFile IniFile::Parse(std::string_view text) {
  IniFile ini;
  std::map<std::string, std::string>* current = nullptr;
  std::vector<std::pair<std::string, std::string>>* entries = nullptr;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) continue;
      const std::string name(Trim(line.substr(1, close - 1)));
      // A section header seen again continues the first section; its name enters the order list
      // once, in its first spelling.
      auto [it, fresh] = ini.sections_.try_emplace(Fold(name));
      if (fresh) ini.order_.push_back(name);
      current = &it->second;
      entries = &ini.entries_[it->first];
      continue;
    }
    const size_t eq = line.find('=');
    if (!current || eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    // Quotes come off after trimming, so blanks inside them survive. The size test keeps a lone
    // quote from counting as both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (key.empty()) continue;
    // The first entry of a name wins. A repeat, even in other case, is dropped from the map and
    // the list alike, and a long value is cut, not refused.
    if (current->try_emplace(Fold(key), std::string(value.substr(0, kMaxValueChars))).second)
      entries->emplace_back(std::string(key), std::string(value.substr(0, kMaxValueChars)));
  }
  return ini;
}

std::optional<IniFile> IniFile::Load(const std::filesystem::path& path, std::string* error) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    if (error) *error = "cannot read " + path.string();
    return std::nullopt;
  }
  // Tested before the buffer is allocated, so the file cannot dictate how much memory is taken.
  if (size > kMaxIniBytes) {
    if (error) *error = path.string() + " is larger than " + std::to_string(kMaxIniBytes) + " bytes";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<size_t>(size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(size))) {
    if (error) *error = "cannot read " + path.string();
    return std::nullopt;
  }
  return Parse(text);
}

bool IniFile::HasSection(std::string_view section) const { return sections_.count(Fold(section)) != 0; }

std::optional<std::string> IniFile::Get(std::string_view section, std::string_view key) const {
  const auto s = sections_.find(Fold(section));
  if (s == sections_.end()) return std::nullopt;
  const auto k = s->second.find(Fold(key));
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

std::string IniFile::String(std::string_view section, std::string_view key, std::string_view fallback) const {
  auto v = Get(section, key);
  // The fallback stands in for a missing key only; a key with an empty value gives the empty text.
  return v ? *v : std::string(fallback);
}

int32_t IniFile::Int(std::string_view section, std::string_view key, int32_t fallback) const {
  const auto v = Get(section, key);
  if (!v) return fallback;
  std::string_view s = *v;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    // Held at 2147483648 after each digit, so a long number cannot overflow and "-2147483648"
    // still comes out exactly. Reading stops at the first other character: "12ab" gives 12, and
    // text without digits gives 0, not the fallback.
    n = std::min<int64_t>(n * 10 + (c - '0'), int64_t{std::numeric_limits<int32_t>::max()} + 1);
  }
  if (negative) n = -n;
  return static_cast<int32_t>(std::clamp<int64_t>(n, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

std::vector<std::string> IniFile::Sections() const { return order_; }

std::vector<std::pair<std::string, std::string>> IniFile::Entries(std::string_view section) const {
  const auto s = entries_.find(Fold(section));
  return s == entries_.end() ? std::vector<std::pair<std::string, std::string>>{} : s->second;
}

}  // namespace drivinst
