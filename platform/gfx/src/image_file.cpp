#include "gfx/image_file.h"

#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <vector>

namespace vantra::gfx {
namespace {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

bool fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

FilePtr open_for_write(const std::filesystem::path& file) { return FilePtr(std::fopen(file.c_str(), "wb")); }

// Closes the file and reports a write error (a full disk shows up here, not at fwrite).
bool finish(FilePtr f, const std::filesystem::path& file, std::string* error) {
  bool bad = std::ferror(f.get()) != 0;
  bad = std::fclose(f.release()) != 0 || bad;
  return bad ? fail(error, "cannot write " + file.string()) : true;
}

}  // namespace

bool write_png(const Surface& s, const std::filesystem::path& file, std::string* error) {
  if (s.empty()) return fail(error, "empty surface");
  FilePtr f = open_for_write(file);
  if (!f) return fail(error, "cannot create " + file.string());
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return fail(error, "out of memory");
  }
  std::vector<uint8_t> line(static_cast<size_t>(s.width()) * 4);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail(error, "PNG encoding failed for " + file.string());
  }
  png_init_io(png, f.get());
  png_set_IHDR(png, info, static_cast<png_uint_32>(s.width()), static_cast<png_uint_32>(s.height()), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < s.height(); ++y) {
    const uint32_t* p = s.row(y);
    for (int x = 0; x < s.width(); ++x) {
      line[x * 4 + 0] = static_cast<uint8_t>(p[x] >> 16);
      line[x * 4 + 1] = static_cast<uint8_t>(p[x] >> 8);
      line[x * 4 + 2] = static_cast<uint8_t>(p[x]);
      line[x * 4 + 3] = static_cast<uint8_t>(p[x] >> 24);
    }
    png_write_row(png, line.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return finish(std::move(f), file, error);
}

namespace {
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
void jpeg_error_exit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
}  // namespace

bool write_jpeg(const Surface& s, const std::filesystem::path& file, int quality, std::string* error) {
  if (s.empty()) return fail(error, "empty surface");
  FilePtr f = open_for_write(file);
  if (!f) return fail(error, "cannot create " + file.string());
  jpeg_compress_struct cinfo{};
  JpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  std::vector<uint8_t> line(static_cast<size_t>(s.width()) * 3);
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return fail(error, "JPEG encoding failed for " + file.string());
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f.get());
  cinfo.image_width = static_cast<JDIMENSION>(s.width());
  cinfo.image_height = static_cast<JDIMENSION>(s.height());
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality < 1 ? 1 : quality > 100 ? 100 : quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint32_t* p = s.row(static_cast<int>(cinfo.next_scanline));
    for (int x = 0; x < s.width(); ++x) {
      line[x * 3 + 0] = static_cast<uint8_t>(p[x] >> 16);
      line[x * 3 + 1] = static_cast<uint8_t>(p[x] >> 8);
      line[x * 3 + 2] = static_cast<uint8_t>(p[x]);
    }
    JSAMPROW row = line.data();
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return finish(std::move(f), file, error);
}

bool write_bmp(const Surface& s, const std::filesystem::path& file, std::string* error) {
  if (s.empty()) return fail(error, "empty surface");
  const uint32_t row_bytes = (static_cast<uint32_t>(s.width()) * 3 + 3) & ~3u;
  const uint64_t image = static_cast<uint64_t>(row_bytes) * static_cast<uint32_t>(s.height());
  if (image + 54 > 0xFFFFFFFFull) return fail(error, "image too large for BMP");
  FilePtr f = open_for_write(file);
  if (!f) return fail(error, "cannot create " + file.string());
  uint8_t h[54] = {'B', 'M'};
  auto put32 = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(2, static_cast<uint32_t>(54 + image));
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(s.width()));
  put32(22, static_cast<uint32_t>(s.height()));  // positive: rows stored bottom-up
  h[26] = 1;
  h[28] = 24;
  put32(34, static_cast<uint32_t>(image));
  put32(38, 2835);  // 72 dpi
  put32(42, 2835);
  std::fwrite(h, 1, sizeof h, f.get());
  std::vector<uint8_t> line(row_bytes, 0);
  for (int y = s.height() - 1; y >= 0; --y) {
    const uint32_t* p = s.row(y);
    for (int x = 0; x < s.width(); ++x) {
      line[x * 3 + 0] = static_cast<uint8_t>(p[x]);
      line[x * 3 + 1] = static_cast<uint8_t>(p[x] >> 8);
      line[x * 3 + 2] = static_cast<uint8_t>(p[x] >> 16);
    }
    std::fwrite(line.data(), 1, line.size(), f.get());
  }
  return finish(std::move(f), file, error);
}

}  // namespace vantra::gfx
