// Ledgerwick on the virtual clock: the tray's check request runs the pass through the window
// and the flag is up when the send returns; quit ends the loop; a missing database comes back
// from its backup. The program itself: one copy per user, reached by the tray's link.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ledgerwick/mdb_manager.h"
#include "schedule/database.h"
#include "schedule/datetime.h"
#include "settings/shared_values.h"
#include "tray/links.h"
#include "vantra/testing.h"
#include "win/clock.h"
#include "win/messages.h"
#include "win/process.h"
#include "win/sync.h"
#include <future>

using vantra::ledgerwick::MdbManager;
using vantra::schedule::kOneMinute;
using vantra::schedule::TDateTime;

namespace {

struct Row {
  std::string code;
  std::string name;
  TDateTime start;
  int attribute;
};

void Insert(vantra::schedule::ScheduleDb& db, const Row& r) {
  db.connection()
      .Prepare("INSERT INTO ReserveList (GCode, ChId, DevId, IsRecord, ReservePgName, ReserveChName, Start_Time, "
               "End_Time, Attribute, ReserveFName, etcStr) VALUES (:c, 1, 1, 1, :n, 'CH 9', :s, :e, :a, 'f.ts', '')")
      .Bind(":c", r.code)
      .Bind(":n", r.name)
      .Bind(":s", r.start)
      .Bind(":e", r.start + 60 * kOneMinute)
      .Bind(":a", r.attribute)
      .Execute();
}

// Start and end time of the row named `name`; start NaN when the row is gone.
std::pair<double, double> Times(vantra::schedule::ScheduleDb& db, const std::string& name) {
  auto s = db.connection().Prepare("SELECT Start_Time, End_Time FROM ReserveList WHERE ReservePgName = :n");
  s.Bind(":n", name);
  if (!s.Step()) return {std::nan(""), std::nan("")};
  return {s.Real(0), s.Real(1)};
}

// A well-formed guide code; rows with malformed codes are left alone by the pass.
std::string Code(int i) { return "G082501100002024030420000001000" + std::to_string(i); }

TEST(Ledgerwick, CheckMessageRunsThePassBeforeTheSendReturns) {
  vantra::testing::TempHome home;
  win::VirtualClock clock;
  win::ScopedClock scoped(clock);
  const TDateTime now = vantra::schedule::NowLocal();
  // Weekday of `now` decides nothing below: daily and weekly steps only.
  const struct {
    Row row;
    double moved_days;  // NaN: deleted
  } cases[] = {
      {{Code(0), "Once3", now - 3 * kOneMinute, 0}, std::nan("")},
      {{Code(1), "Once1", now - 1 * kOneMinute, 0}, 0},
      {{Code(2), "Weekly", now - 20, 2}, 21},
      {{Code(3), "Daily", now - 2.5, 1}, 3},
      {{Code(4), "It's on", now - 1 + kOneMinute, 1}, 1},  // apostrophe: matched by its code alone
  };
  {
    vantra::schedule::ScheduleDb db;
    for (const auto& c : cases) Insert(db, c.row);
  }

  MdbManager form;
  HWND hwnd = nullptr;
  std::promise<void> ready;
  std::thread loop([&] {
    hwnd = form.CreateFormWindow(false);
    ready.set_value();
    MSG msg;
    while (GetMessage(&msg, nullptr, 0, 0) > 0) DispatchMessage(&msg);
  });
  ready.get_future().wait();
  ASSERT_NE(hwnd, nullptr);

  vantra::settings::shared::SetMdbCheckingState(0);
  vantra::tray::WindowMaintenanceLink link;
  ASSERT_TRUE(link.RequestCheck());
  EXPECT_EQ(vantra::settings::shared::MdbCheckingState(), 1);  // before the send returned

  vantra::schedule::ScheduleDb db;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.name);
    const auto [start, end] = Times(db, c.row.name);
    if (std::isnan(c.moved_days)) {
      EXPECT_TRUE(std::isnan(start));
      continue;
    }
    EXPECT_NEAR(start, c.row.start + c.moved_days, 1e-6);
    EXPECT_NEAR(end, c.row.start + 60 * kOneMinute + c.moved_days, 1e-6);
  }

  link.Quit();  // posts the quit request: the window closes itself and the loop ends
  loop.join();
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(form.connected());
}

TEST(Ledgerwick, MissingDatabaseIsRestoredFromItsBackup) {
  vantra::testing::TempHome home;
  {
    vantra::schedule::ScheduleDb db;
    Insert(db, {Code(0), "Kept", 2e6, 0});  // far in the future
  }
  std::filesystem::rename(vantra::schedule::ScheduleDatabasePath(), vantra::schedule::ScheduleBackupPath());
  MdbManager form;
  vantra::settings::shared::SetMdbCheckingState(0);
  ASSERT_TRUE(form.CheckReservations());
  EXPECT_EQ(vantra::settings::shared::MdbCheckingState(), 1);
  EXPECT_TRUE(std::filesystem::exists(vantra::schedule::ScheduleDatabasePath()));
  form.CloseDatabase();
  form.CloseDatabase();  // a second close does nothing
  vantra::schedule::ScheduleDb db;
  EXPECT_NEAR(Times(db, "Kept").first, 2e6, 1e-9);
}

TEST(Ledgerwick, UnusableDatabaseRaisesNoFlag) {
  vantra::testing::TempHome home;
  std::filesystem::create_directory(vantra::schedule::ScheduleDatabasePath());  // not a database file
  MdbManager form;
  vantra::settings::shared::SetMdbCheckingState(0);
  EXPECT_FALSE(form.CheckReservations());
  EXPECT_FALSE(form.last_error().empty());
  EXPECT_EQ(vantra::settings::shared::MdbCheckingState(), 0);
}

TEST(Ledgerwick, ProgramRunsOncePerUserAndAnswersTheTray) {
  vantra::testing::TempHome home;
  HANDLE first = win::start_process(LEDGERWICK_PROGRAM, {});
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(vantra::testing::poll_until([] {
    return FindWindow(kReservationMaintenanceWindow.class_name, kReservationMaintenanceWindow.caption) != nullptr;
  }));

  HANDLE second = win::start_process(LEDGERWICK_PROGRAM, {});
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(WaitForSingleObject(second, 10000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(second, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(second);
  int windows = 0;
  for (HWND w = nullptr; (w = FindWindowEx(nullptr, w, kReservationMaintenanceWindow.class_name,
                                           kReservationMaintenanceWindow.caption)) != nullptr;)
    ++windows;
  EXPECT_EQ(windows, 1);

  vantra::settings::shared::SetMdbCheckingState(0);
  vantra::tray::WindowMaintenanceLink link;
  ASSERT_TRUE(link.RequestCheck());
  EXPECT_EQ(vantra::settings::shared::MdbCheckingState(), 1);

  link.Quit();
  EXPECT_EQ(WaitForSingleObject(first, 10000), WAIT_OBJECT_0);
  GetExitCodeProcess(first, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(first);
}

}  // namespace
