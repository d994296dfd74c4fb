// The BDA players' tuning by tune request: the system's tuning space of the TV format, the
// network provider (the one that feeds the board's network tuner already, else one of the
// player's own), ATSC and DVB-T requests that select a service on the carrier the tuner is on,
// and the network tuner joined between provider and capture filter.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "dshow/guids.h"
#include "graph/dshow_helper.h"
#include "graph/ks_informer.h"
#include "graph/trace.h"
#include "players/bda_player.h"

namespace players {
namespace {

// The first filter of the graph that offers the provider's control.
ComPtr<IBaseFilter> FindProvider(IGraphBuilder* graph) {
  ComPtr<IEnumFilters> filters;
  if (!graph || FAILED(graph->EnumFilters(filters.put())) || !filters) return {};
  for (;;) {
    IBaseFilter* f = nullptr;
    ULONG got = 0;
    if (filters->Next(1, &f, &got) != S_OK || !f) return {};
    auto filter = ComPtr<IBaseFilter>::attach(f);
    if (filter.as<ITuner>()) return filter;
  }
}

bool PinConnected(graph::CDShowHelper& h, IBaseFilter* filter, int direction) {
  IPin* pin = nullptr;
  if (!h.GetPin(filter, direction, 0, &pin) || !pin) return false;
  IPin* peer = nullptr;
  const bool connected = SUCCEEDED(pin->ConnectedTo(&peer)) && peer;
  if (peer) peer->Release();
  pin->Release();
  return connected;
}

}  // namespace

HRESULT CBdaPlayer::LoadTuningSpace() {
  std::lock_guard g(lock_);
  tuningSpaceIndex_ = tvFormat_ == 17 ? 7 : 3;
  tuningSpace_ = bda::SystemTuningSpaces().Item(tuningSpaceIndex_);
  return tuningSpace_ ? S_OK : E_FAIL;
}

HRESULT CBdaPlayer::LoadNetworkProvider() {
  std::lock_guard g(lock_);
  if (provider_ && tunerControl_) return S_OK;
  if (!graph_) return E_FAIL;
  if (!tuningSpace_ && FAILED(LoadTuningSpace())) return E_FAIL;
  // One provider tunes the board: the one already in the graph serves the player too.
  provider_ = FindProvider(graph_.get());
  ownProvider_ = !provider_;
  if (ownProvider_) {
    const auto clsid = guid_from_string(tuningSpace_->NetworkType());
    ComPtr<IBaseFilter> p;
    if (!clsid || FAILED(CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, p)) || !p ||
        FAILED(graph_->AddFilter(p.get(), u"Network Provider"))) {
      ownProvider_ = false;
      return E_FAIL;
    }
    provider_ = p;
  }
  tunerControl_ = provider_.as<ITuner>();
  if (!tunerControl_) {
    ReleaseTuningInterfaces();
    return E_FAIL;
  }
  if (ownProvider_) tunerControl_->put_TuningSpace(tuningSpace_);
  return S_OK;
}

bool CBdaPlayer::TunedCarrier(bda::Locator* carrier) {
  std::lock_guard g(lock_);
  // What the provider last sent the tuner (the engine's tuner object tunes through it). The
  // tuner filter's committed values are not asked: on boards tuned another way they may name
  // a carrier tuned long before.
  bda::TuneRequest last;
  if (!tunerControl_ || tunerControl_->get_TuneRequest(&last) != S_OK || !last.locator ||
      last.locator->carrierFrequency <= 0)
    return false;
  *carrier = *last.locator;
  return true;
}

HRESULT CBdaPlayer::CreateAtscTuneRequest(LONG physical, LONG major, LONG minor, bda::TuneRequest* out) {
  if (!out) return E_POINTER;
  std::lock_guard g(lock_);
  if (!tuningSpace_) return E_FAIL;
  if (tuningSpace_->Kind() != bda::NetworkKind::Atsc) return E_NOINTERFACE;
  auto request = tuningSpace_->CreateTuneRequest();
  request->majorChannel = major;
  request->minorChannel = minor;
  auto locator = tuningSpace_->CreateLocator();
  // A physical channel names its own carrier (the provider finds its frequency); without one
  // the request stays on the carrier the tuner is on. The carrier of another physical channel
  // is never taken along: the request would tune the old channel.
  bda::Locator carrier;
  if (TunedCarrier(&carrier) && (physical <= 0 || carrier.physicalChannel == physical)) *locator = carrier;
  locator->physicalChannel = physical;
  request->locator = locator;
  *out = *request;
  return S_OK;
}

HRESULT CBdaPlayer::CreateDvbTuneRequest(LONG onid, LONG tsid, LONG sid, bda::TuneRequest* out) {
  if (!out) return E_POINTER;
  std::lock_guard g(lock_);
  if (!tuningSpace_) return E_FAIL;
  if (tuningSpace_->Kind() != bda::NetworkKind::DvbT) return E_NOINTERFACE;
  bda::Locator carrier;
  if (!TunedCarrier(&carrier)) return E_FAIL;
  auto request = tuningSpace_->CreateTuneRequest();
  request->networkId = onid;
  request->streamId = tsid;
  request->serviceId = sid;
  auto locator = tuningSpace_->CreateLocator();
  locator->carrierFrequency = carrier.carrierFrequency;
  locator->bandwidth = carrier.bandwidth;
  locator->modulation = carrier.modulation;
  request->locator = locator;
  *out = *request;
  return S_OK;
}

HRESULT CBdaPlayer::ChangeAtscProgram(LONG physical, LONG major, LONG minor) {
  std::lock_guard g(lock_);
  lastPhysical_ = physical;
  lastMajor_ = major;
  lastMinor_ = minor;
  if (!provider_ || !tunerControl_) return E_FAIL;
  bda::TuneRequest request;
  HRESULT hr = CreateAtscTuneRequest(physical, major, minor, &request);
  return FAILED(hr) ? hr : tunerControl_->put_TuneRequest(request);
}

HRESULT CBdaPlayer::ChangeDvbtProgram(LONG onid, LONG tsid, LONG sid) {
  std::lock_guard g(lock_);
  lastOnid_ = onid;
  lastTsid_ = tsid;
  lastSid_ = sid;
  if (!provider_ || !tunerControl_) return E_FAIL;
  bda::TuneRequest request;
  HRESULT hr = CreateDvbTuneRequest(onid, tsid, sid, &request);
  return FAILED(hr) ? hr : tunerControl_->put_TuneRequest(request);
}

bool CBdaPlayer::TuneProgram(uint32_t program) {
  std::lock_guard g(lock_);
  if (!tunerControl_) return false;
  // The channel table as the viewer reads it: the kept one, else the one the tables give now.
  auto table = std::make_unique<vantra::psi::VirtualChannelBlock>(channels_);
  if (!table->count && !GetVirtualChannelInfo(table.get())) *table = {};
  HRESULT hr = E_FAIL;
  if (tvFormat_ == 17) {
    if (!table->count) {
      graph::DebugPrint("CBdaPlayer::SetProgramNumber(%u): no service table yet, the last tune request stays\n", program);
      return false;
    }
    hr = ChangeDvbtProgram(table->original_network_id, table->transport_stream_id, LONG(program));
  } else {
    const vantra::psi::VirtualChannelEntry* entry = nullptr;
    for (uint32_t i = 0; i < std::min<uint32_t>(table->count, 100); ++i)
      if (table->entries[i].program_number == program) entry = &table->entries[i];
    // Without an entry the table gives no major and minor channel: the last request stays.
    if (!entry) {
      graph::DebugPrint("CBdaPlayer::SetProgramNumber(%u): not in the channel table, the last tune request stays\n",
                        program);
      return false;
    }
    hr = ChangeAtscProgram(lastPhysical_, entry->major, entry->minor);
  }
  if (FAILED(hr)) graph::DebugPrint("CBdaPlayer::SetProgramNumber(%u): tune request failed (0x%x)\n", program, unsigned(hr));
  return SUCCEEDED(hr);
}

int32_t CBdaPlayer::Render4Bda() {
  std::lock_guard g(lock_);
  if (!graph_ || !source_) return 0;
  if (FAILED(LoadNetworkProvider())) return 0;
  graph::CDShowHelper h(graph_.get());
  // The board's network tuner: the one in the graph, else the adapter's added. An adapter
  // that names none has a capture filter that delivers the stream by itself.
  if (!bdaTuner_ && !FindNetworkTuner() && haveAdapterRecord_) {
    graph::AdapterRecord record;
    std::memcpy(&record, adapterRecord_, sizeof record);
    const graph::FilterRecord tuner = NetworkTunerRecord(record);
    if (tuner.devicePath[0] || tuner.friendlyName[0]) {
      IBaseFilter* f = nullptr;
      const int added = tuner.devicePath[0]
                            ? h.AddKsFilter2(KSCATEGORY_BDA_NETWORK_TUNER, tuner.devicePath, &f, 1, 0)
                            : h.AddKsFilter(KSCATEGORY_BDA_NETWORK_TUNER, tuner.friendlyName, &f, 1, 0);
      if (!added || !f) {
        if (f) f->Release();
        return 0;
      }
      bdaTuner_ = ComPtr<IBaseFilter>::attach(f);
      ownTuner_ = true;
    }
  }
  if (bdaTuner_) {
    const bool antenna = PinConnected(h, bdaTuner_.get(), PINDIR_INPUT) ||
                         h.Connect(provider_.get(), "Antenna Out", bdaTuner_.get(), "Input0", 0) ||
                         h.ConnectByIndex(provider_.get(), 0, bdaTuner_.get(), 0);
    if (!antenna || (!PinConnected(h, bdaTuner_.get(), PINDIR_OUTPUT) && !JoinNetworkTuner(h, bdaTuner_.get(), source_.get()))) {
      error_ = 2;
      return 0;
    }
  }
  // A request the provider or the tuner refuses does not stop the graph being built.
  bda::TuneRequest request;
  const uint32_t program = presetProgram_ != 65535 ? presetProgram_ : program_;
  // Before the first service table the stream's ids are not known yet (-1, not set).
  const bool table = channels_.count != 0;
  HRESULT hr = tvFormat_ == 17 ? CreateDvbTuneRequest(table ? LONG(channels_.original_network_id) : -1,
                                                      table ? LONG(channels_.transport_stream_id) : -1,
                                                      LONG(program & 0xFFFF), &request)
                               : CreateAtscTuneRequest(lastPhysical_, lastMajor_, lastMinor_, &request);
  if (SUCCEEDED(hr)) hr = tunerControl_->put_TuneRequest(request);
  if (FAILED(hr)) graph::DebugPrint("CBdaPlayer::Render4Bda: tune request not taken (0x%x)\n", unsigned(hr));
  return 1;
}

void CBdaPlayer::ReleaseTuningInterfaces() {
  std::lock_guard g(lock_);
  tunerControl_.reset();
  tuningSpace_.reset();
  // The engine's tuner object keeps its own provider and tuner in the graph.
  if (ownProvider_) RemoveFilter(provider_);
  if (ownTuner_) RemoveFilter(bdaTuner_);
  provider_.reset();
  ownProvider_ = ownTuner_ = false;
}

}  // namespace players
