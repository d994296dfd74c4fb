/*
 * Maps encoding choices in the settings form to presets, picture sizes and bit rates, and pushes
 * the results into a TPvr. Two groups of settings are handled: the quality presets with their
 * TEncodingSettings, and the analog recording profiles. Item numbers are positions in fixed lists,
 * so the text lists, the conversions and the value tables must keep the same order. The TV format
 * selects between 576-line and 480-line values, and table lookups limit or check their index
 * first.
 */
#include "optionform/encoding_presets.h"

#include <algorithm>
#include <cstdio>

namespace vantra::optionform {

namespace {

// Any format other than PAL and SECAM is treated as 480-line.
bool Lines576(int tvFormat) { return tvFormat == shell::formatPAL || tvFormat == shell::formatSECAM; }

}  // namespace

// Compares member by member, so a new member of TEncodingSettings goes unnoticed until it is added
// here.
bool IsEncodingChanged(const TEncodingSettings& a, const TEncodingSettings& b) {
  return a.TvFormat != b.TvFormat || a.Quality != b.Quality || a.EncodingResolution != b.EncodingResolution ||
         a.VideoKbps != b.VideoKbps || a.EncodingMode != b.EncodingMode || a.VideoVariance != b.VideoVariance ||
         a.AudioRate != b.AudioRate || a.AudioSamplingRate != b.AudioSamplingRate;
}

std::vector<std::string> QualityItems(bool divx) {
  if (divx) return {"VCD", "SVCD", "DVD", "Divx (MPEG4)", "Optional (MPEG1)", "Optional (MPEG2)", "Standard", "High"};
  return {"VCD", "SVCD", "DVD", "Optional (MPEG1)", "Optional (MPEG2)", "Standard", "High", "Highest"};
}

int QualityItemToPreset(int item, bool divx) {
  item = std::clamp(item, 0, 7);
  // Without DivX the list lacks preset 3, so later items sit one place lower than their presets:
  // item 3 is preset 4, and item 7 is preset 8.
  return !divx && item > 2 ? item + 1 : item;
}

int PresetToQualityItem(int preset, bool divx) {
  preset = std::clamp(preset, 0, 8);
  // The DivX list ends at preset 7, so preset 8 shows as item 7 and converts back to 7.
  if (divx) return std::min(preset, 7);
  if (preset == shell::qualDivx) return -1;  // not offered
  return preset > 3 ? preset - 1 : preset;
}

std::array<const char*, 4> ResolutionTexts(int tvFormat) {
  if (Lines576(tvFormat)) return {"720x576", "480x576", "352x576", "352x288"};
  return {"720x480", "480x480", "352x480", "352x240"};
}

std::string FormatVideoRate(int32_t kbps) {
  char b[24];
  std::snprintf(b, sizeof b, "%d.%d", kbps / 1000, (kbps % 1000) / 10);
  return b;
}

int AudioBarKbps(int position) {
  static constexpr int kKbps[] = {192, 224, 384};
  return kKbps[std::clamp(position, 0, 2)];
}

void ApplyEncodingSettings(shell::TPvr& pvr, int preset, const TEncodingSettings& e) {
  // Only presets 1 to 5 take these settings; for the others the TPvr is left untouched.
  if (preset < 1 || preset > 5) return;
  pvr.SetVideoResolution(static_cast<shell::TResolution>(e.EncodingResolution));
  pvr.SetVideoKbps(e.VideoKbps);
  pvr.SetAudioRate(static_cast<shell::TAudioRate>(e.AudioRate));
  pvr.SetAudioSamplingRate(static_cast<shell::TAudioSamplingRate>(std::min<uint8_t>(e.AudioSamplingRate, 2)));
  // MPEG-1 stops here, so the encoding mode and variance keep whatever the TPvr already had.
  if (preset == shell::qualMpeg1) return;
  pvr.SetEncodingMode(e.EncodingMode ? shell::modeVBR : shell::modeCBR);
  pvr.SetVideoVariance(std::clamp(e.VideoVariance, 0, 50));
}

const char* AnalogProfileName(int profile) {
  static const char* const kNames[] = {"VCD", "MPEG-1", "SVCD", "MPEG-2", "DVD", "WMV", "AVI"};
  // The check uses kProfiles, so kNames needs an entry for each profile below it.
  return profile >= 0 && profile < kProfiles ? kNames[profile] : "";
}

shell::TAvProfile EngineProfile(int profile, int tvFormat) {
  using namespace shell;
  // Both tables are indexed by profile number and must stay parallel; only the VCD, SVCD and DVD
  // entries differ between them.
  static constexpr TAvProfile kNtsc[] = {avProfVcdNTSC, avProfMPEG1, avProfSvcdNTSC, avProfMPEG2,
                                         avProfDvdNTSC, avProfWMV,   avProfAVI};
  static constexpr TAvProfile kPal[] = {avProfVcdPAL, avProfMPEG1, avProfSvcdPAL, avProfMPEG2,
                                        avProfDvdPAL, avProfWMV,   avProfAVI};
  const int p = std::clamp(profile, 0, kProfiles - 1);
  return Lines576(tvFormat) ? kPal[p] : kNtsc[p];
}

// VCD, SVCD and DVD have one fixed size per TV format and ignore sizeIndex. For MPEG-2 with
// sizeIndex 1, PAL gives 480x576 and NTSC 480x480.
std::pair<int, int> AnalogPictureSize(int profile, int sizeIndex, int tvFormat) {
  const bool pal = Lines576(tvFormat);
  switch (profile) {
    case profVcd: return pal ? std::pair{352, 288} : std::pair{352, 240};
    case profSvcd: return pal ? std::pair{480, 576} : std::pair{480, 480};
    case profDvd: return pal ? std::pair{720, 576} : std::pair{720, 480};
    default: break;
  }
  static constexpr std::pair<int, int> kNtsc[] = {{320, 240}, {480, 480}, {640, 480}};
  static constexpr std::pair<int, int> kPal[] = {{352, 288}, {480, 576}, {720, 576}};
  // WMV and AVI have no size table of their own: they record the largest selectable size.
  const int i = profile == profMpeg1 || profile == profMpeg2 ? std::clamp(sizeIndex, 0, 2) : 2;
  return pal ? kPal[i] : kNtsc[i];
}

int32_t AnalogBitrate(int profile, int quality) {
  static constexpr int32_t kMpeg1[] = {1500, 1750, 2000, 3000, 4000};
  static constexpr int32_t kMpeg2[] = {2000, 2250, 2500, 3000, 4000};
  static constexpr int32_t kDvd[] = {4000, 5000, 6000, 7000, 8000};
  const int q = std::clamp(quality, 0, 4);
  switch (profile) {
    case profVcd: return 1500;
    case profSvcd: return 2500;
    case profMpeg1: return kMpeg1[q];
    case profMpeg2: return kMpeg2[q];
    case profDvd: return kDvd[q];
    // WMV and AVI have no bit rate table, so they give 0.
    default: return 0;
  }
}

int32_t AudioBitrateKbps(int index) {
  static constexpr int32_t kKbps[] = {112, 128, 160, 192, 224, 256, 320, 384};
  return kKbps[std::clamp(index, 0, 7)];
}

// The limit applies after the step, so 5980 goes up to 6000, not 6030.
int32_t StepAnalogBitrate(int32_t value, bool up) { return std::clamp(value + (up ? 50 : -50), 500, 6000); }
int32_t StepAudioLevel(int32_t value, bool up) { return std::clamp(value + (up ? 5 : -5), 0, 100); }

void ApplyAnalogRecordSettings(shell::TPvr& pvr, const TAnalogRecordSettings& a, int tvFormat) {
  const auto [w, h] = AnalogPictureSize(a.Profile, a.Size, tvFormat);
  pvr.SetAvRecProfile(EngineProfile(a.Profile, tvFormat));
  pvr.SetAvRecWidth(w);
  pvr.SetAvRecHeight(h);
  pvr.SetAvRecFrameRate(static_cast<shell::TAvFrameRate>(std::clamp(a.Frame, 0, 4)));
  pvr.SetAvRecBitrate(a.Bitrate);
  // The form counts quality from 0, while the value passed on runs from 1 to 5.
  pvr.SetAvRecQuality(std::clamp(a.Quality, 0, 4) + 1);
  // The percentage becomes a fraction: 75 is passed as 0.75. Dividing by 100.0 keeps integer
  // division from cutting it to 0.
  pvr.SetAvAudioRecordLevel(std::clamp(a.AudioLevel, 0, 100) / 100.0);
  // AudioBitrate is an index into the rate table, unlike Bitrate above, which is passed as it
  // stands: index 3 means 192.
  pvr.SetAvAudioRecordBitrate(AudioBitrateKbps(a.AudioBitrate));
  pvr.SetWwvProfileIndex(a.WmvProfile);
  pvr.SetVideoCompressorIndex(a.AviVideo);
  pvr.SetAudioCompressorIndex(a.AviAudio);
}

}  // namespace vantra::optionform
