// The audio filters' settings in the user's registry: "AudioOutMode" (speaker mode) and
// "AudioFormat" (stream type) under "Software\Velmo\OskaHDTV\Data". Values are validated on
// the way in and out, so a bad value can never leave a filter without an output type.
#pragma once

#include <cstdint>

namespace vantra::audiofilt {

inline constexpr char kSettingsKey[] = "Software\\Velmo\\OskaHDTV\\Data";
inline constexpr char kAudioOutModeValue[] = "AudioOutMode";
inline constexpr char kAudioFormatValue[] = "AudioFormat";

// Stream types (the value of "AudioFormat").
inline constexpr int kStreamAc3 = 0;
inline constexpr int kStreamAac = 1;
inline constexpr int kStreamMpeg1 = 2;
inline constexpr int kStreamMpeg2 = 3;

// Speaker modes that have an output type: 2, 7 and 8.
bool IsValidOutMode(int mode);
bool IsValidStreamType(int type);

// Reads "AudioOutMode": a missing value is written as 2; a value without an output type reads
// as 2 (and is left as stored: another program wrote it).
int ReadAudioOutMode();
// Stores a valid mode; false (nothing written) for others.
bool WriteAudioOutMode(int mode);
// Reads "AudioFormat": missing is written as 0; unknown values read as `fallback`.
int ReadAudioFormat(int fallback = kStreamAc3);
bool WriteAudioFormat(int type);

}  // namespace vantra::audiofilt
