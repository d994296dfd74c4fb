/*
 * Keeps the live-object count in a function-local static, so it is initialised on first use.
 */
#include "com/unknown.h"

namespace com {
std::atomic<long>& object_count() {
  static std::atomic<long> count{0};
  return count;
}
}  // namespace com
