/*
 * Checks the audio settings through their read and write functions and, with a separate RegKey,
 * what the registry really holds. Each test opens with its own TempHome, and later steps build on
 * the value that earlier ones left.
 */
#include <gtest/gtest.h>

#include "registry/reg_key.h"
#include "vantra/audiofilt/settings.h"
#include "vantra/testing.h"

using namespace vantra::audiofilt;

TEST(AudioSettings, MissingValuesAreWrittenAsDefaults) {
  vantra::testing::TempHome home;
  EXPECT_EQ(ReadAudioOutMode(), 2);
  EXPECT_EQ(ReadAudioFormat(), 0);
  vantra::registry::RegKey key;
  ASSERT_TRUE(key.OpenKey(kSettingsKey, false));
  EXPECT_EQ(key.ReadInteger(kAudioOutModeValue), 2);
  EXPECT_EQ(key.ReadInteger(kAudioFormatValue), 0);
}

TEST(AudioSettings, ModesWithoutAnOutputTypeAreNeitherStoredNorUsed) {
  vantra::testing::TempHome home;
  for (int mode : {2, 7, 8}) {
    EXPECT_TRUE(WriteAudioOutMode(mode));
    EXPECT_EQ(ReadAudioOutMode(), mode);
  }
  for (int mode : {-1, 0, 3, 6, 9, 1 << 30}) EXPECT_FALSE(WriteAudioOutMode(mode)) << mode;
  // 8 was the last mode accepted, so the refused writes left the stored value alone.
  EXPECT_EQ(ReadAudioOutMode(), 8);
  // Another program stored a bad value: it reads as stereo and stays as it was.
  vantra::registry::RegKey key(HKEY_CURRENT_USER, kSettingsKey, true);
  key.WriteInteger(kAudioOutModeValue, 6);
  EXPECT_EQ(ReadAudioOutMode(), 2);
  EXPECT_EQ(key.ReadInteger(kAudioOutModeValue), 6);
  key.WriteString(kAudioFormatValue, "3");  // wrong type reads as missing
  // The string takes the missing-value path, which returns kStreamAc3 and not a fallback.
  EXPECT_EQ(ReadAudioFormat(), 0);
  EXPECT_FALSE(WriteAudioFormat(4));
  EXPECT_TRUE(WriteAudioFormat(3));
  EXPECT_EQ(ReadAudioFormat(), 3);
}
