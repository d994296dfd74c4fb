// A reference on the picture a Tarn264 handle handed out last. The handle frees that picture
// when it hands out the next one; a held picture stays readable until it is reset or held
// again, so that another thread can read it while the handle decodes on.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct AVFrame;

namespace tarn264 {

class HeldPicture {
 public:
  HeldPicture() = default;
  HeldPicture(const HeldPicture&) = delete;
  HeldPicture& operator=(const HeldPicture&) = delete;
  ~HeldPicture();

  // Holds the handle's current picture (planar 4:2:0, chroma stride half the luma stride);
  // false, and nothing held, when the handle has handed out none.
  bool Hold(void* handle);
  // Lets the picture go (any thread).
  void Reset();

  const uint8_t* y() const { return y_; }
  const uint8_t* cb() const { return cb_; }
  const uint8_t* cr() const { return cr_; }
  int32_t stride() const { return stride_; }

 private:
  AVFrame* frame_ = nullptr;                       // a reference on the decoder's frame
  std::shared_ptr<const std::vector<uint8_t>> copy_;  // or on the handle's repacked copy of it
  const uint8_t *y_ = nullptr, *cb_ = nullptr, *cr_ = nullptr;
  int32_t stride_ = 0;
};

}  // namespace tarn264
