// The tuner objects behind the engine's tuner interface: CAnalogTuner drives the board's TV
// tuner filter (IAMTVTuner, the standard tuner frequency item and the own tuner set) and
// tunes analog channels by number or digital channels by frequency from the channel table;
// CDigitalTuner adds the demodulator mode, the lock search over fine-tune candidates and
// alternative frequencies, and the satellite and DiSEqC parameters. Every slot of a tuner
// is serialised: the engine thread and channel-scanner threads may call it at once.
#pragma once

#include <cstdint>
#include <array>
#include <optional>
#include <mutex>
#include <string>

#include "com/unknown.h"
#include "dshow/interfaces.h"
#include "ks/tvtuner.h"
#include "players/devices.h"
#include "tuners/channel_tables.h"
#include "tuners/tuner_set.h"

namespace tuners {

// Tuner property ids of the engine's get-info and set-info commands.
enum : uint32_t {
  kPropCapabilities = 61,
  kPropEeprom = 0xA0000101,
  kPropI2cRegister = 0xA0000102,
  kPropRegisters = 0xA0000103,
  kPropChipInfo = 0xA0000107,
  kPropRegister257 = 0xA0000108,
  kPropEeprom64kRead = 0xA0000109,
  kPropEeprom64kWrite = 0xA000010A,
  kPropTunerFilter = 0xA000021C,
  kPropTunerKind = 0xA0000500,
  kPropSignalType = 0xA0000501,
  kPropCountry = 0xA0000503,
  kPropDtvModulation = 0xA0000504,
  kPropMinChannel = 0xA0000505,
  kPropMaxChannel = 0xA0000506,
  kPropSignalHigh = 0xA0000507,
  kPropSignalStrength = 0xA0000508,
  kPropRegister247 = 0xA0000509,
  kPropTunerMode = 0xA000050B,
  kPropFrequency = 0xA000050C,
  kPropI2cPlain = 0xA000050D,
  kPropSatellite = 0xA000050E,
  kPropDiseqc = 0xA000050F,
  kPropBandwidth = 0xA0000510,
  kPropInitClock = 0xA0000512,
  kPropAlarm = 0xA0000513,
  kPropCancelAlarm = 0xA0000514,
  kPropBoardType = 0xA0000515,
  kPropOwnerFlag = 0xA0000516,
  kPropGpio = 0xA0000517,
  kPropDmb1 = 0xA0000518,
  kPropDmb2 = 0xA0000519,
  kPropSatelliteList = 0xA000051A,
  kPropTransponderList = 0xA000051B,
  kPropDmb3 = 0xA000051C,
  kPropPendingDelay = 0xA000051D,
  kPropCapabilitiesExt = 0xA000051E,
};

// The caller's transfer block {16-bit first word, 16-bit second word, 32-bit count, bytes}.
struct TransferBlock {
  uint16_t first;
  uint16_t second;
  uint32_t count;
  uint8_t data[1];
};
// Large EEPROM read block; the buffer pointer is pointer-sized.
struct Eeprom64kBlock {
  uint16_t address;
  uint16_t length;
  uint32_t reserved;
  uint8_t* buffer;
};
// T-DMB blocks {32-bit length, bytes}: room for the driver's largest answer.
inline constexpr size_t kDmbBlockSize = 4 + kDmbMaxData;
// Transfer counts a caller may ask in one block.
inline constexpr uint32_t kMaxTransfer = 4096;

// The registry key of the fine-tune values (per user).
inline constexpr const char* kDataKey = "Software\\Velmo\\OskaHDTV\\Data";

bool IsNorthAmericanCountry(int32_t country);

class CAnalogTuner : public players::CTuner {
 public:
  // `devicePath` may be null: then the first tuner filter whose friendly name contains
  // `friendlyName` is taken. `ownerMode` 2 leaves the owner flag alone.
  CAnalogTuner(IGraphBuilder* graph, const char* friendlyName, const char* devicePath, int showErrors,
               int ownerMode);
  ~CAnalogTuner() override;

  int32_t GetLastError() override;
  int32_t Park() override;
  int32_t GetChannel(int32_t* channel) override;
  int32_t SetChannel(int32_t channel) override;
  int32_t GetSignalType(int32_t* type) override;
  int32_t SetSignalType(int32_t type) override;
  int32_t GetTunerInput(int32_t* input) override;
  int32_t SetTunerInput(int32_t input) override;
  int32_t GetCountry(int32_t* country) override;
  int32_t SetCountry(int32_t country) override;
  int32_t GetMode(int32_t* digital) override;
  int32_t SetMode(int32_t digital) override;
  int32_t GetSignalStrength(int32_t* strength, int32_t* high) override;
  int32_t GetScanSignalStrength(int32_t* strength) override;
  int32_t GetBandwidth(int32_t* digit) override;
  int32_t SetBandwidth(int32_t digit) override;
  int32_t GetFrequencyInKhz(int32_t* khz) override;
  int32_t SetFrequencyInKhz(int32_t khz) override;
  int32_t IsChannelLocked(int32_t channel, int32_t* reading) override;
  int32_t GetChannelRange(int32_t* minimum, int32_t* maximum) override;
  int32_t SetPowerDown(int32_t down) override;
  int32_t GetInfo(uint32_t id, void* value) override;
  int32_t SetInfo(uint32_t id, void* value) override;
  int32_t SetTuneCallback(players::TuneCallback routine, void* context) override;

  int32_t SetFrequency(uint32_t hz);
  int32_t GetFrequency(uint32_t* hz);
  int32_t ReadFinetuneArray();
  int32_t WriteFinetuneRegistry(int32_t channel, int32_t khz);
  int32_t DeleteFinetune(int32_t channel);
  int32_t GetSettleTime();

  // For tests and the benchmark.
  CTuneSpace& TuneSpace() { return space_; }
  CTunerPropertySet& OwnSet() { return set_; }
  IBaseFilter* Filter() const { return filter_.get(); }
  int32_t ModulationIndex() const { return modulation_; }
  bool ChannelTuning() const { return channelTuning_; }

 protected:
  std::string FinetuneName(int32_t channel) const;
  // The work of the slots of the same name, for callers that hold the lock already: a lock
  // search runs them for every candidate of every channel.
  virtual int32_t TuneChannel(int32_t channel);
  int32_t ReadSignal(int32_t* strength, int32_t* high);
  int32_t SendFrequency(uint32_t hz);
  int32_t StoreFinetune(int32_t channel, int32_t khz);
  int32_t DropFinetune(int32_t channel);
  // The filter's TV tuner interface (taken once; null without filter).
  IAMTVTuner* TvTuner();
  void SelectTable();

  std::recursive_mutex lock_;
  ComPtr<IBaseFilter> filter_;
  ComPtr<IKsPropertySet> props_;
  ComPtr<IAMTVTuner> tv_;
  IGraphBuilder* graph_;
  int32_t lastError_ = 0;
  int32_t channel_ = 0;
  int16_t modulation_ = 0;
  int32_t signalType_ = 1;
  int32_t country_ = 82;
  uint32_t frequency_ = 0;
  bool channelTuning_ = true;
  bool noLockSearch_ = false;
  CTuneSpace space_;
  int32_t boardType_ = 0;
  bool pendingDelay_ = false;
  int32_t bandwidth_ = 6;
  uint32_t caps_ = 0, capsExt_ = 0, rawCaps_ = 0;
  players::TuneCallback callback_ = nullptr;
  void* callbackContext_ = nullptr;
  int ownerMode_;
  bool digital_ = false;
  int32_t signalHigh_ = 0;  // high half of the last 0xA0000508 reading, per tuner
  // The fine-tune values stored in the registry, by channel (0..141, the tables' room), as of
  // registry write generation `storedGeneration_`: a lock search stores a value only when it changes and
  // deletes only what is there, so a scan over a hundred channels costs no registry
  // transaction per channel. Every change is still written at once; a write by anyone else
  // in this process makes the tuner read the names again.
  static constexpr int32_t kStoredChannels = 142;
  std::array<std::optional<int32_t>, kStoredChannels> storedFine_{};
  uint64_t storedGeneration_ = ~uint64_t(0);
  void LoadStoredFinetunes();
  CTunerPropertySet set_;
};

// Engine modulation code to modulation index and demodulator mode.
struct ModulationEntry {
  int32_t code;
  int16_t index;
  int32_t demodMode;
};
inline constexpr ModulationEntry kModulations[20] = {
    {0, 0, 3},  {1, 0, 3},  {2, 2, 0},  {3, 3, 1},  {4, 1, 3},  {5, 7, 3},  {6, 4, 3},
    {7, 5, 3},  {8, 6, 3},  {9, 8, 3},  {10, 9, 3}, {11, 10, 3}, {16, 2, 0}, {17, 3, 1},
    {18, 8, 3}, {19, 9, 3}, {20, 10, 3}, {12, 11, 4}, {0, 0, 0},  {0, 0, 0},
};

class CDigitalTuner : public CAnalogTuner {
 public:
  CDigitalTuner(IGraphBuilder* graph, const char* friendlyName, const char* devicePath);

  int32_t SetSignalType(int32_t type) override;
  int32_t GetMode(int32_t* digital) override;
  int32_t SetMode(int32_t digital) override;
  int32_t IsChannelLocked(int32_t channel, int32_t* reading) override;
  int32_t GetInfo(uint32_t id, void* value) override;
  int32_t SetInfo(uint32_t id, void* value) override;

  int32_t SetDtvModulation(int32_t code);
  int32_t GetDtvModulation();
  int32_t SetSatelliteParam(const uint32_t* block);
  int32_t SetDiseqcParam(const uint8_t* block);

 protected:
  int32_t TuneChannel(int32_t channel) override;

 private:
  bool tdmb_ = false;
};

}  // namespace tuners
