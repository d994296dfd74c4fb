// TIFF (through libtiff) and GIF (through giflib) writers for snapshots: both opaque, TIFF as
// 24-bit RGB rows, GIF quantised to a palette of 256 colours.
#include <gif_lib.h>
#include <tiffio.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "gfx/image_file.h"

namespace vantra::gfx {
namespace {

// Returns false in each case, so a caller can store the reason and leave in one return statement.
// With a null error the text is dropped.
bool fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

// libtiff reports through process-wide handlers; a snapshot's failure is told by the result.
void quiet_tiff(const char*, const char*, va_list) {}

}  // namespace

bool write_tiff(const Surface& s, const std::filesystem::path& file, std::string* error) {
  if (s.empty()) return fail(error, "empty surface");
  // Set before TIFFOpen, so that a failed open prints nothing either. The handlers belong to the
  // whole process, not to this file handle.
  TIFFSetErrorHandler(quiet_tiff);
  TIFFSetWarningHandler(quiet_tiff);
  TIFF* tif = TIFFOpen(file.c_str(), "w");
  if (!tif) return fail(error, "cannot create " + file.string());
  const auto w = static_cast<uint32_t>(s.width()), h = static_cast<uint32_t>(s.height());
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, w * 3));
  // One packed RGB row without padding, filled again for each scanline.
  std::vector<uint8_t> line(static_cast<size_t>(w) * 3);
  bool ok = true;
  for (uint32_t y = 0; y < h && ok; ++y) {
    const uint32_t* p = s.row(static_cast<int>(y));
    for (uint32_t x = 0; x < w; ++x) {
      // A pixel is 0xAARRGGBB and its alpha is dropped: 0x80FF4020 is stored as the bytes FF 40
      // 20.
      line[x * 3 + 0] = static_cast<uint8_t>(p[x] >> 16);
      line[x * 3 + 1] = static_cast<uint8_t>(p[x] >> 8);
      line[x * 3 + 2] = static_cast<uint8_t>(p[x]);
    }
    ok = TIFFWriteScanline(tif, line.data(), y, 0) == 1;
  }
  // TIFFClose returns nothing, so the flush is what tells whether the last buffered data reached
  // the file. It stands left of && to run even after a row has failed.
  ok = TIFFFlush(tif) == 1 && ok;
  TIFFClose(tif);
  return ok ? true : fail(error, "cannot write " + file.string());
}

bool write_gif(const Surface& s, const std::filesystem::path& file, std::string* error) {
  if (s.empty()) return fail(error, "empty surface");
  const int w = s.width(), h = s.height();
  // GIF stores width and height in 16 bits each.
  if (w > 0xFFFF || h > 0xFFFF) return fail(error, "image too large for GIF");
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  // GifQuantizeBuffer wants the channels as separate planes and the whole picture at once, hence
  // four buffers of one byte a pixel.
  std::vector<GifByteType> r(n), g(n), b(n), index(n);
  for (int y = 0; y < h; ++y) {
    const uint32_t* p = s.row(y);
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
      r[i] = static_cast<GifByteType>(p[x] >> 16);
      g[i] = static_cast<GifByteType>(p[x] >> 8);
      b[i] = static_cast<GifByteType>(p[x]);
    }
  }
  // Goes in as the palette's capacity and comes back as the number of colours found, which may be
  // lower.
  int colours = 256;
  std::vector<GifColorType> palette(256);
  if (GifQuantizeBuffer(static_cast<unsigned>(w), static_cast<unsigned>(h), &colours, r.data(), g.data(), b.data(),
                        index.data(), palette.data()) != GIF_OK)
    return fail(error, "cannot reduce the colours of " + file.string());
  // GifMakeMapObject takes only powers of two, so the full 256 entries are passed whatever colours
  // now holds.
  ColorMapObject* map = GifMakeMapObject(256, palette.data());
  if (!map) return fail(error, "out of memory");
  int code = 0;
  // The false lets an existing file be overwritten.
  GifFileType* gif = EGifOpenFileName(file.c_str(), false, &code);
  if (!gif) {
    GifFreeMapObject(map);
    return fail(error, "cannot create " + file.string());
  }
  // The map goes in as the global palette and the image has no local one. giflib keeps its own
  // copy, so map is still freed here on each path.
  bool ok = EGifPutScreenDesc(gif, w, h, 8, 0, map) == GIF_OK && EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr) == GIF_OK;
  for (int y = 0; y < h && ok; ++y) ok = EGifPutLine(gif, index.data() + static_cast<size_t>(y) * static_cast<size_t>(w), w) == GIF_OK;
  // Closing also releases gif, so it must run after a failed line too; therefore the call comes
  // before ok in the condition.
  ok = EGifCloseFile(gif, &code) == GIF_OK && ok;
  GifFreeMapObject(map);
  return ok ? true : fail(error, "cannot write " + file.string());
}

}  // namespace vantra::gfx
