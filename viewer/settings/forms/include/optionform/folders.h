// The record, time-shift and snapshot folders of the Store page: checks of a chosen folder,
// creation of missing folders on load and OK (failures reported), and the move of unfinished
// recordings (".tmp" files) when the record folder changes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace vantra::optionform {

// Why a chosen folder is refused ("" when it is taken): a file-system root, a missing folder
// or one this user cannot write to.
std::string CheckChosenFolder(const std::filesystem::path& folder);
// Creates the missing folders (with parents): time shift with the time-shift capability,
// record unless a distribution demo, snapshot always. One line per folder created or not.
std::vector<std::string> ValidatePaths(const settings::Settings& s, bool timeShift, bool distributionDemo);
// Moves the files whose extension is ".tmp" from one folder to the other, never over a file
// that is there; the number moved, the failures in `why`.
int MoveTempFiles(const std::filesystem::path& from, const std::filesystem::path& to, std::string* why);

}  // namespace vantra::optionform
