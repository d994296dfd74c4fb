/*
 * Encodes surfaces as PNG, JPEG and BMP files and decodes JPEG and BMP bytes into surfaces. The
 * writers refuse an empty surface, convert one row at a time into a line buffer and leave the last
 * error check to finish(). The readers check sizes before allocating, build a surface of their own
 * and move it to the caller's only on success, so a failed read leaves that one untouched. Errors
 * inside libpng and libjpeg come back by longjmp to the setjmp in the calling function, which
 * shapes where objects are declared.
 */
#include "gfx/image_file.h"

#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <vector>

#include "vantra/bits.h"

namespace vantra::gfx {
namespace {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Returns false in every case, so callers can report and leave in one statement.
bool fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

FilePtr open_for_write(const std::filesystem::path& file) { return FilePtr(std::fopen(file.c_str(), "wb")); }

// Closes the file and reports a write error (a full disk shows up here, not at fwrite).
bool finish(FilePtr f, const std::filesystem::path& file, std::string* error) {
  bool bad = std::ferror(f.get()) != 0;
  // release() keeps the deleter from closing the file a second time, and fclose stands left of the
  // || so that it runs even when an earlier write failed.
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
    // png may itself be null here; libpng accepts that.
    png_destroy_write_struct(&png, nullptr);
    return fail(error, "out of memory");
  }
  // Declared before setjmp, so that a jump back does not skip its construction or destructor.
  std::vector<uint8_t> line(static_cast<size_t>(s.width()) * 4);
  // libpng errors in the calls below land here; the file is closed by f on return.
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
      // PNG wants the bytes as R, G, B, A: pixel 0x80FF4020 is written FF 40 20 80.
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
  // Must stay the first member: libjpeg hands back a pointer to mgr, and jpeg_error_exit casts it
  // to the whole JpegError to reach jump.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
// Replaces libjpeg's default, which ends the process. libjpeg does not expect this handler to
// return, so it has to jump.
void jpeg_error_exit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
}  // namespace

bool write_jpeg(const Surface& s, const std::filesystem::path& file, int quality, std::string* error) {
  if (s.empty()) return fail(error, "empty surface");
  FilePtr f = open_for_write(file);
  if (!f) return fail(error, "cannot create " + file.string());
  jpeg_compress_struct cinfo{};
  JpegError err{};
  // The error manager is set before jpeg_create_compress, since creation can already report an
  // error.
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
  // The defaults depend on in_color_space, so that is set first; the quality call then adjusts the
  // tables made here. Quality is held to 1..100, so 0 becomes 1 and 250 becomes 100.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality < 1 ? 1 : quality > 100 ? 100 : quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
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
  // Flushes the remaining data to the FILE, so it must precede finish(), which closes it.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return finish(std::move(f), file, error);
}

bool write_bmp(const Surface& s, const std::filesystem::path& file, std::string* error) {
  if (s.empty()) return fail(error, "empty surface");
  // BMP rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes, stored as (15 + 3) & ~3
  // = 16.
  const uint32_t row_bytes = (static_cast<uint32_t>(s.width()) * 3 + 3) & ~3u;
  const uint64_t image = static_cast<uint64_t>(row_bytes) * static_cast<uint32_t>(s.height());
  // The header's size fields have 32 bits, and 54 is the 14-byte file header plus the 40-byte info
  // header. The sum is made in 64 bits so it cannot wrap before the test.
  if (image + 54 > 0xFFFFFFFFull) return fail(error, "image too large for BMP");
  FilePtr f = open_for_write(file);
  if (!f) return fail(error, "cannot create " + file.string());
  uint8_t h[54] = {'B', 'M'};
  // Writes little-endian whatever the host's byte order. Header bytes not set below stay 0, which
  // also marks the pixels as uncompressed.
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
  // Zeroed once; the loop writes only the first width * 3 bytes, so the padding stays 0.
  std::vector<uint8_t> line(row_bytes, 0);
  for (int y = s.height() - 1; y >= 0; --y) {
    const uint32_t* p = s.row(y);
    for (int x = 0; x < s.width(); ++x) {
      line[x * 3 + 0] = static_cast<uint8_t>(p[x]);
      line[x * 3 + 1] = static_cast<uint8_t>(p[x] >> 8);
      line[x * 3 + 2] = static_cast<uint8_t>(p[x] >> 16);
    }
    // Results are not looked at here: a failed write sets the stream's error flag, which finish()
    // reads.
    std::fwrite(line.data(), 1, line.size(), f.get());
  }
  return finish(std::move(f), file, error);
}


// ---- Reading ----

namespace {

// Stands in for libjpeg's printing to stderr, which damaged input would otherwise trigger through
// warnings.
void jpeg_no_message(j_common_ptr) {}

// No object with a destructor lives in this frame across the library calls that may jump
// back to setjmp.
bool decode_jpeg(std::span<const uint8_t> bytes, Surface* s, std::string* why) {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.mgr.output_message = jpeg_no_message;
  if (setjmp(err.jump)) {
    char msg[JMSG_LENGTH_MAX];
    // Formatted before the destroy call, while the error's details are still in place.
    err.mgr.format_message(reinterpret_cast<j_common_ptr>(&cinfo), msg);
    *why = std::string("JPEG: ") + msg;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  // A plain pointer rather than a std::string, to keep this frame free of destructors.
  const char* refusal = nullptr;
  // Both tests run on the header alone, before the decoder or the surface allocates for the full
  // picture. Four-component pictures (CMYK) are refused here.
  if (cinfo.num_components != 1 && cinfo.num_components != 3) refusal = "JPEG: only grey and colour pictures are read";
  else if (int64_t{cinfo.image_width} * cinfo.image_height > kMaxReadPixels) refusal = "JPEG: picture too large";
  if (refusal) {
    *why = refusal;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  cinfo.out_color_space = JCS_EXT_BGRA;  // bytes B, G, R, A: our pixel layout, opaque
  jpeg_start_decompress(&cinfo);
  *s = Surface(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height));
  while (cinfo.output_scanline < cinfo.output_height) {
    // Rows are decoded straight into the surface, with no line buffer: four bytes per pixel in
    // both, so a decoded row fills exactly one stride.
    JSAMPROW row = s->bytes() + static_cast<size_t>(cinfo.output_scanline) * s->stride();
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// The value of the bits of `v` under `mask`, widened to 8 bits by repeating its bits (as
// the usual decoders do: 5 bits abcde -> abcdeabc), or cut to its top 8 bits.
uint8_t channel(uint32_t v, uint32_t mask) {
  // Also guards the bit counts below, which are undefined for 0.
  if (!mask) return 0;
  const int shift = __builtin_ctz(mask);
  const uint32_t x = (v & mask) >> shift;
  const int n = 32 - __builtin_clz(mask >> shift);
  if (n >= 8) return static_cast<uint8_t>(x >> (n - 8));
  uint32_t r = 0;
  for (int fill = 8; fill > 0; fill -= n) r |= fill >= n ? x << (fill - n) : x >> (n - fill);
  return static_cast<uint8_t>(r);
}

// Run-length BMP pixels (8 or 4 bits), bottom-up: runs, ends of lines, jumps and literal
// stretches. Whatever the data says, nothing is written outside the surface nor read past
// the data; a stream that ends early leaves the rest as it was.
void decode_rle(std::span<const uint8_t> data, uint32_t bpp, const std::vector<Color>& palette, Surface* s) {
  vantra::ByteReader r(data.data(), data.size());
  const int w = s->width(), h = s->height();
  int x = 0, y = 0;  // y counts rows from the bottom
  // Pixels beyond the right edge are dropped, not wrapped to the next row, while x still advances.
  // An index outside the palette draws black.
  auto put = [&](unsigned index) {
    if (x < w && y < h) s->set_pixel(x, h - 1 - y, index < palette.size() ? palette[index] : rgba(0, 0, 0));
    ++x;
  };
  while (r.ok() && !r.empty() && y < h) {
    const unsigned count = r.u8(), value = r.u8();
    if (!r.ok()) break;
    if (count > 0) {
      // In 4-bit data the value holds two indices used in turn: count 5 with value 0x12 draws 1,
      // 2, 1, 2, 1.
      for (unsigned i = 0; i < count; ++i) put(bpp == 8 ? value : (i % 2 == 0 ? value >> 4 : value & 0x0F));
    } else if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of picture
      break;
    } else if (value == 2) {  // jump
      // Jumps only move right and up. One past the top row ends the loop through its y < h test.
      x += r.u8();
      y += r.u8();
    } else {  // `value` literal pixels, padded to 16 bits
      // Five 4-bit pixels take 3 bytes, and the skip below moves 4 to stay on a 16-bit boundary.
      const size_t n = bpp == 8 ? value : (value + 1) / 2;
      if (!r.has(n)) break;
      for (unsigned i = 0; i < value; ++i) {
        const uint8_t b = r.cur()[bpp == 8 ? i : i / 2];
        put(bpp == 8 ? b : (i % 2 == 0 ? b >> 4 : b & 0x0F));
      }
      r.skip(n + (n & 1));
    }
  }
}

}  // namespace

bool read_jpeg(std::span<const uint8_t> bytes, Surface* out, std::string* error) {
  if (!out) return fail(error, "no surface");
  // Both objects live here rather than in decode_jpeg, so a longjmp there never crosses their
  // destructors.
  Surface result;
  std::string why;
  if (!decode_jpeg(bytes, &result, &why)) return fail(error, why);
  *out = std::move(result);
  return true;
}

bool read_bmp(std::span<const uint8_t> bytes, Surface* out, std::string* error) {
  if (!out) return fail(error, "no surface");
  vantra::ByteReader r(bytes.data(), bytes.size());
  if (r.u8() != 'B' || r.u8() != 'M') return fail(error, "BMP: not a bitmap file");
  // Passes over the file size and reserved fields, which are not relied on.
  r.skip(8);
  const uint32_t data_offset = r.u32le();
  const size_t info_at = r.pos();
  const uint32_t info_size = r.u32le();
  int64_t width = 0, height = 0;
  uint32_t bpp = 0, compression = 0, colors_used = 0;
  uint32_t masks[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0};  // R, G, B, A
  // This form has 16-bit sizes, no compression field and, further down, 3-byte palette entries.
  if (info_size == 12) {  // the old core header
    width = r.u16le();
    height = static_cast<int16_t>(r.u16le());
    r.skip(2);
    bpp = r.u16le();
  } else if (info_size >= 40 && info_size <= 124) {
    width = static_cast<int32_t>(r.u32le());
    height = static_cast<int32_t>(r.u32le());
    r.skip(2);
    bpp = r.u16le();
    compression = r.u32le();
    r.skip(12);
    colors_used = r.u32le();
    r.skip(4);
    if (compression == 3 || compression == 6) {
      // Masks follow a 40-byte header, or are part of a larger one.
      for (int i = 0; i < (compression == 6 || info_size >= 56 ? 4 : 3); ++i) masks[i] = r.u32le();
      if (info_size < 56 && compression == 3) masks[3] = 0;
    } else if (bpp == 16) {
      // Without explicit masks, 16-bit pixels are 5-5-5 with the top bit unused.
      masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    }
  } else {
    return fail(error, "BMP: unknown header size " + std::to_string(info_size));
  }
  // Checked once for all the header reads, before their values size a buffer or place a pointer.
  if (!r.ok()) return fail(error, "BMP: header past the end of the file");
  // Each run-length form goes with one depth; 1 with 4 bits, say, is refused by the next test.
  const bool rle = (compression == 1 && bpp == 8) || (compression == 2 && bpp == 4);
  if (compression != 0 && !rle && !((compression == 3 || compression == 6) && (bpp == 16 || bpp == 32)))
    return fail(error, "BMP: compression " + std::to_string(compression) + " is not read");
  if (rle && height < 0) return fail(error, "BMP: run-length pictures are stored bottom-up");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return fail(error, "BMP: " + std::to_string(bpp) + " bits per pixel");
  const bool top_down = height < 0;
  // Negation and the product below are done in 64 bits: even a height of -2^31 turns positive, and
  // two 32-bit sizes multiply without overflow.
  if (top_down) height = -height;
  if (width <= 0 || height <= 0 || width * height > kMaxReadPixels) return fail(error, "BMP: bad or too large size");
  if (bpp == 24 || (bpp == 32 && compression == 0)) masks[3] = 0;

  // Palette after the header (and any masks outside it).
  std::vector<Color> palette;
  if (bpp <= 8) {
    // A count of 0, or one above what the depth can index, means the full table: 16 entries for 4
    // bits, 256 for 8.
    const size_t entries = colors_used && colors_used <= (1u << bpp) ? colors_used : (size_t{1} << bpp);
    const size_t entry = info_size == 12 ? 3 : 4;
    size_t at = info_at + info_size + (compression == 3 && info_size == 40 ? 12 : 0);
    vantra::ByteReader p(bytes.data(), bytes.size());
    if (!p.seek(at) || !p.has(entries * entry)) return fail(error, "BMP: palette past the end of the file");
    for (size_t i = 0; i < entries; ++i) {
      const uint8_t b = p.u8(), g = p.u8(), rr = p.u8();
      if (entry == 4) p.skip(1);
      palette.push_back(rgba(rr, g, b));
    }
  }
  if (rle) {
    // subspan needs an offset within the data. Run-length data has no fixed length to check, so
    // decode_rle stops by itself where it ends.
    if (data_offset > bytes.size()) return fail(error, "BMP: pixels past the end of the file");
    Surface s(static_cast<int>(width), static_cast<int>(height));
    s.fill(palette.empty() ? rgba(0, 0, 0) : palette[0]);  // what no run reaches
    decode_rle(bytes.subspan(data_offset), bpp, palette, &s);
    *out = std::move(s);
    return true;
  }
  // Bits per row rounded up to 32-bit units: 5 pixels of 24 bits give (120 + 31) / 32 * 4 = 16
  // bytes.
  const size_t stride = (static_cast<size_t>(width) * bpp + 31) / 32 * 4;
  // The offset is tested first so that the subtraction cannot wrap. Passing this puts every row
  // inside the file, which is why the loops below read without checks.
  if (data_offset > bytes.size() || stride * static_cast<size_t>(height) > bytes.size() - data_offset)
    return fail(error, "BMP: pixels past the end of the file");

  Surface s(static_cast<int>(width), static_cast<int>(height));
  for (int64_t y = 0; y < height; ++y) {
    const uint8_t* src = bytes.data() + data_offset + static_cast<size_t>(top_down ? y : height - 1 - y) * stride;
    uint32_t* dst = s.row(static_cast<int>(y));
    for (int64_t x = 0; x < width; ++x) {
      Color c;
      if (bpp <= 8) {
        const size_t bit = static_cast<size_t>(x) * bpp;
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 is bit 12: byte 1, shifted
        // by 8 - 4 - 4 = 0, the low half.
        const unsigned index = (src[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        c = index < palette.size() ? palette[index] : rgba(0, 0, 0);
      } else if (bpp == 24) {
        c = rgba(src[x * 3 + 2], src[x * 3 + 1], src[x * 3]);
      } else {
        // Assembled byte by byte as little-endian, so neither alignment nor host byte order
        // matters.
        const uint32_t v = bpp == 16 ? uint32_t{src[x * 2]} | uint32_t{src[x * 2 + 1]} << 8
                                     : uint32_t{src[x * 4]} | uint32_t{src[x * 4 + 1]} << 8 |
                                           uint32_t{src[x * 4 + 2]} << 16 | uint32_t{src[x * 4 + 3]} << 24;
        // Without an alpha mask the pixel is made opaque, since channel() would return 0 for it.
        c = rgba(channel(v, masks[0]), channel(v, masks[1]), channel(v, masks[2]), masks[3] ? channel(v, masks[3]) : 0xFF);
      }
      dst[x] = c;
    }
  }
  *out = std::move(s);
  return true;
}

}  // namespace vantra::gfx
