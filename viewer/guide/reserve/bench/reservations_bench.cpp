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

using namespace vantra::schedule;
using namespace vantra::reserve;

namespace {

const TDateTime kToday = 45355;  // 2024-03-04
const TDateTime kNow = kToday + 20.5 / 24;

class Window : public IMainWindow {
 public:
  void SetNextReservation(const TReserveItem&) override {}
  bool IsAlarmIdle() override { return true; }
  std::string RunningCode() override { return ""; }
  int DeviceCount() override { return 2; }
  std::vector<uint32_t> DeviceCapabilities() override { return {6, 6}; }
  int StationChannelOfCode(const std::string& c) override { return GetGCodeChannel(c); }
  TDateTime Now() override { return kNow; }
};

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

struct Data {
  std::string dir;
  std::unique_ptr<ScheduleDb> db;
  Window window;
  Data() {
    char tmpl[] = "/tmp/vantra-reserve-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("VANTRA_HOME", dir.c_str(), 1);
    db = std::make_unique<ScheduleDb>();
    ReservationStore store(*db, window);
    auto& c = db->connection();
    vantra::db::Transaction tx(c);
    for (int i = 0; i < 5000; ++i) {
      const TDateTime start = kToday + 1 + i / 20 + (i % 20) / 20.0;
      const std::string code = MakeGCode("M082", 'M', 5000 + i % 60, start, start + 0.02, i % 7);
      store.InsertReservation(1 + i % 2, code, -1, true, "CH " + std::to_string(i % 60),
                              "Programme " + std::to_string((i * 7919) % 5000), PackAttribute({6, 0, i % 7}),
                              start + 0.02, start);
    }
    tx.Commit();
    c.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  ~Data() { std::filesystem::remove_all(dir); }
};
Data& data() {
  static Data d;
  return d;
}

double ShellSeconds(const std::string& sql) {
  static std::map<std::string, double> cache;
  if (auto it = cache.find(sql); it != cache.end()) return it->second;
  const std::string cmd = "sqlite3 " + data().db->path().string() + " \"" + sql + "\" > /dev/null";
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return 0;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return cache[sql] = best;
}

template <class F>
double Time(benchmark::State& state, F&& f) {
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  return total / static_cast<double>(state.iterations());
}

void Report(benchmark::State& state, double ours, double ref, const char* ref_name) {
  state.counters["ours_ms"] = ours * 1e3;
  state.counters[ref_name] = ref * 1e3;
  if (ref > 0) state.counters["ratio"] = ours / ref;
}

const std::string kSelectAll =
    "SELECT rowid, GCode, ChId, DevId, IsRecord, ReservePgName, ReserveChName, Start_Time, End_Time, Attribute, "
    "ReserveFName, etcStr FROM ReserveList";

void Rows(const ReservationStore& store) {
  size_t n = 0;
  for (const TReserveItem& item : store.list()) n += RecordListRow(item, kNow, "1) Board")[2].size();
  benchmark::DoNotOptimize(n);
}

void BM_ReservedListRefresh(benchmark::State& state) {
  ReservationStore store(*data().db, data().window);
  const double ours = Time(state, [&] {
    store.LoadReservations();
    Rows(store);
  });
  Report(state, ours, ShellSeconds(kSelectAll), "sqlite3_ms");
}
BENCHMARK(BM_ReservedListRefresh)->Unit(benchmark::kMillisecond);

void BM_ReservedListSortByTitle(benchmark::State& state) {
  ReservationStore store(*data().db, data().window);
  const double ours = Time(state, [&] {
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
  // The plain load first, as the reference of the same rows.
  double load = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    store.LoadReservations();
    load = std::min(load, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  const double ours = Time(state, [&] {
    store.LoadReservations();
    sched.AlarmTick(kNow);
  });
  Report(state, ours, load, "load_ms");
}
BENCHMARK(BM_AlarmTick)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
