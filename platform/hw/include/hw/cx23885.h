// A CX23885-class PCIe bridge chip as its driver sees it: the identity registers (vendor and
// device id at 0x50000, subsystem at 0x5002C) for both chip ids, the PCI interrupt mask and
// status (write 1 to clear) behind one level line, the three hardware I2C masters that move a
// transfer in chunks of up to four bytes with one control word each, GPIO, and the RISC
// engine of transport port B (and C) whose write and jump instructions carry 64-bit bus
// addresses (12 bytes), writing the arriving packets into the driver's pages over checked DMA.
//
// Facts (offsets, bit positions, the chunk control word, instruction words) follow the chip's
// public register description. The stream is flow-controlled the way the driver's ring
// protocol allows: a block's end interrupt waits while the previous one is not acknowledged
// or the driver has the port's interrupt masked (its deferred routine refills the ring), so
// no data is lost in unpaced runs.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hw/analog.h"
#include "hw/bus.h"
#include "hw/cx2388x.h"
#include "hw/machine.h"
#include "hw/stream_fifo.h"
#include "win/spin.h"

namespace hw {

namespace cx23885reg {
constexpr uint32_t kIdentity = 0x50000, kSubsystem = 0x5002C;
constexpr uint32_t kPciIntMask = 0x40010, kPciIntStat = 0x40014, kPciIntMStat = 0x40018;
constexpr uint32_t kGpio = 0x110010;
// I2C master k (1..3): base + 0x10000 x (k - 1).
constexpr uint32_t kI2cBase = 0x180000, kI2cStride = 0x10000;
constexpr uint32_t kI2cAddr = 0x00, kI2cWData = 0x04, kI2cCtrl = 0x08, kI2cRData = 0x0C, kI2cStat = 0x10;
// The PCI interrupt bit of each master.
constexpr uint32_t kPciI2c[3] = {0x10000, 0x40000, 0x100000};
// Transport ports B (0) and C (1).
struct TsPortRegs {
  uint32_t mask, stat, dma, cnt_ctrl, length, cnt, cmds, pci_bit;
};
constexpr TsPortRegs kTsPort[2] = {
    {0x40030, 0x40034, 0x130140, 0x130130, 0x130150, 0x130120, 0x100A0, 1u << 1},
    {0x40040, 0x40044, 0x130240, 0x130230, 0x130250, 0x130220, 0x10140, 1u << 2},
};
constexpr uint32_t kPciRiscError = 1u << 12;  // the engine met a fault and stopped
// Video port A: the AV core's video and VBI channels, one interrupt bit each (bit 0 video,
// bit 1 VBI) in the port's mask and status (write 1 to clear), behind PCI bit 0.
constexpr uint32_t kVidIntMask = 0x40020, kVidIntStat = 0x40024, kVidIntMStat = 0x40028;
constexpr uint32_t kPciVidA = 1u << 0;
struct VideoChannelRegs {
  uint32_t cmds, cnt, cnt_ctrl, dma, dma_bits, cdt_ptr, cdt_size, mask, stat, irq_bit;
};
// The DMA control 0x130040 holds the video and VBI channels' FIFO (bits 0, 1) and RISC (bits
// 4, 5) enables; the audio channel has its own (0x140040) and interrupt registers (0x40050,
// 0x40054, PCI bit 3).
constexpr uint32_t kVidDma = 0x130040, kAudDma = 0x140040;
constexpr uint32_t kAudIntMask = 0x40050, kAudIntStat = 0x40054, kAudIntMStat = 0x40058;
constexpr uint32_t kPciAudInt = 1u << 3;
// The 3D comb's frame store channels A (write), B and C (read): control 0x150040 (0x71 starts
// the read channels, 0x77 runs all three, 0 stops), interrupt mask and status (bit 1 + n for
// read channel n) behind PCI bit 5.
constexpr uint32_t kCombControl = 0x150040, kCombIntMask = 0x40070, kCombIntStat = 0x40074;
constexpr uint32_t kPciComb = 1u << 5;
constexpr VideoChannelRegs kVideoChannel[3] = {
    {0x10000, 0x130020, 0x130030, kVidDma, 0x11, 0x100040, 0x1000C0, kVidIntMask, kVidIntStat, 1u << 0},
    {0x10050, 0x130024, 0x130034, kVidDma, 0x22, 0x100044, 0x1000C4, kVidIntMask, kVidIntStat, 1u << 1},
    {0x10190, 0x140020, 0x140030, kAudDma, 0x11, 0x100054, 0x1000D4, kAudIntMask, kAudIntStat, 1u << 0},
};
}  // namespace cx23885reg

class AvCoreChip;

// A chip on the bridge's host port (registers 0x110020 data and strobes, 0x110024 direction,
// 0x110028 control): the bridge passes every access of those registers on. Streaming shows in
// bit 0 of 0x130258 (the port's data arriving).
class HostPortDevice {
 public:
  static constexpr uint32_t kData = 0x110020, kDirection = 0x110024, kControl = 0x110028, kStatus = 0x130258;
  virtual void host_port_write(uint32_t off, uint32_t v) = 0;
  virtual uint32_t host_port_read(uint32_t off) = 0;
  virtual bool host_port_streaming() const = 0;

 protected:
  ~HostPortDevice() = default;
};

class Cx23885 : public BoardModel {
 public:
  static constexpr uint16_t kVendor = 0x14F1;
  static constexpr uint32_t kBarSize = 0x200000;

  // `buses`: the boards' I2C buses 1, 2 and 3 the three masters drive; `device`: 0x8852 or
  // 0x8880.
  Cx23885(std::array<I2cBus*, 3> buses, uint16_t device, uint16_t subsystem_vendor, uint16_t subsystem);
  ~Cx23885() override;

  uint32_t read(const RegisterAccess& a) override;
  void write(const RegisterAccess& a, uint32_t value) override;
  void ts_data(int port, const uint8_t* data, size_t length) override;

  // Register file as the chip holds it (tests).
  uint32_t reg(uint32_t offset) const;
  // Control words started on master `bus` (1..3) so far, in order (tests).
  std::vector<uint32_t> i2c_controls(int bus) const;
  // Stops the stream engines and releases a held stream (before the board goes).
  void shut();
  // Placed (again): the line's level is applied afresh at the next update.
  void attached() override;
  uint64_t ts_bytes_written(int port) const;
  uint64_t ts_bytes_dropped(int port) const;

  // The analog video path. The AV core (`core`) decodes the programme at its first ADC channel
  // (bits 24..27 of its register 0x100): `inputs[n]` says what channel n carries, -1 the
  // tuner's picture carrier (`tuner`, read under `tuner_lock`, the board lock its bus
  // transactions hold), 0 and up the jacks of `source`, anything else nothing. The decoder
  // locks when the programme's line count is the one its video format (low nibble of 0x400:
  // 0 automatic, 1-3, 5 and 8 the 525-line formats) asks for, and shows it in bits 20 and 21 of
  // 0x40C at every field.
  void set_analog(AvCoreChip* core, const AnalogSource* source, const TunedSource* tuner,
                  std::recursive_mutex* tuner_lock, std::array<int, 4> inputs);
  // A programme in place of what the inputs carry (none: back to the inputs).
  void set_picture(std::optional<AnalogProgramme> p);
  // One field (0 first, 1 second) of frame `frame` as the video channel receives it: the
  // scaler's lines of the field (vertical scale 0x41C, 13-bit two's complement) of the
  // scaler's width (horizontal scale 0x418), 4:2:2 in YUY2 byte order (`line_bytes`: the
  // bytes of each line). Empty without lock.
  std::vector<uint8_t> video_field(uint64_t frame, int field, size_t* line_bytes = nullptr) const;
  // Raw VBI of one field as the VBI channel receives it: lines 10..21 (525) or 6..24 (625),
  // 1440 samples a line at 27 MHz. Empty without lock.
  std::vector<uint8_t> vbi_field(uint64_t frame, int field) const;
  // The video and VBI channels run on a field clock of their own (the cards' default): each
  // running channel's program once per field of the programme's rate on the platform clock;
  // off, nothing runs them. The audio channel runs a block of 1920 bytes (10 ms of the
  // programme's sound as 48 kHz 16-bit stereo) per interrupting jump on the same clock.
  // Unpaced, each field or block runs once the driver took the last interrupt.
  void set_field_clock(bool on);
  void set_field_clock_paced(bool paced);
  uint64_t fields_run() const;
  // Channel starts refused because the channel's SRAM was not set up (its command block's
  // CDT pointer and size as the channel's CDT registers say, an instruction queue).
  uint64_t sram_faults() const;
  // The chip on the host port (none: the port's registers are plain storage).
  void attach_host_port(HostPortDevice* d) { hostPort_ = d; }
  // The programme the AV core decodes now (none without lock).
  std::optional<AnalogProgramme> programme() const { return picture().p; }

  // The 3D comb's frame store as the chip last walked the three programs (every piece of a
  // line read or written over checked DMA): each channel's lines as runs of consecutive lines
  // (their offset in the store, the number of lines), the store being what channel A's
  // program writes in order; the bytes of a line; whether the walk met no fault.
  struct CombPass {
    std::vector<std::pair<uint64_t, uint32_t>> runs;
    uint32_t line_bytes = 0;
    bool ok = false;
  };
  CombPass comb_pass(int channel) const;
  // Between 0x77 and the next stop.
  bool comb_running() const;

 private:
  struct Risc {
    uint64_t pc = 0;
    bool running = false;
  };
  struct Master {
    I2cBus* bus = nullptr;
    std::unique_ptr<I2cBus::Session> session;
    bool reading = false;
    std::vector<uint32_t> controls;
  };
  struct Port {
    StreamFifo fifo;
    Risc risc;
    uint64_t written = 0, dropped = 0;
    bool copying = false;  // a burst on its way to memory, the board's lock let go
  };
  uint32_t get(uint32_t r) const;
  uint32_t pci_status_locked() const;
  // `here`: the caller takes the interrupt on its own thread next (take_interrupt_here).
  void update_irq(bool here = false);
  void i2c_chunk(int k, uint32_t control);
  void write_locked(uint32_t off, uint32_t v);
  // Runs the port's program over the arriving burst (`data`, `length`: what it leaves).
  void run_ts(int port, std::unique_lock<std::mutex>& l, const uint8_t*& data, size_t& length);
  void fault_locked(int port);
  // The analog side (see set_analog).
  struct Picture {
    std::optional<AnalogProgramme> p;
    bool locked = false;
  };
  Picture picture() const;
  // The programme and the listening mode of the AV core's sound path (see sound_heard).
  struct Sound {
    std::optional<AnalogProgramme> p;
    AnalogSource::Listen listen = AnalogSource::Listen::Mono;
  };
  struct AnalogWiring;
  static std::optional<AnalogProgramme> programme_at(const AnalogWiring& w, int input);
  Sound sound_heard(const Picture& pic) const;
  struct FieldChannel {
    uint64_t pc = 0;
    bool running = false;
    bool inField = false;  // past the synchronization of the field being written
  };
  void dma_control_locked(uint32_t off, uint32_t v);
  void start_field_clock_locked();
  void field_clock();
  // Runs channel `c` (0 video, 1 VBI) for field `parity` with `data` (lines of `line_bytes`),
  // or the audio channel (2) up to its next interrupting jump; whether it raised its interrupt.
  bool run_field_locked(int c, int parity, const std::vector<uint8_t>& data, size_t line_bytes);
  // The comb's channels (cx23885_comb.cpp).
  void comb_control_locked(uint32_t v);
  // Walks channel `c`'s program once round (to its first interrupting instruction when
  // `to_irq`): its pieces (bus address, bytes) in order and where each line begins among them.
  // False on a fault, an SRAM channel not set up or lines of different lengths.
  struct CombWalk {
    std::vector<std::pair<uint64_t, uint32_t>> pieces;
    std::vector<size_t> lines;
    uint32_t line_bytes = 0;
  };
  bool walk_comb_locked(int c, bool to_irq, CombWalk* out);

  std::array<Master, 3> masters_;
  std::mutex i2c_m_;  // one chunk at a time per chip (the masters share the register file)
  mutable std::mutex m_;
  std::condition_variable cv_;
  // Bumped with every notification of cv_, read without the lock: a port's engine, held at a
  // block's end until the driver takes the previous interrupt, polls it a while before it
  // sleeps, as the driver's interrupt path answers within microseconds.
  std::atomic<uint64_t> wakes_{0};
  std::array<win::SpinWait, 2> ts_spin_;  // per port: each engine's own budget
  int copy_waiters_ = 0;                   // register writes waiting for a burst to land
  Cx88Registers regs_;  // the family's register file: most of it in pages, looked up without hashing
  std::array<Port, 2> ports_;
  uint64_t irq_gen_ = 0;
  SettledIrqLevel irq_settled_;  // the line's level as last applied (under m_)
  bool shut_ = false;

  struct AnalogWiring {
    AvCoreChip* core = nullptr;
    const AnalogSource* source = nullptr;
    const TunedSource* tuner = nullptr;
    std::recursive_mutex* tuner_lock = nullptr;
    std::array<int, 4> inputs{-2, -2, -2, -2};
  };
  AnalogWiring wiring_;  // see set_analog
  std::optional<AnalogProgramme> forced_;
  FieldChannel field_[3];  // video, VBI, audio
  // Counts each channel's starts: a field made outside the lock is written only by the run it
  // was made for (the driver may stop, re-program and start the channel meanwhile).
  uint64_t fieldStarts_[3] = {};
  // The audio channel writes 48 kHz 16-bit stereo of the programme at the decoder's input
  // (stereo where the programme has it, else its main language), 480 frames a block, from
  // this sample of the programme's time line on.
  uint64_t pcmSample_ = 0;
  std::thread fieldThread_;
  std::condition_variable fieldCv_;
  CombPass comb_[3];
  bool combRunning_ = false;
  uint64_t fieldsRun_ = 0, sramFaults_ = 0;
  bool fieldClock_ = false, fieldPaced_ = true;
  HostPortDevice* hostPort_ = nullptr;
};

class Dib7000p;
class Dib0070;
class XceiveTuner;
class S5h14xx;
class S5h1432;

// What an XC5000 receives: in a digital standard (the video modes of DTV6, DTV7 and DTV8) the
// channel whose lower edge lies 1.25 MHz below the frequency word, seen from the demodulator
// at the channel's centre; in an analog standard the picture carrier at the word.
class Xc5000Reception final : public TunedSource {
 public:
  explicit Xc5000Reception(const XceiveTuner& xc) : xc_(xc) {}
  std::optional<uint64_t> tuned_hz() const override;
  // The channel width of a digital video mode (0 for an analog one).
  static uint32_t channel_width(int video_mode);

 private:
  const XceiveTuner& xc_;
};

// The chip's AV core as its I2C slave at 0x88 on bus 3 answers: byte registers behind a 16-bit
// address sent most significant byte first, the address advancing with every byte. The audio
// microcode goes in through register 0x800 (0x0F000000 | byte << 16 | index, indices in order);
// once all of it has arrived in order, the halted DSP shows its identification word in 0x806
// and 0x807 (a Fletcher-16 of the image here). Video lock (0x40C bits 20 and 21) is what the
// tests set. The TV sound decoder's status (0x804) says what the tuner's programme sends: bit 0
// stereo, bit 1 two languages, bit 2 a second programme beside the main one (SAP); its choice
// (the low nibble of 0x809) is 4 stereo, 1 the second language, 2 and 7 the second programme
// (SAP), anything else the main sound in mono.
class AvCoreChip final : public I2cDevice {
 public:
  static constexpr uint8_t kAddr8 = 0x88;
  static constexpr size_t kMicrocodeBytes = 16382;
  AvCoreChip();
  bool start(bool read) override;
  bool write(uint8_t b) override;
  uint8_t read() override;
  void stop() override;
  void power_on_reset() override;
  uint8_t reg8(uint16_t r) const;
  uint32_t reg32(uint16_t r) const;
  // A value left in a register by what the driver does not model (tests).
  void set_reg32(uint16_t r, uint32_t v);
  void set_video_lock(bool on);
  // A status in place of what the heard programme sends (tests).
  void set_sound_status(uint8_t v);
  // Where the TV sound decoder hears its programme (none: nothing on the carrier).
  void set_sound_source(std::function<std::optional<SoundMode>()> f);
  static uint8_t sound_status(std::optional<SoundMode> m);
  static AnalogSource::Listen tv_listen(uint8_t choice);
  size_t microcode_received() const { return next_; }
  int microcode_loads() const { return loads_; }
  // Every 32-bit value written to 0x800 outside a download (DSP run and halt words).
  const std::vector<uint32_t>& dsp_words() const { return dsp_words_; }

 private:
  void port_word(uint32_t v);
  uint32_t reg32_locked(uint16_t r) const;
  mutable std::mutex m_;
  std::array<uint8_t, 0x10000> regs_{};
  uint16_t ptr_ = 0;
  int phase_ = 0;  // 0, 1 address bytes, then data
  uint16_t first_ = 0;
  size_t written_ = 0;
  size_t next_ = 0;
  uint32_t sum1_ = 0, sum2_ = 0;
  bool in_order_ = true;
  int loads_ = 0;
  std::vector<uint32_t> dsp_words_;
  std::optional<uint8_t> forcedStatus_;
  std::function<std::optional<SoundMode>()> soundSource_;
};

// The board's buses and GPIO lines, made before the chip that drives them.
struct Cx23885BoardParts {
  Trace trace;
  I2cBus bus1{trace}, bus2{trace}, bus3{trace};
  Gpio gpio{trace};
};

// A card around the chip: the board EEPROM at 0xA0 on bus 1 (product number as text at 4,
// board id with the maker signature at 0xF8) and the infrared receiver at 0xD6 on bus 1; bus 3
// is inside the chip. The GPIO lines follow the chip's GPIO register once the driver writes it.
// The function's power management register going to D3hot powers the AV core off. The AV
// core's ADC channels 0, 1 and 2 carry the tuner's picture (boards with an analog tuner), the
// composite jack (0) and the S-video jack (1) of `analog()`, which also hears the analog
// carriers of the RF scenario; the video and VBI channels run on their field clock.
class Cx23885Card : protected Cx23885BoardParts, public Cx23885 {
 public:
  static constexpr uint16_t kSubsystemVendor = 0x5654;
  Cx23885Card(uint16_t device, uint16_t subsystem, uint32_t product);
  ~Cx23885Card() override;
  I2cBus& bus(int k) { return k == 1 ? bus1 : k == 2 ? bus2 : bus3; }
  IrReceiver& ir() { return ir_; }
  Eeprom24c02& eeprom() { return eeprom_; }
  AvCoreChip& av_core() { return av_core_; }
  Trace& trace() { return Cx23885BoardParts::trace; }
  Gpio& gpio() { return Cx23885BoardParts::gpio; }
  void write(const RegisterAccess& a, uint32_t value) override;
  AnalogSource& analog() { return analog_; }
  AnalogSource* analog_source() override { return &analog_; }

 protected:
  // Lines wired to a device's reset (the others are not driven).
  void wire_reset(uint32_t line, I2cDevice& dev);
  // The tuner whose picture carrier ADC channel 0 carries; `rf`: the scenario whose analog
  // carriers it hears.
  void wire_analog_tuner(const TunedSource* tuner, const RfScenario* rf);
  // An XC5000 at `addr8` on bus 1 (behind `gate` when given) on GPIO reset line `reset`,
  // hearing `rf` (none: nothing on air) through `view`, which also feeds ADC channel 0.
  std::unique_ptr<XceiveTuner> add_xc5000(uint8_t addr8, uint32_t reset, const RfScenario* rf,
                                          std::unique_ptr<Xc5000Reception>& view, Gate* gate = nullptr);

 private:
  IrReceiver ir_;
  Eeprom24c02 eeprom_;
  AvCoreChip av_core_;
  AnalogSource analog_;
  uint32_t wired_ = 0;
};

// A DVB-T card: the DiB7070P front end (DiB7000P at 0x12, its DiB0070 at 0xC0 behind the
// demodulator's gate) on I2C bus 1 feeding port B, product number `kProduct`. With `dual`, a
// second DiB7070P on bus 2 feeds port C (else bus 2 is empty). It hears one RF scenario.
class Cx23885DvbtBoard : public Cx23885Card {
 public:
  static constexpr uint32_t kProduct = 88512;
  Cx23885DvbtBoard(RfScenario& rf, bool paced, uint16_t device = 0x8852, uint16_t subsystem = 0x0047,
                   bool dual = false);
  ~Cx23885DvbtBoard() override;
  // Front end 1 (bus 1, port B) or 2 (bus 2, port C; dual boards only).
  Dib7000p& demod(int k = 1) { return *demod_[k - 1]; }
  Dib0070& tuner(int k = 1) { return *tuner_[k - 1]; }
  bool dual() const { return demod_[1] != nullptr; }

 private:
  std::unique_ptr<Dib7000p> demod_[2];
  std::unique_ptr<Dib0070> tuner_[2];
};

// An ATSC and cable card (board type 6, subsystem 0x0043, product number `kProduct`): an
// S5H1409 at 0x32 and an XC5000 at 0xC2 on bus 1 (reset lines 0x01 and 0x08), the
// demodulator feeding port B. The demodulator decides its lock after every transfer, so a
// tune that reads no status streams at once.
class Cx23885AtscBoard : public Cx23885Card {
 public:
  static constexpr uint16_t kSubsystem = 0x0043;
  static constexpr uint32_t kProduct = 88531;
  Cx23885AtscBoard(RfScenario& rf, bool paced);
  ~Cx23885AtscBoard() override;
  XceiveTuner& tuner() { return *xc_; }
  S5h14xx& demod() { return *demod_; }

 private:
  std::unique_ptr<XceiveTuner> xc_;
  std::unique_ptr<Xc5000Reception> view_;
  std::unique_ptr<S5h14xx> demod_;
};

// A DVB-T card with an XC5000 behind the S5H1432's tuner gate (board type 2, subsystem 0x0047,
// the DVB-T cards' product number): the S5H1432 at 0x8C and the XC5000 at 0xC8 on bus 1 (reset
// lines 0x02 and 0x01), the demodulator feeding port B.
class Cx23885XcDvbtBoard : public Cx23885Card {
 public:
  Cx23885XcDvbtBoard(RfScenario& rf, bool paced);
  ~Cx23885XcDvbtBoard() override;
  XceiveTuner& tuner() { return *xc_; }
  S5h1432& demod() { return *demod_; }

 private:
  std::unique_ptr<XceiveTuner> xc_;
  std::unique_ptr<Xc5000Reception> view_;
  std::unique_ptr<S5h1432> demod_;
};

// An analog capture card on the 0x8880 chip (subsystem 0x0170, board type 8): the composite
// and S-video jacks of `analog()`, no tuner and no transport port; the AV core's 3D comb keeps
// its frames in the driver's frame store.
class Cx23885CombBoard : public Cx23885Card {
 public:
  static constexpr uint16_t kSubsystem = 0x0170;
  static constexpr uint32_t kProduct = 88580;
  Cx23885CombBoard() : Cx23885Card(0x8880, kSubsystem, kProduct) {}
  ~Cx23885CombBoard() override { shut(); }
};

}  // namespace hw
