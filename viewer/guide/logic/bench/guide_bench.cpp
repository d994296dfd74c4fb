// The guide at size, each against the sqlite3 shell doing the same work on the same file
// ("ratio" is our time over the shell's; at most 2 is the goal): a whole day of 100 stations
// loaded, filed as list rows and laid out as a table, against the shell running the day's
// query; a day block of 999 programmes parsed and stored, against the shell importing the
// same rows from CSV in one transaction.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "guide/list_page.h"
#include "guide/table_view.h"
#include "schedule/codes.h"
#include "web/import.h"

using namespace vantra;
using namespace vantra::guide;
using schedule::TDateTime;

namespace {

const TDateTime kDay = *schedule::EncodeDate(2026, 3, 14);

struct Data {
  std::string dir;
  std::unique_ptr<schedule::ScheduleDb> db;
  std::string block, csv;
  Data() {
    char tmpl[] = "/tmp/vantra-guide-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("VANTRA_HOME", dir.c_str(), 1);
    db = std::make_unique<schedule::ScheduleDb>();
    schedule::GuideQueries q(*db, "G082");
    db::Transaction tx(db->connection());
    for (int day = -1; day <= 1; ++day)
      for (int st = 1; st <= 100; ++st)
        for (int k = 0; k < 24; ++k) {
          schedule::TGuideItem g;
          const TDateTime start = kDay + day + k / 24.0;
          g.code = schedule::MakeGCode("G082", 'G', st, start, start + 0.04, 0);
          g.title = "Programme " + std::to_string(st) + " at " + std::to_string(k) + " with a longer title";
          g.genre = "News";
          g.summary = std::string(200, 's');
          q.InsertProgram(g);
        }
    tx.Commit();
    db->connection().Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    // A day block of 999 programmes (the most its 3-digit count names) on another day, and the
    // same rows as CSV.
    block = "202603209991/";
    std::ofstream out(dir + "/rows.csv");
    for (int i = 0; i < 999; ++i) {
      const TDateTime start = kDay + 6 + (i % 40) / 40.0;
      const std::string code = schedule::MakeGCode("G082", 'G', 1 + i / 40, start, start + 0.02, 0);
      const std::string title = "Programme " + std::to_string(i);
      block += code + "/x/0/0/0/" + title + "/Dir/A/B/C/News/u/" + std::string(200, 's') + "/0/";
      out << code << "," << title << ",Dir,A,B,C,News,u," << std::string(200, 's') << ",0,0,0,0,0\n";
    }
    csv = dir + "/rows.csv";
  }
  ~Data() { std::filesystem::remove_all(dir); }
};
Data& data() {
  static Data d;
  return d;
}

double Shell(const std::string& args) {
  const std::string cmd = "sqlite3 " + data().db->path().string() + " " + args + " > /dev/null";
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return 0;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

template <class F>
void Measure(benchmark::State& state, double shell, F&& f) {
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double ours = total / static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours * 1e3;
  state.counters["sqlite3_ms"] = shell * 1e3;
  if (shell > 0) state.counters["ratio"] = ours / shell;
}

void BM_DayTable(benchmark::State& state) {
  schedule::GuideQueries q(*data().db, "G082");
  const auto query = q.MakeDayQuery(kDay);
  const double shell = Shell(
      "\"SELECT rowid, PL_GCode, PL_Name, PL_Director, PL_Casting1, PL_Casting2, PL_Casting3, PL_Theme, PL_URL, "
      "PL_Summary, PL_Attribute FROM ProgramList WHERE (PL_GCode LIKE 'G082%' ESCAPE '\\\\') AND "
      "(PL_GCode LIKE '%20260314%' ESCAPE '\\\\') ORDER BY substr(PL_GCode, -12, 6)\"");
  Measure(state, shell, [&] {
    const auto rows = q.Open(query);
    TGuideList list;
    std::vector<TableCell> cells;
    for (size_t i = 0; i < rows.size(); ++i) {
      list.AddGuideRow(static_cast<int64_t>(i), rows[i], kDay, 0);
      const auto& r = list.rows().back();
      TableCell c;
      c.column = schedule::GetGCodeChannel(rows[i].code) - 1;
      c.start = r.start;
      c.end = r.end;
      c.start_hour = schedule::DecodeDateTime(r.start).hour;
      c.item = rows[i];
      cells.push_back(std::move(c));
    }
    benchmark::DoNotOptimize(cells.size());
    std::vector<std::string> lines;
    for (const auto& c : cells) lines = WrapTitle(c.item.title, [](const std::string& s) { return 7 * static_cast<int>(s.size()); });
    benchmark::DoNotOptimize(lines.size());
  });
}
BENCHMARK(BM_DayTable)->Unit(benchmark::kMillisecond);

void BM_DayBlockImport(benchmark::State& state) {
  schedule::GuideQueries q(*data().db, "G082");
  web::TGuideImport import(*data().db, q, "G082");
  const double shell = Shell("\".import --csv " + data().csv + " ProgramList\"");
  Measure(state, shell, [&] {
    q.WriteDayVersion(kDay + 6, 0);  // an older version stored: the day reloads
    const auto r = import.ApplyGuideDayText(data().block, 0, true, kDay);
    benchmark::DoNotOptimize(r.count);
  });
}
BENCHMARK(BM_DayBlockImport)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
