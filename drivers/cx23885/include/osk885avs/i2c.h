// One of the chip's three hardware I2C masters: a transfer goes out in chunks of up to four
// bytes, one control word each; up to three leading bytes (a register address) ride in the
// address register. Each chunk ends with the master's interrupt; the interrupt callback
// loads the next chunk, and the waiting caller wakes when the last one is done or a chunk was
// not acknowledged. Addresses are 8-bit (write form).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ks/i2c.h"
#include "osk885avs/regs.h"

namespace osk885avs {

class I2cBus final : public ks::I2cImp {
 public:
  // `bus`: 1, 2 or 3.
  I2cBus(RegisterSpace& regs, DispatchList& irq, int bus);
  ~I2cBus();
  I2cBus(const I2cBus&) = delete;
  I2cBus& operator=(const I2cBus&) = delete;

  void AddRef() override { refs_.fetch_add(1); }
  // Drops a reference; the owner's last Release frees nothing (the device owns the object)
  // but removes the interrupt callback.
  void Release() override;
  void SetClockRate(uint32_t) override {}
  bool Read(uint8_t addr8, uint32_t length, uint8_t* buffer) override;
  bool Write(uint8_t addr8, uint32_t length, const uint8_t* buffer) override;
  bool WriteThenRead(uint8_t addr8, uint32_t wlength, const uint8_t* wbuffer, uint32_t rlength,
                     uint8_t* rbuffer) override;
  void SetOption(uint32_t v) { option_ = v; }

  int number() const { return bus_; }
  uint32_t base() const { return 0x180000 + 0x10000 * uint32_t(bus_ - 1); }
  uint32_t interruptBit() const { return kBits[bus_ - 1]; }
  uint32_t speed() const { return kSpeeds[bus_ - 1]; }
  int references() const { return refs_.load(); }
  // Control word of chunk `i` of `n` carrying `bytes` (tests compare against what the chip saw).
  static uint32_t Control(uint32_t speed, uint32_t i, uint32_t n, uint32_t bytes, uint32_t leading, bool read);

  static constexpr uint32_t kSpeeds[3] = {0x9D, 0x27, 0x07};
  static constexpr uint32_t kBits[3] = {0x10000, 0x40000, 0x100000};

 private:
  bool writeLocked(uint8_t addr8, uint32_t length, const uint8_t* data);
  bool readLocked(uint8_t addr8, uint32_t leading, uint32_t lead_bytes, uint32_t length, uint8_t* out);
  bool run(uint32_t bytes);
  bool onInterrupt();

  RegisterSpace& regs_;
  DispatchList& irq_;
  const int bus_;
  std::atomic<int> refs_{1};
  std::recursive_mutex transfer_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false, error_ = false, reading_ = false;
  // The bus's interrupt is unmasked (a transfer runs): only then can its masked status bit be
  // set, so the interrupt routine reads the register only then.
  std::atomic<bool> armed_{false};
  size_t pos_ = 0;
  std::vector<uint32_t> controls_, data_;
  int callback_ = 0;
  uint32_t option_ = 0;
};

}  // namespace osk885avs
