#include "hw/split.h"

#include "hw/memory.h"

namespace hw {

SplitHelper::~SplitHelper() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard g(m_);
    stop_.store(true, std::memory_order_seq_cst);
  }
  cv_.notify_one();
  thread_.join();
}

void SplitHelper::offer(const Job& job) {
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  job_ = job;  // read by the helper only after it takes the offer (acquire)
  state_.store(kOffered, std::memory_order_seq_cst);
  // seq_cst with the helper's `sleeping_` store and its look at the state under the lock: it
  // either sees the offer before it sleeps or is woken here.
  if (sleeping_.load(std::memory_order_seq_cst)) {
    std::lock_guard g(m_);
    cv_.notify_one();
  }
}

bool SplitHelper::take_back() {
  int offered = kOffered;
  return state_.compare_exchange_strong(offered, kIdle, std::memory_order_acq_rel);
}

void SplitHelper::wait_done() {
  // The helper has the part in hand: it ends within the part's own time.
  for (int i = 0; state_.load(std::memory_order_acquire) != kDone; ++i)
    if ((i & 255) == 255)
      std::this_thread::yield();
    else
      win::cpu_relax();
  state_.store(kIdle, std::memory_order_relaxed);
}

void SplitHelper::loop() {
  for (;;) {
    const auto offered = [&] { return state_.load(std::memory_order_acquire) == kOffered; };
    if (!spin_.spin([&] { return offered() || stop_.load(std::memory_order_relaxed); })) {
      std::unique_lock l(m_);
      sleeping_.store(true, std::memory_order_seq_cst);
      cv_.wait(l, [&] { return state_.load(std::memory_order_seq_cst) == kOffered || stop_.load(); });
      sleeping_.store(false, std::memory_order_relaxed);
    }
    if (stop_.load()) return;
    int expected = kOffered;
    if (!state_.compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel)) continue;  // taken back
    const Job job = job_;
    job.run(job.fn);
    fence_streamed();  // stores past the caches before the part is known done
    state_.store(kDone, std::memory_order_release);
  }
}

}  // namespace hw
