/*
 * Tunes digital channels on top of CAnalogTuner and sends modulation, satellite and DiSEqC
 * settings to the driver through set_. TuneChannel turns a channel number into a frequency from
 * the table in space_; IsChannelLocked calls it with one fine-tune offset after another, reads the
 * signal after each and keeps the best. The methods other than TuneChannel hold lock_, and some
 * call one another while holding it, so it must be a lock that one thread can take twice.
 */
#include <array>
#include <cstring>

#include "value_io.h"

#include "tuners/analog_tuner.h"
#include "win/clock.h"

namespace tuners {
namespace {


constexpr int32_t kLockedPercent = 40;  // a reading above this counts as locked
constexpr int32_t kEarlyStopPercent = 70;

}  // namespace

CDigitalTuner::CDigitalTuner(IGraphBuilder* graph, const char* friendlyName, const char* devicePath)
    : CAnalogTuner(graph, friendlyName, devicePath, 1, 1) {
  std::lock_guard l(lock_);
  digital_ = true;
  channelTuning_ = IsNorthAmericanCountry(country_);
  SelectTable();
  // Zero in caps_ counts as not read yet: a mapped word is never zero, and a failed read leaves
  // caps_ alone.
  if (!caps_ && set_.ReadDriverCapabilities(&rawCaps_) == kOk) caps_ = MapTunerCapabilities(rawCaps_);
  noLockSearch_ = (caps_ & 0x2000000) != 0;
  SetDtvModulation(4);
}

// Goes from code to index and from index to demodulator mode; an unknown code takes index 0. The
// index is stored before the filter check, so it is remembered even when kNoFilter comes back. The
// mode travels in the address argument of AccessRegister, without a data buffer.
int32_t CDigitalTuner::SetDtvModulation(int32_t code) {
  std::lock_guard l(lock_);
  const ModulationEntry* found = nullptr;
  for (const auto& m : kModulations)
    if (m.code == code) {
      found = &m;
      break;
    }
  modulation_ = found ? found->index : 0;
  int32_t mode = 3;
  for (const auto& m : kModulations)
    if (m.index == modulation_) {
      mode = m.demodMode;
      break;
    }
  if (!filter_) return kNoFilter;
  return set_.AccessRegister(kDemodMode, uint16_t(mode), 1, nullptr);
}

int32_t CDigitalTuner::GetDtvModulation() {
  std::lock_guard l(lock_);
  for (const auto& m : kModulations)
    if (m.index == modulation_) return m.code;
  return 1;
}

int32_t CDigitalTuner::SetSatelliteParam(const uint32_t* block) {
  std::lock_guard l(lock_);
  if (!block || !filter_ || !props_) return kNoFilter;
  return set_.SetSatelliteParam(block);
}

int32_t CDigitalTuner::SetDiseqcParam(const uint8_t* block) {
  std::lock_guard l(lock_);
  if (!block || !filter_ || !props_) return kNoFilter;
  uint32_t command, length;
  std::memcpy(&command, block, 4);
  std::memcpy(&length, block + 4, 4);
  return set_.SendDiseqc(command, block + 8, length);
}

int32_t CDigitalTuner::TuneChannel(int32_t channel) {
  if (channelTuning_) return CAnalogTuner::TuneChannel(channel);
  if (channel > 83) return kRefused;
  channel_ = channel;
  const ChannelEntry* e = space_.Entry(channel);
  const bool alternative = e && e->useAlternative;
  const int32_t khz = e ? (alternative ? e->alternative : e->frequency) : 0;
  const int32_t fine = e ? e->fineTune : 0;
  bandwidth_ = e ? (alternative ? e->altBandwidth : e->bandwidth) : 0;
  int32_t rc;
  if (khz < 1) {
    frequency_ = 0;
    rc = 256;
  } else {
    frequency_ = uint32_t(khz + fine) * 1000;
    // frequency_ is a whole multiple of 1000, which leaves the last three digits for the
    // bandwidth: 191500 kHz with no fine tune and a bandwidth of 7 is sent as 191500007.
    rc = SendFrequency(frequency_ + uint32_t(bandwidth_));
  }
  if (callback_ && digital_) callback_(callbackContext_);
  return rc;
}

int32_t CDigitalTuner::SetSignalType(int32_t type) {
  std::lock_guard l(lock_);
  lastError_ = CAnalogTuner::SetSignalType(type);
  if (!(caps_ & 0x40000000) || lastError_ != 0) return lastError_;
  const bool tdmb = type == 2;
  if (tdmb != tdmb_) {
    lastError_ = SetDtvModulation(tdmb ? 12 : 4);
    tdmb_ = tdmb;
  }
  // Type 2 turns channel tuning off, so TuneChannel goes by the table's frequency even in a North
  // American country.
  channelTuning_ = IsNorthAmericanCountry(country_) && type != 2;
  return lastError_;
}

int32_t CDigitalTuner::GetMode(int32_t* digital) {
  std::lock_guard l(lock_);
  auto tv = TvTuner();
  if (!tv) return kNoFilter;
  LONG mode = AMTUNER_MODE_TV;
  tv->get_Mode(&mode);
  if (digital) *digital = mode != AMTUNER_MODE_TV ? 1 : 0;
  return 0;
}

int32_t CDigitalTuner::SetMode(int32_t) {
  std::lock_guard l(lock_);
  auto tv = TvTuner();
  if (!tv) return kNoFilter;
  return FAILED(tv->put_Mode(AMTUNER_MODE_DTV)) ? kRefused : 0;
}

int32_t CDigitalTuner::IsChannelLocked(int32_t channel, int32_t* reading) {
  std::lock_guard l(lock_);
  const uint32_t settle = uint32_t(GetSettleTime());
  ChannelEntry* entry = space_.Entry(channel);
  const int passes = entry && entry->alternative ? 2 : 1;
  int32_t bestPercent = -1, bestSecond = 0;
  for (int pass = 0; pass < passes; ++pass) {
    if (entry) entry->useAlternative = pass > 0 ? 1 : 0;
    int32_t candidates[5] = {0};
    // Slot 0 stays 0, so the frequency without an offset is tried first; zero candidates in the
    // table are skipped.
    int n = 1;
    for (int32_t c : space_.Table().candidates)
      if (c && n < 5) candidates[n++] = c;
    int32_t passBest = -1, passBestOffset = 0, lastTried = 0;
    for (int i = 0; i < n; ++i) {
      if (entry) entry->fineTune = candidates[i];
      lastTried = candidates[i];
      // The table-driven path of TuneChannel runs callback_ only while digital_ is set, so the
      // later offsets are tried without it.
      digital_ = i == 0;
      if (TuneChannel(channel) != 0) break;
      win::clock().sleep_ms(settle);
      int32_t percent = 0, second = 0;
      ReadSignal(&percent, &second);
      if (percent > passBest) {
        passBest = percent;
        passBestOffset = candidates[i];
        if (percent > bestPercent) {
          bestPercent = percent;
          bestSecond = second;
        }
      }
      if (!(caps_ & 0x2000) && percent > kEarlyStopPercent) break;
    }
    // Suppose offsets 0, 125 and -125 read 30, 55 and 45 percent: 125 is kept and stored, and
    // since the tuner still sits on -125 the channel is tuned once more. With nothing above 40 the
    // offset goes back to 0.
    const int32_t kept = passBest > kLockedPercent ? passBestOffset : 0;
    if (entry) entry->fineTune = kept;
    if (kept) StoreFinetune(channel, kept);
    else DropFinetune(channel);
    if (kept != lastTried) {
      digital_ = false;
      TuneChannel(channel);
    }
    if (passBest > kLockedPercent) {
      win::clock().sleep_ms(1000);
      break;
    }
  }
  if (bestPercent < 0) bestPercent = 0;
  // The percentage fills the low 16 bits and the second value sits above it: 85 and 1 give 65621.
  // The method returns 0 with or without a lock, so callers must look here.
  if (reading) *reading = bestSecond * 65536 + bestPercent;
  return 0;
}

int32_t CDigitalTuner::GetInfo(uint32_t id, void* value) {
  std::lock_guard l(lock_);
  switch (id) {
    case kPropDtvModulation: Store(value, GetDtvModulation()); return 0;
    case kPropTunerMode: Store<int32_t>(value, 1); return 0;
  }
  return CAnalogTuner::GetInfo(id, value);
}

int32_t CDigitalTuner::SetInfo(uint32_t id, void* value) {
  std::lock_guard l(lock_);
  switch (id) {
    case kPropDtvModulation: return SetDtvModulation(Load<int32_t>(value));
    case kPropRegister247: return set_.AccessRegister(kRegister247, Load<int32_t>(value) ? 1 : 0, 1, nullptr);
    case kPropTunerMode: return SetMode(1);
    // This id and the next leave the switch, so the caller gets the base class's result.
    case kPropSatellite: SetSatelliteParam(static_cast<const uint32_t*>(value)); break;
    case kPropDiseqc: SetDiseqcParam(static_cast<const uint8_t*>(value)); break;
  }
  return CAnalogTuner::SetInfo(id, value);
}

}  // namespace tuners
