// MT2060 double-conversion tuner: first IF near 1220 MHz chosen to keep LO mixing products
// out of the output band, two fractional-N synthesisers, and its pairing with the ZL10353.
#pragma once

#include <cstdint>

#include "chiplib/base.h"
#include "chiplib/zarlink.h"

namespace chiplib {

// Keeps the state of one double-conversion tuner and reports results as a single status word.
// ChangeFreq takes the frequencies of a tune, and the private helpers share the frequency fields
// and a list of zones while settling the first IF and checking for spurs. The I2C access object
// has to be attached before bus traffic. The ZL10353 combination holds its tuner by value, so both
// have the same lifetime.
constexpr uint32_t kMtLo1Unlocked = 0x80000002, kMtLo2Unlocked = 0x80000004, kMtCommError = 0x80000008,
                   kMtInvalidParam = 0x80000020, kMtBadPart = 0x80000100, kMtNotReady = 0x80000200,
                   kMtSpurPresent = 0x00800000, kMtFinRange = 0x01000000, kMtFoutRange = 0x02000000,
                   kMtLo1Range = 0x04000000, kMtLo2Range = 0x08000000;
// Errors have bit 31 set, while spur and range notices stay below the limit and still count as
// success: kMtSpurPresent | kMtFinRange is 0x01800000 and passes, kMtLo1Unlocked fails.
constexpr bool MtOk(uint32_t status) { return status < 0x40000000; }

class Mt2060Tuner {
 public:
  explicit Mt2060Tuner(uint32_t address) : address_(address) {}
  void AttachI2c(CTunerI2c* i2c) { i2c_ = i2c; }
  uint32_t Open(uint32_t bus_address, uint32_t user_data);
  void Close();
  uint32_t ReInit();
  uint32_t SetParam(uint32_t code, uint32_t value);
  uint32_t SetOutputMode(uint32_t mode);
  // The field defaults show the frequency plan in Hz: LO1 1871 MHz minus input 651 MHz gives the
  // 1220 MHz first IF, and minus LO2 1176.25 MHz gives the 43.75 MHz output.
  uint32_t ChangeFreq(uint32_t f_in, uint32_t f_if1, uint32_t f_out, uint32_t f_out_bw);
  uint32_t WaitForLock();
  uint32_t CenterLo1();

  bool is_open() const { return handle_ != nullptr; }
  uint32_t address() const { return address_; }
  uint32_t lo1() const { return lo1_; }
  uint32_t lo2() const { return lo2_; }
  uint32_t if1_actual() const { return if1_actual_; }
  uint32_t spurs_found() const { return spurs_found_; }
  // Returns the copy held in memory without a bus read; i must be 0 to 13.
  uint8_t reg(int i) const { return regs_[i]; }

 private:
  struct Zone {
    uint32_t low, high;
    Zone* next;
  };
  uint32_t WriteRegs(uint8_t reg, const uint8_t* b, uint32_t n);
  uint32_t ReadRegs(uint8_t reg, uint8_t* b, uint32_t n);
  static uint32_t RoundToStep(uint32_t f, uint32_t step, uint32_t f_ref);
  void ResetZones();
  void AddZone(uint32_t low, uint32_t high);
  uint32_t ChooseFirstIf();
  // The results are 64-bit because harmonics outgrow 32 bits: five times the default LO1 is
  // 9,355,000,000 Hz.
  int SpurInBand(int64_t* fm, int64_t* fp);
  uint32_t AvoidSpurs();

  uint32_t address_;
  CTunerI2c* i2c_ = nullptr;
  void* handle_ = nullptr;
  uint32_t user_data_ = 0;
  uint32_t bus_address_ = 0xFFFFFFFF;
  uint32_t version_ = 10103;
  uint32_t part_rev_ = 0;
  // spur data
  uint32_t algorithm_ = 1, f_ref_ = 16000000, f_in_ = 651000000, lo1_ = 1871000000, if1_center_ = 1220000000,
           if1_request_ = 1220000000, if1_bw_ = 22000000, lo2_ = 1176250000, f_out_ = 43750000,
           f_out_bw_ = 6750000, lo1_step_ = 250000, lo2_step_ = 50000, lo1_avoid_ = 2999999, lo2_avoid_ = 99999,
           zif_bw_ = 3000000, min_lo_sep_ = 1000000, max_h1_ = 5, max_h2_ = 5;
  uint32_t spur_present_ = 0, spur_avoided_ = 0, spurs_found_ = 0, zone_count_ = 0;
  Zone* free_ = nullptr;
  Zone* used_ = nullptr;
  Zone zones_[48] = {};
  uint32_t if1_actual_ = 1220000000;
  uint8_t regs_[14] = {};
};

// ZL10353 with the MT2060 behind its tuner gate (tuner type 22).
class CMt2060ZarlinkDvbtTuner : public CZarlinkDemod {
 public:
  explicit CMt2060ZarlinkDvbtTuner(uint8_t addr);
  int Initialize() override;
  int CommitTune(uint32_t hz) override;
  Mt2060Tuner& mt2060() { return mt_; }

 private:
  Mt2060Tuner mt_;
};

}  // namespace chiplib
