// The objects the engine owns beside its player, seen through the interfaces it calls: the
// tuner (27 operations), the analog crossbar and the audio mixer (mute object).
#pragma once

#include <atomic>
#include <cstdint>

#include "dshow/interfaces.h"
#include "win/types.h"

namespace players {

// The engine's sections-and-tables flag, one per process: the engine object sets it when it
// makes a player; while it is set the BDA players read their tables through the platform's
// section reader and the BDA tuner works in its sections-and-tables mode.
std::atomic<int32_t>& SectionsAndTablesFlag();

// Routine a tuner calls with its context after each channel change.
using TuneCallback = void (*)(void* context);

// The tuner interface, slot by slot. Results are 32-bit codes: 0 success, 2 refused, 3 no
// filter, 15 no tuner filter or driver interface, 256 no frequency for that channel.
class CTuner {
 public:
  virtual int32_t GetLastError() = 0;                                        // 0
  virtual int32_t Park() = 0;                                                // 1
  virtual int32_t GetChannel(int32_t* channel) = 0;                          // 2
  virtual int32_t SetChannel(int32_t channel) = 0;                           // 3
  virtual int32_t GetSignalType(int32_t* type) = 0;                          // 4
  virtual int32_t SetSignalType(int32_t type) = 0;                           // 5
  virtual int32_t GetTunerInput(int32_t* input) = 0;                         // 6
  virtual int32_t SetTunerInput(int32_t input) = 0;                          // 7
  virtual int32_t GetCountry(int32_t* country) = 0;                          // 8
  virtual int32_t SetCountry(int32_t country) = 0;                           // 9
  virtual int32_t GetMode(int32_t* digital) = 0;                             // 10
  virtual int32_t SetMode(int32_t digital) = 0;                              // 11
  virtual int32_t GetSignalStrength(int32_t* strength, int32_t* high) = 0;   // 12
  virtual int32_t GetScanSignalStrength(int32_t* strength) = 0;              // 13
  virtual int32_t GetBandwidth(int32_t* digit) = 0;                          // 14
  virtual int32_t SetBandwidth(int32_t digit) = 0;                           // 15
  virtual int32_t GetFrequencyInKhz(int32_t* khz) = 0;                       // 16
  virtual int32_t SetFrequencyInKhz(int32_t khz) = 0;                        // 17
  virtual int32_t IsChannelLocked(int32_t channel, int32_t* reading) = 0;    // 18
  virtual int32_t GetChannelRange(int32_t* minimum, int32_t* maximum) = 0;   // 19
  virtual int32_t Reserved20() { return 0; }                                 // 20
  virtual int32_t Reserved21() { return 0; }                                 // 21
  virtual int32_t SetPowerDown(int32_t down) = 0;                            // 22
  virtual int32_t GetInfo(uint32_t id, void* value) = 0;                     // 23
  virtual int32_t SetInfo(uint32_t id, void* value) = 0;                     // 24
  virtual int32_t SetTuneCallback(TuneCallback routine, void* context) = 0;  // 25
  virtual ~CTuner() = default;                                               // 26
};

// The analog crossbar of an adapter.
class IAnalogXbar {
 public:
  // 0 success, 15 a required interface could not be had.
  virtual int32_t GetLastResult() = 0;
  // Joins the tuner filter to the crossbar's video tuner input; 0 or 0xC0000002.
  virtual int32_t ConnectTuner(IBaseFilter* tunerFilter) = 0;
  // Selects the input of an engine source (0 tuner, 1 S-video, 2 composite).
  virtual int32_t Route(int32_t input) = 0;
  // Takes the sound off the crossbar's audio output (flag set) or gives it back.
  virtual int32_t Mute(int32_t flag) = 0;
  virtual int32_t GetInfo(uint32_t id, void* value) = 0;
  virtual int32_t SetInfo(uint32_t id, void* value) = 0;
  virtual ~IAnalogXbar() = default;
};

// Mixer-information block: a line count, then up to 16 line names of 64 bytes.
struct MixerInfo {
  int32_t count;
  char names[16][64];
};
static_assert(sizeof(MixerInfo) == 1028);

// The engine's audio mute object (sound-card input lines and the program's output mute).
class IAudioMixer {
 public:
  virtual int32_t SelectLine(int32_t index) = 0;       // operation 0
  virtual int32_t Mute(int32_t on) = 0;
  virtual int32_t GetMute(int32_t* on) = 0;
  virtual int32_t GetMixerInfo(MixerInfo* info) = 0;   // operation 7; 1 when filled
  virtual ~IAudioMixer() = default;
};

// The mute object until the sound-card one lands: no lines, a kept mute flag.
class CNoLinesMixer final : public IAudioMixer {
 public:
  int32_t SelectLine(int32_t) override { return 0; }
  int32_t Mute(int32_t on) override {
    muted_ = on ? 1 : 0;
    return 0;
  }
  int32_t GetMute(int32_t* on) override {
    if (on) *on = muted_;
    return 0;
  }
  int32_t GetMixerInfo(MixerInfo* info) override {
    if (!info) return 0;
    *info = MixerInfo{};
    return 1;
  }

 private:
  int32_t muted_ = 0;
};

}  // namespace players
