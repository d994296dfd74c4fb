// Chip models for the simulated I2C bus: each answers as the chip does on its pins:
// register files, firmware acceptance by size and framing, lock and signal words taken
// from the RF scenario at the frequency its tuner is on.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hw/bus.h"
#include "hw/eti.h"

namespace hw {

// Register file with an 8-bit register pointer that increments on every byte (most chips).
class RegisterChip : public I2cDevice {
 public:
  bool start(bool read) override;
  bool write(uint8_t b) override;
  uint8_t read() override;
  uint8_t reg(uint8_t r) const { return regs_[r]; }
  void set_reg(uint8_t r, uint8_t v) { regs_[r] = v; }
  // Every (register, value) written, in order.
  const std::vector<std::pair<uint8_t, uint8_t>>& writes() const { return writes_; }

 protected:
  virtual void on_write(uint8_t r, uint8_t v) { regs_[r] = v; }
  virtual uint8_t on_read(uint8_t r) { return regs_[r]; }
  std::array<uint8_t, 256> regs_{};
  uint8_t ptr_ = 0;
  bool have_ptr_ = false;
  std::vector<std::pair<uint8_t, uint8_t>> writes_;
};

// A chip the library only writes (IF demodulators in tuner modules): acknowledges all.
class RegisterSink : public RegisterChip {};

// Board EEPROM (24C02 style): offset byte, then sequential reads.
class Eeprom : public RegisterChip {
 public:
  void load(uint8_t offset, const std::vector<uint8_t>& bytes);
};

// Conventional PLL tuner: divider bytes (first byte below 0x80), then control and band (or
// auxiliary) bytes; status byte with the lock bit once programmed.
class PllTuner : public I2cDevice, public TunedSource {
 public:
  // `if_hz`: where the channel centre lands; `vision_if_hz`: where an analog vision carrier
  // lands (0: the same).
  PllTuner(uint32_t step_hz, uint32_t if_hz, uint32_t vision_if_hz = 0)
      : step_(step_hz), if_(if_hz), vision_if_(vision_if_hz ? vision_if_hz : if_hz) {}
  bool start(bool read) override;
  bool write(uint8_t b) override;
  uint8_t read() override { return locked_ && !never_lock_ ? lock_bit_ : 0x00; }
  void stop() override;
  std::optional<uint64_t> tuned_hz() const override;
  std::optional<uint64_t> vision_hz() const override;
  uint16_t divider() const { return n_; }
  const std::vector<std::vector<uint8_t>>& writes() const { return writes_; }
  void set_never_lock(bool v) { never_lock_ = v; }
  void set_lock_bit(uint8_t b) { lock_bit_ = b; }

 private:
  uint32_t step_, if_, vision_if_;
  uint16_t n_ = 0;
  bool have_n_ = false, locked_ = false, never_lock_ = false, writing_ = false;
  uint8_t lock_bit_ = 0x40;
  std::vector<uint8_t> cur_;
  std::vector<std::vector<uint8_t>> writes_;
};

class TsPort;
class TsStreamer;
class DmbLoopStamps;

// What a demodulator is set to receive. Fields left at their defaults are not checked.
struct Reception {
  Standard standard = Standard::Analog;
  uint32_t bandwidth_hz = 0;  // DVB-T (0: not known to the model, any bandwidth)
  char polarisation = 0;      // DVB-S: 'V' or 'H' (the LNB supply the chip sets)
  int lnb_band = -1;          // DVB-S: 0 low, 1 high (the 22 kHz tone); the tuner then sits on the IF
  int diseqc_port = 0;        // DVB-S: 1-4
};

// Base of the demodulator models: RF lookup at the frequency of the linked tuner, and the
// transport stream of the carrier it locks on played into the board's TS port.
class DemodModel {
 public:
  // Universal LNB local oscillators.
  static constexpr uint64_t kLnbLowLo = 9750000000ULL, kLnbHighLo = 10600000000ULL;

  DemodModel();
  ~DemodModel();
  DemodModel(const DemodModel&) = delete;
  DemodModel& operator=(const DemodModel&) = delete;

  void link(const RfScenario& rf, const TunedSource& tuner) {
    rf_ = &rf;
    tuner_ = &tuner;
  }
  // Once set, only a carrier of that kind (DVB-T: and bandwidth; DVB-S: and polarisation,
  // band and port) locks. Chip models set it from their registers; tests may set it.
  void set_reception(const Reception& r);
  // The carrier locked on: on air, within the capture range of the tuned frequency (the
  // carrier's own, else the chip's), matching the reception settings.
  const Carrier* locked() const { return on_air(chip_range_); }
  // The board's TS port this demodulator feeds; unpaced plays as fast as the port takes it.
  void attach_ts(TsPort& port, bool paced = true);
  void detach_ts();
  // 188-byte packets, or 204 with 16 filler bytes, as the chip's output is set.
  void set_ts_packet_size(size_t n);
  // Re-evaluates the lock and starts, switches or stops the stream. Called after tuning or
  // a settings change (chip models from their register writes, tests directly).
  void update_stream();
  // The same with the carrier the chip model itself found locked (nullptr: none): models that
  // decide lock from their own mode registers call it from their status reads.
  void follow_lock(const Carrier* c) const;
  bool streaming() const;
  uint64_t streamed_packets() const;
  // Waits until the stream has delivered everything due by the clock's now (tests).
  void settle_stream();

 protected:
  const Carrier* on_air(uint64_t tolerance_hz = 300000) const;
  const RfScenario* rf_ = nullptr;
  const TunedSource* tuner_ = nullptr;
  uint64_t chip_range_ = 300000;

 private:
  std::optional<Reception> rx_;
  mutable std::mutex stream_m_;  // tuning threads and tests re-evaluate the stream
  TsPort* port_ = nullptr;
  size_t packet_size_ = 188;
  bool paced_ = true;
  std::unique_ptr<TsStreamer> streamer_;
  mutable const Carrier* streaming_ = nullptr;  // what the stream plays (a side effect of reads)
};

// ZL10353 COFDM demodulator (or the older register-compatible part with id 0x13): tuner
// bytes through its tuner registers, or a tuner gate for a tuner behind it.
class Zl10353 : public RegisterChip, public DemodModel, public Gate {
 public:
  Zl10353(I2cBus& bus, uint8_t chip_id);
  bool gate_open() const override { return regs_[tuner_ctl_] == 0x1A; }
  void power_on_reset() override;
  bool layout_a() const { return id_ == 0x13; }
  // Channel bandwidth from the nominal rate registers (0 until set; 1 for a word that is no
  // channel bandwidth, so that nothing locks).
  uint32_t bandwidth_hz() const;

 protected:
  void on_write(uint8_t r, uint8_t v) override;
  uint8_t on_read(uint8_t r) override;

 private:
  I2cBus& bus_;
  uint8_t id_;
  uint8_t status_, snr_, tuner_ctl_, tuner_data_, tuner_go_, lock_mask_, rate_hi_;
  bool pending_ = false;  // tuner data registers written since the last go
};

// MT2060 double-conversion tuner (registers 0-17).
class Mt2060 : public RegisterChip, public TunedSource {
 public:
  explicit Mt2060(uint32_t f_out = 36166667);
  std::optional<uint64_t> tuned_hz() const override;
  uint64_t lo1() const;
  uint64_t lo2() const;
  void power_on_reset() override;

 protected:
  void on_write(uint8_t r, uint8_t v) override;
  uint8_t on_read(uint8_t r) override;

 private:
  uint32_t f_out_;
  bool programmed_ = false;
};

// Xceive tuners: 16-bit register protocol once the firmware runs; before that every byte
// written counts toward the firmware image, accepted once `fw_bytes` have arrived (0: the
// model runs without a download).
class XceiveTuner : public I2cDevice, public DemodModel, public TunedSource {
 public:
  XceiveTuner(uint16_t product, size_t fw_bytes, int data_prefix);
  bool start(bool read) override;
  bool write(uint8_t b) override;
  uint8_t read() override;
  void stop() override;
  void power_on_reset() override;
  std::optional<uint64_t> tuned_hz() const override;
  bool firmware_running() const { return running_; }
  uint64_t firmware_received() const { return fw_received_; }
  int downloads() const { return downloads_; }
  // Last value written to a 16-bit register (-1 when never written).
  int reg(uint16_t r) const;
  void set_version(uint16_t v) { version_ = v; }
  uint16_t version() const { return version_; }

 private:
  void command(const std::vector<uint8_t>& w);
  uint16_t product_;
  size_t fw_bytes_;
  int prefix_;
  // Whether the firmware runs and the tuned divider are read by tests and the board while the
  // driver's threads reset or tune the chip: atomic.
  std::atomic<bool> running_{false};
  bool writing_ = false, tune_next_ = false;
  uint64_t fw_received_ = 0;
  int downloads_ = 0;
  uint16_t version_ = 0x0207;
  uint16_t read_reg_ = 0;
  size_t read_pos_ = 0;
  std::atomic<uint32_t> divider_{0};
  std::vector<uint8_t> cur_;
  std::map<uint16_t, uint16_t> regs_;
};

// LGDT3302 / LGDT3303: 8-bit registers; lock and SNR registers from the RF scenario.
class Lgdt330x : public RegisterChip, public DemodModel {
 public:
  explicit Lgdt330x(int model) : model_(model) {}

 protected:
  void on_write(uint8_t r, uint8_t v) override;
  uint8_t on_read(uint8_t r) override;

 private:
  // The carrier on air that the mode register's modulation receives, or nullptr.
  const Carrier* receiving() const;
  int model_;
};

// LGDT3304: 16-bit register addresses; I2C gate to the tuner (bit 0x20 of 0x001 clear).
class Lgdt3304 : public I2cDevice, public DemodModel, public Gate {
 public:
  Lgdt3304();
  bool start(bool read) override;
  bool write(uint8_t b) override;
  uint8_t read() override;
  bool gate_open() const override { return (reg(0x001) & 0x20) == 0; }
  uint8_t reg(uint16_t r) const;

 private:
  std::map<uint16_t, uint8_t> regs_;
  uint16_t addr_ = 0;
  int phase_ = 0;
};

// S5H1409 / S5H1411: 8-bit register numbers, 16-bit values; the S5H1411 answers registers
// above 0x100 at its second address.
class S5h14xx : public I2cDevice, public DemodModel {
 public:
  explicit S5h14xx(bool s5h1411);
  bool start(bool read) override;
  bool write(uint8_t b) override;
  uint8_t read() override;
  I2cDevice& second() { return second_; }
  uint16_t reg(uint16_t r) const;
  int writes_to(uint16_t r) const;
  // Decides the lock from the registers as written (starting, switching or stopping the
  // stream) without a status read; boards whose driver tunes without reading call it.
  void refresh_lock() const { value(s5h1411_ ? 0xF2 : 0xF1); }

 private:
  struct Second : I2cDevice {
    S5h14xx* owner;
    bool write(uint8_t b) override { return owner->write_at(0x100, b); }
    uint8_t read() override { return owner->read_at(0x100); }
    bool start(bool read) override { return owner->start_at(0x100, read); }
  };
  bool start_at(uint16_t base, bool read);
  bool write_at(uint16_t base, uint8_t b);
  uint8_t read_at(uint16_t base);
  uint16_t value(uint16_t r) const;
  bool s5h1411_;
  Second second_;
  std::map<uint16_t, uint16_t> regs_;
  std::map<uint16_t, int> counts_;
  uint16_t ptr_ = 0;
  int phase_ = 0;
  uint8_t hi_ = 0;
  uint16_t rd_ = 0;
};

// OR51132 (model 7, Sony 451 board) or its model-4 sibling: firmware parts accepted by size
// and command byte; status items, version query.
class Or51132 : public I2cDevice, public DemodModel {
 public:
  explicit Or51132(int model);
  bool start(bool read) override;
  bool write(uint8_t b) override;
  uint8_t read() override;
  void stop() override;
  void power_on_reset() override;
  // 0 none, 1 digital, 2 analog
  int image() const { return image_; }
  int downloads() const { return downloads_; }

 private:
  int model_;
  int image_ = 0, pending_ = 0, downloads_ = 0;
  bool writing_ = false, started_ = false;
  std::vector<uint8_t> cur_, out_;
  size_t out_pos_ = 0;
  int item_ = -1;
  bool version_ = false;
};

// ITD3010 VHF tuner (behind the PNP3030 repeater).
class Itd3010 : public RegisterChip, public TunedSource {
 public:
  Itd3010();
  std::optional<uint64_t> tuned_hz() const override;

 protected:
  // The demodulator's capture thread asks for the tuned frequency while the bus writes the
  // registers.
  void on_write(uint8_t r, uint8_t v) override {
    std::lock_guard g(m_);
    regs_[r] = v;
  }
  uint8_t on_read(uint8_t r) override {
    std::lock_guard g(m_);
    return regs_[r];
  }

 private:
  mutable std::mutex m_;
};

// PNP3030 T-DMB demodulator: banked registers (bank in register 0x04), one-shot repeater
// opened by register 0x02 = 0xE1.
class Pnp3030 : public I2cDevice, public DemodModel, public Gate {
 public:
  bool start(bool read) override;
  bool write(uint8_t b) override;
  uint8_t read() override;
  bool gate_open() const override { return repeater_; }
  void gate_used() override { repeater_ = false; }
  uint8_t reg(int bank, uint8_t r) const {
    std::lock_guard g(m_);
    return regs_[bank & 31][r];
  }
  // The path the driver chose (bank 2: 0x67 the sub-channel with bit 7 set, 0x57 0x10 for
  // DMB): the sub-channel id, -1 when none is chosen.
  int subchannel() const;
  bool dmb_path() const {
    std::lock_guard g(m_);
    return regs_[2][0x57] == 0x10;
  }
  // The chosen sub-channel of the ensemble the chip is locked on, `frames` ETI frames on from
  // where the last read stopped: on the DMB path the transport stream with the outer code
  // undone, on the DAB path the sub-channel's bytes as they are (MUSICAM). The frames read
  // (0: no ensemble locked or no path chosen); frames that fail their checks give nothing.
  // The ensemble plays in a loop; on the DMB path each pass after the first carries the
  // stream's times on by the loop's length and its continuity counters on from the pass
  // before, as a transmission that never repeated would (a stream whose SL-packetised
  // streams cannot be described goes out as it is).
  size_t read_subchannel(size_t frames, EtiBytes& out);
  const OuterDecoder& outer() const { return outer_; }

  // The chip's serial output wired to the board's capture input: while attached, a thread
  // hands the chosen sub-channel's bytes to `sink` as read_subchannel gives them, one ETI
  // frame per 24 ms of the clock (unpaced: as fast as the sink takes them, which may block
  // for flow control). Nothing is sent while no ensemble is locked or no path is chosen.
  // The sink runs on that thread without the chip's lock held.
  using CaptureSink = std::function<void(const uint8_t* data, size_t length)>;
  void attach_capture(CaptureSink sink, bool paced = true);
  // Stops and joins the thread; nothing reaches the sink afterwards.
  void detach_capture();
  uint64_t captured_bytes() const { return captured_.load(); }
  ~Pnp3030();

 private:
  uint8_t bank() const { return regs_[0][4] & 0x1F; }
  uint8_t value(uint8_t r);
  size_t read_subchannel_locked(size_t frames, EtiBytes& out);
  void learn_loop(const std::shared_ptr<const Ensemble>& e, int sub);
  void run_capture(CaptureSink sink, bool paced);
  // Registers, the frame position and the outer decoder: the bus thread and the capture
  // thread both reach them.
  mutable std::mutex m_;
  std::array<std::array<uint8_t, 256>, 32> regs_{};
  uint8_t ptr_ = 0;
  bool have_ptr_ = false, repeater_ = false;
  size_t frame_ = 0;
  int path_ = -1;  // sub-channel and kind the decoder last ran for
  OuterDecoder outer_;
  // How the DMB path's stream moves on across the ensemble's loop, learned for this
  // ensemble and sub-channel (nullptr on the DAB path).
  std::shared_ptr<const Ensemble> loop_of_;
  std::shared_ptr<const DmbLoopStamps> loop_;
  std::mutex capture_m_;
  std::condition_variable capture_cv_;
  bool capture_stop_ = false;
  std::thread capture_;
  std::atomic<uint64_t> captured_{0};
};

// Board controller at 0xFF: FIC buffer of the T-DMB board, route commands.
class BoardController : public I2cDevice {
 public:
  bool start(bool read) override;
  bool write(uint8_t b) override;
  uint8_t read() override;
  void set_fic(const std::vector<uint8_t>& data, uint16_t mask, bool ready = true);
  const std::vector<std::vector<uint8_t>>& commands() const { return commands_; }
  // Takes the FIC from the ensemble `demod` is locked on: each request (0xF9) fills the buffer
  // with the data fields of the twelve blocks of the next four frames, blocks failing their
  // CRC flagged in the mask; nothing is ready while no ensemble is locked.
  void listen(const DemodModel& demod) { demod_ = &demod; }

 private:
  void take_fic();
  const DemodModel* demod_ = nullptr;
  size_t frame_ = 0;
  std::vector<uint8_t> fic_, cur_;
  uint16_t mask_ = 0;
  bool ready_ = false, writing_ = false;
  uint8_t ptr_ = 0;
  size_t pos_ = 0;
  std::vector<std::vector<uint8_t>> commands_;
};

// STV0299 QPSK demodulator with its DiSEqC controller and I2C repeater (0x05 bit 7).
class Stv0299 : public RegisterChip, public DemodModel, public Gate {
 public:
  Stv0299();
  bool gate_open() const override { return (regs_[0x05] & 0x80) != 0; }
  void power_on_reset() override;
  // "DISEQC E0 10 38 F0", "BURST A", "BURST B" in order of sending.
  const std::vector<std::string>& diseqc() const { return diseqc_; }
  bool tone_on() const { return (regs_[0x08] & 0x03) == 0x03; }
  void set_stuck(bool v) { stuck_ = v; }

 protected:
  void on_write(uint8_t r, uint8_t v) override;
  uint8_t on_read(uint8_t r) override;

 private:
  std::vector<std::string> diseqc_;
  std::vector<uint8_t> message_;
  int port_ = 0;  // DiSEqC port selected (0: none sent)
  bool stuck_ = false, in_message_ = false;
};

}  // namespace hw
