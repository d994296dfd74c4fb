/*
 * Drives an analog TV tuner filter in a DirectShow graph, through IAMTVTuner for channel, input
 * and country and through IKsPropertySet for raw frequencies and the driver's own item set.
 * Depending on channelTuning_, a channel number goes to the driver or is just remembered, and the
 * caller then sends a frequency. The current channel table follows country and signal type, and
 * fine-tune offsets from the registry are laid over it each time it is reselected. GetInfo and
 * SetInfo route numbered properties to the same methods. Public methods hold lock_ and some call
 * one another, so the lock has to be re-entrant.
 */
#include "tuners/analog_tuner.h"

#include <cstdio>
#include <cstring>

#include <strings.h>

#include "value_io.h"

#include "dshow/guids.h"
#include "graph/dshow_helper.h"
#include "graph/trace.h"
#include "registry/reg_key.h"
#include "registry/registry.h"
#include "win/clock.h"

namespace tuners {
namespace {

constexpr uint32_t kParkHz = 67250001;
constexpr DWORD kWindowsXp = 0x2002;  // operating-system codes compare by size

void Sleep(uint32_t ms) { win::clock().sleep_ms(ms); }


}  // namespace

// Country codes treated as 6 MHz regions. SetCountry also uses the test to decide whether channel
// tuning stays on, and the BDA tuner to choose ATSC over DVB-T, so adding a code changes all
// three.
bool IsNorthAmericanCountry(int32_t c) { return c == 1 || c == 2 || c == 52 || c == 82; }

// A non-empty device path wins over the friendly name. When no filter is found the object still
// exists with lastError_ 7, and tuning calls such as SendFrequency then answer kNoFilter.
CAnalogTuner::CAnalogTuner(IGraphBuilder* graph, const char* friendlyName, const char* devicePath, int showErrors,
                           int ownerMode)
    : graph_(graph), ownerMode_(ownerMode) {
  // Common initialisation.
  space_.SetCountryCode(61);
  bandwidth_ = IsNorthAmericanCountry(country_) ? 6 : 7;
  // The order matters here and wherever this pair occurs: selecting a table resets its run-time
  // fields, so the stored offsets have to be read in afterwards.
  SelectTable();
  ReadFinetuneArray();

  graph::CDShowHelper helper(graph);
  IBaseFilter* f = nullptr;
  int found = devicePath && *devicePath
                  ? helper.AddKsFilter2(KSCATEGORY_TVTUNER, devicePath, &f, 1, showErrors)
                  : helper.AddKsFilter(KSCATEGORY_TVTUNER, friendlyName ? friendlyName : "", &f, 0, showErrors);
  if (found && f) {
    // attach takes over the reference the helper returned, so nothing is released here; the
    // failure branch has to release it by hand.
    filter_ = ComPtr<IBaseFilter>::attach(f);
    filter_->QueryInterface(iid_of<IKsPropertySet>, props_.put_void());
    filter_->QueryInterface(iid_of<IAMTVTuner>, tv_.put_void());
    set_.Attach(props_.get());
  } else {
    if (f) f->Release();
    lastError_ = 7;
  }
  boardType_ = 0;
  // Owner mode 2 means the driver's owner flag is left alone, here, in the destructor and in
  // SetInfo.
  if (ownerMode_ != 2) set_.InformWdmActive(ownerMode_);
  // rawCaps_ keeps the driver's own bits and caps_ the engine's mapping of them. Their bit
  // positions differ, so a test must use the word its mask was written for.
  if (!caps_ && set_.ReadDriverCapabilities(&rawCaps_) == kOk) caps_ = MapTunerCapabilities(rawCaps_);
  uint32_t raw = 0;
  if (set_.ReadDriverCapabilities(&raw) == kOk) capsExt_ = MapTunerCapabilitiesExt(raw);
  // With this bit set, a scan does not retune and confirm a channel; GetScanSignalStrength just
  // waits the settle time and reads the signal.
  noLockSearch_ = (caps_ & 0x2000000) != 0;
}

// The owner flag and the power state go through set_, so both calls come before it is detached.
// set_ merely borrows the interface props_ owns and must let go of it before props_ is released.
CAnalogTuner::~CAnalogTuner() {
  if (filter_ && graph_) {
    if (ownerMode_ != 2) set_.InformWdmActive(0);
    set_.SetPowerDown(1);
  }
  set_.Attach(nullptr);
  tv_ = nullptr;
  props_ = nullptr;
  filter_ = nullptr;
}

// The air flag takes effect at the next SetCountryCode, so it must be set first. Signal type 0
// selects the cable table, any other value the air table.
void CAnalogTuner::SelectTable() {
  space_.SetAirFlag(signalType_ == 0 ? 0 : 1);
  space_.SetCountryCode(country_);
}

// Returns a borrowed pointer that stays owned by tv_; null when there is no filter or it lacks
// IAMTVTuner, so callers test it before use.
IAMTVTuner* CAnalogTuner::TvTuner() { return filter_ ? tv_.get() : nullptr; }

int32_t CAnalogTuner::GetLastError() {
  std::lock_guard l(lock_);
  return lastError_;
}

// Four board types are left on their current frequency and report success; the others are tuned to
// kParkHz.
int32_t CAnalogTuner::Park() {
  std::lock_guard l(lock_);
  if (boardType_ == 10551 || boardType_ == 10593 || boardType_ == 10594 || boardType_ == 10445) return 0;
  return SendFrequency(kParkHz);
}

// With channel tuning on, the driver is asked; otherwise the last requested number is returned.
// Without a filter the result is 0 and the caller's variable stays untouched.
int32_t CAnalogTuner::GetChannel(int32_t* channel) {
  std::lock_guard l(lock_);
  if (!filter_ || !channel) return 0;
  if (channelTuning_) {
    auto tv = TvTuner();
    if (!tv) return kNoFilter;
    LONG ch = 0, v, a;
    HRESULT hr = tv->get_Channel(&ch, &v, &a);
    *channel = ch;
    return FAILED(hr) ? kRefused : 0;
  }
  *channel = channel_;
  return 0;
}

int32_t CAnalogTuner::SetChannel(int32_t channel) {
  std::lock_guard l(lock_);
  return TuneChannel(channel);
}

// Expects lock_ to be held. The channel is recorded and frequency_ cleared before anything can
// fail, so GetFrequency's table fallback refers to the requested channel even after a refused
// tune. With channel tuning off this is all that happens and the result is 0.
int32_t CAnalogTuner::TuneChannel(int32_t channel) {
  frequency_ = 0;
  channel_ = channel;
  if (!channelTuning_) return 0;
  auto tv = TvTuner();
  if (!filter_ || !tv) return kNoFilter;
  // With a modulation set, the channel change is wrapped in a power-down and power-up. The
  // power-up below runs after a failed tune too, so the tuner is not left down.
  if (modulation_) set_.SetPowerDown(1);
  LONG sent = channel;
  // Board 10438 numbers these three cable channels differently: 57, 58 and 59 go out as 123, 124
  // and 125. channel_ keeps the number the caller gave.
  if (boardType_ == 10438 && signalType_ == 0 && channel >= 57 && channel <= 59) sent = channel + 66;
  HRESULT hr = tv->put_Channel(sent, -1, -1);
  if (FAILED(hr)) {
    LONG type;
    hr = tv->get_InputType(0, &type);
    if (SUCCEEDED(hr)) hr = E_FAIL;  // the tune itself failed
  }
  if (modulation_) set_.SetPowerDown(0);
  return FAILED(hr) ? kRefused : 0;
}

// Asks the driver for the type of the connected input and reports 1 for antenna, 0 otherwise.
// Without a tuner interface the last value set is returned instead.
int32_t CAnalogTuner::GetSignalType(int32_t* type) {
  std::lock_guard l(lock_);
  if (!type) return 0;
  auto tv = TvTuner();
  if (!tv) {
    *type = signalType_;
    return 0;
  }
  LONG input = 0, t = 0;
  tv->get_ConnectInput(&input);
  tv->get_InputType(input, &t);
  *type = t == TunerInputAntenna ? 1 : 0;
  return 0;
}

// Type 2 is accepted and ignored. A filter without IAMTVTuner yields the raw HRESULT, not one of
// the small result codes. From there on the type is stored and the table reselected even if the
// driver refuses the input, so a kRefused result still leaves the new type in force.
int32_t CAnalogTuner::SetSignalType(int32_t type) {
  std::lock_guard l(lock_);
  if (type == 2 || !filter_) return 0;
  ComPtr<IAMTVTuner> tv;
  HRESULT hr = filter_->QueryInterface(iid_of<IAMTVTuner>, tv.put_void());
  if (FAILED(hr)) return int32_t(hr);
  signalType_ = type;
  // Type 0 goes to input 1, the others to input 0. The connected input is then read back, so the
  // type is set on the input the driver actually chose.
  hr = tv->put_ConnectInput(type == 0 ? 1 : 0);
  LONG input = 0;
  if (SUCCEEDED(hr)) hr = tv->get_ConnectInput(&input);
  if (SUCCEEDED(hr)) hr = tv->put_InputType(input, type == 1 ? TunerInputAntenna : TunerInputCable);
  SelectTable();
  ReadFinetuneArray();
  return FAILED(hr) ? kRefused : 0;
}

int32_t CAnalogTuner::GetTunerInput(int32_t* input) {
  std::lock_guard l(lock_);
  auto tv = TvTuner();
  if (!tv) return kNoFilter;
  LONG in = 0;
  HRESULT hr = tv->get_ConnectInput(&in);
  if (input) *input = in;
  return FAILED(hr) ? kRefused : 0;
}

// Switches the physical input and nothing else: signalType_ and the channel table stay as they
// were. SetSignalType is the call that moves all of them together.
int32_t CAnalogTuner::SetTunerInput(int32_t input) {
  std::lock_guard l(lock_);
  auto tv = TvTuner();
  if (!tv) return kNoFilter;
  return FAILED(tv->put_ConnectInput(input)) ? kRefused : 0;
}

int32_t CAnalogTuner::GetCountry(int32_t* country) {
  std::lock_guard l(lock_);
  if (!filter_) return kNoFilter;
  if (country) *country = country_;
  return 0;
}

// The new country and its table are taken over even when the driver refuses the code, so kRefused
// does not mean that nothing changed.
int32_t CAnalogTuner::SetCountry(int32_t country) {
  std::lock_guard l(lock_);
  auto tv = TvTuner();
  if (!tv) return kNoFilter;
  HRESULT hr = tv->put_CountryCode(country);
  if (FAILED(hr)) graph::DebugPrint("CAnalogTuner::SetCountry put_CountryCode(%d) failed\n", country);
  country_ = country;
  // Channel tuning goes off just for a set modulation outside the 6 MHz countries. With
  // modulation_ 1, country 61 turns it off and country 1 on; with modulation_ 0 it is on for both.
  channelTuning_ = !(modulation_ && !IsNorthAmericanCountry(country));
  SelectTable();
  ReadFinetuneArray();
  return FAILED(hr) ? kRefused : 0;
}

int32_t CAnalogTuner::GetMode(int32_t* digital) {
  if (digital) *digital = 0;
  return 0;
}

// The argument is ignored: this tuner has TV mode alone, which matches GetMode's constant 0.
// Extended capability 4 (driver bit 22) makes the call succeed without touching the driver.
int32_t CAnalogTuner::SetMode(int32_t) {
  std::lock_guard l(lock_);
  if (capsExt_ & 4) return 0;
  auto tv = TvTuner();
  if (!tv) return kNoFilter;
  modulation_ = 0;
  HRESULT hr = tv->put_Mode(AMTUNER_MODE_TV);
  // This board gets 100 ms after each mode change on Windows XP or later, plus a single 4-second
  // wait when SetInfo has armed pendingDelay_.
  if (boardType_ == 10591 && graph::CDShowHelper::GetOsVersion() >= kWindowsXp) {
    Sleep(100);
    if (pendingDelay_) {
      Sleep(4000);
      pendingDelay_ = false;
    }
  }
  return FAILED(hr) ? kRefused : 0;
}

int32_t CAnalogTuner::GetSignalStrength(int32_t* strength, int32_t* high) {
  std::lock_guard l(lock_);
  return ReadSignal(strength, high);
}

// Expects lock_ to be held. The reading comes from SignalPresent when a modulation is set, from
// the lock status word when caps_ has 0x2000, and otherwise stays at a constant 100. Without a
// filter it returns 0 and writes nothing, so callers initialise their variables first.
int32_t CAnalogTuner::ReadSignal(int32_t* strength, int32_t* high) {
  if (!filter_) return 0;
  int32_t value = 100;
  if (modulation_) {
    auto tv = TvTuner();
    if (!tv) return kNoFilter;
    LONG s = 0;
    tv->SignalPresent(&s);
    value = s;
  } else if (caps_ & 0x2000) {
    uint8_t lock[4] = {};
    if (set_.AccessRegister(kLockStatus, 0, 4, lock) != kOk) return kNotServed;
    uint32_t word;
    std::memcpy(&word, lock, 4);
    // The status word is used as yes or no: zero gives 0, anything else leaves the 100.
    if (word == 0) value = 0;
  }
  // With a second pointer the value is split into sign-extended 16-bit halves: 0x00010050 gives
  // strength 80 and high 1. Without one the strength receives the whole word.
  if (high) {
    if (strength) *strength = int16_t(value & 0xFFFF);
    *high = int16_t(uint32_t(value) >> 16);
  } else if (strength) {
    *strength = value;
  }
  return 0;
}

int32_t CAnalogTuner::GetScanSignalStrength(int32_t* strength) {
  std::lock_guard l(lock_);
  if (noLockSearch_) {
    Sleep(uint32_t(GetSettleTime()));
    return ReadSignal(strength, nullptr);
  }
  // This path tunes channel_ again before reading, which also clears frequency_.
  return IsChannelLocked(channel_, strength);
}

int32_t CAnalogTuner::GetBandwidth(int32_t* digit) {
  std::lock_guard l(lock_);
  if (digit) *digit = bandwidth_;
  return 0;
}

int32_t CAnalogTuner::SetBandwidth(int32_t digit) {
  std::lock_guard l(lock_);
  bandwidth_ = digit;
  return 0;
}

int32_t CAnalogTuner::GetFrequencyInKhz(int32_t* khz) {
  std::lock_guard l(lock_);
  uint32_t hz = 0;
  int32_t rc = GetFrequency(&hz);
  if (khz) *khz = int32_t(hz / 1000);
  return rc;
}

// The bandwidth travels to the driver in the last digits of the frequency: 177500 kHz at 7 MHz is
// sent as 177500007 Hz. GetFrequencyInKhz divides by 1000 and so drops it again. Above 4294967 kHz
// the 32-bit product wraps.
int32_t CAnalogTuner::SetFrequencyInKhz(int32_t khz) {
  std::lock_guard l(lock_);
  return SendFrequency(uint32_t(khz) * 1000 + uint32_t(bandwidth_));
}

// A positive first reading has to be confirmed 125 ms later, and the second one is what gets
// reported, so a brief signal during settling does not count as a lock. The waits run with lock_
// held, blocking other threads for up to 375 ms. The result is 0 whatever happens; the reading
// tells the outcome.
int32_t CAnalogTuner::IsChannelLocked(int32_t channel, int32_t* reading) {
  std::lock_guard l(lock_);
  TuneChannel(channel);
  Sleep(250);
  int32_t s = 0;
  ReadSignal(&s, nullptr);
  if (s > 0) {
    Sleep(125);
    ReadSignal(&s, nullptr);
  }
  if (reading) *reading = s;
  return 0;
}

int32_t CAnalogTuner::GetChannelRange(int32_t* minimum, int32_t* maximum) {
  std::lock_guard l(lock_);
  if (!filter_) return kNotServed;
  // The table's limits apply when tuning by frequency; with channel tuning the driver's own range
  // replaces them.
  LONG lo = space_.Table().lowest, hi = space_.Table().highest;
  if (channelTuning_) {
    auto tv = TvTuner();
    if (!tv) return kNoFilter;
    if (FAILED(tv->ChannelMinMax(&lo, &hi))) return kRefused;
  }
  if (minimum) *minimum = lo;
  if (maximum) *maximum = hi;
  return 0;
}

int32_t CAnalogTuner::SetPowerDown(int32_t down) {
  std::lock_guard l(lock_);
  return set_.SetPowerDown(down);
}

int32_t CAnalogTuner::SetTuneCallback(players::TuneCallback routine, void* context) {
  std::lock_guard l(lock_);
  callback_ = routine;
  callbackContext_ = context;
  return 0;
}

int32_t CAnalogTuner::SetFrequency(uint32_t hz) {
  std::lock_guard l(lock_);
  return SendFrequency(hz);
}

// Expects lock_ to be held. The one structure is passed twice: the part behind its KSPROPERTY
// header as instance data, the whole as property data. hz is sent as given, including any
// bandwidth digit SetFrequencyInKhz added.
int32_t CAnalogTuner::SendFrequency(uint32_t hz) {
  if (!filter_ || !props_) return kNoFilter;
  KSPROPERTY_TUNER_FREQUENCY_S f{};
  f.Frequency = hz;
  f.TuningFlags = 0;
  auto* bytes = reinterpret_cast<uint8_t*>(&f);
  HRESULT hr = props_->Set(KSPROPSETID_Tuner, KSPROPERTY_TUNER_FREQUENCY, bytes + sizeof(KSPROPERTY),
                           DWORD(sizeof f - sizeof(KSPROPERTY)), &f, DWORD(sizeof f));
  return FAILED(hr) ? kRefused : 0;
}

int32_t CAnalogTuner::GetFrequency(uint32_t* hz) {
  std::lock_guard l(lock_);
  if (!filter_ || !props_) return kNoFilter;
  KSPROPERTY_TUNER_FREQUENCY_S f{};
  auto* bytes = reinterpret_cast<uint8_t*>(&f);
  DWORD returned = 0;
  HRESULT hr = props_->Get(KSPROPSETID_Tuner, KSPROPERTY_TUNER_FREQUENCY, bytes + sizeof(KSPROPERTY),
                           DWORD(sizeof f - sizeof(KSPROPERTY)), &f, DWORD(sizeof f), &returned);
  if (FAILED(hr)) return kRefused;
  uint32_t answer = f.Frequency;
  // A driver that answers 0 is replaced by the table's frequency plus the fine-tune offset: 67250
  // kHz with an offset of -50 gives 67200000 Hz. If the table has none either, the answer stays 0
  // with a result of 0.
  if (!answer) {
    int32_t khz = space_.Frequency(channel_);
    auto* e = space_.Entry(channel_);
    if (khz) answer = uint32_t(khz + (e ? e->fineTune : 0)) * 1000;
  }
  if (hz) *hz = answer;
  return 0;
}

// Builds the registry value name: channel 5 is Finetune005, but Finetune10445_005 on board 10445,
// which keeps its own set. The name depends on boardType_, so offsets must be read again when that
// changes.
std::string CAnalogTuner::FinetuneName(int32_t channel) const {
  char name[32];
  if (boardType_ == 10445) std::snprintf(name, sizeof name, "Finetune%d_%03d", boardType_, channel);
  else std::snprintf(name, sizeof name, "Finetune%03d", channel);
  return name;
}

// Copies the stored offsets of channels 1 to 127 into the current table. A missing value leaves
// the entry as it is, and channels beyond the table's count are skipped.
int32_t CAnalogTuner::ReadFinetuneArray() {
  std::lock_guard l(lock_);
  // No real generation is expected to equal this value, so the mirror is reloaded at its next use;
  // a new board type may have changed the value names it was built from.
  storedGeneration_ = ~uint64_t(0);
  vantra::registry::RegKey key(HKEY_CURRENT_USER);
  if (!key.OpenKey(kDataKey, false)) return kRefused;
  for (int32_t ch = 1; ch <= 127; ++ch) {
    std::string name = FinetuneName(ch);
    auto v = key.ReadInteger(name);
    if (!v) continue;
    // Offsets beyond 1000 kHz either way are removed from the registry, the same limit
    // StoreFinetune applies when writing.
    if (*v < -1000 || *v > 1000) {
      key.DeleteValue(name);
      continue;
    }
    if (auto* e = space_.Entry(ch)) e->fineTune = *v;
  }
  return 0;
}

// Brings storedFine_ up to date with the registry, and returns at once while the write generation
// is unchanged. The generation is taken before reading and stored afterwards, so a write that
// lands during the load leaves the mirror marked as old. A missing key gives an empty mirror.
void CAnalogTuner::LoadStoredFinetunes() {
  const uint64_t generation = vantra::registry::write_generation();
  if (generation == storedGeneration_) return;
  storedFine_.fill(std::nullopt);
  vantra::registry::RegKey key(HKEY_CURRENT_USER);
  if (key.OpenKey(kDataKey, false, KEY_READ)) {
    std::vector<std::string> present = key.GetValueNames();
    for (int32_t ch = 0; ch < kStoredChannels; ++ch) {
      std::string name = FinetuneName(ch);
      // Registry value names ignore case, so the listed names are compared that way too.
      for (const auto& n : present)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) {
          // INT32_MIN lies outside the range StoreFinetune accepts, so it can never match an
          // offset about to be stored and suppress that write.
          storedFine_[size_t(ch)] = key.ReadInteger(name, INT32_MIN);
          break;
        }
    }
  }
  storedGeneration_ = generation;
}

int32_t CAnalogTuner::WriteFinetuneRegistry(int32_t channel, int32_t khz) {
  std::lock_guard l(lock_);
  return StoreFinetune(channel, khz);
}

// Expects lock_ to be held. An offset equal to the mirrored one is not written again. Channels
// outside the mirror go straight to the registry. The entry in the current table is not changed;
// ReadFinetuneArray does that.
int32_t CAnalogTuner::StoreFinetune(int32_t channel, int32_t khz) {
  if (khz < -1000 || khz > 1000) return kRefused;
  const bool mirrored = channel >= 0 && channel < kStoredChannels;
  if (mirrored) {
    LoadStoredFinetunes();
    if (storedFine_[size_t(channel)] == khz) return 0;
  }
  vantra::registry::RegKey key(HKEY_CURRENT_USER);
  // Taken before the key is opened, since creating the key may count as a write. With the mirror
  // at 7 and 7 read here, our write moves the mirror on to the new generation; if 9 is read here,
  // the mirror stays at 7 and is reloaded next time.
  const uint64_t before = vantra::registry::write_generation();
  if (!key.OpenKey(kDataKey, true) || !key.WriteInteger(FinetuneName(channel), khz)) {
    storedGeneration_ = ~uint64_t(0);
    return kRefused;
  }
  if (mirrored) storedFine_[size_t(channel)] = khz;
  // Our own writes (the key may have been made too) keep the mirror good; a write by anyone
  // else since it was read makes it read again next time.
  if (storedGeneration_ == before) storedGeneration_ = vantra::registry::write_generation();
  return 0;
}

int32_t CAnalogTuner::DeleteFinetune(int32_t channel) {
  std::lock_guard l(lock_);
  return DropFinetune(channel);
}

// Expects lock_ to be held. A channel the mirror shows as absent is done at once, without opening
// the key.
int32_t CAnalogTuner::DropFinetune(int32_t channel) {
  const bool mirrored = channel >= 0 && channel < kStoredChannels;
  if (mirrored) {
    LoadStoredFinetunes();
    if (!storedFine_[size_t(channel)]) return 0;
  }
  vantra::registry::RegKey key(HKEY_CURRENT_USER);
  if (!key.OpenKey(kDataKey, false)) return kRefused;
  const uint64_t before = vantra::registry::write_generation();
  key.DeleteValue(FinetuneName(channel));
  if (mirrored) storedFine_[size_t(channel)].reset();
  if (storedGeneration_ == before) storedGeneration_ = vantra::registry::write_generation();
  return 0;
}

// Milliseconds to wait after tuning before the signal is read, 0 without a modulation. Channel
// tuning on air takes 500; on cable 200 or 600 by modulation, or 0 when the lock search is off.
int32_t CAnalogTuner::GetSettleTime() {
  if (modulation_ == 0) return 0;
  if (channelTuning_) {
    if (signalType_ == 1) return 500;
    if (!noLockSearch_) return modulation_ == 1 ? 200 : 600;
    return 0;
  }
  if (!(caps_ & 0x2000) && boardType_ != 10488) return noLockSearch_ ? 0 : 500;
  // Tests the driver's raw word, unlike the line above. With raw bit 0x800 clear, frequency tuning
  // waits the full 1800 ms.
  return (rawCaps_ & 0x800) ? 500 : 1800;
}

// The type behind value depends on id, and the caller must supply matching storage. An unknown id
// returns 0 and writes nothing, so a zero result does not prove that value was filled.
int32_t CAnalogTuner::GetInfo(uint32_t id, void* value) {
  std::lock_guard l(lock_);
  auto* block = static_cast<TransferBlock*>(value);
  switch (id) {
    case kPropCapabilities: Store<uint32_t>(value, caps_); return 0;
    case kPropEeprom:
      // The count comes from the caller, so each block transfer is checked against kMaxTransfer
      // before the driver call uses block->data.
      if (!block || block->count > kMaxTransfer) return kRefused;
      return set_.AccessEeprom(true, block->first, block->count, block->data);
    case kPropI2cRegister:
      if (!block || block->count > kMaxTransfer) return kRefused;
      // With a register, first is the register and second the device address; the plain form
      // further down takes the device address from first.
      return set_.AccessI2c(true, uint8_t(block->second), block->first, block->count, block->data, true);
    case kPropRegisters:
      if (!block || block->count > kMaxTransfer) return kRefused;
      return set_.AccessRegister(kRegisterRead, block->first, block->count, block->data);
    case kPropChipInfo: {
      uint8_t b[4] = {};
      int32_t rc = set_.AccessRegister(kRegisterRead255, 0, 4, b);
      if (rc == kOk && value) std::memcpy(value, b, 4);
      return rc;
    }
    case kPropTunerFilter: Store<IBaseFilter*>(value, filter_.get()); return 0;
    case kPropTunerKind: Store<int32_t>(value, -1); return 0;
    case kPropSignalType: {
      int32_t t = 0;
      int32_t rc = GetSignalType(&t);
      Store(value, t);
      return rc;
    }
    case kPropCountry: {
      int32_t c = 0;
      int32_t rc = GetCountry(&c);
      if (rc == 0) Store(value, c);
      return rc;
    }
    case kPropDtvModulation: return 1;
    case kPropMinChannel:
    case kPropMaxChannel: {
      int32_t lo = 0, hi = 0;
      int32_t rc = GetChannelRange(&lo, &hi);
      if (rc == 0) Store(value, id == kPropMinChannel ? lo : hi);
      return rc;
    }
    // Returns the half saved by the last kPropSignalStrength query, so that property has to be
    // read first.
    case kPropSignalHigh: Store(value, signalHigh_); return 0;
    case kPropSignalStrength: {
      int32_t s = 0, h = 0;
      int32_t rc = ReadSignal(&s, &h);
      signalHigh_ = h;
      Store(value, s);
      return rc;
    }
    case kPropTunerMode: Store<int32_t>(value, 0); return 0;
    case kPropFrequency: {
      uint32_t hz = 0;
      int32_t rc = GetFrequency(&hz);
      Store(value, hz);
      return rc;
    }
    case kPropI2cPlain:
      if (!block || block->count > kMaxTransfer) return kRefused;
      return set_.AccessI2c(true, uint8_t(block->first), 0, block->count, block->data, false);
    case kPropBandwidth:
      // Outside the 6 MHz countries this is the table's bandwidth for the current channel, not the
      // bandwidth_ that SetBandwidth stores; it is 0 when the channel lies beyond the table.
      Store<int32_t>(value, IsNorthAmericanCountry(country_) ? 6 : space_.Bandwidth(channel_));
      return 0;
    case kPropDmb1:
    case kPropDmb2:
      return set_.AccessDmb(id == kPropDmb1 ? 1 : 2, static_cast<uint8_t*>(value), kDmbBlockSize);
    // Kind 3 delivers bare data: the answer goes to a local block and is copied without its 4-byte
    // length. The caller's buffer must have room for all n bytes, and n relies on the bound
    // AccessDmb keeps.
    case kPropDmb3: {
      uint8_t tmp[kDmbBlockSize];
      int32_t rc = set_.AccessDmb(3, tmp, sizeof tmp);
      if (rc == kOk && value) {
        uint32_t n;
        std::memcpy(&n, tmp, 4);
        std::memcpy(value, tmp + 4, n);
      }
      return rc;
    }
    case kPropSatelliteList: return GetSatelliteDatabase(value);
    case kPropTransponderList: return GetTransponderDatabase(value);
    case kPropCapabilitiesExt: Store(value, capsExt_); return 0;
  }
  return 0;
}

int32_t CAnalogTuner::SetInfo(uint32_t id, void* value) {
  std::lock_guard l(lock_);
  auto* block = static_cast<TransferBlock*>(value);
  switch (id) {
    case kPropEeprom:
      if (!block || block->count > kMaxTransfer) return kRefused;
      return set_.AccessEeprom(false, block->first, block->count, block->data);
    case kPropI2cRegister:
      if (!block || block->count > kMaxTransfer) return kRefused;
      return set_.AccessI2c(false, uint8_t(block->second), block->first, block->count, block->data, true);
    case kPropRegisters:
      if (!block || block->count > kMaxTransfer) return kRefused;
      return set_.AccessRegister(kRegisterWrite, block->first, block->count, block->data);
    case kPropRegister257: {
      uint8_t b = uint8_t(Load<uint32_t>(value));
      return set_.AccessRegister(kRegisterWrite257, 0, 1, &b);
    }
    // A read that sits among the setters because its block is input: it names the address, the
    // length and the caller's buffer that receives the data.
    case kPropEeprom64kRead: {
      if (!value) return kRefused;
      auto b = Load<Eeprom64kBlock>(value);
      return set_.AccessEeprom64k(true, b.address, b.length, b.buffer);
    }
    case kPropEeprom64kWrite: return set_.AccessEeprom64k(false, 0, 0, nullptr);
    case kPropSignalType: return SetSignalType(Load<int32_t>(value));
    case kPropCountry: return SetCountry(Load<int32_t>(value));
    case kPropTunerMode: return SetMode(Load<int32_t>(value));
    case kPropFrequency: {
      uint32_t hz = Load<uint32_t>(value);
      frequency_ = hz;
      // Frequency 0 just clears the remembered value and tunes nothing. Other values go out
      // unchanged, with no bandwidth digit added.
      return hz ? SendFrequency(hz) : 0;
    }
    case kPropI2cPlain:
      if (!block || block->count > kMaxTransfer) return kRefused;
      return set_.AccessI2c(false, uint8_t(block->first), 0, block->count, block->data, false);
    case kPropInitClock:
      // The clock is set if this one bit is present; a failed write is not reported, since the
      // result is 0 either way.
      if (Load<uint32_t>(value) & 0x8000000) set_.InitRtc();
      return 0;
    case kPropAlarm:
      if (!value) return kRefused;
      return set_.SetAlarmTime(Load<SYSTEMTIME>(value));
    case kPropCancelAlarm: return set_.CancelAlarm();
    case kPropBoardType:
      boardType_ = Load<int32_t>(value);
      // The board type is part of the fine-tune value names, so the offsets are read again under
      // the new ones.
      ReadFinetuneArray();
      return 0;
    case kPropOwnerFlag:
      if (ownerMode_ == 2) return 0;
      return set_.InformWdmActive(Load<int32_t>(value));
    case kPropGpio: {
      uint32_t v = Load<uint32_t>(value);
      // The upper half is the high mask and the lower half the low mask: 0x00010002 passes high 1
      // and low 2.
      return set_.SetGpio(v >> 16, v & 0xFFFF);
    }
    case kPropPendingDelay: pendingDelay_ = Load<int32_t>(value) != 0; return 0;
  }
  return 0;
}

}  // namespace tuners
