/*
 * Turns a parsed install file into a DriverPackage or refuses it with one reason. ReadPackage
 * fills a local package section by section, passing file names, key names, numbers and GUIDs
 * through the small checks above it. The first check that fails returns through Refuse, so a
 * caller gets a fully checked package or none. Limits refuse the whole file; entries over them are
 * not silently dropped.
 */
#include "drvpackage/package.h"

#include <algorithm>
#include <cctype>

namespace drivinst {
namespace {

// A service or value name: one registry key level, printable, no separator.
bool IsRegistryName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // Admits 0x21 to 0x7E except the backslash, so blanks, control characters and bytes outside
  // ASCII are refused.
  return std::all_of(name.begin(), name.end(), [](unsigned char c) { return c > 0x20 && c < 0x7F && c != '\\'; });
}

// "0x..." hexadecimal or decimal, the whole text, within 32 bits.
std::optional<uint32_t> ParseDword(std::string_view s) {
  int base = 10;
  // The length test leaves a bare "0x" to the decimal path, where the 'x' refuses it.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    // A hexadecimal letter maps through its lower case: 'F' gives 'f' - 'a' + 10 = 15. Anything
    // that is no digit of the base gives -1.
    int d = c >= '0' && c <= '9' ? c - '0' : base == 16 && std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Tested after each digit, so the 64-bit sum stays far from overflow: "4294967295" passes and
    // "4294967296" is refused.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in hexadecimal digits.
bool IsGuidText(std::string_view s) {
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    // Index 0 is the brace, so the groups of 8, 4, 4, 4 and 12 digits put the dashes at 9, 14, 19
    // and 24.
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// A section's typed values; false with the reason for a bad name, type or number. `nested`
// admits one subkey level in a name ("XBarPin0\PinType").
bool ReadValues(const IniFile& ini, const char* section, bool nested, std::vector<PackageSeed>* out, std::string* why) {
  // A missing section gives an empty list, which makes each section read this way optional.
  const auto entries = ini.Entries(section);
  if (entries.size() > kMaxPackageSeeds) {
    *why = std::string("more than ") + std::to_string(kMaxPackageSeeds) + " " + section + " values";
    return false;
  }
  for (const auto& [name, value] : entries) {
    // Splits at the first backslash only. In "a\b\c" the second half is "b\c", which
    // IsRegistryName refuses, so one subkey level is the most that passes; a backslash at either
    // end leaves an empty half, refused too.
    const size_t cut = name.find('\\');
    const bool named = cut == std::string::npos
                           ? IsRegistryName(name)
                           : nested && IsRegistryName(name.substr(0, cut)) && IsRegistryName(name.substr(cut + 1));
    if (!named) {
      *why = std::string(section) + " name '" + name + "' is not a value name";
      return false;
    }
    PackageSeed s;
    s.name = name;
    // The type prefix is matched in lower case only, and everything after "string:" is taken as it
    // is, empty text included.
    if (value.rfind("dword:", 0) == 0) {
      const auto v = ParseDword(std::string_view(value).substr(6));
      if (!v) {
        *why = std::string(section) + " " + name + ": '" + value + "' is no 32-bit number";
        return false;
      }
      s.dword = *v;
    } else if (value.rfind("string:", 0) == 0) {
      s.is_dword = false;
      s.text = value.substr(7);
    } else {
      *why = std::string(section) + " " + name + ": '" + value + "' has no type (dword: or string:)";
      return false;
    }
    out->push_back(std::move(s));
  }
  return true;
}

// The entries of a comma-separated value, each without the spaces around it.
std::vector<std::string> ListEntries(const std::string& text) {
  std::vector<std::string> out;
  // Empty text gives no entries and a trailing comma adds none, but "a,,b" gives an empty middle
  // entry, which the callers' checks refuse. For "a, b" the first pass takes "a" and moves to 2,
  // the second takes " b", trimmed to "b", and moves to 5, past the end.
  for (size_t start = 0; start < text.size();) {
    const size_t comma = std::min(text.find(',', start), text.size());
    std::string e = text.substr(start, comma - start);
    e.erase(0, e.find_first_not_of(' '));
    // For an entry of spaces only, the line above has already cleared it; the search then gives
    // npos, and npos + 1 wraps to 0, which is a valid position in the empty string.
    e.erase(e.find_last_not_of(' ') + 1);
    out.push_back(std::move(e));
    start = comma + 1;
  }
  return out;
}

// Gives the empty result itself, so that a failed check is a single return statement; a caller
// that wants no reason may pass null.
std::optional<DriverPackage> Refuse(std::string* error, std::string why) {
  if (error) *error = std::move(why);
  return std::nullopt;
}

}  // namespace

bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

bool DriverPackage::Serves(const std::string& id) const {
  const std::string f = IniFile::Fold(id);
  return std::any_of(hardware_ids.begin(), hardware_ids.end(), [&](const std::string& h) { return IniFile::Fold(h) == f; });
}

std::optional<DriverPackage> ReadPackage(const IniFile& ini, std::string* error) {
  if (!ini.HasSection("Package")) return Refuse(error, "the install file has no [Package] section");
  DriverPackage p;
  p.module = ini.String("Package", "Module");
  p.service = ini.String("Package", "Service");
  p.co_installer = ini.String("Package", "CoInstaller");
  if (!IsPlainFileName(p.module)) return Refuse(error, "Module '" + p.module + "' is not a file name of the driver store");
  if (!IsRegistryName(p.service)) return Refuse(error, "Service '" + p.service + "' is not a single key name");
  if (!p.co_installer.empty() && !IsPlainFileName(p.co_installer))
    return Refuse(error, "CoInstaller '" + p.co_installer + "' is not a file name of the driver store");
  // The numbering must have no gap: with HardwareID1 and HardwareID3 alone, the loop ends at 2 and
  // the third is never read. Number 65 is still fetched, so that one id too many refuses the
  // package.
  for (size_t n = 1;; ++n) {
    const auto id = ini.Get("Package", "HardwareID" + std::to_string(n));
    if (!id) break;
    if (n > kMaxPackageIds) return Refuse(error, "more than " + std::to_string(kMaxPackageIds) + " hardware ids");
    // Backslashes are allowed here, unlike in service names, since a device id has a bus part;
    // only ".." is kept out.
    if (id->empty() || id->find("..") != std::string::npos) return Refuse(error, "HardwareID" + std::to_string(n) + " is not a device id");
    p.hardware_ids.push_back(*id);
  }
  if (p.hardware_ids.empty()) return Refuse(error, "the package lists no hardware id");
  for (const std::string& f : ListEntries(ini.String("Package", "LowerFilters"))) {
    if (!IsRegistryName(f)) return Refuse(error, "LowerFilters entry '" + f + "' is not a service name");
    p.lower_filters.push_back(f);
  }
  for (size_t n = 1;; ++n) {
    const auto id = ini.Get("Package", "ChildID" + std::to_string(n));
    if (!id) break;
    if (n > kMaxPackageChildren) return Refuse(error, "more than " + std::to_string(kMaxPackageChildren) + " child devices");
    // One bus level and one id level, each a registry name: the child's Enum keys.
    const size_t cut = id->find('\\');
    // The second half may hold no further backslash, because IsRegistryName refuses it; "bus\a\b"
    // is therefore no child id.
    if (cut == std::string::npos || !IsRegistryName(id->substr(0, cut)) || !IsRegistryName(id->substr(cut + 1)))
      return Refuse(error, "ChildID" + std::to_string(n) + " '" + *id + "' is not <bus>\\<id>");
    p.child_ids.push_back(*id);
  }
  for (const std::string& g : ListEntries(ini.String("Package", "ChildInterfaces"))) {
    if (!IsGuidText(g)) return Refuse(error, "ChildInterfaces entry '" + g + "' is not a {GUID}");
    // Tested before the entry is added, so eight interfaces pass and the ninth refuses the
    // package.
    if (p.child_interfaces.size() == kMaxPackageChildren)
      return Refuse(error, "more than " + std::to_string(kMaxPackageChildren) + " child interfaces");
    p.child_interfaces.push_back(g);
  }
  // The readers below write their reason without a null check, so they get this string and not the
  // caller's pointer, which may be null.
  std::string why;
  // The chain stops at the first section that fails, which keeps its reason in why. Only
  // DriverData may name a value inside a subkey.
  if (!ReadValues(ini, "DriverData", true, &p.driver_data, &why) || !ReadValues(ini, "Service", false, &p.service_values, &why) ||
      !ReadValues(ini, "Hardware", false, &p.hardware_values, &why))
    return Refuse(error, why);
  // Sections of "{GUID}=name" entries: the pin categories' names and the filters' names.
  const auto named = [&](const char* section, const char* what, std::vector<std::pair<std::string, std::string>>* out) {
    const auto entries = ini.Entries(section);
    if (entries.size() > kMaxPackageSeeds) {
      why = "more than " + std::to_string(kMaxPackageSeeds) + " " + what + " names";
      return false;
    }
    for (const auto& [id, name] : entries) {
      if (!IsGuidText(id)) {
        why = std::string(section) + " entry '" + id + "' is not a {GUID}";
        return false;
      }
      if (name.empty() || name.size() > 256) {
        why = std::string("the name of ") + what + " " + id + " must have 1 to 256 characters";
        return false;
      }
      out->emplace_back(id, name);
    }
    return true;
  };
  if (!named("MediaCategories", "media category", &p.media_categories) ||
      !named("InterfaceNames", "interface category", &p.interface_names))
    return Refuse(error, why);
  return p;
}

}  // namespace drivinst
