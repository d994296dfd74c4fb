// The country table: calling-code style country codes by name, one table for every program
// (viewer, tray, maintenance). Older spellings some programs stored ("Hongkong",
// "SouthAfrica", "Newzealand", "WesternEurope"...) are read as aliases; every name that is in
// neither gives one code, kUnknownCountryCode.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vantra::settings {

struct Country {
  int code;
  std::string_view name;
};

inline constexpr int kUnknownCountryCode = 0;

std::span<const Country> CountryTable();  // 218 rows, in table order
// Code of the first row (or alias) whose name equals `name` ignoring case.
int CountryNameToCode(std::string_view name);
// Upper-case name of the first row with `code`; "Unknown" when none.
std::string CountryCodeToName(int code);
// A country's guide settings are those of a DVB country unless it is Korea (82) or the USA (1).
inline bool IsDvbCountry(int code) { return code != 82 && code != 1; }

}  // namespace vantra::settings
