// Writing surfaces to image files (snapshots, test output): PNG keeps the alpha channel,
// JPEG and BMP are written opaque (24-bit).
#pragma once

#include <filesystem>
#include <string>

#include "gfx/surface.h"

namespace vantra::gfx {

// Each returns false, with a reason in *error when given, when the file cannot be written.
bool write_png(const Surface& s, const std::filesystem::path& file, std::string* error = nullptr);
bool write_jpeg(const Surface& s, const std::filesystem::path& file, int quality = 90,
                std::string* error = nullptr);
bool write_bmp(const Surface& s, const std::filesystem::path& file, std::string* error = nullptr);

}  // namespace vantra::gfx
