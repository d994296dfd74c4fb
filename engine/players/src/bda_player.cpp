// The BDA players: time-shift through the stream buffer's sink and source graphs and the switch
// between one graph and two; the network tuner that the engine's tuner object placed in the
// graph joined to the capture filter, the transport-information filter on the demultiplexer's
// section pin, and the BDA-only player's time-shift through the ring filter when the system has
// no stream buffer to offer.
#include "players/bda_player.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "dshow/sbe/sbe.h"
#include "dshow/base.h"
#include "dshow/sbe/store.h"
#include "dshow/transport_info.h"
#include "graph/dshow_helper.h"
#include "graph/ks_informer.h"
#include "players/factory.h"
#include "graph/trace.h"
#include "ts_player_ids.h"
#include "win/clock.h"

namespace players {
namespace {

bool Creatable(const CLSID& clsid) {
  ComPtr<IBaseFilter> f;
  return SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, f)) && f;
}

}  // namespace

graph::FilterRecord NetworkTunerRecord(const graph::AdapterRecord& adapter) {
  graph::FilterRecord tuner{};
  const int n = std::clamp(adapter.filterCount, 0, graph::kMaxAdapterFilters);
  for (int i = 0; i < n; ++i)
    if (adapter.filters[i].type == graph::kFilterBdaTuner) tuner = adapter.filters[i];
  tuner.devicePath[sizeof tuner.devicePath - 1] = 0;
  tuner.friendlyName[sizeof tuner.friendlyName - 1] = 0;
  return tuner;
}

ComPtr<IBaseFilter> FindNetworkTunerFilter(IGraphBuilder* graph, const graph::AdapterRecord& adapter) {
  const graph::FilterRecord tuner = NetworkTunerRecord(adapter);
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

bool StreamBufferAvailable() { return Creatable(CLSID_StreamBufferSink) && Creatable(CLSID_StreamBufferSource); }

// ---- CBdaPlayer ----

CBdaPlayer::CBdaPlayer(int32_t dependent, int32_t adapter) : CTsStreamPlayer(adapter, dependent) {
  folder_ = "C:\\TimeShift";
  for (size_t i = 0; i < demuxPinNames_.size(); ++i) demuxPinNames_[i] = std::to_string(i + 1);
}

CBdaPlayer::~CBdaPlayer() {
  StopEventThread();
  std::lock_guard g(lock_);
  StopGraph();  // nothing streams into the sink while it is removed
  ReleaseBdaFilters();
}

int32_t CBdaPlayer::SetInfo(uint32_t id, void* value) {
  if (!value) return CTsStreamPlayer::SetInfo(id, value);
  if (id == 0xA0000219) {
    std::lock_guard g(lock_);
    std::memcpy(adapterRecord_, value, sizeof adapterRecord_);
    haveAdapterRecord_ = true;
  }
  if (id == kPropProgramNumber) {
    // Another programme: a tune request selects it on the carrier, the tuner settles, its
    // streams are mapped; while the stream buffer plays it plays the new one from its start.
    const uint32_t v = *static_cast<const uint32_t*>(value);
    bool change = false, tuned = false;
    {
      std::lock_guard g(lock_);
      change = v && (v & 0xFFFF) != program_;
      tuned = change && TuneProgram(v & 0xFFFF);
    }
    if (tuned) win::clock().sleep_ms(1000);
    std::lock_guard g(lock_);
    const int32_t r = CTsStreamPlayer::SetInfo(id, value);
    if (change && sbActive_) sbe_.ResetTimeShift();
    return r;
  }
  if ((id & 0xFFFFFF00u) != 0xA0000F00u) return CTsStreamPlayer::SetInfo(id, value);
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
    case kTsFolder: {
      // A bounded copy of the caller's text (260 bytes with its end).
      const auto* text = static_cast<const char*>(value);
      const std::string previous = folder_;
      folder_.assign(text, strnlen(text, 259));
      SetTimeShiftConfig(previous);
      return error_;
    }
    case kTsSeconds:
      seconds_ = *static_cast<int32_t*>(value);
      SetTimeShiftConfig(folder_);
      return error_;
    case kTsRestart:
      // After a change of RF channel (the value is the new physical channel, kept for the ATSC
      // tune requests): the stream buffer plays the new channel from its start, the ring
      // starts again.
      lastPhysical_ = *static_cast<int32_t*>(value);
      if (sbActive_) {
        sbe_.ResetTimeShift();
        return error_;
      }
      if (!filterMode_ || !timeShiftOn_ || !rendered_) return error_;
      StopGraph();
      win::clock().sleep_ms(100);
      RunGraph();
      return 0;
    default: return CTsStreamPlayer::SetInfo(id, value);
  }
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
  ReleaseSourceGraphFilters();
  ReleaseSinkGraphFilters();
  RemoveFilter(transportInfo_);
  ReleaseTuningInterfaces();
  bdaTuner_.reset();
  sbeRadio_ = false;
}

bool CBdaPlayer::AddTransportInfo() {
  if (!graph_ || !demux_) return false;
  graph::CDShowHelper h(graph_.get());
  // Kept on its pin while the graphs change around it.
  if (transportInfo_ && (h.IsPinConnected(transportInfo_.get(), "Input", PINDIR_INPUT) ||
                         h.IsPinConnected(transportInfo_.get(), "IB Input", PINDIR_INPUT)))
    return true;
  if (!transportInfo_ &&
      (FAILED(CoCreateInstance(CLSID_TransportInformationFilter, nullptr, CLSCTX_INPROC_SERVER, transportInfo_)) ||
       !transportInfo_ || FAILED(graph_->AddFilter(transportInfo_.get(), kTransportInformationName)))) {
    transportInfo_.reset();
    return false;
  }
  // The sections pin the demultiplexer offers behind a network provider (name into the first
  // slot); where it offers none, one of our own, mapped to nothing (the players read their
  // tables through their own readers).
  if (!FindDemuxPin(MEDIATYPE_MPEG2_SECTIONS, 0, transportInfo_.get())) {
    CMediaType sections(&MEDIATYPE_MPEG2_SECTIONS);
    graph::CDShowHelper::CreateDemuxOutputPin(demux_.get(), &sections, "tif");
    demuxPinNames_[0] = "tif";
  }
  const char* pin = demuxPinNames_[0].c_str();
  return h.Connect(demux_.get(), pin, transportInfo_.get(), "Input", 0) ||
         h.Connect(demux_.get(), pin, transportInfo_.get(), "IB Input", 0);
}

// The video and audio pins feeding the sink, found by type (names into the second and third
// slots); outside the time-shift layout our own "Video Out" and "Audio Out".
bool CBdaPlayer::FindSinkGraphPins() {
  if (!timeShiftLayout_) return true;
  return FindDemuxPin(MEDIATYPE_Video, 1) && FindDemuxPin(MEDIATYPE_Audio, 2);
}

int32_t CBdaPlayer::Render4SinkGraph() {
  std::lock_guard g(lock_);
  if (!graph_ || !demux_) return 0;
  // The buffer goes to the player's folder or is not built: never unnoticed to a default one.
  if (!CStreamBufferTimeShift::SetDirectory(ResolveTimeShiftFolder(folder_))) return 0;
  CStreamBufferTimeShift::SetDuration(seconds_);
  const auto key = CStreamBufferTimeShift::SettingsKey();
  graph::CDShowHelper h(graph_.get());
  auto add = [&](const CLSID& clsid, const char16_t* name, ComPtr<IBaseFilter>& f) {
    return SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, f)) && f && SUCCEEDED(graph_->AddFilter(f.get(), name));
  };
  ComPtr<IStreamBufferInitialize> init;
  ComPtr<IStreamBufferSink> sink;
  const bool ok = add(CLSID_StreamBufferSink, u"StreamBufferSink", sink_) &&
                  add(CLSID_VideoAnalyzer, u"MPEG-2 Video Stream Analyzer", analyzer_) && AddTransportInfo() &&
                  FindSinkGraphPins() && h.Connect(demux_.get(), VideoPinName(), analyzer_.get(), "in", 0) &&
                  h.Connect(analyzer_.get(), "out", sink_.get(), "DVR In - 1", 0) &&
                  h.Connect(demux_.get(), AudioPinName(), sink_.get(), "DVR In - 2", 0) &&
                  SUCCEEDED(sink_->QueryInterface(IID_IStreamBufferInitialize, init.put_void())) &&
                  key.IsOpen() && SUCCEEDED(init->SetHKEY(key.Handle())) &&
                  SUCCEEDED(sink_->QueryInterface(IID_IStreamBufferSink, sink.put_void())) &&
                  SUCCEEDED(sink->LockProfile(u"TimeShift.dat"));
  if (!ok) ReleaseSinkGraphFilters();
  return ok ? 1 : 0;
}

int32_t CBdaPlayer::Render4SourceGraph() {
  std::lock_guard g(lock_);
  if (!sink_) return 0;
  if (!graph::CDShowHelper::CreateFilterGraph(sourceGraph_.put())) return 0;
  ComPtr<IStreamBufferSource> source;
  bool ok = SUCCEEDED(CoCreateInstance(CLSID_StreamBufferSource, nullptr, CLSCTX_INPROC_SERVER, sbSource_)) && sbSource_ &&
            SUCCEEDED(sourceGraph_->AddFilter(sbSource_.get(), u"StreamBufferSource")) &&
            SUCCEEDED(sbSource_->QueryInterface(IID_IStreamBufferSource, source.put_void())) &&
            SUCCEEDED(source->SetStreamSink(sink_.get()));
  if (ok) {
    // The decoder and renderer routines build on the player's graph: the source graph stands
    // in for it meanwhile.
    std::swap(graph_, sourceGraph_);
    graph::CDShowHelper h(graph_.get());
    if (!subIndex_)
      ok = AddAudioDecoder() && AddAudioRenderer() &&
           h.Connect(sbSource_.get(), "DVR Out - 1", audioDecoder_.get(), "XForm In", 0) &&
           h.Connect(audioDecoder_.get(), "XForm Out", audioRenderer_.get(), "Audio Input pin (rendered)", 0);
    decoderIndex_ = requestedDecoder_;
    rendererFlag_ = requestedRenderer_;
    dxva_ = requestedDxva_;
    ok = ok && AddVideoDecoder() && h.Connect(sbSource_.get(), "DVR Out - 2", videoDecoder_.get(), decoderIn_.c_str(), 0) &&
         AddVideoRenderer() && h.Connect(videoDecoder_.get(), decoderOut_.c_str(), videoRenderer_.get(), rendererIn_.c_str(), 0);
    std::swap(graph_, sourceGraph_);
  }
  if (!ok) {
    ReleaseSourceGraphFilters();
    return 0;
  }
  sbe_.Attach(sbSource_.get(), sourceGraph_.get());
  sbe_.Clear();
  // As for the ring, a buffer of at least a minute.
  sbe_.SetPauseSeconds(std::max(seconds_, 60));
  sbe_.SetMute([this](bool on) { SetAudioMute(on ? 1 : 0); });
  return 1;
}

void CBdaPlayer::EnableDvrmsRecord(bool on) {
  std::lock_guard g(lock_);
  if (dvrRecorder_) {
    dvrRecorder_->Stop(0);
    dvrRecorder_.reset();
    graph::DebugPrint("%s : dvr-ms recording Stop\n", name_);
  }
  if (!on) return;
  auto sink = sink_ ? sink_.as<IStreamBufferSink>() : ComPtr<IStreamBufferSink>();
  if (!sink || !recordBlock_.name[0]) return;
  const std::string name(recordBlock_.name, strnlen(recordBlock_.name, sizeof recordBlock_.name));
  const std::u16string wide = dshow::ToUtf16(name);
  ComPtr<IUnknown> recorder;
  if (FAILED(sink->CreateRecorder(wide.c_str(), 0, recorder.put())) || !recorder) return;
  auto control = recorder.as<IStreamBufferRecordControl>();
  REFERENCE_TIME start = 0;
  if (!control || FAILED(control->Start(&start))) return;
  dvrRecorder_ = control;
  graph::DebugPrint("%s : dvr-ms recording start\n", name_);
}

void CBdaPlayer::ReleaseSinkGraphFilters() {
  // A recording through the sink ends with it.
  if (dvrRecorder_) {
    dvrRecorder_->Stop(0);
    dvrRecorder_.reset();
  }
  RemoveFilter(sink_);
  RemoveFilter(analyzer_);
}

void CBdaPlayer::ReleaseSourceGraphFilters() {
  sbe_.Attach(nullptr, nullptr);
  sbActive_ = false;
  if (!sourceGraph_) return;
  if (auto mc = sourceGraph_.as<IMediaControl>()) mc->Stop();
  for (ComPtr<IBaseFilter>* f : {&videoRenderer_, &overlayMixer_, &videoDecoder_, &audioRenderer_, &audioDecoder_, &sbSource_}) {
    if (*f) sourceGraph_->RemoveFilter(f->get());
    f->reset();
  }
  sourceGraph_.reset();
}

// The stream-buffer graphs on the main graph's demultiplexer and, with preview, the source
// graph; a stream buffer that cannot be had or built leaves the main graph as it was.
bool CBdaPlayer::StartStreamBuffer() {
  std::lock_guard g(lock_);
  if (!StreamBufferAvailable()) return false;
  if (!Render4SinkGraph()) return false;
  if (preview_ && !Render4SourceGraph()) {
    ReleaseSinkGraphFilters();
    return false;
  }
  // The sink stamps samples from the main graph's clock: the audio renderer that gave it may
  // have gone to the source graph, so the graph chooses again.
  graph_->SetDefaultSyncSource();
  sbActive_ = true;
  return true;
}

bool CBdaPlayer::RebuildStreamBuffer(const std::function<void()>& between) {
  std::lock_guard g(lock_);
  const bool wasRunning = GraphState() == kGraphRunning;
  StopGraph();
  ReleaseSourceGraphFilters();
  ReleaseSinkGraphFilters();
  if (between) between();
  const bool ok = StartStreamBuffer();
  if (wasRunning) RunGraph();
  if (ok && wasRunning) {
    // The sink takes the stream before the source begins to play it.
    win::clock().sleep_ms(500);
    sbe_.RunSourceGraph();
  }
  return ok;
}

bool CBdaPlayer::VideoTypeChanged(uint32_t type, uint16_t video, uint16_t audio) {
  std::lock_guard g(lock_);
  if (!sbActive_) return false;
  videoEsSubtype_ = type;
  const bool ok = RebuildStreamBuffer([&] {
    SetDemuxVideoType(false);
    ChangeAvPids(video, audio);
  });
  // Without the buffer, sound, recording and the scrambled-PID search go on.
  if (!ok) Report("The video decoder for the new stream type could not be connected.");
  else PostNotifyMessage(kEvVideoStreamType, LPARAM(type));
  return true;
}

int32_t CBdaPlayer::ConnectAudio4SbeRadioCh() {
  std::lock_guard g(lock_);
  if (!sbActive_ || !graph_ || !demux_) return 0;
  const bool wasRunning = GraphState() == kGraphRunning;
  // Nothing plays from the buffer meanwhile: its source graph and the sink go, and the sound
  // is decoded on the main graph straight from the demultiplexer.
  ReleaseSourceGraphFilters();
  StopGraph();
  ReleaseSinkGraphFilters();
  sbeRadio_ = true;
  audioOnly_ = 1;
  // A second picture has no sound.
  if (!subIndex_ && preview_ && !ComposeAudioPart()) return 0;
  graph_->SetDefaultSyncSource();
  if (wasRunning) RunGraph();
  if (audioMode_ != 9) graph::CDShowHelper(graph_.get()).SetVolume(muted_ ? 0 : volumeLevel_);
  return 1;
}

int32_t CBdaPlayer::DisconnectAudio4SbeRadioCh() {
  std::lock_guard g(lock_);
  if (!sbeRadio_) return -1;
  if (!graph_ || !demux_) return 0;
  sbeRadio_ = false;
  const bool wasRunning = GraphState() == kGraphRunning;
  StopGraph();
  RemoveFilter(audioRenderer_);
  RemoveFilter(audioDecoder_);
  // The video pin takes the returning programme's type before the sink's input is typed.
  SetDemuxVideoType(false);
  const bool ok = StartStreamBuffer();
  if (wasRunning) RunGraph();
  if (!ok) {
    Report("The stream buffer could not be built again for the programme with video.");
    return 0;
  }
  sbe_.ResetTimeShift();
  if (wasRunning) {
    // The sink takes the stream before the source begins to play it.
    win::clock().sleep_ms(500);
    sbe_.RunSourceGraph();
  }
  return 1;
}

int32_t CBdaPlayer::SetTimeShiftConfig(const std::string& previousFolder) {
  std::lock_guard g(lock_);
  if (!sbActive_ || !rendered_) return 1;
  const bool ok = RebuildStreamBuffer([&] {
    // Only the buffer's own files of the folder it leaves.
    if (previousFolder != folder_) dshow::sbe::DeleteBackingFiles(ResolveTimeShiftFolder(previousFolder));
  });
  if (!ok) {
    StopGraph();
    DeleteFilters();
    ReleaseBdaFilters();
    rendered_ = 0;
    error_ = kBdaPreviewFailed;
    return 0;
  }
  PostNotifyMessage(kEvProgramNumber, LPARAM(program_));
  return 1;
}

int32_t CBdaPlayer::FinishRender() {
  std::lock_guard g(lock_);
  rendered_ = 1;
  rate_ = 1000;
  tsRate_ = 1000;
  SetPreviewParams();
  SetFindEncPidInfo(true);
  StartEventThread();
  audioOnly_ = 0;
  sbeRadio_ = false;
  error_ = errNone;
  return error_;
}

int32_t CBdaPlayer::PrepareGraph() {
  std::lock_guard g(lock_);
  if (!graph_) graph::CDShowHelper::CreateFilterGraph(graph_.put());
  if (!graph_) return kBdaNoGraph;
  if (!source_) {
    source_ = ComPtr<IBaseFilter>::attach(MakeTsSource(adapter_));
    if (!source_) return kBdaNoCaptureFilter;
  }
  return 0;
}

int32_t CBdaPlayer::Render() {
  StopEventThread();
  std::unique_lock g(lock_);
  if (const int32_t e = PrepareGraph()) return error_ = e;
  // Without time-shift the transport-stream player's graph serves as it is.
  if (!timeShiftOn_) {
    g.unlock();
    return CTsStreamPlayer::Render();
  }
  AddToGraph(source_.get());
  // The network provider and the board's tuner before the chain; the tune request selects
  // the channel last tuned.
  if (!Render4Bda() || !BuildStreamGraph(source_.get())) {
    DeleteFilters();
    ReleaseBdaFilters();
    return error_ = kBdaNoGraph;
  }
  if (!StartStreamBuffer()) {
    DeleteFilters();
    ReleaseBdaFilters();
    return error_ = kBdaPreviewFailed;
  }
  return FinishRender();
}

int32_t CBdaPlayer::Run() {
  // The ring filter takes its folder, length and state while the graph is stopped; a
  // recording turns its time-shift off.
  {
    std::lock_guard g(lock_);
    if (!rendered_) return error_ = errDecoderRenderingFailed;
    if (filterMode_ && (recordFile_ || recordDvhs_)) timeShiftOn_ = false;
  }
  const int32_t r = CTsStreamPlayer::Run();
  std::lock_guard g(lock_);
  if (sbActive_ && sourceGraph_) {
    // The sink takes the stream before the source begins to play it.
    win::clock().sleep_ms(500);
    sbe_.RunSourceGraph();
  }
  return r;
}

int32_t CBdaPlayer::Pause() {
  {
    std::lock_guard g(lock_);
    if (sbActive_) {
      if (recordFile_ || recordDvhs_) return 0;
      return error_ = sbe_.Pause();
    }
  }
  return CTsStreamPlayer::Pause();
}

int32_t CBdaPlayer::GetPlaybackRate(int32_t* rate) {
  std::lock_guard g(lock_);
  if (!sbActive_) return CTsStreamPlayer::GetPlaybackRate(rate);
  if (rate) *rate = sbe_.Rate();
  return 0;
}

int32_t CBdaPlayer::SetPlaybackRate(int32_t rate) {
  std::lock_guard g(lock_);
  if (sbActive_) sbe_.SetPlaybackRate(rate);
  return error_;
}

int32_t CBdaPlayer::GetPositionInfo(uint32_t id, void* value) {
  std::unique_lock g(lock_);
  if (!sbActive_) {
    g.unlock();
    return CTsStreamPlayer::GetPositionInfo(id, value);
  }
  if (!value) return errParam;
  auto* v = static_cast<int32_t*>(value);
  switch (id) {
    case kPosStreamLength: sbe_.GetTimeShiftLength(v); break;
    case kPosStreamPosition: {
      // Behind live, never before the buffer's start nor ahead of live: playback between the
      // live margin and the backing-off point would read as ahead of live.
      sbe_.GetPosition(v);
      *v = std::min(std::max(*v, -sbe_.BufferedMs()), 0);
      break;
    }
    case kPosAbsStartPosition: *v = sbe_.EarliestMs(); break;
    case kPosAbsEndPosition: *v = sbe_.LatestMs(); break;
    case kPosAbsStreamPosition: sbe_.GetAbsPosition(v); break;
    default: g.unlock(); return CTsStreamPlayer::GetPositionInfo(id, value);
  }
  return error_;
}

int32_t CBdaPlayer::SetPositionInfo(uint32_t id, void* value) {
  std::unique_lock g(lock_);
  if (!sbActive_) {
    g.unlock();
    return CTsStreamPlayer::SetPositionInfo(id, value);
  }
  if (!value) return errParam;
  const int32_t v = *static_cast<int32_t*>(value);
  if (id == kPosStreamPosition) sbe_.SetPosition(v);
  else if (id == kPosAbsStreamPosition) sbe_.SetAbsPosition(v);
  return error_;
}

int32_t CBdaPlayer::Stop() {
  {
    std::lock_guard g(lock_);
    ReleaseSourceGraphFilters();
    ReleaseSinkGraphFilters();
  }
  const int32_t r = CTsStreamPlayer::Stop();
  std::lock_guard g(lock_);
  ReleaseBdaFilters();
  return r;
}

int32_t CBdaPlayer::SetTimeShiftOn() {
  std::lock_guard g(lock_);
  if (!rendered_) return 0;
  const int32_t state = GraphState();
  if (recordFile_ || recordDvhs_ || state == kGraphStopped || state == kGraphUnknown) return 1;
  auto fail = [&] {
    StopGraph();
    ReleaseSourceGraphFilters();
    ReleaseSinkGraphFilters();
    DeleteFilters();
    ReleaseBdaFilters();
    rendered_ = 0;
    error_ = kBdaPreviewFailed;
    return 0;
  };
  if (!filterMode_) {
    if (!timeShiftOn_ && sbeRadio_) {
      // Off while a radio programme's sound plays around the buffer: it stays on the main
      // graph, which gets its picture part back for the programmes with video.
      sbeRadio_ = false;
      ReleaseTuningInterfaces();
      StopGraph();
      RemoveFilter(audioRenderer_);
      RemoveFilter(audioDecoder_);
      if (preview_ && !Render4Preview()) return fail();
      graph_->SetDefaultSyncSource();
      RunGraph();
      return 1;
    }
    if (timeShiftOn_ == sbActive_) return 1;
    StopGraph();
    if (sbActive_) {
      // Off: the picture and sound return to the main graph, the tuning interfaces go.
      ReleaseSourceGraphFilters();
      ReleaseSinkGraphFilters();
      ReleaseTuningInterfaces();
      if (preview_ && !Render4Preview()) return fail();
      graph_->SetDefaultSyncSource();  // the audio renderer drives the graph again
      RunGraph();
      PostNotifyMessage(kEvProgramNumber, LPARAM(program_));
      return 1;
    }
    // On: the main graph's picture and sound make way for the stream buffer's graphs.
    for (ComPtr<IBaseFilter>* f : {&videoRenderer_, &overlayMixer_, &videoDecoder_, &audioRenderer_, &audioDecoder_})
      RemoveFilter(*f);
    if (!Render4Bda()) return fail();
    if (StartStreamBuffer()) {
      RunGraph();
      win::clock().sleep_ms(500);
      sbe_.RunSourceGraph();
      PostNotifyMessage(kEvProgramNumber, LPARAM(program_));
      return 1;
    }
    if (!FallBackToRing()) return fail();
    if (preview_ && !Render4Preview()) return fail();
  }
  // The ring filter: its settings reach it while the graph is stopped.
  StopGraph();
  win::clock().sleep_ms(100);
  ApplyTimeShiftSettings();
  RunGraph();
  return 1;
}

// ---- CBdaOnlyPlayer ----

CBdaOnlyPlayer::CBdaOnlyPlayer(int32_t dependent, int32_t adapter) : CBdaPlayer(dependent, adapter) {
  timeShiftLayout_ = true;
}

CBdaOnlyPlayer::~CBdaOnlyPlayer() = default;

int32_t CBdaOnlyPlayer::Render() {
  StopEventThread();
  std::unique_lock g(lock_);
  if (const int32_t e = PrepareGraph()) return error_ = e;
  AddToGraph(source_.get());
  auto chainFailed = [&] {
    DeleteFilters();
    ReleaseBdaFilters();
    return error_ = kBdaTunerChainFailed;
  };
  if (!FindNetworkTuner()) return chainFailed();
  graph::CDShowHelper h(graph_.get());
  if (!JoinNetworkTuner(h, bdaTuner_.get(), source_.get())) return chainFailed();
  // The provider the engine's tuner object placed before the tuner takes the player's tune
  // requests too.
  if (FAILED(LoadNetworkProvider())) graph::DebugPrint("CBdaOnlyPlayer: no network provider for tune requests\n");
  // The core chain: tee, time-shift ring, demultiplexer, PSI parser and recorders.
  if (!BuildStreamGraph(source_.get())) return chainFailed();
  error_ = errNone;
  if (timeShiftOn_ && !filterMode_ && !StartStreamBuffer()) FallBackToRing();
  // The ring filter passes the stream through while time-shift is off; its settings reach it
  // when the graph runs.
  rendered_ = sbActive_ ? 1 : Render4BdaPreview();
  if (!rendered_) {
    ReleaseBdaFilters();
    return error_ = kBdaPreviewFailed;
  }
  return FinishRender();
}

int32_t CBdaOnlyPlayer::Render4BdaPreview() {
  std::lock_guard g(lock_);
  if (!graph_ || !source_ || !demux_) {
    error_ = kBdaPreviewFailed;
    return 0;
  }
  if (!AddTransportInfo()) {
    DeleteFilters();
    return 0;
  }
  if (!preview_) return 1;
  // Picture (with the software fallback once, posted to the viewer unless this is a second
  // picture) and, for the first picture only, sound.
  return Render4Preview();
}

bool CBdaOnlyPlayer::FallBackToRing() {
  filterMode_ = true;
  graph::DebugPrint("CBdaOnlyPlayer: no stream buffer, time-shift through the ring filter\n");
  return true;
}

void RegisterBdaPlayers() {
  // The engine asks for the stream-buffer player only for a first instance.
  SetPlayerMaker(PlayerClass::BdaPlayer, [](const PlayerArgs& a) -> CPlayer* { return new CBdaPlayer(0, a.dependent); });
  SetPlayerMaker(PlayerClass::BdaOnlyPlayer,
                 [](const PlayerArgs& a) -> CPlayer* { return new CBdaOnlyPlayer(a.dependent, a.dependent); });
}

}  // namespace players
