// A USB transport-stream stick built around an FX2 controller, as its driver sees it.
//
// Cold, the controller enumerates with the stick's cold product id and one interface without
// endpoints; vendor request 0xA0 reads and writes its 8051's RAM (wValue the address) and the
// CPUCS register at 0xE600, whose bit 0 holds the 8051 in reset. RAM written while the 8051
// runs is taken but counted (`loads_while_running`): such a load races the running program.
// Releasing the 8051 runs the loaded image: when the image carries a descriptor block (a
// device descriptor followed by its configuration descriptor and the string descriptors,
// with zero bytes allowed between them for alignment, ended by eight bytes 0xAA), the controller leaves the bus and comes back as a new device
// with those descriptors; an image without one never re-enumerates.
//
// The warm device's first interface has three bulk pipes: 0x81 the answers, 0x01 the
// commands, 0x82 the transport stream. The firmware's commands (first byte):
//   01 version (4 bytes, big-endian)      05 m v  GPIO: mask ~m, value v (answers the port)
//   0B speed (0x80 high speed)            36/37   transport stream on/off (40/41 likewise)
//   50/51 mode                            DC 00   power off (the stream stops)
//   08 a n d..  I2C write of n (<= 64) bytes to 7-bit address a (answers 1 on success, 0)
//   09 s n a r  I2C read of n bytes, with sub-address r when s = 1 (answers status, data)
//   4A 00 n a   long I2C read of n bytes into the firmware's buffer (answers status)
//   4B k        page k (64 bytes) of that buffer
//   47 / 5A / 5B k / 58 / 59   the on-board pseudo-device: a 32-bit value, its data block
//               (64 bytes, also in pages), and two commands counted by the model.
// Commands that are malformed or unknown get no answer. While the stream is on, what arrives
// at the stick's TS input (`ts_port`) goes out on pipe 0x82; otherwise it is dropped. While
// the host holds more than `kTsHeld` bytes unread and its queued reads have no room for more,
// the source waits, so nothing is lost in unpaced runs; it goes on once the host has taken the
// pipe down to `kTsResume` bytes or queued another read, so that it refills in long runs
// instead of at every read. The limit is a few of the host's reads (the driver keeps two of
// 64 KB queued): a source held back there writes straight into the queued reads, where above
// their room each byte would go into the pipe's ring first and be copied out of it again.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "hw/bus.h"
#include "hw/chips.h"
#include "hw/cx2388x.h"
#include "hw/machine.h"
#include "hw/usb.h"

namespace hw {

namespace fx2 {
constexpr uint8_t kRamRequest = 0xA0;
constexpr uint16_t kCpucs = 0xE600;
constexpr size_t kRamSize = 0x2000;  // the part of internal RAM an image covers
constexpr uint8_t kAnswerPipe = 0x81, kCommandPipe = 0x01, kTsPipe = 0x82;
constexpr uint32_t kFirmwareVersion = 0x01020304;
constexpr size_t kLongReadBuffer = 256;

// The descriptors an image carries for the warm device; nothing when the image has no
// well-formed block (bounds-checked: every length inside the image).
struct ImageDescriptors {
  std::vector<uint8_t> device;
  std::vector<uint8_t> configuration;
  std::vector<std::vector<uint8_t>> strings;  // index 0 the language list
};
std::optional<ImageDescriptors> find_descriptors(const uint8_t* image, size_t length);
}  // namespace fx2

class Fx2Device;

class Fx2Stick {
 public:
  struct Options {
    UsbSpeed speed = UsbSpeed::High;
    uint16_t vendor = 0x1B3F;
    uint16_t coldProduct = 0xDB00;
    uint16_t release = 0x1234;
  };
  static constexpr size_t kTsHeld = 3u << 16;
  static constexpr size_t kTsResume = kTsHeld / 2;
  // Rounds a source at the limit polls for the host's next take before it sleeps.
  static constexpr int kTsPolls = 8192;

  explicit Fx2Stick(const Options& options);
  Fx2Stick() : Fx2Stick(Options{}) {}
  virtual ~Fx2Stick();
  Fx2Stick(const Fx2Stick&) = delete;
  Fx2Stick& operator=(const Fx2Stick&) = delete;

  // The device on the bus now (cold, or the one the firmware brought up). The stick keeps
  // every device it made until it goes, and must outlive their users.
  std::shared_ptr<UsbDevice> device() const;
  // Called, without the stick's locks, after the device left the bus and came back with the
  // loaded image's descriptors (the hub's arrival notice).
  void on_reenumerate(std::function<void(std::shared_ptr<UsbDevice>)> f);
  // Pulls the plug of whichever device is on the bus; the stream source lets go.
  void unplug();

  I2cBus& bus() { return bus_; }
  Trace& trace() { return trace_; }
  // The controller's parallel TS input: a demodulator (or a test) delivers packets here.
  TsPort& ts_port() { return port_; }
  // Lets a held-back source go on (dropping) while `on`: before its feeder is stopped.
  void release_ts(bool on);
  // Bytes at the TS input as they come, whole packets or not (a source that lost sync).
  void ts_input(const uint8_t* data, size_t length);

  // What the model saw, for tests.
  bool cpu_running() const;
  uint64_t loads_while_running() const;
  uint64_t reenumerations() const;
  bool streaming() const;
  uint8_t gpio() const;
  int mode() const;
  bool powered_off() const;
  std::vector<uint8_t> ram() const;
  // Command packets in arrival order.
  std::vector<std::vector<uint8_t>> commands() const;
  uint32_t pseudo_commands(uint8_t which) const;  // 0x58 or 0x59
  void set_pseudo(uint32_t value, const std::vector<uint8_t>& block);
  uint64_t ts_dropped() const;

 private:
  friend class Fx2Device;
  UsbResult ram_request(const UsbSetup& s, uint8_t* data, uint32_t* length);
  UsbResult command(const uint8_t* data, uint32_t length);
  void taken();
  // After the host queued a read on the stream pipe.
  void queued();
  // After the host took bytes of `endpoint` from `device` (endpoint 0: it was unplugged);
  // `held`: at least what the stream pipe holds after it (exact while the source waits).
  void taken_from(const UsbDevice& device, uint8_t endpoint, size_t held);
  std::vector<uint8_t> i2c(uint8_t addr7, const uint8_t* w, size_t nw, size_t nr, bool* ok);
  void start_image();

  const Options options_;
  Trace trace_;
  I2cBus bus_{trace_};
  TsPort port_;
  mutable std::mutex m_;
  std::shared_ptr<Fx2Device> device_;
  std::vector<std::shared_ptr<Fx2Device>> gone_;  // earlier enumerations, kept for their holders
  std::function<void(std::shared_ptr<UsbDevice>)> arrival_;
  std::array<uint8_t, fx2::kRamSize> ram_{};
  bool reset_ = true;
  uint64_t runningLoads_ = 0, reenumerations_ = 0;
  bool warm_ = false;
  uint8_t gpio_ = 0;
  int mode_ = 0;
  bool poweredOff_ = false;
  std::array<uint8_t, fx2::kLongReadBuffer> longBuffer_{};
  uint32_t pseudoValue_ = 0;
  std::vector<uint8_t> pseudoBlock_ = std::vector<uint8_t>(64, 0);
  uint32_t pseudo58_ = 0, pseudo59_ = 0;
  std::vector<std::vector<uint8_t>> commands_;
  // Flow of the stream to pipe 0x82.
  std::atomic<bool> tsOn_{false};
  std::mutex flowM_;
  std::condition_variable flowCv_;
  uint64_t flowGen_ = 0;
  // A source waits for room (set under `flowM_`; read without it by the host's side first, so
  // that a take with nobody waiting costs no lock).
  std::atomic<bool> flowWaiting_{false};
  int released_ = 0;
  std::atomic<uint64_t> tsDropped_{0};
};

// The stick with its front end on the controller's I2C bus: a ZL10353 COFDM demodulator at
// 0x1E (8-bit) with an MT2060 at 0xC0 behind its gate, fed by `rf`, its transport stream
// into the controller's TS input; and the board EEPROM at 0xA0 naming the edition's product
// number as text at 20, with no maker signature at 252. The remote edition also carries the
// infrared receiver at 0xD6 on the same bus, which the tuner driver polls for key codes.
class Fx2TvStick : public Fx2Stick {
 public:
  static constexpr uint32_t kProduct = 10485;        // the DVB-T stick
  static constexpr uint32_t kRemoteProduct = 10488;  // the DVB-T stick with its remote
  struct Edition {
    uint32_t product = kProduct;
    bool remote = false;  // the infrared receiver at 0xD6
  };
  Fx2TvStick(RfScenario& rf, const Options& options, bool paced = true) : Fx2TvStick(rf, options, Edition{}, paced) {}
  Fx2TvStick(RfScenario& rf, const Options& options, const Edition& edition, bool paced = true);
  ~Fx2TvStick() override;
  Zl10353& demod() { return demod_; }
  Mt2060& tuner() { return tuner_; }
  // The receiver of the remote edition; nullptr on a stick without one.
  IrReceiver* ir() { return edition_.remote ? &ir_ : nullptr; }
  // Stops the front end's stream (before the stick goes).
  void shut();

 private:
  const Edition edition_;
  Zl10353 demod_;
  Mt2060 tuner_;
  Eeprom eeprom_;
  IrReceiver ir_;
};

}  // namespace hw
