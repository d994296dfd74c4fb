#include "hw/irq.h"

#include <algorithm>
#include <utility>

namespace hw {

namespace {
// Claimed passes in a row with no source changing: a handler that claims without quieting
// its device. The line is then waited out like an unclaimed one, so a faulty driver shows up
// as a stuck device rather than a spinning thread.
constexpr int kStormPasses = 10000;
}  // namespace

namespace {
// The line whose handlers this thread is running (a handler that makes its device raise
// again does not take the interrupt inside itself).
thread_local const InterruptLine* t_serving = nullptr;
}  // namespace

InterruptLine::~InterruptLine() { stop(); }

int InterruptLine::add_source() {
  std::lock_guard<std::mutex> g(m_);
  sources_.push_back(false);
  return int(sources_.size() - 1);
}

void InterruptLine::set(int source, bool asserted, bool here) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(m_);
    if (source < 0 || size_t(source) >= sources_.size()) return;
    if (sources_[size_t(source)] == asserted) return;
    sources_[size_t(source)] = asserted;
    held_ = asserted ? held_ + 1 : held_ - 1;
    ++epoch_;
    if (here && asserted && !t_serving && thread_.joinable() && !stopping_ && !busy_ &&
        reserved_ == std::thread::id()) {
      reserved_ = std::this_thread::get_id();
    } else if (due_locked()) {
      changes_.fetch_add(1, std::memory_order_release);
      wake = true;
    }
    if (idle_waiters_) idle_cv_.notify_all();
  }
  if (wake) cv_.notify_all();  // after the lock: the woken thread does not wait for it at once
}

void InterruptLine::notify_locked() {
  if (due_locked()) {
    changes_.fetch_add(1, std::memory_order_release);
    cv_.notify_all();
  }
  if (idle_waiters_) idle_cv_.notify_all();
}

bool InterruptLine::asserted() const {
  std::lock_guard<std::mutex> g(m_);
  return held_ > 0;
}

int InterruptLine::connect(Handler h) {
  std::lock_guard<std::recursive_mutex> g(isr_);
  int id = next_id_++;
  chain_.push_back(Slot{id, std::make_shared<Handler>(std::move(h))});
  {
    // A handler connected to a line already asserted gets its chance.
    std::lock_guard<std::mutex> l(m_);
    served_epoch_ = ~0ULL;
    changes_.fetch_add(1, std::memory_order_release);
    cv_.notify_all();
  }
  return id;
}

void InterruptLine::disconnect(int id) {
  std::lock_guard<std::recursive_mutex> g(isr_);
  chain_.erase(std::remove_if(chain_.begin(), chain_.end(), [&](const Slot& s) { return s.id == id; }), chain_.end());
}

size_t InterruptLine::handlers() const {
  std::lock_guard<std::recursive_mutex> g(isr_);
  return chain_.size();
}

bool InterruptLine::pass() {
  std::lock_guard<std::recursive_mutex> g(isr_);
  const InterruptLine* outer = std::exchange(t_serving, this);
  struct Restore {
    const InterruptLine* outer;
    ~Restore() { t_serving = outer; }
  } restore{outer};
  for (size_t i = 0; i < chain_.size(); ++i) {
    std::shared_ptr<Handler> h = chain_[i].h;
    if ((*h)()) return true;
  }
  return false;
}

bool InterruptLine::serve(std::unique_lock<std::mutex>& l, int& streak, uint64_t& streak_epoch) {
  busy_ = true;
  uint64_t e = epoch_;
  l.unlock();
  bool c = pass();
  l.lock();
  busy_ = false;
  if (c) {
    ++claimed_;
    streak = (e == streak_epoch) ? streak + 1 : 1;
    streak_epoch = e;
    if (streak >= kStormPasses && epoch_ == e) served_epoch_ = e;
  } else {
    ++unclaimed_;
    served_epoch_ = e;
  }
  return c;
}

void InterruptLine::loop() {
  std::unique_lock<std::mutex> l(m_);
  int streak = 0;
  uint64_t streak_epoch = ~0ULL;
  // A pass running on a device's own thread (serve_here) is waited out, not doubled.
  const auto due = [&] { return stopping_ || due_locked(); };
  for (;;) {
    // A busy device raises its next interrupt within microseconds: the thread watches for
    // a change a while, and sleeps (not a timed wait: the line changes only when a source
    // moves it) once the watch runs out. Interrupts their device takes on its own thread
    // (set with `here`) do not move it.
    spin_.wait(cv_, l, changes_, due);
    if (stopping_) break;
    serve(l, streak, streak_epoch);
    if (idle_waiters_) idle_cv_.notify_all();
  }
}

size_t InterruptLine::service() {
  size_t n = 0;
  int streak = 0;
  uint64_t streak_epoch = ~0ULL;
  std::unique_lock<std::mutex> l(m_);
  while (held_ > 0 && served_epoch_ != epoch_)
    if (serve(l, streak, streak_epoch)) ++n;
  if (idle_waiters_) idle_cv_.notify_all();
  return n;
}

void InterruptLine::serve_here() {
  if (t_serving) return;
  std::unique_lock<std::mutex> l(m_);
  const auto me = std::this_thread::get_id();
  if (reserved_ == me) {
    reserved_ = std::thread::id();
  } else if (reserved_ != std::thread::id()) {
    return;  // another device thread takes it
  }
  if (!thread_.joinable() || stopping_) {
    notify_locked();
    return;
  }
  int streak = 0;
  uint64_t streak_epoch = ~0ULL;
  // As the delivery thread would: while asserted and claimed, unless that thread took over.
  while (!busy_ && held_ > 0 && served_epoch_ != epoch_)
    if (!serve(l, streak, streak_epoch)) break;
  // What is left (a pass not claimed here, a source that came on meanwhile) goes to the
  // delivery thread.
  notify_locked();
}

void InterruptLine::start() {
  std::lock_guard<std::mutex> g(m_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
}

void InterruptLine::stop() {
  {
    std::lock_guard<std::mutex> g(m_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    reserved_ = std::thread::id();
    changes_.fetch_add(1, std::memory_order_release);
    cv_.notify_all();
    idle_cv_.notify_all();
  }
  thread_.join();
  std::lock_guard<std::mutex> g(m_);
  thread_ = std::thread();
  stopping_ = false;
}

bool InterruptLine::running() const {
  std::lock_guard<std::mutex> g(m_);
  return thread_.joinable();
}

void InterruptLine::wait_idle() {
  std::unique_lock<std::mutex> l(m_);
  if (!thread_.joinable()) return;
  ++idle_waiters_;
  idle_cv_.wait(l, [&] {
    return stopping_ || (!busy_ && reserved_ == std::thread::id() && (held_ == 0 || served_epoch_ == epoch_));
  });
  --idle_waiters_;
}

uint64_t InterruptLine::claimed() const {
  std::lock_guard<std::mutex> g(m_);
  return claimed_;
}

uint64_t InterruptLine::unclaimed() const {
  std::lock_guard<std::mutex> g(m_);
  return unclaimed_;
}

}  // namespace hw
