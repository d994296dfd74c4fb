// Copies of decoded pictures into memory that is not read again soon (accelerator surfaces,
// samples handed to another filter). A picture is larger than a core's cache and its target
// has usually left the caches since it was last written, so ordinary stores first read every
// line they overwrite; these stores go around the caches where the processor can, and the
// copy of a plane and the interleaving of two chroma planes each take one pass.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantra {

// One row of `n` bytes.
inline void StreamCopyRow(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  // The streaming stores need 16-byte aligned targets: the head goes the ordinary way.
  i = std::min(n, (16 - (reinterpret_cast<uintptr_t>(dst) & 15)) & 15);
  std::memcpy(dst, src, i);
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 48), d);
  }
  for (; i + 16 <= n; i += 16)
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
#endif
  std::memcpy(dst + i, src + i, n - i);
}

// One row of `n` chroma pairs: dst[2x] = u[x], dst[2x + 1] = v[x].
inline void StreamInterleaveRow(uint8_t* dst, const uint8_t* u, const uint8_t* v, size_t n) {
  size_t x = 0;
#if defined(__SSE2__)
  if ((reinterpret_cast<uintptr_t>(dst) & 1) == 0) {
    for (; x < n && (reinterpret_cast<uintptr_t>(dst + 2 * x) & 15) != 0; ++x) {
      dst[2 * x] = u[x];
      dst[2 * x + 1] = v[x];
    }
    for (; x + 16 <= n; x += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x));
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 2 * x), _mm_unpacklo_epi8(a, b));
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 2 * x + 16), _mm_unpackhi_epi8(a, b));
    }
  }
#endif
  for (; x < n; ++x) {
    dst[2 * x] = u[x];
    dst[2 * x + 1] = v[x];
  }
}

// Ends a run of the row copies above: their stores are ordered before whatever hands the
// picture on (a lock, a queue, another thread's read).
inline void StreamCopyDone() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

// A plane of `rows` rows of `width` bytes, and two chroma planes interleaved into one; each
// finishes with StreamCopyDone.
inline void StreamCopyPlane(uint8_t* dst, ptrdiff_t dst_pitch, const uint8_t* src, ptrdiff_t src_pitch, size_t width,
                            int rows) {
  for (int y = 0; y < rows; ++y) StreamCopyRow(dst + dst_pitch * y, src + src_pitch * y, width);
  StreamCopyDone();
}
inline void StreamInterleavePlanes(uint8_t* dst, ptrdiff_t dst_pitch, const uint8_t* u, ptrdiff_t u_pitch,
                                   const uint8_t* v, ptrdiff_t v_pitch, size_t pairs, int rows) {
  for (int y = 0; y < rows; ++y) StreamInterleaveRow(dst + dst_pitch * y, u + u_pitch * y, v + v_pitch * y, pairs);
  StreamCopyDone();
}

}  // namespace vantra
