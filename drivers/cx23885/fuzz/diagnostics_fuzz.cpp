// The video capture filter's diagnostic set on fuzz-chosen requests: each input is a series of
// (item, direction, handle, record) requests against a device stand-in whose register window,
// buses and memory check every access. Nothing may reach outside the window or a record, every
// bus reference must be given back, and allocations never outlive their handle or the set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "osk885avs/diagnostics.h"

namespace {

class Bus final : public ks::I2cImp {
 public:
  int refs = 0;
  void AddRef() override { ++refs; }
  void Release() override { --refs; }
  void SetClockRate(uint32_t) override {}
  bool Read(uint8_t, uint32_t n, uint8_t* b) override {
    if (n > 16) std::abort();
    std::memset(b, 0x5A, n);
    return n % 3 != 0;
  }
  bool Write(uint8_t, uint32_t n, const uint8_t*) override {
    if (n > 16) std::abort();
    return n % 5 != 0;
  }
  bool WriteThenRead(uint8_t a, uint32_t wn, const uint8_t* w, uint32_t rn, uint8_t* r) override {
    if (wn > 8) std::abort();
    return Write(a, wn, w) && Read(a, rn, r);
  }
};

class Target final : public osk885avs::DiagnosticTarget {
 public:
  static constexpr uint32_t kWindow = 0x1000;
  Bus buses[3];
  std::vector<uint32_t> regs = std::vector<uint32_t>(kWindow / 4, 0);
  std::set<void*> live;
  ks::I2cImp* bus(int n) override {
    if (n < 1 || n > 3) std::abort();
    return &buses[n - 1];
  }
  uint32_t windowLength() override { return kWindow; }
  uint32_t read32(uint32_t off) override { return regs.at(check(off)); }
  void write32(uint32_t off, uint32_t v) override { regs.at(check(off)) = v; }
  void* allocate(uint32_t size, uint64_t* bus) override {
    if (size == 0 || size > osk885avs::Diagnostics::kMaxAllocationBytes) std::abort();
    void* p = std::malloc(size);
    live.insert(p);
    *bus = 0x10000;
    return p;
  }
  void free(void* va, uint32_t, uint64_t) override {
    if (!live.erase(va)) std::abort();
    std::free(va);
  }
  void saveState() override {}
  void restoreState() override {}

 private:
  static uint32_t check(uint32_t off) {
    if (off % 4 || off >= kWindow) std::abort();
    return off / 4;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Target t;
  {
    osk885avs::Diagnostics diag(t);
    int handles[4];
    size_t at = 0;
    while (at + 2 <= size) {
      const uint32_t id = data[at] % 12;  // two ids past the set's last
      const bool set = data[at + 1] & 1;
      const void* owner = &handles[(data[at + 1] >> 1) & 3];
      const bool close = data[at + 1] & 0x80;
      at += 2;
      // The record as the caller checked it: the item's size exactly (the KS layer refuses
      // shorter ones), filled from the input and then zeros.
      const size_t need = std::max<size_t>(osk885avs::DiagnosticSizes::of(id), 1);
      std::vector<uint8_t> in(need, 0), out(need, 0);
      const size_t take = std::min(need, size - at);
      std::memcpy(in.data(), data + at, take);
      at += take;
      diag.serve(id, set, in.data(), out.data(), owner);
      if (close) diag.release(owner);
      for (const Bus& b : t.buses)
        if (b.refs != 0) std::abort();
    }
  }
  if (!t.live.empty()) std::abort();  // the set's end freed everything
  return 0;
}
