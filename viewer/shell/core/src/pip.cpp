/*
 * Holds the rules for picture-in-picture: window size and place, start channel, menu items, and
 * whether a second picture is possible at all. Most of it computes a result straight from its
 * arguments. The exception is TPipToggle, which swaps the main and PIP channels over several ticks
 * and remembers the main channel in between.
 */
#include "shell/pip.h"

#include <algorithm>
#include <iterator>

#include "settings/channel_codes.h"
#include "shell/channel_list.h"

namespace vantra::shell {

// The size is halved and clamped to 1 to 3 first, so sizes up to 3 give 480, 4 and 5 give 355, and
// 6 or more give 230.
int PipSizeThousandths(int size) {
  static constexpr int kTable[3] = {480, 355, 230};
  return kTable[std::clamp(size / 2, 1, 3) - 1];
}

// Positions 0 to 3 run clockwise from the upper left corner, 10 away from the edges. Aspects 0 and
// 1 keep the current height as long as the width has not changed. Aspects 2 to 4 derive the height
// from the width, dividing first: a width of 355 gives 355 / 16 = 22 and then a height of 198.
Rect PipPanelRect(int w, int h, int size, int position, int aspect, const Rect& current) {
  const int t = PipSizeThousandths(size);
  const int width = w * t / 1000;
  int height = h * t / 1000;
  switch (aspect) {
    case 0:
    case 1:
      if (width == current.Width()) height = current.Height();
      break;
    case 2: height = width / 16 * 9; break;
    case 3:
    case 4: height = width / 4 * 3; break;
    default: break;
  }
  int left = 10, top = 10;
  switch (std::clamp(position, 0, 3)) {
    case 1: left = w - width - 10; break;
    case 2: left = w - width - 10, top = h - height - 10; break;
    case 3: top = h - height - 10; break;
    default: break;
  }
  return {left, top, left + width, top + height};
}

int TvFormatForCountry(int country, bool dvb) {
  if (!dvb) return 0;
  static constexpr int kSecam[] = {20,  33,  36,  40,  48,  98,  212, 216, 218, 221, 228, 229, 230,
                                   241, 242, 253, 261, 262, 355, 359, 509, 590, 594, 596, 964, 976};
  return std::find(std::begin(kSecam), std::end(kSecam), country) != std::end(kSecam) ? 2 : 1;
}

// Replaces the start channel only when it is a digital one with QAM modulation. The first sorted
// service that is neither QAM nor radio is taken; if there is none, the given channel stays.
int32_t PipStartChannel(TChManager& pip, int32_t packed, bool replaceQam) {
  if (!replaceQam) return packed;
  // The shift is done unsigned so that a code above 0x7FFF does not come out negative.
  const int32_t code = static_cast<int32_t>(static_cast<uint32_t>(packed) >> 16), program = packed & 0xFFFF;
  if (!settings::IsDigitalChannel(code) || !IsQamModulation(pip.GetModulation(code, program))) return packed;
  TSubChannel s;
  for (int i = 0; pip.GetSortedSubChannel(i, 4, s); ++i)
    if (!IsQamModulation(s.modulation) && !IsRadioService(s.serviceType))
      return static_cast<int32_t>(static_cast<uint32_t>(s.code) << 16 | (s.programNumber & 0xFFFF));
  return packed;
}

int PipSelectFrame(bool digital, bool air, bool tdmb) {
  if (tdmb) return 4;
  return (digital ? 0 : 1) + (air ? 2 : 0);
}

PipPopupShown PipPopupRules(bool multiview, uint32_t flags) {
  const bool tunerMode = !(flags >> 19 & 1) || (flags >> 20 & 1);
  return {tunerMode && !multiview, !multiview, (flags >> 30 & 1) != 0};
}

// Both sides must have the same signal. If one is digital and the other is not, both analog flags
// must be set as well, since each side takes over the other's kind.
bool PipToggleEnabled(int mainSignal, int pipSignal, bool mainDigital, bool pipDigital, bool mainAnalog,
                      bool pipAnalog) {
  if (mainSignal != pipSignal) return false;
  return !(mainDigital != pipDigital && (!mainAnalog || !pipAnalog));
}

// The main device is never enabled. A device in use is disabled too, except the chosen one, which
// stays selectable.
std::vector<PipDeviceItem> PipDeviceItems(const std::vector<TPvrDevice>& devices, int mainIndex, int chosen) {
  std::vector<PipDeviceItem> out;
  for (size_t i = 0; i < devices.size(); ++i) {
    const int index = static_cast<int>(i);
    const bool heldElsewhere = devices[i].present && devices[i].inUse && index != chosen;
    out.push_back({index, index != mainIndex && !heldElsewhere, index == chosen});
  }
  return out;
}

// The second device is tested first and so wins over multiview, which needs exactly one device.
PipKind PipAvailable(const PipConditions& c) {
  if (c.devices >= 2 && c.tuner && c.liveMain && c.winVersion != 0x990) return PipKind::kSecondDevice;
  if (c.tuner && c.multiUseable && c.digitalMode && c.devices == 1 && !c.liveOnlyTimeShift && !c.quadView &&
      !c.tdmb && !c.fullScreen && !c.subtitlesOrTeletext)
    return PipKind::kMultiview;
  return PipKind::kNone;
}

PipCaptionIds PipCaptions(int devices) {
  if (devices < 2) return {60094, 60095, 60096};
  return {55792, 55793, 57038};
}

// The first tick after arming saves the main channel and lets main take the PIP channel. The
// countdown of 3 then makes PIP take the saved channel on the third tick after that, so the two
// changes do not fall together.
std::optional<TPipToggle::Action> TPipToggle::Tick(const Channel& main, const Channel& pip) {
  if (step1_) {
    step1_ = false;
    if (main == pip) return std::nullopt;  // nothing to change: the sequence ends here
    saved_ = main;
    countdown_ = 3;
    return Action{Action::kMainTakes, pip};
  }
  if (countdown_ > 0 && --countdown_ == 0) return Action{Action::kPipTakes, saved_};
  return std::nullopt;
}

}  // namespace vantra::shell
