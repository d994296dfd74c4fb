// The snapshot writer: the three routes to the picture on show, the BMP file, enlargement of
// small pictures and conversion to the other formats.
#include "graph/still_cap.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "com/unknown.h"
#include "gfx/image_file.h"
#include "win/debug.h"

namespace graph {
namespace {

const char* const kExtensions[] = {"bmp", "jpg", "png", "tif", "tga", "gif"};

// The display surfaces Attach keeps, shared by every writer of the process.
std::mutex g_slotLock;
ComPtr<IVideoSurface> g_primary, g_overlay;

void ClearSlots() {
  std::lock_guard g(g_slotLock);
  g_primary.reset();
  g_overlay.reset();
}

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The 14-byte file header of a BMP of `fileSize` bytes whose pixels start at `offset`.
void FileHeader(uint8_t (&h)[14], uint32_t fileSize, uint32_t offset) {
  std::memset(h, 0, sizeof h);
  h[0] = 'B';
  h[1] = 'M';
  Put32(h + 2, fileSize);
  Put32(h + 10, offset);
}

// Colour-table bytes after a DIB's information header (bit masks or palette).
size_t ColourTableBytes(const BITMAPINFOHEADER& h) {
  if (h.biCompression == 3) return 12;  // BI_BITFIELDS
  if (h.biBitCount <= 8) return size_t(h.biClrUsed ? std::min<DWORD>(h.biClrUsed, 256) : 1u << h.biBitCount) * 4;
  return size_t(std::min<DWORD>(h.biClrUsed, 256)) * 4;
}

// Bytes of the pixel rows of an uncompressed DIB (0 for a size that does not hold together).
size_t DibPixelBytes(const BITMAPINFOHEADER& h) {
  const int64_t w = h.biWidth, rows = h.biHeight < 0 ? -int64_t{h.biHeight} : int64_t{h.biHeight};
  if (w <= 0 || rows <= 0 || w > kStillMaxSide || rows > kStillMaxSide || h.biBitCount == 0 || h.biBitCount > 32) return 0;
  return size_t((w * h.biBitCount + 31) / 32 * 4 * rows);
}

enum class Written { Ok, NotCreated, Failed };
// Writes the parts in order; a fault part-way removes the file (no half-written snapshot stays).
Written WriteAll(const std::string& path, std::initializer_list<std::pair<const void*, size_t>> parts) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return Written::NotCreated;
  for (const auto& [p, n] : parts) f.write(static_cast<const char*>(p), std::streamsize(n));
  f.close();
  if (!f) {
    RemoveQuietly(path);
    return Written::Failed;
  }
  return Written::Ok;
}

void Box(const char* text, const char* caption) { MessageBox(nullptr, text, caption, 0); }

// The BMP path of a request: the name with its extension replaced by "bmp".
bool BmpPathOf(const char* path, std::string* out) {
  char buf[kStillMaxPath];
  if (CStillCap::ReplaceFileExtension(path, "bmp", buf, sizeof buf) != S_OK) return false;
  *out = buf;
  return true;
}

// Converts when asked; the BMP goes once the other file is written, and stays as the snapshot
// when the format has no writer or the conversion fails.
HRESULT Finish(const std::string& bmp, int32_t format) {
  if (format != kStillBmp && CStillCap::ConvertImage(bmp.c_str(), format)) RemoveQuietly(bmp);
  return S_OK;
}

}  // namespace

const char* StillFormatExtension(int32_t format) {
  return format >= 0 && format < int32_t(std::size(kExtensions)) ? kExtensions[format] : kExtensions[0];
}

CStillCap::CStillCap() { ClearSlots(); }

CStillCap::~CStillCap() { ReleaseSurfaces(); }

void CStillCap::SetRenderer(int32_t kind, int32_t osMajor, int32_t upscale) {
  kind_ = kind;
  osMajor_ = osMajor;
  const int32_t wish = upscale ? 1 : 0;
  upscale_ = (kind == kStillOverlay || kind == kStillVmr7) ? wish : (kind == kStillVmr9 && osMajor == 5) ? wish : 0;
}

HRESULT CStillCap::Attach(IGraphBuilder* graph, IBaseFilter* renderer) {
  graph_ = graph;
  renderer_ = renderer;
  if (!renderer) return E_FAIL;
  ComPtr<IVideoSurfaceSource> source;
  if (renderer->QueryInterface(IID_IVideoSurfaceSource, source.put_void()) != S_OK || !source) return E_FAIL;
  std::lock_guard g(g_slotLock);
  // The first primary and the first overlay surface offered; the others are let go at once.
  for (DWORD i = 0; !(g_primary && g_overlay); ++i) {
    ComPtr<IVideoSurface> s;
    if (source->EnumSurfaces(i, s.put()) != S_OK || !s) break;
    VIDEO_SURFACE_DESC d{};
    const DWORD caps = s->GetSurfaceDesc(&d) == S_OK ? d.dwCaps : (i == 0 ? kSurfaceCapsPrimary : kSurfaceCapsOverlay);
    if (!g_primary && (caps & kSurfaceCapsPrimary)) g_primary = s;
    else if (!g_overlay && (caps & kSurfaceCapsOverlay)) g_overlay = s;
  }
  return g_overlay ? S_OK : E_FAIL;
}

void CStillCap::ReleaseSurfaces() { ClearSlots(); }

HRESULT CStillCap::SaveBitmap(const char* path, int32_t format) {
  std::string bmp;
  if (!BmpPathOf(path, &bmp)) return E_INVALIDARG;
  ComPtr<IVideoSurface> overlay;
  {
    std::lock_guard g(g_slotLock);
    overlay = g_overlay;
  }
  if (!overlay) return E_FAIL;
  VIDEO_SURFACE_DESC d{};
  const BYTE* bits = nullptr;
  size_t size = 0;
  if (overlay->LockRead(&d, &bits, &size) != S_OK) return E_FAIL;
  std::vector<uint8_t> pixels;
  const ConvertResult r =
      YuvToBgr24(StillPicture{d.dwFourCC, int32_t(d.dwWidth), int32_t(d.dwHeight), d.lPitch, bits, size}, pixels);
  overlay->Unlock();
  switch (r) {
    case ConvertResult::Ok: break;
    case ConvertResult::Nv21: Box("Do not support NV21 format", "TEST"); return E_FAIL;
    case ConvertResult::Uyvy: Box("Do not support UYVY format", "TEST"); return E_FAIL;
    case ConvertResult::Unsupported: Box("Can not convert color space", "ERROR"); return E_FAIL;
    case ConvertResult::BadPicture: return E_FAIL;
  }
  int32_t w = int32_t(d.dwWidth), h = int32_t(d.dwHeight);
  Upscale(pixels, w, h, 3, 0);
  if (!SaveBmpFile(bmp, w, h, pixels)) return E_FAIL;
  return Finish(bmp, format);
}

HRESULT CStillCap::SaveImage(const char* path, int32_t format, IBaseFilter* renderer) {
  std::string bmp;
  if (!BmpPathOf(path, &bmp)) return E_INVALIDARG;
  if (!renderer) return E_FAIL;
  ComPtr<IBasicVideo> bv;
  if (renderer->QueryInterface(IID_IBasicVideo, bv.put_void()) == S_OK && bv) {
    LONG size = 0;
    // The size the renderer asks for is bounded by the largest picture taken (8192 x 8192 at
    // 32 bits, with header and colour table).
    constexpr int64_t kMaxDib = int64_t{kStillMaxSide} * kStillMaxSide * 4 + 40 + 1024;
    if (bv->GetCurrentImage(&size, nullptr) != S_OK || size <= LONG(sizeof(BITMAPINFOHEADER)) || size > kMaxDib)
      return E_FAIL;
    // Room for the image as the renderer reports it (the enlargement gets its own buffer).
    std::vector<LONG> buffer((size_t(size) + 3) / 4);
    if (bv->GetCurrentImage(&size, buffer.data()) != S_OK) return E_FAIL;
    const size_t got = std::min(size_t(size), buffer.size() * 4);
    BITMAPINFOHEADER bih;
    std::memcpy(&bih, buffer.data(), sizeof bih);
    const size_t table = ColourTableBytes(bih), pixelBytes = DibPixelBytes(bih);
    if (bih.biSize != sizeof bih || bih.biCompression > 3 || pixelBytes == 0 || sizeof bih + table + pixelBytes > got) return E_FAIL;
    std::vector<uint8_t> dib(reinterpret_cast<const uint8_t*>(buffer.data()),
                             reinterpret_cast<const uint8_t*>(buffer.data()) + sizeof bih + table + pixelBytes);
    int32_t w = bih.biWidth, h = bih.biHeight;
    const int bpp = bih.biBitCount / 8;
    // Only whole-byte pixels in bottom-up rows without padding can be enlarged.
    if (upscale_ && table == 0 && h > 0 && bpp >= 2 && (size_t(w) * size_t(bpp)) % 4 == 0) {
      Upscale(dib, w, h, bpp, sizeof bih);
      bih.biWidth = w;
      bih.biHeight = h;
      bih.biSizeImage = DWORD(size_t(bpp) * size_t(w) * size_t(h));
      std::memcpy(dib.data(), &bih, sizeof bih);
    }
    const size_t bytes = dib.size() - sizeof bih - table;
    return SaveDib(bmp, bih, dib.data() + sizeof bih, bytes + table, format, true);
  }
  // The enhanced renderer: its display control's current image.
  ComPtr<IMFGetService> service;
  if (renderer->QueryInterface(IID_IMFGetService, service.put_void()) != S_OK || !service) return E_FAIL;
  ComPtr<IMFVideoDisplayControl> display;
  if (FAILED(service->GetService(MR_VIDEO_RENDER_SERVICE, IID_IMFVideoDisplayControl, display.put_void())) || !display)
    return E_FAIL;
  BITMAPINFOHEADER bih{};
  bih.biSize = sizeof bih;
  BYTE* bits = nullptr;
  DWORD size = 0;
  LONGLONG time = 0;
  if (display->GetCurrentImage(&bih, &bits, &size, &time) != S_OK || !bits) return E_FAIL;
  HRESULT hr = E_FAIL;
  const size_t pixelBytes = DibPixelBytes(bih);
  if (bih.biSize == sizeof bih && ColourTableBytes(bih) == 0 && pixelBytes != 0 && pixelBytes <= size)
    hr = SaveDib(bmp, bih, bits, pixelBytes, format, false);
  CoTaskMemFree(bits);
  return hr;
}

// A BMP of the header and the bytes after it (colour table, then pixels), then conversion.
HRESULT CStillCap::SaveDib(const std::string& bmp, const BITMAPINFOHEADER& header, const uint8_t* bits, size_t size,
                           int32_t format, bool boxes) {
  const size_t offset = 14 + sizeof header + (size - std::min(size, DibPixelBytes(header)));
  if (14 + sizeof header + size > 0xFFFFFFFFu) return E_FAIL;
  uint8_t fh[14];
  FileHeader(fh, uint32_t(14 + sizeof header + size), uint32_t(offset));
  switch (WriteAll(bmp, {{fh, sizeof fh}, {&header, sizeof header}, {bits, size}})) {
    case Written::Ok: break;
    case Written::NotCreated:
      if (boxes) Box("Sorry, Failed to create a file.", "Error");
      return E_FAIL;
    case Written::Failed:
      if (boxes) Box("Sorry, Failed to write image data.", "Error");
      return E_FAIL;
  }
  return Finish(bmp, format);
}

int32_t CStillCap::ConvertImage(const char* bmpPath, int32_t format) {
  if (!bmpPath || format <= kStillBmp || format >= int32_t(std::size(kExtensions)) || format == kStillTga) return 0;
  char target[kStillMaxPath];
  if (ReplaceFileExtension(bmpPath, kExtensions[format], target, sizeof target) != S_OK) return 0;
  std::ifstream in(bmpPath, std::ios::binary);
  if (!in) return 0;
  in.seekg(0, std::ios::end);
  const std::streamoff length = in.tellg();
  // A 8192 x 8192 picture at 32 bits and its headers at most.
  if (length <= 0 || length > (int64_t{kStillMaxSide} * kStillMaxSide * 4 + 4096)) return 0;
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), length)) return 0;
  vantra::gfx::Surface picture;
  if (!vantra::gfx::read_bmp(bytes, &picture)) return 0;
  bool ok = false;
  switch (format) {
    case kStillJpg: ok = vantra::gfx::write_jpeg(picture, target); break;
    case kStillPng: ok = vantra::gfx::write_png(picture, target); break;
    case kStillTif: ok = vantra::gfx::write_tiff(picture, target); break;
    case kStillGif: ok = vantra::gfx::write_gif(picture, target); break;
    default: break;
  }
  if (!ok) RemoveQuietly(target);
  return ok ? 1 : 0;
}

HRESULT CStillCap::ReplaceFileExtension(const char* path, const char* ext, char* out, size_t size) {
  if (!path || !ext || !out) return E_INVALIDARG;
  const size_t n = strnlen(path, kStillMaxPath);
  if (n == kStillMaxPath) return E_INVALIDARG;
  const std::string_view p(path, n);
  const size_t dot = p.rfind('.'), slash = p.find_last_of("/\\");
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return E_INVALIDARG;
  const size_t e = std::strlen(ext);
  if (dot + 1 + e + 1 > size) return E_INVALIDARG;
  std::memcpy(out, path, dot + 1);
  std::memcpy(out + dot + 1, ext, e + 1);
  return S_OK;
}

void CStillCap::Upscale(std::vector<uint8_t>& pixels, int32_t& width, int32_t& height, int bytesPerPixel,
                        size_t headerBytes) const {
  if (!upscale_ || width <= 0 || height <= 0 || bytesPerPixel < 2 || bytesPerPixel > 4) return;
  if (width >= 1440 && height >= 1080) return;
  bool doubleW = false, doubleH = false;
  switch (kind_) {
    case kStillOverlay: doubleW = doubleH = true; break;
    case kStillVmr7: doubleW = true, doubleH = osMajor_ == 5; break;
    case kStillVmr9: doubleH = osMajor_ == 5; break;
    default: break;
  }
  if (!doubleW && !doubleH) return;
  const size_t bpp = size_t(bytesPerPixel), w = size_t(width), h = size_t(height);
  const size_t nw = doubleW ? 2 * w : w, nh = doubleH ? 2 * h : h;
  if (pixels.size() < headerBytes + w * h * bpp) return;
  std::vector<uint8_t> out(headerBytes + nw * nh * bpp);
  std::memcpy(out.data(), pixels.data(), headerBytes);
  uint8_t* dst = out.data() + headerBytes;
  const uint8_t* src = pixels.data() + headerBytes;
  auto mean = [&](uint8_t* o, const uint8_t* a, const uint8_t* b) {
    if (bpp == 2) {
      // 5-6-5 fields averaged one by one.
      const uint16_t x = uint16_t(a[0] | a[1] << 8), y = uint16_t(b[0] | b[1] << 8);
      const uint16_t r = uint16_t((((x >> 11) + (y >> 11)) / 2) << 11);
      const uint16_t g = uint16_t(((((x >> 5) & 63) + ((y >> 5) & 63)) / 2) << 5);
      const uint16_t bl = uint16_t(((x & 31) + (y & 31)) / 2);
      Put16(o, r | g | bl);
      return;
    }
    for (size_t i = 0; i < bpp; ++i) o[i] = uint8_t((a[i] + b[i]) / 2);
  };
  // Rows first in width: each pixel becomes the mean of itself and its left neighbour, then
  // itself; rows land on the even rows when the height doubles.
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* s = src + y * w * bpp;
    uint8_t* d = dst + (doubleH ? 2 * y : y) * nw * bpp;
    if (!doubleW) {
      std::memcpy(d, s, w * bpp);
      continue;
    }
    for (size_t x = 0; x < w; ++x) {
      mean(d + 2 * x * bpp, s + x * bpp, s + (x ? x - 1 : 0) * bpp);
      std::memcpy(d + (2 * x + 1) * bpp, s + x * bpp, bpp);
    }
  }
  if (doubleH) {
    const size_t row = nw * bpp;
    for (size_t y = 1; y < nh; y += 2) {
      uint8_t* d = dst + y * row;
      const uint8_t* above = d - row;
      // The last odd row has no row after it: it repeats the one before.
      if (y + 1 >= nh) {
        std::memcpy(d, above, row);
        continue;
      }
      const uint8_t* below = d + row;
      if (bpp == 2)
        for (size_t x = 0; x < nw; ++x) mean(d + 2 * x, above + 2 * x, below + 2 * x);
      else
        for (size_t i = 0; i < row; ++i) d[i] = uint8_t((above[i] + below[i]) / 2);
    }
  }
  // The padding rows of a frame doubled to 1088 lines are blacked out.
  if (nh == 1088) std::memset(dst, 0, std::min<size_t>(10, nh) * nw * bpp);
  pixels.swap(out);
  width = int32_t(nw);
  height = int32_t(nh);
}

bool CStillCap::SaveBmpFile(const std::string& path, int32_t width, int32_t height, const std::vector<uint8_t>& pixels) {
  RemoveQuietly(path);
  if (width <= 0 || height <= 0 || width > 2 * kStillMaxSide || height > 2 * kStillMaxSide) return false;
  const size_t row = size_t(width) * 3;
  if (pixels.size() < row * size_t(height)) return false;
  int32_t skip = 0;
  if (height == 544) skip = 4;
  else if (height == 1088) skip = 8;
  const int32_t rows = height - skip;
  const size_t padded = (row + 3) & ~size_t(3);
  const size_t image = padded * size_t(rows);
  if (image + 54 > 0xFFFFFFFFu) return false;
  uint8_t h[54];
  FileHeader(reinterpret_cast<uint8_t(&)[14]>(h), uint32_t(image + 54), 54);
  std::memset(h + 14, 0, 40);
  Put32(h + 14, 40);
  Put32(h + 18, uint32_t(width));
  Put32(h + 22, uint32_t(rows));
  Put16(h + 26, 1);
  Put16(h + 28, 24);
  Put32(h + 34, uint32_t(image));
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(reinterpret_cast<const char*>(h), sizeof h);
  const char zeros[3] = {};
  for (int32_t y = skip; y < height && f; ++y) {
    f.write(reinterpret_cast<const char*>(pixels.data() + size_t(y) * row), std::streamsize(row));
    f.write(zeros, std::streamsize(padded - row));
  }
  f.close();
  if (!f) {
    RemoveQuietly(path);
    return false;
  }
  return true;
}

}  // namespace graph
