// What the schedule database's benchmarks share: a fresh database in a temporary home, a main
// window fixed at 2024-03-04 20:30, the mean time of a benchmark loop, and the sqlite3 shell's
// time for a statement on the same file (the reference they are measured against).
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "schedule/reservations.h"

namespace vantra::schedule::bench {

inline constexpr TDateTime kToday = 45355;  // 2024-03-04
inline constexpr TDateTime kNow = kToday + 20.5 / 24;

inline const std::string kSelectAll =
    "SELECT rowid, GCode, ChId, DevId, IsRecord, ReservePgName, ReserveChName, Start_Time, End_Time, Attribute, "
    "ReserveFName, etcStr FROM ReserveList";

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

// A database of its own under a temporary VANTRA_HOME, removed at the end.
struct TempDatabase {
  std::string dir;
  std::unique_ptr<ScheduleDb> db;
  Window window;
  TempDatabase() {
    char tmpl[] = "/tmp/vantra-schedule-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("VANTRA_HOME", dir.c_str(), 1);
    db = std::make_unique<ScheduleDb>();
  }
  ~TempDatabase() { std::filesystem::remove_all(dir); }
};

inline double ShellSeconds(const std::filesystem::path& db, const std::string& sql) {
  static std::map<std::string, double> cache;
  const std::string cmd = "sqlite3 " + db.string() + " \"" + sql + "\" > /dev/null";
  if (auto it = cache.find(cmd); it != cache.end()) return it->second;
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return 0;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return cache[cmd] = best;
}

template <class F>
double MeanSeconds(benchmark::State& state, F&& f) {
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  return total / static_cast<double>(state.iterations());
}

// ours_ms, the reference's time under `ref_name` and their ratio.
inline void Report(benchmark::State& state, double ours, double ref, const char* ref_name = "sqlite3_ms") {
  state.counters["ours_ms"] = ours * 1e3;
  state.counters[ref_name] = ref * 1e3;
  if (ref > 0) state.counters["ratio"] = ours / ref;
}

}  // namespace vantra::schedule::bench
