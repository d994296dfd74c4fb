// The web guide's answers: day blocks, marks lists and day lists, well-formed and broken, and
// text decoding against glibc's iconv program.
#include <gtest/gtest.h>

#include "vantra/testing.h"
#include "web/parsers.h"
#include "web/text.h"

using namespace vantra::guide::web;

namespace {

// Each field ends with "/", and this synopsis holds two slashes of its own. The parser joins its
// pieces without them, giving "Today'snews andmore", and takes the one-character "E" as the link.
const std::string kRecord1 =
    "G410011000020260314200000010000/x/0/1/0/Evening News/Dir/A/B/C/News/u.html/Today's/news and/more/E/";
// Fields may be blank or padded; " Movie " is expected back without its spaces.
const std::string kRecord2 = "G410011000020260314210000003000/x/1/0/0/Late Film/ / / / / Movie / /Plot/0/";

}  // namespace

TEST(WebParsers, DayBlockReadsFieldsAndContinuations) {
  DayBlock b;
  // A ParseError is true when parsing failed, so ASSERT_FALSE means success. The header
  // 202603140023 splits into date 20260314, count 002 and version 3.
  ASSERT_FALSE(ParseDayBlock("202603140023/" + kRecord1 + kRecord2, b));
  EXPECT_EQ(b.header.date, "20260314");
  EXPECT_EQ(b.header.count, 2);
  EXPECT_EQ(b.header.version, 3);
  ASSERT_EQ(b.records.size(), 2u);
  const auto& r = b.records[0];
  EXPECT_EQ(r.server_code, "G410011000020260314200000010000");
  EXPECT_FALSE(r.over_time);
  EXPECT_TRUE(r.record);
  EXPECT_EQ(r.title, "Evening News");
  EXPECT_EQ(r.cast3, "C");
  EXPECT_EQ(r.url, "u.html");
  EXPECT_EQ(r.synopsis, "Today'snews andmore");
  EXPECT_EQ(r.ec_link, "E");
  EXPECT_EQ(b.records[1].genre, "Movie");
  EXPECT_EQ(b.records[1].ec_link, "0");
  EXPECT_EQ(b.records[1].synopsis, "Plot");

  // Two extra "/" in a synopsis: the extra fields join it, the one-character field is the link.
  ASSERT_FALSE(ParseDayBlock("202603140011/" + std::string("C/x/0/0/0/T/d/1/2/3/g/u/one/two/three/Z/"), b));
  EXPECT_EQ(b.records[0].synopsis, "onetwothree");
  EXPECT_EQ(b.records[0].ec_link, "Z");

  // A single-programme block made for the mark paths reads back.
  ASSERT_FALSE(ParseDayBlock(MakeSingleGuideText("M410011000020260314200000010000", "Mine", "20260314"), b));
  // The block is reused from the parse before, so a size of 1 also shows that old records are
  // replaced and not added to.
  ASSERT_EQ(b.records.size(), 1u);
  EXPECT_EQ(b.records[0].title, "Mine");
  EXPECT_EQ(b.records[0].ec_link, "0");
  // A count of 000 with no records is valid, and it empties the block.
  ASSERT_FALSE(ParseDayBlock("202603140001/", b));
  EXPECT_TRUE(b.records.empty());
}

TEST(WebParsers, BrokenAnswersAreRefusedWhole) {
  const std::string body = kRecord1 + kRecord2;
  // Each case breaks one rule. The body has two records, so count 003 asks for one too many; 2023
  // had no 29 February; and "long synopsis" is longer than one character, so no field can serve as
  // the link.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"truncated", "202603140023/" + body.substr(0, body.size() - 5)},
      {"count above the records present", "202603140033/" + body},
      {"header without slash", "202603140023" + body},
      {"short date", "2026031023/"},
      {"non-digit count", "2026031400x3/" + body},
      {"impossible date", "202302290023/" + body},
      {"no EC link", "202603140011/C/x/0/0/0/T/d/1/2/3/g/u/long synopsis/"},
      {"field above the bound", "202603140011/C/x/0/0/0/" + std::string(5000, 't') + "/d/1/2/3/g/u/s/0/"},
      {"empty", ""},
  };
  for (const auto& [what, text] : cases) {
    DayBlock b;
    const ParseError e = ParseDayBlock(text, b);
    EXPECT_TRUE(e) << what;
    // Refused whole: in the truncated case the first record is intact, yet it is not kept either.
    EXPECT_TRUE(b.records.empty()) << what;
  }
  EXPECT_FALSE(IsGuideResponseOk(""));
  EXPECT_FALSE(IsGuideResponseOk("0/"));
  EXPECT_FALSE(IsGuideResponseOk("<html>Server Error in application</html>"));
  // "Error" counts only near the start of the answer; behind 40 spaces it is taken as ordinary
  // text.
  EXPECT_TRUE(IsGuideResponseOk(std::string(40, ' ') + "Error"));
}

TEST(WebParsers, MarksAndDayLists) {
  std::vector<MarkPair> marks;
  ASSERT_FALSE(ParseMarksList("2/G41001100002026031420000001000/33/M41001100002026031421000001000/-5/", marks));
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[1].attribute, -5);
  // In order: fewer pairs than counted, a count that is no number, a value with a trailing letter,
  // a huge count, an empty code, and a value beyond 32 bits. The list still holds two pairs on the
  // first pass, so a refusal must also clear it.
  for (const char* bad : {"3/A/1/B/2/", "x/A/1/", "1/A/1x/", "99999999/A/1/", "1//1/", "1/A/99999999999/"}) {
    EXPECT_TRUE(ParseMarksList(bad, marks)) << bad;
    EXPECT_TRUE(marks.empty()) << bad;
  }
  // To the parser an empty list is well-formed, although IsGuideResponseOk turns down the same
  // text.
  ASSERT_FALSE(ParseMarksList("0/", marks));
  EXPECT_TRUE(marks.empty());

  auto days = ParseDayList("/20260314/3/20260315/12/2026031/4/20260317/1/");
  // The valid pair for 20260317 after the short date is lost with it.
  ASSERT_EQ(days.size(), 2u);  // a 7-character date stops the reading
  EXPECT_EQ(days[1].version, 12);
  // Versions of one or two digits are read, as the 12 above; three digits are refused.
  EXPECT_EQ(ParseDayList("20260314/123/").size(), 0u);
  EXPECT_EQ(ParseDayList("20260314/a/").size(), 0u);
  std::string many;
  for (int i = 1; i <= 31; ++i) many += "202601" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "/1/";
  // Of 31 valid days the list keeps at most 28.
  EXPECT_EQ(ParseDayList(many).size(), 28u);

  // The base's trailing slash is not doubled, and the serial is percent-encoded so that its "&"
  // cannot start another parameter.
  EXPECT_EQ(MakeGuideDayUrl("http://127.0.0.1:8/", "20260314", "AB 1&x"),
            "http://127.0.0.1:8/update2/default.asp?date=20260314&version=0&id=AB%201%26x");
  EXPECT_EQ(MakePrerecordUrl("h", "S"), "h/update/prerecord.asp?hwserial=S");
  EXPECT_EQ(MakeProgramInformationUrl("h", "20260314"), "h/update/programInformation.asp?date=20260314");
}

TEST(WebText, CharsetsAndCp949AgainstIconvProgram) {
  const std::string korean_cp949 = "\xC7\xD1\xB1\xB9\xBE\xEE \xB4\xBA\xBD\xBA";
  const std::string utf8 = "\xED\x95\x9C\xEA\xB5\xAD";
  EXPECT_TRUE(IsValidUtf8(utf8));
  EXPECT_FALSE(IsValidUtf8(korean_cp949));
  // An overlong form of NUL, followed by an encoded surrogate (U+D800); UTF-8 forbids both.
  EXPECT_FALSE(IsValidUtf8("\xC0\x80"));
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));
  EXPECT_EQ(DecodeBody(utf8, ""), utf8);
  EXPECT_EQ(DecodeBody("caf\xE9", "ISO-8859-1"), "caf\xC3\xA9");
  // An unknown charset yields no value instead of undecoded bytes.
  EXPECT_FALSE(DecodeBody("x", "no-such-charset").has_value());
  // The parameter name matches in any case, the quotes are dropped and later parameters are cut
  // off.
  EXPECT_EQ(CharsetOf("text/plain; Charset=\"EUC-KR\"; x=1"), "EUC-KR");
  EXPECT_EQ(CharsetOf("text/plain"), "");
  // The checks above have already run; only the comparison with iconv is skipped.
  if (!vantra::testing::have_program("iconv")) GTEST_SKIP() << "iconv not installed";
  vantra::testing::TempDir dir;
  vantra::testing::write_file(dir / "in.txt", std::vector<uint8_t>(korean_cp949.begin(), korean_cp949.end()));
  std::string expected;
  ASSERT_EQ(vantra::testing::run("iconv -f CP949 -t UTF-8 " + vantra::testing::shell_quote((dir / "in.txt").string()),
                                 &expected),
            0);
  EXPECT_EQ(DecodeBody(korean_cp949, ""), expected);
}
