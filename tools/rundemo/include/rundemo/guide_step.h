// The guide strip step: the remote's EPG key opens the now/next strip over live TV, and the
// strip's two title labels name the present and following events of the guide the first
// channel's carrier grafts in, as libdvbpsi decodes that capture's EIT present/following.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rundemo/steps.h"

namespace vantra::rundemo {

class Session;

// What the harness record says of the strip; nullopt when it has no strip state.
struct StripState {
  bool visible = false;
  std::string presentLabel, followingLabel;
};
std::optional<StripState> ParseStripState(const std::string& json);

// The (present, following) titles of each EIT present/following table of `service` in a
// capture, in the order libdvbpsi completes them; leading character-table bytes dropped.
std::vector<std::pair<std::string, std::string>> PresentFollowingTitles(const std::filesystem::path& capture,
                                                                        uint16_t service);

StepResult GuideStripStep(Session& s, const std::filesystem::path& board);

}  // namespace vantra::rundemo
