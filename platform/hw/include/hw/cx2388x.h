// A CX2388x PCI capture chip as its driver sees it: the register file, the I2C register
// (hardware engine, one control word per byte, or SDA/SCL driven by the driver on the
// wire-level bus), GPIO whose data writes change only the bits their write mask names, the
// interrupt status and mask registers behind one shared level line, and the RISC engine of
// the transport-stream channel writing arriving packets into the driver's scatter/gather
// pages over checked DMA. Also the I2C parts boards carry beside it: a 24C02 EEPROM with
// 8-byte pages and a 5 ms write cycle, and the infrared receiver at 0xD6.
//
// Facts (register offsets, RISC instruction words, interrupt bits) follow the chip's public
// register description. The stream is flow-controlled the way the driver's ring protocol
// allows: a block's end interrupt waits while the previous one is not acknowledged or the
// driver has the TS interrupt masked (its deferred routine is refilling the ring), so no
// data is lost in unpaced runs. The video and VBI channels run their RISC programs once per
// field at the programme's field rate on the platform clock; a channel whose last interrupt
// the driver has not taken yet holds that clock in the same way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hw/analog.h"
#include "hw/bus.h"
#include "hw/machine.h"
#include "hw/rtc.h"
#include "hw/stream_fifo.h"
#include "hw/wire.h"
#include "win/spin.h"

namespace hw {

namespace cx88reg {
constexpr uint32_t kDevCntrl2 = 0x200034;
constexpr uint32_t kPciIntMask = 0x200040, kPciIntStat = 0x200044, kPciIntMStat = 0x200048;
constexpr uint32_t kVidIntMask = 0x200050, kVidIntStat = 0x200054, kVidIntMStat = 0x200058;
constexpr uint32_t kAudIntMask = 0x200060, kAudIntStat = 0x200064, kAudIntMStat = 0x200068;
constexpr uint32_t kTsIntMask = 0x200070, kTsIntStat = 0x200074, kTsIntMStat = 0x200078;
constexpr uint32_t kTsCmds = 0x180200;  // TS channel: initial RISC address
constexpr uint32_t kTsGpCnt = 0x33C020, kTsGpCntrl = 0x33C030, kTsDmaCntrl = 0x33C040;
constexpr uint32_t kTsLength = 0x33C048, kTsGenCntrl = 0x33C050;
constexpr uint32_t kGpio0 = 0x350010, kGpio1 = 0x350014, kGpio2 = 0x350018, kGpio3 = 0x35001C;
constexpr uint32_t kI2c = 0x368000, kI2cReady = 0x2F0040;
constexpr uint32_t kDevStatus = 0x310100, kInputFormat = 0x310104, kAudRingPointer = 0x300098;
// Video and VBI channels: initial RISC addresses, field counters, counter controls (3
// resets) and the DMA control (video FIFO bit 0 and RISC bit 4, VBI bits 3 and 7). The
// counters take writes, for tests that play the channels themselves.
constexpr uint32_t kVidCmds = 0x180040, kVbiCmds = 0x180100;
constexpr uint32_t kVidGpCnt = 0x31C020, kVbiGpCnt = 0x31C02C, kVidGpCntrl = 0x31C030, kVbiGpCntrl = 0x31C03C;
constexpr uint32_t kVidDmaCntrl = 0x31C040, kCapturePaths = 0x310180, kVbiPacket = 0x310188;
// Video interrupt bits: the video and VBI channels' RISC interrupt 1.
constexpr uint32_t kVidRisc1 = 1u << 0, kVbiRisc1 = 1u << 3;
// The audio capture channel: initial RISC address, block counter, its control (3 resets) and
// the DMA control (FIFO bit 0, RISC bit 4); its RISC interrupt 1 is bit 0 of the audio status.
constexpr uint32_t kAudCmds = 0x180140, kAudGpCnt = 0x32C020, kAudGpCntrl = 0x32C030, kAudDmaCntrl = 0x32C040;
// PCI interrupt bits.
constexpr uint32_t kPciVid = 1u << 0, kPciAud = 1u << 1, kPciTs = 1u << 2;
constexpr uint32_t kPciRiscWrError = 1u << 11;
constexpr uint32_t kI2cDone = 1u << 16, kI2cRack = 1u << 17;
}  // namespace cx88reg

// 24C02: 256 bytes, 8-byte write pages (a write wraps inside its page), 5 ms write cycle
// during which the chip does not acknowledge its address (acknowledge polling).
class Eeprom24c02 : public I2cDevice {
 public:
  static constexpr int64_t kWriteCycle = 5 * 10000;  // 100-ns units
  void load(uint8_t offset, const std::vector<uint8_t>& bytes);
  uint8_t at(uint8_t offset) const { return mem_[offset]; }
  bool start(bool read) override;
  bool write(uint8_t b) override;
  uint8_t read() override;
  void stop() override;
  bool busy() const;
  // Page writes committed so far.
  uint32_t write_cycles() const { return cycles_; }

 private:
  std::array<uint8_t, 256> mem_{};
  std::vector<uint8_t> pending_;
  uint8_t ptr_ = 0, page_start_ = 0;
  bool have_ptr_ = false, writing_ = false;
  int64_t busy_until_ = 0;
  uint32_t cycles_ = 0;
};

// Infrared receiver: a read gives the last key's 32-bit code, little-endian; 0 once taken
// when the key was released.
class IrReceiver : public I2cDevice {
 public:
  static constexpr uint8_t kAddr8 = 0xD6;
  void press(uint32_t code);
  void release();
  bool write(uint8_t) override { return true; }
  bool start(bool read) override;
  uint8_t read() override;

 private:
  std::mutex m_;
  uint32_t code_ = 0, latched_ = 0;
  int byte_ = 0;
};

// The chip's registers by offset, read at every step of the stream engine and every
// interrupt: aligned offsets inside the register window sit in pages of words found by two
// indexings (no hashing); any other key (an address taken from a register's value) goes to a
// map. A register never written reads 0. A word's place never moves once made, so a reference
// to it may be kept while the lock is dropped.
class Cx88Registers {
 public:
  static constexpr uint32_t kWindow = 0x1000000;
  uint32_t get(uint32_t off) const {
    if (!in_pages(off)) {
      auto it = other_.find(off);
      return it == other_.end() ? 0u : it->second;
    }
    const auto& page = pages_[off / kPageBytes];
    return page ? page[off % kPageBytes / 4] : 0u;
  }
  uint32_t& operator[](uint32_t off) {
    if (!in_pages(off)) return other_[off];
    auto& page = pages_[off / kPageBytes];
    if (!page) page = std::make_unique<uint32_t[]>(kPageBytes / 4);  // zeroed
    return page[off % kPageBytes / 4];
  }

 private:
  static constexpr uint32_t kPageBytes = 4096;
  static bool in_pages(uint32_t off) { return off < kWindow && !(off & 3); }
  std::vector<std::unique_ptr<uint32_t[]>> pages_ = std::vector<std::unique_ptr<uint32_t[]>>(kWindow / kPageBytes);
  std::unordered_map<uint32_t, uint32_t> other_;
};

class SplitHelper;

class Cx2388x : public BoardModel {
 public:
  static constexpr uint16_t kVendor = 0x14F1, kDevice = 0x8800;
  static constexpr uint32_t kBarSize = Cx88Registers::kWindow;

  // `bus`, `gpio`: the board's I2C bus and GPIO lines (chip resets) the chip drives.
  Cx2388x(I2cBus& bus, Gpio& gpio, uint16_t subsystem_vendor, uint16_t subsystem);
  ~Cx2388x() override;

  uint32_t read(const RegisterAccess& a) override;
  void write(const RegisterAccess& a, uint32_t value) override;
  void ts_data(int port, const uint8_t* data, size_t length) override;

  I2cWire& wire() { return wire_; }
  // Register file as the chip holds it (tests).
  uint32_t reg(uint32_t offset) const;
  // Stops the stream engine and releases a held stream (before the board goes).
  void shut();
  // Placed (again): the line's level is applied afresh at the next update.
  void attached() override;
  uint64_t ts_bytes_written() const;
  uint64_t ts_bytes_dropped() const;
  // Channel starts refused because the channel's SRAM was not set up: its command block's
  // cluster table and size must match the table pointer and table size registers, with a
  // buffer size and instruction queue, and name 1-8 buffers inside the SRAM, none
  // overlapping another, the table or the queue. A refused channel moves no data.
  uint64_t sram_faults() const;
  // Runs a RISC program from `pc` with `data` as the incoming bytes of a channel until the
  // data is used up or `max_instructions` ran; returns the instructions executed. Used for
  // the video channel's line programs (the analog path feeds it).
  size_t run_program(uint32_t pc, const uint8_t* data, size_t length, size_t max_instructions);

  // The analog video path (cx2388x_video.cpp). `set_picture`: the programme at the decoder's
  // selected input (none: no signal). The decoder status shows lock when the programme's line
  // standard is the one the input format register asks for (or the format is automatic), and
  // the 50 Hz bit for a 625-line programme.
  void set_picture(std::optional<AnalogProgramme> p);
  // Without a set picture, the programme follows the decoder's input mux: 0 the analog carrier
  // `tuner` is tuned to, 1 the composite jack (0) and 2 the S-video jack (1) of `source`.
  void set_analog(const AnalogSource* source, const TunedSource* tuner);
  // The bytes the capture path of `field` (0 first, 1 second) puts out for one field of frame
  // `frame`: the decoder's delivered lines (VActive), scaled by the path's horizontal and
  // vertical scale words to its active width, in its colour format and byte order. Empty
  // without lock.
  std::vector<uint8_t> video_field(uint64_t frame, int field) const;
  // The same handed to `use` (its bytes and their count) while the chip holds them: the field
  // a path keeps is not copied, any other is made into `scratch`, whose storage is reused (a
  // caller taking field after field). `use` must not make a field of this chip itself.
  using FieldUse = std::function<void(const uint8_t*, size_t)>;
  void use_video_field(uint64_t frame, int field, std::vector<uint8_t>& scratch, const FieldUse& use) const;
  // Bytes per pixel of the path's colour format (0 for a format the model does not make).
  uint32_t video_bytes_per_pixel(int field) const;
  // Raw VBI of one field as the VBI path samples it (lines 10..21 or 6..24 of the programme's
  // line standard, samples per line from the packet control word, at 8 x the colour
  // subcarrier or 27 MHz with the 27 MHz clock). Empty without lock or with the path off.
  std::vector<uint8_t> vbi_field(uint64_t frame, int field) const;
  // Fields the video and VBI channels have run (each running channel once per field).
  uint64_t fields_run() const;
  // Whether the video and VBI channels run on their own field clock (the boards' default); off,
  // a test plays those channels itself from the registers the driver programs.
  void set_field_clock(bool on);
  // Unpaced, each field (and audio block) runs as soon as the driver has taken the last
  // interrupt, not at the programme's rate (benchmarks).
  void set_field_clock_paced(bool paced);

 private:
  uint32_t video_status_locked() const;
  // The same for `picture`, the programme at the selected input as programme_locked gives it.
  uint32_t video_status_locked(const std::optional<AnalogProgramme>& picture) const;
  // The audio decoder's tone-sample ring (cx2388x_audio.cpp): refilled and its write pointer
  // moved on at each read of the pointer.
  uint32_t audio_ring_locked();
  // The sound decoder's status words (cx2388x_audio.cpp): BTSC pilot and decoded mode with the
  // carrier offset, NICAM lock, type and error counts.
  uint32_t audio_status_locked(uint32_t off);
  std::optional<AnalogProgramme> programme_locked() const;
  // The same into `out`, whose storage a set picture's copy reuses; and only its standard.
  void programme_into_locked(std::optional<AnalogProgramme>& out) const;
  std::optional<TvStandard> standard_locked() const;
  // The video and VBI channels: a field clock on the platform clock at the programme's field
  // rate runs each channel's program once per field, from its field synchronization to the
  // next one, with that field's data.
  struct FieldChannel {
    uint32_t pc = 0;
    bool running = false;
    bool inField = false;  // past the synchronization of the field being written
  };
  void start_field_clock_locked();
  void field_clock();
  // The bytes a channel writes in one field: made beforehand, or (the source's lines as they
  // stand, the unscaled picture in its own byte order) each line made as the program reaches
  // it: straight from the programme's pictures, or a pattern drawn where the writes put it,
  // so a field is neither drawn whole nor copied once more before it is written.
  class FieldBytes {
   public:
    FieldBytes() = default;
    explicit FieldBytes(const std::vector<uint8_t>* made) : made_(made) {}
    // The lines of field `field` of frame `frame`: `count` lines of `stride` bytes, line y
    // the programme's frame line 2 * (y * `half` / `scaled`) + field.
    void lines(const AnalogProgramme& p, uint64_t frame, int field, uint32_t count, uint32_t half, uint32_t scaled);
    size_t size() const { return made_ ? made_->size() : size_t(count_) * stride_; }
    // The `n` bytes from `pos` on (pos + n <= size()), valid until the next call.
    const uint8_t* at(size_t pos, size_t n);
    // Whether the bytes are a pattern drawn where they are written (draw), not copied (at).
    bool draws() const { return !made_ && (p_ || of_) && !pictures_; }
    // The lines of `o` for a second drawer of the same field (another thread drawing other
    // pieces of it), not yet drawing; `o` is not changed while it draws.
    void second_drawer_of(const FieldBytes& o);
    // Draws the `n` bytes from `pos` on into `out`.
    void draw(size_t pos, size_t n, uint8_t* out);
    // Draws each piece of a write's runs, whose bytes start at `pos`.
    void draw_pieces(size_t pos, const PhysicalMemory::Piece* pieces, size_t count);
    // The same where writes go past the caches: the long pieces' whole cache lines stored past
    // them where the pattern's maker can (true when any were: a fence is owed).
    bool stream_pieces(size_t pos, const PhysicalMemory::Piece* pieces, size_t count);

   private:
    const uint8_t* line(uint32_t y) const;
    // Makes the line holding byte `at` the one drawn (pieces come in order, mostly on the
    // same line or the next: stepped there, not divided out).
    void draw_line_of(size_t at);
    // draw_pieces, or with `streamed` stream_pieces.
    void pieces_of(size_t pos, const PhysicalMemory::Piece* pieces, size_t count, bool* streamed);
    const std::vector<uint8_t>* made_ = nullptr;
    std::optional<AnalogProgramme> p_;
    const FieldBytes* of_ = nullptr;  // a second drawer's: the lines whose programme it draws
    uint64_t frame_ = 0;
    int field_ = 0;
    uint32_t count_ = 0, half_ = 1, scaled_ = 1;
    size_t stride_ = 0;
    std::vector<uint8_t> span_;          // bytes gathered across lines, or a pattern drawn aside
    // The line the last piece drawn lay in: its first byte, its number, the programme's line
    // it shows (y * half_ / scaled_, and the remainder) and that line's pattern.
    bool drawing_ = false;
    size_t lineStart_ = 0;
    uint32_t y_ = 0, source_ = 0, rest_ = 0;
    AnalogSource::PatternLine pattern_;
    const uint8_t* pictures_ = nullptr;  // the field's frame in the programme's pictures, if shown
  };
  // The field's bytes as video_field makes them into `out`, whose storage is reused; with
  // `lines`, a field of the source's lines as they stand is left to it to make line by line
  // (true; `out` then stays empty).
  // `use`: given the bytes of a field the path keeps, in place of a copy of them into `out`.
  bool video_field_into(uint64_t frame, int field, std::vector<uint8_t>& out, FieldBytes* lines = nullptr,
                        const FieldUse& use = {}) const;
  // Runs channel `c` (0 video, 1 VBI, 2 audio) for field `parity` with `data`; returns
  // whether it raised its interrupt. The audio channel runs up to its next interrupting jump.
  bool run_field_locked(int c, int parity, FieldBytes& data);
  // The writes of a field's pattern drawn where they land (the first `count` of fieldRuns_,
  // one after another in the field's bytes from `pos` on), gathered with each instruction's
  // address and written before anything else the program does; false (ch.pc at it) when one
  // faulted.
  bool write_field_runs_locked(FieldChannel& ch, FieldBytes& data, size_t pos, size_t count);
  std::vector<PhysicalMemory::Run> fieldRuns_;
  std::vector<uint32_t> fieldRunPcs_;
  // The pieces of the frames' pages the runs of a field were found in, for the frames that
  // come round with the same pages (a field's runs looked up once, not at every field).
  PhysicalMemory::KeptRunsRing<8> keptRuns_;
  // While the field thread writes a field whose lines it draws (field_clock): the same lines
  // as a second drawer sees them, and the helper that draws the second half of each long
  // write's pieces with them (the device's engines are parallel hardware, not one processor).
  FieldBytes* splitBytes_ = nullptr;
  SplitHelper* split_ = nullptr;
  void dma_control_locked(uint32_t off, uint32_t v);
  // Whether the channel with command block `cmds` has its SRAM set up (see sram_faults).
  bool sram_channel_ok_locked(uint32_t cmds, uint32_t tablePointer, uint32_t bufferSize, uint32_t tableSize) const;
  struct Risc {
    uint32_t pc = 0;
    bool running = false;
  };
  uint32_t read_locked(uint32_t off);
  void write_locked(uint32_t off, uint32_t v);
  void i2c_word(uint32_t w);
  void gpio_write(uint32_t off, uint32_t v);
  // `here`: the caller takes the interrupt on its own thread next (take_interrupt_here).
  void update_irq(bool here = false);
  uint32_t pci_status_locked() const;
  // The TS engine, held at a block's end, may go on: the driver took the last interrupt
  // (or the engine or chip stopped).
  bool ts_may_go_locked() const;
  // Executes TS instructions while data is pending; false when the stream must wait.
  // Runs the TS program over the FIFO, then the burst [data, data + length), which it moves on.
  void run_ts(std::unique_lock<std::mutex>& l, const uint8_t*& data, size_t& length);

  I2cBus& bus_;
  Gpio& gpio_;
  I2cWire wire_;
  std::unique_ptr<I2cBus::Session> session_;
  bool session_read_ = false;
  uint32_t i2c_word_ = 0x03;
  bool bitbang_ = false;

  mutable std::mutex m_;
  std::condition_variable cv_;
  // Bumped with every notification of cv_, read without the lock: the TS engine, held at a
  // block's end until the driver takes the previous interrupt, polls it a while before it
  // sleeps, as the driver's interrupt path answers within microseconds.
  std::atomic<uint64_t> wakes_{0};
  win::SpinWait ts_spin_;
  Cx88Registers regs_;
  StreamFifo fifo_;  // the TS FIFO
  Risc ts_;
  uint64_t written_ = 0, dropped_ = 0, sramFaults_ = 0;
  uint64_t irq_gen_ = 0;
  SettledIrqLevel irq_settled_;  // the line's level as last applied (under m_)
  bool shut_ = false;
  std::optional<AnalogProgramme> picture_;
  const AnalogSource* analog_ = nullptr;
  const TunedSource* analogTuner_ = nullptr;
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
  uint64_t fieldsRun_ = 0;
  bool fieldClock_ = false, fieldPaced_ = true;
  uint32_t ringPos_ = 0;     // next ring word the decoder writes (0..1535)
  uint64_t ringSample_ = 0;  // samples written so far
  // The last field of the pattern each path scaled or converted, with what it was made from:
  // a field of another frame from the same standard and path settings differs only in the
  // marks of the frame count, and only the samples those marks reach are made again (an
  // unpaced capture would otherwise draw and scale every line of every field).
  struct ScaledField {
    bool valid = false;
    TvStandard standard = TvStandard::NtscM;
    uint32_t settings[9] = {};
    uint64_t frame = 0;
    std::vector<uint8_t> bytes;
  };
  mutable std::mutex scaledM_;
  mutable ScaledField scaled_[2];
};

}  // namespace hw

namespace hw {

// Boards built around the chip: the chip, the board's I2C bus with its front end, EEPROM
// (board identity and product number), infrared receiver and the battery-backed board clock
// at 0xDE (the cards whose driver reports the clock flag 0x4000 carry it beside the
// receiver), hearing one RF scenario.
struct Cx88BoardParts {
  Trace trace;
  I2cBus bus{trace};
  Gpio gpio{trace};
};

class Zl10353;
class PllTuner;
class XceiveTuner;
class Lgdt330x;
class Stv0299;

class Cx88Board : private Cx88BoardParts, public Cx2388x {
 public:
  enum class Kind {
    Dvbt,    // ZL10353 (id 0x13) with a PLL tuner at 0xC0 behind its gate: library type 11
    Hybrid,  // XC3028 at 0xC2 (reset on GPIO 0x10) and ZL10353 (id 0x14): library type 19
    Atsc,    // LGDT3302 at 0x1C and a PLL tuner at 0xC2 (44 MHz IF): library type 12
    Dvbs,    // STV0299 at 0xD0 with an L-band tuner at 0xC2 behind its gate: library type 16
  };
  static constexpr uint16_t kSubsystemVendor = 0x5654, kSubsystem = 0x8811;
  // `product`: the five-digit product number the EEPROM carries.
  Cx88Board(Kind kind, RfScenario& rf, bool paced, uint32_t product = 88011);
  ~Cx88Board() override;

  I2cBus& bus() { return Cx88BoardParts::bus; }
  Trace& trace() { return Cx88BoardParts::trace; }
  Eeprom24c02& eeprom() { return eeprom_; }
  IrReceiver& ir() { return ir_; }
  Isl1208Clock& clock() { return clock_; }
  Zl10353* zl10353() { return zl_.get(); }
  Stv0299* stv0299() { return stv_.get(); }
  PllTuner* pll() { return pll_.get(); }
  XceiveTuner* xc3028() { return xc_.get(); }
  // The frequency the ZL10353 behind the XC3028 receives (the hybrid board).
  const TunedSource* xc3028_digital() const { return xcView_.get(); }
  // The programmes of the analog carriers and jacks the board's decoder sees.
  AnalogSource& analog() { return analog_; }
  AnalogSource* analog_source() override { return &analog_; }

 private:
  Eeprom24c02 eeprom_;
  IrReceiver ir_;
  Isl1208Clock clock_;
  AnalogSource analog_;
  std::unique_ptr<Zl10353> zl_;
  std::unique_ptr<PllTuner> pll_;
  std::unique_ptr<XceiveTuner> xc_;
  std::unique_ptr<TunedSource> xcView_;  // the XC3028 as the ZL10353 behind it sees it
  std::unique_ptr<Lgdt330x> lg_;
  std::unique_ptr<Stv0299> stv_;
};

}  // namespace hw
