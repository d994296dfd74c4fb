// The KQ4406 / KQ4426 PCI capture card as its driver sees it: one 256-byte I/O port range and
// a shareable level interrupt. Port registers run two bus-master DMA channels that walk a table
// of 8-byte descriptors {bus address, length in dwords} in a ring and raise a block interrupt
// every block; the chip's own byte registers sit behind a command word in one port (with the
// model-2 chip answering a read below register 0x80 one command late); an I2C master in chip
// registers 0x90-0xA2 drives the board bus with the XC5000 tuner at 0xC2 and an EEPROM at 0xA0
// (write-protected unless chip register 0xE0 bit 5 is set).
// The chip's own 8-VSB/QAM demodulator locks on the carrier the tuner sits on (lock, SNR and
// level registers from the scenario) and channel 0 carries that carrier's capture. While the
// analog decoder runs (run register 0xA4 at 0xDD, 0x9D or 0x9C) channel 0, started without the
// digital bit, carries the BT.656 stream of the programme at the selected input (register 0x81:
// 0x68 or 0x69 composite, 0x23 S-video, else the tuner's picture carrier), frame by frame at the
// programme's frame rate; the sound goes at the rate register 0x606 names to channel 1 as 16-bit
// stereo PCM or, in half width (register 0x101 = 3), into the video stream's ancillary packets.
// While the stream runs, the video status (register 0x00 = 0xA0) and the level pair (0xEB, 0xEC)
// tell whether the input carries a picture, the sound status (0xF0) its stereo pilot (bit 7) and
// second audio programme (bit 6); the sound output mode (0xF1: 0x01 mono, 0x24 the second
// programme) chooses what channel 1 and the ancillary packets carry.
//
// Flow control: at a block's end the channel holds (status bit low, line asserted) until the
// driver pauses it (the acknowledge) and lets it go on; the stream waits meanwhile rather than
// lose bytes, so unpaced runs deliver the capture whole.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "hw/analog.h"
#include "hw/bus.h"
#include "hw/chips.h"
#include "hw/machine.h"
#include "hw/stream_fifo.h"

namespace hw {

namespace kq4406 {
constexpr uint16_t kVendor = 0x4B51, kDeviceModel1 = 0x4406, kDeviceModel2 = 0x4426;
constexpr uint32_t kPortRange = 0x100;
// Port registers (32-bit).
constexpr uint32_t kChipWindow = 0x04, kDmaTable = 0x1C, kDmaCount = 0x20, kDmaBlock = 0x24, kDmaControl = 0x28,
                   kIntControl = 0x2C, kIntStatus = 0x30;
// Chip window command word.
constexpr uint32_t kCmdWrite = 1u << 31, kCmdRead = 1u << 30, kCmdReset = 1u << 29;
// DMA control word.
constexpr uint32_t kDmaEnable = 1u << 31, kDmaCapture = 1u << 30, kDmaRun = 1u << 28, kDmaDigital = 1u << 24;
// Descriptor table entries a channel accepts (a 32 KiB table).
constexpr uint32_t kMaxDescriptors = 4096;
// Chip registers.
constexpr uint16_t kI2cCommand = 0x90, kI2cControl = 0x91, kI2cStatus = 0x92, kI2cAddress = 0x93, kI2cTx = 0x94,
                   kI2cRxFirst = 0xA2, kRun = 0xA4, kTunerReset = 0xE2, kVariant = 0xEF, kVsbStatus = 0x88,
                   kVsbError = 0x311, kQamError = 0x522, kQamStatus = 0x541, kQamMode = 0x502, kLevelA = 0xEB,
                   kLevelB = 0xEC;
constexpr uint8_t kRunVsb = 0xE8, kRunQam = 0xCA;
// Register 0xE0: bit 5 lifts the EEPROM's write protection.
constexpr uint16_t kEepromProtect = 0xE0;
constexpr uint8_t kEepromWritable = 0x20;
// Analog decoder registers: the run values, input routing, half width, sound rate and mode.
constexpr uint8_t kRunAnalogA = 0xDD, kRunAnalogB = 0x9D, kRunSVideo = 0x9C;
constexpr uint16_t kVideoStatus = 0x00, kAudioStatus = 0xF0, kInputRouting = 0x81, kHalfWidth = 0x101, kAudioRate = 0x606, kAudioOutput = 0xF1;
constexpr uint8_t kRoutingComposite = 0x68, kRoutingSVideo = 0x23, kHalfWidthOn = 3;
// Data bytes of one ancillary audio packet (seven stereo samples).
constexpr size_t kAudioPacketBytes = 28;
constexpr uint8_t kI2cBusy = 0x80, kI2cNack = 0x01;
}  // namespace kq4406

// The card's tuner of family A (tuner types 1 and 2) at 0xC2: it takes transfers of at most
// seven bytes. A standard block of 12 bytes arrives between {A0 00 00 00} and {00 8C}, its
// pieces after the first led by a repeat of the block's first byte (the block's index in its
// low nibble); {80 02 00 00} then {00 index code-high code-low} tunes to code x 15,625 Hz,
// taken only when the loaded block is that index's; {80 08 00 00} powers the tuner down; a
// transfer {C0 mode} ends a firmware set (mode 0 or 1).
class FamilyATuner : public I2cDevice, public TunedSource {
 public:
  bool start(bool read) override;
  bool write(uint8_t b) override;
  uint8_t read() override { return 0; }
  void stop() override;
  void power_on_reset() override;
  std::optional<uint64_t> tuned_hz() const override { return tuned_; }
  // The loaded block's index (-1: none), the firmware set last ended (-1: none), the transfers
  // that were longer than seven bytes, every transfer in order.
  int standard() const { return loaded_; }
  int firmware_mode() const { return mode_; }
  uint64_t oversized() const { return oversized_; }
  const std::vector<std::vector<uint8_t>>& transfers() const { return transfers_; }

 private:
  std::vector<uint8_t> cur_;
  bool writing_ = false, inBlock_ = false, tuneNext_ = false;
  std::vector<uint8_t> block_;
  int loaded_ = -1, mode_ = -1;
  uint64_t oversized_ = 0;
  std::optional<uint64_t> tuned_;
  std::vector<std::vector<uint8_t>> transfers_;
};

class Kq4406Card : public BoardModel {
 public:
  struct Options {
    int chip_model = 2;         // 1: KQ4406, 2: KQ4426 (anything else: an unknown device id)
    uint8_t variant = 3;        // register 0xEF of model 2: 1, 3 or another value
    size_t tuner_fw_bytes = 0;  // XC5000 firmware payload before it runs (0: runs at once)
    bool paced = true;
    int tuner_family = 0;       // the tuner at 0xC2: 0 the XC5000, 1 family A
  };
  Kq4406Card(RfScenario& rf, const Options& options);
  ~Kq4406Card() override;

  uint32_t read(const RegisterAccess& a) override;
  void write(const RegisterAccess& a, uint32_t value) override;
  void ts_data(int port, const uint8_t* data, size_t length) override;
  void attached() override;

  // Bytes arriving for a channel (channel 0 takes the demodulator's packets by itself).
  void channel_input(int channel, const uint8_t* data, size_t length);
  // Bytes a channel started in the output direction (control bit 30 clear) reads from its
  // ring, up to `length`, with the same block interrupts; what it read (less when the channel
  // stops or is no output channel).
  size_t channel_output(int channel, uint8_t* out, size_t length);
  // One frame of a 525-line programme as the KQ4426 chip sends it on channel 0 in analog
  // reception: BT.656 timing references (FF 00 00 XY; FF XY in half width), the second field
  // first (the frame's odd lines, line 1 of each field at the field's second line, the
  // first three lines as the chip's window starts), twenty blanking lines with the CEA-608
  // caption packet (00 FF FF 94, 80 41 15 08, the two bytes) in the last one's horizontal
  // blanking, then the first field (even lines) whose first line is the caption line (the
  // CEA-608 waveform on the luma samples) closed by a second end code. Lines are 4:2:2 in
  // Cb Y Cr Y order, 1,440 bytes (720 in half width, every other pixel).
  static std::vector<uint8_t> analog_frame_stream(const AnalogProgramme& p, uint64_t frame, bool halfWidth);
  // The same frame by chip model and input: the KQ4406 (model 1) window starts a line earlier
  // in each field (a black line, then the caption line: line 21 in the first field with the
  // programme's captions, its second-field twin with null captions); on the S-video input the
  // caption packet follows the caption line's second end code instead of the blanking. In half
  // width `audio` (16-bit PCM, low byte first) travels in ancillary packets (00 FF FF 99, at most
  // 28 data bytes, each sample high byte first, 00 FF FF 93) after end codes, one a line; a data
  // byte 0xFF goes as 0xFE, as BT.656 keeps 0xFF for timing references.
  struct AnalogLayout {
    int chip_model = 2;
    bool half_width = false;
    bool s_video = false;
    std::vector<uint8_t> audio;
  };
  static std::vector<uint8_t> analog_frame_stream(const AnalogProgramme& p, uint64_t frame, const AnalogLayout& layout);
  // The sound rate register 0x606 names: 32,000 (codes 4, 5, 0x14), 48,000 (2, 3, 0x12), else 44,100.
  static uint32_t audio_rate(uint8_t code);
  // `frames` stereo frames of the programme's sound at `rate` from frame `first` of that rate
  // (the source's 48 kHz frame at or before each one), 16-bit, low byte first.
  static std::vector<uint8_t> analog_pcm(const AnalogProgramme& p, AnalogSource::Listen mode, uint32_t rate,
                                         uint64_t first, size_t frames);
  // Stereo frames at `rate` that go with video frame `frame` of the standard.
  static size_t pcm_frames_of(const VideoTiming& t, uint32_t rate, uint64_t frame);
  // What the composite and S-video jacks carry; the tuner input hears the scenario's carriers.
  AnalogSource& analog() { return analog_; }
  AnalogSource* analog_source() override { return &analog_; }
  // Analog frames sent on channel 0 so far.
  uint64_t analog_frames() const;
  // Pending chip interrupt sources (status bits 2-4), as the remote receiver and the two other
  // sources raise them.
  void raise_chip_interrupt(int bit);

  struct ChannelState {
    bool running = false, paused = false, pending = false, error = false;
    uint64_t blocks = 0, bytes = 0, dropped = 0;
    uint32_t descriptors = 0, wraps = 0;
  };
  ChannelState channel(int ch) const;

  // The chip's register file as it holds it (no side effects), and what tests preset.
  uint8_t chip_reg(uint16_t r) const;
  void set_chip_reg(uint16_t r, uint8_t v);
  // Writes of chip register `r` (of `value` only, when given) seen so far.
  uint64_t chip_writes(uint16_t r, int value = -1) const;
  // Commands written to the I2C master (register 0x90), in order.
  std::vector<uint8_t> i2c_commands() const;
  // The master stays busy (status bit 7) and runs nothing while stuck.
  void set_i2c_stuck(bool stuck);
  // Read-write pairs of the chip window seen so far (command writes and data reads).
  uint64_t window_commands() const;
  uint64_t window_reads() const;

  Trace& trace() { return trace_; }
  I2cBus& bus() { return bus_; }
  XceiveTuner& tuner() { return tuner_; }
  FamilyATuner& family_a() { return familyA_; }
  // The board EEPROM; it takes writes only while chip register 0xE0 bit 5 (its write-protect
  // line) is high.
  Eeprom& eeprom() { return eeprom_; }
  DemodModel& demod() { return demod_; }
  // Stops the stream and releases a held one (before the board goes).
  void shut();

 private:
  struct Channel {
    uint32_t table = 0, count = 0, block = 0, control = 0;
    std::vector<std::pair<uint32_t, uint32_t>> pieces;  // bus address, bytes
    size_t piece = 0;
    uint32_t offset = 0, in_block = 0;
    bool running = false, pending = false, error = false;
    bool output = false;  // the channel reads its ring (control bit 30 clear at the start)
    StreamFifo fifo;
    // The FIFO's tail while a burst's sender takes the block's interrupt on its own thread: the
    // burst's rest, left in the sender's buffer, so the driver's go-ahead moves it to memory
    // without a copy into `fifo` first. Whatever is left of it moves into `fifo` before the
    // sender's delivery returns (or before anyone queues behind it).
    const uint8_t* lent = nullptr;
    size_t lentBytes = 0;
    uint64_t blocks = 0, bytes = 0, dropped = 0;
    uint32_t wraps = 0;
    size_t queued() const { return fifo.size() + lentBytes; }
    void keep_lent() {
      if (lentBytes) fifo.push(lent, lentBytes);
      lent = nullptr;
      lentBytes = 0;
    }
    void drop_queued() {
      fifo.clear();
      lent = nullptr;
      lentBytes = 0;
    }
  };
  Channel& selected() { return ch_[int_control_ & 1]; }
  void write_port_locked(uint32_t off, uint32_t v);
  void dma_control_locked(Channel& c, uint32_t v);
  void chip_write_locked(uint16_t r, uint8_t v, bool* retune);
  uint8_t chip_read_locked(uint16_t r);
  void i2c_command_locked(uint8_t cmd, bool* retune);
  void reset_chip_locked();
  // Writes what the channel's FIFO holds into the ring until it is empty or the channel holds.
  void pump_locked(Channel& c);
  // Writes what the channel takes of `avail` bytes at `src` (until a block is done, the ring
  // stops or the bytes run out); returns how many.
  size_t write_out_locked(Channel& c, const uint8_t* src, size_t avail);
  // Moves the channel's place on by `n` bytes: piece, wrap and block end.
  void advance_locked(Channel& c, size_t n);
  bool line_level_locked() const;
  // `here`: the caller takes the interrupt on its own thread next (take_interrupt_here).
  void update_irq(bool here = false);
  // The line already carries the level the card's state asks for (no update needed).
  bool irq_settled_locked() const;
  void deliver(int channel, const uint8_t* data, size_t length);
  void set_reception_locked();
  // The analog decoder runs and a channel takes its stream.
  bool analog_active_locked() const;
  // The analog stream's thread: one frame (and its sound) at a time while the decoder runs.
  void analog_loop();
  // The programme at `input` (-1: the tuner, at `*tuned`, which it updates when it can).
  std::optional<AnalogProgramme> analog_programme(int input, std::optional<uint64_t>* tuned);

  const Options opt_;
  RfScenario& rf_;
  Trace trace_;
  I2cBus bus_{trace_};
  XceiveTuner tuner_;
  FamilyATuner familyA_;
  // The tuner the board carries.
  I2cDevice& tuner_chip() { return opt_.tuner_family == 1 ? static_cast<I2cDevice&>(familyA_) : tuner_; }
  const TunedSource& tuned_source() const {
    return opt_.tuner_family == 1 ? static_cast<const TunedSource&>(familyA_) : tuner_;
  }
  class GuardedEeprom : public Eeprom {
   public:
    bool writable = false;  // under the card's lock (the bus runs under it)

   protected:
    void on_write(uint8_t r, uint8_t v) override {
      if (writable) Eeprom::on_write(r, v);
    }
  };
  GuardedEeprom eeprom_;
  DemodModel demod_;
  AnalogSource analog_;

  mutable std::mutex m_;
  std::condition_variable cv_;
  // The analog decoder's thread waits here, woken by register writes only while the analog
  // capture runs or when the write starts or ends it: in digital reception the many writes of
  // each block's interrupt would otherwise wake it for nothing.
  std::condition_variable analogCv_;
  std::array<Channel, 2> ch_;
  uint32_t int_control_ = 0, chip_pending_ = 0;
  std::map<uint16_t, uint8_t> regs_;
  std::map<uint32_t, uint64_t> writes_;  // register << 8 | value
  uint32_t window_ = 0;  // what a read of the chip window returns
  uint8_t latched_ = 0;  // model 2: the value the next read below 0x80 returns
  bool reset_armed_ = false;
  std::vector<uint8_t> commands_;
  bool stuck_ = false;
  std::unique_ptr<I2cBus::Session> session_;  // a chunked write left open
  uint64_t window_commands_ = 0, window_reads_ = 0;
  uint64_t irq_gen_ = 0;
  // The level last applied to the line, known while no apply is under way and nothing changed
  // since (a register write that leaves the level as it was then needs no update: the line
  // takes two more locks).
  SettledIrqLevel irq_settled_;
  bool shut_ = false;
  uint64_t analogFrames_ = 0;
  // What the selected input carries, as the analog thread last looked: a picture, a stereo
  // pilot, a second audio programme.
  bool analogSignal_ = false, analogStereo_ = false, analogSap_ = false;
  std::thread analogThread_;
};

}  // namespace hw
