// The main job's steps on the viewer's side windows: the channel list (pinned for the run, a
// row on another channel double-clicked through the harness, followed on the state replies,
// then the first channel's row again) and picture in picture, which needs a description of two
// boards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "rundemo/power.h"
#include "rundemo/steps.h"

namespace vantra::rundemo {

// The pinned channel list ("IsCHListShow") held on for the run, so the list opens beside the
// live picture when the viewer starts.
class ChannelListGuard : public HeldValues {
 public:
  ChannelListGuard();
};

StepResult ChannelListStep(Session& s);
// Key P starts PIP; the panel's picture is compared with the board's captures (ffmpeg, PSNR).
StepResult PictureInPictureStep(Session& s, const std::filesystem::path& board, double minPsnr);

// The number of boards ("[board]" sections) a description holds; 0 when it cannot be read.
int BoardCount(const std::filesystem::path& board);

// A window's rectangle in a harness record, by its class; nullopt when the record has none.
struct ShotRect {
  int left = 0, top = 0, width = 0, height = 0;
};
std::optional<ShotRect> WindowRect(const std::string& json, const std::string& className);
// A rectangle a harness record names by key ("pipPanel"); nullopt when it has none.
std::optional<ShotRect> JsonRect(const std::string& json, const std::string& key);

}  // namespace vantra::rundemo
