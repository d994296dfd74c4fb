// The schedule database at size: loading 10,000 reservations, the due check, choosing the
// next one and a conflict scan over them, and one day's page out of 100,000 guide rows. Each
// is measured against the sqlite3 shell running the SELECT that answers it on the same file;
// "ratio" is our time over the shell's (at most 1.5 is the goal).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "schedule/guide.h"
#include "bench_support.h"
#include "schedule/maintenance.h"
#include "schedule/reservations.h"

using namespace vantra::schedule;

namespace {

using bench::kNow;
using bench::kSelectAll;
using bench::kToday;

// The base class has already made the database and window when this body runs. All rows go into
// one transaction, which spares a commit for each of the 110,000 inserts.
struct Data : bench::TempDatabase {
  Data() {
    ReservationStore store(*db, window);
    GuideQueries guide(*db, "G082");
    auto& c = db->connection();
    vantra::db::Transaction tx(c);
    for (int i = 0; i < 10000; ++i) {
      // Twenty reservations a day, 72 minutes apart, over 500 days: i = 25 starts at 06:00 on the
      // second day. Row 0 moves from midnight to 21:00, which makes it the first start after the
      // fixed 20:30; row 17 starts at 20:24, just before it.
      TDateTime start = kToday + i / 20 + (i % 20) / 20.0 + 21.0 / 24 * (i == 0);
      std::string code = MakeGCode("M082", 'M', 5000 + i % 60, start, start + 0.02, i % 7);
      store.InsertReservation(1 + i % 2, code, -1, true, "CH", "Programme " + std::to_string(i),
                              PackAttribute({6, 0, i % 7}), start + 0.02, start);
    }
    for (int i = 0; i < 100000; ++i) {
      // Two thousand programmes a day over 50 days, from 20 days before kToday to 29 days after,
      // so kToday itself holds rows 40000 to 41999.
      TDateTime start = kToday - 20 + i / 2000 + (i % 2000) / 2000.0;
      TGuideItem g;
      g.code = MakeGCode("G082", 'G', 1 + i % 40, start, start + 0.02, 0);
      g.title = "Guide programme " + std::to_string(i);
      g.genre = i % 3 ? "News" : "Movie Drama";
      g.summary = std::string(120, 's');
      guide.InsertProgram(g);
    }
    tx.Commit();
    // Runs after the commit, since a checkpoint cannot run inside an open write transaction. It
    // moves the write-ahead log into the database file and empties it.
    c.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
};
// Built on the first call and shared by every benchmark, so a change one of them makes to the rows
// is seen by those that run later.
Data& data() {
  static Data d;
  return d;
}

double ShellSeconds(const std::string& sql) { return bench::ShellSeconds(data().db->path(), sql); }

template <class F>
void Measure(benchmark::State& state, const std::string& shell_sql, F&& f) {
  // Builds the data before the clock starts; otherwise the first benchmark could be charged for
  // the inserts.
  data();
  const double ours = bench::MeanSeconds(state, f);
  bench::Report(state, ours, ShellSeconds(shell_sql));
}

void BM_LoadReservations(benchmark::State& state) {
  ReservationStore store(*data().db, data().window);
  Measure(state, kSelectAll, [&] {
    store.LoadReservations();
    benchmark::DoNotOptimize(store.GetReservationCount());
  });
}
BENCHMARK(BM_LoadReservations)->Unit(benchmark::kMillisecond);

void BM_DueCheck(benchmark::State& state) {
  Measure(state, kSelectAll, [&] { benchmark::DoNotOptimize(CheckReservations(*data().db, kNow).advanced); });
}
BENCHMARK(BM_DueCheck)->Unit(benchmark::kMillisecond);

void BM_GetLatestReserved(benchmark::State& state) {
  ReservationStore store(*data().db, data().window);
  const std::string sql = kSelectAll + " WHERE Start_Time >= 45355 AND Start_Time < 45356 ORDER BY Start_Time";
  Measure(state, sql, [&] {
    // The reload is part of the measured time, as the shell also reads its rows from the file on
    // each run.
    store.LoadReservations();
    benchmark::DoNotOptimize(store.GetLatestReserved());
  });
}
BENCHMARK(BM_GetLatestReserved)->Unit(benchmark::kMillisecond);

void BM_ConflictScan(benchmark::State& state) {
  ReservationStore store(*data().db, data().window);
  // Day 45400 is kToday + 45, so row 910 (45 * 20 + 10) starts at its noon on device 1 and channel
  // 5010, overlapping the slot asked for on channel 5007.
  const std::string sql = kSelectAll + " WHERE DevId = 1 AND Start_Time < 45400.52 AND End_Time > 45400.5";
  Measure(state, sql, [&] {
    store.LoadReservations();
    int index;
    benchmark::DoNotOptimize(store.FindConflictingReservation(1, 5007, {6, 0, 0}, 45400.5, 45400.52, &index));
  });
}
BENCHMARK(BM_ConflictScan)->Unit(benchmark::kMillisecond);

void BM_DayQuery(benchmark::State& state) {
  GuideQueries guide(*data().db, "G082");
  const auto q = guide.MakeDayQuery(kToday);
  // The four backslashes become two in the string and one after the shell's double quotes, because
  // SQLite accepts only a single ESCAPE character. The sort key, six characters from the twelfth
  // last, is the start time in a 32-character code.
  const std::string sql =
      "SELECT rowid, PL_GCode, PL_Name, PL_Director, PL_Casting1, PL_Casting2, PL_Casting3, PL_Theme, PL_URL, "
      "PL_Summary, PL_Attribute FROM ProgramList WHERE (PL_GCode LIKE 'G082%' ESCAPE '\\\\') AND "
      "(PL_GCode LIKE '%20240304%' ESCAPE '\\\\') ORDER BY substr(PL_GCode, -12, 6)";
  Measure(state, sql, [&] { benchmark::DoNotOptimize(guide.Open(q).size()); });
}
BENCHMARK(BM_DayQuery)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
