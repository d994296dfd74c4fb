// Slice decoding of one MPEG-2 picture down to macroblock types, motion vectors, coded block
// patterns and dequantised coefficients, handed macroblock by macroblock to IDxvaApi, which
// packs them for the accelerator. Frame and field pictures of 4:2:0 video.
#pragma once

#include <cstdint>

#include "headers.h"
#include "mpeg2dxva/mpeg2dxva.h"
#include "vantra/bits.h"

namespace vantra::mpeg2dxva {

class SliceDecoder {
 public:
  SliceDecoder(const Mpeg2Headers& headers, IDxvaApi& api) : h_(headers), api_(api) {}

  // The picture's macroblock grid, set at Init (not from the stream).
  void SetLimits(int mb_width, int mb_height);
  int mb_width() const { return mb_width_; }
  int mb_height() const { return mb_height_; }

  // Decodes the picture whose slices start at `r`: 1 kept, 0 failed, S_PICTURE_SKIPPED.
  int DecodePicture(BitReader r, int32_t time_valid, uint32_t time_low, uint32_t time_high);

  int second_field = 0;

 private:
  enum { kNormalEnd = -1, kError = -2 };
  int slice(BitReader& r);
  int macroblock(BitReader& r, int address);
  int skipped(int address);
  bool motion_vectors(BitReader& r, int s, int address);
  bool field_vectors(BitReader& r, int s, int mx, int my);
  void zero_prediction();
  int vector_component(BitReader& r, int f_code, int pred, bool& ok);
  int intra_block(BitReader& r, int b);
  int inter_block(BitReader& r);
  bool coefficients(BitReader& r, int table, int pos, int n, bool intra, int first_sum);
  int read_quantiser(BitReader& r);

  const Mpeg2Headers& h_;
  IDxvaApi& api_;
  int mb_width_ = 0, mb_height_ = 0, max_x_ = 0, max_y_ = 0;
  bool error_ = false;
  int quantiser_scale_ = 0;
  int dc_pred_[3] = {};
  int pmv_[2][2][2] = {};  // [first/second][forward/backward][horizontal/vertical]
  int dmvector_[2] = {};
  Mpeg2MbDesc mb_{};
  BlockCoef coefs_[65] = {};
  int coef_count_ = 0;
};

}  // namespace vantra::mpeg2dxva
