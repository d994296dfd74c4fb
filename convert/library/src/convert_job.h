// CConvertJob: one conversion's settings copy, the checks of the input and output files and of
// the free space, the temporary elementary-stream names, and the encoder settings the
// encoder filters read from the registry.
#pragma once

#include <cstdint>
#include <string>

#include "converter/converter.h"

namespace converter {

inline constexpr const char* kMpegEncoderKey = "Software\\Velmo\\MPEG Encoder";
inline constexpr const char* kDataKey = "Software\\Velmo\\OskaHDTV\\data";
inline constexpr const char* kMp2EncoderKey = "D&M MPEG Encoder";
inline constexpr const char* kDivxEncoderKey = "Software\\Velmo\\DivX Encoder";

// Check codes of Configure.
enum CheckCode : int32_t { kCheckOk = 0, kCheckNoOutput = 4, kCheckSameFile = 5, kCheckNoSpace = 7, kCheckNoTempName = 8 };

struct EncoderValues {
  int32_t scale_mode = 0, encode_mode = 0, width = 0, height = 0, bit_rate = 0, aspact_ratio = 0, target = 0,
          audio_format = 0, mp2_mode = 0, mp2_bit_rate_code = 0, quick_mode = 0, divx_bit_rate = 0;
};

class CConvertJob {
 public:
  CConvertJob();

  int32_t Configure(const ConverterSettings& settings);
  void WriteEncoderSettings() const;

  const std::string& TempVideoName() const { return tempVideo_; }
  const std::string& TempAudioName() const { return tempAudio_; }
  const ConverterSettings& Settings() const { return settings_; }
  const EncoderValues& Values() const { return values_; }

  void DeleteTempFiles() const;
  // Renames the temporary video file to the output name when the audio file is empty.
  bool RenameVideoIfNoAudio() const;

  // Input size in KB (low 32 bits of size >> 10); 0 when the file does not open.
  static uint32_t GetFileSizeKB(const std::string& name);
  // Free KB for the output's folder; 0x7FFFFFFF when the query fails.
  static uint32_t GetFreeSpaceKB(const std::string& name);
  // The smallest free space a conversion needs, in KB (unsigned 32-bit arithmetic).
  static uint32_t RequiredKB(uint32_t bitRate, uint32_t inputKB);
  // "<output>.<Y><M><D><h><m><s><ext>" in UTC, unpadded; empty when every try exists.
  static std::string MakeTempName(const std::string& output, const char* ext);
  // True when both names open and are the same file (device and inode).
  static bool SameFile(const std::string& a, const std::string& b);

 private:
  ConverterSettings settings_{};
  EncoderValues values_;
  std::string tempVideo_, tempAudio_;
};

}  // namespace converter
