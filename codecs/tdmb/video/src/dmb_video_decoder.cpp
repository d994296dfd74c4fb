/*
 * Wraps the tarn264 H.264 decoder and turns its planar pictures into packed YUY2. Decode hands one
 * unit to the library, copies a finished picture out of the library's strided planes into planes_
 * without row padding, and passes it to the callback; PlanesToYuy2 later packs such tight planes
 * into a buffer with a pitch of its own. Open has to succeed before Decode, and Close followed by
 * Open gives a fresh decoder.
 */
#include "tdmb/dmb_video_decoder.h"

#include <cstring>

#include "tarn264/tarn264.h"

namespace tdmb {

// All checks come before the first write, so a refused call leaves dst as it was.
bool PlanesToYuy2(const PackedPicture& p, uint8_t* dst, size_t pitch, size_t dstSize) {
  const int w = p.width, h = p.height, cw = (w + 1) / 2;
  const size_t rowBytes = static_cast<size_t>(cw) * 4;  // YUY2 rows hold whole pixel pairs
  if (w <= 0 || h <= 0 || pitch < rowBytes) return false;
  // The last row needs no padding after it: 5x3 at pitch 14 needs 2 * 14 + 12 = 40 bytes, not 42.
  if (static_cast<size_t>(h - 1) * pitch + rowBytes > dstSize) return false;
  if (p.y.size() < static_cast<size_t>(w) * h || p.u.size() < static_cast<size_t>(cw) * ((h + 1) / 2) ||
      p.v.size() < static_cast<size_t>(cw) * ((h + 1) / 2))
    return false;
  for (int r = 0; r < h; ++r) {
    const uint8_t* y = p.y.data() + static_cast<size_t>(r) * w;
    // Two rows share one chroma row; with h = 3, row 2 reads chroma row 1, which is why the plane
    // height rounds up.
    const uint8_t* u = p.u.data() + static_cast<size_t>(r / 2) * cw;
    const uint8_t* v = p.v.data() + static_cast<size_t>(r / 2) * cw;
    uint8_t* o = dst + static_cast<size_t>(r) * pitch;
    int x = 0;
    for (; x + 1 < w; x += 2) {
      o[0] = y[x];
      o[1] = u[x / 2];
      o[2] = y[x + 1];
      o[3] = v[x / 2];
      o += 4;
    }
    if (x < w) {  // odd width: the last luma sample with its chroma pair
      o[0] = y[x];
      o[1] = u[x / 2];
      o[2] = y[x];
      o[3] = v[x / 2];
    }
  }
  return true;
}

CDmbVideoDecoder::~CDmbVideoDecoder() { Close(); }

bool CDmbVideoDecoder::Open() {
  if (!handle_) handle_ = TARN264_Open(TARN264_MODE_SINGLECORE, nullptr, 0, 0);
  return handle_ != nullptr;
}

void CDmbVideoDecoder::Close() {
  if (handle_) TARN264_Close(handle_);
  handle_ = nullptr;
}

bool CDmbVideoDecoder::Decode(const uint8_t* data, size_t length,
                              const std::function<void(const PackedPicture&)>& picture) {
  if (!handle_ || !data || length == 0 || length > INT32_MAX) return false;
  int r = TARN264_Decode(handle_, data, static_cast<int32_t>(length), 0, 0, 0, 0);
  if (r < 0) return false;
  // A unit may be consumed without completing a picture; that counts as success, with no callback.
  if (!*static_cast<int32_t*>(TARN264_QueryInfo(handle_, TARN264_Q_HAS_PICTURE))) return true;
  int w = *static_cast<int32_t*>(TARN264_QueryInfo(handle_, TARN264_Q_WIDTH));
  int h = *static_cast<int32_t*>(TARN264_QueryInfo(handle_, TARN264_Q_HEIGHT));
  int stride = *static_cast<int32_t*>(TARN264_QueryInfo(handle_, TARN264_Q_STRIDE));
  auto* y = static_cast<const uint8_t*>(TARN264_QueryInfo(handle_, TARN264_Q_Y));
  auto* cb = static_cast<const uint8_t*>(TARN264_QueryInfo(handle_, TARN264_Q_CB));
  auto* cr = static_cast<const uint8_t*>(TARN264_QueryInfo(handle_, TARN264_Q_CR));
  // An unusable picture is dropped but still returns true, so the caller does not restart the
  // decoder. The halved stride is checked too: w = 5 with stride 5 leaves 2 chroma bytes per row
  // where 3 are copied.
  if (w <= 0 || h <= 0 || int64_t{w} * h > kMaxLumaSamples || stride < w || stride / 2 < (w + 1) / 2 || !y || !cb ||
      !cr)
    return true;
  // The planes grow with the stream (pictures above the fixed buffers are no longer cut off).
  int cw = (w + 1) / 2, ch = (h + 1) / 2, cstride = stride / 2;
  planes_.width = w;
  planes_.height = h;
  planes_.y.resize(static_cast<size_t>(w) * h);
  planes_.u.resize(static_cast<size_t>(cw) * ch);
  planes_.v.resize(static_cast<size_t>(cw) * ch);
  for (int row = 0; row < h; ++row)
    std::memcpy(planes_.y.data() + static_cast<size_t>(row) * w, y + static_cast<size_t>(row) * stride, w);
  for (int row = 0; row < ch; ++row) {
    std::memcpy(planes_.u.data() + static_cast<size_t>(row) * cw, cb + static_cast<size_t>(row) * cstride, cw);
    std::memcpy(planes_.v.data() + static_cast<size_t>(row) * cw, cr + static_cast<size_t>(row) * cstride, cw);
  }
  // The callback gets a reference to planes_, which the next picture overwrites; a receiver that
  // needs it longer has to copy it.
  picture(planes_);
  return true;
}

}  // namespace tdmb
