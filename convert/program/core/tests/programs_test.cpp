// The programme choice: which list is shown, what it keeps, the buttons' layout and captions,
// the panel, and clicks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cvtprogram/programs.h"

using namespace cvtprogram;

namespace {

// Builds a list record at its full 260 bytes, because Fill treats a shorter one as empty. The
// numbers start at byte 4, after the 32-bit count, two bytes each.
std::vector<uint8_t> ProgramList(const std::vector<uint16_t>& numbers) {
  std::vector<uint8_t> list(260, 0);
  const uint32_t count = static_cast<uint32_t>(numbers.size());
  std::memcpy(list.data(), &count, 4);
  for (size_t i = 0; i < numbers.size(); ++i) std::memcpy(list.data() + 4 + 2 * i, &numbers[i], 2);
  return list;
}

struct Entry {
  const char* name;
  uint16_t major, minor, program;
  uint8_t serviceType;
};

// Lays entries out at the offsets Fill reads, 122 bytes apart after the count. The block has room
// for the maximum of 100 entries, which end at 4 + 122 * 100 = 12204.
std::vector<uint8_t> ChannelBlock(const std::vector<Entry>& entries) {
  std::vector<uint8_t> block(12252, 0);
  const uint32_t count = static_cast<uint32_t>(entries.size());
  std::memcpy(block.data(), &count, 4);
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* e = block.data() + 4 + 122 * i;
    // At most 39 characters are copied into the zeroed 40-byte field, so the name stays
    // terminated.
    std::strncpy(reinterpret_cast<char*>(e), entries[i].name, 39);
    std::memcpy(e + 40, &entries[i].major, 2);
    std::memcpy(e + 42, &entries[i].minor, 2);
    std::memcpy(e + 44, &entries[i].program, 2);
    e[47] = entries[i].serviceType;
  }
  return block;
}

// Every entry passes the filter and is enabled: the minor number is 1, the major number stays
// small and type 17 is not among the disabled ones. Programme numbers start at 100, so an index
// can be told from a number.
std::vector<Entry> Channels(int n) {
  std::vector<Entry> v;
  for (int i = 0; i < n; ++i) v.push_back({"ch", uint16_t(i + 1), 1, uint16_t(100 + i), 17});
  return v;
}

}  // namespace

// An empty channel block and more than one listed number make Fill use the list. The five buttons
// left are 135 / 6 = 22 apart, less an offset of 8, which gives 14, 36 and so on.
TEST(ProgramChoice, ProgrammeListWithoutChannelTable) {
  const auto list = ProgramList({10, 0, 20, 30, 40, 50});
  const auto block = ChannelBlock({});
  ProgramChoice c;
  c.Fill(list.data(), list.size(), block.data(), block.size());
  EXPECT_FALSE(c.ShowsChannels());
  ASSERT_EQ(c.Count(), 5u);  // the zero number is dropped
  EXPECT_TRUE(c.WantsWindow());
  EXPECT_EQ(c.ProgramNumber(1), 20u);
  // An index past the end gives 0 and is no error.
  EXPECT_EQ(c.ProgramNumber(5), 0u);
  const auto buttons = c.Buttons();
  const int tops[] = {14, 36, 58, 80, 102};
  for (size_t i = 0; i < buttons.size(); ++i) {
    EXPECT_EQ(buttons[i].caption, "program-" + std::to_string(i + 1));
    EXPECT_EQ(buttons[i].left, 20);
    EXPECT_EQ(buttons[i].top, tops[i]);
  }
  EXPECT_EQ(c.Panel().picture, "img_program_option_back1");
  EXPECT_EQ(c.Panel().heightFactor, 1);
}

// The block wins over the four listed numbers. Of its seven entries three are dropped, for a zero
// minor number, major number 999 and programme number 0xFFFF. Radio, Data and Six stay, but their
// types 18, 3 and 26 disable the buttons.
TEST(ProgramChoice, ChannelTableKeepsTheSelectableEntries) {
  const auto list = ProgramList({1, 2, 3, 4});
  const auto block = ChannelBlock({{"One", 1, 1, 101, 17},
                                   {"NoMinor", 2, 0, 102, 17},
                                   {"Major999", 999, 1, 103, 17},
                                   {"NoNumber", 3, 1, 0xFFFF, 17},
                                   {"Radio", 4, 1, 105, 18},
                                   {"Data", 5, 1, 106, 3},
                                   {"Six", 6, 1, 107, 26}});
  ProgramChoice c;
  c.Fill(list.data(), list.size(), block.data(), block.size());
  EXPECT_TRUE(c.ShowsChannels());
  ASSERT_EQ(c.Count(), 4u);
  const auto buttons = c.Buttons();
  EXPECT_EQ(buttons[0].caption, "One");
  EXPECT_TRUE(buttons[0].enabled);
  EXPECT_EQ(buttons[1].caption, "Radio");
  for (size_t i = 1; i < 4; ++i) EXPECT_FALSE(buttons[i].enabled) << buttons[i].caption;
  EXPECT_EQ(c.ProgramNumber(3), 107u);

  // Only entries without a minor number: nothing to offer, even with a programme list.
  const auto none = ChannelBlock({{"A", 1, 0, 1, 17}, {"B", 2, 0, 2, 17}});
  // Reuses the same object, so this also checks that Fill leaves nothing behind from the earlier
  // call.
  c.Fill(list.data(), list.size(), none.data(), none.size());
  EXPECT_EQ(c.Count(), 0u);
  EXPECT_FALSE(c.WantsWindow());
  EXPECT_TRUE(c.Buttons().empty());

  // One programme: no window.
  const auto one = ProgramList({7});
  const auto empty = ChannelBlock({});
  c.Fill(one.data(), one.size(), empty.data(), empty.size());
  EXPECT_FALSE(c.WantsWindow());
  // Short buffers count as empty.
  c.Fill(list.data(), 100, block.data(), 3);
  EXPECT_EQ(c.Count(), 0u);
}

// The counts sit on both sides of the limits at 6 and 12. The spacing is 135 / 7 = 19 for 6
// buttons, 270 / 8 = 33 for 7 and 270 / 13 = 20 from 12 on.
TEST(ProgramChoice, PanelsAndLayoutFollowTheCount) {
  const auto list = ProgramList({});
  struct Case {
    int n;
    const char* picture;
    int width, heightFactor, spacing;
  } cases[] = {{6, "img_program_option_back1", 187, 1, 19},
               {7, "img_program_option_back2", 187, 2, 33},
               {12, "img_program_option_back2", 187, 2, 20},
               {13, "img_program_option_back4", 364, 2, 20},
               {100, "img_program_option_back4", 364, 2, 20}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.n);
    const auto block = ChannelBlock(Channels(k.n));
    ProgramChoice c;
    c.Fill(list.data(), list.size(), block.data(), block.size());
    ASSERT_EQ(c.Count(), size_t(k.n));
    EXPECT_EQ(c.Panel().picture, k.picture);
    EXPECT_EQ(c.Panel().width, k.width);
    EXPECT_EQ(c.Panel().heightFactor, k.heightFactor);
    const auto b = c.Buttons();
    EXPECT_EQ(b[0].top, k.spacing - 8);
    if (k.n > 12) {
      EXPECT_EQ(b[12].left, 172);
      // The second column starts again at the top: 20 * (12 - 11) - 8 = 12.
      EXPECT_EQ(b[12].top, 12);
    }
  }
}

// With several buttons checked the lowest index wins. A refused click, with nothing checked or a
// position beyond the last button, keeps the earlier selection; only a new Fill returns it to 0.
TEST(ProgramChoice, ClickTakesTheFirstCheckedButton) {
  const auto list = ProgramList({});
  const auto block = ChannelBlock(Channels(3));
  ProgramChoice c;
  c.Fill(list.data(), list.size(), block.data(), block.size());
  EXPECT_EQ(c.Selected(), 0u);
  EXPECT_TRUE(c.Click({false, true, true}));
  EXPECT_EQ(c.Selected(), 1u);
  EXPECT_EQ(c.ProgramNumber(c.Selected()), 101u);
  EXPECT_FALSE(c.Click({false, false, false}));
  EXPECT_EQ(c.Selected(), 1u);
  EXPECT_FALSE(c.Click({false, false, false, true}));  // no such button
  c.Fill(list.data(), list.size(), block.data(), block.size());
  EXPECT_EQ(c.Selected(), 0u);
}
