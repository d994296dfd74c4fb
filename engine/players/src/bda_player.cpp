// The BDA players: the network tuner that the engine's tuner object placed in the graph joined
// to the capture filter, the transport-information filter on the demultiplexer's section pin,
// and the BDA-only player's time-shift through the ring filter when the system has no stream
// buffer to offer.
#include "players/bda_player.h"

#include <algorithm>
#include <cstring>

#include "dshow/transport_info.h"
#include "graph/dshow_helper.h"
#include "graph/ks_informer.h"
#include "players/factory.h"
#include "graph/trace.h"
#include "ts_player_ids.h"
#include "win/clock.h"

namespace players {
namespace {

inline constexpr CLSID kClsidStreamBufferSink = guid("2DB47AE5-CF39-43C2-B4D6-0CD8D90946F4");
inline constexpr CLSID kClsidStreamBufferSource = guid("C9F5FE02-F851-4EB5-99EE-AD602AF1E619");

bool Creatable(const CLSID& clsid) {
  ComPtr<IBaseFilter> f;
  return SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, f)) && f;
}

}  // namespace

ComPtr<IBaseFilter> FindNetworkTunerFilter(IGraphBuilder* graph, const graph::AdapterRecord& adapter) {
  graph::FilterRecord tuner{};
  const int n = std::clamp(adapter.filterCount, 0, graph::kMaxAdapterFilters);
  for (int i = 0; i < n; ++i)
    if (adapter.filters[i].type == graph::kFilterBdaTuner) tuner = adapter.filters[i];
  tuner.devicePath[sizeof tuner.devicePath - 1] = 0;
  tuner.friendlyName[sizeof tuner.friendlyName - 1] = 0;
  IBaseFilter* found = nullptr;
  if (!graph || (!tuner.devicePath[0] && !tuner.friendlyName[0])) return {};
  if (!graph::CDShowHelper::FindFilterByExactName(graph, tuner.devicePath, tuner.friendlyName, &found) || !found)
    return {};
  return ComPtr<IBaseFilter>::attach(found);
}

bool JoinNetworkTuner(graph::CDShowHelper& helper, IBaseFilter* tuner, IBaseFilter* capture) {
  return helper.Connect(tuner, "MPEG2 Transport", capture, "MPEG2 Transport", 0) ||
         helper.ConnectByIndex(tuner, 0, capture, 0);
}

bool StreamBufferAvailable() { return Creatable(kClsidStreamBufferSink) && Creatable(kClsidStreamBufferSource); }

// ---- CBdaPlayer ----

CBdaPlayer::CBdaPlayer(int32_t dependent, int32_t adapter) : CTsStreamPlayer(adapter, dependent) {
  folder_ = "C:\\TimeShift";
}

CBdaPlayer::~CBdaPlayer() {
  StopEventThread();
  std::lock_guard g(lock_);
  ReleaseBdaFilters();
}

int32_t CBdaPlayer::SetInfo(uint32_t id, void* value) {
  if (id == 0xA0000219 && value) {
    std::lock_guard g(lock_);
    std::memcpy(adapterRecord_, value, sizeof adapterRecord_);
    haveAdapterRecord_ = true;
  }
  return CTsStreamPlayer::SetInfo(id, value);
}

int32_t CBdaPlayer::GetInfo(uint32_t id, void* value) {
  if ((id & 0xFFFFFF00u) != 0xA0000F00u) return CTsStreamPlayer::GetInfo(id, value);
  if (!value) return errParam;
  std::lock_guard g(lock_);
  auto* v = static_cast<int32_t*>(value);
  if (id == kTsBufferSize) *v = bufferSize_;
  else if (id == kTsOn) *v = timeShiftOn_ ? 1 : 0;
  else if (id == kTsSeconds) *v = seconds_;
  return error_;
}

bool CBdaPlayer::FindNetworkTuner() {
  std::lock_guard g(lock_);
  bdaTuner_.reset();
  if (!haveAdapterRecord_ || !graph_) return false;
  graph::AdapterRecord record;
  std::memcpy(&record, adapterRecord_, sizeof record);
  bdaTuner_ = FindNetworkTunerFilter(graph_.get(), record);
  return static_cast<bool>(bdaTuner_);
}

// The tuner belongs to the engine's tuner object and stays in the graph; only our reference goes.
void CBdaPlayer::ReleaseBdaFilters() {
  RemoveFilter(transportInfo_);
  bdaTuner_.reset();
}

// ---- CBdaOnlyPlayer ----

CBdaOnlyPlayer::CBdaOnlyPlayer(int32_t dependent, int32_t adapter) : CBdaPlayer(dependent, adapter) {
  timeShiftLayout_ = true;
}

CBdaOnlyPlayer::~CBdaOnlyPlayer() = default;

int32_t CBdaOnlyPlayer::Render() {
  StopEventThread();
  std::unique_lock g(lock_);
  if (!graph_) graph::CDShowHelper::CreateFilterGraph(graph_.put());
  if (!graph_) return error_ = kBdaNoGraph;
  if (!source_) {
    source_ = ComPtr<IBaseFilter>::attach(MakeTsSource(adapter_));
    if (!source_) return error_ = kBdaNoCaptureFilter;
  }
  AddToGraph(source_.get());
  auto chainFailed = [&] {
    DeleteFilters();
    ReleaseBdaFilters();
    return error_ = kBdaTunerChainFailed;
  };
  if (!FindNetworkTuner()) return chainFailed();
  graph::CDShowHelper h(graph_.get());
  if (!JoinNetworkTuner(h, bdaTuner_.get(), source_.get())) return chainFailed();
  // The core chain: tee, time-shift ring, demultiplexer, PSI parser and recorders.
  if (!BuildStreamGraph(source_.get())) return chainFailed();
  error_ = errNone;
  if (timeShiftOn_ && !filterMode_ && !StreamBufferAvailable()) UseTimeShiftFilter();
  rendered_ = Render4BdaPreview();
  if (!rendered_) {
    ReleaseBdaFilters();
    return error_ = kBdaPreviewFailed;
  }
  // The ring filter passes the stream through while time-shift is off; its settings reach it
  // when the graph runs.
  rate_ = 1000;
  tsRate_ = 1000;
  SetPreviewParams();
  SetFindEncPidInfo(true);
  StartEventThread();
  audioOnly_ = 0;
  error_ = errNone;
  return error_;
}

int32_t CBdaOnlyPlayer::Render4BdaPreview() {
  std::lock_guard g(lock_);
  if (!graph_ || !source_ || !demux_) {
    error_ = kBdaPreviewFailed;
    return 0;
  }
  graph::CDShowHelper h(graph_.get());
  if (!transportInfo_ &&
      (FAILED(CoCreateInstance(CLSID_TransportInformationFilter, nullptr, CLSCTX_INPROC_SERVER, transportInfo_)) ||
       !transportInfo_ || FAILED(graph_->AddFilter(transportInfo_.get(), kTransportInformationName)))) {
    transportInfo_.reset();
    DeleteFilters();
    return 0;
  }
  // Our demultiplexer offers no section pin of its own: the transport-information filter gets
  // one, mapped to nothing (the players read their tables through their own readers).
  CMediaType sections(&MEDIATYPE_MPEG2_SECTIONS);
  graph::CDShowHelper::CreateDemuxOutputPin(demux_.get(), &sections, "tif");
  if (!h.Connect(demux_.get(), "tif", transportInfo_.get(), "Input", 0) &&
      !h.Connect(demux_.get(), "tif", transportInfo_.get(), "IB Input", 0)) {
    DeleteFilters();
    return 0;
  }
  if (!preview_) return 1;
  // Picture (with the software fallback once, posted to the viewer unless this is a second
  // picture) and, for the first picture only, sound.
  return Render4Preview();
}

void CBdaOnlyPlayer::UseTimeShiftFilter() {
  filterMode_ = true;
  graph::DebugPrint("CBdaOnlyPlayer: no stream buffer, time-shift through the ring filter\n");
}

int32_t CBdaOnlyPlayer::Run() {
  // The ring filter takes its folder, length and state while the graph is stopped; a
  // recording turns time-shift off.
  {
    std::lock_guard g(lock_);
    if (!rendered_) return error_ = errDecoderRenderingFailed;
    if (recordFile_ || recordDvhs_) timeShiftOn_ = false;
  }
  return CTsStreamPlayer::Run();
}

int32_t CBdaOnlyPlayer::Stop() {
  const int32_t r = CTsStreamPlayer::Stop();
  std::lock_guard g(lock_);
  ReleaseBdaFilters();
  return r;
}

int32_t CBdaOnlyPlayer::SetTimeShiftOn() {
  std::lock_guard g(lock_);
  if (!rendered_) return 0;
  const int32_t state = GraphState();
  if (recordFile_ || recordDvhs_ || state == kGraphStopped || state == kGraphUnknown) return 1;
  if (timeShiftOn_ && !filterMode_ && !StreamBufferAvailable()) UseTimeShiftFilter();
  StopGraph();
  win::clock().sleep_ms(100);
  ApplyTimeShiftSettings();
  RunGraph();
  return 1;
}

int32_t CBdaOnlyPlayer::SetInfo(uint32_t id, void* value) {
  if ((id & 0xFFFFFF00u) != 0xA0000F00u) return CBdaPlayer::SetInfo(id, value);
  if (!value) return errParam;
  std::lock_guard g(lock_);
  switch (id) {
    case kTsOn: {
      const bool on = *static_cast<int32_t*>(value) != 0;
      timeShiftLayout_ = on;
      if (on != timeShiftOn_) {
        timeShiftOn_ = on;
        SetTimeShiftOn();
      }
      return error_;
    }
    case kTsRestart:
      // The ring starts again (after a programme change) only in filter mode with time-shift on.
      if (!filterMode_ || !timeShiftOn_ || !rendered_) return error_;
      StopGraph();
      win::clock().sleep_ms(100);
      RunGraph();
      return 0;
    default: return CBdaPlayer::SetInfo(id, value);
  }
}

void RegisterBdaPlayers() {
  SetPlayerMaker(PlayerClass::BdaOnlyPlayer,
                 [](const PlayerArgs& a) -> CPlayer* { return new CBdaOnlyPlayer(a.dependent, a.dependent); });
}

}  // namespace players
