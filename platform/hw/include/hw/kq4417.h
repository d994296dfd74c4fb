// The USB stick's KQ4417 (8-VSB/QAM demodulator and analog decoder) and its 24Cxx EEPROM as
// they answer on the stick's board bus.
//
// KQ4417 at 0x8E: 12-bit registers. A write transaction opens with 0x80 | register bits 8-11
// and the low register byte, then data bytes to consecutive registers (the second master's
// transmit FIFO 0x091 takes every byte itself); 0x40 | bits 8-11 and the low byte set the
// read pointer for the next read transaction (consecutive registers); 0x20 is a soft reset
// that forgets the loaded reception program. The 8-VSB program ends with register 0x231, the
// QAM programs write 0x502 (0 64-QAM, 1 256-QAM): what was written last is what the chip
// receives. Lock (0x088 = 3 for 8-VSB, 0x541 high nibble 0xA for QAM), error measures
// (0x311, 0x522) and levels (0x0EB, 0x0EC) come from the scenario's carrier at the tuner's
// frequency; the locked carrier's capture leaves on the transport-stream output. A second
// I2C master (command 0x090, FIFO 0x091, status 0x092, address 0x093, read bytes 0x0A2 and
// 0x0A1) reaches the devices behind the chip, and register 0x106 = 1 opens its gate so that
// the board bus reaches them directly. The infrared receiver: register 0x0E0 bit 4 switches it
// on, 0x0E1 bit 4 says a frame of 40 sample bytes is waiting, and reads of 0x0E3 (a FIFO: the
// read pointer stays on it) hand out the frame's bytes in order; a frame arriving while the
// receiver is off is not recorded, and switching it off drops a frame read in part. The
// activity LED's power is bits 1, 2, 5 and 6 of 0x0E0, its pattern register 0x0E2.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "hw/bus.h"
#include "hw/chips.h"

namespace hw {

namespace kq4417 {
constexpr uint8_t kAddress = 0x8E;
constexpr uint16_t kDecoderStatus = 0x000, kSecCommand = 0x090, kSecFifo = 0x091, kSecStatus = 0x092,
                   kSecAddress = 0x093, kSecReadSecond = 0x0A1, kSecReadFirst = 0x0A2, kVsbStatus = 0x088,
                   kLevelA = 0x0EB, kLevelB = 0x0EC, kGate = 0x106, kVsbEqualiser = 0x231, kVsbError = 0x311,
                   kQamMode = 0x502, kQamError = 0x522, kQamStatus = 0x541, kIrControl = 0x0E0,
                   kIrStatus = 0x0E1, kLedPattern = 0x0E2, kIrData = 0x0E3;
constexpr uint8_t kSecBusy = 0x80, kSecNack = 0x01, kIrOn = 0x10, kIrWaiting = 0x10;
constexpr size_t kIrFrameBytes = 40, kIrQueue = 8;
}  // namespace kq4417

class Kq4417 : public I2cDevice, public DemodModel, public Gate {
 public:
  // `bus`: the board bus whose devices behind this chip its second master reaches.
  explicit Kq4417(I2cBus& bus) : bus_(bus) {}

  bool start(bool read) override;
  bool write(uint8_t b) override;
  uint8_t read() override;
  void stop() override;
  void power_on_reset() override;
  bool gate_open() const override;

  // The reception program last loaded: Vsb8, Qam64, Qam256, or Analog for none.
  Standard program() const;
  uint8_t reg(uint16_t r) const;
  void set_reg(uint16_t r, uint8_t v);
  // Writes of register `r` seen so far, and soft resets.
  uint64_t writes_of(uint16_t r) const;
  uint64_t soft_resets() const;
  // Commands the second master ran (register 0x090), in order.
  std::vector<uint8_t> second_master_commands() const;

  // A remote's frame of sampled infrared: recorded (true) while the receiver is on and fewer
  // than kIrQueue frames wait; dropped otherwise.
  bool ir_frame(const std::array<uint8_t, kq4417::kIrFrameBytes>& samples);
  size_t ir_frames_waiting() const;
  bool ir_on() const;

  // The activity LED: powered while register 0x0E0 has bits 1 and 2 set and bits 5 and 6
  // clear; it shows the pattern register 0x0E2 selects (0 dark).
  struct Led {
    bool powered = false;
    uint8_t pattern = 0;
  };
  Led led() const;

  // Bus calls decide what the chip locks on; the stream follows when the caller has left the
  // bus (the stream's thread may be waiting on the bus's owner). The stick asks after each
  // bus request whether the lock changed and then applies it.
  bool lock_changed() const;
  void apply_lock();

 private:
  uint8_t read_locked(uint16_t r);
  void write_locked(uint16_t r, uint8_t v);
  void second_master_locked(uint8_t cmd);
  void evaluate_locked();

  I2cBus& bus_;
  mutable std::mutex m_;
  std::map<uint16_t, uint8_t> regs_;
  std::map<uint16_t, uint64_t> writes_;
  enum class Phase { Command, Low, Data, Ignore } phase_ = Phase::Command;
  bool pointerWrite_ = false;
  uint16_t ptr_ = 0;     // write pointer of the transaction
  uint16_t rptr_ = 0;    // read pointer
  uint8_t high_ = 0;
  std::vector<uint8_t> fifo_;
  std::vector<uint8_t> commands_;
  std::deque<std::array<uint8_t, kq4417::kIrFrameBytes>> ir_;
  size_t irPos_ = 0;  // bytes of the front frame read so far
  Standard program_ = Standard::Analog;
  uint64_t resets_ = 0;
  const Carrier* wanted_ = nullptr;
  const Carrier* applied_ = nullptr;
};

// 24C32-style EEPROM: two address bytes (high first), then data written or read in sequence.
class Eeprom16 : public I2cDevice {
 public:
  explicit Eeprom16(size_t size = 4096) : data_(size, 0xFF) {}
  bool start(bool read) override;
  bool write(uint8_t b) override;
  uint8_t read() override;
  void load(uint16_t offset, const std::vector<uint8_t>& bytes);
  uint8_t at(uint16_t offset) const { return data_[offset % data_.size()]; }

 private:
  std::vector<uint8_t> data_;
  uint16_t ptr_ = 0;
  int addrBytes_ = 0;
};

}  // namespace hw
