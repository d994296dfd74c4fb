// The transport-stream player's object and graph: the stream half (source, tee, time-shift
// ring, demultiplexer, PSI parser, recorders, teletext and subtitle decoders), the run, pause
// and stop cycle, teardown, and the player-interface slots that are not PSI or events.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "graph/dshow_helper.h"
#include "picture_controls.h"
#include "players/ts_player.h"
#include "graph_member.h"
#include "ts_player_ids.h"
#include "psi/psi_client.h"
#include "pump/stream_ring.h"
#include "psiparser/tablesift2.h"
#include "dvhs/ts2dvhs.h"
#include "tsdump/oskadump.h"
#include "win/seams.h"
#include "win/window.h"

namespace players {
namespace {

std::mutex g_sourceMutex;
TsSourceMaker g_sourceMaker;

}  // namespace

void SetTsSourceMaker(TsSourceMaker maker) {
  std::lock_guard g(g_sourceMutex);
  g_sourceMaker = std::move(maker);
}

IBaseFilter* MakeTsSource(int32_t adapter) {
  TsSourceMaker maker;
  {
    std::lock_guard g(g_sourceMutex);
    maker = g_sourceMaker;
  }
  return maker ? maker(adapter) : nullptr;
}

CTsPlayer::CTsPlayer(int32_t adapter, int32_t subIndex)
    : ownerThread_(std::this_thread::get_id()), adapter_(adapter), subIndex_(subIndex) {
  rendererFlag_ = requestedRenderer_ = subIndex;
  for (HANDLE& e : events_) e = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  graph::CDShowHelper::CreateFilterGraph(graph_.put());
  atscCrcs_.assign(4096, 0);
  Restore2DefaultPsi();
}

CTsPlayer::~CTsPlayer() {
  StopEventThread();
  ReturnDisplaySetting();  // the monitor's own rate back, at the latest now
  callback_ = nullptr;
  DeleteObjects();
  for (HANDLE& e : events_) {
    if (e) CloseHandle(e);
    e = nullptr;
  }
}

void CTsPlayer::SetErrorSink(ErrorSink sink) {
  std::lock_guard g(lock_);
  errorSink_ = std::move(sink);
}

std::string CTsPlayer::GetLastErrorText() {
  std::lock_guard g(lock_);
  return lastErrorText_;
}

// Failures of graph building: the text is reported and the graph is emptied.
bool CTsPlayer::Fail(const char* text) {
  Report(text);
  DeleteFilters();
  return false;
}

// The text goes to the error sink (or, on the player's own thread, the engine's error box;
// other threads only keep it).
void CTsPlayer::Report(const char* text) {
  ErrorSink sink;
  {
    std::lock_guard g(lock_);
    lastErrorText_ = text;
    sink = errorSink_;
  }
  if (sink) sink(text);
  else if (std::this_thread::get_id() == ownerThread_) graph::ErrorMessageBox("%s", text);
}

void CTsPlayer::SetSourceFilter(IBaseFilter* source) {
  std::lock_guard g(lock_);
  if (source_ && graph_) graph_->RemoveFilter(source_.get());
  source_ = ComPtr<IBaseFilter>(source);
}

void CTsPlayer::SetVideoSettings(int32_t decoderIndex, int32_t rendererFlag, int32_t dxva) {
  std::lock_guard g(lock_);
  requestedDecoder_ = decoderIndex;
  requestedRenderer_ = rendererFlag;
  requestedDxva_ = dxva;
}

int32_t CTsPlayer::SetCallbackInterface(IPlayerCallback* callback) {
  if (!callback) return errParam;
  callback_ = callback;
  void* block = nullptr;
  callback->Callback(CB_CMD_GET, kCallbackDecoderList, &block);
  decoderList_ = block;
  block = nullptr;
  callback->Callback(CB_CMD_GET, kCallbackH264DecoderList, &block);
  h264DecoderList_ = block;
  return 0;
}

int32_t CTsPlayer::GetPlayerName(char* text) {
  if (text) std::memcpy(text, name_, std::strlen(name_) + 1);
  return 0;
}

int32_t CTsPlayer::GetGraph(IGraphBuilder** graph) {
  if (!graph) return errParam;
  *graph = graph_.get();
  if (*graph) (*graph)->AddRef();
  return 0;
}

int32_t CTsPlayer::GetEvent(PlayerEvent* event) {
  if (!event) return errParam;
  event->code = -1;
  if (!graph_) return 0;
  ComPtr<IMediaEventEx> ev = graph_.as<IMediaEventEx>();
  if (!ev) return 0;
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  if (ev->GetEvent(&code, &p1, &p2, 0) == S_OK) {
    event->code = int32_t(code);
    event->param1 = int32_t(p1);
    event->param2 = int32_t(p2);
    ev->FreeEventParams(code, p1, p2);
  }
  return 0;
}

int32_t CTsPlayer::GraphState() { return graph_ ? QueryGraphState(graph_.get()) : kGraphStopped; }

int32_t CTsPlayer::GetState(int32_t* state) {
  if (!state) return errParam;
  *state = GraphState();
  return 0;
}

int32_t CTsPlayer::GetVideoRenderer(IBaseFilter** renderer) {
  if (!renderer) return errParam;
  *renderer = videoRenderer_.get();
  if (*renderer) (*renderer)->AddRef();
  return 0;
}

int32_t CTsPlayer::GetSourceType(int32_t* source) {
  if (source) *source = sourceType_;
  return 0;
}

int32_t CTsPlayer::SetPlayMode(int32_t mode) {
  std::lock_guard g(lock_);
  previousTarget_ = target_;
  target_ = mode;
  preview_ = (mode & kModePreview) != 0;
  recordFile_ = (mode & kModeRecordFile) != 0;
  recordDvhs_ = (mode & kModeRecordDvhs) != 0;
  return 0;
}

int32_t CTsPlayer::SetRecordFile(int32_t mode, const char* name) {
  std::lock_guard g(lock_);
  if ((mode & kModeRecordFile) && name) {
    // The block is 256 characters of name and the split size; a shorter caller string is
    // read only up to its end.
    RecordFileBlock b{};
    std::memcpy(b.name, name, strnlen(name, sizeof b.name - 1));
    const size_t n = strnlen(name, sizeof b.name);
    if (n == sizeof b.name) std::memcpy(&b.splitMb, name + sizeof b.name, sizeof b.splitMb);
    recordBlock_ = b;
  }
  return error_;
}

int32_t CTsPlayer::SetNotifyWindow(HWND window) {
  std::lock_guard g(lock_);
  notifyWindow_ = window;
  error_ = 0;
  return 0;
}

int32_t CTsPlayer::SetPreviewWindow(HWND window) {
  std::lock_guard g(lock_);
  previewWindow_ = window;
  error_ = 0;
  return 0;
}

int32_t CTsPlayer::GetPlaybackRate(int32_t* rate) {
  if (rate) *rate = rate_;
  return 0;
}

// The decoder-change slot: the audio chain joined again, or the video chain composed again.
int32_t CTsPlayer::ChangeDecoder(int32_t audio, int32_t) {
  std::lock_guard g(lock_);
  if (audio) {
    if (!graph_) return error_;
    // With the stream buffer on, the audio chain plays in the source graph.
    if (audioDecoder_ && !FilterInGraph(audioDecoder_.get(), graph_.get())) return error_;
    const bool ran = GraphState() != kGraphStopped;
    StopGraph();
    // A failed reconnect leaves the sound off, never the whole graph stopped.
    if (ReconnectAudioDecoder()) {
      SetSync2Audio(true, true);
      RunGraph();
    } else if (ran) {
      RunGraph();
    }
    return error_;
  }
  RecomposeVideoPart();
  return error_;
}

void CTsPlayer::RunGraph() {
  if (auto mc = graph_.as<IMediaControl>()) {
    const HRESULT hr = mc->Run();
    if (FAILED(hr)) error_ = errEtc;  // reported, not hidden
  }
  running_ = true;
}

void CTsPlayer::PauseGraph() {
  if (auto mc = graph_.as<IMediaControl>())
    if (FAILED(mc->Pause())) error_ = errEtc;
  running_ = false;
}

// A graph whose state cannot be told (a pause still waiting for its first picture answers
// "intermediate") may be streaming: it is stopped too, so that nothing streams into filters
// that are about to be parted or removed.
void CTsPlayer::StopGraph() {
  if (!graph_ || GraphState() == kGraphStopped) {
    running_ = false;
    return;
  }
  if (auto mc = graph_.as<IMediaControl>())
    if (FAILED(mc->Stop())) error_ = errEtc;
  running_ = false;
}

void CTsPlayer::RemoveFilter(ComPtr<IBaseFilter>& f) {
  if (!f) return;
  if (graph_) graph_->RemoveFilter(f.get());
  f.reset();
}

void CTsPlayer::DeleteFilters() {
  std::lock_guard g(lock_);
  if (graph_)
    if (auto ev = graph_.as<IMediaEventEx>()) ev->SetNotifyWindow(0, 0, 0);
  // The whole graph stops before any filter leaves it: a filter removed from a running graph
  // stops alone, and the streaming threads upstream of it would go on delivering into a
  // decoder whose renderer (and the accelerator it owns) is already gone.
  StopGraph();
  dvhs_.reset();  // takes the deck out of the graph
  for (ComPtr<IBaseFilter>* f :
       {&videoRenderer_, &overlayMixer_, &videoDecoder_, &audioRenderer_, &audioDecoder_, &ts2dvhs_, &tee_, &dvhsTee_, &tsDump_, &psDump_,
        &ts2ps_, &psiFilter_, &fastDecoder_, &timeShift_, &teletext_, &subtitle_, &teletextNull_, &subtitleNull_,
        &descrambler_, &demux_, &source_})
    RemoveFilter(*f);
  // The clients keep their pages and windows but no longer reach the decoders just released.
  if (teletexter_) teletexter_->SetFilter(nullptr);
  if (subtitler_) subtitler_->SetFilter(nullptr);
  mappedTeletext_ = mappedSubtitle_ = mappedSubtitlePcr_ = 0;
  fastMode_ = false;
  videoWindow_ = nullptr;
}

void CTsPlayer::DeleteObjects() {
  std::lock_guard g(lock_);
  psi_.reset();
  dvbEvents_ = CListQueue(16);
  atscEvents_ = CListQueue(kAtscEventQueue);
  DeleteFilters();
  teletexter_.reset();
  subtitler_.reset();
  pids_ = PidRecord{};
  mappedVideo_ = mappedAudio_ = 0;
  programInfo_ = vantra::psi::ProgramList{};
  rendered_ = 0;
  graph_.reset();  // the next Render starts from a new graph
}

void CTsPlayer::AddToGraph(IBaseFilter* filter) {
  if (!graph_ || !filter) return;
  FILTER_INFO info{};
  if (SUCCEEDED(filter->QueryFilterInfo(&info))) {
    if (info.pGraph) info.pGraph->Release();
    else graph_->AddFilter(filter, u"Source");
  }
}

int32_t CTsPlayer::BuildStreamGraph(IBaseFilter* source) {
  std::lock_guard g(lock_);
  if (!graph_ || !source) {
    error_ = errDecoderRenderingFailed;
    return 0;
  }
  graph::CDShowHelper h(graph_.get());
  AddToGraph(source);
  auto add = [&](const CLSID& clsid, const char* name, ComPtr<IBaseFilter>& f) { return AddGraphFilter(clsid, name, f); };
  error_ = errDecoderRenderingFailed;
  // No D-VHS output on 256-QAM, in the file player or in a sub-player.
  const bool dvhsOutput = dvhsWish_ && modulation_ != 3 && playerKind_ != 4 && subIndex_ == 0;
  if (!directSource_ && !add(CLSID_VelmoInfTee, "Velmo InfTee", tee_)) return 0;
  if (!add(CLSID_MPEG2Demultiplexer, "Microsoft MPEG2 Demultiplexer", demux_)) return 0;
  if (!add(CLSID_VelmoPsiParser2, "Velmo PSI Parser", psiFilter_)) return 0;
  Restore2DefaultPsi();
  if (psi_) {
    psi_->SetInfo(vantra::psi::kInfoUserAudio, &audioLanguage_);
    uint16_t preset = uint16_t(presetProgram_);
    psi_->SetInfo(vantra::psi::kInfoPreferredProgram, &preset);
    uint32_t rf = rfChannel_;
    psi_->SetInfo(vantra::psi::kInfoChannelNumber, &rf);
    uint32_t mod = uint32_t(modulation_);
    psi_->SetInfo(vantra::psi::kInfoModulation, &mod);
  }
  if (directSource_) {
    if (!h.Connect(source, "", demux_.get(), "MPEG-2 Stream", 0) &&
        !h.Connect(source, "MPEG2 Transport2nd", demux_.get(), "MPEG-2 Stream", 0))
      return Fail("Connect source filter to mpDemuxer failed");
  } else {
    if (!add(CLSID_OskaDump, "Velmo Dump", tsDump_)) return 0;
    if (!add(kClsidPsDump, "Velmo PS Dump", psDump_)) return 0;
    if (!add(kClsidTs2Ps, "Velmo TS2PS Filter", ts2ps_)) return 0;
    if (tvFormat_ == 18) {
      if (!add(kClsidDescrambler, "Velmo Descramble Filter", descrambler_)) return 0;
      if (!h.Connect(source, "", descrambler_.get(), "Input", 0))
        return Fail("Connect source filter to HD descramble filter failed");
      if (!h.Connect(descrambler_.get(), "Output", tee_.get(), "Input", 0))
        return Fail("Connect HD descramble filter to InfTee filter failed");
    } else if (!h.Connect(source, "", tee_.get(), "Input", 0) &&
               !h.Connect(source, "MPEG2 Transport2nd", tee_.get(), "Input", 0)) {
      return Fail("Connect source filter to InfTee filter failed");
    }
    if (HasTimeShift()) {
      if (!add(kClsidTimeShift, "Velmo TimeShift", timeShift_)) return 0;
      if (!h.Connect(tee_.get(), "Output1", timeShift_.get(), "Input", 0))
        return Fail("Connect InfTee filter to timeshift filter failed");
      if (!h.Connect(timeShift_.get(), "Output", demux_.get(), "MPEG-2 Stream", 0))
        return Fail("Connect timeshift filter filter to mpDemuxer failed");
    } else if (!h.Connect(tee_.get(), "Output1", demux_.get(), "MPEG-2 Stream", 0)) {
      return Fail("Connect InfTee filter to mpDemuxer failed");
    }
    if (!h.Connect(tee_.get(), "Output2", tsDump_.get(), "Input", 0)) return Fail("Connect tee filter to Dumper failed");
    if (!h.Connect(tee_.get(), "Output3", ts2ps_.get(), "XForm In", 0) ||
        !h.Connect(ts2ps_.get(), "XForm Out", psDump_.get(), "Input", 0))
      return Fail("Connect Tee filter to Ts2Ps Filter failed");
    if (dvhsOutput && BuildDvhsBranch() == 0) return 0;
  }
  if (!CreateDemuxPins()) return Fail("Create Demuxer output pins failed");
  if (!h.Connect(demux_.get(), "psi", psiFilter_.get(), "Input", 0))
    return Fail("Connect demuxer PSI outpin to PsiParser failed");
  if (teletextEnabled_) {
    auto side = [&](const CLSID& clsid, const char* name, ComPtr<IBaseFilter>& dec, ComPtr<IBaseFilter>& null,
                    const char* pin, const char* e1, const char* e2) {
      if (!add(clsid, name, dec) || !add(CLSID_NullRenderer, "Null Renderer", null)) return false;
      if (!h.Connect(demux_.get(), pin, dec.get(), "In", 0)) return Fail(e1);
      if (!h.Connect(dec.get(), "Out", null.get(), "In", 0)) return Fail(e2);
      return true;
    };
    if (!side(kClsidTeletext, "Oska TeletextDecoder", teletext_, teletextNull_, "Txt Out",
              "Connect demuxer teletext-out to teletext decoder failed", "Connect teletext decoder to null renderer failed"))
      return 0;
    if (!side(kClsidSubtitle, "Oska SubtitleDecoder", subtitle_, subtitleNull_, "Sub Out",
              "Connect demuxer subtitle-out to subtitle decoder failed", "Connect subtitle decoder to null renderer failed"))
      return 0;
    if (!teletexter_) teletexter_ = std::make_unique<CTeletexter>();
    if (!subtitler_) subtitler_ = std::make_unique<CSubtitler>();
    teletexter_->SetFilter(teletext_.get());
    subtitler_->SetFilter(subtitle_.get());
  }
  error_ = errNone;
  return 1;
}

// A filter of the graph by class under `name`; an existing one is kept. A failure is reported
// (`failText`, or the helper's own text) and empties the graph.
bool CTsPlayer::AddGraphFilter(const CLSID& clsid, const char* name, ComPtr<IBaseFilter>& f, const char* failText) {
  graph::CDShowHelper h(graph_.get());
  IBaseFilter* raw = f.detach();
  const int added = h.AddFilterEx(clsid, name, &raw, 0);
  f = ComPtr<IBaseFilter>::attach(raw);
  if (added) return true;
  char text[256];
  std::snprintf(text, sizeof text, "DShowHelper::CreateFilter() %s creation failed", name);
  return Fail(failText ? failText : text);
}

int32_t CTsPlayer::BuildDvhsBranch() {
  std::lock_guard g(lock_);
  if (!dvhs_ && !CDvhsDevice::Exists()) return -1;
  graph::CDShowHelper h(graph_.get());
  if (!AddGraphFilter(CLSID_Ts2Dvhs, "Velmo Pure TS to DVHS", ts2dvhs_) ||
      !AddGraphFilter(CLSID_VelmoInfTee, "Dvhs InfTee", dvhsTee_))
    return 0;
  if (!h.Connect(tee_.get(), "Output4", ts2dvhs_.get(), "XForm In", 0))
    return Fail("Connect Ts InfTee filter to Ts2Dvhs filter failed");
  if (!h.Connect(ts2dvhs_.get(), "XForm Out", dvhsTee_.get(), "Input", 0))
    return Fail("Connect Ts2Dvhs filter to Dvhs InfTee failed");
  if (!dvhs_) dvhs_ = std::make_unique<CDvhsDevice>(graph_.get());
  if (!dvhs_->IsTransmitting() && dvhs_->AttachTransmit(dvhsTee_.get(), nullptr) != 0)
    return Fail("Connect Dvhs InfTee filter to DVHS Filter failed");
  return 1;
}

int32_t CTsPlayer::Render() {
  IBaseFilter* source = nullptr;
  {
    std::lock_guard g(lock_);
    if (!graph_) graph::CDShowHelper::CreateFilterGraph(graph_.put());
    if (!source_) {
      source_ = ComPtr<IBaseFilter>::attach(MakeTsSource(adapter_));
      if (!source_) return error_ = int32_t(0xC0000003);
    }
    source = source_.get();
  }
  int32_t ok = BuildStreamGraph(source);
  if (ok && preview_ && !directSource_) ok = Render4Preview();
  std::lock_guard g(lock_);
  rendered_ = ok;
  if (ok) {
    error_ = errNone;  // a decoder that failed into the fallback is not a failed render
    rate_ = 1000;
    // A level or mute set before the graph had its renderer holds from the first sample on.
    if (FilterInGraph(audioRenderer_.get(), graph_.get())) ApplyStoredVolume();
    StartEventThread();
    SetFindEncPidInfo(true);
  } else if (!error_) {
    error_ = errDecoderRenderingFailed;
  }
  return error_;
}

int32_t CTsPlayer::Render4Preview() {
  std::lock_guard g(lock_);
  if (!graph_ || !demux_) {
    error_ = errDecoderRenderingFailed;
    return 0;
  }
  if (!ComposeVideoPart()) {
    UseFallbackVideoSettings();
    if (!ComposeVideoPart()) return 0;
  }
  if (subIndex_) return 1;
  if (!ComposeAudioPart()) {
    DeleteFilters();
    return 0;
  }
  return 1;
}

int32_t CTsPlayer::Run() {
  std::lock_guard g(lock_);
  if (GraphState() == kGraphPaused) {
    Pause();
    error_ = 0;
    return 0;
  }
  // The deck records while the mode asks for recording to tape, else it stands still. A deck
  // that will not record is reported: nothing would reach the tape.
  if (dvhs_ && dvhs_->SendTransportCommand(recordDvhs_ ? 5 : 0, 0) != 0 && recordDvhs_) {
    error_ = errEtc;
    Report("Recording to DVHS failed: the deck does not record");
  }
  EnableFileRecord(recordFile_);
  RunGraph();
  if (previewWindow_) videoWindow_ = FindWindowEx(previewWindow_, nullptr, "VideoRenderer", "ActiveMovie Window");
  const int32_t e = error_;
  error_ = 0;
  return e;
}

int32_t CTsPlayer::Pause() {
  int32_t s, rate;
  {
    std::lock_guard g(lock_);
    s = GraphState();
    rate = rate_;
  }
  if (s == kGraphStopped || s == kGraphUnknown) return error_ = errMotionNotApplicable;
  // The normal rate first (outside the lock: the rate change ends and starts the event thread).
  if (s == kGraphRunning && rate != 1000) SetPlaybackRate(1000);
  std::lock_guard g(lock_);
  if (s == kGraphPaused) RunGraph();
  else PauseGraph();
  error_ = 0;
  return 0;
}

int32_t CTsPlayer::Stop() {
  if (graph_)
    if (auto ev = graph_.as<IMediaEventEx>()) ev->SetNotifyWindow(0, 0, 0);
  // The event thread ends first (its waits are interruptible; it is joined), so nothing it
  // uses goes away under it.
  StopEventThread();
  std::lock_guard g(lock_);
  EndMultiview();
  ClearVirtualChannelInfo();
  atscCrcCount_ = 0;
  if (psi_) psi_->ClearParserInfo();
  if (dvhs_) dvhs_->SendTransportCommand(0, 0);
  EnableFileRecord(false);
  SetFindEncPidInfo(false);
  const int32_t s = GraphState();
  if (s != kGraphStopped && s != kGraphUnknown) PauseGraph();
  StopGraph();
  if (videoRenderer_)
    if (auto vw = videoRenderer_.as<IVideoWindow>()) {
      vw->put_Visible(0);
      vw->put_Owner(0);
    }
  DeleteObjects();
  error_ = 0;
  endOfStream_ = 1;
  return 0;
}

// The picture on show, saved as a bitmap (format 0, and any value outside 0..4), PNG (1),
// JPEG (2), GIF (3) or TIFF (4), by the snapshot writer: from the overlay mixer's surface, or
// the enhanced renderer's current image. The name's extension becomes the format's.
int32_t CTsPlayer::StillCapture(int32_t format, const char* fileName) {
  std::lock_guard g(lock_);
  if (!fileName || !*fileName) return errEtc;
  if (!videoRenderer_) {
    Report("Creating still capture failed");
    return errEtc;
  }
  switch (picture::SaveStill(graph_.get(), videoRenderer_.get(), rendererFlag_ == 0, format, fileName)) {
    case picture::StillResult::Saved: return 0;
    case picture::StillResult::AttachFailed: Report("Creating still capture failed"); return errEtc;
    default: return errEtc;
  }
}

PidRecord CTsPlayer::CurrentPids() {
  std::lock_guard g(lock_);
  return pids_;
}

// Without time-shift there is no stream to place: length and position are 0.
int32_t CTsPlayer::GetPositionInfo(uint32_t id, void* value) {
  if (value && (id == 0xA0000600 || id == 0xA0000604)) *static_cast<int32_t*>(value) = 0;
  return error_;
}
int32_t CTsPlayer::SetPositionInfo(uint32_t, void*) { return error_; }

}  // namespace players
