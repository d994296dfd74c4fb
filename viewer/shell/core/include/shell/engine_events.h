// The viewer's reading of what the engine reports: error texts, the video stream's resolution,
// whether a channel block holds a usable channel, and the disk-full decision.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shell/ch_manager.h"
#include "shell/pvr.h"

namespace vantra::shell {

// "EPnn: ..." for a result ordinal (low 7 bits); empty for an ordinal without a text.
std::string EngineErrorText(int32_t code);
// "CODE-nn: ..." for a decoder detail; empty when unknown.
std::string DecoderDetailText(int32_t detail);

// What the main window does with an engine error.
struct ErrorReport {
  std::string text;     // the box's text; empty: no box
  int seconds = 12;     // the box closes itself after this
  bool terminate = false;   // code 7: the program ends
  bool overlayFailed = false;  // code 41: the centred failure picture instead of a box
};
ErrorReport ComposeEngineError(int32_t code, int32_t detail, bool usb);

// The resolution of a video stream event (p1: height in the high 16 bits; p2: low byte 1 =
// progressive). Progressive 1080 lines have no value of their own and count as res1080i.
std::optional<TResolution> ResolutionForVideoStream(int32_t p1, int32_t p2);

// The last entry of the block names a channel (non-zero first word, a name, a service type
// other than 0 and 16).
bool HasUsableVirtualChannel(const VirtualChannelBlock& b);

// Whether the pause folder and the record folder lie on one file system (the disk-full check
// returns to live TV only when they do not).
bool SameVolume(const std::string& a, const std::string& b);

}  // namespace vantra::shell
