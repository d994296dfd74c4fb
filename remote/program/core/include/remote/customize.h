// Key configuration: what the on-screen remote and the key configuration window decide. The
// 45 keys of the on-screen remote with their pictures per remote model, the description of a
// keystroke row ("Shift + Ctrl + A"), the keys the user cannot change, the capture of a
// keystroke or a hot key into the working copy of the key table, a program to run, the MP3
// and DVD keys' profile choice, and "Save All" making the working copy the profile's keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "remote/keys.h"
#include "remote/profiles.h"

namespace vantra::remote {

// ---- the on-screen remote ----

struct RemoteButton {
  uint8_t code;
  const char* first;   // the PCI and USB models' picture word
  const char* second;  // the MCE and IR models' picture word
};
inline constexpr int kRemoteButtons = 45;
extern const std::array<RemoteButton, kRemoteButtons> kRemoteButtonTable;

enum RemoteModel : int { kModelPci = 0, kModelUsb = 1, kModelMce = 2, kModelIr = 3 };
struct RemoteModelArt {
  const char* background;
  int width, height;      // the picture
  int exitLeft, exitTop;  // the close button
};
const RemoteModelArt& ModelArt(int model);
// The picture resource of button `index` (0-44) on `model`: "btn_"/"btn_usb_" + first word
// ("btn_null" for "null"), "btn_new_"/"btn_ir_" + second word.
std::string ButtonPicture(int model, int index);
struct ButtonRect {
  int left = 0, top = 0, width = 0, height = 0;
};
// Where button `index` sits on `model`'s picture; empty for the keys the model lacks (the PCI
// and USB remotes have no buttons 37-45).
ButtonRect ButtonPlace(int model, int index);

// ---- keystrokes ----

// The name of a virtual key in the description list; null for keys not in it.
const char* VirtualKeyName(uint8_t vk);
// "Shift + ", "Ctrl + ", "Alt + " by the row's modifiers, then the key's name (Shift, Ctrl or
// Alt alone drop the trailing " + "), or the key's own character.
std::string DescribeKeystroke(const KeyTable& table, int row);

// The keys the capture window takes as hot keys while it is open, so that they reach it as
// keystrokes instead of acting.
struct CaptureHotKey {
  const char* name;
  uint8_t modifier;  // kModAlt, kModCtrl, kModShift or 0
  uint8_t vk;
};
extern const std::array<CaptureHotKey, 18> kCaptureHotKeys;
// The hot key's entry for a keystroke with these modifiers, if it is one.
const CaptureHotKey* FindCaptureHotKey(uint8_t modifiers, uint8_t vk);

// ---- the key configuration session ----

class KeyConfigSession {
 public:
  enum class Edit { Fixed, ProfileChoice, Keystroke, Program, NoRow };

  // Customize: a copy of the active table to edit; only for user profiles.
  bool Begin(const ProfileStore& store);
  // The key chosen on the remote or its picture. Fixed keys (power, PC off, profile, MCE
  // start, DTV) cannot change; MP3 and DVD choose a profile; others edit their row.
  Edit EditKey(uint8_t code);
  int Row() const { return row_; }
  int Choice() const { return choice_; }  // 1 MP3, 2 DVD (profile choice only)
  bool ProfileChoiceMode() const { return profileChoice_; }

  // A key pressed in the capture field: a keystroke of the row, described.
  std::string KeyDown(uint8_t vk, bool shift, bool ctrl, bool alt);
  // A capture hot key: `modifiers` 1 Alt, 2 Ctrl, 4 Shift (exactly one, or none).
  std::string HotKey(uint16_t modifiers, uint8_t vk);
  // A program to run for the row; false when the path does not fit its 127 bytes.
  bool ChooseProgram(const std::string& path);
  // Clear: a keystroke row with nothing (profile choice: nothing changes in the table).
  void Clear();
  std::string Describe() const { return row_ < 0 ? std::string() : DescribeKeystroke(working_, row_); }

  // The MP3/DVD choice list: the enabled profiles in the combo's order and the one selected
  // (the stored choice, or the first "WinAMP"/"PowerDVD" ignoring case; -1 none).
  static int PreselectedChoice(const std::vector<std::string>& enabled, int choice, int32_t stored);

  // Save All: the working copy becomes the active table and the current profile's keys.
  void Save(ProfileStore& store);
  const KeyTable& Working() const { return working_; }

 private:
  KeyTable working_{};
  int row_ = -1;
  int choice_ = 0;
  bool profileChoice_ = false;
};

}  // namespace vantra::remote
