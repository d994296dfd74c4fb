// The remote program's keys: the internal key codes, the translation of the two code families
// of the remote controls into them, the 152-byte key record and the 45-row key table with its
// built-in default, and the 276-byte stored part of a key profile. Records keep their exact
// byte layout: they are stored byte for byte in the registry.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantra::remote {

inline constexpr int kTableRows = 45;
inline constexpr uint8_t kNoKey = 255;

// Internal codes with their own meaning in the dispatcher.
enum KeyCode : uint8_t {
  kChUp = 0, kChDown = 1, kVolRight = 2, kVolLeft = 3, kFullScreen = 4, kMinimize = 5, kAtvDtv = 6,
  kVideoMode = 7, kMenu = 8, kInputSel = 9, kPower = 10, kEpg = 11, kPcOff = 12, kMute = 13, kAltTab = 14,
  kHd = 15, kDigit0 = 16, kDigit9 = 25, kCapture = 26, kRecord = 27, kRew = 28, kFf = 29, kStop = 30,
  kPlay = 31, kFolder = 64, kDvhs = 65, kBeforeChannel = 66, kProfile = 67, kKeyUp = 113, kKeyDown = 114,
  kKeyLeft = 115, kKeyRight = 116, kKeyReturn = 117, kMceStart = 118, kDtv = 119, kMp3 = 120, kDvd = 121,
};

// Virtual keys the tables and the dispatcher simulate.
enum VirtualKey : uint8_t {
  VK_NONE = 0, VK_TAB = 9, VK_RETURN = 13, VK_SHIFT = 16, VK_CONTROL = 17, VK_MENU = 18, VK_ESCAPE = 27,
  VK_SPACE = 32, VK_LEFT = 37, VK_UP = 38, VK_RIGHT = 39, VK_DOWN = 40, VK_F1 = 112, VK_F4 = 115, VK_F10 = 121,
};

// Modifier bits of a keystroke row.
inline constexpr uint8_t kModShift = 0x20, kModCtrl = 0x40, kModAlt = 0x80;

// The code families whose received codes are translated.
inline constexpr uint32_t kFamily252 = 252, kFamily254 = 254;

// The internal key code of a received code: families 252 and 254 through their tables (a code
// above 128 is a repeat: the translated code plus 128); any other family passes the code
// through. kNoKey for a code the family does not know.
uint8_t TranslateKey(uint32_t family, uint8_t received);

struct RemoteKeyRecord {
  uint32_t code;
  uint32_t action;  // kActionRun: start the program; anything else: a keystroke
  char name[16];
  uint8_t data[128];  // keystroke: modifiers, virtual key; run: the program path

  uint8_t modifiers() const { return data[0]; }
  uint8_t virtualKey() const { return data[1]; }
  // The program path, up to its terminator (never past the field).
  std::string path() const;
  // Sets the path; false (record unchanged) when it has more than 127 bytes.
  bool SetPath(std::string_view path);
};
static_assert(sizeof(RemoteKeyRecord) == 152);
inline constexpr uint32_t kActionRun = 1;

using KeyTable = std::array<RemoteKeyRecord, kTableRows>;
static_assert(sizeof(KeyTable) == 6840);

const KeyTable& DefaultKeyTable();
// The first row whose code is `code`; -1 when none.
int FindRow(const KeyTable& table, uint32_t code);

// Profile ids: built-in profile n (0-3) and user profile n (0-10); slot 14 stands for none.
inline constexpr uint32_t kBuiltInBase = 0x0F000000, kUserBase = 0x000F0000;
inline constexpr int kSlots = 15, kNoProfileSlot = 14, kFirstUserSlot = 4, kLastNewSlot = 13;
uint32_t SlotId(int slot);
// The slot of a stored id (the decode of the stored KeyID); -1 outside 0..14.
int SlotOfId(uint32_t id);

struct StoredProfile {
  uint8_t enabled;
  char title[20];
  char path[255];

  std::string Title() const;
  std::string Path() const;
  // Cut at a character boundary and terminated.
  void SetTitle(std::string_view t);
  void SetPath(std::string_view p);
};
static_assert(sizeof(StoredProfile) == 276);

// The built-in profiles' titles, and the windows of their programs.
inline constexpr const char* kBuiltInTitles[4] = {"VantraPVR", "VantraMPEG", "VantraMPEG2", "VantraHDTV"};
inline constexpr const char* kBuiltInAppCaptions[4] = {"Vantrapvr", "Vantrampeg", "Vantrampeg2", "Vantrahdtv"};

// The key table as four registry chunks of 1824 bytes (rows 0-11, 12-23, 24-35, 36-44 and
// 456 bytes of no rows), and back: a chunk fills only the rows it carries.
inline constexpr size_t kChunkSize = 1824;
inline constexpr int kChunkRows = 12;
std::array<uint8_t, kChunkSize> TableChunk(const KeyTable& table, int chunk);
// False (table unchanged) for a chunk that is not exactly kChunkSize bytes.
bool ReadTableChunk(KeyTable& table, int chunk, std::span<const uint8_t> bytes);

}  // namespace vantra::remote
