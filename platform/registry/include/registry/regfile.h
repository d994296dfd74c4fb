// REGEDIT4 text files (the settings backup "config.reg"): export of a branch, and an import
// that checks the whole file first and writes it in one transaction, only below the branch
// it is asked to import into.
//
// Format: "REGEDIT4"; per key an empty line and "[HKEY_CURRENT_USER\path]"; per value
// "name"=data with @ for the default value. Data: "text" (backslashes and quotes escaped with
// a backslash), dword:XXXXXXXX, hex:XX,XX,... (binary), hex(2): expandable string, hex(7):
// multi-string, hex(b): 64-bit, hex(N): any other type; a line ending in "\" continues on the
// next. Lines end with CR LF; LF alone is read too.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "registry/registry.h"

namespace vantra::registry {

struct RegFileValue {
  std::string name;  // "" for the default value
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;  // as RegSetValueEx takes it
};

struct RegFileSection {
  HKEY root = nullptr;            // a predefined root
  std::vector<std::string> path;  // below the root
  std::vector<RegFileValue> values;
};

// Writes `path` below `root` (a predefined root), its values and all keys below it.
// ERROR_FILE_NOT_FOUND when the key is missing.
LONG ExportRegText(HKEY root, std::string_view path, std::string& out);
LONG ExportRegFile(HKEY root, std::string_view path, const std::filesystem::path& file);

// Parses REGEDIT4 text. False, with "line N: what" in `error`, at the first malformed line.
bool ParseRegText(std::string_view text, std::vector<RegFileSection>& out, std::string* error = nullptr);

// Merges a REGEDIT4 file into the registry. Every key it names must be `path` below `root` or
// a key below that; a malformed file or a key elsewhere writes nothing (ERROR_INVALID_DATA,
// ERROR_ACCESS_DENIED, with the reason in `error`).
LONG ImportRegText(std::string_view text, HKEY root, std::string_view path, std::string* error = nullptr);
LONG ImportRegFile(const std::filesystem::path& file, HKEY root, std::string_view path, std::string* error = nullptr);

}  // namespace vantra::registry
