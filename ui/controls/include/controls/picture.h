// Skin pictures from bytes: the JPEG and BMP data that resource packs hold, decoded into the
// images the controls draw. Bad data raises PictureError; the control keeps its old picture.
#pragma once

#include <QImage>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace controls {

// A picture that is missing, cannot be decoded or is larger than a skin picture can be.
class PictureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Skin pictures are strips of small frames; anything larger is refused before decoding.
constexpr int kMaxPictureSide = 16384;
constexpr int64_t kMaxPicturePixels = int64_t{4096} * 4096;

// The picture in JPEG or BMP bytes as a 32-bit image; PictureError when it cannot be read.
QImage DecodePicture(std::span<const uint8_t> bytes, const std::string& name = {});

}  // namespace controls
