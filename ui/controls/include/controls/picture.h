// Skin pictures: the JPEG and BMP resources of resource packs, decoded by the suite's picture
// readers into the images the controls draw. A missing resource raises ResourceNotFound and
// bad data PictureError; the control keeps its old picture either way.
#pragma once

#include <QImage>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "win/module.h"

namespace controls {

// A picture that cannot be decoded or is larger than a skin picture can be.
class PictureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The pack holds no resource of that name and type.
class ResourceNotFound : public PictureError {
 public:
  using PictureError::PictureError;
};

// Skin pictures are strips of small frames; anything larger is refused.
constexpr int kMaxPictureSide = 16384;
constexpr int64_t kMaxPicturePixels = int64_t{4096} * 4096;

// The picture in JPEG or BMP bytes as a 32-bit image; PictureError when it cannot be read.
QImage DecodePicture(std::span<const uint8_t> bytes, const std::string& name = {});

// The bytes of resource `name` of `type` (RT_JPEG, RT_BITMAP) in the pack `module`, valid as
// long as the pack stays loaded; ResourceNotFound when there is none.
std::span<const uint8_t> ResourceBytes(HMODULE module, const std::string& name, const char* type);

}  // namespace controls
