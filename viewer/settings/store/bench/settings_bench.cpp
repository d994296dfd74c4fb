// A whole settings profile read and written through the registry, against the sqlite3 shell
// moving the same values (name, type, data) in one transaction: "ratio" is our time over the
// shell's (at most 3 is the goal).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "registry/regfile.h"
#include "settings/pvr_registry.h"
#include "settings/settings.h"

using namespace vantra::settings;

namespace {

// Prepares both sides of the comparison once: a registry filled with a realistic profile in a
// temporary folder, and the best time of the sqlite3 shell for the same rows. `shell` stays 0 when
// the first run fails, and then no ratio is reported.
struct Profile {
  std::string dir;
  SettingsEnvironment env;
  double shell = 0;
  size_t values = 0;
  Profile() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vantra-settings-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    // Must come before any settings call, because the default folders fall back on this variable.
    setenv("VANTRA_HOME", dir.c_str(), 1);
    Settings s;
    s.SetDefaults(env);
    s.ReadRegistry(env);
    // Odd numbers only: 35 digital stations in slots 137 to 205.
    for (int n = 1; n <= 69; n += 2) {  // a scanned air space: names and numbers
      auto& st = s.TuneSpaces[kAir].Stations[static_cast<size_t>(136 + n)];
      st.digital = true;
      st.name = "Station " + std::to_string(n);
      st.number = 5000 + n;
    }
    s.WriteRegistry(env);

    // The same rows for the shell, in one transaction, written and read back.
    std::string text;
    vantra::registry::ExportRegText(HKEY_CURRENT_USER, kDataKey, text);
    std::vector<vantra::registry::RegFileSection> sections;
    vantra::registry::ParseRegText(text, sections);
    std::string sql = "CREATE TABLE v (name TEXT PRIMARY KEY, type INTEGER, data BLOB);\nBEGIN;\n";
    for (const auto& sec : sections)
      for (const auto& v : sec.values) {
        std::string hex;
        char b[3];
        for (uint8_t c : v.data) {
          std::snprintf(b, sizeof b, "%02x", c);
          hex += b;
        }
        sql += "INSERT OR REPLACE INTO v VALUES ('" + v.name + "', " + std::to_string(v.type) + ", x'" + hex + "');\n";
        ++values;
      }
    sql += "SELECT * FROM v;\nCOMMIT;\n";
    std::ofstream(dir + "/moves.sql") << sql;
    for (int i = 0; i < 5; ++i) {
      // The script creates its table, which would fail on a database left from the previous run.
      std::filesystem::remove(dir + "/shell.db");
      const std::string cmd = "sqlite3 " + dir + "/shell.db < " + dir + "/moves.sql > /dev/null";
      auto t0 = std::chrono::steady_clock::now();
      if (std::system(cmd.c_str()) != 0) return;
      double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // The fastest of up to five runs counts. The time includes starting the shell process.
      if (shell == 0 || t < shell) shell = t;
    }
  }
  ~Profile() { std::filesystem::remove_all(dir); }
};
// Built on first use and shared by both benchmarks. Its destructor removes the folder at exit.
Profile& profile() {
  static Profile p;
  return p;
}

// Times `f` with its own clock so that the mean can be set against the shell's time in the
// counters. The profile is fetched before the loop, which keeps its costly setup out of the
// measurement.
template <class F>
void Measure(benchmark::State& state, F&& f) {
  auto& p = profile();
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    f(p);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double ours = total / static_cast<double>(state.iterations());
  state.counters["values"] = static_cast<double>(p.values);
  state.counters["ours_ms"] = ours * 1e3;
  state.counters["sqlite3_ms"] = p.shell * 1e3;
  if (p.shell > 0) state.counters["ratio"] = ours / p.shell;
}

// Each pass starts from a new Settings object, so constructing it and filling the defaults is part
// of the read time.
void BM_ReadProfile(benchmark::State& state) {
  Measure(state, [](Profile& p) {
    Settings s;
    s.SetDefaults(p.env);
    s.ReadRegistry(p.env);
    benchmark::DoNotOptimize(s.ints.size());
  });
}
BENCHMARK(BM_ReadProfile)->Unit(benchmark::kMillisecond);

// The settings are loaded once outside the loop, so only WriteRegistry is timed, writing the same
// values on every pass.
void BM_WriteProfile(benchmark::State& state) {
  Settings s;
  s.SetDefaults(profile().env);
  s.ReadRegistry(profile().env);
  Measure(state, [&](Profile& p) { s.WriteRegistry(p.env); });
}
BENCHMARK(BM_WriteProfile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
