// Models of the two chips of the DiB7070P DVB-T front end and of the S5H1432 demodulator:
// the DiB7000P COFDM demodulator (12-bit register file, on-chip I2C master and tuner gate,
// GPIO lines to the tuner, search and lock from the RF scenario) and the DiB0070 silicon
// tuner (LO from its dividers, VCO capacitor ADC, wide-band detector).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "hw/bus.h"
#include "hw/chips.h"

namespace hw {

// DiB0070: 8-bit register numbers, 16-bit big-endian values.
class Dib0070 : public I2cDevice, public TunedSource {
 public:
  explicit Dib0070(uint8_t revision = 3, uint32_t clock_khz = 12000);
  bool start(bool read) override;
  bool write(uint8_t b) override;
  uint8_t read() override;
  void stop() override;
  void power_on_reset() override;
  std::optional<uint64_t> tuned_hz() const override;

  // Sleep pin (high = asleep); the demodulator's GPIO 9 drives it.
  void set_sleep(bool on) { asleep_ = on; }
  bool asleep() const { return asleep_; }
  // The LO the dividers give now, kHz (double precision; 0 when not programmed).
  double lo_khz() const;
  // The capacitor at which the VCO ADC reads its 400 target for the programmed LO.
  int capacitor_centre() const;
  // ADC reading of the VCO at `capacitor` (monotonic, clamped to 0..1023).
  int vco_adc(int capacitor) const;
  // Replaces the VCO's ADC curve (tests of the capacitor search on curves with ties).
  void set_vco_curve(std::function<int(int capacitor)> f) { vco_curve_ = std::move(f); }
  void set_wbd_adc(uint16_t v) { wbd_adc_ = v; }
  uint16_t reg(uint8_t r) const { return regs_[r]; }
  int writes_to(uint8_t r) const { return counts_[r]; }
  // Reads of register 25 while the VCO capacitor search runs.
  int adc_reads() const { return adc_reads_; }

 private:
  uint16_t value(uint8_t r);
  uint8_t revision_;
  uint32_t clock_khz_;
  std::array<uint16_t, 256> regs_{};
  std::array<int, 256> counts_{};
  uint8_t ptr_ = 0;
  int phase_ = 0;  // 0 register byte next, 1 high byte, 2 low byte
  uint8_t hi_ = 0;
  uint16_t rd_ = 0;
  bool rd_low_ = false;
  bool rd_valid_ = false;
  bool asleep_ = false;
  uint16_t wbd_adc_ = 1000;
  int adc_reads_ = 0;
  std::function<int(int)> vco_curve_;
};

// DiB7000P: two address bytes (12-bit register), then 16-bit values big-endian, the register
// number going up by one per value. The tuner sits behind its gate on the board bus; the
// on-chip master reaches it as a forwarded transaction.
class Dib7000p : public I2cDevice, public DemodModel, public Gate {
 public:
  Dib7000p(I2cBus& bus, uint8_t addr8);
  bool start(bool read) override;
  bool write(uint8_t b) override;
  uint8_t read() override;
  void stop() override;
  void power_on_reset() override;
  bool gate_open() const override { return gate_open_; }

  // GPIO 8 (tuner reset, active low) and 9 (tuner sleep) drive the tuner model.
  void wire_tuner(Dib0070& t) { tuner_chip_ = &t; }
  uint16_t reg(uint16_t r) const { return regs_[r & 0xFFF]; }
  void set_reg(uint16_t r, uint16_t v) { regs_[r & 0xFFF] = v; }
  int writes_to(uint16_t r) const {
    auto it = counts_.find(r);
    return it == counts_.end() ? 0 : it->second;
  }
  int reads_of(uint16_t r) const {
    auto it = reads_.find(r);
    return it == reads_.end() ? 0 : it->second;
  }
  // Every value written to `r`, in order.
  std::vector<uint16_t> values_of(uint16_t r) const;
  uint8_t address() const { return addr8_; }
  // Bandwidth the timing registers 23/24 ask for (Hz, 0 when not set).
  uint32_t bandwidth_hz() const;
  bool locked_now() const;
  // Polls of register 1284 a search takes before it answers.
  void set_search_polls(int n) { search_polls_ = n; }
  // Noise/signal words the chip reports for an SNR in hundredths of a dB.
  static void EncodeSnr(int snr_cdb, uint16_t* r479, uint16_t* r480);

 private:
  void on_write(uint16_t r, uint16_t v);
  uint16_t on_read(uint16_t r);
  void master_command(uint16_t v);
  void drive_gpio();
  const Carrier* found() const;
  I2cBus& bus_;
  uint8_t addr8_;
  std::array<uint16_t, 4096> regs_{};
  std::map<uint16_t, int> counts_, reads_;
  std::vector<std::pair<uint16_t, uint16_t>> writes_;
  int phase_ = 0;  // 0/1 address bytes, 2 high byte, 3 low byte
  uint16_t ptr_ = 0;
  uint8_t hi_ = 0;
  uint16_t rd_ = 0;
  bool rd_low_ = false;
  bool rd_valid_ = false;
  bool gate_open_ = false;
  uint8_t pending_addr_ = 0;  // address assignment written, applied at stop
  Dib0070* tuner_chip_ = nullptr;
  // On-chip master: words written to the data register, bytes read back, a held write part.
  std::vector<uint16_t> tx_words_;
  std::vector<uint8_t> rx_bytes_;
  size_t rx_pos_ = 0;
  std::vector<uint8_t> held_write_;
  uint8_t held_addr_ = 0;
  bool searching_ = false;
  int search_left_ = 0;
  int search_polls_ = 4;
  int search_result_ = 0;  // 0 none, 1 failed, 2 found
};

// S5H1432 COFDM demodulator: 8-bit registers and values; tuner gate bit 0 of 0x07; lock,
// SNR and a carrier offset that the correction registers 0x0E/0x0F cancel.
class S5h1432 : public RegisterChip, public DemodModel, public Gate {
 public:
  S5h1432();
  bool gate_open() const override { return (regs_[0x07] & 0x01) != 0; }
  void power_on_reset() override;
  // The carrier offset the chip measures before any correction (signed).
  void set_offset(int v) { offset_ = v; }
  int residual_offset() const;
  // Bandwidth from 0x2E bits 0x0C (8, 7 or 6 MHz).
  uint32_t bandwidth_hz() const;
  // IF from the 0xE7/0xE4/0xE5 word, Hz.
  uint32_t if_hz() const;

 protected:
  void on_write(uint8_t r, uint8_t v) override;
  uint8_t on_read(uint8_t r) override;

 private:
  int offset_ = 0;
};

}  // namespace hw
