// The test board: a PCI function of our own with a deliberately simple transport-stream DMA
// engine, an I2C master in registers, GPIO, a ZL10353 demodulator with a PLL tuner behind its
// gate, hearing one RF scenario; and what its driver and tests share (register map, ids).
//
// DMA: the driver keeps a ring of 16-byte entries {bus low, bus high, length, flags} in a
// common buffer (RING_BASE, RING_COUNT) and moves TAIL past the entries it has filled; the
// board writes arriving packets into the entry at HEAD, moves HEAD on when an entry is full,
// and after an entry flagged LAST counts DONE and raises interrupt bit 0 (while unmasked).
// With the ring empty the board holds the stream back (flow control) rather than lose bytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "hw/bus.h"
#include "hw/chips.h"
#include "hw/machine.h"
#include "win/spin.h"

namespace testboard {

constexpr uint16_t kVendor = 0x5654, kDevice = 0x0001;
constexpr uint32_t kBarSize = 4096;
enum Reg : uint32_t {
  kId = 0x00,         // reads kVendor << 16 | kDevice
  kCtrl = 0x04,       // bit 0: DMA runs
  kIntStatus = 0x08,  // bit 0: a frame is done; write 1 to clear
  kIntMask = 0x0C,
  kRingBase = 0x10,   // bus address of the ring (below 4 GiB)
  kRingCount = 0x14,  // entries, at most 1024
  kTail = 0x18,       // driver: first entry not filled in
  kHead = 0x1C,       // board: entry being written
  kDone = 0x20,       // frames done (wraps)
  kI2cCmd = 0x30,     // 1 start (address in DATA), 2 write DATA, 3 read into DATA, 4 stop
  kI2cData = 0x34,
  kI2cStatus = 0x38,  // bit 0: last start or write acknowledged
  kGpioMask = 0x40,
  kGpioValue = 0x44,  // a write applies (MASK, VALUE)
  kGpioIn = 0x48,
};
constexpr uint32_t kEntryLast = 1;
constexpr uint8_t kDemodAddr8 = 0x1E, kTunerAddr8 = 0xC2;
constexpr uint32_t kTunerType = 256 + 21;  // chip library: ZL10353 with a gated PLL tuner

class TestBoard final : public hw::BoardModel {
 public:
  // `rf`: what the board's tuner hears (shared by every board of a host).
  TestBoard(hw::RfScenario& rf, bool paced);
  ~TestBoard() override;

  uint32_t read(const hw::RegisterAccess& a) override;
  void write(const hw::RegisterAccess& a, uint32_t value) override;
  void ts_data(int port, const uint8_t* data, size_t length) override;

  hw::Zl10353& demod() { return demod_; }
  hw::PllTuner& pll() { return pll_; }
  uint64_t bytes_written() const;
  // Stops the stream and releases a held one (before the board goes).
  void shut();

 private:
  // `here`: the caller takes the interrupt on its thread next (take_interrupt_here).
  void raise_locked(bool here = false);
  // Takes m_: the driver's register accesses and the DMA engine hold it only briefly.
  std::unique_lock<std::mutex> hold() const;
  hw::Trace trace_;
  hw::I2cBus bus_{trace_};
  hw::Gpio gpio_{trace_};
  hw::Zl10353 demod_{bus_, 0x14};
  hw::PllTuner pll_{166666, 36166667};
  mutable std::mutex m_;
  std::condition_variable cv_;
  // The engine waiting for ring room polls the registers a while before it sleeps: the
  // driver's refill follows a completion within microseconds.
  win::SpinWait room_spin_;
  // Registers: written under m_, read by the driver without it (a register read does not wait
  // for the DMA engine's bookkeeping).
  std::atomic<uint32_t> regs_[kBarSize / 4] = {};
  uint32_t reg(uint32_t offset) const { return regs_[offset / 4].load(std::memory_order_acquire); }
  void set_reg(uint32_t offset, uint32_t v) { regs_[offset / 4].store(v, std::memory_order_release); }
  uint32_t fill_ = 0;  // bytes of the HEAD entry written
  uint32_t entry_[4] = {};
  bool entry_valid_ = false;
  // Entries read ahead in one burst, from ring index `ahead_first_` on: only ones the driver
  // had filled (before TAIL), which it leaves alone until the board has passed them.
  static constexpr uint32_t kAhead = 16;
  uint32_t ahead_[kAhead][4] = {};
  uint32_t ahead_first_ = 0, ahead_count_ = 0;
  // A burst being written: the copy runs outside the lock, so register accesses of the
  // driver's interrupt and refill paths never wait for it; stopping the engine does.
  bool dma_busy_ = false;
  uint64_t bytes_ = 0;
  bool shut_ = false;
  std::unique_ptr<hw::I2cBus::Session> i2c_;
  uint32_t gpio_mask_ = 0;
};

}  // namespace testboard
