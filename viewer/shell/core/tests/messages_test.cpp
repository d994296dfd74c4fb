// Reading other programs' messages.
#include <gtest/gtest.h>

#include <fstream>

#include "shell/messages.h"
#include "vantra/testing.h"

using namespace vantra::shell;

// Checks how text and queries from outside are turned into values: raw bytes are cut to a string,
// a seven-character text is split into input, channel code and position, a file name is checked,
// and a state query gets a pair of numbers. Malformed input gives an empty result.
TEST(Messages, CopyDataIsReadByItsLengthOnly) {
  const char unterminated[] = {'A', '0', '0', '0', '7', '0', '1', 'X', 'Y'};
  EXPECT_EQ(CopyDataText(unterminated, 7), "A000701");
  // The text also ends at the first zero byte, even when the length given reaches past it.
  EXPECT_EQ(CopyDataText("AB\0CD", 5), "AB");
  EXPECT_EQ(CopyDataText(nullptr, 10), "");
  EXPECT_EQ(CopyDataText("abc", 0), "");
}

TEST(Messages, ProgramViewTexts) {
  // One letter, four digits of code, two of position: "A500702" is input 3, code 5007, position 2.
  // Position 00 becomes 1, an unknown letter gives input 0, and a sign is refused like a letter.
  const struct {
    const char* text;
    bool ok;
    int input;
    int32_t code;
    int position;
  } cases[] = {{"A000701", true, 3, 7, 1},   {"A500702", true, 3, 5007, 2}, {"C201100", true, 2, 2011, 1},
               {"X500799", true, 0, 5007, 99}, {"A5007", false, 0, 0, 0},   {"A50x702", false, 0, 0, 0},
               {"", false, 0, 0, 0},          {"A-00701", false, 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseProgramView(c.text);
    ASSERT_EQ(v.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(v->input, c.input);
    EXPECT_EQ(v->code, c.code);
    EXPECT_EQ(v->position, c.position);
  }
}

TEST(Messages, HandedFilesMustBeExistingRegularFilesWithinTheNameLimit) {
  vantra::testing::TempHome home;
  const auto file = home.path() / "a.tp";
  std::ofstream(file) << "x";
  // A false result means the file is accepted; the calls below are refusals.
  EXPECT_FALSE(CheckCommandFile(file.string()));
  EXPECT_TRUE(CheckCommandFile(home.path().string()));            // a folder
  EXPECT_TRUE(CheckCommandFile((home.path() / "none.tp").string()));
  EXPECT_TRUE(CheckCommandFile("/" + std::string(300, 'a')));
  EXPECT_TRUE(CheckCommandFile(""));
}

TEST(Messages, RemoteStateReplies) {
  RemoteState s;
  s.liveTuner = true;
  s.displayChannel = 5007;
  s.volume = 15;
  s.stopped = false;
  using R = std::pair<int32_t, int32_t>;
  EXPECT_EQ(RemoteStateReply(0, 0, s), (R{0, 1}));
  EXPECT_FALSE(RemoteStateReply(0, 1, s));
  EXPECT_EQ(RemoteStateReply(1, 1, s), (R{0, 5007}));
  EXPECT_EQ(RemoteStateReply(2, 0, s), (R{0, 15}));
  // With second argument 1 the reply is one below the stored volume: 15 gives 14.
  EXPECT_EQ(RemoteStateReply(2, 1, s), (R{0, 14}));
  EXPECT_EQ(RemoteStateReply(3, 3, s), (R{1, 1}));
  s.recording = true;
  EXPECT_EQ(RemoteStateReply(1, 0, s), (R{1, 5007}));
  EXPECT_EQ(RemoteStateReply(4, 4, s), (R{0, 1}));
  EXPECT_FALSE(RemoteStateReply(5, 0, s));
}
