// Toolkit helpers: colours, date-time values, fonts through fontconfig, and the locale's
// texts against Python's strftime/strptime under the same glibc locales.
#include <QFontDatabase>
#include <QRawFont>
#include <sstream>

#include "gui/vcl.h"
#include "gui_fixture.h"

namespace gui::test {
namespace {

TEST(Vcl, ColoursAreBgr) {
  // The lowest byte is red: 0x00102030 gives red 0x30, green 0x20 and blue 0x10. The line below
  // goes the other way, with red 0x21 ending up lowest.
  EXPECT_EQ(to_qcolor(0x00102030), QColor(0x30, 0x20, 0x10));
  EXPECT_EQ(from_qcolor(QColor(0x21, 0x00, 0x10)), 0x100021u);
  // A fixed colour is put in for the length of the test, so the result does not depend on the
  // desktop's theme.
  win::Seam<TColor(SystemColor)>::Scoped face(system_colors(), [](SystemColor) -> TColor { return 0x123456; });
  EXPECT_EQ(system_color(SystemColor::BtnFace), 0x123456u);
}

TEST(Vcl, DateTimeIsDaysSince18991230) {
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDate(1900, 1, 1), 2.0);
  EXPECT_EQ(EncodeDate(2026, 1, 1), 46023.0);
  EXPECT_EQ(EncodeDate(1899, 12, 29), -1.0);
  // The last millisecond of a leap day shows up rounding errors: a slight excess would carry into
  // 1 March.
  const TDateTime v = EncodeDate(2024, 2, 29) + EncodeTime(23, 59, 59, 999);
  const SYSTEMTIME st = from_datetime(v);
  EXPECT_EQ(st.wYear, 2024);
  EXPECT_EQ(st.wMonth, 2);
  EXPECT_EQ(st.wDay, 29);
  EXPECT_EQ(st.wHour, 23);
  EXPECT_EQ(st.wMinute, 59);
  EXPECT_EQ(st.wSecond, 59);
  EXPECT_EQ(st.wMilliseconds, 999);
  EXPECT_EQ(st.wDayOfWeek, 4);  // a Thursday
  // The two weekday counts differ by one: SYSTEMTIME starts with Sunday as 0, DayOfWeek with
  // Sunday as 1.
  EXPECT_EQ(DayOfWeek(v), 5);
  EXPECT_EQ(to_datetime(st), v);
  // Before the epoch the fraction still counts forward within the day: -1.25 is 1899-12-29 06:00.
  const SYSTEMTIME early = from_datetime(-1.25);
  EXPECT_EQ(early.wDay, 29);
  EXPECT_EQ(early.wHour, 6);
}

TEST(Vcl, LocaleTextsMatchPythonAndReadBack) {
  if (!vantra::testing::have_program("python3")) GTEST_SKIP() << "python3 missing";
  struct Case {
    int y, mo, d, h, mi, s;
  };
  // The cases cover the hour after midnight with single digits, an afternoon at the end of a year,
  // a leap day, and the hour after noon, where AM turns to PM.
  const Case cases[] = {{2026, 1, 4, 0, 5, 9}, {2025, 12, 31, 13, 45, 0}, {2024, 2, 29, 23, 59, 59}, {1999, 7, 10, 12, 0, 1}};
  for (const char* name : {"en_US.UTF-8", "de_DE.UTF-8", "ko_KR.UTF-8"}) {
    SCOPED_TRACE(name);
    LocaleFormat f(name);
    // Only tests whether the locale is installed. A missing one ends the whole test, including the
    // locales still to come.
    if (!newlocale(LC_ALL_MASK, name, nullptr)) GTEST_SKIP() << name << " not installed (locales-all)";
    std::ostringstream script;
    script << "import locale, time\nlocale.setlocale(locale.LC_ALL, '" << name << "')\n"
           << "print(locale.nl_langinfo(locale.AM_STR)); print(locale.nl_langinfo(locale.PM_STR))\n"
           << "print('|'.join(locale.nl_langinfo(getattr(locale, 'ABDAY_%d' % i)) for i in range(1, 8)))\n";
    // The weekday passed in is a dummy 0. Going through mktime and localtime fills in the real
    // one, in case a locale's format prints it; TZ=UTC on the command line keeps the time from
    // shifting.
    for (const Case& c : cases)
      script << "t = time.struct_time((" << c.y << "," << c.mo << "," << c.d << "," << c.h << "," << c.mi << ","
             << c.s << ",0,1,-1))\nt = time.localtime(time.mktime(t))\n"
             << "print(time.strftime('%x', t)); print(time.strftime('%X', t))\n";
    vantra::testing::TempDir dir;
    const auto py = dir / "ref.py";
    const std::string text = script.str();
    vantra::testing::write_file(py, std::vector<uint8_t>(text.begin(), text.end()));
    std::string out;
    ASSERT_EQ(vantra::testing::run("TZ=UTC python3 " + vantra::testing::shell_quote(py.string()), &out), 0);
    // The lines are read in the order the script prints them: AM text, PM text, the seven day
    // names on one line, then a date and a time for each case. Changing one side means changing
    // the other.
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(f.TimeAMString(), line);
    std::getline(lines, line);
    EXPECT_EQ(f.TimePMString(), line);
    std::getline(lines, line);
    std::string days;
    // ABDAY_1 is Sunday, so ShortDayName must count from Sunday as 1 as well.
    for (int i = 1; i <= 7; ++i) days += (i > 1 ? "|" : "") + f.ShortDayName(i);
    EXPECT_EQ(days, line);
    for (const Case& c : cases) {
      const TDateTime v = EncodeDate(c.y, c.mo, c.d) + EncodeTime(c.h, c.mi, c.s);
      std::getline(lines, line);
      EXPECT_EQ(f.ShortDate(v), line);
      std::getline(lines, line);
      EXPECT_EQ(f.LongTime(v), line);
      // Our parser reads back what we wrote (short dates keep two-digit years in some locales).
      const auto back = f.ParseDateTime(f.DateTime(v));
      ASSERT_TRUE(back.has_value()) << f.DateTime(v);
      // Date-times are fractions of a day, so 0.5 / 86400 allows half a second of rounding.
      EXPECT_NEAR(*back, v, 0.5 / 86400) << f.DateTime(v);
      EXPECT_EQ(f.ParseTime(f.LongTime(v)).value_or(-1), EncodeTime(c.h, c.mi, c.s));
    }
    // Python's strptime reads our text as the same time.
    const TDateTime v = EncodeDate(2025, 12, 31) + EncodeTime(13, 45, 7);
    std::ostringstream check;
    check << "import locale, time\nlocale.setlocale(locale.LC_ALL, '" << name << "')\n"
          << "s = bytes.fromhex('";
    // Writing the bytes as hex keeps quotes and non-ASCII letters out of the Python source. Values
    // below 16 get a leading zero because fromhex needs two digits for each byte.
    for (unsigned char ch : f.DateTime(v)) check << std::hex << (ch < 16 ? "0" : "") << static_cast<int>(ch);
    // Python's own %x pattern misses some locales' dates; then it is given glibc's formats.
    check << "').decode()\ntry:\n  t = time.strptime(s, '%x %X')\nexcept ValueError:\n"
          << "  t = time.strptime(s, locale.nl_langinfo(locale.D_FMT) + ' ' + locale.nl_langinfo(locale.T_FMT))\nprint(t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)\n";
    const std::string text2 = check.str();
    vantra::testing::write_file(py, std::vector<uint8_t>(text2.begin(), text2.end()));
    out.clear();
    ASSERT_EQ(vantra::testing::run("python3 " + vantra::testing::shell_quote(py.string()), &out), 0);
    EXPECT_EQ(out, "2025 12 31 13 45 7\n");
  }
  EXPECT_FALSE(LocaleFormat("C").ParseDate("not a date").has_value());
}

using FontTest = GuiTest;

TEST_F(FontTest, FacesByNameAndCharacterSet) {
  if (QFontDatabase::families().contains("Liberation Sans")) {
    EXPECT_EQ(font_family("Arial"), "Liberation Sans");
    EXPECT_EQ(font_family("Times New Roman"), "Liberation Serif");
  }
  const QFont hangul = make_font("Arial", HANGUL_CHARSET, 12);
  const QRawFont raw = QRawFont::fromFont(hangul);
  // A glyph for this Hangul syllable can be demanded only where some Korean font is installed.
  if (!QFontDatabase::families(QFontDatabase::Korean).isEmpty()) {
    EXPECT_TRUE(raw.supportsCharacter(QChar(0xD55C))) << hangul.family().toStdString();
  }
  // A negative size is a height in pixels and a positive one is in points: -13 gives 13 pixels, 9
  // gives 9 points.
  EXPECT_EQ(make_font("Arial", ANSI_CHARSET, -13).pixelSize(), 13);
  EXPECT_EQ(make_font("Arial", ANSI_CHARSET, 9).pointSize(), 9);
}

}  // namespace
}  // namespace gui::test
