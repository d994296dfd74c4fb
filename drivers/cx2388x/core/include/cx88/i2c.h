// The board's I2C master: the chip's hardware engine (one control word per byte) or a
// bit-banged engine driving SDA and SCL through the same register, chosen per transfer by
// the clock rate (0 = bit-banged). Every tuner, demodulator, EEPROM and IR access goes
// through the one instance a device creates.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "cx88/regs.h"
#include "ks/i2c.h"

namespace cx88 {

namespace reg {
constexpr uint32_t kI2c = 0x368000;
constexpr uint32_t kPciIntStat = 0x200044;
constexpr uint32_t kI2cReady = 0x2F0040;
constexpr uint32_t kDelayRead = 0x36C044;
}  // namespace reg

// Why the last transfer failed.
enum class I2cError { None, NoAcknowledge, Timeout, NoMemory };

class I2cImp final : public ks::I2cImp {
 public:
  static constexpr uint32_t kDefaultRate = 100000;

  // From the kernel pool (tag "Vlmo"); the last Release frees it. Null when the pool is out.
  static I2cImp* create(RegisterSpace* regs, void* owner);
  I2cImp(RegisterSpace* regs, void* owner);
  ~I2cImp();
  I2cImp(const I2cImp&) = delete;
  I2cImp& operator=(const I2cImp&) = delete;

  void AddRef() override;
  void Release() override;
  int32_t references() const { return refs_.load(); }
  // Stores the rate; each transfer reads it once when it starts, so a rate set by another
  // caller never switches the engine in the middle of a message.
  void SetClockRate(uint32_t hz) override;
  uint32_t clock_rate() const { return rate_.load(); }
  bool Read(uint8_t addr8, uint32_t length, uint8_t* buffer) override;
  bool Write(uint8_t addr8, uint32_t length, const uint8_t* buffer) override;
  bool WriteThenRead(uint8_t addr8, uint32_t wlength, const uint8_t* wbuffer, uint32_t rlength,
                     uint8_t* rbuffer) override;

  // Why the last transfer failed (bus errors reach the callers that report them).
  I2cError last_error() const;
  uint32_t delay_count() const { return delay_count_; }
  // Transfers longer than this are refused (the bit-banged engine moves one byte at a time,
  // the hardware engine keeps one control word per byte).
  static constexpr uint32_t kMaxLength = 64 * 1024;

 private:
  void swInitMode();
  void calibrate();
  void delay();
  // Hardware engine.
  bool wait_ready();
  bool wait_done();
  bool hw_write(uint8_t addr8, uint32_t n, const uint8_t* data, bool keep_bus);
  bool hw_read(uint8_t addr8, uint32_t n, uint8_t* out);
  // Bit-banged engine.
  void put();
  bool set_sda(bool v);
  bool set_scl(bool v);
  bool scl_high();
  bool sda_high();
  void start();
  void stop();
  bool write_byte(uint8_t b);
  bool get_ack();
  bool read_byte(uint8_t* b);
  void send_ack(bool ack);
  bool bb_write(uint8_t addr8, uint32_t n, const uint8_t* data, bool send_stop);
  bool bb_read(uint8_t addr8, uint32_t n, uint8_t* out);
  void recover();
  bool finish(bool ok);

  RegisterSpace* regs_;
  void* owner_;
  std::recursive_mutex m_;
  std::atomic<int32_t> refs_{1};
  std::atomic<uint32_t> rate_{kDefaultRate};
  std::vector<uint32_t> words_;
  std::vector<uint8_t> rx_;
  uint32_t delay_count_ = 0;
  uint32_t shadow_ = 3;
  I2cError error_ = I2cError::None;
};

}  // namespace cx88
