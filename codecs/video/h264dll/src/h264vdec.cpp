// kx_h264vdec: the software H.264 codec of the codec container, a thin object over the Tarn264
// decoder. Skip levels are Tarn264's drop modes, the deblocking field its loop-filter modes,
// and the fast-decoding levels lighten the loop filter further.
#include <new>

#include "tarn264/tarn264.h"
#include "vcwrap/vcwrap.h"

namespace {

using vantra::vcwrap::IH264VDec;

// Tarn264 drop modes for skip levels 1 to 3.
constexpr uint32_t kDropOfSkip[4] = {0, TARN264_DROP_NON_I, TARN264_DROP_NONREF_B, TARN264_DROP_HALF_NONREF_B};

class CH264VDec final : public IH264VDec {
 public:
  ~CH264VDec() { Close(); }

  int32_t Open(int32_t, int32_t mode) override {
    Close();
    handle_ = TARN264_Open(TARN264_MODE_SINGLECORE, nullptr, 0, 0);
    if (!handle_) return 0;
    deblock_ = (mode & 3) ? static_cast<uint32_t>(mode & 3) : TARN264_DEBLOCK_FULL;
    ready_ = false;
    return 1;
  }

  void Close() override {
    if (handle_) TARN264_Close(handle_);
    handle_ = nullptr;
    ready_ = false;
  }

  // Pictures held for reordering belong to the stream before the flush: they are drained and
  // dropped, so that none comes out later with an old time.
  void Flush() override {
    if (!handle_) return;
    while (TARN264_Drain(handle_)) {
    }
    TARN264_Reset(handle_);
    ready_ = false;
  }

  int32_t Decode(const uint8_t* data, int32_t length, int32_t time_valid, uint32_t time_low, uint32_t time_high,
                 uint32_t flags) override {
    ready_ = false;
    if (handle_ && length == 0) {
      // End of stream: the next picture held for reordering comes out.
      ready_ = TARN264_Drain(handle_) != 0;
      return ready_ ? 1 : 0;
    }
    if (!handle_ || !data || length <= 0) return 0;
    const uint32_t skip = flags & 0xF, deblock_field = (flags >> 4) & 0xF, fast = (flags >> 8) & 0xF;
    uint32_t deblock = deblock_field >= 1 && deblock_field <= 3 ? deblock_field : deblock_;
    // Fast decoding: levels 1 and 2 leave non-reference pictures unfiltered, level 3 every one.
    if (fast == 1 || fast == 2) deblock = TARN264_DEBLOCK_SLIGHT;
    if (fast >= 3) deblock = TARN264_DEBLOCK_NONE;
    const uint32_t tarn_flags = (skip <= 3 ? kDropOfSkip[skip] : 0) | deblock;
    const int32_t r = TARN264_Decode(handle_, data, length, time_valid, time_low, time_high, tarn_flags);
    if (r <= 0) return 0;
    ready_ = *static_cast<int32_t*>(TARN264_QueryInfo(handle_, TARN264_Q_HAS_PICTURE)) != 0;
    return length;
  }

  int32_t GetStreamInfo(int32_t* width, int32_t* height, float* frame_rate, int32_t* progressive, int32_t* aspect_x,
                        int32_t* aspect_y) override {
    if (!handle_) return 0;
    auto i32 = [&](int32_t code) { return *static_cast<int32_t*>(TARN264_QueryInfo(handle_, code)); };
    if (width) *width = i32(TARN264_Q_WIDTH);
    if (height) *height = i32(TARN264_Q_HEIGHT);
    if (frame_rate) *frame_rate = *static_cast<float*>(TARN264_QueryInfo(handle_, TARN264_Q_FRAME_RATE));
    if (progressive) *progressive = i32(TARN264_Q_FRAME_CODED);
    if (aspect_x) *aspect_x = i32(TARN264_Q_ASPECT_X);
    if (aspect_y) *aspect_y = i32(TARN264_Q_ASPECT_Y);
    return 1;
  }

  int32_t GetPicture(uint8_t** luma, uint8_t** cb, uint8_t** cr, int32_t* time_valid, int64_t* time,
                     int32_t* stride) override {
    if (!handle_ || !ready_) return 0;
    if (luma) *luma = static_cast<uint8_t*>(TARN264_QueryInfo(handle_, TARN264_Q_Y));
    if (cb) *cb = static_cast<uint8_t*>(TARN264_QueryInfo(handle_, TARN264_Q_CB));
    if (cr) *cr = static_cast<uint8_t*>(TARN264_QueryInfo(handle_, TARN264_Q_CR));
    if (time_valid) *time_valid = *static_cast<int32_t*>(TARN264_QueryInfo(handle_, TARN264_Q_HAS_TIME));
    if (time) *time = *static_cast<int64_t*>(TARN264_QueryInfo(handle_, TARN264_Q_TIME));
    if (stride) *stride = *static_cast<int32_t*>(TARN264_QueryInfo(handle_, TARN264_Q_STRIDE));
    return 1;
  }

 private:
  void* handle_ = nullptr;
  uint32_t deblock_ = TARN264_DEBLOCK_FULL;
  bool ready_ = false;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) IH264VDec* CreateIH264VDec() { return new (std::nothrow) CH264VDec(); }

__attribute__((visibility("default"))) void CloseIH264VDec(IH264VDec* object) {
  delete static_cast<CH264VDec*>(object);
}

}  // extern "C"
