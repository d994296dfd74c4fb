// The engine's audio mixers over the sound card's mixer lines: AudioMixer (line volume,
// balance and mute kept as the card had them at start) and CCoreAudio (line levels in
// decibels through the volume step table or the level curve, and the volume and mute of the
// program's own playback). Both answer the eleven mixer operations and the engine's mute
// object interface. Without a sound card they list no lines and change nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "players/devices.h"

namespace players {

// A mixer line as the card reports it: raw playback steps, their range in hundredths of a
// decibel, and whether it has a volume and a mute switch.
struct CardLine {
  std::string name;
  bool hasVolume = false, hasSwitch = false;
  long min = 0, max = 0, minDb = 0, maxDb = 0;
};

// What the mixers ask of the card; the default is the platform's ALSA mixer of the default
// card (no lines without one). Tests install a fake.
struct MixerBackend {
  std::function<std::vector<CardLine>()> lines;
  std::function<bool(const std::string&, long)> setVolume;
  std::function<std::optional<long>(const std::string&)> getVolume;
  std::function<bool(const std::string&, bool)> setMute;
  std::function<std::optional<bool>(const std::string&)> getMute;
};
// Installs a backend (empty members: the platform's); returns the one replaced.
MixerBackend SetMixerBackend(MixerBackend backend);

// The playback volume and mute of this program's own sound (the core-audio session).
struct SessionVolume {
  float level = 1.0f;
  bool muted = false;
};
SessionVolume GetSessionVolume();

// The eleven operations both mixers answer, in their slot order.
class CMixerSlots : public IAudioMixer {
 public:
  virtual uint32_t SetIndex(uint32_t index) = 0;         // 0
  virtual void SetVolume(uint32_t volume) = 0;          // 1, 0..255
  virtual void SetMute(int32_t on) = 0;                 // 2
  virtual void SetMuteAll(int32_t on) = 0;              // 3
  virtual void SetWaveMute(int32_t on) = 0;             // 4
  virtual void SetWaveVolume(uint32_t volume) = 0;      // 5
  virtual void SetSessionVolume(uint32_t) {}            // 6: no effect
  virtual void GetMixerList(MixerInfo* block) = 0;      // 7
  virtual uint32_t GetWaveVolume() = 0;                 // 8
  virtual void ApplyVolumes() = 0;                      // 9
  virtual void RestoreWaveVolume() = 0;                 // 10

  // The engine's mute object.
  int32_t SelectLine(int32_t index) override;
  int32_t Mute(int32_t on) override;
  int32_t GetMute(int32_t* on) override;
  int32_t GetMixerInfo(MixerInfo* info) override;

 protected:
  int32_t muted_ = 0;
};

// Levels to volume and balance (0..255, balance 127 centred) and back.
void LevelsToVolume(uint32_t left, uint32_t right, uint32_t* volume, uint32_t* balance);
void VolumeToLevels(uint32_t volume, uint32_t balance, uint32_t* left, uint32_t* right);

class AudioMixer final : public CMixerSlots {
 public:
  AudioMixer();
  uint32_t SetIndex(uint32_t index) override;
  void SetVolume(uint32_t volume) override;
  void SetMute(int32_t on) override;
  void SetMuteAll(int32_t on) override;
  void SetWaveMute(int32_t on) override;
  void SetWaveVolume(uint32_t volume) override;
  void GetMixerList(MixerInfo* block) override;
  uint32_t GetWaveVolume() override;
  void ApplyVolumes() override;
  void RestoreWaveVolume() override;
  uint32_t Count() const { return uint32_t(lines_.size()); }

  struct Record {
    CardLine line;
    int kind = 0;  // 0 compact disc, 1 line, 2 analog, 3 auxiliary, 4 wave output
    uint32_t volume = 0, balance = 127;
    int32_t mute = 0;
  };

 private:
  void Write(const Record& r, uint32_t volume);
  std::vector<Record> lines_;
  std::optional<Record> wave_;
  uint32_t selected_ = 0;
};

// The volume step table: the row whose range equals {min, max} dB, and its level at a step.
// A row is told by the found flag, not by its level (0.0 dB is a level like any other).
std::optional<int> FindStepRow(double minDb, double maxDb);
double StepLevel(int row, int step);
// The level curve's base for a range and a scale, and a volume's level on it.
float CurveBase(double minDb, double maxDb, double scale);
double CurveLevel(uint32_t volume, double minDb, double base);

class CCoreAudio final : public CMixerSlots {
 public:
  explicit CCoreAudio(int32_t initCom = 0);
  uint32_t SetIndex(uint32_t index) override;
  void SetVolume(uint32_t volume) override;
  void SetMute(int32_t on) override;
  void SetMuteAll(int32_t on) override;
  void SetWaveMute(int32_t on) override;
  void SetWaveVolume(uint32_t volume) override;
  void GetMixerList(MixerInfo* block) override;
  uint32_t GetWaveVolume() override { return 255; }
  void ApplyVolumes() override;
  void RestoreWaveVolume() override { SetWaveVolume(255); }
  uint32_t Count() const { return uint32_t(lines_.size()); }
  // The level last set on line i, in dB.
  double KeptLevel(uint32_t i) const { return i < lines_.size() ? lines_[i].keptDb : 0.0; }

  // The dB level a volume gives on a line of this range.
  static double LevelFor(uint32_t volume, double minDb, double maxDb);

 private:
  struct Line {
    CardLine line;
    double keptDb = 0, previousDb = 0;
    bool mute = false;
  };
  void SetLevel(Line& l, double db);
  std::vector<Line> lines_;
  uint32_t selected_ = 0;
};

}  // namespace players
