// The pictures of the on-screen settings menu, by their names in the image pack: the main
// column, the page titles, each page's item labels and item strips (one frame per value, the
// same values highlighted after them), the knobs and bars. The skin generator paints them from
// this table and the menu draws them, so both agree on names, sizes and frame counts.
#pragma once

#include <array>

namespace vantra::optionform::menu_pictures {

inline constexpr int kColumnWidth = 250, kEntryHeight = 40, kItemWidth = 400, kItemHeight = 36, kKnobWidth = 35;

inline constexpr const char* kBackground = "OSD_BACKGROUND";
inline constexpr const char* kTitleMenu = "OSD_VANTRA_TITLE_MENU";
inline constexpr const char* kTitleOption = "OSD_VANTRA_TITLE_OPTION";
inline constexpr const char* kBackMenu = "OSD_MAIN_BACK_MENU";
inline constexpr const char* kSignalStrength = "OSD_SIGNAL_STRENGTH";
inline constexpr const char* kKnob = "OSD_VIDEO_PROGRESS";
inline constexpr const char* kSizeDvb = "OSD_ANALOG_ITEM_SIZE_DVB";

// The main column (Video .. File, then the close entry), two frames each.
inline constexpr std::array<const char*, 7> kColumn = {
    "OSD_MAIN_MENU_VIDEO",  "OSD_MAIN_MENU_AUDIO", "OSD_MAIN_MENU_CHANNEL", "OSD_MAIN_MENU_ANALOG",
    "OSD_MAIN_MENU_OTHER",  "OSD_MAIN_MENU_FILE",  "OSD_MAIN_MENU_CLOSE"};
inline constexpr std::array<const char*, 7> kColumnTexts = {"Video", "Audio", "Channel", "Analog", "Display", "File", "Close"};
// The open page's title.
inline constexpr std::array<const char*, 6> kPageTitle = {"OSD_CURR_MENU_VIDEO",   "OSD_CURR_MENU_AUDIO",
                                                          "OSD_CURR_MENU_CHANNEL", "OSD_CURR_MENU_ANALOG",
                                                          "OSD_CURR_MENU_DISPLAY", "OSD_CURR_MENU_FILE"};

// One item: its label picture (two frames), its item picture and the texts of its values (a
// knob's bar has none: one frame).
struct Item {
  const char* label;
  const char* caption;
  const char* picture;
  std::array<const char*, 7> values;
  int count;
};
// Indexed by page, then item (from 1, as the menu's items; entry 0 unused).
inline constexpr Item kItems[6][8] = {
    {{},
     {"OSD_VIDEO_MENU_BRIGHTNESS", "Brightness", "OSD_VIDEO_ITEM_BRIGHTNESS", {}, 0},
     {"OSD_VIDEO_MENU_CONTRAST", "Contrast", "OSD_VIDEO_ITEM_CONTRAST", {}, 0},
     {"OSD_VIDEO_MENU_HUE", "Hue", "OSD_VIDEO_ITEM_HUE", {}, 0},
     {"OSD_VIDEO_MENU_SATURATION", "Saturation", "OSD_VIDEO_ITEM_SATURATION", {}, 0}},
    {{},
     {"OSD_AUDIO_MENU_INNER_CABLE", "Inner Cable", "OSD_AUDIO_ITEM_INNER_CABLE", {"PCM Audio", "Cable"}, 2},
     {"OSD_AUDIO_MENU_ANALOG_OUTPUT", "Analog Output", "OSD_AUDIO_ITEM_ANALOG_OUTPUT", {"Off", "On"}, 2},
     {"OSD_AUDIO_MENU_ANALOG_ATTENUATION", "Attenuation", "OSD_AUDIO_ITEM_ANALOG_ATTENUATION", {}, 0},
     {"OSD_AUDIO_MENU_DIGITAL_OUTPUT", "Digital Output", "OSD_AUDIO_ITEM_DIGITAL_OUTPUT",
      {"2CH SPEAKERS", "5.1CH SPEAKERS", "S/PDIF + DirectSound", "S/PDIF + WaveOut"}, 4},
     {"OSD_AUDIO_MENU_SECOND_LANGUAGE", "Second Language", "OSD_AUDIO_ITEM_SECOND_LANGUAGE", {"Off", "On"}, 2}},
    {{},
     {"OSD_CHANNEL_MENU_TV_SIGNAL", "TV Signal", "OSD_CHANNEL_ITEM_TV_SIGNAL", {"Cable", "Antenna"}, 2},
     {"OSD_CHANNEL_MENU_TV_TYPE", "TV Type", "OSD_CHANNEL_ITEM_TV_TYPE", {"Analog", "Digital", "Digital + Analog"}, 3},
     {"OSD_CHANNEL_MENU_UPDOWN_KEY", "Up/Down Key", "OSD_CHANNEL_ITEM_UPDOWN_KEY",
      {"Favorites", "All Channels", "RF Channels"}, 3},
     {"OSD_CHANNEL_MENU_AUTO_SCAN", "Auto Scan", "OSD_CHANNEL_ITEM_AUTO_SCAN", {"Off", "Scanning"}, 2}},
    {{},
     {"OSD_ANALOG_MENU_PROFILE", "Profile", "OSD_ANALOG_ITEM_PROFILE", {"VCD", "MPEG-1", "SVCD", "MPEG-2", "DVD", "WMV", "AVI"}, 7},
     {"OSD_ANALOG_MENU_SIZE", "Size", "OSD_ANALOG_ITEM_SIZE",
      {"320x240", "480x480", "640x480", "352x240", "480x480", "720x480"}, 6},
     {"OSD_ANALOG_MENU_FRAME", "Frame", "OSD_ANALOG_ITEM_FRAME", {"23.97", "24.00", "25.00", "29.97", "30.00"}, 5},
     {"OSD_ANALOG_MENU_QUALITY", "Quality", "OSD_ANALOG_ITEM_QUALITY", {"Lowest", "Low", "Normal", "High", "Highest"}, 5},
     {"OSD_ANALOG_MENU_COMPRESSION_RATIO", "Compression", nullptr, {}, 0},
     {"OSD_ANALOG_MENU_VIDEO", "Video", nullptr, {}, 0},
     {"OSD_ANALOG_MENU_AUDIO", "Audio", nullptr, {}, 0}},
    {{},
     {"OSD_DISPLAY_MENU_ASPECT_RATIO", "Aspect Ratio", "OSD_DISPLAY_ITEM_ASPECT_RATIO",
      {"Stretched", "Original", "16:9 Fixed", "4:3 Fixed", "4:3 Pan & Scan", "16:10 Fixed"}, 6},
     {"OSD_DISPLAY_MENU_REPEAT_FILE", "Repeat File", "OSD_DISPLAY_ITEM_REPEAT_FILE", {"Off", "On"}, 2},
     {"OSD_DISPLAY_MENU_NATIVE_MPEG", "Native MPEG", "OSD_DISPLAY_ITEM_NATIVE_MPEG", {"Off", "On"}, 2},
     {"OSD_DISPLAY_MENU_ADVANCED_OSD", "Advanced OSD", "OSD_DISPLAY_ITEM_ADVANCED_OSD", {"Off", "On"}, 2},
     {"OSD_DISPLAY_MENU_SHOW_OSD", "Show OSD", "OSD_DISPLAY_ITEM_SHOW_OSD", {"Off", "On"}, 2},
     {"OSD_DISPLAY_MENU_SIGNAL_STRENGTH", "Signal Strength", "OSD_DISPLAY_ITEM_SIGNAL_STRENGTH", {"Off", "On"}, 2}},
    {{}, {"OSD_FILE_MENU_FILE_LIST", "File List", nullptr, {}, 0}}};
// The DVB devices' size picture: the 576-line sizes.
inline constexpr std::array<const char*, 6> kSizeDvbValues = {"352x288", "480x576", "720x576", "352x288", "480x576", "720x576"};

}  // namespace vantra::optionform::menu_pictures
