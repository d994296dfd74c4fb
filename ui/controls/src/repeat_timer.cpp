#include "controls/repeat_timer.h"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <vector>

#include "win/clock.h"

namespace controls {

namespace {

std::vector<RepeatTimer*>& Live() {
  static std::vector<RepeatTimer*> live;
  return live;
}

// One Qt timer per process looks for due timers while any runs; the platform clock decides
// what is due.
void EnsurePump() {
  static QTimer* pump = nullptr;
  if (pump || !QCoreApplication::instance()) return;
  pump = new QTimer(QCoreApplication::instance());
  pump->setInterval(5);
  QObject::connect(pump, &QTimer::timeout, [] { RepeatTimer::RunDue(); });
  pump->start();
}

}  // namespace

RepeatTimer::RepeatTimer(std::function<void()> on_tick) : on_tick_(std::move(on_tick)) {
  Live().push_back(this);
}

RepeatTimer::~RepeatTimer() { std::erase(Live(), this); }

void RepeatTimer::Start(uint32_t ms) {
  interval_ms_ = ms;
  deadline_ = win::clock().deadline_after_ms(ms);
  running_ = true;
  enabled_ = true;
  EnsurePump();
}

void RepeatTimer::Stop() { running_ = false; }

void RepeatTimer::SetEnabled(bool on) {
  if (on && !enabled_) deadline_ = win::clock().deadline_after_ms(interval_ms_);
  enabled_ = on;
}

void RepeatTimer::SetInterval(uint32_t ms) {
  interval_ms_ = ms;
  deadline_ = win::clock().deadline_after_ms(ms);
}

void RepeatTimer::RunDue() {
  const int64_t now = win::clock().now();
  std::vector<RepeatTimer*> due;
  for (RepeatTimer* t : Live())
    if (t->running_ && t->enabled_ && t->deadline_ <= now) due.push_back(t);
  for (RepeatTimer* t : due) {
    // A tick before this one may have stopped or deleted the timer.
    auto& live = Live();
    if (std::find(live.begin(), live.end(), t) == live.end() || !t->running_ || !t->enabled_) continue;
    t->deadline_ = now + int64_t{std::max<uint32_t>(t->interval_ms_, 1)} * 10000;
    if (t->on_tick_) t->on_tick_();
  }
}

}  // namespace controls
