// Writing surfaces to image files (snapshots, test output): PNG keeps the alpha channel,
// JPEG, BMP and TIFF are written opaque (24-bit), GIF with a palette of 256 colours. Reading the pictures of skins and resource packs:
// JPEG and BMP, as outside input, with a size cap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "gfx/surface.h"

namespace vantra::gfx {

// Each returns false, with a reason in *error when given, when the file cannot be written.
bool write_png(const Surface& s, const std::filesystem::path& file, std::string* error = nullptr);
bool write_jpeg(const Surface& s, const std::filesystem::path& file, int quality = 90,
                std::string* error = nullptr);
bool write_bmp(const Surface& s, const std::filesystem::path& file, std::string* error = nullptr);
bool write_tiff(const Surface& s, const std::filesystem::path& file, std::string* error = nullptr);
bool write_gif(const Surface& s, const std::filesystem::path& file, std::string* error = nullptr);

// Pictures of more pixels than this are refused (a 256 MiB surface).
constexpr int64_t kMaxReadPixels = int64_t{1} << 26;

// A JPEG through libjpeg-turbo with its default decoding (so the pixels are djpeg's); grey
// and colour pictures, opaque. False, with a reason, for anything else.
bool read_jpeg(std::span<const uint8_t> bytes, Surface* out, std::string* error = nullptr);
// A BMP file of 1, 4, 8, 16, 24 or 32 bits per pixel, rows bottom-up or top-down,
// uncompressed, with bit fields or run-length coded (8 and 4 bits); opaque unless its bit
// fields carry alpha. Embedded JPEG/PNG forms are refused.
bool read_bmp(std::span<const uint8_t> bytes, Surface* out, std::string* error = nullptr);

}  // namespace vantra::gfx
