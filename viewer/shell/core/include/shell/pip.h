// Picture in picture without its widgets: which kind is available (a second device, or the
// engine's multiview of the same multiplex with one digital device), the panel's rectangle by
// size, position and aspect, the position and size cycles and their engine values, the TV
// format by country, and the watchdog-driven swap of the main and PIP channels.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "shell/ch_manager.h"
#include "shell/display.h"
#include "shell/pvr.h"

namespace vantra::shell {

// Positions: 0 up-left, 1 up-right, 2 bottom-right, 3 bottom-left. Sizes: 2 large, 4 normal,
// 6 small. Aspects: 0 stretched, 1 original, 2 16:9, 3 4:3, 4 4:3 pan and scan, 5 16:10.
inline constexpr int kPipDefaultPosition = 2, kPipDefaultSize = 4;

// Thousandths of the video window's width (and start height) for a size; others clamp.
int PipSizeThousandths(int size);
// The panel inside a video window of w x h; `current` is the panel's rectangle now (the
// stretched and original aspects keep its height while the width stays).
Rect PipPanelRect(int w, int h, int size, int position, int aspect, const Rect& current);
inline int NextPipPosition(int p) { return (p + 1) % 4; }
inline int NextPipSize(int s) { return s >= 6 ? 2 : s < 2 ? 2 : s + 2 - s % 2; }
// The engine's arranged position and size for multiview PIP.
inline int PipArrangedPosition(int position) { return (position + 2) % 4; }
inline int PipArrangedSize(int size) { return size / 2 - 1; }
// 0 NTSC outside DVB; on DVB 2 (SECAM) for the SECAM countries, else 1 (PAL).
int TvFormatForCountry(int country, bool dvb);

// The channel the PIP starts on, packed (code << 16) | programme. Outside DVB a PIP device
// without QAM cannot take a QAM channel: it starts on the first sorted sub-channel of its
// table that is neither QAM nor radio instead (none: the channel stays).
int32_t PipStartChannel(TChManager& pip, int32_t packed, bool replaceQam);
// The PIP channel label's frame: digital air 2, digital cable 0, analog air 3, analog cable 1,
// T-DMB 4.
int PipSelectFrame(bool digital, bool air, bool tdmb);

// The PIP's pop-up menu (a right click on the PIP picture): the tuner-mode submenu shows when
// the PIP device's device-list flag bit 19 is clear or bit 20 set, and neither it nor the
// aspect submenu under multiview; the DMB choice only for a PIP device with T-DMB (bit 30).
struct PipPopupShown {
  bool tunerMode, aspect, dmb;
};
PipPopupShown PipPopupRules(bool multiview, uint32_t pipDeviceFlags);
// The PIP toggle (button and menu item): only when both pictures have one signal, and not when
// exactly one of them is digital while one of the devices lacks an analog tuner.
bool PipToggleEnabled(int mainSignal, int pipSignal, bool mainDigital, bool pipDigital, bool mainAnalog,
                      bool pipAnalog);

// The "Select Device" submenu: one item per device (tag = its index); the main device's item
// and a device that is present but held by another instance are disabled; the chosen PIP
// device checked.
struct PipDeviceItem {
  int index;
  bool enabled, checked;
};
std::vector<PipDeviceItem> PipDeviceItems(const std::vector<TPvrDevice>& devices, int mainIndex, int chosen);

enum class PipKind { kNone, kSecondDevice, kMultiview };
struct PipConditions {
  int devices = 1;
  bool tuner = true, liveMain = true;
  int winVersion = 0;
  bool multiUseable = false, digitalMode = false, liveOnlyTimeShift = false, quadView = false, tdmb = false,
       fullScreen = false, subtitlesOrTeletext = false;
};
PipKind PipAvailable(const PipConditions& c);
// String ids of the PIP title, menu item and button hint: "sPIP" with fewer than two devices.
struct PipCaptionIds {
  int title, item, hint;
};
PipCaptionIds PipCaptions(int devices);

// The swap of the main and PIP channels with a second device: step 1 on the next tick (the
// main device takes the PIP channel, the main channel saved), step 2 three ticks after it
// (the PIP device takes the saved main channel). Nothing to change at step 1 ends it there.
class TPipToggle {
 public:
  struct Channel {
    int32_t code = 0, program = 0;
    bool operator==(const Channel&) const = default;
  };
  struct Action {
    enum Kind { kMainTakes, kPipTakes } kind;
    Channel channel;
  };
  void Start() {
    step1_ = true;
    countdown_ = 0;
  }
  bool Running() const { return step1_ || countdown_ > 0; }
  // One watchdog tick with the channels shown now.
  std::optional<Action> Tick(const Channel& main, const Channel& pip);

 private:
  bool step1_ = false;
  int countdown_ = 0;
  Channel saved_;
};

}  // namespace vantra::shell
