/*
 * Interprets values reported by the engine: error codes, stream parameters and virtual channel
 * blocks. ComposeEngineError builds on the two text lookups and adds flags that tell the caller
 * whether to end the program or handle an overlay failure. The other functions are independent
 * checks, and nothing here keeps state between calls.
 */
#include "shell/engine_events.h"

#include <sys/stat.h>

#include <array>
#include <cstring>

namespace vantra::shell {

namespace {
// The position in the table is the error number, so entries must not be moved or dropped; the
// empty string at 45 keeps 46 in its place. The declared size must match too, since a missing
// entry would be a null pointer, which cannot be made into a std::string.
constexpr std::array<const char*, 47> kErrors = {
    "EP00: Error none.",
    "EP01: Object already created.",
    "EP02: Directshow error.",
    "EP03: Device error.",
    "EP04: Out of memory.",
    "EP05: Target file not found.",
    "EP06: Invalid parameter.",
    "VantraHDTV not found - Execution terminated",
    "EP08: Invalid function call.",
    "EP09: Out of space.",
    "EP10: Channel scanning failed.",
    "EP11: Invalid channel.",
    "EP12: Etc error.",
    "EP13: Filter creation failed.",
    "EP14: Invalid window.",
    "EP15: Interface creation failed.",
    "EP16: Hardware error - Filter addition failed.",
    "EP17: Hardware error - Getting KS property failed.",
    "EP18: Decoder rendering failed.",
    "EP19: Graph creation failed.",
    "EP20: Videowindow creation failed.",
    "EP21: Motion not applicable.",
    "EP22: Directshow start error.",
    "EP23: Directshow failed.",
    "EP24: Directshow cannot render.",
    "EP25: Hardware error - Query filter interface failed.",
    "EP26: Hardware error - Init timedelay failed.",
    "EP27: Hardware error - Init proxy failed.",
    "EP28: Hardware error - Init USB filter failed.",
    "EP29: Hardware error - Init dump failed.",
    "EP30: Hardware error - Connect to timedelay failed.",
    "EP31: Hardware error - Connect pin to filter failed.",
    "EP32: Hardware error - Cannot find pin.",
    "EP33: Hardware error - Cannot find pin subtype.",
    "EP34: VIDEO/TV signal not found. Please check the connections.",
    "EP35: Unknown stream error.",
    "EP36: Reg value access failed.",
    "EP37: Reg key open failed.",
    "EP38: Sound card not found.",
    "EP39: Sound card already used.",
    "EP40: Audio rendering failed.",
    "EP41: Overlay Connect failed.",
    "EP42: Proper MPEG2 software decoder not found.",
    "EP43: MPEG2 software decoder not found.",
    "EP44: MPEG2 software decoder not found.",
    "",
    "EP46: Invalid DirectX version."};

constexpr std::array<const char*, 17> kDetails = {
    "CODE-00: Error none", "CODE-01: Live graph builder not found", "CODE-02: Source filter not found",
    "CODE-03: Source filter output pin not found", "CODE-04: MPEG splitter not found",
    "CODE-05: MPEG splitter video output pin not found", "CODE-06: MPEG splitter audio output pin not found",
    "CODE-07: MPEG video decoder not found", "CODE-08: MPEG audio decoder not found",
    "CODE-09: Splitter to video decoder connection failed", "CODE-10: Splitter to audio decoder connection failed",
    "CODE-11: Auto rendering failed", "CODE-12: Decoder output pin not found", "CODE-13: Overlay mixer not found",
    "CODE-14: Overlay mixer connection failed", "CODE-15: File graph builder not found",
    "CODE-16: Async file reader not found"};
}  // namespace

std::string EngineErrorText(int32_t code) {
  // Only the low seven bits select the text, so 0x85 reads entry 5. The mask also makes a negative
  // code give an index from 0 to 127, and those past the table yield empty text.
  const size_t i = static_cast<size_t>(code & 0x7F);
  return i < kErrors.size() ? kErrors[i] : "";
}

std::string DecoderDetailText(int32_t detail) {
  return detail >= 0 && static_cast<size_t>(detail) < kDetails.size() ? kDetails[static_cast<size_t>(detail)] : "";
}

ErrorReport ComposeEngineError(int32_t code, int32_t detail, bool usb) {
  ErrorReport r;
  r.text = EngineErrorText(code);
  // The advice depends on the wording in the table, so rewording an entry can add or remove it.
  if (r.text.find("Hardware error") != std::string::npos)
    r.text += usb ? "\n\nReset the VantraHDTV, or reboot the PC." : "\n\nPlease reboot the PC.";
  if (code == errDecoderRenderingFailed) r.text += DecoderDetailText(detail);
  if (code == errOverlayConnectFailed) {
    // An overlay failure is passed on as a flag with no message text.
    r.text.clear();
    r.overlayFailed = true;
  }
  r.terminate = code == errHardwareNotFound;
  return r;
}

std::optional<TResolution> ResolutionForVideoStream(int32_t p1, int32_t p2) {
  // The height is in the upper 16 bits: 0x04380780 gives 0x0438, or 1080. The unsigned cast keeps
  // the shift from copying a sign bit down.
  const int height = static_cast<int>(static_cast<uint32_t>(p1) >> 16);
  const bool progressive = (p2 & 0xFF) != 0;
  switch (height) {
    case 480: return progressive ? res480p : res480i;
    case 576: return progressive ? res576p : res576i;
    case 720: return progressive ? res720p : res720i;
    case 1080:
    // 1088 is 1080 rounded up to whole 16-line macroblocks, the height MPEG video is coded in.
    // Both give the interlaced value whatever p2 says.
    case 1088: return res1080i;
    default: return std::nullopt;
  }
}

bool HasUsableVirtualChannel(const VirtualChannelBlock& b) {
  // Rejecting zero keeps count - 1 from wrapping below the first entry.
  if (b.count == 0 || b.count > 100) return false;
  // The last counted entry stands for the whole block; earlier ones are not looked at.
  const VirtualChannelEntry& e = b.entries[b.count - 1];
  uint32_t first;
  // Copying the bytes reads the start of the entry as one number without aliasing or alignment
  // trouble.
  std::memcpy(&first, &e, 4);
  return first != 0 && e.name[0] != 0 && e.service_type != 0 && e.service_type != 16;
}

bool SameVolume(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  // If either path cannot be examined, for instance because it does not exist yet, the answer is
  // false.
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev;
}

}  // namespace vantra::shell
