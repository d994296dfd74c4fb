// The tuner object for boards whose tuner is a BDA network-tuner filter: it places the ATSC
// or DVB-T network provider in the graph, joins "Antenna Out" to the tuner's "Input0", and
// tunes by tune requests whose locator carries the channel table's frequency (and, for
// DVB-T, its bandwidth); signal readings and the locked flag come from the tuner's
// statistics node. Slots are serialised.
#pragma once

#include <memory>
#include <mutex>

#include "bda/bda.h"
#include "com/unknown.h"
#include "players/devices.h"
#include "tuners/channel_tables.h"
#include "tuners/tuner_set.h"

namespace tuners {

// Engine modulation code to BDA modulation type, searched in order.
struct BdaModulationEntry {
  int32_t code;
  bda::ModulationType type;
};
inline constexpr BdaModulationEntry kBdaModulations[20] = {
    {0, bda::BDA_MOD_NOT_SET},  {1, bda::BDA_MOD_ANALOG_FREQUENCY}, {2, bda::BDA_MOD_64QAM},
    {3, bda::BDA_MOD_256QAM},   {4, bda::BDA_MOD_8VSB},             {5, bda::BDA_MOD_16VSB},
    {6, bda::BDA_MOD_NOT_DEFINED}, {7, bda::BDA_MOD_NOT_DEFINED},   {8, bda::BDA_MOD_NOT_DEFINED},
    {9, bda::BDA_MOD_QPSK},     {10, bda::BDA_MOD_BPSK},            {11, bda::BDA_MOD_NOT_DEFINED},
    {16, bda::BDA_MOD_64QAM},   {17, bda::BDA_MOD_256QAM},          {18, bda::BDA_MOD_QPSK},
    {19, bda::BDA_MOD_BPSK},    {20, bda::BDA_MOD_NOT_DEFINED},     {12, bda::BDA_MOD_NOT_DEFINED},
    {0, bda::BDA_MOD_NOT_SET},  {0, bda::BDA_MOD_NOT_SET},
};

inline constexpr uint32_t kPropAtscMinor = 0xA0000550;
inline constexpr int32_t kErrorProviderNotConnected = int32_t(0xC0000009);

class CBdaTuner : public players::CTuner {
 public:
  CBdaTuner(IGraphBuilder* graph, const char* friendlyName, const char* devicePath, int showErrors);
  ~CBdaTuner() override;

  int32_t GetLastError() override;
  int32_t Park() override;
  int32_t GetChannel(int32_t* channel) override;
  int32_t SetChannel(int32_t channel) override;
  int32_t GetSignalType(int32_t* type) override;
  int32_t SetSignalType(int32_t type) override;
  int32_t GetTunerInput(int32_t*) override { return 0; }
  int32_t SetTunerInput(int32_t) override { return 0; }
  int32_t GetCountry(int32_t* country) override;
  int32_t SetCountry(int32_t country) override;
  int32_t GetMode(int32_t*) override { return 0; }
  int32_t SetMode(int32_t) override { return 0; }
  int32_t GetSignalStrength(int32_t* strength, int32_t* second) override;
  int32_t GetScanSignalStrength(int32_t* strength) override { return GetSignalStrength(strength, nullptr); }
  int32_t GetBandwidth(int32_t*) override { return 0; }
  int32_t SetBandwidth(int32_t) override { return 0; }
  int32_t GetFrequencyInKhz(int32_t* khz) override;
  int32_t SetFrequencyInKhz(int32_t khz) override;
  int32_t IsChannelLocked(int32_t channel, int32_t* reading) override;
  int32_t GetChannelRange(int32_t* minimum, int32_t* maximum) override;
  int32_t SetPowerDown(int32_t) override { return 0; }
  int32_t GetInfo(uint32_t id, void* value) override;
  int32_t SetInfo(uint32_t id, void* value) override;
  int32_t SetTuneCallback(players::TuneCallback routine, void* context) override;

  int32_t SetDtvModulation(int32_t code);
  int32_t GetDtvModulation();
  // Result of the last tune request put to the provider (failures are reported, not only traced).
  HRESULT LastTuneResult() const { return lastTune_; }
  bool Atsc() const { return atsc_; }
  IBaseFilter* Provider() const { return provider_.get(); }
  CTuneSpace& TuneSpace() { return space_; }

 private:
  int32_t LoadTuningSpace();
  int32_t LoadNetworkProvider();
  int32_t Render4Bda();
  HRESULT SubmitRequest(LONG khz, LONG mhz, LONG minor);
  HANDLE TunerHandle() const;

  std::recursive_mutex lock_;
  IGraphBuilder* graph_;
  ComPtr<IBaseFilter> provider_, tuner_;
  std::shared_ptr<bda::TuningSpace> space0_;
  ComPtr<ITuner> itf_;
  players::TuneCallback callback_ = nullptr;
  void* callbackContext_ = nullptr;
  bool callbackEnabled_ = true;
  int32_t lastError_ = 0;
  int32_t country_ = 82;
  int32_t minor_ = -1;
  CTuneSpace space_;
  bool atsc_ = true;
  int32_t channel_ = 0;
  int32_t bandwidth_ = 6;
  int32_t frequencyKhz_ = 0;
  int32_t signalType_ = 1;
  bda::ModulationType lastModulation_ = bda::BDA_MOD_NOT_SET;
  int32_t signalHigh_ = 0;  // per tuner
  HRESULT lastTune_ = S_OK;
  CTunerPropertySet set_;
  ComPtr<IKsPropertySet> props_;
};

}  // namespace tuners
