// The scan step's check against ffprobe: the programmes ffprobe lists for a real capture, and
// which stored channels agree with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "rundemo/picture.h"
#include "rundemo/record_steps.h"
#include "rundemo/scan_step.h"
#include "vantra/testing.h"

using namespace vantra::rundemo;

// Takes the first capture's programmes from a live ffprobe run and writes the second by hand, so
// that small stored lists can bring out each verdict of CompareWithCaptures.
TEST(ScanCheck, StoredChannelsAgainstFfprobesProgrammesOfACapture) {
  const auto file = vantra::testing::testdata("broadcast/dvb-mpeg2-two-programmes.ts");
  const Programmes two =
      ParseFlatPrograms(CommandOutput("ffprobe -v error -show_programs -of flat " + ShellQuote(file.string())));
  // Stops the test on a mismatch, because the cases below are built on these numbers: programme 1
  // carries PID 0x21, programme 2 carries 0x22.
  ASSERT_EQ(two, (Programmes{{1, {0x21}}, {2, {0x22}}}));
  // The PIDs stand in rising order here while the first case stores 0x101 before 0x100, so that
  // case also shows that their order must not matter.
  const Programmes other{{7, {0x100, 0x101}}};
  struct Case {
    const char* what;
    std::vector<StoredProgramme> stored;
    // An empty text means agreement, and any other is the exact message. "no PIDs named" passes
    // without programme 1, so one stored programme is enough for a capture.
    std::string want;
  } const cases[] = {
      {"both captures", {{5012, 1, {0x21}, ""}, {5012, 2, {0x22}, ""}, {5006, 7, {0x101, 0x100}, ""}}, ""},
      {"no PIDs named", {{5012, 2, {}, ""}, {5006, 7, {}, ""}}, ""},
      {"other PIDs", {{5012, 1, {0x21, 0x30}, ""}, {5006, 7, {}, ""}}, "channel 5012 programme 1 has other PIDs than ffprobe lists"},
      {"unknown programme", {{5012, 9, {}, ""}, {5006, 7, {}, ""}}, "channel 5012 programme 9 is no programme of the captures"},
      {"a capture left out", {{5012, 1, {0x21}, ""}}, "no programme of capture 2 was stored"},
  };
  // The list's order sets the number in the message: `other` is second, hence "capture 2".
  for (const auto& c : cases) EXPECT_EQ(CompareWithCaptures(c.stored, {two, other}), c.want) << c.what;
}

// The captures a board's scenario plays, for the checks against ffprobe and ffmpeg: the default
// plan's digital carriers' files, each once; its analog carriers, whose pictures are made and
// not played, give none.
TEST(ScanCheck, TheDefaultPlansCapturesAreItsDigitalCarriersFiles) {
  vantra::testing::TempDir dir;
  const auto board = dir.path() / "one.board";
  // The unnamed stream closes at the end of this statement, so the file is complete before
  // BoardCaptures reads it.
  std::ofstream(board) << "[board]\nname = one\nscenario = default\n";
  std::string why;
  const auto captures = BoardCaptures(board, &why);
  EXPECT_EQ(why, "");
  // With an empty list the checks below would pass without testing anything.
  ASSERT_FALSE(captures.empty());
  for (const auto& c : captures) EXPECT_TRUE(std::filesystem::is_regular_file(c)) << c;
  // adjacent_find compares neighbours only, so the copy is sorted to bring equal paths together.
  auto names = captures;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a capture listed twice";
}

// A T-DMB board's scan is checked against the labels dablin reads from the ensembles its plan
// plays, and its live picture against the video service's encoded pictures beside them.
TEST(ScanCheck, TdmbServicesAgainstTheLabelsDablinReads) {
  // Colour escapes surround each label, and a short form follows in brackets. The audio service
  // line names 0xC221 without a label.
  const std::string log =
      "FICDecoder: SId 0xC221: audio service (SubChId  5, DAB , primary)\n"
      "FICDecoder: SId 0xC111: programme service label '\x1b[32mVIDEO ONE\x1b[0m' ('\x1b[32mVIDEO ON\x1b[0m')\n"
      "FICDecoder: SId 0xC221: programme service label '\x1b[32mRADIO ONE\x1b[0m' ('\x1b[32mRADIO ON\x1b[0m')\n";
  const std::map<int, std::string> labels = ParseEnsembleLabels(log);
  ASSERT_EQ(labels, (std::map<int, std::string>{{0xC111, "VIDEO ONE"}, {0xC221, "RADIO ONE"}}));
  struct Case {
    const char* what;
    std::vector<StoredProgramme> stored;
    // The cases also settle that trailing spaces do not count and that a service may be stored on
    // two channels.
    std::string want;
  } const cases[] = {
      {"both, padded", {{5004, 1, {1}, "VIDEO ONE       "}, {5004, 2, {5}, "RADIO ONE"}}, ""},
      {"on two carriers", {{5004, 1, {}, "VIDEO ONE"}, {5005, 2, {}, "RADIO ONE"}, {5005, 1, {}, "VIDEO ONE"}}, ""},
      {"unknown", {{5004, 1, {}, "VIDEO ONE"}, {5004, 2, {}, "RADIO TWO"}},
       "channel 5004 service \"RADIO TWO\" is no service of the ensembles"},
      {"one left out", {{5004, 1, {}, "VIDEO ONE"}}, "service \"RADIO ONE\" of the ensembles was not stored"},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareWithEnsembles(c.stored, {labels}), c.want) << c.what;

  vantra::testing::TempDir dir;
  const auto board = dir.path() / "tdmb.board";
  std::ofstream(board) << "[board]\nname = t\nscenario = " << VANTRA_SOURCE_DIR << "/drivers/x86/tdmb/boards/tdmb.scenario\n";
  std::string why;
  const auto ensembles = BoardEnsembles(board, &why);
  // Exactly one is required, since ensembles[0] is used below.
  ASSERT_EQ(ensembles.size(), 1u) << why;
  const auto captures = BoardCaptures(board, &why);
  ASSERT_EQ(captures, std::vector<std::filesystem::path>{EnsembleVideo(ensembles[0])});
  EXPECT_EQ(CommandOutput("ffprobe -v error -select_streams v -show_entries stream=codec_name -of csv=p=0 " +
                          ShellQuote(captures[0].string())),
            "h264\n");
  // The skip comes this late so that the checks above run without dablin too.
  if (!vantra::testing::have_program("dablin")) GTEST_SKIP() << "dablin is installed by scripts/setup";
  // The redirections work left to right: stderr goes to the pipe first, then stdout alone is
  // dropped. The other way round would lose both.
  EXPECT_EQ(ParseEnsembleLabels(CommandOutput("timeout 30 dablin -p -1 " + ShellQuote(ensembles[0].string()) +
                                              " 2>&1 >/dev/null")),
            labels);
}
