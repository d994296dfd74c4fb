#include "guide/main_window.h"

#include <filesystem>
#include <system_error>

namespace vantra::guide {

// Without the main window's own knowledge of split parts, the file alone counts.
bool IGuideMainWindow::RecordingHasData(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return !ec && size >= 512 * 1024;
}

}  // namespace vantra::guide
