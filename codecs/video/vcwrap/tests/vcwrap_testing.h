// Helpers of the codec container tests: the elementary streams of the shared captures and
// ffmpeg's decode of them, and a run of a stream through the video buffer and the container.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "container.h"
#include "vantra/testing.h"

namespace vcwrap_test {

// The video elementary stream of a capture under broadcast/ ("mpeg2video" or "h264").
std::vector<uint8_t> ExtractEs(const vantra::testing::TempDir& dir, const std::string& capture,
                               const std::string& format);

// ffmpeg's first `frames` pictures of an elementary stream as raw frames in `pix_fmt`.
std::vector<std::vector<uint8_t>> FfmpegFrames(const vantra::testing::TempDir& dir, const std::vector<uint8_t>& es,
                                               const std::string& pix_fmt, int frames, int width, int height,
                                               const std::string& input_options = "",
                                               const std::string& output_options = "");

struct DecodeRun {
  int codec = vantra::vcwrap::kCodecMpeg2;
  int mode = 0;  // the container's decode mode
  int format = vantra::vcwrap::kOutYv12;
  int display = vantra::vcwrap::kDisplayFull;
  int out_width = 0, out_height = 0;  // SetOutputFormat's size
  uint32_t flags = 0;
  int frames = 20;
  // Bytes a line and a picture of the output for a decoded size.
  std::function<int(int w, int h)> pitch;
  std::function<int(int w, int h, int pitch)> size;
};

struct Output {
  std::vector<std::vector<uint8_t>> pictures;
  std::vector<int64_t> times;
  int width = 0, height = 0;
};

// Feeds the stream in pieces of varying size with one time each through a video buffer and a
// container opened on the codec libraries of the build, and collects the written pictures.
Output Decode(const std::vector<uint8_t>& es, const DecodeRun& run);

// The folder of the built codec libraries, ending in a separator.
std::string CodecFolder();

}  // namespace vcwrap_test
