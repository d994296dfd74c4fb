/*
 * Checks and creates the folders that recordings, time shift data and snapshots go to, and moves
 * leftover temporary files from one folder to another. Problems come back as text for the caller
 * to show; an empty string or list means there is nothing to report.
 */
#include "optionform/folders.h"

#include <unistd.h>

namespace vantra::optionform {

namespace fs = std::filesystem;

std::string CheckChosenFolder(const fs::path& folder) {
  if (folder.empty()) return "No folder was chosen";
  // Made absolute and normalized first, so that a spelling such as "/tmp/.." is recognised as the
  // root directory.
  const fs::path abs = fs::absolute(folder).lexically_normal();
  if (abs == abs.root_path() || abs.relative_path().empty()) return "Cannot assign the root directory";
  std::error_code ec;
  if (!fs::is_directory(abs, ec)) return abs.string() + " does not exist";
  // Creating a file in a directory takes both write and search permission on it.
  if (access(abs.c_str(), W_OK | X_OK) != 0) return abs.string() + " cannot be written to";
  return {};
}

std::vector<std::string> ValidatePaths(const settings::Settings& s, bool timeShift, bool distributionDemo) {
  std::vector<std::string> notes;
  // `tell` governs only the note about a newly made folder; a failure is noted either way. An
  // empty path is skipped without a note.
  const auto ensure = [&](const std::string& folder, bool tell) {
    if (folder.empty()) return;
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return;
    if (fs::create_directories(folder, ec) && !ec) {
      if (tell) notes.push_back(folder + " Creating new folder...");
    } else {
      notes.push_back(folder + " could not be created: " + ec.message());
    }
  };
  if (timeShift) ensure(s.Str("PausePath"), true);
  if (!distributionDemo) ensure(s.Str("RecordPath"), true);
  ensure(s.Str("SnapshotPath"), false);
  return notes;
}

int MoveTempFiles(const fs::path& from, const fs::path& to, std::string* why) {
  std::error_code ec;
  // Within one folder every file would meet itself as an existing target, so two spellings of the
  // same folder end here.
  if (from.empty() || to.empty() || fs::equivalent(from, to, ec)) return 0;
  int moved = 0;
  for (const auto& e : fs::directory_iterator(from, ec)) {
    if (!e.is_regular_file(ec) || e.path().extension() != ".tmp") continue;
    const fs::path target = to / e.path().filename();
    // rename would replace an existing file without a word, so the name is checked first and the
    // original stays where it is.
    if (fs::exists(target, ec)) {
      if (why) *why += target.string() + " exists already; ";
      continue;
    }
    fs::rename(e.path(), target, ec);
    if (ec) {
      // Another file system: copy, then remove the original.
      std::error_code c;
      // The order of the && matters: the original is removed only after its copy has succeeded.
      if (fs::copy_file(e.path(), target, fs::copy_options::none, c) && fs::remove(e.path(), c)) {
        ++moved;
      } else if (why) {
        *why += e.path().string() + ": " + c.message() + "; ";
      }
      continue;
    }
    ++moved;
  }
  return moved;
}

}  // namespace vantra::optionform
