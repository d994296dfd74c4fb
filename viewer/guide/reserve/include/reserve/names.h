// Recording file names: cleaning a typed title into a file-name part, the automatic date
// prefix, and a free name in a folder ("name (1).tp"...). Every path built here stays inside
// the folder it is given.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "schedule/datetime.h"

namespace vantra::reserve {

// Longest file name part the file systems take (bytes).
inline constexpr size_t kMaxNameBytes = 255;

// ":" becomes "-", "'" a blank; the characters \ / : * ? " < > | and control characters are
// removed; a name of dots only becomes empty; the result is cut at a character boundary to
// `max_bytes`.
std::string CleanRecordName(std::string_view name, size_t max_bytes = kMaxNameBytes);

// "yyyy-mm-dd(ddd)" + AM/PM + "hhnnss-" on the 12-hour clock, weekday and AM/PM text in the
// current LC_TIME locale.
std::string AutoNamePrefix(schedule::TDateTime now);

using ExistsFn = std::function<bool(const std::filesystem::path&)>;
// A recording exists as the file or as its first numbered part ("name000.tp").
bool RecordFileExists(const std::filesystem::path& path);

// folder / base + ext, else folder / "base (i)" + ext for i = 1..1000, the first that `exists`
// denies; nullopt when all are taken. `base` must already be clean; it is cut so that the
// longest candidate still fits a file name.
std::optional<std::filesystem::path> FreeNameInFolder(const std::filesystem::path& folder, std::string base,
                                                      const std::string& ext, const ExistsFn& exists);

// The scheduler's recording path: the cleaned name (empty: "Recording"), with the automatic
// prefix when `auto_named`, in the device's record folder.
std::optional<std::filesystem::path> BuildRecordPath(const std::filesystem::path& folder, std::string_view name,
                                                     const std::string& ext, bool auto_named,
                                                     schedule::TDateTime now, const ExistsFn& exists = RecordFileExists);

// Cuts `text` to at most `max_bytes` without splitting a UTF-8 sequence.
std::string CutUtf8(std::string_view text, size_t max_bytes);

}  // namespace vantra::reserve
