// A second processor for a board model's engine whose work splits in two (a field's lines
// drawn into a frame): the engine's thread offers one part, does the other itself, then takes
// the offered part back where nobody has taken it yet, else waits for it to be done. So an
// engine on a paced clock, whose helper has gone to sleep between fields, never waits for the
// helper to wake: it takes its part back and does both, as it would alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "win/spin.h"

namespace hw {

class SplitHelper {
 public:
  SplitHelper() = default;
  ~SplitHelper();
  SplitHelper(const SplitHelper&) = delete;
  SplitHelper& operator=(const SplitHelper&) = delete;

  // Runs `mine` on this thread and `offered` on the helper or, if the helper has not taken it
  // by the time `mine` is done, here after it; returns when both are done (the offered part's
  // stores, past the caches too, visible to this thread). One caller at a time.
  template <typename Mine, typename Offered>
  void run(Mine&& mine, Offered&& offered) {
    Job job{&offered, [](void* f) { (*static_cast<Offered*>(f))(); }};
    offer(job);
    mine();
    if (!take_back()) wait_done();
    else job.run(job.fn);
  }

 private:
  struct Job {
    void* fn = nullptr;
    void (*run)(void*) = nullptr;
  };
  enum State : int { kIdle, kOffered, kTaken, kDone };
  void offer(const Job& job);
  bool take_back();
  void wait_done();
  void loop();

  Job job_;
  alignas(64) std::atomic<int> state_{kIdle};
  alignas(64) std::atomic<bool> sleeping_{false};
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  // Offers come every few tens of microseconds from an unpaced engine: the helper polls that
  // long before it sleeps; a paced one's budget shrinks to the floor.
  win::SpinWait spin_{1 << 14};
  std::thread thread_;
};

}  // namespace hw
