// The reserved list and the multi-device scheduler over 5,000 reservations: the list's refresh
// and a column sort against the sqlite3 shell's SELECT ... ORDER BY of the same rows (goal:
// ratio at most 2), and the scheduler's alarm tick (load and tick) against the schedule
// library's plain load (goal: ratio at most 1.2).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "reserve/lists.h"
#include "reserve/reserve_rec.h"
#include "bench_support.h"

using namespace vantra::schedule;
using namespace vantra::reserve;

namespace {

using bench::kNow;
using bench::kSelectAll;
using bench::kToday;

// Stands in for the recording hardware so the scheduler can run without any: ids 1 and 2 map to
// indexes 0 and 1, matching the ids `Data` gives its reservations, and tuning and starting a
// recording report success without doing anything.
class Devices : public IDeviceHost {
 public:
  int DeviceCount() override { return 2; }
  int FindDeviceIndex(int32_t id) override { return id - 1; }
  std::string GetDeviceModelName(int) override { return "Board"; }
  bool TuneDeviceForRecord(const TReserveItem&, int, int, int) override { return true; }
  std::string RecordExtension(int, int, int) override { return ".tp"; }
  std::filesystem::path DeviceRecordPath(int) override { return "/tmp"; }
  bool AutoNamed() override { return false; }
  bool StartDeviceRecording(int, const std::filesystem::path&) override { return true; }
  void StopDeviceRecording(int, bool, bool, const std::string&) override {}
  bool UseStreamingEPG() override { return false; }
  int CountryCode() override { return 82; }
  int StationChannelOfCode(const std::string& c) override { return GetGCodeChannel(c); }
  void TimedMessageBox(const std::string&, const std::string&, int) override {}
};

struct Data : bench::TempDatabase {
  Data() {
    ReservationStore store(*db, window);
    auto& c = db->connection();
    // One transaction around all the inserts, so that SQLite commits once and not for each row.
    vantra::db::Transaction tx(c);
    for (int i = 0; i < 5000; ++i) {
      // Twenty starts a day, 0.05 day (72 minutes) apart, over 250 days from the day after kToday.
      // For i = 45 that is kToday + 3 + 0.25. Each lasts 0.02 day, so none overlaps the next.
      const TDateTime start = kToday + 1 + i / 20 + (i % 20) / 20.0;
      const std::string code = MakeGCode("M082", 'M', 5000 + i % 60, start, start + 0.02, i % 7);
      store.InsertReservation(1 + i % 2, code, -1, true, "CH " + std::to_string(i % 60),
                              "Programme " + std::to_string((i * 7919) % 5000), PackAttribute({6, 0, i % 7}),
                              start + 0.02, start);
    }
    tx.Commit();
    // Moves the write-ahead log into the database file and empties it, so the timed reads don't go
    // through a long log. It has to follow the commit, as a checkpoint cannot run inside the write
    // transaction.
    c.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
};
Data& data() {
  // Filled on the first call and shared by the benchmarks. Each one calls this before its timed
  // loop, so the filling is not measured.
  static Data d;
  return d;
}

double ShellSeconds(const std::string& sql) { return bench::ShellSeconds(data().db->path(), sql); }

using bench::MeanSeconds;
using bench::Report;

// Formats each row as the list would; summing a column's length and handing it to DoNotOptimize
// keeps the compiler from dropping the work.
void Rows(const ReservationStore& store) {
  size_t n = 0;
  for (const TReserveItem& item : store.list()) n += RecordListRow(item, kNow, "1) Board")[2].size();
  benchmark::DoNotOptimize(n);
}

void BM_ReservedListRefresh(benchmark::State& state) {
  ReservationStore store(*data().db, data().window);
  const double ours = MeanSeconds(state, [&] {
    store.LoadReservations();
    Rows(store);
  });
  Report(state, ours, ShellSeconds(kSelectAll), "sqlite3_ms");
}
BENCHMARK(BM_ReservedListRefresh)->Unit(benchmark::kMillisecond);

void BM_ReservedListSortByTitle(benchmark::State& state) {
  ReservationStore store(*data().db, data().window);
  const double ours = MeanSeconds(state, [&] {
    store.LoadReservationsSorted("ReservePgName");
    Rows(store);
  });
  Report(state, ours, ShellSeconds(kSelectAll + " ORDER BY ReservePgName"), "sqlite3_ms");
}
BENCHMARK(BM_ReservedListSortByTitle)->Unit(benchmark::kMillisecond);

void BM_AlarmTick(benchmark::State& state) {
  ReservationStore store(*data().db, data().window);
  RecordedStore recorded(*data().db);
  Devices devices;
  ReserveRecScheduler sched(store, recorded, devices);
  // The plain load first, as the reference of the same rows (mean of 50).
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) store.LoadReservations();
  const double load = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 50;
  const double ours = MeanSeconds(state, [&] {
    // Loads again in each pass, so the ratio to the plain load is one plus the tick's share: 1.2
    // means the tick costs a fifth of a load.
    store.LoadReservations();
    sched.AlarmTick(kNow);
  });
  Report(state, ours, load, "load_ms");
}
BENCHMARK(BM_AlarmTick)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
