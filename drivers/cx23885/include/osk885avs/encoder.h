// The MPEG-2 encoder of the encoder boards, a CX2341x-family chip behind the CX23885's host
// port: the port's register and memory transactions, the firmware's mailbox, the firmware
// download with its mailbox search, the encoding parameters sent before each encoder stream,
// start and stop, and the watchdog that reloads and restarts an encoder that stops answering.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include "drvcommon/device.h"
#include "osk885avs/regs.h"

namespace osk885avs {

// The noise filters' settings, sent by their own group of commands.
struct EncoderFilterBlock {
  uint32_t temporalFilter = 3;       // argument 1 of 0x9B
  uint8_t spatialManual = 1;         // 0x9B argument 0 bit 1 when 0
  uint8_t temporalManual = 0;        // 0x9B argument 0 bit 0 when 0
  uint16_t spatialFilter = 8;        // argument 1 of 0x9D
  uint16_t spatialType = 0;          // argument 0 of 0x9D
  uint16_t lumaCoringHigh = 255;     // argument 1 of 0x9F
  uint16_t lumaCoringLow = 0;        // argument 0 of 0x9F
  uint16_t chromaCoringHigh = 255;   // argument 3 of 0x9F
  uint16_t chromaCoringLow = 0;      // argument 2 of 0x9F
  uint16_t reserved = 0;
};
static_assert(sizeof(EncoderFilterBlock) == 20);

// The encoding parameters the encoder filter's sets fill and each encoder stream start sends.
struct EncoderParams {
  uint32_t mode = 1;  // 1 constant bit rate, 0 variable
  uint32_t bitRate = 5000000;
  uint32_t peakBitRate = 7000000;
  uint8_t gopLength = 15;
  uint32_t anchorDistance = 3;
  uint8_t gopClosure = 0;
  uint8_t pulldown = 0;
  uint32_t audio = 233;       // the firmware's audio word (48 kHz, layer II, 384 kbit/s, stereo)
  uint32_t streamType = 14;   // the firmware's stream type (a DVD-style program stream)
  uint32_t frameRate = 0;     // 0 the 525-line rate, 1 the others
  uint32_t sizeIndex = 0;     // see FrameSizeOf
  EncoderFilterBlock filter;
  uint32_t apiMode = 0;       // the last bit-rate mode the encoder-API set took
};
static_assert(offsetof(EncoderParams, gopLength) == 12 && offsetof(EncoderParams, gopClosure) == 20 &&
              offsetof(EncoderParams, audio) == 24 && offsetof(EncoderParams, filter) == 40 &&
              offsetof(EncoderParams, apiMode) == 60);

// The peak bit rate a new bit rate implies: 3/2 of it up to 6 Mbit/s, 11/10 above, at most 9 Mbit/s.
uint32_t DerivePeak(uint32_t bitRate);
// The size index of a picture size (-1: not one the encoder takes), and the size of an index
// (height, width; anything unknown is 480 x 720).
int SizeIndexOf(int32_t width, int32_t height);
struct EncoderFrameSize {
  uint32_t height, width;
};
EncoderFrameSize FrameSizeOf(uint32_t index);

// One mailbox command: arguments in, results out.
struct EncoderCommand {
  uint32_t command = 0;
  uint8_t argCount = 0, resultCount = 0;
  uint32_t data[16] = {};
  uint32_t ret = 0;
};

// The host port's transactions; false when the port's ready line never came (the transaction
// went out, its end is unknown).
class HostPort {
 public:
  explicit HostPort(RegisterSpace& regs) : regs_(regs) {}
  void setUp();
  bool registerWrite(uint16_t addr, uint32_t v);
  bool registerRead(uint16_t addr, uint32_t* v);
  bool memoryWrite(uint32_t addr, uint32_t v);
  bool memoryRead(uint32_t addr, uint32_t* v);

 private:
  void put(uint32_t v);
  bool waitReady();
  RegisterSpace& regs_;
};

class MpegEncoder {
 public:
  static constexpr const char* kFirmwareFile = "\\SystemRoot\\system32\\drivers\\cx416enc.rom";
  static constexpr size_t kImageBytes = 256000;
  static constexpr uint32_t kDefaultMailbox = 68;
  static constexpr ULONG kWatchdogMs = 500, kWatchdogMaxMs = 8000;
  // The file kFirmwareFile names, where an installation puts the image.
  static std::filesystem::path FirmwarePath();

  MpegEncoder(RegisterSpace& regs, EncoderParams& params);
  ~MpegEncoder();
  MpegEncoder(const MpegEncoder&) = delete;
  MpegEncoder& operator=(const MpegEncoder&) = delete;

  // At the device's start and each power-up: host port set-up, firmware reload, watchdog.
  void initialize();
  // At power-down and removal: the watchdog stops and is joined.
  void shutdown();
  NTSTATUS sendCommand(EncoderCommand& c);
  NTSTATUS start();
  void stop();
  NTSTATUS updateBitRate();
  // Once per start of the device (the caller checks that no digital stream runs on tuner 1).
  void muteAudioOnce();
  // The filter group of commands from `block` (stopping at the first failure).
  NTSTATUS programFilterBlock(const EncoderFilterBlock& block);
  // The firmware's version word (0 when it does not answer).
  uint32_t firmwareVersion();

  bool running() const { return running_.load(); }
  uint32_t mailboxBase() const;
  uint64_t reloads() const { return reloads_.load(); }
  // Every host-port and mailbox use holds it.
  std::mutex& lock() { return m_; }
  HostPort& port() { return port_; }

 private:
  static void watchdogRoutine(void* self);
  void watchdog();
  NTSTATUS sendLocked(EncoderCommand& c);
  NTSTATUS sendLocked(uint32_t command, std::initializer_list<uint32_t> args, uint8_t results = 0,
                      uint32_t* result0 = nullptr);
  bool download();
  void reloadLocked();
  bool aliveLocked();
  NTSTATUS setParametersLocked();
  NTSTATUS filterLocked(const EncoderFilterBlock& f);
  NTSTATUS startLocked();

  RegisterSpace& regs_;
  HostPort port_;
  EncoderParams& params_;
  uint32_t mailbox_ = kDefaultMailbox;
  std::atomic<bool> running_{false};
  mutable std::mutex m_;
  drvcommon::PollerThread watchdog_;
  std::vector<uint8_t> image_;
  bool muteSent_ = false;
  std::atomic<uint64_t> reloads_{0};
};

}  // namespace osk885avs
