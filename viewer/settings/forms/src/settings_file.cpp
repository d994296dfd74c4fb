/*
 * Chooses where the configuration file lives and moves the settings between the current user's
 * registry key and such a file, returning false with an optional reason on failure.
 */
#include "optionform/settings_file.h"

#include "registry/regfile.h"
#include "settings/pvr_registry.h"
#include "win/files.h"

namespace vantra::optionform {

namespace fs = std::filesystem;

fs::path ConfigFilePath(const settings::Settings& s) {
  std::string folder = s.VistaConfig;
  if (folder.empty()) folder = s.Str("SetupDir");
  fs::path dir = folder.empty() ? win::vantra_home() : fs::path(folder);
  // A bare root such as "C:\" is replaced by the home folder, so the file never goes to the top of
  // a drive named in the settings.
  if (dir.empty() || dir == dir.root_path()) dir = win::vantra_home();
  return dir / "config.reg";
}

bool ExportSettings(const fs::path& file, std::string* why) {
  const LONG rc = registry::ExportRegFile(HKEY_CURRENT_USER, settings::kDataKey, file);
  if (rc == ERROR_SUCCESS) return true;
  if (why) *why = rc == ERROR_FILE_NOT_FOUND ? "no settings are stored yet" : "cannot write " + file.string();
  return false;
}

bool ImportSettings(const fs::path& file, std::string* why) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    if (why) *why = file.string() + " does not exist";
    return false;
  }
  std::string error;
  const LONG rc = registry::ImportRegFile(file, HKEY_CURRENT_USER, settings::kDataKey, &error);
  if (rc == ERROR_SUCCESS) return true;
  // The importer's own message wins; the general text is used only when it gave none.
  if (why) *why = error.empty() ? "cannot read " + file.string() : error;
  return false;
}

}  // namespace vantra::optionform
