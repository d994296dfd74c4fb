// OR51132-family 8-VSB demodulator running downloaded firmware, with its Philips 1236
// (model 4) and Sony 451 (model 7) combinations.
#pragma once

#include <initializer_list>

#include "chiplib/base.h"
#include "chiplib/firmware.h"

namespace chiplib {

// Runs a demodulator whose firmware arrives in separate parts, with digital and analog pairs held
// as views of the catalogue images. Commands and parts go to the demodulator address, and the base
// class's tune state doubles as the firmware-loaded mark. The two board classes add their own mode
// switching and tuning on top. A table index must suit the model: the last entry is 1024 for model
// 7 but 255 for model 4.
const uint16_t* OrenSnrTable(int model);  // model 7: 1025 entries, model 4: 256

class COrenDemod : public CAtscTunerBase {
 public:
  explicit COrenDemod(uint8_t addr);
  int InitHardware() override;
  void SetTunerType(uint16_t model) override;
  int Run(uint32_t modulation) override;
  int EnableSerial(uint32_t on) override;
  void PostCommitTune() override;
  int IsLocked(uint32_t* out) override;
  virtual int LoadFirmware(uint32_t digital);

  uint32_t VersionQuery();
  int ReadStatus(uint8_t item, uint8_t* buf, uint32_t len);
  uint32_t QualityWord();
  // Clearing tune_state_ therefore also makes the firmware count as not loaded.
  bool firmware_loaded() const { return tune_state_ != 0; }

 protected:
  int Send(std::initializer_list<uint8_t> bytes) { return WriteBytesTo(demod_address_, bytes); }
  int SendPart(const FirmwareImage& part);
  // These hold only pointer and size, so the image bytes must outlive the object; until assigned
  // they are null with size 0.
  FirmwareImage dig1_{}, dig2_{}, ana1_{}, ana2_{};
  uint32_t countdown_ = 0;
};

class COrenPhilips1236AtscTuner : public COrenDemod {
 public:
  explicit COrenPhilips1236AtscTuner(uint8_t addr);
  uint32_t SetTvMode(uint32_t mode) override;
  void SetInputPort(uint32_t port) override;
  int CommitTune(uint32_t hz) override;
  int DigitalBringUp();
};

class COrenSony451AtscTuner : public COrenDemod {
 public:
  explicit COrenSony451AtscTuner(uint8_t addr);
  uint32_t SetTvMode(uint32_t mode) override;
  int CommitTune(uint32_t hz) override;
  void SetSwitch(uint32_t on) override;
  void AudioSwitch(uint32_t state);
};

}  // namespace chiplib
