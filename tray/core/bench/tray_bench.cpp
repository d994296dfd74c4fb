// The tray over 1,000 reservations: its load into the model, a scheduler tick, the resume
// seconds and a conflict check, against the schedule library's plain read of the same rows;
// "ratio" is the tray's time over the plain read's (at most 1.2 is the goal).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "schedule/codes.h"
#include "tray/database.h"
#include "tray/scheduler.h"

using namespace vantra;
using schedule::TDateTime;

namespace {

const TDateTime kToday = 46000;
const TDateTime kNow = kToday + 20.5 / 24;

struct NoViewer : tray::IViewerLink {
  bool ViewerRunning() override { return false; }
  bool StartViewer(const std::vector<std::string>&) override { return true; }
  bool PostToViewer(UINT, WPARAM, LPARAM) override { return false; }
  bool SendToViewer(UINT, WPARAM, LPARAM) override { return false; }
  bool CopyDataToViewer(ULONG_PTR, const std::string&) override { return false; }
};

struct Data {
  std::string dir;
  std::unique_ptr<schedule::ScheduleDb> db;
  std::unique_ptr<tray::TrayDatabase> tray;
  Data() {
    char tmpl[] = "/tmp/vantra-tray-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("VANTRA_HOME", dir.c_str(), 1);
    db = std::make_unique<schedule::ScheduleDb>();
    tray = std::make_unique<tray::TrayDatabase>(*db, nullptr, 82);
    auto& c = db->connection();
    db::Transaction tx(c);
    for (int i = 0; i < 1000; ++i) {
      const TDateTime start = kToday + 1 + i / 20 + (i % 20) / 20.0;
      tray->InsertReservation(1 + i % 2, tray->MakeTrayGCode(5000 + i % 60, i % 7, start + 0.02, start), -1, true,
                              "CH", "Programme " + std::to_string(i), 1536 + i % 7, start + 0.02, start);
    }
    tx.Commit();
  }
  ~Data() { std::filesystem::remove_all(dir); }
};
Data& data() {
  static Data d;
  return d;
}

// Each iteration times the plain read and the tray's pass back to back, so that both see the
// same machine load; the ratio is of their best times.
void BM_TrayLoadAndTick(benchmark::State& state) {
  auto& d = data();
  NoViewer viewer;
  tray::Scheduler scheduler(d.tray->model(), viewer, [] { return 0; });
  double best = 1e9, plain = 1e9, questions = 1e9;
  // The plain read replaces its previous rows as the tray's load replaces its own, so both
  // pay for letting the last load go.
  std::vector<schedule::TReserveItem> rows;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    rows = schedule::ReadReserveList(d.db->connection(), nullptr);
    benchmark::DoNotOptimize(rows.data());
    auto t1 = std::chrono::steady_clock::now();
    d.tray->LoadReservations();
    auto t_loaded = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(scheduler.Tick(kNow));
    benchmark::DoNotOptimize(d.tray->model().SecondsToNextReservation(kNow));
    benchmark::DoNotOptimize(d.tray->IsReservationConflict(1, 5007, 1536, kToday + 3.5, kToday + 3.6));
    auto t2 = std::chrono::steady_clock::now();
    plain = std::min(plain, std::chrono::duration<double>(t1 - t0).count());
    best = std::min(best, std::chrono::duration<double>(t2 - t1).count());
    questions = std::min(questions, std::chrono::duration<double>(t2 - t_loaded).count());
  }
  // The questions alone (tick, resume seconds, conflict) over the plain read.
  state.counters["questions_ratio"] = questions / plain;
  state.counters["plain_ms"] = plain * 1000;
  state.counters["tray_ms"] = best * 1000;
  state.counters["ratio"] = best / plain;
}
BENCHMARK(BM_TrayLoadAndTick)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
