// File names and file lists of the controller: the playback list and its two list-file
// formats, snapshot and recording names, and the cleaning of outside names (dialog texts,
// guide titles) before they become part of a path. Names never carry folders of their own
// unless the caller allows it, and the unique-name searches fail rather than overwrite.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantra::shell {

// ---- Playback list ----
inline constexpr size_t kMaxListLines = 4096;     // lines read from one list file
inline constexpr size_t kMaxListLineLength = 1024;
inline constexpr uint64_t kMaxListFileBytes = 1 << 20;

// Lower-case extension with its dot ("" when none) of the last part of a path.
std::string LowerExtension(std::string_view path);
// The entries of an ".mpgl" list (one file a line, relative to the list's folder).
std::vector<std::string> ParseMpglList(std::string_view text, const std::string& listFolder);
// The entries of an ".mpl" list: a line "<c>folder" sets the folder of the lines after it; a
// line naming a ".tp" file (any case) is an entry, after that folder; other lines are skipped.
std::vector<std::string> ParseMplList(std::string_view text);
// Reads a list file (bounded in size) and keeps the entries that are existing regular files.
std::vector<std::string> ReadListFile(const std::string& file, bool mpl);

// The playback order of chosen files: ".mpg" files, then ".avi", then the rest, each sorted
// without regard to case (ties by their bytes); the entries of ".mpl" lists follow in order.
std::vector<std::string> SortPlaybackList(const std::vector<std::string>& files);
// Whether a file chosen in the open dialog joins the list: the recording list extension,
// ".mpg", ".mpgl" and ".mpl" always, anything else only when it holds at least 512 KB.
bool PlaybackFileWanted(const std::string& file, const std::string& listExt, uint64_t sizeKBytes);

class TPlayList {
 public:
  // Adds one file, or each existing entry of an ".mpgl" list; the number added.
  int AddPlaybackFile(const std::string& file);
  void ClearPlaybackFiles() {
    files_.clear();
    index = 0;
  }
  size_t GetPlaybackFileCount() const { return files_.size(); }
  const std::vector<std::string>& Files() const { return files_; }
  void SetFiles(std::vector<std::string> f) { files_ = std::move(f); }
  int32_t index = 0;

 private:
  std::vector<std::string> files_;
};

// ---- Names ----
// `path` with its extension replaced by `ext` (appended when it has none).
std::string ChangeFileExt(const std::string& path, std::string_view ext);
// The first free name in `folder` for `file` (its own folder wins when it has one): the name
// itself, then base + "0000", "0001"... + extension (".bmp" when it has none). Returns the file
// name without folder; nullopt after 10,000 tries.
std::optional<std::string> MakeUniqueFileName(const std::string& folder, const std::string& file);
// The snapshot's file name before the unique search: name, "_j" for JPEG, "_yyyymmdd_", ext.
std::string SnapshotBaseName(const std::string& snapshotName, const std::string& ext, int year, int month, int day);

// Guide titles and dialog names as parts of a file name.
bool NameNeedsCleaning(std::string_view name);
std::string CleanProgramName(std::string_view name);
// Separators, the nine characters file names cannot hold and control characters removed; ':'
// becomes '-' and an apostrophe a blank; leading dots and blanks dropped; "record" when nothing
// is left.
std::string SanitizeFileBase(std::string_view name);

// "yyyy-mm-dd(ddd)AMhhnnss-" (12-hour clock), then `channelText` and "-" + `title` when given.
std::string MakeRecordTitle(int year, int month, int day, int dayOfWeek /*1 Sunday*/, int hour, int minute,
                            int second, const std::string& channelText, const std::string& title);

struct RecordNameRequest {
  std::string name;           // the dialog's or default name
  std::string folder;         // the record folder of the device (settings)
  std::string defaultExt;     // used when the name brings none of the kept extensions
  bool unique = true;
  bool allowFolder = false;   // an absolute path in `name` names its folder (the dialog's choice)
};
// The recording's full file name; nullopt when every unique candidate is taken.
std::optional<std::string> BuildRecordFileName(const RecordNameRequest& r,
                                               const std::function<bool(const std::string&)>& exists);

}  // namespace vantra::shell
