/*
 * Turns the codes a remote sends into internal key codes, builds the default key table and
 * converts tables and profile ids to and from their stored form. The table is saved by position,
 * as raw records in four chunks of equal size, so both the row order and the record layout are
 * part of the stored format. SlotId and SlotOfId link a profile's slot with the id it is stored
 * under.
 */
#include "remote/keys.h"

#include <algorithm>
#include <cstring>

#include "win/text.h"

namespace vantra::remote {
namespace {

struct Pair {
  uint8_t internal, received;
};

// Internal code, received code of family 252 (-1: none) and of family 254.
struct Translation {
  uint8_t internal;
  int f252, f254;
};
constexpr Translation kTranslations[] = {
    {0, 84, 17},   {1, 11, 9},    {2, 73, 21},   {3, 9, 5},     {4, 7, 31},    {5, 71, 18},   {6, 64, 90},
    {7, 68, 19},   {8, 5, 22},    {9, 65, 89},   {10, 87, 70},  {11, 6, 10},   {12, 67, 78},  {13, 91, 87},
    {14, 1, 85},   {15, 0, 77},   {16, 85, 3},   {17, 25, 11},  {18, 24, 23},  {19, 27, 27},  {20, 26, 7},
    {21, 88, 80},  {22, 89, 84},  {23, 21, 72},  {24, 20, 76},  {25, 23, 88},  {26, 22, 82},  {27, 86, 1},
    {28, 10, 67},  {29, 75, 79},  {30, 4, 13},   {31, 8, 71},   {64, 69, 25},  {65, 66, 15},  {66, 90, 73},
    {67, 2, 30},   {113, -1, 81}, {114, -1, 83}, {115, -1, 91}, {116, -1, 95}, {117, -1, 94}, {118, -1, 66},
    {119, -1, 2},  {120, -1, 14}, {121, -1, 26},
};

// Searches the column of the given family. The columns are int so that -1, a key the family lacks,
// cannot equal a received byte. Every family but 252 is read as 254 here, so TranslateKey has to
// filter the families first.
uint8_t Lookup(uint32_t family, uint8_t received) {
  for (const auto& t : kTranslations) {
    const int r = family == kFamily252 ? t.f252 : t.f254;
    if (r == received) return t.internal;
  }
  if (family == kFamily252 && received == 255) return 255;
  return kNoKey;
}

RemoteKeyRecord Row(uint32_t code, const char* name, uint8_t vk) {
  RemoteKeyRecord r{};
  r.code = code;
  std::strncpy(r.name, name, sizeof r.name - 1);
  // Byte 0 holds the modifiers and byte 1 the virtual key; SetPath lays its text over the same
  // bytes.
  r.data[1] = vk;
  return r;
}

KeyTable MakeDefault() {
  const struct {
    uint8_t code;
    const char* name;
    uint8_t vk;
  } rows[kTableRows] = {
      {10, "POWER", 0},         {12, "PC Turn OFF", 0},   {17, "1", 112},          {18, "2", 113},
      {19, "3", 114},           {20, "4", 115},           {21, "5", 116},          {22, "6", 117},
      {23, "7", 118},           {24, "8", 119},           {25, "9", 120},          {16, "0", 121},
      {26, "Capture", 0},       {27, "Record", 0},        {0, "Ch Up", 38},        {3, "Vol Left", 37},
      {2, "Vol Right", 39},     {1, "Ch Down", 40},       {31, "Play[Enter]", 13}, {28, "REW", 9},
      {29, "FF", 27},           {30, "Stop", 32},         {64, "Folder", 0},       {6, "ATV/DTV", 0},
      {65, "DVHS", 0},          {8, "Menu", 0},           {7, "Video Mode", 0},    {4, "Full Screen", 0},
      {11, "EPG", 0},           {13, "Mute", 0},          {14, "ALT+TAB", 0},      {15, "HD", 0},
      {5, "Minimize", 0},       {9, "Input Sel", 0},      {66, "Before Channel", 0}, {67, "Profile", 0},
      {113, "Key Up", 38},      {114, "Key Down", 40},    {115, "Key LEFT", 37},   {116, "Key RIGHT", 39},
      {117, "Key RETURN", 13},  {118, "MCE Start", 0},    {119, "DTV", 0},         {120, "MP3", 0},
      {121, "DVD", 0},
  };
  KeyTable t{};
  for (int i = 0; i < kTableRows; ++i) t[size_t(i)] = Row(rows[i].code, rows[i].name, rows[i].vk);
  return t;
}

std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

void SetField(char* field, size_t size, std::string_view text) {
  // Cleared in full first, so that no tail of a longer earlier text reaches the stored record.
  std::memset(field, 0, size);
  win::copy_field(field, size, text);
}

}  // namespace

uint8_t TranslateKey(uint32_t family, uint8_t c) {
  if (family != kFamily252 && family != kFamily254) return c;
  // Codes above 128 are repeats of a held key: 128 comes off for the lookup and goes back on
  // afterwards. In family 252, 84 gives internal code 0, while 212 is looked up as 84 and gives
  // 128.
  if (c <= 128) return Lookup(family, c);
  const uint8_t k = Lookup(family, uint8_t(c - 128));
  // A miss goes back as it is, since adding 128 would turn kNoKey into another code.
  return k == kNoKey ? kNoKey : uint8_t(k + 128);
}

std::string RemoteKeyRecord::path() const { return FieldText(reinterpret_cast<const char*>(data), sizeof data); }

bool RemoteKeyRecord::SetPath(std::string_view p) {
  // One byte stays free for the terminator; a longer path is refused before the record is touched.
  if (p.size() > sizeof data - 1) return false;
  std::memset(data, 0, sizeof data);
  std::memcpy(data, p.data(), p.size());
  return true;
}

const KeyTable& DefaultKeyTable() {
  static const KeyTable table = MakeDefault();
  return table;
}

int FindRow(const KeyTable& table, uint32_t code) {
  for (int i = 0; i < kTableRows; ++i)
    if (table[size_t(i)].code == code) return i;
  return -1;
}

uint32_t SlotId(int slot) { return slot < kFirstUserSlot ? kBuiltInBase + uint32_t(slot) : kUserBase + uint32_t(slot - 4); }

int SlotOfId(uint32_t v) {
  // Below 0x1000000, bits 16 to 23 are dropped and the 4 that SlotId took off is added back, so
  // 0x3 gives 7. Higher ids keep their low 24 bits, so 0x1000002 gives 2.
  const uint32_t slot = v < 0x1000000 ? (v & 0xFF00FFFFu) + 4 : v & 0xFFFFFFu;
  return slot < uint32_t(kSlots) ? int(slot) : -1;
}

std::string StoredProfile::Title() const { return FieldText(title, sizeof title); }
std::string StoredProfile::Path() const { return FieldText(path, sizeof path); }
void StoredProfile::SetTitle(std::string_view t) { SetField(title, sizeof title, t); }
void StoredProfile::SetPath(std::string_view p) { SetField(path, sizeof path, p); }

// The chunk number must be 0 to 3. The buffer starts zeroed, so the last chunk ends in zeros after
// its rows.
std::array<uint8_t, kChunkSize> TableChunk(const KeyTable& table, int chunk) {
  std::array<uint8_t, kChunkSize> out{};
  const int first = chunk * kChunkRows;
  const int rows = std::clamp(kTableRows - first, 0, kChunkRows);  // the last chunk has 9 rows
  std::memcpy(out.data(), &table[size_t(first)], size_t(rows) * sizeof(RemoteKeyRecord));
  return out;
}

// Restores rows by position, codes included; a wrong size or chunk number leaves the table as it
// was.
bool ReadTableChunk(KeyTable& table, int chunk, std::span<const uint8_t> bytes) {
  if (bytes.size() != kChunkSize || chunk < 0 || chunk > 3) return false;
  const int first = chunk * kChunkRows;
  const int rows = std::clamp(kTableRows - first, 0, kChunkRows);
  std::memcpy(&table[size_t(first)], bytes.data(), size_t(rows) * sizeof(RemoteKeyRecord));
  return true;
}

}  // namespace vantra::remote
