// Test-side writers of MPEG audio streams that no encoder here makes: layer I frames with
// random content, and layer II frames that carry chosen subband values, with or without
// the MPEG-2 multichannel extension (and its extension frame).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vantra::mpa::testkit {

struct Layer1Options {
  int lsf = 0;
  int sampling_frequency = 2;  // index
  int bitrate_index = 14;
  int padding = 0;
  int mode = 0;
  int mode_extension = 0;
  bool crc = false;
  int frames = 12;
  uint32_t seed = 1;
};

// Valid layer I frames: random allocations (within the frame), scale factors and codes,
// joint-stereo bounds honoured.
std::vector<uint8_t> write_layer1(const Layer1Options& o);

// MPEG-1 layer II frames at 48 kHz, 192 kbit/s, single channel or stereo, with random
// 16-bit samples in the first `nsb` subbands; with `crc` the frames carry a correct CRC word.
std::vector<uint8_t> write_layer2_simple(bool mono, bool crc, int frames, uint32_t seed, int nsb = 3);

// Subband values of one channel for one frame: index (granule * 3 + part) * 32 + subband.
using Subbands = std::array<double, 1152>;

// Matrixing of the multichannel writer.
struct McOptions {
  int dematrix = 0;    // procedure 0..3
  bool lfe = false;
  int nsb = 3;         // subbands that carry signal
  int n_ad_bytes = 2;  // ancillary bytes at the end of each base frame
  bool break_mc_crc = false;
  bool break_ext_crc = false;
  double amplitude = 0.05;
  // Dynamic crosstalk, mode 9 in every group: Ls (= C / 2) travels as a copy of the centre
  // channel's samples with its own scale factors.
  bool copy_ls_from_c = false;
  // Prediction of the centre channel from Lo with one tap of 0.5 (use with procedure 3).
  bool predict_c = false;
};

// Denormalisation factors of a dematrix procedure: front, centre, surround.
std::array<double, 3> dematrix_factors(int procedure);

struct McStreams {
  std::vector<uint8_t> mc;      // 3/2 base frames, each followed by its extension frame
  std::vector<uint8_t> ref_lr;  // plain stereo streams of the source channels
  std::vector<uint8_t> ref_c_ls;
  std::vector<uint8_t> ref_rs;  // Rs and a silent channel
};

// 48 kHz MPEG-1 layer II at 384 kbit/s, 3/2 configuration, random source channels L, R, C,
// Ls, Rs in the first `nsb` subbands, Lo/Ro matrixed by the chosen procedure.
McStreams write_multichannel(const McOptions& o, int frames, uint32_t seed);

}  // namespace vantra::mpa::testkit
