/*
 * Keeps the fixed table of countries and turns a choice from it into registry values. A language
 * id is mapped to an entry name, and that name is looked up in the table to give the position to
 * preselect. Writing goes the other way: the list text is looked up again, and its row supplies
 * the values for three keys under three registry roots. Both paths share one exact-name lookup, so
 * an entry's list text serves as its key.
 */
#include "terrapick/country.h"

#include <array>

#include "registry/reg_key.h"
#include "settings/countries.h"

namespace vantra::terrapick {
namespace {

// Malaysia and Norway record their own names (the country table knows both), not another
// country's: the programs that read "Country" look its code up by that text.
constexpr std::array<CountryEntry, 37> kCountries{{
    {"Argentina", "ARGENTINA", 1},   {"Australia", "AUSTRALIA", 1},     {"Austria", "AUSTRIA", 1},
    {"Bahrain", "BAHRAIN", 1},       {"Brazil", "BRAZIL", 1},           {"Canada", "CANADA", 0},
    {"China", "CHINA", 1},           {"Denmark", "DENMARK", 1},         {"Finland", "FINLAND", 1},
    {"France", "FRANCE", 1},         {"Germany", "GERMANY", 1},         {"Hong Kong", "HONG KONG", 1},
    {"Iceland", "ICELAND", 1},       {"India", "INDIA", 1},             {"Indonesia", "INDONESIA", 1},
    {"Ireland", "IRELAND", 1},       {"Italy", "ITALY", 1},             {"Japan", "JAPAN", 0},
    {"Korea", "KOREA", 0},           {"Malaysia", "MALAYSIA", 1},       {"Mexico", "MEXICO", 0},
    {"Netherlands", "NETHERLANDS", 1}, {"New Zealand", "NEW ZEALAND", 1}, {"Norway", "NORWAY", 1},
    {"Philippines", "PHILIPPINES", 0}, {"Portugal", "PORTUGAL", 1},     {"Russia", "RUSSIA", 1},
    {"Singapore", "SINGAPORE", 1},   {"South Africa", "SOUTH AFRICA", 1}, {"Spain", "SPAIN", 1},
    {"Sweden", "SWEDEN", 1},         {"Switzerland", "SWITZERLAND", 1}, {"Thailand", "THAILAND", 1},
    {"Taiwan", "TAIWAN", 0},         {"UK", "UK", 1},                   {"USA", "USA", 0},
    {"Vietnam", "VIETNAM", 0},
}};

// Compares exactly, case included, so "korea" finds nothing and gives -1. A caller has to test for
// -1 before using the result as a position.
int IndexOf(std::string_view entry) {
  for (size_t i = 0; i < kCountries.size(); ++i)
    if (kCountries[i].list_entry == entry) return static_cast<int>(i);
  return -1;
}

// Stops at the first step that fails, since the && chain and the ok test skip whatever follows.
// The message names the path but not the root.
bool Write(HKEY root, std::string_view path, const CountryEntry& c, bool formats, std::string* error) {
  registry::RegKey key(root);
  bool ok = key.OpenKey(path, true) && key.WriteString("Country", std::string(c.written));
  if (ok && formats) ok = key.WriteDword("VideoFormat", c.format) && key.WriteDword("TvFormat", c.format);
  if (!ok && error) *error = "cannot write the country under " + std::string(path);
  return ok;
}

}  // namespace

std::span<const CountryEntry> CountryList() { return kCountries; }

// Names rather than positions are chosen here, so the table can be reordered freely: 1042 gives
// "Korea", which is found at 18. A name added here must match a table entry to the letter, or the
// result is -1.
int InitialEntry(WORD language_id) {
  const char* entry = "Argentina";
  switch (language_id) {
    case 1028: entry = "Taiwan"; break;
    case 1031: entry = "Germany"; break;
    case 1033: entry = "USA"; break;
    case 1034: case 3082: entry = "Spain"; break;
    case 1035: entry = "Finland"; break;
    case 1036: entry = "France"; break;
    case 1040: entry = "Italy"; break;
    case 1042: case 2066: entry = "Korea"; break;
    case 1043: entry = "Netherlands"; break;
    case 1053: entry = "Sweden"; break;
    case 1106: case 2057: entry = "UK"; break;
    case 2052: entry = "China"; break;
    case 3081: entry = "Australia"; break;
    default: break;
  }
  return IndexOf(entry);
}

bool WriteCountry(std::string_view list_entry, std::string* error) {
  const int i = IndexOf(list_entry);
  if (i < 0) {
    if (error) *error = "unknown country " + std::string(list_entry);
    return false;
  }
  const CountryEntry& c = kCountries[static_cast<size_t>(i)];
  return Write(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data", c, true, error) &&
         Write(HKEY_LOCAL_MACHINE, "Software\\Velmo\\VantraHDTV", c, false, error) &&
         Write(HKEY_USERS, ".DEFAULT\\Software\\Velmo\\VantraHDTV", c, false, error);
}

}  // namespace vantra::terrapick
