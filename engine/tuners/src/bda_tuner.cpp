/*
 * Tunes digital broadcasts by connecting a BDA network provider to the tuner filter and sending it
 * tune requests. The country decides between ATSC and DVB-T, which fixes the tuning space, the
 * provider and the shape of each request, so crossing that border rebuilds the provider side of
 * the graph. A channel number is turned into kHz and MHz by the channel table, and SubmitRequest
 * puts them in a locator. Signal statistics and modulation bypass the provider and go to the
 * tuner's kernel object. Locked methods call one another, so lock_ must be re-entrant.
 */
#include "tuners/bda_tuner.h"

#include <cstring>

#include "value_io.h"

#include "dshow/guids.h"
#include "graph/dshow_helper.h"
#include "graph/trace.h"
#include "ks/proxy.h"
#include "tuners/analog_tuner.h"

namespace tuners {
CBdaTuner::CBdaTuner(IGraphBuilder* graph, const char* friendlyName, const char* devicePath, int showErrors)
    : graph_(graph) {
  std::lock_guard l(lock_);
  // atsc_ has to be settled before Render4Bda, which picks the tuning space and the request kind
  // by it.
  atsc_ = IsNorthAmericanCountry(country_);
  bandwidth_ = atsc_ ? 6 : 7;
  space_.SetCountryCode(country_);
  graph::CDShowHelper helper(graph);
  IBaseFilter* f = nullptr;
  int found = devicePath && *devicePath
                  ? helper.AddKsFilter2(KSCATEGORY_BDA_NETWORK_TUNER, devicePath, &f, 1, showErrors)
                  : helper.AddKsFilter(KSCATEGORY_BDA_NETWORK_TUNER, friendlyName ? friendlyName : "", &f, 0,
                                       showErrors);
  if (!found || !f) {
    if (f) f->Release();
    lastError_ = 7;
    return;
  }
  tuner_ = ComPtr<IBaseFilter>::attach(f);
  tuner_->QueryInterface(iid_of<IKsPropertySet>, props_.put_void());
  set_.Attach(props_.get());
  // A failed build keeps the tuner filter, so statistics and the property set can still be reached
  // through it.
  if (!Render4Bda() && showErrors) graph::ErrorMessageBox("Couln't create the BDA Tuner");
}

CBdaTuner::~CBdaTuner() {
  std::lock_guard l(lock_);
  itf_ = nullptr;
  space0_.reset();
  set_.Attach(nullptr);
}

// Returns the filter's kernel handle for topology calls, or null without a filter or its IKsObject
// interface; callers treat null as no statistics.
HANDLE CBdaTuner::TunerHandle() const {
  if (!tuner_) return nullptr;
  ComPtr<IKsObject> o;
  tuner_->QueryInterface(iid_of<IKsObject>, o.put_void());
  return o ? o->KsGetObjectHandle() : nullptr;
}

// Picks the system tuning space whose unique name is exactly ATSC or DVB-T. Here 0 means success,
// the reverse of the two methods below, which return 1 for success and 0 for failure.
int32_t CBdaTuner::LoadTuningSpace() {
  bda::SystemTuningSpaces spaces;
  const char* want = atsc_ ? "ATSC" : "DVB-T";
  for (LONG i = 1; i < spaces.Count(); ++i) {
    auto s = spaces.Item(i);
    if (s && s->UniqueName() == want) {
      space0_ = s;
      return 0;
    }
  }
  return int32_t(E_FAIL);
}

int32_t CBdaTuner::LoadNetworkProvider() {
  // A tuning space already loaded is reused without checking its kind, so whoever changes atsc_
  // must reset space0_ first.
  if (!space0_ && LoadTuningSpace() != 0) return 0;
  // The tuning space's network type is a GUID string, and that GUID is the class of the provider
  // to create.
  auto clsid = guid_from_string(space0_->NetworkType());
  if (!clsid) return 0;
  ComPtr<IBaseFilter> p;
  if (FAILED(bda::CreateNetworkProvider(*clsid, p.put())) || FAILED(graph_->AddFilter(p.get(), u"Network Provider"))) {
    lastError_ = 13;
    return 0;
  }
  // Stored once the filter is in the graph, so a non-null provider_ is one that SetCountry can
  // remove from it.
  provider_ = p;
  return 1;
}

// Builds the provider side: provider, its ITuner interface, then a direct connection from its
// antenna pin to the tuner's input pin. It needs tuner_ and atsc_ set, and returns 1 on success.
int32_t CBdaTuner::Render4Bda() {
  if (!LoadNetworkProvider()) return 0;
  if (FAILED(provider_->QueryInterface(iid_of<ITuner>, itf_.put_void()))) return 0;
  ComPtr<IPin> out, in;
  provider_->FindPin(u"Antenna Out", out.put());
  tuner_->FindPin(u"Input0", in.put());
  if (!out || !in || FAILED(graph_->ConnectDirect(out.get(), in.get(), nullptr))) {
    lastError_ = kErrorProviderNotConnected;
    return 0;
  }
  // A first request carrying nothing but the network kind goes in before the tuning space; real
  // frequencies follow from SubmitRequest.
  bda::TuneRequest empty;
  empty.kind = atsc_ ? bda::NetworkKind::Atsc : bda::NetworkKind::DvbT;
  itf_->put_TuneRequest(empty);
  itf_->put_TuningSpace(space0_);
  return 1;
}

// Puts the carrier in kHz into a new locator and submits it. mhz matters for DVB-T alone and minor
// for ATSC alone. After Park, or when no provider could be loaded, the result is E_NOINTERFACE.
HRESULT CBdaTuner::SubmitRequest(LONG khz, LONG mhz, LONG minor) {
  if (!itf_ || !space0_) return E_NOINTERFACE;
  auto request = space0_->CreateTuneRequest();
  auto locator = space0_->CreateLocator();
  locator->carrierFrequency = khz;
  if (atsc_) {
    // In the sections-and-tables mode the request names no channel at all: the tables read
    // from the stream tell the programmes.
    request->majorChannel = -1;
    request->minorChannel = players::SectionsAndTablesFlag() ? -1 : minor;
    locator->symbolRate = 6;
    locator->physicalChannel = -1;
  } else {
    // The DVB-T locator carries the table's frequency and bandwidth, so the request tunes.
    locator->bandwidth = mhz;
  }
  request->locator = locator;
  HRESULT hr = itf_->put_TuneRequest(*request);
  if (FAILED(hr)) graph::DebugPrint("CBdaTuner: tune request at %ld kHz failed\n", long(khz));
  lastTune_ = hr;
  return hr;
}

int32_t CBdaTuner::GetLastError() {
  std::lock_guard l(lock_);
  return lastError_;
}

// Parking here releases the provider, tuner and interfaces instead of tuning elsewhere. Channels
// with a table frequency are refused afterwards, and a change of standard returns 13 because
// tuner_ is gone. set_ is detached before props_, which it borrows.
int32_t CBdaTuner::Park() {
  std::lock_guard l(lock_);
  itf_ = nullptr;
  space0_.reset();
  provider_ = nullptr;
  tuner_ = nullptr;
  set_.Attach(nullptr);
  props_ = nullptr;
  return 0;
}

int32_t CBdaTuner::GetChannel(int32_t* channel) {
  std::lock_guard l(lock_);
  Store(channel, channel_);
  return 0;
}

// Returns 256 when the table has no frequency for the channel, which includes negative numbers,
// and kRefused above 140 or for a failed request. Except above 140, the channel is remembered even
// if nothing was tuned.
int32_t CBdaTuner::SetChannel(int32_t channel) {
  std::lock_guard l(lock_);
  if (channel > 140) return kRefused;
  channel_ = channel;
  const int32_t khz = space_.Frequency(channel);
  // Kept beyond this call: SetFrequencyInKhz, which has no table entry to ask, reuses this
  // bandwidth.
  bandwidth_ = space_.Bandwidth(channel);
  if (khz < 1) {
    frequencyKhz_ = 0;
    return 256;
  }
  HRESULT hr = SubmitRequest(khz, bandwidth_, minor_);
  frequencyKhz_ = khz;
  if (itf_ && space0_) itf_->put_TuningSpace(space0_);
  // Runs after a refused request too, and with lock_ held, so the routine must not wait for
  // another thread that needs this tuner.
  if (callback_ && callbackEnabled_) callback_(callbackContext_);
  return FAILED(hr) ? kRefused : 0;
}

int32_t CBdaTuner::GetSignalType(int32_t* type) {
  std::lock_guard l(lock_);
  Store(type, signalType_);
  return 0;
}

int32_t CBdaTuner::SetSignalType(int32_t type) {
  std::lock_guard l(lock_);
  // The air flag must precede SetCountryCode, which is what reloads the table by it. The
  // modulation between them does not depend on the table. Nothing is retuned until the next
  // channel or frequency call.
  space_.SetAirFlag(type);
  SetDtvModulation(type == 1 ? 4 : 3);
  space_.SetCountryCode(country_);
  signalType_ = type;
  return 0;
}

int32_t CBdaTuner::GetCountry(int32_t* country) {
  std::lock_guard l(lock_);
  Store(country, country_);
  return 0;
}

// The table is replaced for each new country, but the graph is rebuilt just when the standard
// changes: 1 to 52 keeps the provider, 1 to 61 replaces it. On failure 13 is returned with the new
// country and table already in force.
int32_t CBdaTuner::SetCountry(int32_t country) {
  std::lock_guard l(lock_);
  if (country == country_) return 0;
  space_.SetCountryCode(country);
  country_ = country;
  const bool atsc = IsNorthAmericanCountry(country);
  if (atsc == atsc_) return 0;
  // The provider leaves the graph before its reference is dropped. space0_ is reset as well, or
  // LoadNetworkProvider would build the old standard again.
  if (provider_) graph_->RemoveFilter(provider_.get());
  provider_ = nullptr;
  itf_ = nullptr;
  space0_.reset();
  atsc_ = atsc;
  if (!tuner_ || !Render4Bda()) {
    lastError_ = 13;
    return 13;
  }
  return 0;
}

// Reads quality and lock from the tuner node of the driver's topology. If the handle, the node or
// the statistics are missing it still returns 0 and writes nothing, so callers must preset both
// variables.
int32_t CBdaTuner::GetSignalStrength(int32_t* first, int32_t* second) {
  std::lock_guard l(lock_);
  HANDLE h = TunerHandle();
  if (!h) return 0;
  bda::Topology topo(h);
  LONG node = topo.TunerNode();
  bda::SignalStatistics s;
  if (node < 0 || FAILED(topo.Statistics(ULONG(node), &s))) return 0;
  if (first) *first = s.quality;
  // The engine reads the second value as the digital lock: it is the statistics' locked flag.
  if (second) *second = s.locked ? 1 : 0;
  return 0;
}

int32_t CBdaTuner::GetFrequencyInKhz(int32_t* khz) {
  std::lock_guard l(lock_);
  if (atsc_ && space0_) Store(khz, int32_t(space0_->CreateLocator()->carrierFrequency));
  return 0;
}

int32_t CBdaTuner::SetFrequencyInKhz(int32_t khz) {
  std::lock_guard l(lock_);
  HRESULT hr = SubmitRequest(khz, bandwidth_, -1);  // a bare frequency names no channel
  if (itf_ && space0_) itf_->put_TuningSpace(space0_);
  return FAILED(hr) ? kRefused : 0;
}

int32_t CBdaTuner::IsChannelLocked(int32_t channel, int32_t* reading) {
  std::lock_guard l(lock_);
  int32_t first = 0, second = 0;
  // A channel the table has no frequency for (or a refused request) tunes nothing: the
  // statistics would still show the previous channel's lock.
  if (SetChannel(channel) == 0) GetSignalStrength(&first, &second);
  // Lock goes in the upper 16 bits and quality in the lower: quality 80 with lock gives 65616. A
  // refused tune reads 0.
  Store(reading, second * 65536 + first);
  return 0;
}

int32_t CBdaTuner::GetChannelRange(int32_t* minimum, int32_t* maximum) {
  std::lock_guard l(lock_);
  Store(minimum, space_.Table().lowest);
  Store(maximum, space_.Table().highest);
  return 0;
}

int32_t CBdaTuner::SetTuneCallback(players::TuneCallback routine, void* context) {
  std::lock_guard l(lock_);
  callback_ = routine;
  callbackContext_ = context;
  return 0;
}

int32_t CBdaTuner::SetDtvModulation(int32_t code) {
  std::lock_guard l(lock_);
  // A code missing from the list falls back to 8VSB. A type equal to the last one is not sent
  // again.
  bda::ModulationType type = bda::BDA_MOD_8VSB;
  for (const auto& m : kBdaModulations)
    if (m.code == code) {
      type = m.type;
      break;
    }
  if (type == lastModulation_) return 0;
  // In the sections-and-tables mode the modulation is only remembered.
  HANDLE h = players::SectionsAndTablesFlag() ? nullptr : TunerHandle();
  if (h) bda::Topology(h).PutModulation(type);
  lastModulation_ = type;
  return 0;
}

// Returns the list's code for the driver's modulation and 1 for unknown. Without a filter or
// property set, kNoFilter (15) comes back in the code's place.
int32_t CBdaTuner::GetDtvModulation() {
  std::lock_guard l(lock_);
  if (!tuner_ || !props_) return kNoFilter;
  std::vector<uint8_t> record(kModulationRecord, 0);
  DWORD returned = 0;
  HRESULT hr = props_->Get(KSPROPSETID_OskaTunerCustom, kItemModulation, record.data() + kRecordHeader,
                           DWORD(record.size() - kRecordHeader), record.data(), DWORD(record.size()), &returned);
  // A filter that does not serve the item reports "unknown", never a zero taken as data.
  if (FAILED(hr) || returned < 4) return 1;
  LONG type;
  // The answer is read from the start of the record, not from behind the 24-byte header where the
  // payload went out.
  std::memcpy(&type, record.data(), 4);
  for (const auto& m : kBdaModulations)
    if (m.type == type) return m.code;
  return 1;
}

int32_t CBdaTuner::GetInfo(uint32_t id, void* value) {
  std::lock_guard l(lock_);
  switch (id) {
    case kPropSignalType: Store(value, signalType_); break;
    case kPropDtvModulation: Store(value, GetDtvModulation()); break;
    case kPropSignalHigh: Store(value, signalHigh_); break;
    case kPropSignalStrength: {
      int32_t first = 0, second = 0;
      GetSignalStrength(&first, &second);
      // Saved for kPropSignalHigh, which returns this value without a new reading; strength
      // therefore has to be queried first.
      signalHigh_ = second;
      Store(value, first);
      break;
    }
    // Hz of the last SetChannel, so 177500 kHz reads 177500000. SetFrequencyInKhz does not update
    // it.
    case kPropFrequency: Store(value, uint32_t(frequencyKhz_) * 1000u); break;
  }
  return 0;
}

int32_t CBdaTuner::SetInfo(uint32_t id, void* value) {
  std::lock_guard l(lock_);
  if (id == kPropSignalType) return SetSignalType(Load<int32_t>(value));
  // Just stored: the minor channel goes out with the next SetChannel, and for ATSC alone. Other
  // ids are ignored with a result of 0.
  if (id == kPropAtscMinor) minor_ = Load<int32_t>(value);
  return 0;
}

}  // namespace tuners
