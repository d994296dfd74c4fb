// A CX23416-class MPEG-2 encoder behind a CX23885's host port, and the encoder card around
// both.
//
// The host port carries byte lanes: each write of the bridge's port register names a lane
// (bits 8..11), its byte (bits 0..7) and the strobes (bits 13..15: all three set latch the
// byte; bit 15 alone with bit 14 clear puts the lane's byte on the data lines); reads show the
// data lines and the ready bit (12). Lanes 8..11 hold a register value, 12 and 13 the 16-bit
// register address and lane 14 starts the register access (1 write, 0 read); lanes 0..3 hold a
// memory word, 4..6 the 22-bit word address (lane 4 bit 6 set: a write) and the latch of lane 6
// starts the memory access.
//
// The firmware is a stand-in image of our own (make_image): 64,000 little-endian words, word 0
// the signature, word 1 the version, word 2 where the mailbox signature goes, the words summing
// to zero. When the processor leaves reset (bit 0 of register 0x9058 cleared after it was set)
// with a good image in memory, the firmware writes the four signature words there and serves
// the mailbox behind them: word 0 flags (1 owned by the host, 2 posted, 4 done), 1 the command,
// 2 the return value, 3 a time-out, 4..19 the data words. Commands 0x80..0xDC are taken; after
// 0x81 the pictures and sound of the feed are encoded with libavcodec (MPEG-2 video at the size,
// rate, bit rate, mode and GOP set; MPEG-1 layer II sound as the audio word says) and muxed by
// libavformat as the stream type asks, the bytes going out to the feed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hw/cx23885.h"

namespace hw {

// Where the encoder's pictures and sound come from and where its stream goes.
class EncoderFeed {
 public:
  struct Picture {
    int width = 0, height = 0;  // of the YUY2 frame (both fields, top line first)
    uint32_t rate_num = 30000, rate_den = 1001;
    std::vector<uint8_t> yuy2;
  };
  // Frame `n` as the video port delivers it; false while there is no picture.
  virtual bool encoder_picture(uint64_t n, Picture* out) = 0;
  // 48 kHz 16-bit stereo of the programme from sample `first` (silence without one).
  virtual void encoder_sound(uint64_t first, int16_t* out, size_t frames) = 0;
  virtual void encoder_output(const uint8_t* data, size_t length) = 0;

 protected:
  ~EncoderFeed() = default;
};

class Cx23416 final : public HostPortDevice {
 public:
  static constexpr size_t kImageBytes = 256000, kImageWords = kImageBytes / 4;
  static constexpr uint32_t kImageSignature = 0x434E4556;  // "VENC"
  static constexpr uint32_t kMemoryWords = 1u << 22;
  static constexpr uint32_t kErrorUnknown = 1, kErrorArgument = 2, kErrorState = 3;
  // The stand-in firmware: `mailbox_at` the word address of the signature (a multiple of 4 below
  // the image's end).
  static std::vector<uint8_t> make_image(uint32_t version = 0x02060039, uint32_t mailbox_at = 0x40);
  // Writes `bytes` (an image, or what a test makes of one) as the file `path`, its folders made.
  static bool write_image(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

  explicit Cx23416(EncoderFeed& feed);
  ~Cx23416();
  Cx23416(const Cx23416&) = delete;
  Cx23416& operator=(const Cx23416&) = delete;

  void host_port_write(uint32_t off, uint32_t v) override;
  uint32_t host_port_read(uint32_t off) override;
  bool host_port_streaming() const override;

  // What the model did (tests).
  struct Command {
    uint32_t code;
    std::vector<uint32_t> args;  // the 16 data words as posted
  };
  std::vector<Command> commands() const;
  uint32_t memory(uint32_t addr) const;
  uint32_t reg(uint16_t addr) const;
  int boots() const;
  bool running() const;  // firmware up and answering
  bool encoding() const;
  // Pictures encoded since the chip was made (every start's).
  uint64_t frames_encoded() const;
  // The firmware stops answering its mailbox and encoding until it is loaded and started again.
  void hang();
  // Encoding in real time on the platform clock (default) or as fast as the feed takes it.
  void set_paced(bool paced);
  // Stops the encoding (the card going).
  void shut();

 private:
  struct Settings {
    uint32_t width = 720, height = 480, rate = 0;  // rate 0: 30000/1001, 1: 25
    uint32_t mode = 1, bit_rate = 5000000, peak_400 = 17500;
    uint32_t gop = 15, b_distance = 3;
    bool closed_gop = false;
    uint32_t audio = 233, stream_type = 14;
  };
  class Encoding;
  uint32_t mem_locked(uint32_t addr) const;
  void mem_write_locked(uint32_t addr, uint32_t v);
  void reg_write_locked(uint16_t addr, uint32_t v);
  void boot_locked();
  void mailbox_locked();
  uint32_t execute_locked(uint32_t code, const uint32_t* args, uint32_t* results);
  // The thread to join outside the lock once encoding was told to stop.
  std::unique_ptr<Encoding> stop_encoding_locked();

  EncoderFeed& feed_;
  mutable std::mutex m_;
  std::vector<uint32_t> low_;                        // words below the image's end
  std::unordered_map<uint32_t, uint32_t> high_;      // the rest of the 22-bit space, sparse
  std::unordered_map<uint16_t, uint32_t> regs_;
  uint8_t lanes_[16] = {};
  uint8_t data_lines_ = 0;
  uint32_t strobes_ = 0xE000;  // of the last write; all high between cycles
  uint32_t direction_ = 0, control_ = 0;
  bool up_ = false, hung_ = false, paced_ = true, stopping_ = false;
  uint32_t mailbox_ = 0, version_ = 0;
  int boots_ = 0;
  uint64_t framesDone_ = 0;  // of the encodings that ended
  Settings set_;
  std::vector<Command> log_;
  std::unique_ptr<Encoding> encoding_;
};

// An encoder card (board type 3, subsystem 0x0037): the CX23885 card with the encoder on its
// host port, fed by the video port's pictures (the scaler's output, both fields) and the
// programme's sound, its stream going into transport port B. Its analog TV tuner is an XC5000
// alone at 0xC2 on bus 1 (reset line 0x01), whose picture carrier ADC channel 0 carries.
class Cx23885EncoderBoard final : public Cx23885Card, private EncoderFeed {
 public:
  static constexpr uint16_t kSubsystem = 0x0037;
  static constexpr uint32_t kProduct = 88537;
  // The tuner hears `rf`; without one nothing is on air.
  explicit Cx23885EncoderBoard(bool paced = true) : Cx23885EncoderBoard(nullptr, paced) {}
  Cx23885EncoderBoard(RfScenario& rf, bool paced) : Cx23885EncoderBoard(&rf, paced) {}
  ~Cx23885EncoderBoard() override;
  Cx23416& encoder() { return encoder_; }
  XceiveTuner& tuner() { return *xc_; }
  // Sees every byte the encoder sends, before port B takes it: what reached the host's
  // buffers can be held against what the encoder made. Set while no encoding runs.
  void tap_output(std::function<void(const uint8_t*, size_t)> tap) { tap_ = std::move(tap); }

 private:
  Cx23885EncoderBoard(const RfScenario* rf, bool paced);
  bool encoder_picture(uint64_t n, EncoderFeed::Picture* out) override;
  void encoder_sound(uint64_t first, int16_t* out, size_t frames) override;
  void encoder_output(const uint8_t* data, size_t length) override;
  Cx23416 encoder_;
  std::unique_ptr<XceiveTuner> xc_;
  std::unique_ptr<Xc5000Reception> view_;
  std::function<void(const uint8_t*, size_t)> tap_;
};

}  // namespace hw
