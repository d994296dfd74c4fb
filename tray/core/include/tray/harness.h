// Requests of the suite's run driver to the tray, obeyed only when the tray was started with
// VANTRA_RUN_HARNESS=1: fill the reservation editor's controls and press its insert button, or
// select the reservation with a given title and press delete. They come as copy-data from a
// program of the same user (the platform's windows check the peer); the text is "key=value"
// lines, read here before any control is touched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "win/types.h"

namespace vantra::tray {

inline constexpr ULONG_PTR kHarnessFillEditor = 0x7A01;
inline constexpr ULONG_PTR kHarnessDeleteRow = 0x7A02;

// Whether this process obeys the requests (VANTRA_RUN_HARNESS is exactly "1").
bool HarnessEnabled();

// The editor's controls as the request names them. Empty texts leave the control as the
// editor's refresh set it (the device's first channel, the next five-minute mark, today, 60
// minutes, "Once").
struct HarnessEdit {
  std::string device;   // a device name of the device list
  std::string channel;  // a channel text of that device, "Composite" or "S-Video"
  std::string title;
  bool watch = false;   // the "watch only" tick
  std::string cycle;    // a cycle name
  int year = 0, month = 0, day = 0;  // 0: the proposed day
  std::string hour, minute, duration;
};

// Keys: device, channel, title, watch (0/1), cycle, date (YYYY-MM-DD), hour (0-23), minute,
// duration. An unknown key, a repeated key, a value over 255 bytes, a bad date or hour, or
// a text without "=" refuses the whole request.
std::optional<HarnessEdit> ParseHarnessEdit(std::string_view text);
// The delete request: "title=..." (required, the row's programme title).
std::optional<std::string> ParseHarnessDelete(std::string_view text);

}  // namespace vantra::tray
