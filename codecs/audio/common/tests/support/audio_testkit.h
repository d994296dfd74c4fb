// Test tools of the audio filters: streams made with ffmpeg at test time, frames cut from
// them, random cuts into input samples that carry the times a demultiplexer would give, and
// a collector of output samples.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "vantra/audiofilt/headers.h"
#include "vantra/audiofilt/sample.h"

namespace audiotest {

using namespace vantra::audiofilt;

// A folder for this test program's made files (removed at exit).
std::filesystem::path WorkDir();
// Runs ffmpeg with `args` writing `name` in WorkDir(); returns the file's bytes (empty on failure).
std::vector<uint8_t> Ffmpeg(const std::string& name, const std::string& args);
// lavfi input of `channels` distinct tones (1, 2 or 6 channels).
std::string Tones(int channels, int rate, double seconds);
std::vector<uint8_t> Ac3Stream(int channels, int rate, int kbps, double seconds);
std::vector<uint8_t> Mp2Stream(int channels, int rate, int kbps, double seconds);
std::vector<uint8_t> AacStream(int channels, int rate, double seconds);
// The first audio stream of a shared broadcast capture as an elementary stream (ffmpeg copies it).
std::vector<uint8_t> CaptureAudio(const std::string& capture, const std::string& format);
std::vector<uint8_t> SaveTemp(const std::string& name, const std::vector<uint8_t>& data);

struct Frame {
  size_t offset = 0;
  FrameHeader h;
};
// Frames of a clean stream, in order (bytes between frames are skipped).
std::vector<Frame> CutFrames(FrameKind kind, const std::vector<uint8_t>& data);

// Time of the frame that starts after `samples` sample frames at `rate` (exact floor).
inline int64_t TimeAt(uint64_t samples, int rate) {
  return static_cast<int64_t>(samples * 10'000'000ull / static_cast<uint64_t>(rate));
}

struct Cut {
  size_t offset = 0;
  size_t size = 0;
  bool has_time = false;
  int64_t start = 0;
};
// Cuts data into samples of 1..max_size bytes; a sample in which a frame starts carries the
// time of the first such frame (base + its position in sample frames), as a demultiplexer
// stamps PES packets.
std::vector<Cut> RandomCuts(const std::vector<uint8_t>& data, const std::vector<Frame>& frames,
                            std::mt19937& rng, size_t max_size, int64_t base = 0);
inline InputSample ToInput(const std::vector<uint8_t>& data, const Cut& c, bool discontinuity = false) {
  InputSample s;
  s.data = data.data() + c.offset;
  s.size = c.size;
  s.has_time = c.has_time;
  s.start = c.start;
  s.stop = c.start;
  s.discontinuity = discontinuity;
  return s;
}

struct Delivered {
  size_t offset = 0;  // into Collector::bytes
  size_t size = 0;
  bool has_time = false;
  int64_t start = 0, stop = 0;
  bool format_change = false;
  OutputFormat format;
};

struct Collector {
  std::vector<uint8_t> bytes;
  std::vector<Delivered> samples;
  DeliverFn fn() {
    return [this](const OutputSample& o) {
      Delivered d;
      d.offset = bytes.size();
      d.size = o.size;
      d.has_time = o.has_time;
      d.start = o.start;
      d.stop = o.stop;
      if (o.new_format) {
        d.format_change = true;
        d.format = *o.new_format;
      }
      bytes.insert(bytes.end(), o.data, o.data + o.size);
      samples.push_back(d);
      return true;
    };
  }
};

// What the cores give for the frames of a stream decoded one after another: the AC-3 core as
// the VIVA filters set it up (3/2 with LFE folded by the speaker layout), and the MPEG audio
// core spread into the mode's layout.
std::vector<uint8_t> VivaAc3Reference(const std::vector<uint8_t>& s, int mode);
std::vector<uint8_t> MpegReference(const std::vector<uint8_t>& s, int mode);
// The newer AC-3 build as its filter sets it up (2/0 downmix without LFE, or 3/2 with LFE),
// over the first `frames_wanted` frames.
std::vector<uint8_t> NewerAc3Reference(const std::vector<uint8_t>& s, int mode, size_t frames_wanted);

// 16-bit little-endian samples of a WAV file's data chunk (empty when not found).
std::vector<int16_t> WavSamples(const std::vector<uint8_t>& wav, int* channels = nullptr);
std::vector<int16_t> AsSamples(const std::vector<uint8_t>& bytes);

}  // namespace audiotest
