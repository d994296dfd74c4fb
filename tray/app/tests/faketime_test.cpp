// The real tray under libfaketime: each case runs a tray in a home of its own with the clock
// set a little before a reservation, and a fake viewer (a script in the viewer's folder) that
// logs the time it was started at, as libfaketime shows it, and its arguments. The viewer must
// be started 20 to 60 seconds ahead, also across midnight from Saturday to a Sunday
// reservation and through the spring DST change, and with the start-mode word of the settings.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "schedule/codes.h"
#include "schedule/datetime.h"
#include "settings/pvr_registry.h"
#include "settings/shared_values.h"
#include "tray/database.h"
#include "vantra/testing.h"
#include "win/clock.h"
#include "win/process.h"
#include "win/sync.h"

namespace {

using vantra::schedule::EncodeDateTime;
using vantra::schedule::TDateTime;

struct Case {
  const char* name;
  const char* tz;
  const char* fake_start;  // local time the tray's clock starts at
  vantra::schedule::CivilTime start;  // the reservation's start, local
  bool record;
  int start_mode;
  const char* args;  // what the viewer must be started with
  int earliest, latest;  // seconds of real time before the start that the first start may come
};

const Case kCases[] = {
    {"window", "UTC", "2026-03-25 12:00:00", {2026, 3, 25, 12, 1, 15}, false, 0, "", 20, 60},
    {"Saturday to Sunday at midnight", "UTC", "2026-03-28 23:59:10", {2026, 3, 29, 0, 0, 30}, true, 1,
     "TrayStopStart STOP", 20, 60},
    // 02:00 becomes 03:00 in Berlin: 03:00:10 is 60 real seconds after 01:59:10 (counted on
    // the wall clock it would be an hour and a minute, and the viewer would start too late).
    {"spring DST", "Europe/Berlin", "2026-03-29 01:59:10", {2026, 3, 29, 3, 0, 10}, true, 0,
     "TrayStopStart STOPONMINI", 20, 60},
};

struct TrayRun {
  std::unique_ptr<vantra::testing::TempDir> home;
  std::filesystem::path log;
  HANDLE process = nullptr;
};

// How long each tray runs (real seconds).
int Seconds() {
  const char* s = std::getenv("TRAY_FAKETIME_SECONDS");
  return s ? std::atoi(s) : 90;
}

std::string Shell(const std::string& s) { return vantra::testing::shell_quote(s); }

TEST(TrayUnderFaketime, StartsTheViewerAheadOfEachReservation) {
  if (vantra::testing::run("command -v faketime >/dev/null") != 0) GTEST_SKIP() << "faketime missing";
  const char* old_home = std::getenv("VANTRA_HOME");
  const std::string saved_home = old_home ? old_home : "";
  std::vector<TrayRun> runs;
  for (const auto& c : kCases) {
    TrayRun r;
    r.home = std::make_unique<vantra::testing::TempDir>();
    setenv("VANTRA_HOME", r.home->path().c_str(), 1);
    setenv("TZ", c.tz, 1);
    tzset();
    const auto viewer_dir = r.home->path() / "viewer";
    std::filesystem::create_directories(viewer_dir);
    r.log = viewer_dir / "starts.log";
    {
      std::ofstream script(viewer_dir / "VantraHDTV");
      script << "#!/bin/sh\necho \"$(date +%s) $*\" >> " << Shell(r.log.string()) << "\n";
    }
    chmod((viewer_dir / "VantraHDTV").c_str(), 0755);
    vantra::settings::TPvrRegistry data(HKEY_CURRENT_USER, vantra::settings::kDataKey);
    data.WriteString("SetupDir", viewer_dir.string());
    data.WriteInteger("StartProgramMode", c.start_mode);
    {
      vantra::schedule::ScheduleDb db;
      vantra::tray::TrayDatabase tray(db, nullptr, 82);
      const TDateTime start = EncodeDateTime(c.start), end = start + 30 * vantra::schedule::kOneMinute;
      ASSERT_GT(tray.InsertReservation(1, tray.MakeTrayGCode(9, 1, end, start), 10, c.record, "SBS", "Test", 1536, end,
                                       start),
                0);
    }
    // The tray runs 90 s from the case's start: the wall clock is faked and runs at real speed
    // (children keep the tray's clock); timers run on the real monotonic clock. The time limit runs
    // inside the faketime wrapper, so the wrapper always ends by itself and removes its shared
    // clock objects: killed from outside it leaves them behind, and a later wrapper given the same
    // process id then fails to start.
    const std::string cmd = "cd " + Shell(r.home->path().string()) + " && FAKETIME_DONT_RESET=1 FAKETIME_DONT_FAKE_MONOTONIC=1 QT_QPA_PLATFORM=offscreen "
                            "faketime " + Shell(c.fake_start) + " timeout -s TERM " + std::to_string(Seconds()) + " " + Shell(TRAY_PROGRAM) +
                            " >tray.out 2>&1";
    r.process = win::start_process("/bin/sh", {"-c", cmd});
    ASSERT_NE(r.process, nullptr);
    runs.push_back(std::move(r));
  }
  for (auto& r : runs) {
    WaitForSingleObject(r.process, 130000);
    CloseHandle(r.process);
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = kCases[i];
    setenv("TZ", c.tz, 1);
    tzset();
    std::tm t{};
    t.tm_year = c.start.year - 1900, t.tm_mon = c.start.month - 1, t.tm_mday = c.start.day;
    t.tm_hour = c.start.hour, t.tm_min = c.start.minute, t.tm_sec = c.start.second, t.tm_isdst = -1;
    const long long start = mktime(&t);
    std::ifstream log(runs[i].log);
    std::string line;
    int starts = 0;
    while (std::getline(log, line)) {
      std::istringstream in(line);
      long long at = 0;
      in >> at;
      std::string args;
      std::getline(in, args);
      if (!args.empty() && args[0] == ' ') args.erase(0, 1);
      EXPECT_EQ(args, c.args) << c.name;
      if (starts++ == 0) {
        EXPECT_GE(start - at, c.earliest) << c.name;
        EXPECT_LE(start - at, c.latest) << c.name;
      }
      EXPECT_GE(start - at, 0) << c.name << ": started after the reservation's start";
    }
    if (starts == 0) {
      std::ifstream out(runs[i].home->path() / "tray.out");
      ADD_FAILURE() << c.name << ": the viewer was never started; the tray said:\n" << out.rdbuf();
    }
  }
  unsetenv("TZ");
  tzset();
  if (old_home) setenv("VANTRA_HOME", saved_home.c_str(), 1);
}

}  // namespace
