// The converter program's skin: the main window's controls with their places (pixels in the
// window), frame counts and the pictures of the skin library "Glyphpak" they load by name. The
// window lays itself out from this table and the skin generator paints from it.
#pragma once

namespace cvtprogram::skin {

inline constexpr const char* kLibrary = "Glyphpak.dll";
inline constexpr int kWindowWidth = 482, kWindowHeight = 135;

struct Place {
  int left, top, width, height;
};

inline constexpr const char* kBackground = "img_background";
inline constexpr const char* kProgressBack = "img_progress_back";
inline constexpr const char* kProgressHead = "img_progress_bar_head";
inline constexpr const char* kProgressBody = "img_progress_bar_body";
inline constexpr const char* kProgressTail = "img_progress_bar_tail";
inline constexpr Place kProgressBar{109, 96, 180, 9};

struct Button {
  const char* name;     // the control's name
  const char* picture;  // its strip in the skin library
  Place place;
  int frames;
  int currentFrame;
  bool enabled;         // false: an indicator or caption picture, not pressed
  bool hover;           // the hover frame change of the window's title buttons
  bool digits;          // a digit strip 0-9
  bool indicator;       // one caption per frame (captions below, '|' between)
  const char* caption;
};

inline constexpr Button kButtons[] = {
    {"InputButton", "btn_input_file", {29, 32, 52, 18}, 1, 0, false, false, false, true, "Input"},
    {"OutputButton", "btn_output_file", {29, 53, 51, 18}, 1, 0, false, false, false, true, "Output"},
    {"FileOpenButton", "btn_file_open", {341, 30, 44, 22}, 3, 0, true, false, false, false, "Open"},
    {"FileSaveButton", "btn_file_save", {341, 53, 44, 22}, 3, 0, true, false, false, false, "Save"},
    {"OptionButton", "btn_option", {341, 97, 44, 22}, 3, 0, true, false, false, false, "Option"},
    {"StartButton", "btn_start", {390, 26, 66, 31}, 4, 0, true, false, false, false, "Start"},
    {"CancelButton", "btn_cancel", {390, 58, 66, 31}, 3, 0, true, false, false, false, "Cancel"},
    {"VideoFormatButton", "btn_video_format", {27, 74, 40, 13}, 3, 0, false, false, false, true, "XVID|MPEG2|DVD"},
    {"VideoResolutionButton", "btn_video_resolution", {71, 74, 58, 13}, 12, 0, false, false, false, true,
     "640x480|720x480|720x576|800x600|960x720|1280x960|NATIVE|480i|480p|576i|720p|1080i"},
    {"VideoAspectRatioButton", "btn_video_aspect_ratio", {130, 74, 38, 13}, 4, 0, false, false, false, true,
     "1:1|4:3|16:9|2.21:1"},
    {"VideoBitrateButton", "btn_video_bitrate", {169, 74, 52, 13}, 9, 0, false, false, false, true,
     "   .  Mbps|   .  Mbps|   .  Mbps|   .  Mbps|   .  Mbps|   .  Mbps|   .  Mbps|   .  Mbps|   .  Mbps"},
    {"VideoBitrateNum1", "btn_num1", {173, 76, 9, 8}, 10, 4, true, false, true, false, ""},
    {"VideoBitrateNum2", "btn_num2", {183, 76, 6, 8}, 10, 0, true, false, true, false, ""},
    {"VideoQualityButton", "btn_video_quality", {222, 74, 63, 13}, 3, 0, false, false, false, true, "NORMAL|GOOD|BEST"},
    {"AudioFormatButton", "btn_audio_format", {288, 74, 41, 13}, 5, 0, false, false, false, true, "AC3|MPA|MP2|-|MP3"},
    {"StateButton", "btn_progress", {31, 95, 75, 12}, 4, 0, false, false, false, true, "ENCODING|MUX 1|MUX 2|MUX 3"},
    {"MinimizeButton", "btn_minimize", {427, 3, 13, 14}, 1, 0, true, true, false, false, "_"},
    {"ExitButton", "btn_exit", {445, 3, 14, 14}, 3, 0, true, true, false, false, "x"},
    {"ProgramButton", "btn_program", {461, 18, 20, 100}, 3, 0, true, true, false, false, "P"},
};

// Cells painted in a control's strip: a button's pressed or hovered look may show the cell
// after its last frame, so pressable strips carry one more; indicators and digit strips do not.
constexpr int StripCells(const Button& b) { return b.frames + (b.enabled && !b.digits ? 1 : 0); }

// The option window: its background and its two buttons.
inline constexpr const char* kOptionBackground = "img_option_back";
inline constexpr int kOptionWidth = 470, kOptionHeight = 283;
inline constexpr Button kOptionButtons[] = {
    {"OkButton", "btn_option_ok", {154, 254, 79, 22}, 3, 0, true, false, false, false, "OK"},
    {"CancelButton", "btn_option_cancel", {236, 254, 79, 22}, 3, 0, true, false, false, false, "Cancel"},
};

}  // namespace cvtprogram::skin
