// Reference decoders (libmpg123, libavcodec) and helpers that run our decoder over a whole
// stream, for comparisons in the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantra::mpa::testkit {

struct Pcm {
  int channels = 0;
  int rate = 0;
  std::vector<int16_t> samples;  // interleaved
};

struct FloatPcm {
  int channels = 0;
  int rate = 0;
  std::vector<float> samples;
};

// libmpg123 over the whole stream, float output.
FloatPcm mpg123_float(const std::vector<uint8_t>& stream);
// libmpg123 over the whole stream, 16-bit output at its default scale.
Pcm mpg123_s16(const std::vector<uint8_t>& stream);
// libavcodec's MPEG audio decoder ("mp1", "mp2", "mp3"), output converted to 16 bit.
Pcm ffmpeg_s16(const std::vector<uint8_t>& stream, const std::string& codec);

// The mpg123 program's 16-bit output of a whole stream (`mpg123 -s`, channels as coded);
// empty when the program fails.
std::vector<int16_t> mpg123_program(const std::vector<uint8_t>& stream);

// Frame boundaries of a layer I/II stream (offsets), by its headers.
std::vector<size_t> frame_offsets(const std::vector<uint8_t>& stream);

// Our decoder over every frame (a fresh decoder state at the start), concatenated PCM.
Pcm decode_ours(const std::vector<uint8_t>& stream, int output_mode = 2, int lfe_out = 0);

struct Diff {
  size_t compared = 0;
  int max_abs = 0;
  double exact = 0;  // fraction of equal samples
};
Diff compare(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t skip = 0);

// Runs a shell command that must write `path`; returns its bytes (empty on failure).
std::vector<uint8_t> make_with(const std::string& command, const std::string& path);

}  // namespace vantra::mpa::testkit
