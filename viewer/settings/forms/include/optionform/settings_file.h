// The settings backup of the SAVE and LOAD buttons: the whole Data branch of the viewer's
// registry as a REGEDIT4 file "config.reg", and back. The import reads and checks the whole
// file first and writes nothing unless every key it names lies in the Data branch.
#pragma once

#include <filesystem>
#include <string>

#include "settings/settings.h"

namespace vantra::optionform {

// "config.reg" in the folder of the "VistaConfig" setting, else of "SetupDir", else in
// VANTRA_HOME (never a file-system root).
std::filesystem::path ConfigFilePath(const settings::Settings& s);

// False, with the reason, when the branch cannot be read or the file not written.
bool ExportSettings(const std::filesystem::path& file, std::string* why);
// False, with the reason, when the file is missing, malformed or names keys outside the Data
// branch; nothing is written then.
bool ImportSettings(const std::filesystem::path& file, std::string* why);

}  // namespace vantra::optionform
