// Received codes to internal key codes, the default table and its four registry chunks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "remote/keys.h"

namespace vantra::remote {
namespace {

TEST(Keys, FamiliesTranslateAndRepeatsKeepTheHighBit) {
  const struct {
    uint32_t family;
    uint8_t received, internal;
  } cases[] = {
      {252, 87, kPower},  {252, 215, kPower + 128}, {252, 255, kNoKey},  {0, 10, kPower},   {249, 77, 77},
      {254, 70, kPower},  {254, 81, kKeyUp},        {252, 81, kNoKey},   {252, 84, kChUp},  {254, 17, kChUp},
      {252, 0, kHd},      {254, 26, kDvd},          {254, 96, kNoKey},   {252, 200, kNoKey}, {254, 145, kChUp + 128},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TranslateKey(c.family, c.received), c.internal) << c.family << "/" << int(c.received);
}

TEST(Keys, DefaultTableRowsAndChunksAsStored) {
  const KeyTable& t = DefaultKeyTable();
  EXPECT_EQ(t[0].code, uint32_t(kPower));
  EXPECT_STREQ(t[14].name, "Ch Up");
  EXPECT_EQ(t[14].virtualKey(), VK_UP);
  EXPECT_EQ(t[11].code, 16u);
  EXPECT_EQ(t[11].virtualKey(), VK_F10);
  EXPECT_EQ(t[44].code, uint32_t(kDvd));
  EXPECT_EQ(FindRow(t, kChUp), 14);
  EXPECT_EQ(FindRow(t, 77), -1);

  // Chunk 4: rows 36-44 in its first 1368 bytes, nothing of row 45 on (there is none).
  const auto c4 = TableChunk(t, 3);
  ASSERT_EQ(c4.size(), 1824u);
  EXPECT_EQ(std::memcmp(c4.data(), &t[36], 9 * 152), 0);
  for (size_t i = 1368; i < c4.size(); ++i) ASSERT_EQ(c4[i], 0) << i;

  KeyTable back{};
  for (int c = 0; c < 4; ++c) ASSERT_TRUE(ReadTableChunk(back, c, TableChunk(t, c)));
  EXPECT_EQ(std::memcmp(&back, &t, sizeof t), 0);
  // A chunk of another size is refused and leaves the table alone.
  const std::vector<uint8_t> shortChunk(1823, 0xEE);
  EXPECT_FALSE(ReadTableChunk(back, 0, shortChunk));
  EXPECT_EQ(std::memcmp(&back, &t, sizeof t), 0);
}

TEST(Keys, ProgramPathsAreBoundedAndTitlesCutAtACharacter) {
  RemoteKeyRecord r{};
  EXPECT_TRUE(r.SetPath(std::string(127, 'a')));
  EXPECT_EQ(r.path().size(), 127u);
  EXPECT_FALSE(r.SetPath(std::string(128, 'b')));
  EXPECT_EQ(r.path(), std::string(127, 'a'));

  StoredProfile p{};
  p.SetTitle("ÄÄÄÄÄÄÄÄÄÄ");  // ten two-byte characters into 19 bytes: nine fit
  EXPECT_EQ(p.Title(), "ÄÄÄÄÄÄÄÄÄ");
}

TEST(Keys, ProfileIdsAndSlots) {
  EXPECT_EQ(SlotId(3), 251658243u);
  EXPECT_EQ(SlotId(4), 983040u);
  EXPECT_EQ(SlotId(14), 983050u);
  for (int s = 0; s < kSlots; ++s) EXPECT_EQ(SlotOfId(SlotId(s)), s);
  EXPECT_EQ(SlotOfId(0x0F000020), -1);
}

}  // namespace
}  // namespace vantra::remote
