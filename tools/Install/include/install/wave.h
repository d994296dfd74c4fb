// The front end's click sounds: a bounded reader of RIFF WAVE files (16-bit PCM) and a
// player that plays one sound at a time through ALSA, without waiting (a new sound ends the
// one playing). Where the sound seam says there is no card, nothing is played.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

namespace install {

struct Wave {
  uint16_t channels = 0;
  uint32_t rate = 0;
  std::vector<int16_t> samples;  // interleaved
};
// Nullopt for anything but a well-formed 16-bit PCM file of at most 16 MiB.
std::optional<Wave> ReadWave(const std::vector<uint8_t>& bytes);

class SoundPlayer {
 public:
  SoundPlayer() = default;
  ~SoundPlayer() { Stop(); }
  SoundPlayer(const SoundPlayer&) = delete;
  SoundPlayer& operator=(const SoundPlayer&) = delete;
  // False when the file cannot be read as a sound (nothing plays then).
  bool Play(const std::filesystem::path& file);
  void Stop();

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace install
