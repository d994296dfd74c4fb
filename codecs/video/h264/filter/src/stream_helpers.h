// What the decoder filter does to bytes and pictures on their way through: packing the
// decoder's planar 4:2:0 pictures into YUY2 rows, and turning length-prefixed ("AVC1")
// samples and sequence headers into the start-code form the decoder reads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn264 {

// Writes `height` rows of `width` luma samples as YUY2 (Y0 Cb Y1 Cr), row r at r * pitch.
// Each chroma row serves two luma rows. An odd last column repeats its luma sample.
void PlanarToYuy2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int lumaStride, int chromaStride,
                  int width, int height, uint8_t* out, ptrdiff_t pitch);

// Packs pictures as PlanarToYuy2 does, a large picture in bands of rows shared between the
// caller and a helper thread, so that each picture leaves the decoding thread sooner. The
// caller takes every band the helper has not begun (it never waits for a helper that gets no
// processor soon enough), then waits only for a band the helper is packing; Pack returns with
// the whole picture packed. The helper starts with the first large picture and is joined on
// destruction.
class Yuy2Packer {
 public:
  Yuy2Packer() = default;
  Yuy2Packer(const Yuy2Packer&) = delete;
  Yuy2Packer& operator=(const Yuy2Packer&) = delete;
  ~Yuy2Packer();
  void Pack(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int lumaStride, int chromaStride, int width,
            int height, uint8_t* out, ptrdiff_t pitch);

 private:
  static constexpr int kBands = 8;
  void Run();
  // Packs bands of picture `job` while any is unclaimed.
  void PackBands(uint32_t job);

  std::mutex lock_;
  std::condition_variable wake_, done_;
  struct Rows {
    const uint8_t *y, *cb, *cr;
    int lumaStride, chromaStride, width, height;
    uint8_t* out;
    ptrdiff_t pitch;
  };
  // The picture: written by Pack while no band is claimable, read by whoever packs a band.
  Rows rows_{};
  int rowsPerBand_ = 0;
  // Picture number in the high half, the next unclaimed band in the low half.
  std::atomic<uint64_t> next_{0};
  int left_ = 0;      // bands of the picture not yet packed (under lock_)
  uint32_t job_ = 0;  // the picture's number (under lock_)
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
