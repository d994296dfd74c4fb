// Tuner-and-demodulator base of the chip library: the bus access object `CTunerI2c`, the
// base class `CVelmoTunerDemod` every front end derives from (operations in dispatch
// order), band plans with the generic PLL programming, and the intermediate bases.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ks/i2c.h"
#include "ks/ks.h"

namespace chiplib {

constexpr uint32_t kPoolTag = ks::pool_tag("Vezo");

// Standard keys and analog standard bits.
enum : uint32_t {
  kKeyNtscM = 0x1, kKeyPalI = 0x2, kKeyPalB = 0x4, kKeyPalG = 0x8, kKeyPalDK = 0x10, kKeySecamL = 0x20,
  kKeySecamL1 = 0x40, kKeyAtsc = 0x10000, kKeyDvbt = 0x20000, kKeyDvbs = 0x80000,
};
// Modulation codes.
enum : uint16_t { kQam64 = 0, kQam256 = 1, kVsb8 = 3, kModNone = 4, kQpsk = 5 };
// Audio systems.
enum : uint32_t { kAudioBtsc = 256, kAudioA2 = 512, kAudioEiaj = 1024, kAudioNicam = 2048 };

// GPIO line indices of the line record.
enum GpioLine { kLineTunerReset = 0, kLine1 = 1, kLineMute = 2, kLineDemodReset = 3, kLine4 = 4, kLine5 = 5, kLine6 = 6 };

struct BandRange {
  uint32_t lower;  // Hz; 0 ends the list
  uint16_t word;   // control byte (high), band byte (low)
  uint16_t zero;
};

struct BandEntry {
  uint32_t key;
  int32_t if_hz;
  int32_t offset;
  uint32_t step;
  BandRange bands[6];  // highest bound first
  uint8_t lock_mask;
  uint8_t aux_kind;  // 0 none, 1 one byte, 2 two bytes
  uint16_t aux_word;
  uint32_t reserved;
};
static_assert(sizeof(BandEntry) == 72, "band plan entries keep their layout");

struct BandPlan {
  uint32_t flags, kind, min_hz, max_hz, standards, count;
  const BandEntry* entries;
};

struct TuneRecord {
  int32_t if_hz = 0;
  int32_t offset = 0;
  uint32_t step = 0;
  uint16_t band_word = 0;
  uint16_t aux_word = 0;
  uint8_t aux_kind = 0;
  uint8_t lock_mask = 0;
};

// Info record of `GetTunerInfo` (24 bytes).
struct TunerInfo {
  uint32_t min_hz, max_hz, if_hz, inputs, demod_kind, standards;
};
static_assert(sizeof(TunerInfo) == 24);

// The combination's road to the chips and the board GPIO lines. Every operation returns 0
// when the driver object it needs is missing, else the driver's result.
class CTunerI2c {
 public:
  virtual ~CTunerI2c() = default;
  virtual int Read(uint8_t addr, uint8_t* buf, uint32_t len);
  virtual int Write(uint8_t addr, const uint8_t* buf, uint32_t len);
  virtual int WriteRead(uint8_t addr, uint32_t wlen, const uint8_t* wbuf, uint32_t rlen, uint8_t* rbuf);
  virtual int ReadRegisters(uint8_t addr, uint8_t reg, uint8_t* buf, uint32_t len, bool separate);
  // Register byte then data. A write longer than the 255 data bytes a transfer takes is
  // refused as a whole (nothing is sent) rather than cut short.
  virtual int WriteRegisters(uint8_t addr, uint8_t reg, const uint8_t* data, uint32_t len);
  virtual int GpioRead(uint32_t* out, uint32_t mask);
  virtual int GpioWrite(uint32_t value, uint32_t mask);
  virtual int Reserved() { return 1; }
  virtual int BoardControl(uint32_t kind, const void* data);

  void Attach(ks::I2cImp* i2c, ks::GpioAccessor* gpio) {
    i2c_ = i2c;
    gpio_ = gpio;
  }
  void SetClock(uint32_t hz) { clock_ = hz; }
  uint32_t Clock() const { return clock_; }

 private:
  ks::I2cImp* i2c_ = nullptr;
  ks::GpioAccessor* gpio_ = nullptr;
  uint32_t clock_ = 100000;
};

class CVelmoTunerDemod {
 public:
  explicit CVelmoTunerDemod(uint8_t tuner_address);
  virtual ~CVelmoTunerDemod() = default;
  CVelmoTunerDemod(const CVelmoTunerDemod&) = delete;
  CVelmoTunerDemod& operator=(const CVelmoTunerDemod&) = delete;

  // Operations in dispatch order.
  virtual void SetI2c(CTunerI2c* i2c) { i2c_ = i2c; }
  virtual void SetTunerAddress(uint8_t a) { tuner_address_ = a; }
  virtual void SetDemodAddress(uint8_t a) { demod_address_ = a; }
  virtual int Initialize() { return 0; }
  virtual int InitHardware() { return 0; }
  virtual void ResetDevices(uint32_t which);
  virtual void PulseGpio(uint32_t mask, uint32_t ms);
  virtual uint16_t GetTunerType() { return tuner_type_; }
  virtual void SetTunerType(uint16_t t) { tuner_type_ = t; }
  virtual void GetTunerInfo(TunerInfo* info);
  virtual void SetAtvStandard(uint32_t key, uint32_t audio);
  virtual uint32_t GetStandardKey(uint32_t mode);
  virtual uint8_t GetTunerAddress() { return tuner_address_; }
  virtual int IsLocked(uint32_t* out);
  virtual uint32_t GetCapabilities() { return capabilities_; }
  virtual uint32_t IsChipPresent() { return chip_present_; }
  virtual int EnableSerial(uint32_t on) {
    serial_output_ = on;
    return 1;
  }
  virtual void ClearTuneState() { tune_state_ = 0; }
  virtual uint8_t GetDemodAddress() { return demod_address_; }
  virtual int CommitTune(uint32_t hz);
  virtual uint32_t GetFrequency() { return frequency_; }
  virtual void SetBandwidth(uint32_t bw) { bandwidth_ = bw; }
  virtual void SetInputPort(uint32_t port) { input_port_ = port; }
  virtual uint32_t SetTvMode(uint32_t mode);
  virtual uint32_t GetTvMode() { return tv_mode_; }
  virtual void SetAuxMode(uint32_t v) { aux_mode_ = v; }
  virtual int MuteAudio(uint32_t on);
  virtual void SetTunerI2cGate(uint32_t on);
  virtual int Run(uint32_t) { return 1; }
  virtual int SetModulation(uint32_t code) {
    modulation_ = uint16_t(code);
    return 1;
  }
  virtual void PostCommitTune() {}
  virtual void SetSwitch(uint32_t) {}
  // Records are passed with their size; a record too small for the kind is refused.
  virtual int GetInfo(uint32_t kind, void* out, uint32_t size);
  virtual int SetInfo(uint32_t kind, const void* data, uint32_t size);
  virtual int ReadRegisters(uint8_t reg, uint8_t* buf, uint32_t len);
  virtual int ReadRegistersCombined(uint8_t reg, uint8_t* buf, uint32_t len);
  virtual int WriteRegister(uint8_t reg, uint8_t value);
  virtual int WriteRegisters(uint8_t reg, const uint8_t* buf, uint32_t len);
  virtual int UpdateRegister(uint8_t reg, uint8_t mask, uint8_t value);
  virtual int ReadRegister16(uint16_t reg, uint16_t* out);
  virtual int WriteRegister16(uint16_t reg, uint16_t value);
  virtual void ReservedOperation(uint32_t, uint32_t, uint32_t) {}
  virtual int GetDvbsInfo(uint32_t, void*, uint32_t) { return 0; }
  virtual int SetDvbsInfo(uint32_t, const void*, uint32_t) { return 0; }
  virtual void PreCommitTune() {}
  virtual int CommitTunerFrequency(uint32_t) { return 1; }
  virtual int CommitGenericTunerFrequency(uint32_t hz, const TuneRecord& rec);

  // Support operations.
  int GpioWrite(uint32_t value, uint32_t mask);
  void SetLine1(bool on);
  void SetLine4(bool on);
  void SetLine(int line, bool high);
  static void Delay(uint32_t ms) { ks::delay_ms(ms); }
  int SelectBand(uint32_t key);
  int BuildTuneRecord(uint32_t hz, TuneRecord* rec);
  int ReadTuner(uint8_t* buf, uint32_t len);
  int WriteTuner(const uint8_t* buf, uint32_t len);
  int ReadFrom(uint8_t addr, uint8_t* buf, uint32_t len);
  int WriteTo(uint8_t addr, const uint8_t* buf, uint32_t len);
  int WriteBytesTo(uint8_t addr, std::initializer_list<uint8_t> bytes);
  int ReadRegistersAt(uint8_t addr, uint8_t reg, uint8_t* buf, uint32_t len);
  int WriteRegisterAt(uint8_t addr, uint8_t reg, uint8_t value);
  // One demodulator register byte through ReadRegisters; 0 when the read fails.
  uint8_t ReadReg8(uint8_t reg);
  // The state a demodulator bring-up starts from: analog, 8-VSB, parallel output, no
  // frequency, initialised.
  void ResetTuneState();

  // Read-only views for the manager and tests.
  uint8_t gpio_line(int i) const { return gpio_[i]; }
  uint32_t bandwidth() const { return bandwidth_; }
  uint16_t modulation() const { return modulation_; }
  uint32_t if_frequency() const { return if_hz_; }
  uint32_t pll_step() const { return pll_step_; }
  const BandEntry* band_entry() const { return band_entry_; }
  uint32_t firmware_flag() const { return firmware_flag_; }
  uint32_t tune_state() const { return tune_state_; }
  uint32_t audio_system() const { return audio_; }
  uint32_t analog_key() const { return analog_key_; }

 protected:
  const BandPlan* band_plan_ = nullptr;
  const BandEntry* band_entry_ = nullptr;
  uint16_t tuner_type_ = 0;
  uint32_t frequency_ = 0;
  uint32_t tv_mode_ = 0;
  uint32_t min_hz_ = 0, max_hz_ = 0;
  uint32_t if_hz_ = 0;
  uint32_t bandwidth_ = 6;
  uint32_t pll_step_ = 0;
  CTunerI2c* i2c_ = nullptr;
  uint32_t input_port_ = 0;
  uint8_t inputs_ = 1;
  uint32_t analog_key_ = 0, digital_key_ = 0, audio_ = 0;
  uint32_t analog_standards_ = 0, digital_standards_ = 0, extra_standards_ = 0;
  uint8_t tuner_address_;
  uint8_t demod_address_ = 0;
  uint32_t chip_present_ = 1;
  uint32_t serial_output_ = 0;
  uint32_t serial_wanted_ = 1;
  uint32_t tune_state_ = 0;
  uint32_t digital_ = 0;
  uint32_t aux_mode_ = 0;
  uint32_t spare_ = 0;
  uint32_t firmware_flag_ = 0;
  uint16_t demod_kind_ = 0;
  uint16_t modulation_ = kModNone;
  uint32_t reset_width_ = 100;
  uint32_t capabilities_ = 0;
  uint8_t gpio_[8] = {};
};

// Analog NTSC PLL tuner.
class CNtscPllTuner : public CVelmoTunerDemod {
 public:
  explicit CNtscPllTuner(uint8_t addr);
  int CommitTune(uint32_t hz) override;
};

// ATSC/QAM front ends.
class CAtscTunerBase : public CVelmoTunerDemod {
 public:
  explicit CAtscTunerBase(uint8_t addr);
  int CommitTune(uint32_t hz) override;
  uint32_t SetTvMode(uint32_t mode) override;
  // SetTvMode, then for mode 1 the modulation clamped to 3 and Run (the common step of the
  // ATSC combinations).
  uint32_t SetTvModeAndRun(uint32_t mode);
};

// DVB-T front ends.
class CDvbtTunerBase : public CVelmoTunerDemod {
 public:
  explicit CDvbtTunerBase(uint8_t addr);
  uint32_t SetTvMode(uint32_t mode) override;

 protected:
  // Tune of the DVB-T PLL tuner classes: pre-tune set-up, PLL, post-tune restart.
  int TunePll(uint32_t hz);
};

// T-DMB front ends.
class CDmbTunerBase : public CVelmoTunerDemod {
 public:
  explicit CDmbTunerBase(uint8_t addr);
  int CommitTune(uint32_t hz) override;
  uint32_t SetTvMode(uint32_t mode) override;
};

// The analog tuner that needs no chip module of its own (types 1, 9, 17 and every type the
// factory does not know).
class CGenericNtscTuner : public CNtscPllTuner {
 public:
  CGenericNtscTuner(uint8_t addr, uint16_t type);
};

// Writes (register, value) pairs to the demodulator; used for the register tables.
struct RegPair8 {
  uint8_t reg, value;
};
struct RegPair16 {
  uint16_t reg, value;
};

}  // namespace chiplib
