// The USB TV stick as a device: a high-speed composite device (interface 0 the bridge with a
// bulk IN transport-stream pipe, an isochronous IN video pipe whose settings 0-5 carry rising
// bandwidth and an interrupt status pipe; interface 1 USB Audio control; interface 2 audio
// streaming with a zero-bandwidth setting 0 and setting 1 at 48 kHz, 16-bit stereo). The bridge
// chip's byte registers sit behind vendor requests 0x00 (read, wIndex the register) and 0x01
// (write, wValue the value); its I2C master (a four-byte write FIFO and single-byte reads,
// plus indexed single-byte accesses) drives the stick's board bus, its GPIO lines hold chips
// in reset, and while the transport-stream enable is on the demodulator's packets go out on
// the bulk pipe.
//
// While the video capture runs (register 0x100 = 0xB3) the isochronous video pipe carries the
// analog decoder's picture in the bridge's packet format, one packet a microframe. Each field
// is sent from the field's first microframe on: its first packet opens with an 8-byte header
// whose first byte has bit 7 set, the others with a 4-byte header; bit 6 of the first byte is
// set for field 1 (the frame's even lines, with the captions' VBI field) and clear for field 2
// (the odd lines), and field 2 comes first in each frame. After the header the field's window
// lines follow back to back as UYVY: the lines from the vertical start register (0x112/0x113) up
// to the end register (0x116/0x117), each the bytes from the horizontal start (0x110/0x111) up
// to the horizontal end (0x114/0x115) of the 1,440-byte line. At full width (format word 0x103
// = 1) window line w is field line w + 1 (numbered from 1), so that the lines above the first
// picture line (22 at 525 lines, 23 at 625) are VBI lines, luma sampled at 13.5 MHz from 9 us
// after sync; at half width (format word 0x104 = 1) line 0 is the VBI line just above the
// picture and every other pixel pair is sent (the pair's first luma, its chroma, then the next
// pair's first luma). A field's bytes that do not fit before the next field begins are lost.
//
// In setting 1 of interface 2 the isochronous sound pipe carries one packet a millisecond: the
// 48 samples of 16-bit stereo PCM (left first, little-endian) of that millisecond of the
// analog decoder's programme (its stereo sound), silence when there is none.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "hw/analog.h"
#include "hw/bus.h"
#include "hw/chips.h"
#include "hw/kq4417.h"
#include "hw/machine.h"
#include "hw/usb.h"

namespace hw {

class Xc5000Reception;

// A 93C46 serial EEPROM (64 words of 16 bits) on three GPIO lines: clock (line 0), data in
// and out (line 1), select (line 2). Microwire commands after a start bit: READ 10, WRITE 01,
// ERASE 11, and 00 with the address's top bits 11 (write enable), 00 (write disable), 10
// (erase all), 01 (write all). Writes need the enable; a write or erase keeps the part busy
// (data out low while selected) for `busyPolls` samples of the data line before it reads
// ready (high).
class Eeprom93c46 {
 public:
  explicit Eeprom93c46(int busyPolls = 3) : busyPolls_(busyPolls) { words_.fill(0xFFFF); }
  // The lines' levels after a GPIO write.
  void lines(bool clock, bool data, bool select);
  // The data-out level (sampled by a read of the GPIO register while line 1 is an input).
  bool data_out();
  uint16_t word(int address) const { return words_[size_t(address & 63)]; }
  void set_word(int address, uint16_t v) { words_[size_t(address & 63)] = v; }
  // Commands finished, as "READ 05", "WRITE 05 1234", "EWEN", "EWDS", in order.
  const std::vector<std::string>& log() const { return log_; }
  // The four pins (cs, sk, si, so) at every line change as a VCD file for logic-analyser
  // tools, one step of 1 us per change.
  std::string vcd() const;

 private:
  void bit(bool b);
  std::array<uint16_t, 64> words_;
  int busyPolls_;
  bool clock_ = false, select_ = false, enabled_ = false, out_ = true;
  int busy_ = 0;
  enum class Phase { Idle, Command, ReadOut, WriteIn, Done } phase_ = Phase::Idle;
  uint32_t shift_ = 0;
  int bits_ = 0;
  int address_ = 0;
  uint16_t data_ = 0;
  std::vector<std::string> log_;
  bool si_ = false;
  std::vector<uint8_t> trace_;  // bit 0 cs, 1 sk, 2 si, 3 so
  void record();
};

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
  // The serial EEPROM on GPIO 0-2 (null: none).
  void wire_serial_eeprom(Eeprom93c46* eeprom);
  // Packets from the demodulator's transport-stream output: to the bulk pipe while the
  // transport-stream enable (register 0x60B) is on, else dropped. While the host holds more
  // than `kTsHeld` bytes unread the source is held back (the chip's output waits, nothing is
  // lost), unless the enable goes off, the stick goes or `release_ts` lets it through. A source
  // held back polls for the host's next take a while (`kTsPolls` rounds), then sleeps until the
  // host has taken the pipe down to `kTsResume` bytes, so that it refills in long runs instead
  // of waking at every read. The limit is a few of the host's reads (its eight transport-stream
  // reads have room for 469,248 bytes): a source held back there writes straight into the
  // queued reads, where above their room each byte would go into the pipe's ring first and be
  // copied out of it again.
  static constexpr size_t kTsHeld = 1u << 18;
  static constexpr size_t kTsResume = kTsHeld / 2;
  static constexpr int kTsPolls = 8192;
  void ts_input(const uint8_t* data, size_t length);
  // Lets a held-back source go on (dropping) while `on`: before its player is stopped.
  void release_ts(bool on);

  // The register file as the bridge holds it (no side effects), for tests.
  uint8_t reg(uint16_t r) const;
  uint16_t gpio_out() const;
  uint16_t gpio_dir() const;
  // Number of vendor requests served (reads, writes).
  uint64_t register_reads() const;
  uint64_t register_writes() const;
  // Commands written to the I2C master (register 0x200), in order.
  std::vector<uint8_t> i2c_commands() const;

  // The video pipe's packet of microframe `frame` for a capture window and picture: what
  // `iso_packet` sends (tests build the expected stream with it). `max`: the packet's size.
  struct CaptureWindow {
    bool running = false, halfWidth = false;
    int hStart = 0, hEnd = 0, vStart = 0, vEnd = 0;
    int line_bytes() const;
    int lines() const;
  };
  CaptureWindow capture_window() const;
  static constexpr int kFirstPictureLine525 = 22, kFirstPictureLine625 = 23, kVbiStart10ns = 900;

 protected:
  UsbResult vendor_request(const UsbSetup& setup, uint8_t* data, uint32_t* length) override;
  uint32_t iso_packet(uint8_t endpoint, uint64_t frame, uint8_t* packet, uint32_t max) override;
  // The picture at the analog decoder's input now (none: a black 525-line picture).
  virtual std::optional<AnalogProgramme> picture() { return std::nullopt; }
  void bulk_taken(uint8_t endpoint) override;
  // After each register request, without the stick's lock (chips on the bus apply what the
  // request changed).
  virtual void after_request() {}

 private:
  uint8_t read_register(uint16_t r);
  void write_register(uint16_t r, uint8_t v);
  void i2c_command(uint8_t cmd);
  void update_wires();
  // One window line of the field being sent, as UYVY.
  void video_line(const CaptureWindow& w, int line, uint8_t* out);
  static constexpr uint32_t kAudioFramesPerMs = 48;
  // The sound pipe's packet of (micro)frame `frame`.
  uint32_t audio_packet(uint64_t frame, uint8_t* packet, uint32_t max);

  // The field being sent (its picture and VBI taken once at its first packet), touched only
  // by the device's thread.
  struct VideoField {
    uint64_t index = ~0ull;
    std::optional<AnalogProgramme> programme;
    bool evenLines = false;
    uint64_t frame = 0;
    std::vector<uint8_t> vbi;
    int cachedLine = -1;
    std::vector<uint8_t> line;  // the window line last made
  } field_;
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
  Eeprom93c46* serial_ = nullptr;
  uint64_t reads_ = 0, writes_ = 0;
  std::vector<uint8_t> commands_;
  // Flow of the transport stream to the bulk pipe.
  std::atomic<bool> tsOn_{false};
  std::mutex flowM_;
  std::condition_variable flowCv_;
  uint64_t flowGen_ = 0;
  int released_ = 0;
  // The source waits for the host to take the pipe down (set under `flowM_`; read without it
  // by the host's side first, so that a take with nobody waiting costs no lock).
  std::atomic<bool> flowWaiting_{false};
};

// The whole stick on its board bus: the bridge above, the KQ4417 at 0x8E, the XC5000 at 0xC2
// (behind the KQ4417's gate and second master, or on the bridge's bus directly), the 24C32
// EEPROM at 0xA0, a 93C46 on GPIO 0-2, the tuner held in reset while GPIO 9 (tuner power and reset on the stick) is
// low, and the demodulator's transport-stream output on the bulk pipe. The demodulator hears
// what the XC5000 passes at its frequency word: in the digital standard the 6 MHz channel
// whose lower edge lies 1.25 MHz below the word (an ATSC channel's centre is the word plus
// 1.75 MHz), in an analog one the picture carrier at the word.
class UsbTvStick : public UsbStick {
 public:
  struct Options {
    UsbSpeed speed = UsbSpeed::High;
    // The XC5000 behind the KQ4417 (its second master and gate), as on the stick; false: on
    // the bridge's bus.
    bool tunerBehindDemod = true;
    // XC5000 firmware payload before it runs: the body's 12,290 bytes after its register
    // prefix (0: runs at once).
    size_t tunerFirmwareBytes = 12290;
    bool paced = true;
  };
  static constexpr uint16_t kTunerLines = 0x0200;

  UsbTvStick(RfScenario& rf, const Options& options);
  ~UsbTvStick() override;

  Kq4417& demod() { return demod_; }
  // The analog pictures: the tuner's picture carrier (decoder input register 0x081 = 0xC4,
  // the TV program's), else composite (0x081 of 0x20, 0x28 or 0x2B: jack 0) or S-video
  // (any other value: jack 1).
  void set_analog(const AnalogSource* source);
  XceiveTuner& tuner() { return tuner_; }
  Eeprom16& eeprom() { return eeprom_; }
  Eeprom93c46& serial_eeprom() { return serial_eeprom_; }
  // Stops the transport stream (before the stick goes).
  void shut();

  static constexpr uint16_t kDecoderInput = 0x081;
  static constexpr uint8_t kInputTv = 0xC4;

 protected:
  void after_request() override;
  std::optional<AnalogProgramme> picture() override;

 private:
  std::atomic<const AnalogSource*> analog_{nullptr};
  TsPort port_;
  XceiveTuner tuner_;
  std::unique_ptr<Xc5000Reception> reception_;
  Kq4417 demod_;
  Eeprom16 eeprom_;
  Eeprom93c46 serial_eeprom_;
};

}  // namespace hw
