// What the viewer reads out of other programs' messages: copy-data texts, the programme-view
// request of the tray, file names handed over by a second start, and the state replies of the
// outside control program. Everything here is outside input: lengths come from the record,
// never from a terminator, and every field is checked before it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vantra::shell {

// The text of a copy-data request: at most cbData bytes, cut at the first zero byte.
std::string CopyDataText(const void* data, uint32_t cbData);

// The tray's programme-view request: "C"/"A"/other input, four-digit display channel code,
// two-digit programme position (1-based; below 1 counts as 1). nullopt for a text that is not
// of that form (too short, or digits where digits belong missing).
struct ProgramView {
  int input = 0;  // the input index: 2 cable ("C"), 3 air ("A"), else 0 (S-Video)
  int32_t code = 0;
  int position = 1;
};
std::optional<ProgramView> ParseProgramView(std::string_view text);

// A file handed to the viewer (command line or message 6024): an existing regular file whose
// name fits 255 bytes. The reason when it is refused.
std::optional<std::string> CheckCommandFile(const std::string& name);

// The state the outside control program may ask about (message 33508).
struct RemoteState {
  bool muted = false, liveTuner = false, recording = false, recordEnabled = false, fileOrDvhs = false,
       stopped = true, live = false;
  int32_t displayChannel = 0, volume = 0;
};
// The reply (wParam, lParam) for a query, nullopt for pairs that get none.
std::optional<std::pair<int32_t, int32_t>> RemoteStateReply(int kind, int item, const RemoteState& s);

}  // namespace vantra::shell
