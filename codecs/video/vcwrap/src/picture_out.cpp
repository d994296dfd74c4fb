/*
 * Turns a decoded 4:2:0 picture into YUY2, YV12 or RGB bytes. WritePicture and WritePackedYv12
 * first check the rule against the source, then read it through a Reader, which yields a luma line
 * or a chroma pair at a time; unfiltered YUY2 lines may take a shorter path straight from the
 * source rows. RGB takes two steps: a PackedYv12, resized by ScaleYv12 if wanted, is the input of
 * ConvertToRgb. Sizes are checked before the first write, so a false result leaves the destination
 * untouched. The state shared between calls is the RGB tables, filled once, and a line buffer per
 * thread.
 */
#include "picture_out.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace vantra::vcwrap {
namespace {

// Must run before narrowing to a byte: the 5-tap filter can reach (2 * 255 + 4 * 510) >> 3 = 318,
// which would wrap to 62, or fall to -64.
uint8_t Clamp255(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Whether the source holds what the rule reads: every luma row and column the rule names, and
// the chroma rows and pairs that go with them.
bool SourceServes(const SourcePicture& s, const LineRule& r) {
  if (!s.y || !s.cb || s.width <= 0 || s.height <= 0 || r.out_width <= 0 || r.out_height <= 0) return false;
  if (r.row_step < 1 || r.row_step > 2 || r.decimate < 1 || r.decimate > 2) return false;
  const int cw = (s.width + 1) / 2;
  // As width is above 0, this also refuses zero and negative strides, which the size_t row offsets
  // below could not represent.
  if (s.y_stride < s.width || s.c_stride < (s.interleaved() ? 2 * cw : cw)) return false;
  // Tests the last column and row the rule reaches: 360 output samples decimated by 2 end at
  // column 718, so the source must be at least 719 wide. The filters' neighbour rows stay inside
  // this limit because they skip the outer lines.
  if ((r.out_width - 1) * r.decimate >= s.width || (r.out_height - 1) * r.row_step >= s.height) return false;
  return true;
}

// Reads of one picture by a rule.
class Reader {
 public:
  Reader(const SourcePicture& s, const LineRule& r) : s_(s), r_(r), cw_((s.width + 1) / 2), ch_((s.height + 1) / 2) {}

  const uint8_t* LumaRow(int row) const { return s_.y + static_cast<size_t>(row) * s_.y_stride; }

  // Output line k's luma into `out` (out_width samples), by the YUY2 or YV12 5-tap form.
  void Luma(int k, OutFormat f, uint8_t* out) const {
    const int w = r_.out_width, d = r_.decimate, row = k * r_.row_step;
    const uint8_t* l0 = LumaRow(row);
    // The first line has no row above it and the last may have none below, so both skip the blend
    // and fall through to the plain copy.
    const bool edge = k == 0 || k == r_.out_height - 1;
    if (r_.blend && !edge) {
      // The source rows just above and below the line's own row.
      const uint8_t *up = LumaRow(row - 1), *dn = LumaRow(row + 1);
      // With 10 above, 21 below and 30 on the line: Avg(10, 21) = 16, then Avg(16, 30) = 23.
      for (int j = 0; j < w; ++j) out[j] = Blend3(up[j * d], l0[j * d], dn[j * d]);
    } else if (r_.five_tap && (k & 1) && k >= 3 && k <= r_.out_height - 5) {
      const uint8_t *m2 = LumaRow(row - 2), *m1 = LumaRow(row - 1), *p1 = LumaRow(row + 1), *p2 = LumaRow(row + 2);
      for (int j = 0; j < w; ++j) {
        const int x = j * d;
        // The two forms round differently and are not interchangeable. With l0 = 100, m1 = 50, p1
        // = 51 and m2 = p2 = 90, YUY2 gives 424 >> 3 = 53, while YV12 gives 51 + (12 >> 2) = 54.
        if (f == OutFormat::kYuy2)
          out[j] = Clamp255((2 * l0[x] + 4 * (m1[x] + p1[x]) - (m2[x] + p2[x])) >> 3);
        else
          out[j] = Clamp255(Avg(m1[x], p1[x]) + ((l0[x] - Avg(m2[x], p2[x]) + 2) >> 2));
      }
    } else if (d == 1) {
      std::memcpy(out, l0, static_cast<size_t>(w));
    } else {
      for (int j = 0; j < w; ++j) out[j] = l0[j * d];
    }
  }

  // Cb and Cr of output pair i on chroma row `crow`; the last pair of an odd size repeats the
  // last chroma sample instead of reading past the row.
  void Chroma(int crow, int i, uint8_t& cb, uint8_t& cr) const {
    const int c = std::min(i * r_.decimate, cw_ - 1);
    const size_t at = static_cast<size_t>(std::min(crow, ch_ - 1)) * s_.c_stride;
    if (s_.interleaved()) {
      cb = s_.cb[at + 2 * c];
      cr = s_.cb[at + 2 * c + 1];
    } else {
      cb = s_.cb[at + c];
      cr = s_.cr[at + c];
    }
  }

  // A line the YUY2 decimating line step makes whole: unfiltered, decimated, an even output
  // width from interleaved chroma whose pairs all lie inside the row.
  bool PlainDecimatedLine(int k) const {
    // The first and last lines count as unfiltered even when blending, matching the edge case in
    // Luma.
    const bool filtered = r_.blend && k != 0 && k != r_.out_height - 1;
    // A five-tap rule rules out this path for the whole picture, including lines Luma would merely
    // copy. The last pair read is out_width - 2: for 360 output samples pair 358, within the 360
    // pairs of a 720-wide source.
    return !filtered && !r_.five_tap && r_.decimate == 2 && s_.interleaved() && r_.out_width % 2 == 0 &&
           r_.out_width - 2 <= cw_ - 1;
  }
  const uint8_t* ChromaRow(int crow) const { return s_.cb + static_cast<size_t>(std::min(crow, ch_ - 1)) * s_.c_stride; }
  // Valid only for planar chroma, since cr is null when interleaved; callers test Interleaved()
  // first.
  const uint8_t* CrRow(int crow) const { return s_.cr + static_cast<size_t>(std::min(crow, ch_ - 1)) * s_.c_stride; }

  // A full-width YUY2 line copied as it stands: unfiltered, not decimated, an even output
  // width whose chroma pairs all lie inside the row.
  bool PlainFullLine(int k) const {
    const bool filtered = r_.blend && k != 0 && k != r_.out_height - 1;
    return !filtered && !r_.five_tap && r_.decimate == 1 && r_.out_width % 2 == 0 && r_.out_width / 2 <= cw_;
  }
  bool Interleaved() const { return s_.interleaved(); }

  // Chroma row serving output line k (YUY2), or chroma-plane row c (YV12: row of line 2c).
  int ChromaRowOfLine(int k) const { return k * r_.row_step / 2; }
  int ChromaRowOfPlaneRow(int c) const { return c * r_.row_step; }

 private:
  // Held by reference, so the picture and the rule must outlive the Reader.
  const SourcePicture& s_;
  const LineRule& r_;
  int cw_, ch_;
};

// One YUY2 line of `pairs` pixel pairs from a luma row and planar or interleaved chroma rows.
void PackYuy2Line(const uint8_t* __restrict y, const uint8_t* __restrict cb, const uint8_t* __restrict cr,
                  uint8_t* __restrict o, int pairs) {
  // The __restrict qualifiers promise that the output overlaps none of the source rows. The luma
  // row must hold 2 * pairs samples.
  for (int i = 0; i < pairs; ++i) {
    o[4 * i] = y[2 * i];
    o[4 * i + 1] = cb[i];
    o[4 * i + 2] = y[2 * i + 1];
    o[4 * i + 3] = cr[i];
  }
}
void PackYuy2Line(const uint8_t* __restrict y, const uint8_t* __restrict cbcr, uint8_t* __restrict o, int pairs) {
  for (int i = 0; i < pairs; ++i) {
    o[4 * i] = y[2 * i];
    o[4 * i + 1] = cbcr[2 * i];
    o[4 * i + 2] = y[2 * i + 1];
    o[4 * i + 3] = cbcr[2 * i + 1];
  }
}

// One buffer per thread lets pictures be written concurrently without locking, and keeps its
// capacity between calls. Old contents remain, so each line must be filled before it is read.
std::vector<uint8_t>& LineScratch() {
  thread_local std::vector<uint8_t> line;
  return line;
}

bool WriteYuy2(const Reader& rd, const LineRule& r, const Destination& dst) {
  const int pairs = (r.out_width + 1) / 2;
  const int64_t row_bytes = int64_t{pairs} * 4;
  if (!dst.data || dst.pitch < row_bytes) return false;
  // The last line needs only its own bytes, not a full pitch: 720 x 576 at pitch 1448 needs 1448 *
  // 575 + 1440 = 834040 bytes.
  if (static_cast<uint64_t>(dst.pitch) * (r.out_height - 1) + row_bytes > dst.size) return false;
  std::vector<uint8_t>& luma = LineScratch();
  // Rounded up to whole pairs, which leaves a slot for the repeated sample of an odd width.
  luma.resize(static_cast<size_t>(pairs) * 2);
  for (int k = 0; k < r.out_height; ++k) {
    uint8_t* o = dst.data + static_cast<size_t>(dst.pitch) * k;
    const int crow = rd.ChromaRowOfLine(k);
    if (rd.PlainDecimatedLine(k)) {
      // The helper takes the source width and makes half as many pixels, hence the doubling: 360
      // output pixels are passed as 720.
      PackDecimatedYuy2Line(rd.LumaRow(k * r.row_step), rd.ChromaRow(crow), o, 2 * r.out_width);
      continue;
    }
    if (rd.PlainFullLine(k)) {
      const uint8_t* y = rd.LumaRow(k * r.row_step);
      if (rd.Interleaved())
        PackYuy2Line(y, rd.ChromaRow(crow), o, pairs);
      else
        PackYuy2Line(y, rd.ChromaRow(crow), rd.CrRow(crow), o, pairs);
      continue;
    }
    rd.Luma(k, OutFormat::kYuy2, luma.data());
    // A YUY2 pair needs two luma samples, so width 5 repeats sample 4 as sample 5.
    if (r.out_width & 1) luma[r.out_width] = luma[r.out_width - 1];
    for (int i = 0; i < pairs; ++i) {
      uint8_t cb, cr;
      rd.Chroma(crow, i, cb, cr);
      o[4 * i] = luma[2 * i];
      o[4 * i + 1] = cb;
      o[4 * i + 2] = luma[2 * i + 1];
      o[4 * i + 3] = cr;
    }
  }
  return true;
}

// Planar output: luma rows `ys` apart, Cr then Cb planes of cw x ch at `cs`.
void WritePlanar(const Reader& rd, const LineRule& r, uint8_t* y, size_t ys, uint8_t* crp, uint8_t* cbp, size_t cs,
                 int cw, int ch) {
  // Nothing is bounded here; both callers make sure of the room first.
  for (int k = 0; k < r.out_height; ++k) rd.Luma(k, OutFormat::kYv12, y + ys * k);
  for (int c = 0; c < ch; ++c) {
    const int crow = rd.ChromaRowOfPlaneRow(c);
    uint8_t* cro = crp + cs * c;
    uint8_t* cbo = cbp + cs * c;
    for (int i = 0; i < cw; ++i) rd.Chroma(crow, i, cbo[i], cro[i]);
  }
}

bool WriteYv12(const Reader& rd, const LineRule& r, const Destination& dst) {
  if (!dst.data || dst.pitch <= 0) return false;
  // The pitch counts luma and chroma together: 1080 gives a luma stride of 720 and a chroma stride
  // of 360.
  const int64_t p = 2 * dst.pitch / 3, cs = p / 2;
  // Chroma halves round down here but up in WritePackedYv12, so the two layouts differ for odd
  // sizes.
  const int cw = r.out_width / 2, ch = r.out_height / 2;
  if (p < r.out_width || cs < cw) return false;
  const uint64_t need = static_cast<uint64_t>(p) * r.out_height + 2 * static_cast<uint64_t>(cs) * ch;
  if (need > dst.size) return false;
  uint8_t* crp = dst.data + static_cast<size_t>(p) * r.out_height;
  WritePlanar(rd, r, dst.data, static_cast<size_t>(p), crp, crp + static_cast<size_t>(cs) * ch, static_cast<size_t>(cs),
              cw, ch);
  return true;
}

// BT.601 studio range in 16.16 fixed point, indexed by the sample value.
struct RgbTables {
  int32_t y[256], r_cr[256], g_cr[256], g_cb[256], b_cb[256];
};
RgbTables g_tables;
std::once_flag g_tables_once;

}  // namespace

bool WritePicture(const SourcePicture& src, const LineRule& rule, OutFormat format, const Destination& dst) {
  if (!SourceServes(src, rule)) return false;
  const Reader rd(src, rule);
  return format == OutFormat::kYuy2 ? WriteYuy2(rd, rule, dst) : WriteYv12(rd, rule, dst);
}

bool WritePackedYv12(const SourcePicture& src, const LineRule& rule, PackedYv12& out) {
  if (!SourceServes(src, rule)) return false;
  out.width = rule.out_width;
  out.height = rule.out_height;
  // chroma_size() reads width and height, so they must be set first. A 5 x 3 picture takes 15 + 2
  // * 6 = 27 bytes.
  out.bytes.resize(static_cast<size_t>(out.width) * out.height + 2 * out.chroma_size());
  const int cw = (out.width + 1) / 2, ch = (out.height + 1) / 2;
  uint8_t* crp = out.bytes.data() + static_cast<size_t>(out.width) * out.height;
  WritePlanar(Reader(src, rule), rule, out.bytes.data(), static_cast<size_t>(out.width), crp, crp + out.chroma_size(),
              static_cast<size_t>(cw), cw, ch);
  return true;
}

void FillRgbTables() {
  // Concurrent first callers wait until the tables are complete; afterwards they are only read, so
  // no lock is needed.
  std::call_once(g_tables_once, [] {
    for (int v = 0; v < 256; ++v) {
      auto fx = [](double f) { return static_cast<int32_t>(std::lround(f * 65536)); };
      // Entries below 16 are negative and those above 235 exceed 255.0, so sums need clamping
      // after the shift.
      g_tables.y[v] = fx(255.0 / 219.0 * (v - 16));
      g_tables.r_cr[v] = fx(1.402 * 255.0 / 224.0 * (v - 128));
      g_tables.g_cr[v] = fx(-0.714136 * 255.0 / 224.0 * (v - 128));
      g_tables.g_cb[v] = fx(-0.344136 * 255.0 / 224.0 * (v - 128));
      g_tables.b_cb[v] = fx(1.772 * 255.0 / 224.0 * (v - 128));
    }
  });
}

int RgbBytesPerPixel(int kind) {
  switch (kind) {
    case 0: return 3;
    case 1:
    case 2: return 4;
    case 3:
    case 4: return 2;
    default: return 0;
  }
}

bool ConvertToRgb(const PackedYv12& pic, int kind, const Destination& dst, bool bottom_up) {
  const int bpp = RgbBytesPerPixel(kind);
  const int w = pic.width, h = pic.height;
  if (bpp == 0 || !dst.data || w <= 0 || h <= 0 || pic.bytes.size() < static_cast<size_t>(w) * h + 2 * pic.chroma_size())
    return false;
  const int64_t row_bytes = int64_t{w} * bpp;
  // A negative pitch is not replaced and fails the next check; bottom-up output is chosen by the
  // flag instead.
  const int64_t pitch = dst.pitch == 0 ? row_bytes : dst.pitch;
  if (pitch < row_bytes || static_cast<uint64_t>(pitch) * (h - 1) + row_bytes > dst.size) return false;
  FillRgbTables();
  const RgbTables& t = g_tables;
  const int cw = (w + 1) / 2;
  for (int r = 0; r < h; ++r) {
    const uint8_t* yr = pic.y() + static_cast<size_t>(w) * r;
    // Two lines and two columns share one chroma sample, with no interpolation.
    const uint8_t* cbr = pic.cb() + static_cast<size_t>(cw) * (r / 2);
    const uint8_t* crr = pic.cr() + static_cast<size_t>(cw) * (r / 2);
    uint8_t* o = dst.data + static_cast<size_t>(pitch) * (bottom_up ? h - 1 - r : r);
    for (int x = 0; x < w; ++x) {
      const int32_t yy = t.y[yr[x]];  // truncated, as the studio-range references do
      const int cb = cbr[x / 2], cr = crr[x / 2];
      // For Y = 81 and Cr = 240 the sum is 75.7 + 178.8 = 254.4, and the shift drops the fraction,
      // giving 254.
      const uint8_t R = Clamp255((yy + t.r_cr[cr]) >> 16);
      const uint8_t G = Clamp255((yy + t.g_cr[cr] + t.g_cb[cb]) >> 16);
      const uint8_t B = Clamp255((yy + t.b_cb[cb]) >> 16);
      switch (kind) {
        case 0:
          o[3 * x] = B;
          o[3 * x + 1] = G;
          o[3 * x + 2] = R;
          break;
        case 1:
        case 2:
          o[4 * x] = B;
          o[4 * x + 1] = G;
          o[4 * x + 2] = R;
          o[4 * x + 3] = 255;
          break;
        default: {
          // With R = 255, G = 128, B = 0 this gives 0xFC00 for kind 3 and 0x7E00 for kind 4, whose
          // top bit stays 0.
          const uint16_t word = kind == 3 ? static_cast<uint16_t>(((R >> 3) << 11) | ((G >> 2) << 5) | (B >> 3))
                                          : static_cast<uint16_t>(((R >> 3) << 10) | ((G >> 3) << 5) | (B >> 3));
          // Low byte first, whatever the byte order of the machine.
          o[2 * x] = static_cast<uint8_t>(word);
          o[2 * x + 1] = static_cast<uint8_t>(word >> 8);
        }
      }
    }
  }
  return true;
}

void ScaleYv12(const PackedYv12& in, int w, int h, PackedYv12& out) {
  if (w <= 0 || h <= 0 || in.width <= 0 || in.height <= 0 ||
      in.bytes.size() < static_cast<size_t>(in.width) * in.height + 2 * in.chroma_size()) {
    // Failure shows as an empty picture, since there is no return value; ConvertToRgb refuses one.
    out = {};
    return;
  }
  out.width = w;
  out.height = h;
  // `out` is resized before `in` is read, so they must be different objects.
  out.bytes.resize(static_cast<size_t>(w) * h + 2 * out.chroma_size());
  auto plane = [](const uint8_t* s, int sw, int sh, uint8_t* d, int dw, int dh) {
    for (int r = 0; r < dh; ++r) {
      // Rounding down keeps the row below sh: 576 rows to 288 maps row 5 to 10, and 288 to 576
      // maps rows 10 and 11 both to 5.
      const uint8_t* sr = s + static_cast<size_t>(static_cast<int64_t>(r) * sh / dh) * sw;
      uint8_t* dr = d + static_cast<size_t>(r) * dw;
      for (int c = 0; c < dw; ++c) dr[c] = sr[static_cast<int64_t>(c) * sw / dw];
    }
  };
  const int icw = (in.width + 1) / 2, ich = (in.height + 1) / 2, ocw = (w + 1) / 2, och = (h + 1) / 2;
  plane(in.y(), in.width, in.height, out.bytes.data(), w, h);
  uint8_t* ocr = out.bytes.data() + static_cast<size_t>(w) * h;
  plane(in.cr(), icw, ich, ocr, ocw, och);
  plane(in.cb(), icw, ich, ocr + out.chroma_size(), ocw, och);
}

void PackDecimatedYuy2Line(const uint8_t* luma, const uint8_t* chroma, uint8_t* dst, int width) {
  // width / 2 pixels: width / 4 pixel pairs, each from luma 4i, 4i + 2 and chroma pair 2i.
  for (int i = 0; i < width / 4; ++i) {
    dst[4 * i] = luma[4 * i];        // luma sample 2i of the decimated row
    dst[4 * i + 1] = chroma[4 * i];  // Cb of pair 2i
    dst[4 * i + 2] = luma[4 * i + 2];
    dst[4 * i + 3] = chroma[4 * i + 1];
  }
}

void PackQuarterYuy2(const uint8_t* luma, const uint8_t* chroma, uint8_t* dst, int width, int height, int pitch) {
  // Has no size checks of its own, so the caller must size both buffers; an odd last luma row is
  // ignored.
  for (int k = 0; k < height / 2; ++k)
    PackDecimatedYuy2Line(luma + static_cast<size_t>(width) * 2 * k, chroma + static_cast<size_t>(width) * k,
                          dst + static_cast<size_t>(pitch) * k, width);
}

}  // namespace vantra::vcwrap
