#include "tarn264/decoder_settings.h"

#include <gtest/gtest.h>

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

TEST(DecoderSettings, UnwritableFolderKeepsSettingsInMemory) {
  vantra::testing::TempDir dir;
  vantra::testing::write_file(dir / "file", {1});  // a file where the folder should be
  DecoderSettings t(dir / "file" / "optdat.bin");
  EXPECT_EQ(t.DeblockMode(), kDeblockSlight);
  t.SetDeblockMode(kDeblockFull);
  EXPECT_FALSE(t.Save());
  EXPECT_EQ(t.DeblockMode(), kDeblockFull);
}
