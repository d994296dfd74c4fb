/*
 * Converts data on both sides of the decoder: length-prefixed units become start-code units on the
 * way in, and planar pictures become YUY2 on the way out. Large pictures are cut into bands that
 * the calling thread and one lazily started helper claim from a shared atomic counter, while a
 * mutex guards the count of unfinished bands. Packing returns only when that count reaches zero,
 * so the caller's planes and output need to stay valid only for the call.
 */
#include "stream_helpers.h"

#include <algorithm>
#include <cstring>

#include "vantra/bits.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarn264 {

// Writes Y0 Cb Y1 Cr for each pair of pixels. Chroma has half the height, so rows 6 and 7 both
// read chroma row 3.
void PlanarToYuy2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int lumaStride, int chromaStride,
                  int width, int height, uint8_t* out, ptrdiff_t pitch) {
  if (width <= 0 || height <= 0) return;
  for (int r = 0; r < height; ++r) {
    const uint8_t* ly = y + static_cast<ptrdiff_t>(r) * lumaStride;
    const uint8_t* lu = cb + static_cast<ptrdiff_t>(r / 2) * chromaStride;
    const uint8_t* lv = cr + static_cast<ptrdiff_t>(r / 2) * chromaStride;
    uint8_t* o = out + static_cast<ptrdiff_t>(r) * pitch;
    int x = 0;
#if defined(__SSE2__)
    // Sixteen luma samples with eight of each chroma per step. A picture goes to a sample
    // buffer this thread does not read again: on an aligned row the stores bypass the cache,
    // which saves reading each output line in first.
    if ((reinterpret_cast<uintptr_t>(o) & 15) == 0) {
      // Streaming stores need 16-byte alignment; each step advances the output by 32 bytes, so an
      // aligned row stays aligned.
      for (; x + 16 <= width; x += 16) {
        __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ly + x));
        __m128i u = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(lu + x / 2));
        __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(lv + x / 2));
        __m128i uv = _mm_unpacklo_epi8(u, v);
        _mm_stream_si128(reinterpret_cast<__m128i*>(o + 2 * x), _mm_unpacklo_epi8(l, uv));
        _mm_stream_si128(reinterpret_cast<__m128i*>(o + 2 * x + 16), _mm_unpackhi_epi8(l, uv));
      }
    }
    for (; x + 16 <= width; x += 16) {
      __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ly + x));
      __m128i u = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(lu + x / 2));
      __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(lv + x / 2));
      __m128i uv = _mm_unpacklo_epi8(u, v);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 2 * x), _mm_unpacklo_epi8(l, uv));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 2 * x + 16), _mm_unpackhi_epi8(l, uv));
    }
#endif
    for (; x + 2 <= width; x += 2) {
      o[2 * x] = ly[x];
      o[2 * x + 1] = lu[x / 2];
      o[2 * x + 2] = ly[x + 1];
      o[2 * x + 3] = lv[x / 2];
    }
    // The last pixel still fills a whole four-byte group, its luma doubled: width 5 writes 12
    // bytes, so the row needs room for them.
    if (x < width) {  // odd width
      o[2 * x] = ly[x];
      o[2 * x + 1] = lu[x / 2];
      o[2 * x + 2] = ly[x];
      o[2 * x + 3] = lv[x / 2];
    }
  }
#if defined(__SSE2__)
  _mm_sfence();  // the streamed lines are visible before the sample goes downstream
#endif
}

namespace {
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
void PutUnit(std::vector<uint8_t>& out, std::span<const uint8_t> unit) {
  out.insert(out.end(), kStartCode, kStartCode + 4);
  out.insert(out.end(), unit.begin(), unit.end());
}
}  // namespace

// The flag is set under the lock so that the helper cannot miss it between testing its condition
// and going to sleep.
Yuy2Packer::~Yuy2Packer() {
  if (!helper_.joinable()) return;
  {
    std::lock_guard lk(lock_);
    quit_ = true;
  }
  wake_.notify_one();
  helper_.join();
}

// The counter holds the job number in its high 32 bits and the next band in its low 32. A helper
// arriving late from an earlier job sees another number and leaves without touching the new
// picture.
void Yuy2Packer::PackBands(uint32_t job) {
  for (;;) {
    uint64_t n = next_.load(std::memory_order_acquire);
    if (static_cast<uint32_t>(n >> 32) != job || static_cast<uint32_t>(n) >= kBands) return;
    if (!next_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) continue;
    const int top = static_cast<int>(static_cast<uint32_t>(n)) * rowsPerBand_;
    const Rows& j = rows_;
    const int rows = std::min(rowsPerBand_, j.height - top);
    if (rows > 0)
      PlanarToYuy2(j.y + static_cast<ptrdiff_t>(top) * j.lumaStride,
                   j.cb + static_cast<ptrdiff_t>(top / 2) * j.chromaStride,
                   j.cr + static_cast<ptrdiff_t>(top / 2) * j.chromaStride, j.lumaStride, j.chromaStride, j.width, rows,
                   j.out + top * j.pitch, j.pitch);
    // Empty bands past the bottom are counted too, otherwise Pack would wait forever.
    std::lock_guard lk(lock_);
    if (--left_ == 0) done_.notify_one();
  }
}

void Yuy2Packer::Run() {
  uint32_t seen = 0;
  std::unique_lock lk(lock_);
  for (;;) {
    // Comparing with the last job seen keeps the helper asleep while the other thread finishes its
    // final band.
    wake_.wait(lk, [&] { return (left_ > 0 && job_ != seen) || quit_; });
    if (quit_) return;
    seen = job_;
    lk.unlock();
    PackBands(seen);
    lk.lock();
  }
}

void Yuy2Packer::Pack(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int lumaStride, int chromaStride,
                      int width, int height, uint8_t* out, ptrdiff_t pitch) {
  // Small pictures cost less than the hand-over.
  if (int64_t{width} * height < 720 * 480) {
    PlanarToYuy2(y, cb, cr, lumaStride, chromaStride, width, height, out, pitch);
    return;
  }
  if (!helper_.joinable()) helper_ = std::thread([this] { Run(); });
  rows_ = {y, cb, cr, lumaStride, chromaStride, width, height, out, pitch};
  // 135 rows become 136 and 134 stay 134. An odd start would pair luma rows with the wrong chroma
  // rows.
  rowsPerBand_ = ((height + kBands - 1) / kBands + 1) & ~1;  // even: each band starts on a chroma row
  uint32_t job;
  {
    std::lock_guard lk(lock_);
    job = ++job_;
    left_ = kBands;
    // Bands become claimable only now, with the picture above written.
    next_.store(uint64_t{job} << 32, std::memory_order_release);
  }
  wake_.notify_one();
  // The caller packs as well, so the job completes even if the helper wakes too late to claim a
  // band.
  PackBands(job);
  std::unique_lock lk(lock_);
  done_.wait(lk, [this] { return left_ == 0; });
}

// Data already starting with a start code is copied whole. Otherwise 16-bit lengths are read: 00
// 02 67 42 becomes 00 00 00 01 67 42. A truncated last unit is dropped and the earlier ones kept.
std::vector<uint8_t> ParameterSetsToStartCodes(const uint8_t* header, size_t size) {
  std::vector<uint8_t> out;
  if (!header || size == 0) return out;
  if ((size >= 3 && header[0] == 0 && header[1] == 0 && header[2] == 1) ||
      (size >= 4 && header[0] == 0 && header[1] == 0 && header[2] == 0 && header[3] == 1)) {
    out.assign(header, header + size);
    return out;
  }
  vantra::ByteReader r(header, size);
  while (r.remaining() >= 2) {
    size_t n = r.u16be();
    if (n == 0) continue;
    auto unit = r.bytes(n);
    if (!r.ok()) break;
    PutUnit(out, unit);
  }
  return out;
}

// Appends to the output, and the limit covers what it already held plus four bytes of start code
// per unit. On false, units converted before the failure remain in the output.
bool LengthPrefixedToStartCodes(const uint8_t* data, size_t size, int lengthSize, std::vector<uint8_t>& out,
                                size_t limit) {
  if (lengthSize != 1 && lengthSize != 2 && lengthSize != 4) return false;
  vantra::ByteReader r(data, size);
  while (!r.empty()) {
    size_t n = lengthSize == 4 ? r.u32be() : lengthSize == 2 ? r.u16be() : r.u8();
    if (!r.ok()) return false;
    if (n == 0) continue;
    if (!r.has(n) || out.size() + 4 + n > limit) return false;
    PutUnit(out, r.bytes(n));
  }
  return true;
}

// The three-byte pattern also matches inside a four-byte start code. The low five bits give the
// unit type, so 0x67 and 0x27 both count as 7.
bool HasSequenceParameterSet(const uint8_t* data, size_t size) {
  if (!data || size < 4) return false;
  for (size_t p = 0; p + 3 < size; ++p)
    if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1 && (data[p + 3] & 0x1F) == 7) return true;
  return false;
}

}  // namespace tarn264
