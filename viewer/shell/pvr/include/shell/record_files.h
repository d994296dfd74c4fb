// Files of a recording and small unit helpers. A recording is one file or split parts named
// base + three-digit number + the record extension, with an optional ".tpl" list. Deleting is
// confined to the record folder, and a new recording takes a name nobody uses yet instead of
// deleting what is there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantra::shell {

// The record folder: the older product's "C:\LumacastRecord", under VANTRA_HOME.
std::filesystem::path RecordFolder();
// True when `p` lies inside `folder` (after resolving "..", links and the like).
bool IsInsideFolder(const std::filesystem::path& p, const std::filesystem::path& folder);

bool RecordFileExists(const std::string& name, std::string_view recordExt = ".tp");
// Deletes the recording `name` and its parts and list; a name outside `folder` (the record
// folder by default) deletes nothing and returns -1; else the number of files deleted.
int DeleteRecordFiles(const std::string& name, const std::string& defaultFolder, std::string_view defaultExt,
                      const std::filesystem::path& folder = RecordFolder(), std::string_view recordExt = ".tp");
uint64_t FileSizeKBytes(const std::string& name);
uint64_t RecordSizeKBytes(const std::string& name, std::string_view recordExt = ".tp");
inline bool IsRecordFileNonEmpty(const std::string& name) { return RecordSizeKBytes(name) >= 512; }
std::string ExtractFileBase(const std::string& name);
// `name` when no file of that name exists, else the first free "base (n).ext" (n from 2).
std::string UniqueRecordName(const std::string& name);
int HexDigitValue(char c);
// The operating-system code of the platform's seam (0x200600 for the newest it knows).
uint32_t GetWindowsVersionCode();

}  // namespace vantra::shell
