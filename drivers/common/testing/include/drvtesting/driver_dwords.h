// DriverData values for a driver object under test whose threads read and write them: the
// values it may read (the test changes them while it runs) and those it wrote, under one lock.
// Test managers derive from it beside the driver class and forward the value hooks to it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace drvtesting {

struct DriverDwords {
  explicit DriverDwords(std::map<std::string, uint32_t> d = {}) : dwords(std::move(d)) {}

  std::mutex m;
  std::map<std::string, uint32_t> dwords, written;

  // False (and *v unchanged) for a value the test did not set.
  bool read_dword(const char* n, uint32_t* v) {
    std::lock_guard g(m);
    auto it = dwords.find(n);
    if (it == dwords.end()) return false;
    *v = it->second;
    return true;
  }
  void write_dword(const char* n, uint32_t v) {
    std::lock_guard g(m);
    written[n] = v;
  }
  void set(const std::string& n, uint32_t v) {
    std::lock_guard g(m);
    dwords[n] = v;
  }
};

}  // namespace drvtesting
