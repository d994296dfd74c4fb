/*
 * Turns JPEG or BMP bytes into an opaque QImage and finds raw bytes among a module's resources.
 * Failures are thrown with the picture or resource named in the message, so callers get a result
 * or an exception.
 */
#include "controls/picture.h"

#include <algorithm>

#include "gfx/image_file.h"

namespace controls {

QImage DecodePicture(std::span<const uint8_t> bytes, const std::string& name) {
  const std::string what = name.empty() ? std::string("picture") : "picture \"" + name + "\"";
  if (bytes.size() < 2) throw PictureError(what + " is empty");
  vantra::gfx::Surface s;
  std::string why;
  bool ok = false;
  if (bytes[0] == 0xFF && bytes[1] == 0xD8)
    ok = vantra::gfx::read_jpeg(bytes, &s, &why);
  else if (bytes[0] == 'B' && bytes[1] == 'M')
    ok = vantra::gfx::read_bmp(bytes, &s, &why);
  else
    why = "neither JPEG nor BMP";
  if (!ok) throw PictureError(what + ": " + why);
  if (s.empty()) throw PictureError(what + " has no pixels");
  if (s.width() > kMaxPictureSide || s.height() > kMaxPictureSide ||
      int64_t{s.width()} * s.height() > kMaxPicturePixels)
    throw PictureError(what + " is too large");
  QImage image(s.width(), s.height(), QImage::Format_RGB32);
  for (int y = 0; y < s.height(); ++y) {
    const uint32_t* from = s.row(y);
    QRgb* to = reinterpret_cast<QRgb*>(image.scanLine(y));
    // The top byte is alpha; filling it makes the pixel opaque whatever the decoder left there.
    std::transform(from, from + s.width(), to, [](uint32_t p) { return p | 0xFF000000u; });
  }
  return image;
}

std::span<const uint8_t> ResourceBytes(HMODULE module, const std::string& name, const char* type) {
  HRSRC found = FindResource(module, name.c_str(), type);
  void* data = found ? LockResource(LoadResource(module, found)) : nullptr;
  if (!data) throw ResourceNotFound("resource \"" + name + "\" not found");
  // The span points into the loaded module and owns nothing, so it must not outlive that module.
  return {static_cast<const uint8_t*>(data), SizeofResource(module, found)};
}

}  // namespace controls
