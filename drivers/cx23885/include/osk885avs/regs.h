// The CX23885 register window as the driver reaches it, and the device's interrupt dispatch
// list: the one interrupt service routine runs the callbacks its engines (I2C masters,
// transport ports) added, in order, until one claims the interrupt.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace osk885avs {

class RegisterSpace {
 public:
  virtual uint32_t read32(uint32_t offset) = 0;
  virtual void write32(uint32_t offset, uint32_t value) = 0;

 protected:
  ~RegisterSpace() = default;
};

namespace reg {
constexpr uint32_t kIdentity = 0x50000, kSubsystem = 0x5002C;
constexpr uint32_t kPciIntMask = 0x40010, kPciIntStat = 0x40014, kPciIntMStat = 0x40018;
}  // namespace reg

// The deferred half of an engine's interrupt: run at once from the interrupt callback unless a
// driver passes its DPC queueing (and calls runDeferred from the DPC).
class DeferredWork {
 public:
  void setDeferred(std::function<void()> queue_dpc) { deferred_ = std::move(queue_dpc); }
  void runDeferred() { deferredWork(); }

 protected:
  ~DeferredWork() = default;
  // From the interrupt callback: the work queued, or done now.
  void defer() {
    if (deferred_)
      deferred_();
    else
      deferredWork();
  }
  virtual void deferredWork() = 0;

 private:
  std::function<void()> deferred_;
};

class DispatchList {
 public:
  using Callback = std::function<bool()>;
  // Returns an id for remove (never 0).
  int add(Callback cb);
  void remove(int id);
  // The interrupt service routine: true when a callback claimed the interrupt.
  bool serve();
  // Runs `f` with no callback running meanwhile (mask changes synchronised with the ISR).
  template <class F>
  void synchronize(F&& f) {
    std::lock_guard g(m_);
    f();
  }
  size_t size() const;

 private:
  mutable std::recursive_mutex m_;
  std::vector<std::pair<int, Callback>> list_;
  int next_ = 1;
};

}  // namespace osk885avs
