// What the decoder filter does to bytes and pictures on their way through: packing the
// decoder's planar 4:2:0 pictures into YUY2 rows, and turning length-prefixed ("AVC1")
// samples and sequence headers into the start-code form the decoder reads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tarn264/held_picture.h"

namespace tarn264 {

// Writes `height` rows of `width` luma samples as YUY2 (Y0 Cb Y1 Cr), row r at r * pitch.
// Each chroma row serves two luma rows. An odd last column repeats its luma sample.
void PlanarToYuy2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int lumaStride, int chromaStride,
                  int width, int height, uint8_t* out, ptrdiff_t pitch);

// The decoder's pictures packed as PlanarToYuy2 does into output buffers, each buffer then
// handed on by a callback. A picture of SD size and up is held and packed in bands of rows by a
// thread of its own while the decoding thread goes on with the next access unit; bands that
// thread has not begun by the next Submit or Wait (when it gets no processor soon enough), the
// caller packs itself. Whichever packs the last band hands the buffer on. Smaller pictures
// (cheaper than the hand-over) the caller packs and hands on at once. One picture at a time, in
// order: Submit and Wait return once the last picture is handed on.
class Yuy2Output {
 public:
  explicit Yuy2Output(std::function<void(void* token)> handOn) : handOn_(std::move(handOn)) {}
  Yuy2Output(const Yuy2Output&) = delete;
  Yuy2Output& operator=(const Yuy2Output&) = delete;
  ~Yuy2Output();
  // Packs the Tarn264 handle's current picture (width x height) into `out` at `pitch`, then
  // hands `token` on. False, with nothing packed or handed on, when the handle has no picture.
  bool Submit(void* decoder, int width, int height, uint8_t* out, ptrdiff_t pitch, void* token);
  void Wait();

 private:
  static constexpr int kBands = 8;
  void Run();
  // Packs bands of picture `job` while any is left unclaimed; true when this call packed the
  // picture's last band (and handed it on).
  bool PackBands(uint32_t job);

  std::function<void(void*)> handOn_;
  std::mutex lock_;
  std::condition_variable wake_, done_;
  // The picture: written by Submit while no band is claimable, read by whoever packs a band.
  HeldPicture picture_;
  int width_ = 0, height_ = 0, rowsPerBand_ = 0;
  uint8_t* out_ = nullptr;
  ptrdiff_t pitch_ = 0;
  void* token_ = nullptr;
  // Job number in the high half, next unclaimed band in the low half.
  std::atomic<uint64_t> next_{0};
  std::atomic<int> left_{0};  // bands of the current picture not yet packed
  uint32_t job_ = 0;          // the current picture's number (under lock_ for the helper)
  bool pending_ = false;      // the current picture is not yet handed on (under lock_)
  bool quit_ = false;
  std::thread helper_;
};

// Parameter sets of a sequence header made of 16-bit big-endian lengths each followed by that
// many bytes, rewritten as 00 00 00 01 + bytes. A header already in start-code form is kept
// as it is. An entry whose length runs past the header ends the list (what came before is
// kept). Empty parameter sets are skipped.
std::vector<uint8_t> ParameterSetsToStartCodes(const uint8_t* header, size_t size);

// Rewrites a sample of NAL units each preceded by a big-endian length of `lengthSize` bytes
// (1, 2 or 4) into start-code form, appended to `out`. A length of zero is skipped. Returns
// false when a length runs past the sample or the output would pass `limit` bytes; `out`
// then keeps the units converted before the bad one.
bool LengthPrefixedToStartCodes(const uint8_t* data, size_t size, int lengthSize, std::vector<uint8_t>& out,
                                size_t limit);

// True when the bytes hold 00 00 01 followed by the header byte of a sequence parameter set
// (NAL type 7).
bool HasSequenceParameterSet(const uint8_t* data, size_t size);

}  // namespace tarn264
