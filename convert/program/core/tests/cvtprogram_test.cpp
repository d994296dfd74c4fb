// The converter program's binding against the real library, and its name and text rules.
#include <gtest/gtest.h>

#include <set>

#include "converter/converter.h"
#include "cvtprogram/icvt.h"
#include "cvtprogram/names.h"
#include "vantra/testing.h"

namespace vt = vantra::testing;
using namespace cvtprogram;

// Activation from an empty folder must fail with 3 and leave the object inactive. The rest needs a
// real library and is compiled only when CONVERTER_FOLDER is defined.
TEST(ConverterBinding, ActivatesTheLibraryFromItsFolder) {
  vt::TempHome home;
  vt::TempDir empty;
  ICvt missing;
  EXPECT_EQ(missing.Activate(empty.path()), 3);
  EXPECT_FALSE(missing.Active());
#ifdef CONVERTER_FOLDER
  ICvt cvt;
  ASSERT_EQ(cvt.Activate(CONVERTER_FOLDER), 0);
  uint32_t status = 0;
  EXPECT_EQ(cvt.GetInfo(converter::kInfoStatus, &status), 0);
  EXPECT_EQ(status, converter::STATUS_IDLE);
  // An id the library does not know leaves the variable alone.
  uint32_t untouched = 1234;
  EXPECT_EQ(cvt.GetInfo(0x6FF, &untouched), 0);
  EXPECT_EQ(untouched, 1234u);
  EXPECT_EQ(cvt.SetInfo(converter::kInfoBitRate, 6'000'000), 0);
  EXPECT_EQ(cvt.GetInfo(converter::kInfoBitRate, &status), 0);
  EXPECT_EQ(status, 6'000'000u);
  // The name travels as a pointer to its character pointer; the library keeps a copy.
  {
    std::string name = "/rec/out.mpg";
    EXPECT_EQ(cvt.SetFile(converter::kInfoOutputName, name), 0);
    name.assign(name.size(), 'x');
  }
  // Without an input there is nothing to convert: error 6, and the converter stays idle.
  EXPECT_EQ(cvt.Start(), converter::kErrInput);
  // After the failed Start the return value of GetInfo repeats the input error, while the status
  // it delivers is still idle. A caller must not take a non-zero return to mean that the variable
  // was left unset.
  EXPECT_EQ(cvt.GetInfo(converter::kInfoStatus, &status), converter::kErrInput);
  EXPECT_EQ(status, converter::STATUS_IDLE);
  EXPECT_EQ(cvt.Stop(1), 0);
  cvt.Close();
  EXPECT_FALSE(cvt.Active());
#endif
}

TEST(ConverterNames, FormatsAndExtensions) {
  // The position in the window's list is not the type number: the first format is type 4, and the
  // next four are shifted down by one. A position past the end gives -1.
  const int32_t types[] = {4, 0, 1, 2, 3, 5};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ConversionTypeOfFormat(i), types[i]);
  EXPECT_EQ(ConversionTypeOfFormat(6), -1);
  EXPECT_EQ(FormatExtension(2, false), ".avi");
  EXPECT_EQ(FormatExtension(4, false), ".avi");
  EXPECT_EQ(FormatExtension(4, true), ".mpg");
  EXPECT_EQ(FormatExtension(0, false), ".mpg");
  EXPECT_EQ(FormatExtension(3, false), ".mpg");
  // An accepted extension is kept as typed, in upper case or even when it differs from the wanted
  // one. A missing extension is added, and .tp is replaced, which keeps the output from taking the
  // input's name.
  struct Case {
    const char* chosen;
    const char* expected;
  } cases[] = {{"/rec/a", "/rec/a.mpg"}, {"/rec/a.MPG", "/rec/a.MPG"}, {"/rec/a.avi", "/rec/a.avi"},
               {"/rec/a.tp", "/rec/a.mpg"}};
  for (const Case& c : cases) EXPECT_EQ(ChosenOutputName(c.chosen, ".mpg"), c.expected) << c.chosen;
}

TEST(ConverterNames, ShortenedPaths) {
  EXPECT_EQ(ShortenPath("/rec/news.tp"), "/rec/news.tp");
  // This path has 39 characters and comes back whole. The two longer ones below have 47 and 45 and
  // keep only their first folder and the file name; a relative path gets no leading slash.
  const std::string forty = "/media/recordings/2026/december/news.tp";
  ASSERT_LE(forty.size(), 40u);
  EXPECT_EQ(ShortenPath(forty), forty);
  EXPECT_EQ(ShortenPath("/media/recordings/2026/december/evening/news.tp"), "/media/.../news.tp");
  EXPECT_EQ(ShortenPath("recordings/2026/december/evening/late/news.tp"), "recordings/.../news.tp");
}

// The plain name is tried first, then the suffixes 0 to 99. With all of them taken the result is
// empty, as it is for an empty input, so callers have to handle an empty name.
TEST(ConverterNames, OutputNamesNeverOverwrite) {
  std::set<std::string> existing;
  auto exists = [&](const std::string& n) { return existing.count(n) > 0; };
  EXPECT_EQ(MakeOutputName("", ".mpg", exists), "");
  EXPECT_EQ(MakeOutputName("/rec/news.tp", ".mpg", exists), "/rec/news.mpg");
  existing.insert("/rec/news.mpg");
  EXPECT_EQ(MakeOutputName("/rec/news.tp", ".mpg", exists), "/rec/news0.mpg");
  // Takes the suffixes 0 to 98, which leaves 99 as the last free one.
  for (int n = 0; n < 99; ++n) existing.insert("/rec/news" + std::to_string(n) + ".mpg");
  EXPECT_EQ(MakeOutputName("/rec/news.tp", ".mpg", exists), "/rec/news99.mpg");
  existing.insert("/rec/news99.mpg");
  EXPECT_EQ(MakeOutputName("/rec/news.tp", ".mpg", exists), "");
}

// Speed comes in thousandths, so 1234 reads 1.23, and the remaining time in seconds, so 125 is 2 *
// 60 + 5.
TEST(ConverterNames, ProgressTextsAndMessages) {
  EXPECT_EQ(PercentText(42), "(42%)");
  EXPECT_EQ(SpeedText(1234), "(1.23x)");
  EXPECT_EQ(SpeedText(2000), "(2.00x)");
  EXPECT_EQ(RemainingText(125), "(02m05s)");
  EXPECT_EQ(RemainingText(0), "(00m00s)");
  struct Case {
    // 64 bits wide because codes such as 0xC0010004 do not fit a positive 32-bit integer.
    int64_t result;
    int message;
  } cases[] = {{8, 700}, {9, 701}, {0xC0010004, 705}, {0xC0020002, 713}, {14, 718}, {6, 718}};
  for (const Case& c : cases) EXPECT_EQ(StartResultMessage(c.result), c.message) << c.result;
  EXPECT_EQ(FailedConversionMessage(9), 701);
  EXPECT_EQ(FailedConversionMessage(6), 718);
}
