#include "controls/picture.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

namespace controls {

QImage DecodePicture(std::span<const uint8_t> bytes, const std::string& name) {
  const std::string what = name.empty() ? std::string("picture") : "picture \"" + name + "\"";
  if (bytes.empty()) throw PictureError(what + " is empty");
  QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(false);
  const QByteArray format = reader.format();
  if (format != "jpeg" && format != "bmp") throw PictureError(what + " is neither JPEG nor BMP");
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) throw PictureError(what + " has no size");
  if (size.width() > kMaxPictureSide || size.height() > kMaxPictureSide ||
      int64_t{size.width()} * size.height() > kMaxPicturePixels)
    throw PictureError(what + " is too large");
  QImage image = reader.read();
  if (image.isNull()) throw PictureError(what + ": " + reader.errorString().toStdString());
  return image.convertToFormat(QImage::Format_RGB32);
}

}  // namespace controls
