/*
 * Moves the option fields between the registry, the encoder settings and the converter library.
 * ReadOptionSettings and WriteOptionSettings share one table of names and fields, so both sides
 * agree on what is stored. Writing also derives the values the encoders use, such as picture size
 * and bits per second, and PushOptions sends much the same derived values to the library through a
 * callback. Size-dependent tables are read through SizeIndex, which keeps a bad stored size inside
 * them.
 */
#include "cvtprogram/options.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "cvtprogram/names.h"
#include "registry/reg_key.h"
#include "registry/registry.h"

namespace cvtprogram {

namespace {

constexpr const char* kOptionKey = "Software\\Velmo\\MPEG Encoder";
constexpr const char* kDivxKey = "Software\\Velmo\\DivX Encoder";
constexpr const char* kMp2Key = "D&M MPEG Encoder";
constexpr const char* kDataKey = "Software\\Velmo\\OskaHDTV\\data";

// This table and those below share one size order, so a new size needs an entry in each and a
// wider clamp in SizeIndex. The TV standard rules of the option window also count on indices 1 and
// 2 being the NTSC and PAL sizes.
constexpr std::array<int32_t, 6> kWidths = {640, 720, 720, 800, 960, 1280};
constexpr std::array<int32_t, 6> kHeights43 = {480, 480, 576, 600, 720, 960};
constexpr std::array<int32_t, 6> kHeights169Dvd = {368, 480, 576, 448, 544, 720};
constexpr std::array<int32_t, 6> kHeights169 = {368, 400, 400, 448, 544, 720};
constexpr std::array<int32_t, 6> kHeights221 = {288, 320, 320, 368, 432, 576};
constexpr std::array<int32_t, 6> kDivxMbps = {3, 3, 3, 3, 5, 8};
constexpr std::array<int32_t, 6> kXvidMbps = {2, 2, 2, 3, 4, 6};

size_t SizeIndex(int32_t size) { return static_cast<size_t>(std::clamp(size, 0, 5)); }

// The field table: registry name, field, default.
struct Stored {
  const char* name;
  int32_t OptionFields::*field;
};
// Pointers to members let one loop read and write the fields; the defaults are the initial values
// in OptionFields.
constexpr Stored kStored[] = {
    {"Native MPEG Capture", &OptionFields::nativeCapture}, {"VideoFormat", &OptionFields::format},
    {"VideoQuality", &OptionFields::quality},              {"VideoEncMode", &OptionFields::encodeMode},
    {"VideoAspect", &OptionFields::aspect},                {"VideoBitrate", &OptionFields::bitRate},
    {"VideoSize", &OptionFields::size},                    {"AudioFormat", &OptionFields::audioFormat},
    {"AudioBitrate", &OptionFields::mp2},                  {"ConverterTerminate", &OptionFields::terminate},
    {"tv_out", &OptionFields::tvOut},
};

// Normal and Good swap numbers here: 0 becomes 1 and 1 becomes 0, while Best and anything else
// give 2.
int32_t QuickMode(int32_t quality) { return quality == 0 ? 1 : quality == 1 ? 0 : 2; }

}  // namespace

int32_t OptionWidth(const OptionFields& f) { return kWidths[SizeIndex(f.size)]; }

int32_t OptionHeight(const OptionFields& f) {
  const size_t i = SizeIndex(f.size);
  switch (f.aspect) {
    case 0: return kWidths[i];
    // The two 16:9 tables differ only at the 720-wide sizes: index 2 is 576 high for DVD and 400
    // otherwise.
    case 2: return f.format == kFormatDvd ? kHeights169Dvd[i] : kHeights169[i];
    case 3: return kHeights221[i];
    default: return kHeights43[i];
  }
}

bool PalBoardModel(int32_t model) {
  switch (model) {
    case 10: case 11: case 12: case 16: case 17: case 23: case 24: case 25: case 26: return true;
    default: return false;
  }
}

OptionFields ReadOptionSettings(int32_t boardModel) {
  OptionFields f;
  // Set before reading, so the board's standard is only the default and a stored tv_out value
  // wins.
  if (PalBoardModel(boardModel)) f.tvOut = 1;
  vantra::registry::RegKey key(HKEY_CURRENT_USER, kOptionKey, true);
  if (!key.IsOpen()) return f;
  // The field's current value is handed in as the default. Values are taken as stored, without a
  // range check.
  for (const Stored& s : kStored) f.*s.field = key.ReadInteger(s.name, f.*s.field);
  return f;
}

void WriteOptionSettings(const OptionFields& f) {
  {
    vantra::registry::RegKey key(HKEY_CURRENT_USER, kOptionKey, true);
    if (key.IsOpen()) {
      for (const Stored& s : kStored)
        if (s.field != &OptionFields::tvOut) key.WriteInteger(s.name, f.*s.field);
      // The encoder value counts from 1 while VideoAspect counts from 0, so 4:3 is stored as 2
      // here and as 1 there.
      key.WriteInteger("aspact_ratio", f.aspect + 1);
      key.WriteInteger("encode_mode", f.encodeMode);
      key.WriteInteger("width", OptionWidth(f));
      key.WriteInteger("height", OptionHeight(f));
      key.WriteInteger("target", f.format);
      key.WriteInteger("tv_out", f.tvOut);
      key.WriteInteger("audio_format", f.audioFormat);
      key.WriteInteger("scale_mode", f.quality);
      // Tenths of Mbit/s become bit/s: 20 gives 2000000.
      key.WriteInteger("bit_rate", f.bitRate * 100000);
    }
  }
  {
    vantra::registry::RegKey key(HKEY_CURRENT_USER, kDivxKey, true);
    if (key.IsOpen()) {
      key.WriteInteger("quick_mode", QuickMode(f.quality));
      key.WriteInteger("bit_rate", f.bitRate * 100000);
    }
  }
  {
    vantra::registry::RegKey key(HKEY_CURRENT_USER, kMp2Key, true);
    if (key.IsOpen()) {
      key.WriteInteger("mp2 mode", 1);
      // This is the index of the MP2 rate, not the rate in kbit/s.
      key.WriteInteger("mp2 bit rate code", f.mp2);
    }
  }
  vantra::registry::RegKey key(HKEY_CURRENT_USER, kDataKey, true);
  if (key.IsOpen()) key.WriteInteger("AudioOutMode", 2);
}

void PushOptions(const OptionFields& f, const std::function<void(uint32_t, uint32_t)>& setInfo) {
  auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
  setInfo(0x211, u(f.nativeCapture));
  setInfo(0x205, u(f.quality));
  setInfo(0x206, u(f.encodeMode));
  // The size index goes out as stored, while the width and height after it come from the clamped
  // index.
  setInfo(0x207, u(f.size));
  setInfo(0x208, u(OptionWidth(f)));
  setInfo(0x209, u(OptionHeight(f)));
  setInfo(0x20A, u(f.bitRate) * 100000u);
  setInfo(0x20B, u(f.aspect + 1));
  // The library gets the conversion type, not the format index: Xvid, 0, is sent as 4. An index
  // outside 0..5 is sent as -1 cast to unsigned, 0xFFFFFFFF.
  setInfo(0x20C, u(ConversionTypeOfFormat(f.format)));
  setInfo(0x210, u(f.tvOut));
  setInfo(0x20D, u(f.audioFormat));
  // A fixed value that no option changes.
  setInfo(0x20E, 2);
  setInfo(0x20F, u(f.mp2));
}

std::string BitRateText(int32_t tenths, char separator) {
  char text[32];
  // 9 gives "0.9" and 25 gives "2.5". The option window parses this text back and accepts a point
  // or a comma; with another separator the tenths would be lost.
  std::snprintf(text, sizeof text, "%d%c%d", tenths / 10, separator, tenths % 10);
  return text;
}

int32_t BitRateStep(int32_t format, int32_t tenths, bool up) {
  if (up) return std::min(tenths + 1, 90);
  const int32_t floor = format == kFormatDivx || format == kFormatXvid ? 9 : 40;
  // A value already under the floor is raised to it, so stepping down from 20 in DVD gives 40.
  return std::max(tenths - 1, floor);
}

// The tables hold whole Mbit/s, hence the factor of ten: size 5 gives 80 for DivX and 60 for Xvid.
int32_t DefaultBitRate(int32_t format, int32_t size) {
  if (format == kFormatDivx) return kDivxMbps[SizeIndex(size)] * 10;
  if (format == kFormatXvid) return kXvidMbps[SizeIndex(size)] * 10;
  return 40;
}

}  // namespace cvtprogram
