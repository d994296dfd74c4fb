// The channel list filled with 1,000 rows and painted, against a QListWidget filled with the
// same captions and painted in the same run (ratio = list / QListWidget, rounds per second);
// and the channel menu built for 273 stations.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QListWidget>
#include <QPainter>
#include <chrono>
#include <cstring>

#include "shell/chlist_form.h"
#include "test_support.h"

using namespace vantra::shell;

namespace {

using controls::test::App;

// Each tag packs a code in the upper 16 bits and a number from 1 in the lower 16. Codes wrap after
// 135 rows, so row 0 is 5001 with 1 and row 135 is 5001 again with 136; the lower half keeps tags
// distinct.
std::vector<TMenuItem> Menu(int n) {
  std::vector<TMenuItem> m;
  for (int i = 0; i < n; ++i)
    m.push_back({"Ch D" + std::to_string(i + 1) + " (Service " + std::to_string(i + 1) + ")",
                 ((5001 + i % 135) << 16) | (i + 1)});
  return m;
}

void BM_ChannelListFillAndPaint(benchmark::State& state) {
  // Qt requires a QApplication before any QWidget is constructed, so this stays ahead of both
  // lists.
  App();
  const auto menu = Menu(1000);
  TChListForm list;
  list.Ctx.display = {0, 0, 720, 405};
  list.SetMenu(menu);
  list.FormShow(5001, 1);
  QListWidget reference;
  // Takes the list box's width and height, so both lists show rows in an equal area; the layout
  // must exist by then, hence after FormShow.
  reference.resize(list.ListBox()->width(), list.Layout().box.Height());
  QStringList captions;
  for (const auto& row : menu) captions << QString::fromStdString(ListCaption(row.caption));
  QImage ours(list.size(), QImage::Format_RGB32), theirs(reference.size(), QImage::Format_RGB32);
  using clock = std::chrono::steady_clock;
  clock::duration a{}, b{};
  int64_t rounds = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    list.FillList(5001 + static_cast<int32_t>(rounds % 100), 1);
    list.render(&ours);
    const auto t1 = clock::now();
    // addItems appends, so without the clear each round would add another 1,000 rows and slow the
    // reference down.
    reference.clear();
    reference.addItems(captions);
    reference.setCurrentRow(static_cast<int>(rounds % 100));
    reference.render(&theirs);
    // t1 ends one span and starts the other, leaving no untimed gap between the two lists.
    b += clock::now() - t1;
    a += t1 - t0;
    ++rounds;
  }
  const double n = static_cast<double>(rounds);
  // With 200 rounds taking 2 s here and 4 s for the reference, the rates are 100 and 50 and the
  // ratio is 2.
  const double rate = n / std::chrono::duration<double>(a).count();
  const double reference_rate = n / std::chrono::duration<double>(b).count();
  state.counters["fills_per_s"] = rate;
  state.counters["QListWidget_per_s"] = reference_rate;
  state.counters["ratio_vs_QListWidget"] = rate / reference_rate;
}
BENCHMARK(BM_ChannelListFillAndPaint)->Unit(benchmark::kMillisecond);

// 136 channels with two programmes each give 272 stations, and the entry added after the loop
// makes 273. The tables are filled before timing starts, so only BuildChannelMenu is measured.
void BM_ChannelMenu273Stations(benchmark::State& state) {
  TChManager tv;
  std::vector<vantra::settings::TTunedStation> stations;
  for (int rf = 1; rf <= 136; ++rf) {
    vantra::psi::VirtualChannelBlock b;
    // Clears the fields and unused entries that the loop below leaves unset.
    std::memset(&b, 0, sizeof b);
    b.count = 2;
    for (uint32_t k = 0; k < 2; ++k) {
      b.entries[k].major = static_cast<uint16_t>(rf);
      b.entries[k].minor = static_cast<uint16_t>(k + 1);
      b.entries[k].program_number = static_cast<uint16_t>(k + 1);
      b.entries[k].service_type = 17;
      std::snprintf(b.entries[k].name, sizeof b.entries[k].name, "Service %d-%u", rf, k + 1);
    }
    tv.SetRfChannel(5000 + rf, b);
    stations.push_back({5000 + rf, rf, "", false, true});
  }
  stations.push_back({1, 1, "", true, false});
  tv.SetChannelCodeList(stations);
  ChannelMenuContext c;
  c.dvb = true;
  size_t items = 0;
  for (auto _ : state) {
    const auto menu = BuildChannelMenu(tv, c);
    items = menu.size();
    benchmark::DoNotOptimize(menu.data());
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_ChannelMenu273Stations)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
