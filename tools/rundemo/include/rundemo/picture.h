// The live picture check: the harness's grab, cut to the video panel its JSON names, against
// every frame of a capture as ffmpeg decodes it, both reduced by ffmpeg's area scaler and
// compared by its psnr filter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hw/broadcast.h"

namespace vantra::rundemo {

// What the run harness wrote beside a shot (name.json).
struct ShotInfo {
  int desktopWidth = 0, desktopHeight = 0;  // the grab's size
  int panelLeft = 0, panelTop = 0, panelWidth = 0, panelHeight = 0;
  int osdBoxes = 0;
  bool picture = false;
  std::string decoder, renderer;
  // Failures of the picture path the engine reported ("0xBAE5" fallback to its software
  // decoders, "0x83EB" decoder-to-renderer connection failed); the viewer's default path must
  // show none.
  std::vector<std::string> decoderFailures;
  // The part of the decoded picture the renderer shows (the crop margins cut it); width 0 when
  // the record does not say, which stands for the whole picture.
  int sourceLeft = 0, sourceTop = 0, sourceWidth = 0, sourceHeight = 0;
};
// nullopt when the text is not a harness record.
std::optional<ShotInfo> ParseShotInfo(const std::string& json);

// The best PSNR (dB, average over R, G and B) of the panel area of `grab` against the frames
// of the first video stream of `capture`, each frame first cut to the shot's source part (as
// the renderer cut it; rows past the frame, the coded picture's padding, are left out), both
// scaled to width x height; nullopt with the reason in `why` when ffmpeg could not compare
// them. Infinity for an exact match.
std::optional<double> BestPsnr(const std::filesystem::path& grab, const ShotInfo& shot,
                               const std::filesystem::path& capture, int width, int height, std::string* why);

// One harness shot of the running viewer: its record and the video panel reduced to 64 x 36
// grey (empty when the shot or the reduction failed). The grab is written under `out` as
// <name>.png (removed again), the reduction into `work`.
struct PanelShot {
  ShotInfo info;
  std::vector<uint8_t> grey;
};
PanelShot TakePanelShot(const std::filesystem::path& out, const std::filesystem::path& work, const std::string& name);
// PSNR of two reductions (99 when equal, 0 when their sizes differ or they are empty).
double GreyPsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
// The carriers of the scenario a board description hears, in its order; empty with the
// reason in `why` when it cannot be read.
std::vector<hw::ScenarioEntry> BoardScenario(const std::filesystem::path& board, std::string* why);

// The captures on the carriers of the scenario a board description hears, first carrier
// first, each once; resolved in the broadcast folder. A T-DMB carrier gives the pictures of
// its ensemble's video service as they were encoded (`EnsembleVideo`), where they are beside it.
std::vector<std::filesystem::path> BoardCaptures(const std::filesystem::path& board, std::string* why);
// The ensemble files of the scenario's T-DMB carriers, each once.
std::vector<std::filesystem::path> BoardEnsembles(const std::filesystem::path& board, std::string* why);
// The video service's encoded pictures written beside an ensemble file (same name, ".h264").
std::filesystem::path EnsembleVideo(const std::filesystem::path& ensemble);

}  // namespace vantra::rundemo
