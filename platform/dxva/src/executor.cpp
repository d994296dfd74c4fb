#include "dxva/executor.h"

#include <algorithm>
#include <vector>

#include "dxva/idct.h"
#include "vantra/bits.h"

namespace vantra::dxva {

std::array<uint8_t, PictureParameters::kSize> PictureParameters::serialize() const {
  std::array<uint8_t, kSize> b{};
  auto w16 = [&](size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  w16(0, decoded);
  w16(2, decoded);  // deblocked picture: the decoded one
  w16(4, forward);
  w16(6, backward);
  w16(8, width_mb_minus1);
  w16(10, height_mb_minus1);
  b[12] = 15;  // macroblock width - 1
  b[13] = 15;
  b[14] = 7;  // block width - 1
  b[15] = 7;
  b[16] = 7;  // bits per pixel - 1
  b[17] = structure;
  b[18] = second_field;
  b[19] = intra;
  b[20] = backward_prediction;
  b[23] = chroma_format;
  b[24] = scan_fixed;
  b[25] = scan_method;
  b[28] = spatial_resid8;
  w16(38, bitstream_fcodes);
  return b;
}

bool PictureParameters::parse(std::span<const uint8_t> data, PictureParameters& out) {
  ByteReader r(data);
  if (!r.has(kSize)) return false;
  PictureParameters p;
  p.decoded = r.u16le();
  r.u16le();
  p.forward = r.u16le();
  p.backward = r.u16le();
  p.width_mb_minus1 = r.u16le();
  p.height_mb_minus1 = r.u16le();
  r.skip(5);
  p.structure = r.u8();
  p.second_field = r.u8();
  p.intra = r.u8();
  p.backward_prediction = r.u8();
  r.skip(2);
  p.chroma_format = r.u8();
  p.scan_fixed = r.u8();
  p.scan_method = r.u8();
  r.skip(2);
  p.spatial_resid8 = r.u8();
  r.skip(9);
  p.bitstream_fcodes = r.u16le();
  out = p;
  return r.ok();
}

namespace {

uint8_t clip8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// One plane of a surface, whole (parity -1) or one field of it; reads outside clamp to the edge.
struct View {
  Surface* s;
  int plane;
  int parity;
  int width() const { return s->plane_width(plane); }
  int height() const { return parity < 0 ? s->plane_height(plane) : s->plane_height(plane) / 2; }
  int row(int y) const { return parity < 0 ? y : 2 * y + parity; }
  int at(int x, int y) const {
    x = std::clamp(x, 0, width() - 1);
    y = std::clamp(y, 0, height() - 1);
    return s->get(plane, x, row(y));
  }
  void put(int x, int y, uint8_t v) const { s->set(plane, x, row(y), v); }
  // Direct addressing inside the view: the first sample and the steps between columns and rows.
  const uint8_t* base() const { return s->bytes().data() + s->offset(plane, 0, row(0)); }
  size_t xstep() const { return s->offset(plane, 1, 0) - s->offset(plane, 0, 0); }
  size_t ystep() const { return s->offset(plane, 0, row(1)) - s->offset(plane, 0, row(0)); }
};

// A prediction block of up to 16x16 samples.
struct Pred {
  int v[16][16];
};

// Half-sample prediction of a w x h block at (x, y) of `ref` moved by (vx, vy) half samples.
void predict(const View& ref, int x, int y, int w, int h, int vx, int vy, Pred& out, int row0) {
  int ix = x + (vx >> 1), iy = y + (vy >> 1), hx = vx & 1, hy = vy & 1;
  if (ix >= 0 && iy >= 0 && ix + w + hx <= ref.width() && iy + h + hy <= ref.height()) {
    // Every sample read lies inside the reference: no edge clamping needed.
    const uint8_t* b = ref.base();
    const size_t xs = ref.xstep(), ys = ref.ystep();
    for (int r = 0; r < h; ++r) {
      const uint8_t* p0 = b + size_t(iy + r) * ys + size_t(ix) * xs;
      const uint8_t* p1 = p0 + ys;
      int* o = out.v[row0 + r];
      if (!hx && !hy) {
        for (int c = 0; c < w; ++c) o[c] = p0[size_t(c) * xs];
      } else if (hx && !hy) {
        for (int c = 0; c < w; ++c) o[c] = (p0[size_t(c) * xs] + p0[size_t(c + 1) * xs] + 1) >> 1;
      } else if (!hx && hy) {
        for (int c = 0; c < w; ++c) o[c] = (p0[size_t(c) * xs] + p1[size_t(c) * xs] + 1) >> 1;
      } else {
        for (int c = 0; c < w; ++c)
          o[c] = (p0[size_t(c) * xs] + p0[size_t(c + 1) * xs] + p1[size_t(c) * xs] + p1[size_t(c + 1) * xs] + 2) >> 2;
      }
    }
    return;
  }
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      int a = ref.at(ix + c, iy + r);
      int v;
      if (!hx && !hy) {
        v = a;
      } else if (hx && !hy) {
        v = (a + ref.at(ix + c + 1, iy + r) + 1) >> 1;
      } else if (!hx && hy) {
        v = (a + ref.at(ix + c, iy + r + 1) + 1) >> 1;
      } else {
        v = (a + ref.at(ix + c + 1, iy + r) + ref.at(ix + c, iy + r + 1) + ref.at(ix + c + 1, iy + r + 1) + 2) >> 2;
      }
      out.v[row0 + r][c] = v;
    }
}

// a = rounded mean of a and b over the first `rows` x `cols` samples.
void average_into(Pred& a, const Pred& b, int rows, int cols) {
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) a.v[r][c] = (a.v[r][c] + b.v[r][c] + 1) >> 1;
}

struct Vec {
  int x = 0, y = 0;
};

struct Record {
  uint16_t address = 0;
  uint16_t type = 0;
  uint32_t residual_offset = 0;
  uint16_t pattern = 0;
  uint8_t coefs[6] = {};
  Vec mv[4];
  int motion() const { return (type >> kMbMotionShift) & 3; }
  int select(int k) const { return (type >> (kMbFieldSelectShift + k)) & 1; }
  bool coded(int block) const { return (pattern >> (11 - block)) & 1; }
};

struct Picture {
  const PictureParameters& pp;
  std::span<Surface> surfaces;
  int mb_width, mb_height;  // of the picture as coded (field pictures: the field)
  bool field() const { return pp.structure != kFramePicture; }
  int parity() const { return pp.structure == kBottomField ? 1 : 0; }
  Surface& target() const { return surfaces[pp.decoded]; }
  // The reference field `sel` for direction d (0 forward, 1 backward) of a field picture: the
  // second field of a P picture predicts from the first field of its own frame.
  View field_ref(int d, int sel, int plane) const {
    if (d == 0 && pp.second_field && !pp.backward_prediction && sel != parity())
      return View{&target(), plane, sel};
    return View{&surfaces[d == 0 ? pp.forward : pp.backward], plane, sel};
  }
  Surface& ref(int d) const { return surfaces[d == 0 ? pp.forward : pp.backward]; }
};

// Fills `pred` for plane `plane` (block size bs: 16 luma, 8 chroma) of one direction.
void predict_direction(const Picture& pic, const Record& m, int d, int plane, int mx, int my, Pred& pred) {
  const int bs = plane == 0 ? 16 : 8;
  auto scale = [&](Vec v) { return plane == 0 ? v : Vec{v.x / 2, v.y / 2}; };
  const int x = mx * bs;
  if (!pic.field()) {
    if (m.motion() == kMotionFrame) {
      Vec v = scale(m.mv[d]);
      predict(View{&pic.ref(d), plane, -1}, x, my * bs, bs, bs, v.x, v.y, pred, 0);
      return;
    }
    // Field or dual-prime prediction: each field of the macroblock from a field of the reference,
    // written to the rows of that parity (top rows at even indices of `pred`).
    for (int p = 0; p < 2; ++p) {
      Pred part, other;
      const int y = my * bs / 2, h = bs / 2;
      if (m.motion() == kMotionField) {
        Vec v = scale(m.mv[d + 2 * p]);
        predict(View{&pic.ref(d), plane, m.select(d + 2 * p)}, x, y, bs, h, v.x, v.y, part, 0);
      } else {
        Vec same = scale(m.mv[0]);
        Vec opp = m.mv[1 + 2 * p];
        opp = scale(Vec{opp.x, opp.y >> 1});
        predict(View{&pic.ref(0), plane, p}, x, y, bs, h, same.x, same.y, part, 0);
        predict(View{&pic.ref(0), plane, 1 - p}, x, y, bs, h, opp.x, opp.y, other, 0);
        average_into(part, other, h, bs);
      }
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < bs; ++c) pred.v[2 * r + p][c] = part.v[r][c];
    }
    return;
  }
  const int y = my * bs;
  if (m.motion() == kMotionField) {
    Vec v = scale(m.mv[d]);
    predict(pic.field_ref(d, m.select(d), plane), x, y, bs, bs, v.x, v.y, pred, 0);
  } else if (m.motion() == kMotion16x8) {
    for (int half = 0; half < 2; ++half) {
      Vec v = scale(m.mv[d + 2 * half]);
      predict(pic.field_ref(d, m.select(d + 2 * half), plane), x, y + half * bs / 2, bs, bs / 2, v.x, v.y, pred,
              half * bs / 2);
    }
  } else {
    Pred other;
    Vec same = scale(m.mv[0]);
    Vec opp = scale(Vec{m.mv[1].x, m.mv[1].y >> 1});
    predict(pic.field_ref(0, pic.parity(), plane), x, y, bs, bs, same.x, same.y, pred, 0);
    predict(pic.field_ref(0, 1 - pic.parity(), plane), x, y, bs, bs, opp.x, opp.y, other, 0);
    average_into(pred, other, bs, bs);
  }
}

bool read_record(ByteReader& r, bool short_form, Record& m) {
  m.address = r.u16le();
  m.type = r.u16le();
  m.residual_offset = (r.u32le() & 0xFFFFFF) * 4;
  m.pattern = r.u16le();
  for (auto& c : m.coefs) c = r.u8();
  if (!short_form)
    for (auto& v : m.mv) {
      v.x = static_cast<int16_t>(r.u16le());
      v.y = static_cast<int16_t>(r.u16le());
    }
  return r.ok();
}

// The 64 samples of coded block b of a macroblock from the residual data at `at` (advanced
// past them): spatial host residual (intra relative to 128 unless unsigned), or coefficients
// put in place and transformed. False when the data runs past the buffer or is malformed.
// Without `out` the data is only checked.
bool block_samples(const Record& m, int b, std::span<const uint8_t> residual, size_t& at, size_t block8,
                   size_t block16, const ExecutorConfig& config, int* out) {
  const bool intra = m.type & kMbIntra;
  ByteReader r(residual);
  if (!r.seek(at)) return false;
  if (m.type & kMbHostResidual) {
    const size_t bytes = intra ? block8 : block16;
    if (!r.has(bytes)) return false;
    for (int i = 0; out && i < 64; ++i) {
      int v;
      if (bytes == 64)
        v = intra && config.intra_unsigned ? r.u8() : static_cast<int8_t>(r.u8());
      else
        v = static_cast<int16_t>(r.u16le());
      out[i] = intra && !config.intra_unsigned ? v + 128 : v;
    }
    at += bytes;
    return true;
  }
  const int n = m.coefs[b], scan = (m.type >> kMbScanShift) & 3;
  if (n < 1 || n > 64 || scan == 2) return false;
  int16_t block[64] = {};
  int pos = -1;
  for (int k = 0; k < n; ++k) {
    int step, value;
    bool raster = false;
    if (config.four_grouped) {
      const size_t rec = at + 12 * static_cast<size_t>(k / 4), slot = 3 - static_cast<size_t>(k % 4);
      ByteReader e(residual);
      if (!e.seek(rec) || !e.has(12)) return false;
      step = e.peek(slot);
      e.skip(4 + 2 * slot);
      value = static_cast<int16_t>(e.u16le());
    } else {
      const uint16_t w = r.u16le();
      value = static_cast<int16_t>(r.u16le());
      if (!r.ok()) return false;
      step = w >> 1;
      raster = scan == 3;
    }
    pos = raster ? step : pos + 1 + step;
    if (pos > 63) return false;
    const int index = scan == 3 ? pos : scan == 1 ? kAlternateScan[pos] : kZigzagScan[pos];
    block[index] = static_cast<int16_t>(std::clamp(value, -2048, 2047));
  }
  at += config.four_grouped ? 12 * static_cast<size_t>((n + 3) / 4) : 4 * static_cast<size_t>(n);
  if (!out) return true;
  IdctReference(block);
  for (int i = 0; i < 64; ++i) out[i] = intra ? block[i] + 128 : block[i];
  return true;
}

// Checks one record against the picture; the residual bytes it needs must be in the buffer.
bool check_record(const Picture& pic, const Record& m, std::span<const uint8_t> residual, size_t block8, size_t block16,
                  const ExecutorConfig& config) {
  if (m.address >= pic.mb_width * pic.mb_height) return false;
  const bool intra = m.type & kMbIntra;
  size_t at = m.residual_offset;
  for (int b = 0; b < 6; ++b)
    if (m.coded(b) && !block_samples(m, b, residual, at, block8, block16, config, nullptr)) return false;
  if (intra) return true;
  const bool fwd = m.type & kMbForward, bwd = m.type & kMbBackward;
  if (!fwd && !bwd) return false;
  const int motion = m.motion();
  if (motion == 0) return false;
  if (pic.field() && (m.type & kMbFieldResidual)) return false;
  if (motion == kMotionDualPrime && (bwd || pic.pp.backward_prediction)) return false;
  if (fwd && pic.pp.forward == kNoPicture) {
    // Only the second field of a P picture may go without a forward surface, predicting from
    // its own first field alone.
    if (!pic.field() || !pic.pp.second_field || pic.pp.backward_prediction || motion == kMotionDualPrime) return false;
    if (m.select(0) == pic.parity()) return false;
    if (motion == kMotion16x8 && m.select(2) == pic.parity()) return false;
  }
  if (bwd && pic.pp.backward == kNoPicture) return false;
  return true;
}

}  // namespace

HRESULT Executor::execute(const PictureParameters& pp, std::span<const uint8_t> control,
                          std::span<const uint8_t> residual, uint32_t mb_count) {
  const size_t n = surfaces_.size();
  if (pp.decoded >= n) return E_INVALIDARG;
  for (uint16_t ref : {pp.forward, pp.backward})
    if (ref != kNoPicture && (ref >= n || ref == pp.decoded)) return E_INVALIDARG;
  if (pp.chroma_format != 1 || pp.structure < kTopField || pp.structure > kFramePicture) return E_INVALIDARG;
  Surface& target = surfaces_[pp.decoded];
  for (uint16_t ref : {pp.forward, pp.backward})
    if (ref != kNoPicture && (surfaces_[ref].width() != target.width() || surfaces_[ref].height() != target.height()))
      return E_INVALIDARG;
  const int mb_width = pp.width_mb_minus1 + 1, frame_mb_height = pp.height_mb_minus1 + 1;
  if (mb_width * 16 > target.width() || frame_mb_height * 16 > target.height()) return E_INVALIDARG;
  const bool field = pp.structure != kFramePicture;
  if (field && frame_mb_height % 2) return E_INVALIDARG;
  Picture pic{pp, surfaces_, mb_width, field ? frame_mb_height / 2 : frame_mb_height};

  // Intra blocks of I pictures and every block of 8-bit configurations are 64 bytes.
  const size_t intra_block = pp.intra || pp.spatial_resid8 ? 64 : 128;
  const size_t inter_block = pp.spatial_resid8 ? 64 : 128;
  const size_t record_size = pp.intra ? kMbControlIntraSize : kMbControlSize;
  if (mb_count > control.size() / record_size) return E_INVALIDARG;

  std::vector<Record> records(mb_count);
  ByteReader r(control);
  for (auto& m : records) {
    if (!read_record(r, pp.intra, m)) return E_INVALIDARG;
    if (pp.intra && !(m.type & kMbIntra)) return E_INVALIDARG;
    if (!check_record(pic, m, residual, intra_block, inter_block, config_)) return E_INVALIDARG;
  }

  for (const auto& m : records) {
    const int mx = m.address % mb_width, my = m.address / mb_width;
    const bool intra = m.type & kMbIntra;
    const bool field_dct = !field && (m.type & kMbFieldResidual);
    const int parity = field ? pic.parity() : -1;
    size_t at = m.residual_offset;
    for (int plane = 0; plane < 3; ++plane) {
      const int bs = plane == 0 ? 16 : 8;
      // Every sample of the block is predicted (the checks ensure a direction), so the
      // prediction needs no clearing.
      Pred pred;
      if (!intra) {
        bool any = false;
        for (int d = 0; d < 2; ++d) {
          if (!(m.type & (d == 0 ? kMbForward : kMbBackward))) continue;
          if (!any) {
            predict_direction(pic, m, d, plane, mx, my, pred);
            any = true;
            continue;
          }
          Pred dir;
          predict_direction(pic, m, d, plane, mx, my, dir);
          average_into(pred, dir, plane == 0 ? 16 : 8, plane == 0 ? 16 : 8);
        }
      }
      // Residual of the plane's blocks: four luma blocks or one chroma block.
      int resid[16][16] = {};
      const int first = plane == 0 ? 0 : 3 + plane, last = plane == 0 ? 3 : first;
      for (int b = first; b <= last; ++b) {
        if (!m.coded(b)) continue;
        int samples[64];
        block_samples(m, b, residual, at, intra_block, inter_block, config_, samples);
        for (int i = 0; i < 64; ++i) {
          const int c = (plane == 0 ? (b & 1) * 8 : 0) + i % 8;
          int row;
          if (plane != 0)
            row = i / 8;
          else if (field_dct)
            row = 2 * (i / 8) + (b >> 1);
          else
            row = (b >> 1) * 8 + i / 8;
          resid[row][c] = samples[i];
        }
      }
      const View dst{&target, plane, parity};
      if (target.format() == SurfaceFormat::NV12) {
        // One byte a sample: written in place.
        const size_t xs = dst.xstep(), ys = dst.ystep();
        uint8_t* b = target.data() + target.offset(plane, mx * bs, dst.row(my * bs));
        for (int row = 0; row < bs; ++row)
          for (int c = 0; c < bs; ++c)
            b[size_t(row) * ys + size_t(c) * xs] = clip8((intra ? 0 : pred.v[row][c]) + resid[row][c]);
        continue;
      }
      for (int row = 0; row < bs; ++row)
        for (int c = 0; c < bs; ++c)
          dst.put(mx * bs + c, my * bs + row, clip8((intra ? 0 : pred.v[row][c]) + resid[row][c]));
    }
  }
  return S_OK;
}

}  // namespace vantra::dxva
