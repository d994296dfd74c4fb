// Global operator new of a test program that counts allocations while asked to.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_count{0};
}  // namespace

void SetAllocationCounting(bool on) {
  if (on) g_count = 0;
  g_counting = on;
}
size_t AllocationCount() { return g_count; }

void* operator new(size_t n) {
  if (g_counting) ++g_count;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
