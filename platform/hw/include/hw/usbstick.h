// The USB TV stick as a device: a high-speed composite device (interface 0 the bridge with a
// bulk IN transport-stream pipe, an isochronous IN video pipe whose settings 0-5 carry rising
// bandwidth and an interrupt status pipe; interface 1 USB Audio control; interface 2 audio
// streaming with a zero-bandwidth setting 0 and setting 1 at 48 kHz, 16-bit stereo). The bridge
// chip's byte registers sit behind vendor requests 0x00 (read, wIndex the register) and 0x01
// (write, wValue the value); its I2C master (a four-byte write FIFO and single-byte reads,
// plus indexed single-byte accesses) drives the stick's board bus, its GPIO lines hold chips
// in reset, and while the transport-stream enable is on the demodulator's packets go out on
// the bulk pipe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "hw/bus.h"
#include "hw/usb.h"

namespace hw {

class UsbStick : public UsbDevice {
 public:
  static constexpr uint8_t kBulkTs = 0x81, kIsoVideo = 0x82, kIsoAudio = 0x83, kInterrupt = 0x84;
  static std::vector<uint8_t> stick_device_descriptor();
  static std::vector<uint8_t> stick_configuration();

  explicit UsbStick(UsbSpeed speed = UsbSpeed::High);
  ~UsbStick() override;

  Trace& trace() { return trace_; }
  I2cBus& bus() { return bus_; }
  // A chip held in reset while any of `lines` (GPIO 0-15) is driven low (power or reset
  // lines alike); lines that are inputs float high.
  void wire_active_low(uint16_t lines, I2cDevice& chip);
  // Packets from the demodulator's transport-stream output: to the bulk pipe while the
  // transport-stream enable (register 0x60B) is on, else dropped.
  void ts_input(const uint8_t* data, size_t length);

  // The register file as the bridge holds it (no side effects), for tests.
  uint8_t reg(uint16_t r) const;
  uint16_t gpio_out() const;
  uint16_t gpio_dir() const;
  // Number of vendor requests served (reads, writes).
  uint64_t register_reads() const;
  uint64_t register_writes() const;
  // Commands written to the I2C master (register 0x200), in order.
  std::vector<uint8_t> i2c_commands() const;

 protected:
  UsbResult vendor_request(const UsbSetup& setup, uint8_t* data, uint32_t* length) override;

 private:
  uint8_t read_register(uint16_t r);
  void write_register(uint16_t r, uint8_t v);
  void i2c_command(uint8_t cmd);
  void update_wires();

  Trace trace_;
  I2cBus bus_{trace_};
  mutable std::mutex m_;
  std::vector<uint8_t> regs_;
  std::vector<uint8_t> fifo_;
  std::unique_ptr<I2cBus::Session> session_;
  bool sessionReads_ = false;
  uint8_t status_ = 0;
  uint8_t readData_ = 0;
  struct Wire {
    uint16_t lines;
    I2cDevice* chip;
  };
  std::vector<Wire> wires_;
  uint64_t reads_ = 0, writes_ = 0;
  std::vector<uint8_t> commands_;
};

}  // namespace hw
