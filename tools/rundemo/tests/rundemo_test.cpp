// The run driver: its step table (outcomes, lines, failures counted, the viewer's absence),
// the power actions held at none and put back as they were, the harness record it reads, and
// the whole driver against a stand-in viewer: lines per step, later steps "not built yet",
// failures failing the run and the power actions restored in every case.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <stdexcept>
#include <string>

#include "rundemo/demo.h"
#include "rundemo/picture.h"
#include "rundemo/power.h"
#include "rundemo/session.h"
#include "rundemo/steps.h"
#include "rundemo/tray_steps.h"
#include "rundemo/window_steps.h"
#include "settings/pvr_registry.h"
#include "vantra/testing.h"

// POSIX leaves this declaration to the program. The interruption test hands it to posix_spawn, so
// the driver runs in this process's environment.
extern char** environ;

namespace fs = std::filesystem;
using namespace vantra::rundemo;
using vantra::settings::kDataKey;
using vantra::settings::TPvrRegistry;

namespace {

// Empty stands for a value that does not exist, which the tests must tell from a stored 0. The
// existence check comes first, so the default of -1 does not stand in for a missing value.
std::optional<int32_t> Stored(const char* name) {
  TPvrRegistry r(HKEY_CURRENT_USER, kDataKey);
  if (!r.ValueExists(name)) return std::nullopt;
  return r.ReadInteger(name, -1);
}

// The counterpart of Stored: an empty value deletes the entry, so a case can start from an absent
// setting.
void Store(const char* name, std::optional<int32_t> v) {
  TPvrRegistry r(HKEY_CURRENT_USER, kDataKey);
  if (v) r.WriteInteger(name, *v);
  else r.DeleteValue(name);
}

// Runs a made-up table covering a pass, a failure, an exception, a step without a function, one
// that lacks its viewer and a skip, then compares the printed lines to the letter, column padding
// included.
TEST(StepTable, OutcomesLinesAndFailuresCounted) {
  vantra::testing::TempHome home;
  // The session is not started, so the viewer counts as not running and the step that needs it
  // fails without being called.
  Session s(SessionOptions{"/nonexistent/viewer", {}, home.path() / "out", 500});
  int ran = 0;
  const std::vector<Step> steps = {
      {"works", false, [&](Session&) { ++ran; return StepResult::Pass("3 channel(s)"); }},
      {"breaks", false, [&](Session&) { ++ran; return StepResult::Fail("no picture"); }},
      {"throws", false, [&](Session&) -> StepResult { ++ran; throw std::runtime_error("bad reply"); }},
      {"later", true, {}},
      {"needs the viewer", true, [&](Session&) { ++ran; return StepResult::Pass(); }},
      {"not this time", false, [&](Session&) { ++ran; return StepResult::Skip("stored already"); }},
  };
  char* text = nullptr;
  size_t size = 0;
  // RunSteps prints to a FILE, and a memory stream catches that without a temporary file. The
  // buffer is the test's to free.
  std::FILE* out = open_memstream(&text, &size);
  const int failed = RunSteps(steps, s, out);
  // text and size are only settled once the stream is flushed or closed, so the close has to come
  // before the string is built.
  std::fclose(out);
  const std::string lines(text, size);
  free(text);
  // The three are "breaks", "throws" and "needs the viewer". A step not built yet and a skipped
  // one do not count as failures.
  EXPECT_EQ(failed, 3);
  EXPECT_EQ(ran, 4);  // the step that needs the viewer did not run
  EXPECT_EQ(lines,
            "works                              passed (3 channel(s))\n"
            "breaks                             FAILED (no picture)\n"
            "throws                             FAILED (bad reply)\n"
            "later                              not built yet\n"
            "needs the viewer                   FAILED (the viewer is not running)\n"
            "not this time                      skipped (stored already)\n");

  // A stop while a step waits: it fails as interrupted, and the steps after it do not run.
  const std::vector<Step> stopped = {
      {"cut short", false, [&](Session&) { Interrupted() = true; return StepResult::Fail("no record"); }},
      {"after it", false, [&](Session&) { ++ran; return StepResult::Pass(); }},
  };
  // text and size are used again for a second stream; the first buffer has been freed by now.
  out = open_memstream(&text, &size);
  // Both rows count as failed: the step during which the flag was set and the one that was not
  // started because of it.
  EXPECT_EQ(RunSteps(stopped, s, out), 2);
  // The flag is shared by the whole process, so leaving it set would make later tests in this
  // program see an interruption. EXPECT does not return on failure, so the reset is reached either
  // way.
  Interrupted() = false;
  std::fclose(out);
  EXPECT_EQ(std::string(text, size), "cut short                          FAILED (interrupted: no record)\n"
                                     "after it                           FAILED (interrupted)\n");
  free(text);
  // Still 4 from the first table: "cut short" does not count itself, and "after it" must not have
  // been called.
  EXPECT_EQ(ran, 4);
}

// Checks the table DemoSteps builds without running any of its steps, which is why the tray may
// have a path that does not exist.
TEST(StepTable, LaterStepsAreNotBuiltAndComeInTheirOrder) {
  TrayAgent tray("/nonexistent/tray", "/dev/null", true);
  const auto steps = DemoSteps(DemoOptions{}, true, tray);
  std::vector<std::string> names;
  for (const auto& s : steps) names.push_back(s.name);
  // Stops the test on a short table, since the second-to-last name is indexed below.
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(names.front(), "first-start channel scan");
  EXPECT_EQ(names[names.size() - 2], "exit with the last channel stored");
  EXPECT_EQ(names.back(), "tray reservation (viewer closed)");
  // The viewer has exited by the time this step comes, so requiring it would make the step fail
  // every time.
  EXPECT_FALSE(steps.back().needsViewer);
  // The tray's reservation with the viewer running and the file playback come before the exit,
  // the reservation with the viewer closed after it.
  struct Later {
    const char* name;
    // Whether the table gives the step a function; one without is reported as "not built yet".
    bool built;
  };
  for (const Later later : {Later{"playback with a bar drag", true}, Later{"tray reservation (viewer running)", true},
                            Later{"channel list", true}, Later{"picture in picture (two boards)", true}}) {
    auto it = std::find(names.begin(), names.end(), later.name);
    ASSERT_NE(it, names.end()) << later.name;
    // An empty std::function converts to false, so this compares having a function with what the
    // case expects.
    EXPECT_EQ(static_cast<bool>(steps[static_cast<size_t>(it - names.begin())].run), later.built) << later.name;
    // The exit sits at size - 2, so a smaller index means the step still finds the viewer running.
    EXPECT_LT(it - names.begin(), static_cast<long>(names.size()) - 2) << later.name << " runs before the exit";
  }
  EXPECT_TRUE(steps.back().run);
}

// Covers the readers that need no viewer: counting boards, and finding a window or a keyed
// rectangle in a record's text.
TEST(WindowSteps, BoardsCountedAndWindowsFoundInTheRecord) {
  vantra::testing::TempDir dir;
  struct Case {
    const char* text;
    int boards;
  } cases[] = {{"[board]\nname = a\n", 1}, {"# [board]\n[board]\n\n  [board]\nx=1\n", 2}, {"name = a\n", 0}};
  // The second text names [board] three times but has two boards, because the first mention is
  // commented out while the indented one counts.
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // BoardCount opens the file. Opening it again for the next case discards the old text.
    std::ofstream(dir.path() / "b.board") << c.text;
    EXPECT_EQ(BoardCount(dir.path() / "b.board"), c.boards) << c.text;
  }
  EXPECT_EQ(BoardCount(dir.path() / "missing.board"), 0);

  // Laid out with the spacing and field order that the pattern in WindowRect expects. Two windows
  // show that the class name picks the right rectangle and not just the first one.
  const std::string json =
      R"({"windows": [
    {"class": "TDisplayForm", "caption": "HDTVDisplay", "rect": {"left": 10, "top": 20, "width": 720, "height": 405}},
    {"class": "TChListForm", "caption": "ChListForm", "rect": {"left": 730, "top": 20, "width": 200, "height": 405}}
  ]})";
  const auto list = WindowRect(json, "TChListForm");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->left, 730);
  EXPECT_EQ(list->height, 405);
  EXPECT_EQ(WindowRect(json, "TDisplayForm")->width, 720);
  EXPECT_FALSE(WindowRect(json, "TOverlayForm"));
  const auto pip = JsonRect(R"({"pipPanel": {"left": 475, "top": 235, "width": 230, "height": 129}, "pipPicture": true})",
                            "pipPanel");
  ASSERT_TRUE(pip);
  EXPECT_EQ(pip->left, 475);
  EXPECT_EQ(pip->height, 129);
  EXPECT_FALSE(JsonRect("{}", "pipPanel"));
}

// The cases are both values absent, both set, and a stored 0 beside an absent value. The last one
// catches a guard that puts back 0 where nothing was stored.
TEST(PowerActions, HeldAtNoneThenPutBackAsTheyWere) {
  struct Case {
    std::optional<int32_t> terminate, shutdown;
  };
  for (const Case c : {Case{std::nullopt, std::nullopt}, Case{4, 2}, Case{0, std::nullopt}}) {
    vantra::testing::TempHome home;
    Store("ProgramTerminateMode", c.terminate);
    Store("SystemShutdowmMode", c.shutdown);
    // The exception leaves the guard's scope, so its destructor runs during unwinding, before the
    // handler. The checks after it thus cover the way out of a broken step and not just a normal
    // end.
    try {
      PowerActionGuard guard;
      // Held at none means a stored 0; a merely deleted value would read back as empty and fail
      // here.
      EXPECT_EQ(Stored("ProgramTerminateMode"), 0);
      EXPECT_EQ(Stored("SystemShutdowmMode"), 0);
      throw std::runtime_error("a step broke");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(Stored("ProgramTerminateMode"), c.terminate);
    EXPECT_EQ(Stored("SystemShutdowmMode"), c.shutdown);
  }
}

// A full record is read field by field, then three damaged ones have to be refused as a whole.
TEST(ShotInfo, ReadsTheHarnessRecordAndRefusesOthers) {
  const std::string record =
      "{\n  \"desktop\": {\"left\": 0, \"top\": 0, \"width\": 1920, \"height\": 1080},\n  \"windows\": [\n"
      "    {\"class\": \"TDisplayForm\", \"caption\": \"HDTVDisplay\", \"rect\": {\"left\": 10, \"top\": 20, \"width\": "
      "648, \"height\": 368}}\n  ],\n  \"videoPanel\": {\"left\": 14, \"top\": 24, \"width\": 640, \"height\": 360},\n"
      "  \"osd\": [{\"index\": 0, \"rect\": {\"left\": 1, \"top\": 2, \"width\": 3, \"height\": 4}}, {\"index\": 2, "
      "\"rect\": {\"left\": 1, \"top\": 2, \"width\": 3, \"height\": 4}}],\n  \"picture\": true,\n  \"decoder\": "
      "\"Tarn264 \\\"sw\\\"\",\n  \"renderer\": \"video renderer\",\n  \"decoderFailures\": [\"0x83EB\", \"0xBAE5\"],\n  \"videoSource\": {\"left\": 5, \"top\": 6, \"width\": "
      "710, \"height\": 564}\n}\n";
  const auto s = ParseShotInfo(record);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->desktopWidth, 1920);
  EXPECT_EQ(s->desktopHeight, 1080);
  EXPECT_EQ(s->panelLeft, 14);
  EXPECT_EQ(s->panelTop, 24);
  EXPECT_EQ(s->panelWidth, 640);
  EXPECT_EQ(s->panelHeight, 360);
  // Counts the entries: boxes 0 and 2 make two, although index 1 is missing.
  EXPECT_EQ(s->osdBoxes, 2);
  EXPECT_TRUE(s->picture);
  // The escaped quotes must not end the string, and the backslashes stay in the result: the text
  // is taken from the record without unescaping.
  EXPECT_EQ(s->decoder, "Tarn264 \\\"sw\\\"");
  EXPECT_EQ(s->renderer, "video renderer");
  EXPECT_EQ(s->decoderFailures, (std::vector<std::string>{"0x83EB", "0xBAE5"}));
  // Comparing arrays checks the four fields in one go. The extra parentheses keep the macro from
  // splitting its arguments at the commas within the braces.
  EXPECT_EQ((std::array{s->sourceLeft, s->sourceTop, s->sourceWidth, s->sourceHeight}), (std::array{5, 6, 710, 564}));
  // The bad inputs are an empty text, a record without its rectangles, and one cut off after 300
  // characters, before its picture field.
  for (const std::string& bad : {std::string(), std::string("{\"picture\": true}"), record.substr(0, 300)})
    EXPECT_FALSE(ParseShotInfo(bad)) << bad;
}

struct DriverRun {
  int status = -1;
  std::string lines;
};

DriverRun RunDriver(const fs::path& home, const std::string& viewer, const std::string& env) {
  DriverRun r;
  r.status = vantra::testing::run(env + " " + DEMO_PROGRAM + " --out " + vantra::testing::shell_quote((home / "out").string()) +
                                      " --viewer " + vantra::testing::shell_quote(viewer) +
                                      " --patience 3 --picture-timeout 3 --scan-timeout 5 2>&1",
                                  &r.lines);
  return r;
}

// The first 35 characters of a step line are the padded name, so "live TV" is followed by 28
// spaces and then the outcome. Matching both together ties the outcome to its step. The outcome
// may be just the start of the text, as in "FAILED (no last channel stored".
bool Says(const std::string& lines, const std::string& step, const std::string& outcome) {
  return lines.find(StepLine(step, {}).substr(0, 35) + outcome) != std::string::npos;
}

TEST(Driver, StepsAgainstAStandInViewerFailHonestlyAndRestoreThePowerActions) {
  struct Case {
    const char* env;
    const char* scan;
    const char* channels;
    const char* exit;
  };
  const Case cases[] = {
      {"", "FAILED (3 channel(s) found, but no channel table was stored)", "passed (channel 5006 -> 5008 -> 5006)", "passed (channel 5006 stored)"},
      {"FAKE_VIEWER_CHANNELS=stuck FAKE_VIEWER_SCAN=0 FAKE_VIEWER_STORE=no", "FAILED (no channel found)",
       "FAILED (the reported channel stayed 5006 after channel up)", "FAILED (no last channel stored"},
  };
  for (const auto& c : cases) {
    vantra::testing::TempHome home;
    // A new home as scripts/run seeds it: the country of the channel plan, no channels.
    TPvrRegistry(HKEY_CURRENT_USER, kDataKey).WriteString("Country", "Australia");
    // Both values differ from the 0 held during the run, so finding them unchanged afterwards
    // shows that they were put back.
    Store("ProgramTerminateMode", 4);
    Store("SystemShutdowmMode", 3);
    const DriverRun r = RunDriver(home.path(), FAKE_VIEWER, c.env);
    EXPECT_EQ(r.status, 1) << r.lines;  // no picture: the live step fails
    EXPECT_TRUE(Says(r.lines, "first-start channel scan", c.scan)) << r.lines;
    EXPECT_TRUE(Says(r.lines, "live TV", "FAILED (no picture on the video panel")) << r.lines;
    EXPECT_TRUE(Says(r.lines, "channel up and down", c.channels)) << r.lines;
    // The stand-in has no controller: its harness records carry no position.
    EXPECT_TRUE(Says(r.lines, "manual recording", "not built yet")) << r.lines;
    EXPECT_TRUE(Says(r.lines, "scheduled recording", "not built yet")) << r.lines;
    // Nor a guide; and no tray beside it.
    EXPECT_TRUE(Says(r.lines, "guide strip", "not built yet")) << r.lines;
    // Nor a channel list; the default board is one board.
    EXPECT_TRUE(Says(r.lines, "channel list", "not built yet")) << r.lines;
    EXPECT_TRUE(Says(r.lines, "picture in picture (two boards)", "skipped (one board)")) << r.lines;
    EXPECT_TRUE(Says(r.lines, "tray reservation (viewer running)", "not built yet")) << r.lines;
    EXPECT_TRUE(Says(r.lines, "tray reservation (viewer closed)", "not built yet")) << r.lines;
    EXPECT_TRUE(Says(r.lines, "exit with the last channel stored", c.exit)) << r.lines;
    // RunDriver returns after the driver has ended, so this reads what the run left behind, with
    // failed steps in both cases.
    EXPECT_EQ(Stored("ProgramTerminateMode"), 4);
    EXPECT_EQ(Stored("SystemShutdowmMode"), 3);
  }
}

// A step that needs the viewer must fail by name instead of vanishing from the output, and the
// power actions must be put back although no viewer ever ran.
TEST(Driver, AViewerThatCannotStartFailsEveryStepThatNeedsIt) {
  vantra::testing::TempHome home;
  Store("SystemShutdowmMode", 2);
  const DriverRun r = RunDriver(home.path(), "/nonexistent/VantraHDTV", "");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Says(r.lines, "viewer start", "FAILED (cannot start")) << r.lines;
  EXPECT_TRUE(Says(r.lines, "live TV", "FAILED (the viewer is not running)")) << r.lines;
  EXPECT_TRUE(Says(r.lines, "exit with the last channel stored", "FAILED (the viewer is not running)")) << r.lines;
  // This step does not need the viewer, so it gets its own outcome and not the failure for a
  // missing viewer.
  EXPECT_TRUE(Says(r.lines, "tray reservation (viewer closed)", "not built yet")) << r.lines;
  // Searches the whole output, so a single passed step anywhere breaks the test.
  EXPECT_EQ(r.lines.find("passed"), std::string::npos) << r.lines;
  EXPECT_EQ(Stored("SystemShutdowmMode"), 2);
  // The value was absent before the run, so it must be absent again and not be left at the 0 held
  // meanwhile.
  EXPECT_EQ(Stored("ProgramTerminateMode"), std::nullopt);
}

// Starts the driver in the background, interrupts it in the live step and checks three things: it
// exits by itself, the steps after that fail as interrupted, and the registry values are as
// before.
TEST(Driver, AnInterruptionEndsTheViewerProperlyAndRestoresThePowerActions) {
  vantra::testing::TempHome home;
  TPvrRegistry(HKEY_CURRENT_USER, kDataKey).WriteString("Country", "Australia");
  Store("ProgramTerminateMode", 1);
  const fs::path out = home.path() / "out", lines = home.path() / "lines.txt";
  // The picture timeout of 60 keeps the live step waiting well past the moment the signal is sent.
  std::vector<std::string> args{DEMO_PROGRAM, "--out", out.string(), "--viewer", FAKE_VIEWER, "--patience", "3",
                                "--picture-timeout", "60"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change or go away before the spawn. The
  // closing null pointer marks the end of the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output goes to a file that can be read while the driver is still running, which is
  // how the test knows when to interrupt it.
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, lines.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // Spawned directly and not through a shell as in RunDriver, so pid is the driver itself and the
  // signal reaches it.
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Opens the file anew on each call, because the driver may have added lines since the last look.
  const auto slurp = [&] {
    std::ifstream f(lines);
    std::stringstream t;
    t << f.rdbuf();
    return t.str();
  };
  // Interrupted while the live step waits for a picture that never comes.
  for (int i = 0; i < 200 && slurp().find("first-start channel scan") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The scan's line appears before the live step begins, so this leaves the driver half a second
  // to get into its wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(pid, SIGINT);
  int status = 0;
  for (int i = 0; i < 400 && waitpid(pid, &status, WNOHANG) != pid; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!WIFEXITED(status)) kill(pid, SIGKILL), waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << slurp();
  // An ordinary exit with 1 shows that the driver dealt with the signal and reported failed steps
  // instead of being ended by it.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(Says(slurp(), "channel up and down", "FAILED (interrupted)")) << slurp();
  EXPECT_EQ(Stored("ProgramTerminateMode"), 1);
  EXPECT_EQ(Stored("SystemShutdowmMode"), std::nullopt);
  // The stand-in stores its channel only when ended by the remote's exit code.
  EXPECT_EQ(TPvrRegistry(HKEY_CURRENT_USER, kDataKey).ReadInteger("AirDefaultChannel", 0), 5006);
}

}  // namespace
