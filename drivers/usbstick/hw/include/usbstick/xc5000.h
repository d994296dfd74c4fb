// The XC5000 silicon tuner: the core every driver of it shares (16-bit register words, the
// frequency and IF words, the standard table, the firmware-sequence interpreter with each
// driver's chunking and busy polling), and the stick's tuner object on top of it, which loads
// the firmware at every mode change, selects the TV or digital standard and tunes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chiplib/xceive.h"
#include "ks/kernel.h"
#include "usbstick/records.h"

namespace usbstick {

// Result codes of the tuner routines (not NTSTATUS).
enum : int { kXcOk = 0, kXcWriteFailed = 2, kXcReadFailed = 3, kXcBusyTimeout = 4, kXcOutOfRange = 5 };

// ---- The shared core -------------------------------------------------------------------------

constexpr ULONG kXc5000Step = 15625;
constexpr ULONG kXc5000MinHz = 1000000, kXc5000MaxHz = 1023000000;
// Registers.
constexpr uint16_t kXcStart = 0x0000, kXcVideoMode = 0x0001, kXcAudioMode = 0x0002, kXcFrequency = 0x0003,
                   kXcLock = 0x0004, kXcIf = 0x0005, kXcProduct = 0x0008, kXcBusy = 0x0009, kXcShutdown = 0x000A,
                   kXcDigitalSetup = 0x000B, kXcAcquisition = 0x000D;
constexpr uint16_t kXc5000ProductId = 5000;

// Frequency word: Hz in 15.625 kHz steps. IF word: the IF in units of 1/1024 MHz.
uint16_t Xc5000FrequencyWord(ULONG hz);
uint16_t Xc5000IfWord(ULONG hz);
// Rows of the one standard table (the chip library's).
const chiplib::Xc5000Standard& Xc5000Row(ULONG row);
enum : ULONG { kRowBtsc = 0, kRowA2 = 1, kRowBgNicam = 5, kRowINicam = 7, kRowDkNicam = 10, kRowDtv6 = 17 };

// How one driver reaches the tuner: writes and reads of whole I2C messages, the reset pulse
// and its waits.
class Xc5000Link {
 public:
  virtual ~Xc5000Link() = default;
  virtual int Write(const uint8_t* bytes, ULONG count) = 0;  // kXcOk or kXcWriteFailed
  virtual int Read(uint8_t* bytes, ULONG count) = 0;         // kXcOk or kXcReadFailed
  virtual int Reset() = 0;                                   // kXcOk or kXcWriteFailed
  virtual void Wait(ULONG ms);
};

struct Xc5000Options {
  ULONG chunk = 62;       // data bytes per write behind the entry's 2-byte register prefix
  ULONG busyPolls = 5;    // polls of register 9 after a register write (0: none)
  ULONG busyWaitMs = 100;
};

// Register write: four bytes, then busy polls; a busy word that never clears gives
// kXcBusyTimeout (the write itself went out).
int Xc5000WriteRegister(Xc5000Link& link, const Xc5000Options& o, uint16_t reg, uint16_t value);
int Xc5000ReadRegister(Xc5000Link& link, uint16_t reg, uint16_t* value);
// Frequency: out of 1 MHz - 1,023 MHz gives kXcOutOfRange and writes nothing.
int Xc5000WriteFrequency(Xc5000Link& link, const Xc5000Options& o, ULONG hz);
// Video word, then the audio word only when that succeeded.
int Xc5000WriteStandard(Xc5000Link& link, const Xc5000Options& o, ULONG row);
// Runs a firmware sequence: 16-bit big-endian entry words, 0xFFFF end, 0 reset, bit 15 a wait
// of the low 15 bits in ms, else that many bytes: a 2-byte register prefix and data sent in
// chunks, each one write of the prefix and the chunk (2 or fewer bytes send nothing). An entry
// running past the sequence is refused (kXcWriteFailed) before anything of it is sent.
int Xc5000RunSequence(Xc5000Link& link, const Xc5000Options& o, const uint8_t* sequence, size_t size);

// The stick's four stand-in sequences (the maker's image is not part of this source; these
// have its sizes and framing): preamble 21 bytes, body 12,296, tail 88, whole image 12,401.
struct Xc5000Sequence {
  const uint8_t* data;
  size_t size;
};
Xc5000Sequence Xc5000Preamble();
Xc5000Sequence Xc5000Body();
Xc5000Sequence Xc5000Tail();
Xc5000Sequence Xc5000WholeImage();

// ---- The stick's tuner object ----------------------------------------------------------------

// What the tuner needs of the bridge.
class CTunerHost {
 public:
  virtual ~CTunerHost() = default;
  virtual NTSTATUS TunerPowerOn() = 0;
  virtual NTSTATUS TunerPowerOff() = 0;
  virtual NTSTATUS ResetTuner() = 0;
  virtual NTSTATUS SetTunerGate(bool open) = 0;
  // Path 1: the bridge's own master at 0xC2.
  virtual NTSTATUS WriteTuner(const uint8_t* bytes, ULONG count) = 0;
  virtual NTSTATUS ReadTuner(uint8_t* bytes, ULONG count) = 0;
  // The demodulator's registers (path 2 runs through its second master).
  virtual NTSTATUS DemodWrite(uint16_t reg, uint8_t value) = 0;
  virtual NTSTATUS DemodWriteBlock(uint16_t reg, const uint8_t* bytes, ULONG count) = 0;
  virtual NTSTATUS DemodRead(uint16_t reg, uint8_t* value) = 0;
  // Keeps the board bus for this thread across a firmware load (nothing of another thread
  // lands between its writes).
  virtual void HoldBus(bool hold) { (void)hold; }
};

class CTunerBase {
 public:
  virtual ~CTunerBase() = default;
  virtual int SetFrequency(ULONG hz) = 0;
  virtual int Standby() = 0;
  virtual int SetMode(ULONG mode) = 0;
  virtual ULONG Reserved4() = 0;
  virtual ULONG Reserved5() = 0;
  virtual ULONG ReadLockStatus() = 0;
};

class CXc5000Tuner : public CTunerBase {
 public:
  enum : ULONG { kModeNone = 0, kModeDigital = 1, kModeTv = 2 };
  CXc5000Tuner(CTunerHost* host, const CBoardConfig* config);
  void BindVideoState(const CVideoState* v) { video_ = v; }
  void BindTsSettings(const CTsSettings* ts) { ts_ = ts; }

  int SetFrequency(ULONG hz) override;
  int Standby() override;
  int SetMode(ULONG mode) override;
  ULONG Reserved4() override { return 0; }
  ULONG Reserved5() override { return 0; }
  ULONG ReadLockStatus() override;

  // One 16-bit register of the tuner on the board's path (raw access for user mode).
  int ReadRegister(uint16_t reg, uint16_t* value);
  int WriteRegisterValue(uint16_t reg, uint16_t value) { return WriteRegister(reg, value); }

  ULONG Frequency() const { return frequency_; }
  ULONG Mode() const { return mode_; }
  // The time-out a register write of the last operation ran into (cleared by each operation).
  bool BusyTimedOut() const { return busyTimeout_; }

 private:
  class Path;
  int WriteRegister(uint16_t reg, uint16_t value);
  int LoadFirmware();
  void TvInit();
  void DigitalInit();
  int WriteFrequency();

  CTunerHost* host_;
  const CBoardConfig* config_;
  const CVideoState* video_ = nullptr;
  const CTsSettings* ts_ = nullptr;
  ULONG frequency_ = 193250000;
  ULONG mode_ = kModeNone;
  ULONG lastRadio_ = 0, lastStandard_ = 0;
  ULONG initialised_ = 0;
  bool busyTimeout_ = false;
  Xc5000Options options_;
};

}  // namespace usbstick
