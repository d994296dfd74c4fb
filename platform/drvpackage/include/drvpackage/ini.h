// A bounded reader of INI text, read as the private-profile calls read it: sections and keys
// without regard to case, the first of repeated keys wins, surrounding blanks and one pair of
// enclosing quotes dropped, values cut to a length limit, integers by their leading digits.
// The driver installer's list file and the driver packages' install files are read with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drivinst {

inline constexpr size_t kMaxIniBytes = 1u << 20;  // a larger file is refused
inline constexpr size_t kMaxValueChars = 259;      // longer values are cut, as the profile calls do

class IniFile {
 public:
  // Parses text; never fails (lines that are neither a section, a key nor a comment are
  // passed over).
  static IniFile Parse(std::string_view text);
  // Reads a file; nullopt with the reason when it cannot be read or is larger than the limit.
  // A missing file is an empty one to callers that want profile semantics (see Load's users).
  static std::optional<IniFile> Load(const std::filesystem::path& path, std::string* error = nullptr);

  bool HasSection(std::string_view section) const;
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  std::string String(std::string_view section, std::string_view key, std::string_view fallback = "") const;
  // The value's optional sign and leading decimal digits (0 when there are none); `fallback`
  // only when the key is missing. Values beyond 32 bits are clamped.
  int32_t Int(std::string_view section, std::string_view key, int32_t fallback = 0) const;
  std::vector<std::string> Sections() const;
  // A section's keys as written and their values, in file order (the first of repeated keys).
  std::vector<std::pair<std::string, std::string>> Entries(std::string_view section) const;

  // Names as the reader compares them (ASCII lower case).
  static std::string Fold(std::string_view s);

 private:
  std::map<std::string, std::map<std::string, std::string>> sections_;  // folded names
  std::vector<std::string> order_;                                      // sections as written
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> entries_;  // by folded section
};

}  // namespace drivinst
