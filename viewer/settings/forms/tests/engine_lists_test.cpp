// The engine's name-list blocks read within their bounds: stated counts above the room or the
// block, names filling their whole field, a current index outside the list, short blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "optionform/encoding_presets.h"
#include "optionform/engine_lists.h"

using namespace vantra::optionform;

namespace {

// Lays out a block as the reader expects it: the count at byte 0, the current index at 4, then
// 64-byte name fields from byte 8. The zero fill is what terminates shorter names; one of 64
// characters gets no terminator. The 25612 bytes have room for 400 names (8 + 400 * 64 = 25608),
// so callers must not pass more.
std::vector<uint8_t> NameBlock(int32_t count, int32_t current, const std::vector<std::string>& names) {
  std::vector<uint8_t> b(25612, 0);
  std::memcpy(b.data(), &count, 4);
  std::memcpy(b.data() + 4, &current, 4);
  for (size_t i = 0; i < names.size(); ++i)
    std::memcpy(b.data() + 8 + i * 64, names[i].data(), std::min<size_t>(64, names[i].size()));
  return b;
}

}  // namespace

TEST(EngineLists, NameBlocksGiveTheirEntriesAndCurrentIndex) {
  // The stated count is cut to the room, 1000 to 400, and a negative one reads as empty. The
  // current index must lie below the resulting count: 2 of 2 becomes -1.
  const struct {
    int32_t count, current;
    size_t names;
    int32_t wantCurrent;
  } cases[] = {{2, 1, 2, 1}, {2, 2, 2, -1}, {-5, 0, 0, -1}, {1000, 3, 400, 3}, {0, 0, 0, -1}};
  for (const auto& c : cases) {
    const auto l = ReadNameListBlock(NameBlock(c.count, c.current, {"DV Video Encoder", "MJPEG"}));
    EXPECT_EQ(l.names.size(), c.names) << c.count;
    EXPECT_EQ(l.current, c.wantCurrent) << c.count << " " << c.current;
  }
  const auto l = ReadNameListBlock(NameBlock(2, 0, {"DV Video Encoder", std::string(64, 'x')}));
  EXPECT_EQ(l.names[0], "DV Video Encoder");
  EXPECT_EQ(l.names[1], std::string(64, 'x'));  // unterminated: ends at its field
  // A short block holds only what fits.
  auto shortBlock = NameBlock(400, 0, {"A", "B", "C"});
  // These 146 bytes hold two whole fields and 10 bytes of the third, which is dropped although its
  // name would fit.
  shortBlock.resize(8 + 64 * 2 + 10);
  EXPECT_EQ(ReadNameListBlock(shortBlock).names.size(), 2u);
  // Five bytes cannot even hold the two leading integers.
  EXPECT_TRUE(ReadNameListBlock(std::vector<uint8_t>(5, 0xFF)).names.empty());
}

// The block is exactly full: 8 + 74 * 1244 = 92064, so a stated 500 must come back as 74.
TEST(EngineLists, WmvProfilesCarryNameAndDescription) {
  std::vector<uint8_t> b(92064, 0);
  const int32_t count = 500, current = 1;  // more than the 74 entries of room
  std::memcpy(b.data(), &count, 4);
  std::memcpy(b.data() + 4, &current, 4);
  const std::string name = "Windows Media Video 8 for Broadband", text(1024, 'd');
  // Filling entry 1 rather than 0 also checks the 1244-byte stride. Within an entry the name
  // starts at byte 56 and the description at 184; neither text is given a terminator beyond the
  // zero fill.
  std::memcpy(b.data() + 8 + 1244 + 56, name.data(), name.size());
  std::memcpy(b.data() + 8 + 1244 + 184, text.data(), text.size());
  const auto l = ReadWmvProfileBlock(b);
  ASSERT_EQ(l.names.size(), 74u);
  EXPECT_EQ(l.current, 1);
  EXPECT_EQ(l.names[1], name);
  EXPECT_EQ(l.descriptions[1], text);
  const auto wmv = StreamProfileInfo(profWmv, l, 1, {}, -1, {}, -1);
  ASSERT_EQ(wmv.size(), 3u);
  EXPECT_EQ(wmv[0], "WMV");
  EXPECT_EQ(wmv[1], "Descrption : " + name);
  EngineNameList video, audio;
  video.names = {"DV Video Encoder"};
  audio.names = {"PCM", "MPEG Layer-3"};
  EXPECT_EQ(StreamProfileInfo(profAvi, l, 0, video, 0, audio, 1),
            (std::vector<std::string>{"AVI", "Video : DV Video Encoder", "Audio : MPEG Layer-3"}));
  // An index outside its list, 7 or -1, leaves the name blank but keeps the labelled line.
  EXPECT_EQ(StreamProfileInfo(profAvi, l, 0, video, 7, audio, -1),
            (std::vector<std::string>{"AVI", "Video : ", "Audio : "}));
}
