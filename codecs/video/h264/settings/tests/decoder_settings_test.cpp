#include "tarn264/decoder_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "vantra/testing.h"

using namespace tarn264;

TEST(DecoderSettings, MissingFileIsCreatedWithTheDefaults) {
  vantra::testing::TempHome home;
  DecoderSettings s;
  EXPECT_EQ(s.DecodingMode(), kDecodingMulticore);
  EXPECT_EQ(s.DeblockMode(), kDeblockSlight);
  auto bytes = vantra::testing::read_file(DecoderSettings::DefaultFile());
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00}));
}

TEST(DecoderSettings, StoredValuesAreNormalisedOnLoadAndSave) {
  vantra::testing::TempHome home;
  vantra::testing::write_file(DecoderSettings::DefaultFile(), {0x78, 0x56, 0x34, 0x12, 7, 0, 0, 0});
  DecoderSettings s;
  EXPECT_EQ(s.DecodingMode(), kDecodingMulticore);
  EXPECT_EQ(s.DeblockMode(), kDeblockSlight);

  s.SetDecodingMode(kDecodingSinglecore);
  s.SetDeblockMode(9);
  EXPECT_EQ(s.DeblockMode(), 9u);  // as given until saved
  ASSERT_TRUE(s.Save());
  EXPECT_EQ(s.DeblockMode(), kDeblockSlight);
  EXPECT_EQ(vantra::testing::read_file(DecoderSettings::DefaultFile()),
            (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x04, 0x02, 0x00, 0x00, 0x00}));

  // A second filter in the same home sees the last save; a short file keeps the defaults
  // for what it lacks.
  DecoderSettings other;
  EXPECT_EQ(other.DecodingMode(), kDecodingSinglecore);
  vantra::testing::write_file(DecoderSettings::DefaultFile(), {0x00, 0x00, 0x00, 0x04, 0x01});
  other.Load();
  EXPECT_EQ(other.DecodingMode(), kDecodingSinglecore);
  EXPECT_EQ(other.DeblockMode(), kDeblockSlight);
}

// Saving what the file already holds leaves it alone (no replacement, so no wait for the
// disk at every stop); other contents, a longer or a shorter file, are replaced.
TEST(DecoderSettings, UnchangedSettingsLeaveTheFileAlone) {
  vantra::testing::TempHome home;
  const auto file = DecoderSettings::DefaultFile();
  DecoderSettings s;
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  std::filesystem::last_write_time(file, old);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_TRUE(s.Save());
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(std::filesystem::last_write_time(file), old);

  const std::vector<uint8_t> stored{0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00};
  for (const auto& other : {std::vector<uint8_t>{0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00},
                            std::vector<uint8_t>{0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00},
                            std::vector<uint8_t>{0x00, 0x00, 0x00, 0x02, 0x02}}) {
    vantra::testing::write_file(file, other);
    ASSERT_TRUE(s.Save());
    EXPECT_EQ(vantra::testing::read_file(file), stored);
  }
  s.SetDeblockMode(kDeblockFull);
  ASSERT_TRUE(s.Save());
  EXPECT_EQ(vantra::testing::read_file(file), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00}));
}

TEST(DecoderSettings, UnwritableFolderKeepsSettingsInMemory) {
  vantra::testing::TempDir dir;
  vantra::testing::write_file(dir / "file", {1});  // a file where the folder should be
  DecoderSettings t(dir / "file" / "optdat.bin");
  EXPECT_EQ(t.DeblockMode(), kDeblockSlight);
  t.SetDeblockMode(kDeblockFull);
  EXPECT_FALSE(t.Save());
  EXPECT_EQ(t.DeblockMode(), kDeblockFull);
}
