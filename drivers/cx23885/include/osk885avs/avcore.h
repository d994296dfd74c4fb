// The chip's AV core (video decoder and TV sound decoder) over I2C bus 3 at 0x88: its register
// access, the front-end set-up, the decoder (standard family, input, scaler, picture controls)
// and the audio core (microcode download, sound modes and status).
#pragma once

#include <cstdint>
#include <mutex>

#include "ks/i2c.h"

namespace osk885avs {

class AvCore {
 public:
  static constexpr uint8_t kAddr8 = 0x88;
  // Takes a reference on the bus (released with the object); starts the audio DSP and reads
  // the silicon revision.
  explicit AvCore(ks::I2cImp& bus3);
  ~AvCore();
  AvCore(const AvCore&) = delete;
  AvCore& operator=(const AvCore&) = delete;

  bool write32(uint16_t reg, uint32_t v);
  bool write8(uint16_t reg, uint8_t v);
  bool read32(uint16_t reg, uint32_t* v);
  bool read8(uint16_t reg, uint8_t* v);
  // value | (old & ~mask); nothing when the read fails.
  bool modify32(uint16_t reg, uint32_t mask, uint32_t value);
  bool modify8(uint16_t reg, uint8_t mask, uint8_t value);
  void enableAudioDsp(uint32_t user);
  void disableAudioDsp(uint32_t user);
  // At start and at every power-up; `chip` 1 is the 0x8880.
  void initFrontEnd(int chip);
  // The microcode download leaves the DSP running.
  void dspStarted() { dspState_ = 2; }

  uint8_t revision() const { return revision_; }
  uint32_t dspState() const { return dspState_; }
  uint32_t dspUsers() const { return users_; }
  // Sequences of transactions hold it (it is re-entrant).
  std::recursive_mutex& lock() { return m_; }

 private:
  ks::I2cImp& bus_;
  std::recursive_mutex m_;
  uint32_t dspState_ = 1;  // 0 halted, 1 created, 2 running
  uint8_t revision_ = 0;
  uint32_t users_ = 0;
};

// Standard families of the decoder.
enum : uint32_t { kFamilyPal = 0, kFamily525 = 1, kFamilySecam = 2 };
// The family of a KS analog video standard.
uint32_t StandardFamily(uint32_t ks_standard);

class Decoder {
 public:
  Decoder(AvCore& core, uint32_t ks_standard, int chip);
  void setStandard(uint32_t family);
  void selectInput(uint32_t type, uint32_t channel, uint32_t kind);
  // Widths above 720 and heights above the family's lines are taken at those limits; zero at 1.
  void setScaler(uint32_t width, uint32_t height);
  // KS units 0..10000 (sharpness 0..100); false for a value out of range (nothing written).
  bool setBrightness(uint32_t v);
  bool setContrast(uint32_t v);
  bool setHue(uint32_t v);
  bool setSaturation(uint32_t v);
  bool setSharpness(uint32_t v);
  void resetCore();
  // Everything again after a power-up: standard, scaler, input, picture controls.
  void reapply();
  bool locked();

  uint32_t standard() const { return standard_; }
  void setKsStandard(uint32_t s) { standard_ = s; }
  uint32_t family() const { return family_; }
  uint32_t brightness() const { return brightness_; }
  uint32_t contrast() const { return contrast_; }
  uint32_t hue() const { return hue_; }
  uint32_t saturation() const { return saturation_; }
  uint32_t sharpness() const { return sharpness_; }
  uint32_t width() const { return width_; }
  uint32_t inputChannel() const { return inputChannel_; }
  uint32_t height() const { return height_; }

  // r(v) = v x 255 / 10000 rounded half up.
  static uint32_t Scale(uint32_t v) { return (v * 255 + 5000) / 10000; }

 private:
  void settle();
  AvCore& core_;
  int chip_;
  uint32_t width_ = 720, height_ = 480;
  uint32_t inputType_ = 0, inputChannel_ = 0x502, inputKind_ = 0x201;
  uint32_t standard_;
  uint32_t family_;
  uint32_t saturation_ = 4000, hue_ = 5000, brightness_ = 5000, contrast_ = 5000, sharpness_ = 50;
};

class AudioCore {
 public:
  static constexpr uint32_t kMicrocodeBytes = 16382;
  explicit AudioCore(AvCore& core) : core_(core) {}
  // Microcode download, sound mode, identification word (at start and power-up).
  void initialize();
  void setMode(uint32_t mode);
  void setOutputMode(uint32_t mode);
  // KS TV-audio mode bits the sound decoder finds on the carrier (the available modes).
  uint32_t getStatus();

  // The TV audio filter's mode (KS bits: mono 1, stereo 2, languages A 0x10, B 0x20, C 0x40).
  static constexpr uint32_t kTvAudioModes = 0x73;
  // Keeps the request and tells the sound decoder its choice (register 0x809's low nibble:
  // stereo, else the second language, else the second programme, else the main sound). False,
  // nothing kept, for a mode of no known bit or none.
  bool setTvAudioMode(uint32_t mode);
  // What the decoder gives of the request: one language (A, B or C), stereo where the carrier
  // has it and the request allows it; off the TV sound paths, stereo of language A.
  uint32_t tvAudioMode();
  uint32_t requestedTvAudioMode() const { return requested_; }

  uint32_t mode() const { return mode_; }
  uint32_t outputMode() const { return output_; }
  uint16_t microcodeId() const { return id_; }
  // The stand-in microcode image the driver carries.
  static const uint8_t* Microcode();

 private:
  AvCore& core_;
  uint32_t mode_ = 1, output_ = 1;
  uint32_t requested_ = 0x12;  // stereo, language A
  uint16_t id_ = 0;
};

// An input route of the crossbar on the AV core: types 0-5 select the decoder's input with
// the route's channel and kind values; 6 the tuner's sound (FM radio sound, audio mode 4, when
// `tuner_fm`, else TV sound, mode 2); 7 and 8 the line input through the audio switch at 0x98
// on bus 3 (bit 3 of its register 0x0E cleared or set), then mode 1; 9 mode 3; 10 mode 0.
// Other types do nothing.
void RouteInput(Decoder& decoder, AudioCore& audio, ks::I2cImp& bus3, uint32_t type, uint32_t channel, uint32_t kind,
                bool tuner_fm);

}  // namespace osk885avs
