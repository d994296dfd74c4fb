// The settings window's costs against plain work in the same run: showing "Configurations"
// and pressing OK without a change, against the settings store's full read and write
// ("ratio" at most 1.5 is the goal); filling the channel list with 500 scanned rows, against a
// plain QTreeWidget filled with the same texts (at most 2).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QTreeWidget>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "gui/application.h"
#include "optionform/option_form.h"

using namespace vantra;
using namespace vantra::optionform;

namespace {

// Qt keeps a reference to the argument count, so these are globals that outlive the application.
// They are separate from main's arguments, which the benchmark library edits.
int g_argc = 1;
char g_name[] = "settings_window_bench";
char* g_argv[] = {g_name, nullptr};

// Holds all that both benchmarks share, on a throw-away home directory. The order in the
// constructor matters: the home is set before the settings are read, the application exists before
// the form, and the store is written before the form is built, so that both start from the same
// values.
struct Bench {
  std::string dir;
  std::unique_ptr<gui::Application> app;
  shell::TPvr pvr;  // no engine bound: its calls do nothing
  settings::SettingsEnvironment env;
  settings::Settings s;
  shell::TChannelTables tables;
  shell::TChManager main;
  std::unique_ptr<TOptionForm> form;
  Bench() {
    // mkdtemp writes the final name into this buffer, so it must be an array and not a string
    // literal.
    char tmpl[] = "/tmp/vantra-settings-window-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("VANTRA_HOME", dir.c_str(), 1);
    app = std::make_unique<gui::Application>(g_argc, g_argv, gui::Platform::Offscreen);
    s.SetDefaults(env);
    s.ReadRegistry(env, &tables);
    s.ints["ChannelScanned"] = 1;
    s.WriteRegistry(env, &tables);
    form = std::make_unique<TOptionForm>(pvr, s, env, tables, main, OptionHost{});
  }
  ~Bench() {
    // Widgets must be gone before the application object, and the directory goes last.
    form.reset();
    app.reset();
    std::filesystem::remove_all(dir);
  }
};
// Made and taken down inside main, while Qt and the registry are still there.
Bench* g_bench = nullptr;
// Valid only while main has a Bench alive.
Bench& bench() { return *g_bench; }

// Times both sides in turn within each iteration, so that changes in machine load reach both
// alike. For example, 0.3 s against 0.2 s over 100 iterations gives 3 ms, 2 ms and a ratio of 1.5.
// The library's own time column covers the two together.
template <class Ours, class Plain>
void Compare(benchmark::State& state, Ours&& ours, Plain&& plain) {
  double o = 0, p = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ours();
    auto t1 = std::chrono::steady_clock::now();
    plain();
    auto t2 = std::chrono::steady_clock::now();
    o += std::chrono::duration<double>(t1 - t0).count();
    p += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = o / n * 1e3;
  state.counters["plain_ms"] = p / n * 1e3;
  if (p > 0) state.counters["ratio"] = o / p;
}

void BM_ShowAndOkWithoutChange(benchmark::State& state) {
  Bench& b = bench();
  Compare(
      state,
      [&] {
        b.form->ShowSettings();
        // Handles the events that showing has queued, so that their cost is counted in the
        // window's time.
        QCoreApplication::processEvents();
        b.form->OkButtonClick();
        QCoreApplication::processEvents();
      },
      [&] {
        settings::Settings plain;
        plain.SetDefaults(b.env);
        shell::TChannelTables t;
        plain.ReadRegistry(b.env, &t);
        plain.WriteRegistry(b.env, &t);
      });
}
BENCHMARK(BM_ShowAndOkWithoutChange)->Unit(benchmark::kMillisecond);

// The library may call this function several times while it settles the iteration count, so the
// channels below are added to the shared form again each time; the "rows" counter tells how many
// were really shown.
void BM_FillFiveHundredRows(benchmark::State& state) {
  Bench& b = bench();
  // Five multiplexes of 100 services each.
  for (int rf = 20; rf < 25; ++rf) {
    shell::VirtualChannelBlock block;
    // Clears the fields that the loop does not set.
    std::memset(&block, 0, sizeof block);
    block.count = 100;
    for (int i = 0; i < 100; ++i) {
      auto& e = block.entries[i];
      std::snprintf(e.name, sizeof e.name, "Service %d-%d", rf, i + 1);
      e.major = static_cast<uint16_t>(rf);
      e.minor = static_cast<uint16_t>(i + 1);
      e.program_number = static_cast<uint16_t>(i + 1);
      e.service_type = 2;
      e.modulation = 4;
    }
    b.form->Core().Scan.AddScannedChannel(block, 5000 + rf, nullptr, true, true);
  }
  const auto& rows = b.form->Core().Scan.Rows();
  QTreeWidget plainView;
  // One empty first column plus the eight texts of a row.
  plainView.setColumnCount(9);
  Compare(
      state,
      [&] {
        b.form->NewChListView->clear();
        b.form->ShowChannelRows();
      },
      [&] {
        plainView.clear();
        QList<QTreeWidgetItem*> items;
        for (const auto& r : rows) {
          QStringList texts{QString()};
          for (int k = 0; k < 8; ++k) texts << QString::fromStdString(r.sub[static_cast<size_t>(k)]);
          items << new QTreeWidgetItem(texts);
        }
        // The tree takes ownership of the items, so clear() in the next iteration deletes them,
        // and that cost is part of the plain side.
        plainView.addTopLevelItems(items);
      });
  state.counters["rows"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_FillFiveHundredRows)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of the arguments.
  benchmark::Initialize(&argc, argv);
  {
    Bench b;
    g_bench = &b;
    benchmark::RunSpecifiedBenchmarks();
    g_bench = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
