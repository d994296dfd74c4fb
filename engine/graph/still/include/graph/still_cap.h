// Snapshots of the picture on show: from the overlay mixer's display surface (converted from
// its YUV layout), from the renderer's current image, or from the enhanced renderer's display
// control; written as a 24-bit bottom-up BMP (small pictures enlarged, HD padding rows cut) and
// converted to JPEG, PNG, TIFF or GIF when asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dshow/interfaces.h"
#include "dshow/video_renderers.h"

namespace graph {

// The writer's file formats (index = format code).
enum StillFormat : int32_t { kStillBmp = 0, kStillJpg = 1, kStillPng = 2, kStillTif = 3, kStillTga = 4, kStillGif = 5 };
// Extension of a format code ("bmp" for codes outside the table).
const char* StillFormatExtension(int32_t format);

// Renderer kinds, as the players' renderer table orders them.
enum StillRenderer : int32_t { kStillOverlay = 0, kStillVmr7 = 1, kStillVmr9 = 2, kStillEvr = 3 };

// Pictures larger than this on either side are refused as a snapshot source.
constexpr int32_t kStillMaxSide = 8192;
// File names are bounded like the platform's paths.
constexpr size_t kStillMaxPath = 260;

// One picture of a display surface as read: its layout code, size, row pitch and bytes.
struct StillPicture {
  uint32_t fourcc = 0;
  int32_t width = 0, height = 0;
  int64_t pitch = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

enum class ConvertResult { Ok, Unsupported, Nv21, Uyvy, BadPicture };

// BT.601 limited range to 24-bit BGR, bottom row first, rows of width x 3 bytes (no padding):
// YUY2, YV12, IYUV (I420), NV12 and IMC1 to IMC4. NV21 and UYVY are refused by name, other
// codes as unsupported; a picture whose size, pitch or byte count does not hold together is
// refused as bad.
ConvertResult YuvToBgr24(const StillPicture& in, std::vector<uint8_t>& out);
// Bytes a picture of this layout needs (0 for an unknown code or a bad size).
size_t StillPictureBytes(uint32_t fourcc, int32_t width, int32_t height, int64_t pitch);

class CStillCap {
 public:
  CStillCap();
  virtual ~CStillCap();
  CStillCap(const CStillCap&) = delete;
  CStillCap& operator=(const CStillCap&) = delete;

  // Renderer kind (StillRenderer), operating-system major version and the wish to enlarge
  // small pictures (granted for kinds 0 and 1, for kind 2 on major version 5 only).
  void SetRenderer(int32_t kind, int32_t osMajor, int32_t upscale);
  int32_t Upscaling() const { return upscale_; }

  // Takes the renderer's display surfaces (the first primary and the first overlay surface
  // it offers) into the process-wide slots. E_FAIL without renderer or surfaces.
  HRESULT Attach(IGraphBuilder* graph, IBaseFilter* renderer);
  // Releases the surfaces kept by Attach (both slots cleared).
  void ReleaseSurfaces();
  // The overlay surface's picture into `path` with its extension replaced: a BMP, converted to
  // `format` (and the BMP deleted) when that is not 0. S_OK when the file of the format (or the
  // BMP, when the format has no writer) was written; E_FAIL with nothing left otherwise.
  HRESULT SaveBitmap(const char* path, int32_t format);
  // The renderer's current image (basic video), else the enhanced renderer's display control.
  HRESULT SaveImage(const char* path, int32_t format, IBaseFilter* renderer);

  // The BMP converted to `format`, written beside it with the format's extension. Non-zero
  // when written; 0 for format 0 and formats without a writer.
  static int32_t ConvertImage(const char* bmpPath, int32_t format);
  // `path` up to and including the dot of its file name's extension, then `ext`, into `out`
  // (`size` bytes). E_INVALIDARG for null pointers, a name without extension or no room.
  static HRESULT ReplaceFileExtension(const char* path, const char* ext, char* out, size_t size);

  // Enlarges a picture of `bytesPerPixel` (2: 5-6-5, 3 or 4) bytes a pixel held in `pixels`
  // after `headerBytes` bytes, bottom row first, rows packed (a multiple of 4 bytes for
  // 4-byte pixels). Updates the size; nothing without the upscale flag or for pictures at
  // least 1440 x 1080.
  void Upscale(std::vector<uint8_t>& pixels, int32_t& width, int32_t& height, int bytesPerPixel, size_t headerBytes) const;
  // A 24-bit bottom-up picture as a BMP: 544 rows are written as 540 and 1088 rows as 1080,
  // leaving out the first (bottom) rows of the buffer. A failed write deletes the file.
  static bool SaveBmpFile(const std::string& path, int32_t width, int32_t height, const std::vector<uint8_t>& pixels);

 private:
  // `boxes`: tell the user when the file cannot be created or written.
  HRESULT SaveDib(const std::string& bmp, const BITMAPINFOHEADER& header, const uint8_t* bits, size_t size, int32_t format,
                  bool boxes);

  int32_t upscale_ = 0;
  int32_t kind_ = 0;
  int32_t osMajor_ = 0;
  IGraphBuilder* graph_ = nullptr;  // borrowed, only kept
  IBaseFilter* renderer_ = nullptr;  // borrowed
};

}  // namespace graph
