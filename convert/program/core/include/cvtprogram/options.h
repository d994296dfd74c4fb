// The converter option window's fields and rules apart from its form: what is stored in the
// registry (with the encoder values the encoder filters read), the size tables, the bit-rate
// text and arrows, and what goes to the converter library.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace cvtprogram {

enum OptionFormat : int32_t { kFormatXvid = 0, kFormatMpeg2 = 1, kFormatDvd = 2, kFormatDivx = 3 };

struct OptionFields {
  int32_t nativeCapture = 0;
  int32_t format = kFormatXvid;
  int32_t quality = 0;     // 0 Normal, 1 Good, 2 Best
  int32_t encodeMode = 1;  // 0 interlaced, 1 progressive
  int32_t aspect = 1;      // 0 1:1, 1 4:3, 2 16:9, 3 2.21:1
  int32_t bitRate = 20;    // tenths of Mbit/s
  int32_t size = 1;        // 0..5
  int32_t mp2 = 0;         // 128, 160, 192, 224, 256 kbit/s
  int32_t audioFormat = 1;  // 0 AC-3 kept, 1 MPEG audio
  int32_t tvOut = 0;        // 0 NTSC, 1 PAL
  int32_t terminate = 0;    // 0 disabled, 1 program terminate, 2 system shutdown
};

// Picture size by size index and aspect (16:9 has its own heights for DVD); indices outside
// the tables take the nearest entry.
int32_t OptionWidth(const OptionFields& f);
int32_t OptionHeight(const OptionFields& f);

// Board models whose TV standard defaults to PAL.
bool PalBoardModel(int32_t model);

// The stored fields, each value's default where it is missing.
OptionFields ReadOptionSettings(int32_t boardModel);
// The fields and the encoder values under their keys; a key that cannot be opened is skipped.
void WriteOptionSettings(const OptionFields& f);

// Info records for the converter library in the order they are sent (id, value).
void PushOptions(const OptionFields& f, const std::function<void(uint32_t, uint32_t)>& setInfo);

// "%d.%d" of tenths of Mbit/s, with the decimal separator given.
std::string BitRateText(int32_t tenths, char separator = '.');
// The arrows of the bit-rate box: one tenth up to 9.0, down to 0.9 (DivX, Xvid) or 4.0.
int32_t BitRateStep(int32_t format, int32_t tenths, bool up);
// The default bit rate (tenths) of a format at a size: DivX and Xvid tables, 4.0 otherwise.
int32_t DefaultBitRate(int32_t format, int32_t size);

}  // namespace cvtprogram
