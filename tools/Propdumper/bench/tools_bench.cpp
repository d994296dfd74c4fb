// The tools against their references, in the same run: Propdumper's header read against
// ffprobe -show_streams on the same ffmpeg-made file (ratio = ffprobe's time / ours, wanted
// >= 1), and the reservation pass over 5,000 reservations against the sqlite3 program
// running the equivalent UPDATE and DELETE statements (ratio = our time / sqlite3's, wanted
// <= 2); the installer against cp -a and rm -r of the same tree. Each line carries its ratio
// once its reference has run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "property_reader.h"
#include "schedule/database.h"
#include "schedule/datetime.h"
#include "schedule/maintenance.h"

namespace {

// Empty until the first call of Dir(); main removes the directory only when one was made.
std::filesystem::path g_dir;
// Mean seconds per iteration of each reference, handed on to the tool's benchmark that runs later.
// Zero means the reference did not run or failed, and the ratio is then left out.
double g_ffprobe = 0, g_sqlite = 0;

const std::filesystem::path& Dir() {
  if (g_dir.empty()) {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    // VANTRA_HOME is set in the same step, and the programs started later through Shell inherit
    // it.
    char tmpl[] = "/tmp/vantra-tools-bench-XXXXXX";
    g_dir = mkdtemp(tmpl);
    setenv("VANTRA_HOME", g_dir.c_str(), 1);
  }
  return g_dir;
}

// Returns the status from std::system, where the callers take zero as success and anything else as
// failure.
int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// Made on the first call and found on disk afterwards, so both header benchmarks read the same
// file.
std::string Wmv() {
  const auto p = Dir() / "bench.wmv";
  if (!std::filesystem::exists(p))
    Shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=d=2:s=320x240 -f lavfi -i sine=d=2 -c:v wmv2 "
          "-c:a wmav2 '" + p.string() + "'");
  return p.string();
}

void BM_FfprobeShowStreams(benchmark::State& state) {
  // Fetched before the loop, so that making the file with ffmpeg is not timed.
  const std::string file = Wmv();
  double secs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // The time includes starting the shell and ffprobe, while Propdumper below is called within
    // this process.
    if (Shell("ffprobe -v error -show_streams '" + file + "' > /dev/null") != 0) {
      state.SkipWithError("ffprobe failed");
      return;
    }
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  g_ffprobe = secs / static_cast<double>(state.iterations());
}

void BM_PropdumperHeaderRead(benchmark::State& state) {
  std::string file = Wmv();
  std::FILE* null = std::fopen("/dev/null", "w");
  // argv holds pointers to writable characters, hence the array here and the non-const string for
  // the file name.
  char name[] = "Propdumper";
  char* argv[] = {name, file.data()};
  double secs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(vantra::propdumper::PropdumperMain(2, argv, null));
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  std::fclose(null);
  const double ours = secs / static_cast<double>(state.iterations());
  // The reference is on top here, so a larger ratio is better; the other ratios in these
  // benchmarks have our time on top.
  if (g_ffprobe > 0 && ours > 0) state.counters["ratio_ffprobe_over_ours"] = g_ffprobe / ours;
}

// A database with 5,000 reservations: a third one-time and past (deleted), a third repeating
// and past (moved on), a third still ahead.
std::filesystem::path ReservationDb() {
  const auto p = Dir() / "reservations.sqlite";
  if (std::filesystem::exists(p)) return p;
  vantra::schedule::ScheduleDb db(p);
  auto& c = db.connection();
  // One transaction around all the inserts spares SQLite a separate commit for each of the 5,000
  // rows.
  c.Exec("BEGIN");
  const double now = vantra::schedule::NowLocal();
  for (int i = 0; i < 5000; ++i) {
    // Times are in days, so i / 1440.0 is i minutes. Row 0 starts ten days ago with attribute 0,
    // row 1 ten days and one minute ago with attribute 2 (weekly), row 2 a day and two minutes
    // ahead with attribute 0.
    const double start = i % 3 == 2 ? now + 1 + i / 1440.0 : now - 10 - i / 1440.0;
    const int attribute = i % 3 == 1 ? 2 : 0;
    // Adding 10000 to the index keeps the number at five digits (10000 to 14999), so the codes are
    // all of one length and differ from row to row. Each reservation lasts 1 / 24 of a day, one
    // hour.
    c.Prepare("INSERT INTO ReserveList (GCode, ChId, DevId, IsRecord, ReservePgName, ReserveChName, Start_Time, End_Time, "
              "Attribute, ReserveFName, etcStr) VALUES (:c, 1, 1, 1, :n, 'CH 9', :s, :e, :a, 'f.ts', '')")
        .Bind(":c", "G08250110000202403042000000" + std::to_string(10000 + i))
        .Bind(":n", "Programme " + std::to_string(i))
        .Bind(":s", start)
        .Bind(":e", start + 1 / 24.0)
        .Bind(":a", attribute)
        .Execute();
  }
  c.Exec("COMMIT");
  return p;
}

void BM_Sqlite3Statements(benchmark::State& state) {
  const auto db = ReservationDb();
  const auto work = Dir() / "sqlite-work.sqlite";
  // Put into the SQL by std::to_string with six decimals, which in days is finer than a tenth of a
  // second. Row 1, ten days and a minute old, gives (10.0007 - 0.0014) / 7 = 1.43, cut to 1, plus
  // 1: it moves two weeks, to about four days ahead.
  const double now = vantra::schedule::NowLocal();
  // Weekly rows move on by whole weeks past now; one-time rows that started over two minutes
  // ago go.
  const std::string sql = "UPDATE ReserveList SET Start_Time = Start_Time + 7 * (CAST((" + std::to_string(now) +
                          " - Start_Time - 2.0/1440) / 7 AS INTEGER) + 1), End_Time = End_Time + 7 * (CAST((" +
                          std::to_string(now) + " - Start_Time - 2.0/1440) / 7 AS INTEGER) + 1) WHERE (Attribute & 7) = 2 "
                          "AND Start_Time + 2.0/1440 < " + std::to_string(now) +
                          "; DELETE FROM ReserveList WHERE (Attribute & 7) = 0 AND Start_Time + 2.0/1440 < " +
                          std::to_string(now) + ";";
  double secs = 0;
  for (auto _ : state) {
    // The statements change the rows, so each iteration needs a fresh copy; on a used one there
    // would be nothing left to move or delete. The copying stays outside both clocks.
    state.PauseTiming();
    std::filesystem::copy_file(db, work, std::filesystem::copy_options::overwrite_existing);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    // The SQL stands in double quotes for the shell, so it must not contain a double quote, a
    // dollar sign or a backquote.
    if (Shell("sqlite3 '" + work.string() + "' \"" + sql + "\"") != 0) {
      state.SkipWithError("sqlite3 failed");
      return;
    }
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  g_sqlite = secs / static_cast<double>(state.iterations());
}

void BM_ReservationPass(benchmark::State& state) {
  const auto db = ReservationDb();
  const auto work = Dir() / "pass-work.sqlite";
  double secs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(db, work, std::filesystem::copy_options::overwrite_existing);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    // Opened inside the timed part because the sqlite3 program has to open its file as well. It
    // closes at the end of the iteration, before the next copy overwrites the file.
    vantra::schedule::ScheduleDb open(work);
    benchmark::DoNotOptimize(vantra::schedule::RunReservationCheck(open, vantra::schedule::NowLocal()));
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double ours = secs / static_cast<double>(state.iterations());
  if (g_sqlite > 0) state.counters["ratio_ours_over_sqlite3"] = ours / g_sqlite;
}

// The installer against plain copies of the same tree, in the same run: `cp -a` of the
// build's bin, lib and plug-ins against vantra-setup install (which also registers the
// plug-ins and writes its manifest), `rm -r` against vantra-setup uninstall. Ratios are our
// time over the reference's.
double g_cp = 0, g_rm = 0;
// The build directory comes in as a macro when the benchmark is compiled, so the programs and
// plug-ins are taken from that build.
const std::string kBuildDir = VANTRA_BUILD_DIR;

// The single quotes keep a path with spaces in one piece when the shell reads the command.
std::string SetupProgram() { return "'" + kBuildDir + "/bin/vantra-setup'"; }
std::string Prefix() { return (Dir() / "program").string(); }

// cp needs an existing directory as its target when it is given several sources, so the prefix is
// made first. Callers empty the prefix between rounds, or the copy would write over an earlier
// one.
bool CopyTree() {
  std::filesystem::create_directories(Prefix());
  return Shell("cp -a '" + kBuildDir + "/bin' '" + kBuildDir + "/lib' '" + kBuildDir + "/plugins' '" + Prefix() + "/'") == 0;
}

// Uses the steady clock, so a change of the system time during a run does not distort the result.
double Seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_CpA(benchmark::State& state) {
  double secs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!CopyTree()) {
      state.SkipWithError("cp -a failed");
      return;
    }
    secs += Seconds(t0);
    // The tree is removed off the clock, so the next round again copies into an empty place.
    state.PauseTiming();
    std::filesystem::remove_all(Prefix());
    state.ResumeTiming();
  }
  g_cp = secs / static_cast<double>(state.iterations());
}

void BM_SetupInstall(benchmark::State& state) {
  double secs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (Shell(SetupProgram() + " install --prefix '" + Prefix() + "' > /dev/null") != 0) {
      state.SkipWithError("vantra-setup install failed");
      return;
    }
    secs += Seconds(t0);
    state.PauseTiming();
    // Undoes the install off the clock; otherwise the next round would install over an existing
    // tree.
    Shell(SetupProgram() + " uninstall --prefix '" + Prefix() + "' > /dev/null");
    state.ResumeTiming();
  }
  const double ours = secs / static_cast<double>(state.iterations());
  if (g_cp > 0) state.counters["ratio_ours_over_cp_a"] = ours / g_cp;
}

void BM_RmR(benchmark::State& state) {
  double secs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each removal needs a full tree, so one is copied off the clock. The result is checked only
    // after ResumeTiming, which keeps pause and resume paired on both paths.
    const bool copied = CopyTree();
    state.ResumeTiming();
    if (!copied) {
      state.SkipWithError("cp -a failed");
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    Shell("rm -r '" + Prefix() + "'");
    secs += Seconds(t0);
  }
  g_rm = secs / static_cast<double>(state.iterations());
}

void BM_SetupUninstall(benchmark::State& state) {
  double secs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The tree must come from the installer itself here, not from CopyTree, so that uninstall has
    // a real installation to take back.
    const bool installed = Shell(SetupProgram() + " install --prefix '" + Prefix() + "' > /dev/null") == 0;
    state.ResumeTiming();
    if (!installed) {
      state.SkipWithError("vantra-setup install failed");
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (Shell(SetupProgram() + " uninstall --prefix '" + Prefix() + "' > /dev/null") != 0) {
      state.SkipWithError("vantra-setup uninstall failed");
      return;
    }
    secs += Seconds(t0);
  }
  const double ours = secs / static_cast<double>(state.iterations());
  if (g_rm > 0) state.counters["ratio_ours_over_rm_r"] = ours / g_rm;
}

// References first, so the tools' lines carry the ratios.
BENCHMARK(BM_FfprobeShowStreams)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
// Benchmarks run in the order they are registered. A filter that leaves out a reference also
// removes the ratio from the matching tool's line.
BENCHMARK(BM_PropdumperHeaderRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
// Real time is what counts here: the work happens in a child process, whose processor time is not
// part of this one's.
BENCHMARK(BM_Sqlite3Statements)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ReservationPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CpA)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SetupInstall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RmR)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SetupUninstall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

// Runs the registered benchmarks one after another, then removes the scratch directory with the
// test files, databases and any installed tree. When no benchmark called Dir(), for instance when
// they are only listed, there is nothing to remove.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir);
  return 0;
}
