/*
 * Holds the data and editing logic for assigning the remote's buttons: tables of buttons, pictures
 * and key names, and a session that edits a profile's keys. The session works on a copy of the
 * active profile. Begin takes the copy, EditKey selects a row, KeyDown, HotKey, ChooseProgram and
 * Clear change that row, and Save writes the copy back. Nothing reaches the store before Save, so
 * a session can be dropped without effect.
 */
#include "remote/customize.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vantra::remote {

namespace {

// Pairs a virtual-key code with its display name. Letters and digits have no entry, and
// DescribeKeystroke shows their code as a character instead.
struct KeyName {
  uint8_t vk;
  const char* name;
};
// Searched in this order; the first match wins (so "Kana" and "Kanji" are never reached).
constexpr KeyName kKeyNames[] = {
    {1, "LButton"},
    {2, "RButton"},
    {3, "Cancel"},
    {4, "MButton"},
    {8, "Backspace"},
    {9, "Tab"},
    {12, "Clear"},
    {13, "Enter"},
    {16, "Shift"},
    {17, "Ctrl"},
    {18, "Alt"},
    {160, "LShift"},
    {161, "RShift"},
    {162, "LCtrl"},
    {163, "RCtrl"},
    {164, "LAlt"},
    {165, "RAlt"},
    {19, "Pause"},
    {20, "CapsLock"},
    {21, "Hangul"},
    {21, "Kana"},
    {23, "Junja"},
    {24, "Final"},
    {25, "Hanja"},
    {25, "Kanji"},
    {28, "Convert"},
    {29, "NonConvert"},
    {30, "Accept"},
    {31, "ModeChange"},
    {27, "Esc"},
    {32, "Space"},
    {33, "PageUp"},
    {34, "PageDown"},
    {35, "End"},
    {36, "Home"},
    {37, "Left"},
    {38, "Up"},
    {39, "Right"},
    {40, "Down"},
    {41, "Select"},
    {42, "Print"},
    {43, "Execute"},
    {44, "PrtScn"},
    {45, "Insert"},
    {46, "Delete"},
    {47, "Help"},
    {91, "LWindows"},
    {92, "RWindows"},
    {93, "Applications"},
    {96, "Num 0"},
    {97, "Num 1"},
    {98, "Num 2"},
    {99, "Num 3"},
    {100, "Num 4"},
    {101, "Num 5"},
    {102, "Num 6"},
    {103, "Num 7"},
    {104, "Num 8"},
    {105, "Num 9"},
    {106, "Num *"},
    {107, "Num +"},
    {108, "Separator"},
    {109, "Num -"},
    {110, "Num ."},
    {111, "Num /"},
    {112, "F1"},
    {113, "F2"},
    {114, "F3"},
    {115, "F4"},
    {116, "F5"},
    {117, "F6"},
    {118, "F7"},
    {119, "F8"},
    {120, "F9"},
    {121, "F10"},
    {122, "F11"},
    {123, "F12"},
    {144, "NumLock"},
    {145, "ScrLk"},
    {229, "Process"},
    {246, "Attn"},
    {247, "CrSel"},
    {248, "ExSel"},
    {249, "EraseEOF"},
    {250, "Play"},
    {251, "Zoom"},
    {252, "Reserved"},
    {253, "PA1"},
    {254, "OEMClear"},
    {186, ";"},
    {187, "="},
    {188, ","},
    {189, "-"},
    {190, "."},
    {191, "/"},
    {192, "`"},
    {219, "["},
    {220, "\\"},
    {221, "]"},
    {222, "'"},
};

// Compares without regard to case. The lengths are compared first, so the loop can index both
// strings; the casts matter because tolower is undefined for negative char values.
bool IEquals(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// Each entry is a key code and two picture names. The position, not the code, is the index that
// ButtonPicture and ButtonPlace take. The entries whose first name is "null" must stay together at
// the end, from index 36 on, because ButtonPlace cuts two models off there. The names go into
// picture names as spelled here, so a changed spelling needs a renamed picture.
const std::array<RemoteButton, kRemoteButtons> kRemoteButtonTable = {{
    RemoteButton{10, "power", "tv_power"},
    RemoteButton{12, "pc_off", "pc_off"},
    RemoteButton{17, "channel_01", "channel_01"},
    RemoteButton{18, "channel_02", "channel_02"},
    RemoteButton{19, "channel_03", "channel_03"},
    RemoteButton{21, "channel_05", "channel_05"},
    RemoteButton{22, "channel_06", "channel_06"},
    RemoteButton{20, "channel_04", "channel_04"},
    RemoteButton{24, "channel_08", "channel_08"},
    RemoteButton{25, "channel_09", "channel_09"},
    RemoteButton{23, "channel_07", "channel_07"},
    RemoteButton{16, "channel_00", "channel_00"},
    RemoteButton{27, "record", "record"},
    RemoteButton{26, "shanpshot", "shapshot"},
    RemoteButton{31, "play", "play"},
    RemoteButton{2, "volume_up", "volume_up"},
    RemoteButton{3, "volume_down", "volume_down"},
    RemoteButton{30, "stop", "stop"},
    RemoteButton{29, "fast_forward", "forward"},
    RemoteButton{28, "rewind", "rewind"},
    RemoteButton{6, "tv_mode", "tv_mode"},
    RemoteButton{65, "dvhs", "replay"},
    RemoteButton{64, "file_open", "file_open"},
    RemoteButton{7, "aspect_ratio", "aspect_ratio"},
    RemoteButton{4, "maximize", "maximize"},
    RemoteButton{8, "option", "setup"},
    RemoteButton{13, "mute", "mute"},
    RemoteButton{14, "change_window", "change_window"},
    RemoteButton{11, "epg", "guide"},
    RemoteButton{0, "channel_up", "channel_up"},
    RemoteButton{1, "channel_down", "channel_down"},
    RemoteButton{15, "focus", "dvd_menu"},
    RemoteButton{9, "input_change", "input_change"},
    RemoteButton{66, "before_channel", "back_channel"},
    RemoteButton{5, "minimize", "skip"},
    RemoteButton{67, "profile", "profile"},
    RemoteButton{119, "null", "dtv"},
    RemoteButton{120, "null", "mp3"},
    RemoteButton{121, "null", "dvd"},
    RemoteButton{113, "null", "up"},
    RemoteButton{115, "null", "left"},
    RemoteButton{117, "null", "ok"},
    RemoteButton{116, "null", "right"},
    RemoteButton{114, "null", "down"},
    RemoteButton{118, "null", "mce_start"},
}};

// The rows are in model order, like the grids in ButtonPlace. A model out of range is clamped, so
// -1 gives the first row and 9 the last.
const RemoteModelArt& ModelArt(int model) {
  static const RemoteModelArt kArt[4] = {{"img_background", 150, 549, 112, 8},
                                         {"img_usb_background", 186, 451, 15, 19},
                                         {"img_new_background", 240, 753, 55, 30},
                                         {"img_ir_background", 200, 657, 92, 39}};
  return kArt[std::clamp(model, 0, 3)];
}

// An index out of range gives an empty string. The first two models use the second name, the
// others the first, where "null" leads to the shared picture "btn_null". An unknown model is
// treated like the default here, not clamped.
std::string ButtonPicture(int model, int index) {
  if (index < 0 || index >= kRemoteButtons) return {};
  const RemoteButton& b = kRemoteButtonTable[size_t(index)];
  switch (model) {
    case kModelMce: return std::string("btn_new_") + b.second;
    case kModelIr: return std::string("btn_ir_") + b.second;
    case kModelUsb: return std::strcmp(b.first, "null") == 0 ? "btn_null" : std::string("btn_usb_") + b.first;
    default: return std::strcmp(b.first, "null") == 0 ? "btn_null" : std::string("btn_") + b.first;
  }
}

// The first button of each model where the pictures put it, the rest in a grid below (our
// own pictures are drawn to this layout).
ButtonRect ButtonPlace(int model, int index) {
  if (index < 0 || index >= kRemoteButtons) return {};
  model = std::clamp(model, 0, 3);
  // From index 36 on the button table has only "null" first names, so these two models have no
  // such buttons and get an empty rectangle.
  if ((model == kModelPci || model == kModelUsb) && index >= 36) return {};
  struct Grid {
    int left, top, width, height, stepX, stepY, columns;
  };
  static const Grid kGrids[4] = {{36, 30, 25, 27, 52, 28, 2},
                                 {40, 60, 30, 24, 46, 30, 3},
                                 {101, 117, 37, 26, 40, 32, 3},
                                 {39, 32, 26, 27, 50, 36, 3}};
  const Grid& g = kGrids[model];
  // Buttons fill the grid row by row. For model 2, index 4 is column 1 of row 1: left 101 + 40 =
  // 141, top 117 + 32 = 149, size 37 by 26.
  const int col = index % g.columns, row = index / g.columns;
  return {g.left + col * g.stepX, g.top + row * g.stepY, g.width, g.height};
}

// Returns null for a code without a name, such as 65, the letter A; callers must check.
const char* VirtualKeyName(uint8_t vk) {
  for (const KeyName& k : kKeyNames)
    if (k.vk == vk) return k.name;
  return nullptr;
}

// Builds text such as "Ctrl + X" from the row's modifier flags and key. A row outside the table
// gives an empty string.
std::string DescribeKeystroke(const KeyTable& table, int row) {
  if (row < 0 || row >= kTableRows) return {};
  const RemoteKeyRecord& r = table[size_t(row)];
  std::string text;
  if (r.modifiers() & kModShift) text += "Shift + ";
  if (r.modifiers() & kModCtrl) text += "Ctrl + ";
  if (r.modifiers() & kModAlt) text += "Alt + ";
  const uint8_t vk = r.virtualKey();
  if (const char* name = VirtualKeyName(vk)) {
    // The key is itself a modifier, so its name is already there through the flag and only the
    // last " + " is cut: "Shift + Ctrl + " becomes "Shift + Ctrl". The size check keeps the
    // subtraction from wrapping when no flag is set.
    if (vk == VK_SHIFT || vk == VK_CONTROL || vk == VK_MENU) {
      if (text.size() >= 3) text.resize(text.size() - 3);
    } else {
      text += name;
    }
  } else if (vk != 0) {  // no key at all (a cleared row) adds nothing
    text += static_cast<char>(vk);
  }
  return text;
}

// Each entry has at most one modifier, which HotKey relies on when it translates a single modifier
// value.
const std::array<CaptureHotKey, 18> kCaptureHotKeys = {{
    {"HK_ESCAPE", 0, 27},        {"HK_SPACE", 0, 32},           {"HK_TAB", 0, 9},
    {"HK_RETURN", 0, 13},        {"HK_DELETE", 0, 46},          {"HK_HANGUL", 0, 0x15},
    {"HK_HANJA", 0, 0x19},       {"HK_BACKSPACE", 0, 8},        {"HK_SNAPSHOT", 0, 44},
    {"HK_ALT_ESC", kModAlt, 27}, {"HK_ALT_TAB", kModAlt, 9},    {"HK_ALT_F4", kModAlt, 115},
    {"HK_ALT_SNAPSHOT", kModAlt, 44}, {"HK_SHIFT_TAB", kModShift, 9}, {"HK_SHIFT_INSERT", kModShift, 45},
    {"HK_CTRL_X", kModCtrl, 'X'}, {"HK_CTRL_C", kModCtrl, 'C'}, {"HK_CTRL_V", kModCtrl, 'V'},
}};

// Both values must match exactly: Ctrl with X is found, Ctrl and Shift with X is not. Null means
// that the combination is not in the table.
const CaptureHotKey* FindCaptureHotKey(uint8_t modifiers, uint8_t vk) {
  for (const CaptureHotKey& h : kCaptureHotKeys)
    if (h.modifier == modifiers && h.vk == vk) return &h;
  return nullptr;
}

// Refuses built-in profiles and the state without a profile, and then leaves the session as it
// was. On success no row is selected, so the editing methods do nothing until EditKey picks one.
bool KeyConfigSession::Begin(const ProfileStore& store) {
  if (store.builtInCurrent() || store.currentSlot() == kNoProfileSlot) return false;
  working_ = store.active();
  row_ = -1;
  profileChoice_ = false;
  return true;
}

// Tells the caller which editor suits the key. The selection changes only for a key with a row and
// for kMp3 and kDvd; Fixed and NoRow leave it alone.
KeyConfigSession::Edit KeyConfigSession::EditKey(uint8_t code) {
  switch (code) {
    case kPower:
    case kPcOff:
    case kProfile:
    case kMceStart:
    case kDtv: return Edit::Fixed;
    default: break;
  }
  const int row = FindRow(working_, code);
  if (code == kMp3 || code == kDvd) {
    row_ = row;
    profileChoice_ = true;
    // With the codes that the button table gives, 119 for dtv, 120 for mp3 and 121 for dvd, the
    // choice is 1 or 2. PreselectedChoice tells its two cases apart by the same 1.
    choice_ = code - kDtv;
    return Edit::ProfileChoice;
  }
  if (row < 0) return Edit::NoRow;
  row_ = row;
  profileChoice_ = false;
  return working_[size_t(row)].action == kActionRun ? Edit::Program : Edit::Keystroke;
}

// Replaces the row's action with a keystroke: data[0] takes the modifier flags, data[1] the key.
// Ctrl with C stores kModCtrl and 67. Without a selected row nothing changes and the text is
// empty.
std::string KeyConfigSession::KeyDown(uint8_t vk, bool shift, bool ctrl, bool alt) {
  if (row_ < 0) return {};
  RemoteKeyRecord& r = working_[size_t(row_)];
  r.action = 0;
  r.data[1] = vk;
  r.data[0] = uint8_t((shift ? kModShift : 0) | (ctrl ? kModCtrl : 0) | (alt ? kModAlt : 0));
  return Describe();
}

std::string KeyConfigSession::HotKey(uint16_t modifiers, uint8_t vk) {
  if (row_ < 0) return {};
  RemoteKeyRecord& r = working_[size_t(row_)];
  r.action = 0;
  r.data[1] = vk;
  // Hot-key messages number the modifiers 1 for Alt, 2 for Ctrl and 4 for Shift, so they are
  // translated to the record's own flags. Any other value stores no modifier.
  r.data[0] = modifiers == 1 ? kModAlt : modifiers == 2 ? kModCtrl : modifiers == 4 ? kModShift : 0;
  return Describe();
}

bool KeyConfigSession::ChooseProgram(const std::string& path) {
  if (row_ < 0) return false;
  RemoteKeyRecord& r = working_[size_t(row_)];
  // The action is switched only once the path has been accepted.
  if (!r.SetPath(path)) return false;
  r.action = kActionRun;
  return true;
}

void KeyConfigSession::Clear() {
  // A key that chooses a profile has no keystroke to clear, so its row is left alone.
  if (row_ < 0 || profileChoice_) return;
  RemoteKeyRecord& r = working_[size_t(row_)];
  r.action = 0;
  std::memset(r.data, 0, sizeof r.data);
}

// Returns an index into enabled, or -1 for no selection. A stored index wins if it is in range: 5
// with two entries gives -1, without a search by name. A negative one means nothing is stored, so
// the default name is looked up: choice 1 in {"PowerDVD", "winamp"} gives 1.
int KeyConfigSession::PreselectedChoice(const std::vector<std::string>& enabled, int choice, int32_t stored) {
  if (stored >= 0) return stored < int32_t(enabled.size()) ? stored : -1;
  const char* want = choice == 1 ? "WinAMP" : "PowerDVD";
  for (size_t i = 0; i < enabled.size(); ++i)
    if (IEquals(enabled[i], want)) return int(i);
  return -1;
}

// Writes to the profile that is current now, so the current slot must not change between Begin and
// Save, or another profile would be overwritten.
void KeyConfigSession::Save(ProfileStore& store) {
  store.active() = working_;
  store.SaveProfile(store.currentSlot());
}

}  // namespace vantra::remote
