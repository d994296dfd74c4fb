// Paints per second of each skinned control at its skin size into an offscreen image, against
// one QPainter::drawImage of a same-size picture in the same run (ratio = control / reference).
// Controls that recompose only on a change are moved each paint, so every paint composes.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPainter>
#include <chrono>
#include <functional>

#include "controls/bm_button.h"
#include "controls/draw_scroll_bar.h"
#include "controls/progress.h"
#include "controls/strip_kit.h"
#include "controls/time_shift_bar.h"
#include "test_skin.h"
#include "test_support.h"

namespace {

namespace kit = controls::strip_kit;

using controls::test::App;

// Each round paints the control 64 times and draws a same-size picture 64 times, each timed
// on its own, so that both see the same load of a shared machine.
void Measure(benchmark::State& state, QWidget& w, const std::function<void(QPainter&, int64_t)>& paint) {
  QImage target(w.size(), QImage::Format_RGB32), ref_target(w.size(), QImage::Format_RGB32);
  QImage picture(w.size(), QImage::Format_RGB32);
  picture.fill(QColor(0x40, 0x80, 0xC0));
  QPainter p(&target), ref(&ref_target);
  using clock = std::chrono::steady_clock;
  clock::duration ours{}, theirs{};
  int64_t i = 0, rounds = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    for (int k = 0; k < 64; ++k) paint(p, i++);
    const auto t1 = clock::now();
    for (int k = 0; k < 64; ++k) ref.drawImage(0, 0, picture);
    theirs += clock::now() - t1;
    ours += t1 - t0;
    ++rounds;
  }
  const double n = static_cast<double>(rounds) * 64;
  const double rate = n / std::chrono::duration<double>(ours).count();
  const double reference = n / std::chrono::duration<double>(theirs).count();
  state.counters["paints_per_s"] = rate;
  state.counters["drawImage_per_s"] = reference;
  state.counters["ratio_vs_drawImage"] = rate / reference;
  state.SetLabel(std::to_string(w.width()) + "x" + std::to_string(w.height()));
}

void BM_TBmButton(benchmark::State& state) {
  App();
  kit::ButtonArt art;
  art.width = 48;
  art.height = 32;
  art.glyph = kit::Glyph::Play;
  controls::TBmButton b;
  b.SetBitmap(kit::ButtonStrip(art));
  b.SetTotalFrames(5);
  Measure(state, b, [&](QPainter& p, int64_t i) {
    b.SetCurrentFrame(static_cast<int>(i & 3));
    b.PaintTo(p);
  });
}
BENCHMARK(BM_TBmButton);

void BM_TTimeShiftBar(benchmark::State& state) {
  App();
  controls::TTimeShiftBar bar;
  controls::test::SkinBar(bar);
  bar.SetStreamLength(900);
  bar.SetMarkIn(100, 1000);
  bar.SetMarkOut(200, 2000);
  Measure(state, bar, [&](QPainter& p, int64_t i) {
    bar.SetStreamPosition(i & 1 ? 200 : 700);
    bar.PaintTo(p);
  });
}
BENCHMARK(BM_TTimeShiftBar);

void BM_TDrawScrollBar(benchmark::State& state) {
  App();
  controls::TDrawScrollBar sb;
  sb.SetKind(controls::TDrawScrollBarKind::askVertical);
  sb.resize(17, 300);
  sb.SetMax(200);
  sb.SetPageSize(20);
  Measure(state, sb, [&](QPainter& p, int64_t i) {
    sb.SetPosition(static_cast<int>(i % 180));
    sb.PaintTo(p);
  });
}
BENCHMARK(BM_TDrawScrollBar);

void BM_TProgressCtrl(benchmark::State& state) {
  App();
  controls::TProgressCtrl pc;
  controls::test::SkinProgress(pc);
  Measure(state, pc, [&](QPainter& p, int64_t i) {
    pc.SetPercent(i & 1 ? 40 : 60);
    pc.PaintTo(p);
  });
}
BENCHMARK(BM_TProgressCtrl);

void BM_TProgressTime(benchmark::State& state) {
  App();
  controls::TProgressTime t;
  controls::test::SkinTime(t);
  Measure(state, t, [&](QPainter& p, int64_t i) {
    t.SetStreamPosition(static_cast<int>(i % 86400));
    t.PaintTo(p);
  });
}
BENCHMARK(BM_TProgressTime);

}  // namespace

BENCHMARK_MAIN();
