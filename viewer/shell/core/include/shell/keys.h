// The viewer's keyboard as data: which action each key runs with no shift key, with exactly
// Alt and with exactly Ctrl; the remote codes that arrive as Ctrl+key; volume and mute texts;
// and the master menu's rules (visible, enabled, checked) over a snapshot of the state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantra::shell {

enum class KeyAction : uint8_t {
  None, FullScreen, ShowChannelOsd, Replay, SkipForward, Mute, PauseOrPlay, Forward, Rewind, Up2End, Up2Start,
  VolumeDown, VolumeUp, ChannelUp, ChannelDown, AddChannel, DeleteChannel, NextAspect, NextFixedAspect, Dvhs,
  KindD, KindA, Guide, GuideWithSignal, OpenFile, Favourites, ColourInverse, Snapshot, SleepTime, RecordList,
  LiveTv, Settings, RecallChannel, Pip, NextInput, PipDevice, ReserveList, Record, Subtitles, Stop, TimeShift,
  AlwaysOnTop, QuadView, Wallpaper, Teletext, ClosedCaptions, Help, ToggleController, SlowRewind, SlowForward,
  SubtitleDelayMinus, SubtitleDelayPlus
};

// The input-source index: S-VHS 0, Video 1, the tuner on cable 2, on air 3, on T-DMB 4, a
// file 5, D-VHS 6. The engine's source for it and, for the tuner, the signal type (cable 0,
// air 1, T-DMB 2; -1 for the others); back from a source and the device's signal type.
struct InputSourceChoice {
  int source;  // the engine binding's TSource: S-VHS 0, Video 1, tuner 2, file 3, D-VHS 4
  int signal;
};
InputSourceChoice InputToSource(int index);
int SourceToInput(int source, int signal);
// The next input (Ctrl+P, remote 5174): wraps to 0 after 4 with T-DMB beside the digital
// tuner, else after 3; DVB devices skip cable.
int NextInputIndex(int current, bool tdmbAndDtv, bool dvb);

// The shift state as the table reads it: no shift key, exactly Alt, exactly Ctrl, exactly
// Shift, or any other combination.
enum class ShiftState : uint8_t { None, Alt, Ctrl, Shift, Other };

struct KeyRow {
  int key;
  KeyAction alt, ctrl, none;
};
// The table's rows; keys A and D set the typed-channel kind unless exactly Shift, Alt or Ctrl
// is held, and Shift+Backspace skips forward.
const KeyRow* KeyRows(size_t* count);
KeyAction LookupKey(int key, ShiftState shift);

// The remote's codes that are keys: 5194 Ctrl+R, 5198 Ctrl+E, 5156 Ctrl+F (Ctrl+M with the
// advanced OSD), 5205 Ctrl+M. nullopt for other codes.
std::optional<char> RemoteCtrlKey(int code, bool advancedOsd);

// "VOL 07" or "MUTE"; the volume kept in 0..15.
int ClampVolume(int v);
std::string VolumeText(int v, bool mute);

// The next aspect choice: key B walks the settings list, key C the fixed ratios 2..5 (pan and
// scan, 4, only with a digital tuner).
int NextAspect(int checked, int count);
int NextFixedAspect(int checked, bool digitalDevice);

// ---- Master menu ----
struct MenuFacts {
  bool tuner = true, digitalMode = true, recording = false, livePlaying = true, multiview = false, quadView = false;
  bool isDvb = false, hasTeletext = false, hasSubtitle = false, hasTimeShift = true, hasDtvTuner = true, hasTDmb = false;
  bool hasAtvTuner = false, hasCrossbar = false, digitalOnly = false, has88X = false, pcmAudio = false;
  bool analogDeinterlaceCap = false, preview = false, previewOnly = false, subtitlesOn = false;
  int subtitleDelay = 0, country = 82, audioLanguages = 1, digitalAudioLanguage = 0, analogDeinterlace = 0;
  bool isKorea = false, streamingGuide = false, englishImages = false, tdmbMode = false, tdmbAndDtv = false;
  bool vistaConfig = false, hasWallpaper = false, wallpaperActive = false, radio = false, multiviewPip = false;
  bool inputButtonEnabled = true, isPvrOrHdr = false, hasAbout = false, borderStyle = false;
  bool fullScreen = false, autoChListInFullScreen = false;
  int sleepChoice = 0;
  int devices = 1;     // "sPIP" captions with fewer than two
  bool pipOn = false;  // the PIP (or the multiview PIP) shows
  bool pipToggle = false;  // the PIP's toggle is offered (one signal, each device able)
};
struct MenuItemState {
  bool visible = true, enabled = true, checked = false;
  std::string caption;  // set where the rules give one
};
// Every item the rules name, by its form name.
std::map<std::string, MenuItemState> MasterMenuRules(const MenuFacts& f);
// The master menu's submenus, each with the items it holds in order; the input sources, the
// favourites, the PIP devices, the display sizes and the aspect ratios are filled from the state when the menu
// opens (empty here). Items not listed sit in the menu itself.
struct MasterSubmenu {
  std::string_view name;
  std::vector<std::string_view> items;
};
const std::vector<MasterSubmenu>& MasterSubmenus();
// The input menus' item names by input-source index (S-VHS 0 .. DMB 4): the master submenu's
// ("ItemSvhsMaster" ..) or the input button's ("ItemSvhsInput" ..); empty for other indexes.
std::string_view InputItemName(int index, bool master);

// The string number of a menu item's caption (the language texts); 0 for items without one.
int MenuCaptionId(std::string_view item);

}  // namespace vantra::shell
