// The controller's skins: which pictures and layout numbers a skin library holds and how the
// controller reads them, the four skin libraries by index, the window's height and outline
// for each motion state, and the hint texts' string numbers. The tables are constexpr so that
// the skin generator paints exactly what the controller asks for.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "win/module.h"

namespace vantra::shell::skin {

// One skinned button: its control name, its picture (frames stacked vertically), the first of
// its five layout numbers (left, top, width, height, frames) and its hint's string number (0
// for the display-only buttons).
struct Button {
  const char* control;
  const char* image;
  int base;
  int hintId;
};

inline constexpr Button kButtons[] = {
    {"RewindButton", "main_btn_rew", 40012, 57005},
    {"PlayButton", "main_btn_play", 40017, 57006},
    {"ForwardButton", "main_btn_ff", 40022, 57007},
    {"Up2StartButton", "main_btn_up2start", 40027, 57008},
    {"ReplayButton", "main_btn_replay", 40032, 57009},
    {"PauseButton", "main_btn_pause", 40037, 57012},
    {"Up2EndButton", "main_btn_up2end", 40042, 57011},
    {"StopButton", "main_btn_stop", 40047, 57025},
    {"RecordButton", "main_btn_record", 40052, 57010},
    {"ChUpButton", "main_btn_ch_up", 40092, 57013},
    {"ChDownButton", "main_btn_ch_down", 40097, 57014},
    {"VolUpButton", "main_btn_vol_up", 40082, 57015},
    {"VolDownButton", "main_btn_vol_down", 40087, 57016},
    {"MuteButton", "main_btn_mute", 40077, 57017},
    {"EpgButton", "main_btn_epg", 40057, 57018},
    {"CutButton", "main_btn_cut", 40152, 57028},
    {"LiveTvButton", "main_btn_liveTV", 40062, 57020},
    {"InputSourceButton", "main_btn_select_source", 40067, 57021},
    {"ConfigButton", "main_btn_config", 40117, 57022},
    {"HelpButton", "main_btn_help", 40112, 57001},
    {"MaximizeButton", "main_btn_maximize", 40107, 57003},
    {"MinimizeButton", "main_btn_minimize", 40102, 57002},
    {"PowerButton", "main_btn_exit", 40122, 57004},
    {"MotionButton", "main_btn_display_motion", 40072, 57037},
    {"SelectButton", "main_btn_select", 40007, 57023},
    {"MarkInButton", "main_btn_markin", 40127, 57026},
    {"MarkOutButton", "main_btn_markout", 40132, 57027},
    {"DvhsButton", "main_btn_dvhs", 40177, 57033},
    {"OpenButton", "main_btn_fileopen", 40167, 57031},
    {"CaptureButton", "main_btn_capture", 40172, 57032},
    {"MpegTypeButton", "main_btn_mpegtype", 40137, 0},
    {"AudioTypeButton", "main_btn_audiotype", 40142, 0},
    {"TvFormatButton", "main_btn_tvformat", 40147, 0},
    {"ResolutionButton", "main_btn_resolution", 40157, 0},
    {"ManRecButton", "main_btn_reservrec", 40162, 57029},
    {"OemButton", "main_btn_about_oem", 40187, 0},
    {"SubChannelButton", "main_btn_sub_channel", 40192, 0},
    {"SubChannelButton1", "main_btn_sub_channel1", 40301, 0},
    {"FavoritesChButton", "main_btn_favorites", 40197, 57034},
    {"TeleTextButton", "main_btn_teletext", 40182, 57035},
    {"TimeShiftButton", "main_btn_timeshift", 40202, 57036},
    {"PipButton", "main_btn_pip", 40207, 57038},
    {"SlowFFButton", "MAIN_BTN_SLOW_FF", 40306, 60073},
    {"SlowRewButton", "MAIN_BTN_SLOW_REW", 40311, 60074},
};
inline constexpr size_t kButtonCount = std::size(kButtons);
static_assert(kButtonCount == 44);

// The position of `control` in kButtons; -1 when it is not a skinned button.
constexpr int ButtonIndex(std::string_view control) {
  for (size_t i = 0; i < kButtonCount; ++i)
    if (control == kButtons[i].control) return static_cast<int>(i);
  return -1;
}

// The picture-in-picture strip's buttons: rectangles only (their frame counts are the
// strip's own), with their hints.
struct PipButton {
  const char* control;
  const char* image;
  int first;  // left, top, width, height
  int hintId;
  int frames;
};
inline constexpr PipButton kPipButtons[] = {
    {"PipChannelButton", "PIP_SELECT_CH", 40269, 60025, 5},
    {"PipPosButton", "PIP_POSITION", 40273, 60026, 4},
    {"PipRecordButton", "PIP_RECORD", 40277, 60027, 4},
    {"PipToggleButton", "PIP_TOGGLE", 40281, 60029, 4},
    {"PipSizeButton", "PIP_SIZE", 40285, 60028, 4},
    {"PipSubChButton", "PIP_SUB_CHANNEL", 40289, 0, 4},
};

// Layout numbers of the other controls (first of four: left, top, width, height).
namespace id {
constexpr int kBackgroundWidth = 40000, kBackgroundHeight = 40001;
constexpr int kProgramLabel = 40212, kProgramFontSize = 40216, kProgramColour = 40260;  // red, green, blue
constexpr int kBitrate = 40222, kMinusLedEarly = 40226, kLengthLed = 40230, kPosLedText = 40234, kPosLed = 40235,
              kMinusLed = 40239, kBar = 40243, kBarSliderWidth = 40247, kSignalImage = 40248, kSignalButton = 40252,
              kSignalFrames = 40256, kPipLeft = 40293, kPipTop = 40294;
constexpr int kTeletextLeft = 40177;
}  // namespace id

// The four skin libraries by `SkinInfo` index; null outside 0..3.
const char* LibraryName(int index);

// A layout number as the controller reads it: at most the first three characters of the
// entry, a non-number (or nothing) read as 0.
int ParseLayoutNumber(const char* text);
// The entry `id` of `lib`'s string table by that rule (0 without a library).
int GetSkinNumber(HMODULE lib, int id);

struct Rect {
  int left = 0, top = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};
// Four consecutive layout numbers from `first`: left, top, width, height.
Rect ReadRect(HMODULE lib, int first);

// The background's name and the controller's height in a motion state (1 the short
// controller, 0 the extended one); the default skin is 91 and 129 high, the others 97 and 130.
const char* BackgroundName(int motion);
constexpr int ShapeHeight(int skinIndex, int motion) {
  const bool plain = skinIndex == 0;
  return motion ? (plain ? 91 : 97) : (plain ? 129 : 130);
}

// The controller's outline on its background of `width` x `height`: for the default skin an
// octagon with four rounded corners (each an ellipse of its own size), for the others the
// rectangle.
struct Outline {
  bool rounded = false;
  std::vector<std::array<int, 2>> polygon;  // empty for the rectangle
  std::array<Rect, 4> ellipses{};           // top-left, bottom-left, top-right, bottom-right
  Rect bounds;
};
Outline ControllerOutline(int skinIndex, int width, int height);

}  // namespace vantra::shell::skin
