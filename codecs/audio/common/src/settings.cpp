/*
 * Keeps two integer audio settings under one registry key, opened anew for each access. Writers
 * refuse values outside the valid set. Readers store a default when the value is missing, but for
 * an invalid one they only return a substitute and leave the registry alone.
 */
#include "vantra/audiofilt/settings.h"

#include "registry/reg_key.h"

namespace vantra::audiofilt {
namespace {

using registry::RegKey;

std::optional<int32_t> ReadValue(const char* name) {
  RegKey key;
  if (!key.OpenKey(kSettingsKey, false, KEY_READ)) return std::nullopt;
  return key.ReadInteger(name);
}

bool WriteValue(const char* name, int32_t value) {
  RegKey key;
  if (!key.OpenKey(kSettingsKey, true)) return false;
  return key.WriteInteger(name, value);
}

}  // namespace

bool IsValidOutMode(int mode) { return mode == 2 || mode == 7 || mode == 8; }
bool IsValidStreamType(int type) { return type >= kStreamAc3 && type <= kStreamMpeg2; }

int ReadAudioOutMode() {
  auto v = ReadValue(kAudioOutModeValue);
  if (!v) {
    WriteValue(kAudioOutModeValue, 2);
    return 2;
  }
  return IsValidOutMode(*v) ? *v : 2;
}

bool WriteAudioOutMode(int mode) { return IsValidOutMode(mode) && WriteValue(kAudioOutModeValue, mode); }

int ReadAudioFormat(int fallback) {
  auto v = ReadValue(kAudioFormatValue);
  if (!v) {
    WriteValue(kAudioFormatValue, kStreamAc3);
    return kStreamAc3;
  }
  // The fallback serves only a stored value that is out of range; a missing one has already
  // returned kStreamAc3.
  return IsValidStreamType(*v) ? *v : fallback;
}

bool WriteAudioFormat(int type) { return IsValidStreamType(type) && WriteValue(kAudioFormatValue, type); }

}  // namespace vantra::audiofilt
