// A wait for a condition the drivers' threads bring about, polled for at most 30 seconds.
#pragma once

#include <chrono>
#include <thread>

namespace pcibda::test {

template <class P>
bool eventually(P p) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!p()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace pcibda::test
