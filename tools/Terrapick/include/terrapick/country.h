// Terrapick's choices: the 37 countries of its list with the text and video-format flag it
// records, the entry preselected for the user's language, and the registry values OK writes
// (the viewer, tray, signal checker and drivers read them).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "win/types.h"

namespace vantra::terrapick {

struct CountryEntry {
  std::string_view list_entry;  // as the list shows it
  std::string_view written;     // the "Country" text
  DWORD format;                 // "VideoFormat" and "TvFormat"
};

std::span<const CountryEntry> CountryList();
// Index in CountryList of the entry preselected for a Windows language id (Argentina, 0,
// for any id without an entry).
int InitialEntry(WORD language_id);
// Writes the chosen entry's values: HKCU "Software\Velmo\OskaHDTV\Data" "Country",
// "VideoFormat", "TvFormat"; HKLM "Software\Velmo\VantraHDTV" "Country"; HKEY_USERS
// ".DEFAULT\Software\Velmo\VantraHDTV" "Country". The first failing write stops the rest
// (what was written stays) and is described in `error`. False for an unknown entry or a
// failed write.
bool WriteCountry(std::string_view list_entry, std::string* error = nullptr);

}  // namespace vantra::terrapick
