/*
 * Drives a TV tuner through kernel-streaming property requests. Setting a channel turns the number
 * into a picture carrier using the North American plan for the connected input, cable or antenna,
 * and sends it to the driver as an exact tune. If the driver reports the PLL strategy, a loop of
 * fine steps then follows its reported offset. Country, input, input type and mode shape later
 * requests, so they must be in place before a channel is set. That state is shared between callers
 * under one lock, held for the whole of a tune.
 */
#include "ks/tvtuner.h"

#include <cstring>

#include "ks/user.h"
#include "win/clock.h"

namespace ks::proxy {
namespace {

// Stamps the tuner property header on the record and passes the same record as input and output.
// Selector fields such as Mode must be filled in before the call, and a GET overwrites the record
// with the driver's answer.
template <class T>
HRESULT TunerProperty(HANDLE filter, ULONG id, ULONG flags, T* record) {
  record->Property = KSPROPERTY{KSPROPSETID_Tuner, id, flags};
  ULONG returned = 0;
  return KsSynchronousDeviceControl(filter, IOCTL_KS_PROPERTY, record, sizeof *record, record, sizeof *record,
                                    &returned);
}

}  // namespace

// Returns the picture carrier, or 0 when the channel is not in the chosen plan; callers treat 0 as
// an invalid channel. Channel 2 gives 55250 kHz, so 55,250,000 Hz. Cable channel 14 gives 121250
// kHz plus 12,500 Hz, so 121,262,500 Hz. Channels 14 to 69 differ between cable and antenna, so
// the flag must match the input.
ULONG NorthAmericaCarrierHz(LONG ch, bool cable) {
  ULONG khz = 0;
  if (ch >= 2 && ch <= 4) khz = 55250 + 6000 * ULONG(ch - 2);
  else if (ch == 5 || ch == 6) khz = 77250 + 6000 * ULONG(ch - 5);
  else if (ch >= 7 && ch <= 13) khz = 175250 + 6000 * ULONG(ch - 7);
  else if (!cable && ch >= 14 && ch <= 69) khz = 471250 + 6000 * ULONG(ch - 14);
  else if (cable && ch == 1) khz = 73250;
  else if (cable && ch >= 14 && ch <= 22) khz = 121250 + 6000 * ULONG(ch - 14);
  else if (cable && ch >= 23 && ch <= 94) khz = 217250 + 6000 * ULONG(ch - 23);
  else if (cable && ch >= 95 && ch <= 99) khz = 91250 + 6000 * ULONG(ch - 95);
  else if (cable && ch >= 100 && ch <= 158) khz = 649250 + 6000 * ULONG(ch - 100);
  ULONG hz = khz * 1000;
  // The standard cable plan moves carriers in the aeronautical bands off the 6 MHz raster.
  if (cable && ((ch >= 14 && ch <= 16) || (ch >= 25 && ch <= 41) || (ch >= 43 && ch <= 53))) hz += 12500;
  // Cable channel 98 is 91250 + 3 * 6000 = 109250 kHz, moved to 109,275,000 Hz.
  if (cable && (ch == 42 || ch == 98 || ch == 99)) hz += 25000;
  return hz;
}

// Any other code makes put_Channel and ChannelMinMax return E_FAIL, because NorthAmericaCarrierHz
// is the one table here.
bool TvTunerCountryHasTable(LONG country) { return country == 1 || country == 2 || country == 52 || country == 82; }

HRESULT CTvTunerSide::ModeCaps(KSPROPERTY_TUNER_MODE_CAPS_S* caps) {
  // Zeroed first so that a field the driver leaves alone reads as 0; Mode then selects which
  // mode's capabilities are asked for.
  std::memset(caps, 0, sizeof *caps);
  caps->Mode = ULONG(mode_);
  return TunerProperty(filter_, KSPROPERTY_TUNER_MODE_CAPS, KSPROPERTY_TYPE_GET, caps);
}

// Expects lock_ to be held and channel_ to hold the new channel already, since both the channel
// and the country travel with the frequency. The attempt is counted even when it fails, but
// frequency_ moves only on success, so LastFrequency names the last frequency the driver accepted.
HRESULT CTvTunerSide::SetFrequency(ULONG hz, ULONG flags) {
  KSPROPERTY_TUNER_FREQUENCY_S f{};
  f.Frequency = hz;
  f.LastFrequency = frequency_;
  f.TuningFlags = flags;
  f.Channel = ULONG(channel_);
  f.Country = ULONG(country_);
  ++frequencyCalls_;
  HRESULT hr = TunerProperty(filter_, KSPROPERTY_TUNER_FREQUENCY, KSPROPERTY_TYPE_SET, &f);
  if (SUCCEEDED(hr)) frequency_ = hz;
  return hr;
}

HRESULT CTvTunerSide::Status(KSPROPERTY_TUNER_STATUS_S* status) {
  std::memset(status, 0, sizeof *status);
  return TunerProperty(filter_, KSPROPERTY_TUNER_STATUS, KSPROPERTY_TYPE_GET, status);
}

HRESULT CTvTunerSide::put_Channel(LONG channel, LONG, LONG) {
  std::lock_guard l(lock_);
  if (!TvTunerCountryHasTable(country_)) return E_FAIL;
  const bool cable = inputType_[input_ & 7] == TunerInputCable;
  const ULONG carrier = NorthAmericaCarrierHz(channel, cable);
  if (!carrier) return E_INVALIDARG;
  KSPROPERTY_TUNER_MODE_CAPS_S caps;
  // Without capabilities the channel can still be tuned: this strategy makes the function return
  // right after the exact tune.
  if (FAILED(ModeCaps(&caps))) caps.Strategy = KS_TUNER_STRATEGY_DRIVER_TUNES;
  channel_ = channel;
  HRESULT hr = SetFrequency(carrier, KS_TUNER_TUNING_EXACT);
  // A granularity of 0 would make every fine step a retune to the same frequency, so it ends here
  // as well.
  if (FAILED(hr) || caps.Strategy != KS_TUNER_STRATEGY_PLL || !caps.TuningGranularity) return hr;
  // PLL strategy: follow the driver's offset a granularity step at a time, never further than
  // kMaxFineSteps steps from the carrier.
  const LONG step = LONG(caps.TuningGranularity);
  LONG offset = 0;
  for (int i = 0; i < kMaxFineSteps; ++i) {
    // The wait comes before each status read so that the offset belongs to the frequency just set.
    // lock_ stays held, so other callers wait too.
    if (caps.SettlingTime) win::clock().sleep_ms(caps.SettlingTime);
    KSPROPERTY_TUNER_STATUS_S st;
    if (FAILED(Status(&st)) || st.Busy) break;
    LONG pll = LONG(st.PLLOffset);
    if (pll == 0) break;
    // Only the sign of the offset counts. With a carrier of 55,250,000 and a step of 62,500, a
    // positive reading retunes to 55,312,500, and a second one to 55,375,000.
    LONG next = offset + (pll > 0 ? 1 : -1);
    if (next > kMaxFineSteps || next < -kMaxFineSteps) break;
    offset = next;
    if (FAILED(SetFrequency(ULONG(LONG(carrier) + offset * step), KS_TUNER_TUNING_FINE))) break;
  }
  // Leaving the loop early is still success, because the exact tune has already been accepted.
  return S_OK;
}

HRESULT CTvTunerSide::get_Channel(LONG* channel, LONG* video, LONG* audio) {
  if (!channel) return E_POINTER;
  std::lock_guard l(lock_);
  *channel = channel_;
  if (video) *video = -1;
  if (audio) *audio = -1;
  return S_OK;
}

HRESULT CTvTunerSide::ChannelMinMax(LONG* minimum, LONG* maximum) {
  if (!minimum || !maximum) return E_POINTER;
  std::lock_guard l(lock_);
  if (!TvTunerCountryHasTable(country_)) return E_FAIL;
  // The limits reported below match the ranges NorthAmericaCarrierHz accepts for the same input
  // type.
  const bool cable = inputType_[input_ & 7] == TunerInputCable;
  *minimum = cable ? 1 : 2;
  *maximum = cable ? 158 : 69;
  return S_OK;
}

HRESULT CTvTunerSide::put_CountryCode(LONG country) {
  std::lock_guard l(lock_);
  // Stored unchecked and without retuning; an unsupported code is refused later, when a channel or
  // its range is asked for.
  country_ = country;
  return S_OK;
}

HRESULT CTvTunerSide::get_CountryCode(LONG* country) {
  if (!country) return E_POINTER;
  std::lock_guard l(lock_);
  *country = country_;
  return S_OK;
}

HRESULT CTvTunerSide::put_TuningSpace(LONG space) {
  std::lock_guard l(lock_);
  space_ = space;
  return S_OK;
}

HRESULT CTvTunerSide::get_TuningSpace(LONG* space) {
  if (!space) return E_POINTER;
  std::lock_guard l(lock_);
  *space = space_;
  return S_OK;
}

HRESULT CTvTunerSide::SignalPresent(LONG* strength) {
  if (!strength) return E_POINTER;
  std::lock_guard l(lock_);
  KSPROPERTY_TUNER_STATUS_S st;
  HRESULT hr = Status(&st);
  // On failure the caller's value is left untouched, which is why AutoTune starts from 0.
  if (FAILED(hr)) return hr;
  *strength = LONG(st.SignalStrength);
  return S_OK;
}

HRESULT CTvTunerSide::put_Mode(LONG mode) {
  std::lock_guard l(lock_);
  KSPROPERTY_TUNER_MODE_S m{};
  m.Mode = ULONG(mode);
  HRESULT hr = TunerProperty(filter_, KSPROPERTY_TUNER_MODE, KSPROPERTY_TYPE_SET, &m);
  if (SUCCEEDED(hr)) mode_ = mode;
  return hr;
}

HRESULT CTvTunerSide::get_Mode(LONG* mode) {
  if (!mode) return E_POINTER;
  std::lock_guard l(lock_);
  KSPROPERTY_TUNER_MODE_S m{};
  // A driver that cannot report its mode is answered for with the last mode it accepted.
  HRESULT hr = TunerProperty(filter_, KSPROPERTY_TUNER_MODE, KSPROPERTY_TYPE_GET, &m);
  *mode = SUCCEEDED(hr) ? LONG(m.Mode) : mode_;
  return S_OK;
}

HRESULT CTvTunerSide::GetAvailableModes(LONG* modes) {
  if (!modes) return E_POINTER;
  KSPROPERTY_TUNER_CAPS_S c{};
  HRESULT hr = TunerProperty(filter_, KSPROPERTY_TUNER_CAPS, KSPROPERTY_TYPE_GET, &c);
  *modes = SUCCEEDED(hr) ? LONG(c.ModesSupported) : 0;
  return hr;
}

HRESULT CTvTunerSide::get_AvailableTVFormats(LONG* standards) {
  if (!standards) return E_POINTER;
  std::lock_guard l(lock_);
  KSPROPERTY_TUNER_MODE_CAPS_S caps;
  HRESULT hr = ModeCaps(&caps);
  *standards = SUCCEEDED(hr) ? LONG(caps.StandardsSupported) : 0;
  return hr;
}

HRESULT CTvTunerSide::get_TVFormat(LONG* standard) { return get_AvailableTVFormats(standard); }

HRESULT CTvTunerSide::AutoTune(LONG channel, LONG* found) {
  HRESULT hr = put_Channel(channel, -1, -1);
  LONG s = 0;
  // Both calls take lock_ themselves, so it must not be held here. The result reports the tuning
  // alone; a failed strength read leaves 0 in the found value.
  if (SUCCEEDED(hr)) SignalPresent(&s);
  if (found) *found = s;
  return hr;
}

HRESULT CTvTunerSide::get_NumInputConnections(LONG* count) {
  if (!count) return E_POINTER;
  std::lock_guard l(lock_);
  KSPROPERTY_TUNER_MODE_CAPS_S caps;
  HRESULT hr = ModeCaps(&caps);
  *count = SUCCEEDED(hr) ? LONG(caps.NumberOfInputs) : 0;
  return hr;
}

HRESULT CTvTunerSide::put_InputType(LONG index, LONG type) {
  if (index < 0 || index >= 8 || (type != TunerInputCable && type != TunerInputAntenna)) return E_INVALIDARG;
  std::lock_guard l(lock_);
  inputType_[index] = type;
  return S_OK;
}

HRESULT CTvTunerSide::get_InputType(LONG index, LONG* type) {
  if (!type) return E_POINTER;
  if (index < 0 || index >= 8) return E_INVALIDARG;
  std::lock_guard l(lock_);
  *type = inputType_[index];
  return S_OK;
}

HRESULT CTvTunerSide::put_ConnectInput(LONG index) {
  if (index < 0 || index >= 8) return E_INVALIDARG;
  std::lock_guard l(lock_);
  KSPROPERTY_TUNER_INPUT_S in{};
  in.InputIndex = ULONG(index);
  HRESULT hr = TunerProperty(filter_, KSPROPERTY_TUNER_INPUT, KSPROPERTY_TYPE_SET, &in);
  // Recorded only once the driver has switched. The new input's type picks the channel plan at the
  // next put_Channel; nothing is retuned here.
  if (SUCCEEDED(hr)) input_ = index;
  return hr;
}

HRESULT CTvTunerSide::get_ConnectInput(LONG* index) {
  if (!index) return E_POINTER;
  std::lock_guard l(lock_);
  *index = input_;
  return S_OK;
}

HRESULT CTvTunerSide::get_VideoFrequency(LONG* hz) {
  if (!hz) return E_POINTER;
  std::lock_guard l(lock_);
  *hz = LONG(frequency_);
  return S_OK;
}

HRESULT CTvTunerSide::get_AudioFrequency(LONG* hz) {
  if (!hz) return E_POINTER;
  std::lock_guard l(lock_);
  *hz = frequency_ ? LONG(frequency_ + 4500000) : 0;  // the sound carrier of the 6 MHz plans
  return S_OK;
}

}  // namespace ks::proxy
