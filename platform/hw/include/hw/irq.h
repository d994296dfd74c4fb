// A level-triggered interrupt line that several devices may share. The line is asserted while
// any of its sources holds it. A delivery thread plays the processor: while the line is
// asserted it calls the connected handlers in order until one claims the interrupt, and calls
// the chain again as long as the line stays asserted (a device with two reasons pending is
// served twice). An asserted line that nobody claims (a foreign device's interrupt, or a
// driver that fails to acknowledge) is counted and then waited out until a source changes,
// instead of spinning.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "win/spin.h"

namespace hw {

class InterruptLine {
 public:
  // Called at interrupt time; true when its device raised the interrupt and was served.
  using Handler = std::function<bool()>;

  explicit InterruptLine(unsigned number = 0) : number_(number) {}
  ~InterruptLine();
  InterruptLine(const InterruptLine&) = delete;
  InterruptLine& operator=(const InterruptLine&) = delete;

  unsigned number() const { return number_; }

  // Sources: each device (or test) that can pull the line takes one.
  int add_source();
  // `here`: the caller takes the interrupt on its own thread next (serve_here, with none of
  // the handlers' locks held). The pass is then kept for it: the delivery thread neither
  // races it for the pass nor is woken, which would cost a wake-up per interrupt.
  void set(int source, bool asserted, bool here = false);
  bool asserted() const;

  // The handler chain, in connect order. disconnect waits for a running pass to end.
  int connect(Handler h);
  void disconnect(int id);
  size_t handlers() const;

  // Runs `f` with no handler of this line running meanwhile (synchronising with the ISR).
  template <class F>
  auto synchronize(F&& f) {
    std::lock_guard<std::recursive_mutex> g(isr_);
    return f();
  }

  // Starts or stops (joining) the delivery thread.
  void start();
  void stop();
  bool running() const;
  // Without the thread: serves the line on the calling thread until it drops or a pass is
  // not claimed. Returns the number of claimed passes.
  size_t service();
  // With the thread: the interrupt is taken on the calling thread (the device's own, which
  // raised it) when no pass runs and the caller is not inside one, as a processor takes an
  // interrupt its device raised; otherwise it stays with the delivery thread. Saves the
  // hand-over to that thread. The caller holds none of the locks the handlers take.
  void serve_here();
  // Returns once the line is not asserted or the last pass over it was not claimed (the
  // delivery thread has caught up). For tests.
  void wait_idle();

  uint64_t claimed() const;
  uint64_t unclaimed() const;

 private:
  bool pass();  // one run over the chain; true when claimed
  void loop();
  bool serve(std::unique_lock<std::mutex>& l, int& streak, uint64_t& streak_epoch);
  // With m_ held: the delivery thread has a pass to run (nobody else runs or holds one).
  bool due_locked() const { return !busy_ && reserved_ == std::thread::id() && held_ > 0 && served_epoch_ != epoch_; }
  // With m_ held: wakes the delivery thread when a pass is due, the idle waiters always.
  void notify_locked();

  const unsigned number_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<bool> sources_;
  size_t held_ = 0;
  uint64_t epoch_ = 0;          // bumped on every source change
  // Bumped with every change the delivery thread waits for, read without the lock: between
  // interrupts of a busy device the thread polls it a while before it sleeps.
  std::atomic<uint64_t> changes_{0};
  win::SpinWait spin_;
  uint64_t served_epoch_ = ~0ULL;  // epoch of the last unclaimed pass
  bool stopping_ = false, busy_ = false;
  std::thread::id reserved_;  // a device thread that is about to take the pending pass
  std::condition_variable idle_cv_;  // wait_idle
  int idle_waiters_ = 0;
  uint64_t claimed_ = 0, unclaimed_ = 0;
  mutable std::recursive_mutex isr_;
  struct Slot {
    int id;
    std::shared_ptr<Handler> h;  // held by a running pass, so a handler may disconnect itself
  };
  std::vector<Slot> chain_;
  int next_id_ = 1;
  std::thread thread_;
};

}  // namespace hw
