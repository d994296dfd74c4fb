// How other programs reach the viewer's run harness (run_harness.h): its window and the
// requests it takes. No Qt here, so the run driver can include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vantra::shell {

// The harness window the run driver sends its requests to (copy-data, same user only: the
// window layer refuses other users' peers). Its caption is not the application's: a program
// that brings the viewer's application window forward takes the viewer's top-level window
// with the application's caption as its main window, and the harness must never be that.
inline constexpr const char* kHarnessClass = "TVantraRunHarness";
inline constexpr const char* kHarnessCaption = "VantraRunHarness";
// dwData of a shot request; its data is the shot's name.
inline constexpr uint32_t kShotRequest = 0x56520001;
inline constexpr size_t kMaxShotName = 64;

// dwData of a bar-drag request; its data is the seconds (decimal text) to drag the time-shift
// bar's slider to before letting it go, as a user's drag does.
inline constexpr uint32_t kBarDragRequest = 0x56520002;
// The seconds of a bar-drag request (0..86400, at most 8 digits); nullopt for anything else.
std::optional<int32_t> ParseBarDragRequest(uint32_t dwData, const void* data, uint32_t cbData);

// dwData of a channel-list request; its data is "selected" (the tag of the list's selected
// row, nothing clicked), "next" (double-clicks the first row after the selected one on another
// channel) or "tag=N" (double-clicks the row of tag N). The reply is the row's tag, 0 for no
// such row, -1 when the list is hidden or has no selected row (0 also from a viewer that does
// not take the request).
inline constexpr uint32_t kChListRequest = 0x56520003;
struct ChListRequest {
  enum Kind { kSelected, kNext, kTag } kind = kSelected;
  int32_t tag = 0;
};
// The request, at most 16 bytes; nullopt for anything else (a tag must be a positive decimal).
std::optional<ChListRequest> ParseChListRequest(uint32_t dwData, const void* data, uint32_t cbData);

// dwData of a key request; its data is one letter or digit, pressed on the viewer's main
// window as a user's key (the reply is 1 when it was delivered).
inline constexpr uint32_t kKeyRequest = 0x56520004;
// The key's character (A-Z, 0-9; a lower-case letter is taken as its upper case); nullopt
// for anything else.
std::optional<char> ParseKeyRequest(uint32_t dwData, const void* data, uint32_t cbData);

// dwData of a settings-OK request (no data): presses OK in the settings window now, or once
// its running scan has ended; answered 1 when taken, 0 while the window is not shown.
inline constexpr uint32_t kSettingsOkRequest = 0x56520005;

// dwData of a show-controller request (no data): shows the controller, and the play bar on
// it, as the user's "Show Controller" does when it is hidden; answered 1 once it is shown.
inline constexpr uint32_t kShowControllerRequest = 0x56520006;

// The shot name of a request: 1..kMaxShotName bytes (read by cbData, never past it) of
// letters, digits, '-' and '_', so a request names a file in the out folder and nothing else.
// nullopt for any other request.
std::optional<std::string> ParseShotRequest(uint32_t dwData, const void* data, uint32_t cbData);

}  // namespace vantra::shell
