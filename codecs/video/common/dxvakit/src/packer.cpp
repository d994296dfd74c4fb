#include "dxvakit/packer.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "win/clock.h"

namespace vantra::dxvakit {

namespace {

// Little-endian fields; on a little-endian processor one store each.
void put16(uint8_t* p, int v) {
  const auto u = static_cast<uint16_t>(v);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &u, 2);
  } else {
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
  }
}
void put32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 4);
  } else {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
int16_t cut16(int v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

// A DC and the last coefficient (which mismatch control gives most blocks that code their DC
// alone): their transform without the transform.
bool dc_and_last(const BlockCoef* list, int n, int16_t* out, int bias) {
  return n == 2 && list[0].index == 0 && list[1].index == 63 && IdctDcAndLast(list[0].value, list[1].value, out, bias);
}

// The samples of a block from its coefficient list, in raster order.
void transform(const BlockCoef* list, int n, Block& b) {
  if (n == 1 && list[0].index == 0) {
    IdctFlat(list[0].value, b);  // a DC alone: the transform is flat
    return;
  }
  if (dc_and_last(list, n, b.v, 0)) return;
  ClearBlock(b);
  ScatterBlockCoefColumns(list, n, b);
  IdctReferenceOfColumns(b);
}

// How long a pair about to be written again may stay busy in the accelerator.
constexpr int64_t kBusyWait = 500 * 10000;  // 500 ms in 100-ns units

}  // namespace

Packer::Packer(BufferSink& sink, PackConfig config)
    : sink_(sink), config_(config), records_(static_cast<size_t>(2 * std::max(1, sink.pairs()))) {}

size_t Packer::residual_reserve() const {
  if (!config_.resid_diff_accelerator) return 1536;
  return config_.four_grouped ? 2304 : 3072;
}

void Packer::reset(int index) {
  ctl(index) = Record{};
  res(index) = Record{};
}

void Packer::ask_room() {
  room_[0] = sink_.buffer(kBufferMacroblockControl, current_);
  room_[1] = sink_.buffer(kBufferResidual, current_);
  room_known_ = !room_[0].empty() && !room_[1].empty();
}

void Packer::ResetBufferRecords() {
  forget_room();
  for (int i = 0; i < static_cast<int>(records_.size() / 2); ++i) reset(i);
  residual_offset_ = 0;
  overflow_ = false;
}

bool Packer::wait_idle(int index) {
  const int64_t deadline = win::clock().now() + kBusyWait;
  for (uint32_t type : {kBufferResidual, kBufferMacroblockControl})
    for (int polls = 0; sink_.query_render_status(type, index) == E_PENDING; ++polls) {
      if (win::clock().now() >= deadline) return false;
      Sleep(polls < 16 ? 0 : 1);
    }
  return true;
}

HRESULT Packer::ReserveMbSpace(size_t control_bytes, size_t residual_bytes) {
  const int pairs = static_cast<int>(records_.size() / 2);
  // Buffers smaller than one macroblock's room would be executed empty for ever.
  const size_t control_size = room(kBufferMacroblockControl).size();
  const size_t residual_size = room(kBufferResidual).size();
  if (control_size <= control_bytes || residual_size <= residual_bytes) return E_FAIL;
  HRESULT hr = S_OK;
  if (ctl(current_).used + control_bytes >= control_size || res(current_).used + residual_bytes >= residual_size) {
    ctl(current_).full = true;
    hr = ExecuteBufferPair(current_);
    const int next = (current_ + 1) % pairs;
    forget_room();
    if (next == current_) {
      if (FAILED(sink_.relock(current_))) return E_FAIL;
    } else {
      reset(current_);
    }
    // The next pair may still be read by the accelerator from its previous Execute.
    if (!wait_idle(next)) hr = E_FAIL;
    reset(next);
    current_ = next;
  }
  residual_offset_ = res(current_).used;
  return hr;
}

void Packer::pack_block(const BlockCoef* list, int n, const MbState& s, bool intra) {
  if (n <= 0) return;
  n = std::min(n, 64);
  if (config_.resid_diff_accelerator) {
    if (config_.four_grouped) {
      if (uint8_t* p = append(kBufferResidual, Packed4GroupSize(n))) Pack4GrpCoef(list, n, p);
    } else if (uint8_t* p = append(kBufferResidual, 4 * static_cast<size_t>(n))) {
      PackSingleCoef(list, n, p, config_.host_inverse_scan);
    }
    return;
  }
  const bool eight = intra ? s.intra_picture || config_.spatial_resid8 : config_.spatial_resid8;
  uint8_t* p = append(kBufferResidual, eight ? 64 : 128);
  if (!p) return;
  const int bias = intra && config_.intra_resid_unsigned ? 128 : 0;
  if (!eight && std::endian::native == std::endian::little && reinterpret_cast<uintptr_t>(p) % alignof(int16_t) == 0) {
    // The buffer's little-endian int16 samples are a block's own bytes: the transform writes
    // them in place.
    auto* out = reinterpret_cast<int16_t*>(p);
    if (n == 1 && list[0].index == 0) {
      std::fill(out, out + 64, static_cast<int16_t>(FlatSample(list[0].value) + bias));  // a DC alone
      return;
    }
    if (dc_and_last(list, n, out, bias)) return;
    Block b;
    ClearBlock(b);
    ScatterBlockCoefColumns(list, n, b);
    IdctReferenceOfColumns(b, out);
    if (bias)
      for (int i = 0; i < 64; ++i) out[i] = static_cast<int16_t>(out[i] + bias);
    return;
  }
  Block b;
  transform(list, n, b);
  if (eight) {
    if (intra && config_.intra_resid_unsigned)
      UnsignedIntra8(b, p);
    else
      SaturateResid8(b, reinterpret_cast<int8_t*>(p));
    return;
  }
  for (int i = 0; i < 64; ++i) put16(p + 2 * i, b.v[i] + bias);
}

void Packer::PackIntraBlock(const BlockCoef* list, int n, const MbState& s) { pack_block(list, n, s, true); }
void Packer::PackInterBlock(const BlockCoef* list, int n, const MbState& s) { pack_block(list, n, s, false); }

void Packer::write_control(const MbState& s, bool short_form, uint16_t type, int pattern, const int* counts) {
  uint8_t* p = append(kBufferMacroblockControl, short_form ? 16 : 32);
  if (!p) return;
  // The record is made in a local block and written in one or two 16-byte pieces: the buffer's
  // memory is seldom in the cache, and a store per field would wait on it each time.
  alignas(16) uint8_t r[32] = {};
  put16(r, s.address);
  put16(r + 2, type);
  put32(r + 4, static_cast<uint32_t>(residual_offset_ / 4) & 0xFFFFFF);
  put16(r + 8, pattern * 64);
  if (config_.resid_diff_accelerator)
    for (int i = 0; i < 6; ++i) r[10 + i] = static_cast<uint8_t>(std::clamp(counts[i], 0, 64));
  if (!short_form && (type & 1) == 0) {
    // Dual prime: the same-parity vector twice (slots 0 and 2), the derived vectors with their
    // vertical doubled (slots 1 and 3).
    const bool dual = s.motion_type == 3;
    for (int k = 0; k < 4; ++k) {
      int x = s.vectors[k][0], y = s.vectors[k][1];
      if (dual) {
        x = k & 1 ? s.dual_prime[k >> 1][0] : s.vectors[0][0];
        y = k & 1 ? 2 * s.dual_prime[k >> 1][1] : s.vectors[0][1];
      }
      put16(r + 16 + 4 * k, cut16(x));
      put16(r + 18 + 4 * k, cut16(y));
    }
  }
  std::memcpy(p, r, 16);
  if (!short_form) std::memcpy(p + 16, r + 16, 16);
  Record& rec = ctl(current_);
  if (rec.mb_count++ == 0) rec.first_mb = static_cast<uint32_t>(s.address);
}

void Packer::WriteIntraMbControl(const MbState& s) {
  const int host = config_.resid_diff_accelerator ? 0 : 1024;
  const auto type = static_cast<uint16_t>(1 + (s.dct_type & 1) * 32 + (s.scan_method & 3) * 64 + host);
  write_control(s, s.intra_picture, type, 63, s.coef_count);
}

void Packer::WriteInterMbControl(MbState& s) {
  // Dual prime reads both parities by rule; its selects are set here, never left over from an
  // earlier macroblock.
  if (s.motion_type == 3) {
    s.field_select[0] = 0;
    s.field_select[1] = 1;
    s.field_select[2] = 1;
    s.field_select[3] = 0;
  }
  int type = (s.type & kTypeForward ? 2 : 0) | (s.type & kTypeBackward ? 4 : 0) | (s.dct_type & 1) << 5 |
             (s.scan_method & 3) << 6 | (s.motion_type & 3) << 8 | (config_.resid_diff_accelerator ? 0 : 1024);
  for (int k = 0; k < 4; ++k) type |= (s.field_select[k] & 1) << (12 + k);
  int counts[6];
  for (int i = 0; i < 6; ++i) counts[i] = (s.cbp >> (5 - i)) & 1 ? s.coef_count[i] : 0;
  write_control(s, false, static_cast<uint16_t>(type), s.cbp & 63, counts);
}

void Packer::WriteSkippedMbControl(MbState& s) {
  s.cbp = 0;
  WriteInterMbControl(s);
}

HRESULT Packer::ExecuteBufferPair(int index) {
  const Record& c = ctl(index);
  const Record& r = res(index);
  const auto i = static_cast<uint32_t>(index);
  uint8_t in[2 * BufferDescription::kSize];
  BufferDescription{kBufferMacroblockControl, i, 0, static_cast<uint32_t>(c.used), c.first_mb, c.mb_count}.write(in);
  BufferDescription{kBufferResidual, i, 0, static_cast<uint32_t>(r.used), c.first_mb, c.mb_count}.write(
      in + BufferDescription::kSize);
  uint8_t status[4] = {};
  const BufferInfo infos[2] = {{kBufferMacroblockControl, i, 0, static_cast<uint32_t>(c.used)},
                               {kBufferResidual, i, 0, static_cast<uint32_t>(r.used)}};
  HRESULT hr;
  // The sink takes the pair's buffers back to execute them.
  forget_room();
  try {
    hr = sink_.execute(kExecutePictureDecoding, in, status, infos);
  } catch (...) {
    hr = E_FAIL;
  }
  return hr == S_OK ? S_OK : E_FAIL;
}

HRESULT Packer::FlushBufferPairs() {
  HRESULT result = overflow_ ? E_FAIL : S_OK;
  for (int i = 0; i < static_cast<int>(records_.size() / 2); ++i) {
    if (!ctl(i).full && ctl(i).used == 0 && ctl(i).mb_count == 0) continue;
    if (FAILED(ExecuteBufferPair(i)) && result == S_OK) result = E_FAIL;
  }
  return result;
}

}  // namespace vantra::dxvakit
