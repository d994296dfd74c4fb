// The encoding core behind the MPEG-2 video encoder filter: the settings record in, pictures
// written into its input planes, MPEG-2 video elementary stream out. It runs on libavcodec's
// mpeg2video encoder; the record's words map as follows (the others are not used):
//   0 GOP length (pictures from one I picture to the next), 1 distance between reference
//   pictures (B pictures between them = word 1 - 1), 4/5 encoder width and height,
//   6 aspect code (MPEG-2 aspect_ratio_information: 1 square pixels, 2 4:3, 3 16:9,
//   4 2.21:1; any other value 4:3), 7 frame-rate code 1-8 (MPEG-2 frame_rate_code),
//   8 average bit rate in bit/s, 14 encode mode
//   (0 interlaced: field DCT and field motion allowed, top field first; else progressive).
// The GOP is fixed (no scene-change I pictures, no adaptive B decision; open GOPs, so the
// pattern in display order is I B B P ... with an I picture every word-0 pictures), and
// encoding runs on one thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "mpeg2enc/frame_convert.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace mpeg2enc {

class EncodingCore {
 public:
  EncodingCore() = default;
  ~EncodingCore() { Close(); }
  EncodingCore(const EncodingCore&) = delete;
  EncodingCore& operator=(const EncodingCore&) = delete;

  // False when the record names a size or rate the encoder cannot take.
  bool Init(const EncoderParams& params);
  bool IsOpen() const { return ctx_ != nullptr; }
  // The planes of the next picture at the encoder's size (valid until EncodeFrame).
  PlaneView Input();
  // Encodes the picture in the input planes (first: the first picture of a run).
  bool EncodeFrame(bool first);
  // End of the pictures: everything still held comes out.
  bool Drain();
  // The stream produced since the last call (empty when none).
  std::span<const uint8_t> GetEncodingData();
  void Close();

 private:
  bool Collect();

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int64_t pts_ = 0;
  std::vector<uint8_t> out_, handed_;
};

}  // namespace mpeg2enc
