// How other programs reach the viewer's run harness (run_harness.h): its window and the
// requests it takes. No Qt here, so the run driver can include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vantra::shell {

// The harness window the run driver sends its requests to (copy-data, same user only: the
// window layer refuses other users' peers).
inline constexpr const char* kHarnessClass = "TVantraRunHarness";
// Its caption differs from the viewer's own: the remote program finds the viewer's window
// in front by that caption and must never take the harness for it.
inline constexpr const char* kHarnessCaption = "VantraHDTV Run Harness";
// dwData of a shot request; its data is the shot's name.
inline constexpr uint32_t kShotRequest = 0x56520001;
inline constexpr size_t kMaxShotName = 64;

// dwData of a bar-drag request; its data is the seconds (decimal text) to drag the time-shift
// bar's slider to before letting it go, as a user's drag does.
inline constexpr uint32_t kBarDragRequest = 0x56520002;
// dwData of a settings-OK request (no data): presses OK in the settings window now, or once
// its running scan has ended; answered 1 when taken, 0 while the window is not shown.
inline constexpr uint32_t kSettingsOkRequest = 0x56520003;

// The seconds of a bar-drag request (0..86400, at most 8 digits); nullopt for anything else.
std::optional<int32_t> ParseBarDragRequest(uint32_t dwData, const void* data, uint32_t cbData);

// The shot name of a request: 1..kMaxShotName bytes (read by cbData, never past it) of
// letters, digits, '-' and '_', so a request names a file in the out folder and nothing else.
// nullopt for any other request.
std::optional<std::string> ParseShotRequest(uint32_t dwData, const void* data, uint32_t cbData);

}  // namespace vantra::shell
