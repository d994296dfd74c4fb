// The option window's fields: defaults, the registry store (read back through the sqlite3 CLI
// on the store, as any other reader would see it), size tables, bit-rate arrows and texts, and
// the records the converter library receives.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "cvtprogram/options.h"
#include "divxenc/divxenc_filter.h"
#include "registry/reg_key.h"
#include "registry/registry.h"
#include "vantra/testing.h"

namespace vt = vantra::testing;
using namespace cvtprogram;

namespace {

// A DWORD of `key` (its last component) as the store holds it, through the sqlite3 CLI.
int64_t StoredDword(const std::string& keyName, const std::string& value) {
  // Reads the store from outside the registry code, so a fault shared by its writer and reader
  // cannot hide. The key is matched by its last component only. The result is -1 when the command
  // fails or gives fewer than four bytes.
  std::string out;
  const std::string sql = "select hex(v.data) from vals v join keys k on v.key = k.id where k.name = '" + keyName +
                          "' and v.name = '" + value + "';";
  if (vt::run("sqlite3 " + vt::shell_quote(vantra::registry::database_path()) + " " + vt::shell_quote(sql), &out))
    return -1;
  if (out.size() < 8) return -1;
  int64_t v = 0;
  // The value is stored with its low byte first, so the hex pairs are read from the last to the
  // first: 39000000 gives 0x39 = 57.
  for (int i = 3; i >= 0; --i) v = v * 256 + std::stoi(out.substr(static_cast<size_t>(i) * 2, 2), nullptr, 16);
  return v;
}

}  // namespace

// The temporary home starts without stored values, so what comes back are the defaults. The model
// number decides only the TV standard here: 10 to 12, 16, 17 and 23 to 26 give 1, the others below
// 30 give 0.
TEST(ConverterOptions, DefaultsWithoutStoredValues) {
  vt::TempHome home;
  const OptionFields f = ReadOptionSettings(0);
  EXPECT_EQ(f.format, kFormatXvid);
  EXPECT_EQ(f.quality, 0);
  EXPECT_EQ(f.encodeMode, 1);
  EXPECT_EQ(f.aspect, 1);
  EXPECT_EQ(BitRateText(f.bitRate), "2.0");
  EXPECT_EQ(OptionWidth(f), 720);
  EXPECT_EQ(OptionHeight(f), 480);
  EXPECT_EQ(f.mp2, 0);
  EXPECT_EQ(f.audioFormat, 1);
  EXPECT_EQ(f.terminate, 0);
  EXPECT_EQ(f.nativeCapture, 0);
  for (int32_t model = 0; model < 30; ++model) {
    const bool pal = model == 10 || model == 11 || model == 12 || model == 16 || model == 17 ||
                     (model >= 23 && model <= 26);
    EXPECT_EQ(ReadOptionSettings(model).tvOut, pal ? 1 : 0) << model;
  }
}

// First a round trip through the two settings functions, with values that mostly differ from the
// defaults, so that a field that is not stored shows up. Then the raw values are compared, since
// other programs read them under these exact names.
TEST(ConverterOptions, StoredFieldsAndEncoderValuesReadBack) {
  vt::TempHome home;
  OptionFields f;
  f.format = kFormatDivx;
  f.quality = 2;
  f.aspect = 2;
  f.size = 4;
  f.bitRate = 57;
  f.mp2 = 3;
  f.audioFormat = 0;
  f.tvOut = 1;
  f.terminate = 2;
  WriteOptionSettings(f);
  const OptionFields back = ReadOptionSettings(0);
  EXPECT_EQ(back.format, f.format);
  EXPECT_EQ(back.quality, f.quality);
  EXPECT_EQ(back.aspect, f.aspect);
  EXPECT_EQ(back.size, f.size);
  EXPECT_EQ(back.bitRate, f.bitRate);
  EXPECT_EQ(back.mp2, f.mp2);
  EXPECT_EQ(back.audioFormat, f.audioFormat);
  EXPECT_EQ(back.tvOut, 1);
  EXPECT_EQ(back.terminate, 2);

  // Comes after the round trip, which needs no external program and is therefore checked in any
  // case.
  if (!vt::have_program("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
  // Several values are derived from the fields: aspect 2 is stored as 3, size 4 at that aspect as
  // 960 by 544, and rate 57 both as it is and as 5,700,000 bit/s. The key and value names,
  // aspact_ratio included, must match the store letter for letter.
  const std::vector<std::tuple<const char*, const char*, int64_t>> stored = {
      {"MPEG Encoder", "VideoBitrate", 57},     {"MPEG Encoder", "aspact_ratio", 3},
      {"MPEG Encoder", "width", 960},           {"MPEG Encoder", "height", 544},
      {"MPEG Encoder", "target", kFormatDivx},  {"MPEG Encoder", "tv_out", 1},
      {"MPEG Encoder", "scale_mode", 2},        {"MPEG Encoder", "bit_rate", 5'700'000},
      {"MPEG Encoder", "audio_format", 0},      {"MPEG Encoder", "ConverterTerminate", 2},
      {"DivX Encoder", "quick_mode", 2},        {"DivX Encoder", "bit_rate", 5'700'000},
      {"D&M MPEG Encoder", "mp2 mode", 1},      {"D&M MPEG Encoder", "mp2 bit rate code", 3},
      {"data", "AudioOutMode", 2},
  };
  for (const auto& [key, name, want] : stored) EXPECT_EQ(StoredDword(key, name), want) << key << " " << name;
}

// What the option window stores for a DivX conversion is what the DivX encoder takes: size,
// bit rate, macroblock decision of the quality, and the aspect code.
TEST(ConverterOptions, DivxEncoderTakesWhatTheWindowStores) {
  // Each row gives the window's fields, then width, height, bit rate, macroblock decision and
  // aspect code as the encoder reads them. Rate 45 becomes 4,500,000, the quality passes through
  // as the decision, and the aspect code is one higher than the field.
  const struct {
    int32_t quality, bitRate, size, aspect;
    divxenc::EncodeSettings want;
  } cases[] = {
      {0, 30, 1, 1, {720, 480, 3'000'000, 0, 2}},
      {1, 45, 3, 2, {800, 448, 4'500'000, 1, 3}},
      {2, 9, 0, 0, {640, 640, 900'000, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quality);
    // A new home for each case, so that no value stored by the previous one can be read back.
    vt::TempHome home;
    OptionFields f;
    f.format = kFormatDivx;
    f.quality = c.quality;
    f.bitRate = c.bitRate;
    f.size = c.size;
    f.aspect = c.aspect;
    WriteOptionSettings(f);
    // The stored size has to win over the 720 by 576 passed in; the last case expects 640 by 640.
    const divxenc::EncodeSettings s = divxenc::ReadSettings(720, 576);
    EXPECT_TRUE(s == c.want) << s.width << "x" << s.height << " " << s.bitRate << " bit/s, decision "
                             << s.macroblockDecision << ", aspect " << s.aspect;
  }
}

// The size depends on all three fields: with aspect 2 at size 1, DVD keeps 480 lines where MPEG-2
// has 400. Values out of range must not index outside the tables: size -4 acts as 0, size 99 gives
// the largest picture, and aspect 9 gives the same 640 by 480 as aspect 1.
TEST(ConverterOptions, PictureSizesByAspectFormatAndSize) {
  struct Case {
    int32_t format, aspect, size, width, height;
  } cases[] = {
      {kFormatDvd, 2, 1, 720, 480},  {kFormatMpeg2, 2, 1, 720, 400}, {kFormatXvid, 0, 3, 800, 800},
      {kFormatXvid, 1, 2, 720, 576}, {kFormatDivx, 3, 5, 1280, 576}, {kFormatXvid, 9, 0, 640, 480},
      {kFormatXvid, 1, -4, 640, 480}, {kFormatXvid, 1, 99, 1280, 960},
  };
  for (const Case& c : cases) {
    OptionFields f;
    f.format = c.format;
    f.aspect = c.aspect;
    f.size = c.size;
    EXPECT_EQ(OptionWidth(f), c.width) << c.format << " " << c.aspect << " " << c.size;
    EXPECT_EQ(OptionHeight(f), c.height) << c.format << " " << c.aspect << " " << c.size;
  }
}

// Rates are whole tenths of a megabit, so 57 reads 5.7 and one step is 1. A step at the limit
// returns the value unchanged. The default grows with the size for DivX, from 3.0 to 5.0, while
// MPEG-2 has 4.0 even at size 5.
TEST(ConverterOptions, BitRateArrowsTextsAndDefaults) {
  EXPECT_EQ(BitRateStep(kFormatMpeg2, 40, false), 40);
  EXPECT_EQ(BitRateStep(kFormatDvd, 41, false), 40);
  EXPECT_EQ(BitRateStep(kFormatDivx, 10, false), 9);
  EXPECT_EQ(BitRateStep(kFormatDivx, 9, false), 9);
  EXPECT_EQ(BitRateStep(kFormatXvid, 9, false), 9);
  EXPECT_EQ(BitRateStep(kFormatXvid, 89, true), 90);
  EXPECT_EQ(BitRateStep(kFormatXvid, 90, true), 90);
  EXPECT_EQ(BitRateText(20), "2.0");
  EXPECT_EQ(BitRateText(9), "0.9");
  EXPECT_EQ(BitRateText(57, ','), "5,7");
  EXPECT_EQ(BitRateText(DefaultBitRate(kFormatDivx, 0)), "3.0");
  EXPECT_EQ(BitRateText(DefaultBitRate(kFormatDivx, 4)), "5.0");
  EXPECT_EQ(BitRateText(DefaultBitRate(kFormatXvid, 5)), "6.0");
  EXPECT_EQ(BitRateText(DefaultBitRate(kFormatMpeg2, 5)), "4.0");
}

TEST(ConverterOptions, RecordsForTheConverterLibrary) {
  OptionFields f;
  f.format = kFormatMpeg2;
  f.aspect = 2;
  f.size = 2;
  f.tvOut = 1;
  std::vector<std::pair<uint32_t, uint32_t>> sent;
  // Collects the calls in order, so the comparison below checks the sequence as well as the
  // values; 0x210 goes out between 0x20C and 0x20D.
  PushOptions(f, [&](uint32_t id, uint32_t v) { sent.emplace_back(id, v); });
  // The fields not set above send their defaults, such as rate 20 as 2,000,000. Aspect 2 goes out
  // as 3, and size 2 for MPEG-2 as 720 by 400.
  const std::vector<std::pair<uint32_t, uint32_t>> want = {
      {0x211, 0}, {0x205, 0}, {0x206, 1},         {0x207, 2}, {0x208, 720}, {0x209, 400}, {0x20A, 2'000'000},
      {0x20B, 3}, {0x20C, 0}, {0x210, 1},         {0x20D, 1}, {0x20E, 2},   {0x20F, 0},
  };
  EXPECT_EQ(sent, want);
}
