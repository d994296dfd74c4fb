// The recording formats of boards that encode analog video in the engine: the encoding
// settings record of the Quality page (boards with a hardware encoder, nine presets) and the
// analog recording profiles of the Analog page (software encoder), with the tables behind
// them and how they reach the engine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "shell/pvr.h"

namespace vantra::optionform {

#pragma pack(push, 1)
// The 28-byte encoding settings record (also a quality preset row).
struct TEncodingSettings {
  uint8_t TvFormat = 0;
  uint8_t Quality = 6;
  uint8_t EncodingResolution = 0;
  uint8_t pad0 = 0;
  int32_t VideoKbps = 4000;
  uint8_t EncodingMode = 0;  // 0 CBR, 1 VBR
  uint8_t pad1[3] = {};
  int32_t VideoVariance = 0;  // 0..50
  uint8_t AudioRate = 0;
  uint8_t AudioSamplingRate = 0;
  uint8_t DiscFormat = 0;
  uint8_t pad2 = 0;
  int32_t LowestKbps = 0;
  int32_t HighestKbps = 0;  // 0: the engine's MaxKbps
};
#pragma pack(pop)
static_assert(sizeof(TEncodingSettings) == 28);
static_assert(offsetof(TEncodingSettings, VideoKbps) == 4 && offsetof(TEncodingSettings, EncodingMode) == 8);
static_assert(offsetof(TEncodingSettings, VideoVariance) == 12 && offsetof(TEncodingSettings, AudioRate) == 16);
static_assert(offsetof(TEncodingSettings, LowestKbps) == 20 && offsetof(TEncodingSettings, HighestKbps) == 24);

// Whether the encoder's part differs (TV format, preset, resolution, kbps, mode, variance,
// audio rate, sampling); disc format and kbps limits do not count.
bool IsEncodingChanged(const TEncodingSettings& saved, const TEncodingSettings& now);

// QualityRadios: eight items; without DivX the DivX item is left out and later items move up.
std::vector<std::string> QualityItems(bool divx);
int QualityItemToPreset(int item, bool divx);
int PresetToQualityItem(int preset, bool divx);
// ResolutionCombo's texts for a TV format: 576 lines for PAL and SECAM, 480 for NTSC.
std::array<const char*, 4> ResolutionTexts(int tvFormat);
// "2.50" for 2500 kbps, "5.0" for 5000.
std::string FormatVideoRate(int32_t kbps);
// The audio bar's three positions: 192, 224, 384 kbps.
int AudioBarKbps(int position);
// Hands presets 1..5 to the engine (preset 4 without mode and variance); nothing for others.
void ApplyEncodingSettings(shell::TPvr& pvr, int preset, const TEncodingSettings& e);

// The analog recording settings, in their stored order.
struct TAnalogRecordSettings {
  int32_t Profile = 3, Frame = 3, Bitrate = 2500, Size = 2, Width = 0, Height = 0, Speed = 0, Quality = 2;
  int32_t AudioLevel = 100, AudioBitrate = 5, WmvProfile = 0, AviVideo = 0, AviAudio = 0;
};
enum { profVcd, profMpeg1, profSvcd, profMpeg2, profDvd, profWmv, profAvi, kProfiles };
const char* AnalogProfileName(int profile);
shell::TAvProfile EngineProfile(int profile, int tvFormat);
// The picture size a profile records: fixed for VCD, SVCD and DVD, the size index's for
// MPEG-1 and MPEG-2 (out of range: the largest); WMV and AVI record the largest size.
std::pair<int, int> AnalogPictureSize(int profile, int sizeIndex, int tvFormat);
// The video kbps of a profile at a quality index (0..4; others clamp); 0 for WMV and AVI.
int32_t AnalogBitrate(int profile, int quality);
// 112..384 kbps by index; out of range reads as the nearest.
int32_t AudioBitrateKbps(int index);
// Up-down steps: the bit rate by 50 within 500..6000, the audio level by 5 within 0..100.
int32_t StepAnalogBitrate(int32_t value, bool up);
int32_t StepAudioLevel(int32_t value, bool up);
void ApplyAnalogRecordSettings(shell::TPvr& pvr, const TAnalogRecordSettings& a, int tvFormat);

}  // namespace vantra::optionform
