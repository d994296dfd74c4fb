// Stream tools for the AC-3 tests: frames from a byte stream, dither-free copies with fresh
// CRCs, streams made by ffmpeg's encoder, and decoding by this decoder, liba52 and ffmpeg
// into one channel layout (six slots L, R, C, LFE, Ls, Rs) for comparison.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ac3_crc_fix.h"
#include "vantra/ac3/ac3.h"

namespace ac3test {

using Frame = std::vector<uint8_t>;

std::vector<Frame> SplitFrames(const std::vector<uint8_t>& stream);


// Clears every dithflag (positions found by decoding the frame) and fixes the CRCs.
void ClearDither(Frame& f);

// Encodes `seconds` of test signal with ffmpeg's AC-3 encoder. `layout` is an ffmpeg channel
// layout ("mono", "stereo", "2.1", "3.0", "3.1", "quad", "5.0", "5.1", "4.0"...); `extra` adds
// encoder options. Returns the frames (empty when ffmpeg is missing or fails).
std::vector<Frame> Encode(const std::string& layout, int rate, int kbps, const std::string& extra,
                          double seconds = 0.5, bool noise = true);

// liba52 output flags for the stream's own layout (with its LFE).
int NativeA52Flags(const std::vector<Frame>& frames);

// Six-slot PCM: samples[n * 6 + slot], 16-bit values.
struct Pcm {
  std::vector<int32_t> samples;
  bool present[6] = {};
  size_t frames() const { return samples.size() / 6; }
};

struct OurOptions {
  int config = -1;  // -1: the stream's own acmod
  int lfe = 1;
  int compression = 0;
  int cut = 0, boost = 0;  // 0..128
  int dualMono = 0;
};
Pcm DecodeOurs(const std::vector<Frame>& frames, const OurOptions& o, int* failures = nullptr);

// liba52 with the given output flags (A52_* values), level 1, bias 0; dynrng applied or not.
Pcm DecodeLiba52(const std::vector<Frame>& frames, int flags, bool dynrng = false, double level = 1.0);

// ffmpeg's decoder with -drc_scale 0, in the stream's own layout.
Pcm DecodeFfmpeg(const std::vector<Frame>& frames);

struct Diff {
  int maxAbs = 0;
  double rms = 0;
  double snrDb = 0;
  size_t compared = 0;
};
// Compares the slots present in both; per-channel worst figures.
Diff Compare(const Pcm& a, const Pcm& b);

// Writes frames into one buffer.
std::vector<uint8_t> Join(const std::vector<Frame>& frames);

}  // namespace ac3test
