// The tray program itself, offscreen: one per user (a second start ends at once), its window
// published to other programs, WM_CLOSE from another process ending it, and the run driver's
// requests obeyed only in a harness run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ipc/ipc.h"
#include "schedule/recorded.h"
#include "schedule/reservations.h"
#include "tray/harness.h"
#include "vantra/testing.h"
#include "win/clock.h"
#include "win/messages.h"
#include "win/process.h"
#include "win/sync.h"
#include "win/window.h"

namespace {

// A second start ends by itself with exit code 0.
void ExpectSecondStartEnds(const std::vector<std::string>& args) {
  HANDLE second = win::start_process(TRAY_PROGRAM, args);
  // A failed ASSERT returns only from this helper, so the calling test carries on after it.
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(WaitForSingleObject(second, 10000), WAIT_OBJECT_0);
  // Starts at 1 so that an exit code that was never filled in fails the check for 0.
  DWORD code = 1;
  GetExitCodeProcess(second, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(second);
}

TEST(TrayProgram, OnePerUserPublishedAndClosedFromOutside) {
  vantra::testing::TempHome home;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  HANDLE first = win::start_process(TRAY_PROGRAM, {});
  ASSERT_NE(first, nullptr);
  HWND tray = nullptr;
  // The lambda keeps the handle it finds in `tray`, which the close request below needs; polling
  // is required because start_process returns before the window exists.
  ASSERT_TRUE(vantra::testing::poll_until([&] { return (tray = FindWindow(kTrayWindow.class_name, kTrayWindow.caption)) != nullptr; }))
      << "the tray's window was not published";

  ExpectSecondStartEnds({});
  DWORD code = 1;
  // A timeout of 0 only asks for the state: WAIT_TIMEOUT means the process has not ended.
  EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // the first one runs on

  // Posting does not wait for the window to handle the message, hence the wait on the process
  // afterwards.
  ASSERT_TRUE(PostMessage(tray, WM_CLOSE, 0, 0));
  EXPECT_EQ(WaitForSingleObject(first, 10000), WAIT_OBJECT_0);
  GetExitCodeProcess(first, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(first);
  unsetenv("QT_QPA_PLATFORM");
}

// A file that cannot be opened reads as an empty string, so polling may begin before the log
// exists.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A listing file passed to a second start reaches the running tray under its own name (case
// kept, no length cut), and so does one passed to the first start.
TEST(TrayProgram, AFileArgumentReachesTheRunningTray) {
  vantra::testing::TempHome home;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const auto log = home.path() / "tray.log";
  const auto start = [&](const std::vector<std::string>& args) {
    // `exec` replaces the shell with the tray, so the returned handle waits on the tray itself and
    // not on a shell around it.
    std::string cmd = "exec " + vantra::testing::shell_quote(TRAY_PROGRAM);
    for (const auto& a : args) cmd += " " + vantra::testing::shell_quote(a);
    // Appending keeps the first pass's lines; the two passes look for different file names, so an
    // old line cannot satisfy the second.
    return win::start_process("/bin/sh", {"-c", cmd + " 2>>" + vantra::testing::shell_quote(log.string())});
  };
  // The 200-character folder makes a path long enough to show a length cut, while staying within
  // the usual 255-byte limit for one name.
  const auto folder = home.path() / std::string(200, 'D') / "Listings";
  std::filesystem::create_directories(folder);
  const std::string second_file = (folder / "Evening.TVPI").string(), first_file = (folder / "Morning.TvPi").string();
  for (const auto& f : {second_file, first_file}) std::ofstream(f) << "x";
  for (const bool on_first_start : {false, true}) {
    HANDLE first = start(on_first_start ? std::vector<std::string>{first_file} : std::vector<std::string>{});
    ASSERT_NE(first, nullptr);
    HWND tray = nullptr;
    ASSERT_TRUE(vantra::testing::poll_until([&] { return (tray = FindWindow(kTrayWindow.class_name, kTrayWindow.caption)) != nullptr; }));
    const std::string& file = on_first_start ? first_file : second_file;
    if (!on_first_start) {
      // This start is not redirected to the log, so the line looked for below must come from the
      // tray already running.
      ExpectSecondStartEnds({file});
    }
    const std::string want = "listing file \"" + file + "\"";
    EXPECT_TRUE(vantra::testing::poll_until([&] { return ReadAll(log).find(want) != std::string::npos; }))
        << want << " not in:\n" << ReadAll(log);
    // Without decryption set up the file is refused and stays.
    EXPECT_TRUE(std::filesystem::exists(file));
    // The tray has to end in each pass, or the next pass's first start would itself be a second
    // start.
    PostMessage(tray, WM_CLOSE, 0, 0);
    EXPECT_EQ(WaitForSingleObject(first, 10000), WAIT_OBJECT_0);
    CloseHandle(first);
  }
  unsetenv("QT_QPA_PLATFORM");
}

LRESULT Request(HWND w, ULONG_PTR code, const std::string& text) {
  // The size leaves out the terminator. The text is only borrowed, which holds because SendMessage
  // returns after the receiver has handled it.
  COPYDATASTRUCT cd{code, static_cast<DWORD>(text.size()), const_cast<char*>(text.data())};
  return SendMessage(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd));
}

TEST(TrayProgram, RunDriverFillsTheEditorOnlyInAHarnessRun) {
  vantra::testing::TempHome home;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  {
    // The scope ends this database object before any tray starts.
    vantra::schedule::ScheduleDb db;
    vantra::schedule::RecordedStore(db).WriteDeviceAndChannelLists({{1, "Main", true, false, false, false}},
                                                                   {{10, 1, "CH 9 [SBS]", 9, 1, false, false, "AIR"}});
  }
  // Opens the database anew on each call, so it sees the rows the tray's process has written.
  auto stored = [] {
    vantra::schedule::ScheduleDb db;
    return vantra::schedule::ReadReserveList(db.connection(), nullptr);
  };
  // The channel text must equal the stored name. The far date keeps the start ahead of now, since
  // passed hours are refused; device, cycle and minute are left out and keep the editor's
  // proposals.
  const std::string insert = "channel=CH 9 [SBS]\ntitle=Harness\ndate=2099-01-01\nhour=12\nduration=5\n";
  for (const bool harness : {false, true}) {
    // Set before the start because the tray inherits its environment then. The pass without it
    // runs first, so its expected 0 rows are not disturbed by an insert.
    if (harness) setenv("VANTRA_RUN_HARNESS", "1", 1);
    HANDLE tray_process = win::start_process(TRAY_PROGRAM, {});
    ASSERT_NE(tray_process, nullptr);
    HWND tray = nullptr;
    ASSERT_TRUE(vantra::testing::poll_until([&] { return (tray = FindWindow(kTrayWindow.class_name, kTrayWindow.caption)) != nullptr; }));
    // The request is answered synchronously, so the rows can be read straight afterwards without
    // polling.
    EXPECT_EQ(Request(tray, vantra::tray::kHarnessFillEditor, insert), harness ? 1 : 0);
    EXPECT_EQ(stored().size(), harness ? 1u : 0u);
    if (harness) {
      EXPECT_EQ(stored()[0].ReservePgName, "Harness");
      EXPECT_EQ(Request(tray, vantra::tray::kHarnessDeleteRow, "title=Harness\n"), 1);
      EXPECT_TRUE(stored().empty());
    }
    PostMessage(tray, WM_CLOSE, 0, 0);
    EXPECT_EQ(WaitForSingleObject(tray_process, 10000), WAIT_OBJECT_0);
    CloseHandle(tray_process);
  }
  unsetenv("VANTRA_RUN_HARNESS");
  unsetenv("QT_QPA_PLATFORM");
}

}  // namespace
