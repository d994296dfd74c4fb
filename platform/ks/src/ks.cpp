/*
 * Supplies timing, tagged pool memory and debug output to code written against kernel-style calls.
 * Delays, stalls and timestamps all go through win::clock(), so replacing that clock changes them
 * together. The pool calls share one PoolState: pool_alloc records the tag of each block,
 * pool_free uses that record to lower the count, and pool_fail_after arms failures that later
 * allocations use up. Debug lines go to one replaceable sink behind its own lock.
 */
#include "ks/ks.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_map>

#include "internal.h"

namespace ks {
namespace {

struct PoolState {
  // Held for a lookup or two, by the thread queueing frames and the DPC completing them at
  // once: a contender spins briefly instead of sleeping and being woken.
  win::SpinFirst<> m;
  std::map<uint32_t, size_t> live;
  std::unordered_map<void*, uint32_t> tags;  // the tag each live block was taken under
  size_t fail_skip = 0;
  size_t fail_count = 0;
};
PoolState& pool() {
  static PoolState s;
  return s;
}

std::mutex g_sink_m;
DebugSink g_sink;

const char* level_name(DebugLevel l) {
  switch (l) {
    case DebugLevel::Error: return "ERROR";
    case DebugLevel::Warning: return "WARNING";
    case DebugLevel::Trace: return "TRACE";
    case DebugLevel::Info: return "INFO";
  }
  return "?";
}

}  // namespace

// Jumps to the deadline instead of waiting. The exchange retries only while now_ is still earlier,
// so time never runs backwards: with deadlines 150 and 120, the clock ends at 150 whichever caller
// is first.
bool SteppingClock::wait_until(std::condition_variable&, std::unique_lock<std::mutex>&, int64_t deadline) {
  if (deadline == INT64_MAX) return true;  // nothing moves time for a wait without limit
  int64_t t = now_.load();
  while (t < deadline && !now_.compare_exchange_weak(t, deadline)) {
  }
  return false;
}

void delay_ms(uint32_t ms) {
  check_may_wait("delay", false);
  win::clock().sleep_ms(ms);
}

void stall_us(uint32_t us) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(m);
  // The clock counts in units of 100 ns, so 5 us is 50 ticks.
  const int64_t deadline = win::clock().now() + int64_t(us) * 10;
  while (win::clock().wait_until(cv, lk, deadline)) {
  }
}

uint64_t now_us() { return uint64_t(win::clock().now() / 10); }

void* pool_alloc(size_t size, uint32_t tag) {
  auto& s = pool();
  void* p = std::malloc(size ? size : 1);  // outside the lock; given back if this one fails
  {
    std::lock_guard g(s.m);
    bool fail = !p;
    if (!fail && s.fail_count) {
      // After pool_fail_after(2, 1) two allocations succeed, the third fails and later ones work
      // again.
      if (s.fail_skip) {
        --s.fail_skip;
      } else {
        --s.fail_count;
        fail = true;
      }
    }
    if (!fail) {
      ++s.live[tag];
      s.tags[p] = tag;
      return p;
    }
  }
  std::free(p);
  return nullptr;
}

void pool_free(void* p, uint32_t) {
  if (!p) return;
  auto& s = pool();
  {
    std::lock_guard g(s.m);
    auto t = s.tags.find(p);
    if (t != s.tags.end()) {
      auto it = s.live.find(t->second);
      if (it != s.live.end() && it->second) --it->second;
      // The record goes before the memory does: once freed, the address may be handed to another
      // thread, whose new record would be erased here.
      s.tags.erase(t);
    }
  }
  std::free(p);
}

size_t pool_outstanding(uint32_t tag) {
  auto& s = pool();
  std::lock_guard g(s.m);
  auto it = s.live.find(tag);
  return it == s.live.end() ? 0 : it->second;
}

size_t pool_outstanding_total() {
  auto& s = pool();
  std::lock_guard g(s.m);
  size_t n = 0;
  for (auto& [tag, count] : s.live) n += count;
  return n;
}

void pool_fail_after(size_t skip, size_t count) {
  auto& s = pool();
  std::lock_guard g(s.m);
  s.fail_skip = skip;
  s.fail_count = count;
}

void dbg_print(const char* driver, DebugLevel level, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::string line = std::string("[") + (driver ? driver : "") + "] " + level_name(level) + ": " + text;
  // The sink runs under this lock, so it must not call dbg_print or set_debug_sink itself.
  std::lock_guard<std::mutex> g(g_sink_m);
  if (g_sink)
    g_sink(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
}

DebugSink set_debug_sink(DebugSink sink) {
  std::lock_guard<std::mutex> g(g_sink_m);
  DebugSink old = std::move(g_sink);
  g_sink = std::move(sink);
  return old;
}

}  // namespace ks
