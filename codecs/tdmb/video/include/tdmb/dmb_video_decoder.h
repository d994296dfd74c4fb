// tdmb_vdec's decoding path, free of the filter graph: H.264 access units in (byte-stream form,
// parameter sets in front of IDR pictures), pictures out as packed 4:2:0 planes through the
// Tarn264 decoder, and the planar-to-YUY2 conversion the filter writes its output with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tdmb {

// The last decoded picture in three contiguous planes without row padding: Y rows of width
// bytes, U and V rows of (width + 1) / 2 bytes, (height + 1) / 2 chroma rows.
struct PackedPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y, u, v;
};

// Planar 4:2:0 to YUY2 rows of `pitch` bytes: two luma samples share one U and one V sample,
// rows in pairs share a chroma row. A row holds whole pixel pairs ((width + 1) / 2 x 4 bytes):
// an odd width repeats its last luma sample; an odd last row uses the last chroma row. False
// (nothing written) when a row does not fit the pitch or the rows the buffer.
bool PlanesToYuy2(const PackedPicture& p, uint8_t* dst, size_t pitch, size_t dstSize);

class CDmbVideoDecoder {
 public:
  CDmbVideoDecoder() = default;
  ~CDmbVideoDecoder();
  CDmbVideoDecoder(const CDmbVideoDecoder&) = delete;
  CDmbVideoDecoder& operator=(const CDmbVideoDecoder&) = delete;

  bool Open();
  void Close();
  bool IsOpen() const { return handle_ != nullptr; }
  // Decodes one input buffer; `picture` is called for each finished picture (the packed
  // planes stay valid until the next call). False on a decoder error.
  bool Decode(const uint8_t* data, size_t length, const std::function<void(const PackedPicture&)>& picture);

  // Pictures beyond this many luma samples are dropped (a damaged SPS must not make the
  // filter ask for gigabytes).
  static constexpr int64_t kMaxLumaSamples = 1920 * 1088;

 private:
  void* handle_ = nullptr;
  PackedPicture planes_;
};

}  // namespace tdmb
