/*
 * Pins down conversion between UTF-8, UTF-16 and legacy code pages, and copying into fixed-size
 * fields. The plain UTF converters replace bad input with U+FFFD, whereas codepage_to_utf8 yields
 * no value and the Windows-style calls return 0 with an error set. Field sizes include the
 * terminator.
 */
#include <gtest/gtest.h>

#include "win/error.h"
#include "win/text.h"

using win::copy_field;

TEST(Text, Utf8Utf16RoundTripWithSupplementaryCharacters) {
  const std::string s = "A\xC3\xA9\xED\x95\x9C\xF0\x9F\x93\xBA";  // A, e-acute, Hangul, TV emoji
  const std::u16string w = win::utf8_to_utf16(s);
  // The last character lies above U+FFFF and so takes two units, the surrogate pair D83D DCFA.
  EXPECT_EQ(w, (std::u16string{u'A', 0x00E9, 0xD55C, 0xD83D, 0xDCFA}));
  EXPECT_EQ(win::utf16_to_utf8(w), s);
}

// Each bad byte gets its own replacement: C0 AF gives two, and so does the unfinished E2 82. The
// literal is split after \x80 because the b would otherwise be read as another hex digit.
TEST(Text, InvalidInputBecomesReplacementCharacter) {
  // Stray continuation byte, overlong "/", truncated sequence; lone surrogates.
  EXPECT_EQ(win::utf8_to_utf16("a\x80" "b\xC0\xAF" "c\xE2\x82"), (std::u16string{u'a', 0xFFFD, u'b', 0xFFFD, 0xFFFD, u'c', 0xFFFD, 0xFFFD}));
  EXPECT_EQ(win::utf16_to_utf8(std::u16string{u'x', 0xD800}), "x\xEF\xBF\xBD");
  EXPECT_EQ(win::utf16_to_utf8(std::u16string{0xDC00, u'y'}), "\xEF\xBF\xBDy");
}

TEST(Text, FixedFieldsAreCutAtCharacterBoundariesAndTerminated) {
  struct Case {
    std::u16string src;
    size_t field;
    std::u16string want;
  };
  const Case cases[] = {
      {u"abc", 8, u"abc"},
      {u"abcdef", 4, u"abc"},
      {std::u16string{u'a', u'b', 0xD83D, 0xDCFA}, 4, u"ab"},  // pair would be split: dropped whole
      {std::u16string{u'a', 0xD83D, 0xDCFA}, 4, std::u16string{u'a', 0xD83D, 0xDCFA}},
      {u"abc", 1, u""},
  };
  for (const auto& c : cases) {
    // One unit longer than the largest field, 8, so the # just past each field can show an
    // overrun.
    char16_t field[9];
    std::fill(std::begin(field), std::end(field), u'#');
    const size_t n = copy_field(field, c.field, std::u16string_view(c.src));
    EXPECT_EQ(std::u16string(field, n), c.want);
    EXPECT_EQ(field[n], 0);
    EXPECT_EQ(field[c.field], u'#') << "wrote past the field";
  }
  char narrow[5];
  // Five bytes hold four of text plus the terminator: 2 + 3 is too many, while 1 + 3 below fits
  // exactly.
  EXPECT_EQ(copy_field(narrow, "ab\xED\x95\x9C"), 2u);  // Hangul (3 bytes) does not fit after "ab"
  EXPECT_STREQ(narrow, "ab");
  EXPECT_EQ(copy_field(narrow, "a\xED\x95\x9C"), 4u);
  EXPECT_EQ(std::string(narrow), "a\xED\x95\x9C");
  char16_t wide[3];
  // The emoji fills two units and the terminator the third, so x is dropped.
  EXPECT_EQ(copy_field(wide, "\xF0\x9F\x93\xBAx"), 2u);
  EXPECT_EQ(win::field_view(wide, 3).size(), 2u);
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  // A field with no terminator is read up to its given size and no further.
  EXPECT_EQ(win::field_view(unterminated, 4), "abcd");
}

TEST(Text, LegacyCodePagesConvertAtTheEdge) {
  const std::string cp949 = "\xC7\xD1\xB1\xB9";  // "Korea" in Hangul, CP949
  const auto utf8 = win::codepage_to_utf8(949, cp949);
  ASSERT_TRUE(utf8);
  EXPECT_EQ(*utf8, "\xED\x95\x9C\xEA\xB5\xAD");
  EXPECT_EQ(win::utf8_to_codepage(949, *utf8), cp949);
  EXPECT_FALSE(win::codepage_to_utf8(949, "\xC7"));  // truncated double-byte character
  EXPECT_EQ(win::codepage_to_utf8(1252, "caf\xE9"), "caf\xC3\xA9");
}

TEST(Text, MultiByteConversionsFollowTheOriginalSizeRules) {
  const char* text = "\xED\x95\x9C" "a";
  // A null buffer of size 0 asks for the length needed, and -1 means the text ends at its
  // terminator, which is then counted. CP_ACP reads the text as UTF-8 here.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0), 3);  // two characters + terminator
  WCHAR small[2];
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, small, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  WCHAR out[3];
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, out, 3), 3);
  EXPECT_EQ(out[0], 0xD55C);
  EXPECT_EQ(out[2], 0);
  char back[8];
  // Two bytes for the Hangul character, one for a and one for the terminator make 4.
  ASSERT_EQ(WideCharToMultiByte(949, 0, out, -1, back, 8, nullptr, nullptr), 4);
  EXPECT_STREQ(back, "\xC7\xD1" "a");
  const WCHAR snowman[] = {0x0E01, 0};  // Thai: not in CP949
  BOOL used = FALSE;
  ASSERT_EQ(WideCharToMultiByte(949, 0, snowman, -1, back, 8, "?", &used), 2);
  EXPECT_STREQ(back, "?");
  EXPECT_TRUE(used);
  // With this flag a bad byte fails the whole call instead of being replaced.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, out, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}
