// The transport-stream player's sound: the demultiplexer's audio pin, the audio decoder and
// its renderer, the decoder's format, output mode, mute and compression, the volume, the
// channel and sampling reports, the graph's clock and programmes without sound.
#include <cstring>

#include "ac3dec/oska_ac3dec.h"
#include "dshow/mediatype.h"
#include "graph/dshow_helper.h"
#include "graph_member.h"
#include "players/ts_player.h"
#include "ts_player_ids.h"
#include "graph/trace.h"

namespace players {

namespace {

// A graph stopped to join the audio chain again runs on when the joining fails part-way:
// live TV and the stream buffer's sink behind the same graph must not stop for a sound
// change (a failed reconnect otherwise left the whole graph stopped, nothing reported).
template <class Player>
class RunOnUnlessDone {
 public:
  RunOnUnlessDone(Player& p, bool ran) : p_(p), ran_(ran) {}
  ~RunOnUnlessDone() {
    if (ran_ && !done_) p_();
  }
  void Done() { done_ = true; }

 private:
  Player& p_;
  bool ran_, done_ = false;
};

}  // namespace

bool FilterInGraph(IBaseFilter* f, IGraphBuilder* graph) {
  if (!f || !graph) return false;
  FILTER_INFO info{};
  if (FAILED(f->QueryFilterInfo(&info))) return false;
  const bool here = info.pGraph && info.pGraph == static_cast<IFilterGraph*>(graph);
  if (info.pGraph) info.pGraph->Release();
  return here;
}

namespace {

constexpr const char* kRendererPin = "Audio Input pin (rendered)";

}  // namespace

int32_t CTsPlayer::AddAudioDecoder() {
  if (!graph_) return 0;
  graph::CDShowHelper h(graph_.get());
  IBaseFilter* raw = nullptr;
  if (!h.AddFilterEx(kClsidAudioDecoder, "Oska VIVA Audio Decoder", &raw, 0)) {
    error_ = errDecoderRenderingFailed;
    return 0;
  }
  audioDecoder_ = ComPtr<IBaseFilter>::attach(raw);
  SetAudioDecoderType(audioType_);
  SetAudioCompressionMode(compressionMode_);
  return 1;
}

// The renderer the output mode needs: wave-out for S/PDIF through wave-out (9), else the
// DirectSound renderer, wave-out when that cannot be added.
int32_t CTsPlayer::AddAudioRenderer() {
  graph::CDShowHelper h(graph_.get());
  IBaseFilter* raw = nullptr;
  if (audioMode_ == 9 || !h.AddFilterEx(kClsidDsoundRender, "Default DirectSound Device", &raw, 0)) {
    raw = nullptr;
    if (!h.AddFilterEx(kClsidAudioRender, "Default DirectSound Device", &raw, 0)) return 0;
  }
  audioRenderer_ = ComPtr<IBaseFilter>::attach(raw);
  return 1;
}

int32_t CTsPlayer::ComposeAudioPart() {
  if (!graph_ || !demux_) return 0;
  graph::CDShowHelper h(graph_.get());
  RemoveFilter(audioRenderer_);
  RemoveFilter(audioDecoder_);
  if (!AddAudioDecoder()) return 0;
  if (!AddAudioRenderer()) return 0;
  if (!h.Connect(demux_.get(), AudioPinName(), audioDecoder_.get(), "XForm In", 0)) {
    error_ = errDecoderRenderingFailed;
    return Fail("Connect demuxer audio-out to decoder audio-in failed");
  }
  if (!h.Connect(audioDecoder_.get(), "XForm Out", audioRenderer_.get(), kRendererPin, 0)) {
    error_ = errDecoderRenderingFailed;
    return Fail("Connect audio decoder to renderer failed");
  }
  audioDisconnected_ = false;
  return 1;
}

int32_t CTsPlayer::ReconnectAudioDecoder() {
  if (!graph_ || !audioDecoder_ || !audioRenderer_ || !demux_) return 0;
  graph::CDShowHelper h(graph_.get());
  if (!audioDisconnected_) {
    if (!h.Disconnect(audioDecoder_.get(), "XForm Out", audioRenderer_.get(), kRendererPin))
      return Fail("Disconnect audio decoder to renderer failed");
    if (!h.Disconnect(demux_.get(), AudioPinName(), audioDecoder_.get(), "XForm In"))
      return Fail("Disconnect demuxer audio-out to decoder audio-in failed");
    RemoveFilter(audioRenderer_);
    if (!AddAudioRenderer()) return 0;
  }
  if (!h.Connect(demux_.get(), AudioPinName(), audioDecoder_.get(), "XForm In", 1))
    return Fail("Reconnect demuxer audio-out to decoder audio-in failed");
  if (!h.Connect(audioDecoder_.get(), "XForm Out", audioRenderer_.get(), kRendererPin, 1))
    return Fail("Reconnect audio decoder to renderer failed");
  return 1;
}

int32_t CTsPlayer::SetAudioDecoderType(int32_t type) {
  audioType_ = type;
  if (!audioDecoder_) return 0;
  auto dec = audioDecoder_.as<IAudioDec>();
  if (!dec) return 0;
  int32_t k = type > 4 || type < 0 ? 1 : type;
  if (k == 2 && !aacAllowed_) k = 1;  // AAC only where the adapter allows it
  static constexpr int32_t kFormat[] = {0, 0, 1, 2, 3};
  dec->SetAudioFormat(kFormat[k]);
  if ((type == 3 || type == 4) && audioMode_ != 2) {
    dec->SetAudioOutMode(2);  // MPEG audio is always decoded to stereo; the stored mode stays
  } else {
    dec->SetAudioOutMode(audioMode_ == 9 ? 8 : audioMode_);
    EnableSpdifOut(1);
  }
  return 0;
}

// The type changes in a running graph: the chain is joined again and runs on.
int32_t CTsPlayer::ChangeAudioDecoderType(int32_t type) {
  if (!graph_) return 0;
  if (!FilterInGraph(audioDecoder_.get(), graph_.get())) {
    // The chain plays in another graph: the decoder takes the type where it is.
    SetAudioDecoderType(type);
    return 1;
  }
  const bool ran = GraphState() != kGraphStopped;
  if (auto mc = graph_.as<IMediaControl>()) mc->Stop();
  running_ = false;
  SetAudioDecoderType(type);
  auto restart = [this] { RunGraph(); };
  RunOnUnlessDone guard(restart, ran);
  if (!ReconnectAudioDecoder()) return 0;
  guard.Done();
  if (ran) RestartAfterAudioChange();
  audioType_ = type;
  return 1;
}

// After the audio chain was joined again: the renderer's clock, run, and volume and mute once
// more (the event thread runs on across the stop).
void CTsPlayer::RestartAfterAudioChange() {
  SetSync2Audio(true, true);
  RunGraph();
  endOfStream_ = 0;
  ApplyStoredVolume();
}

// The stored level and mute on the graph's audio renderer; S/PDIF through wave-out (9)
// carries the coded bit stream, which no volume may scale.
void CTsPlayer::ApplyStoredVolume() {
  if (audioMode_ == 9) return;
  SetAudioVolume(volumeLevel_);
  SetVolumeMute(muted_);
}

int32_t CTsPlayer::SetAudioChannel(int32_t mode) {
  if (mode < 2 || mode > 9) mode = 2;
  ComPtr<IBaseFilter> temporary;
  IBaseFilter* decoder = audioDecoder_.get();
  if (!decoder) {
    if (GraphState() == kGraphRunning) return 0;
    // The decoder keeps the output mode as its own setting: a passing instance takes it for
    // the next graph.
    if (FAILED(CoCreateInstance(kClsidAudioDecoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                temporary.put_void())))
      return 0;
    decoder = temporary.get();
  }
  if (mode != audioMode_) {
    if (auto dec = ComPtr<IBaseFilter>(decoder).as<IAudioDec>()) {
      if ((audioType_ == 3 || audioType_ == 4) && mode != 2) {
        dec->SetAudioOutMode(2);
      } else {
        dec->SetAudioOutMode(mode == 9 ? 8 : mode);
        if (mode >= 8) {
          int32_t on = 1;
          dec->SetControl(8, &on);
        }
      }
    }
    audioMode_ = mode;
  }
  if (audioDecoder_ && GraphState() != kGraphStopped && FilterInGraph(audioDecoder_.get(), graph_.get())) {
    StopGraph();
    auto restart = [this] { RunGraph(); };
    RunOnUnlessDone guard(restart, true);
    if (!ReconnectAudioDecoder()) return 0;
    guard.Done();
    RestartAfterAudioChange();
  }
  return 1;
}

// The digital output only (8 on, 9 off); the analogue sound is not touched.
int32_t CTsPlayer::EnableSpdifOut(int32_t on) {
  if (!audioDecoder_) return 0;
  if (audioMode_ < 8) return 1;
  auto dec = audioDecoder_.as<IAudioDec>();
  if (!dec) return 0;
  int32_t flag = on;
  return SUCCEEDED(dec->SetControl(on ? 8 : 9, &flag)) ? 1 : 0;
}

int32_t CTsPlayer::SetAudioMute(int32_t on) {
  auto dec = audioDecoder_ ? audioDecoder_.as<IAudioDec>() : ComPtr<IAudioDec>();
  if (!dec) return 0;
  dec->SetControl(on ? 4 : 5, nullptr);
  int32_t one = 1;
  return SUCCEEDED(dec->SetControl(on ? 0 : 1, &one)) ? 1 : 0;
}

int32_t CTsPlayer::SetAudioMuteForRate(int32_t rate) {
  auto dec = audioDecoder_ ? audioDecoder_.as<IAudioDec>() : ComPtr<IAudioDec>();
  if (!dec) return 0;
  int32_t one = 1;
  return SUCCEEDED(dec->SetControl(rate != 1000 ? 0 : 1, &one)) ? 1 : 0;
}

int32_t CTsPlayer::SetAudioVolume(int32_t level) {
  volumeLevel_ = level;
  if (graph_) graph::CDShowHelper(graph_.get()).SetVolume(level);
  return 1;
}

int32_t CTsPlayer::SetVolumeMute(int32_t on) {
  if (graph_) graph::CDShowHelper(graph_.get()).SetVolume(on ? 0 : volumeLevel_);
  muted_ = on ? 1 : 0;
  return 1;
}

int32_t CTsPlayer::SetAudioCompressionMode(int32_t mode) {
  compressionMode_ = mode;
  auto dec = audioDecoder_ ? audioDecoder_.as<IAudioDec>() : ComPtr<IAudioDec>();
  if (!dec || subIndex_ || (mode != 2 && mode != 3)) return 0;
  int32_t m = mode;
  return SUCCEEDED(dec->SetControl(mode == 3 ? 15 : 16, &m)) ? 1 : 0;
}

int32_t CTsPlayer::GetAudioCompressionMode(int32_t* mode) {
  if (auto dec = audioDecoder_ ? audioDecoder_.as<IAudioDec>() : ComPtr<IAudioDec>()) {
    int32_t m = compressionMode_;
    if (SUCCEEDED(dec->GetStreamInfo(IAUDIODEC_COMP_MODE, &m))) compressionMode_ = m;
  }
  *mode = compressionMode_;
  return 1;
}

int32_t CTsPlayer::GetNumOfAudioChannels(int32_t* out) {
  *out = 2;
  if (audioType_ != 1 || !audioDecoder_) return 1;
  auto dec = audioDecoder_.as<IAudioDec>();
  if (!dec) return 1;
  int32_t n = 0, lfe = 0;
  dec->GetStreamInfo(IAUDIODEC_NUMOFCH_AC3, &n);
  dec->GetStreamInfo(IAUDIODEC_LFEON_AC3, &lfe);
  *out = n + (lfe ? 5 : 0);
  return 1;
}

// A new sampling rate: the demultiplexer's audio pin is made again with it and the chain
// joined again.
int32_t CTsPlayer::ChangeAudioSampleRate(int32_t rate) {
  std::lock_guard g(lock_);
  if (!(rendered_ && preview_) || rate == sampleRate_) {
    sampleRate_ = rate;
    return 0;
  }
  sampleRate_ = rate;
  if (!graph_ || !demux_ || !audioDecoder_ || !audioRenderer_) return int32_t(E_FAIL);
  // The chain plays in another graph (the stream buffer's source): nothing here to join again.
  if (!FilterInGraph(audioRenderer_.get(), graph_.get())) return 0;
  const bool ran = GraphState() != kGraphStopped;
  StopGraph();
  auto restart = [this] { RunGraph(); };
  RunOnUnlessDone guard(restart, ran);
  graph::CDShowHelper h(graph_.get());
  if (!h.Disconnect(audioDecoder_.get(), "XForm Out", audioRenderer_.get(), kRendererPin)) {
    Fail("Disconnect audio decoder to renderer failed");
    return int32_t(E_FAIL);
  }
  if (!h.Disconnect(demux_.get(), AudioPinName(), audioDecoder_.get(), "XForm In")) {
    Fail("Disconnect demuxer audio-out to decoder audio-in failed");
    return int32_t(E_FAIL);
  }
  if (graph::CDShowHelper::DeleteDemuxOutputPin(demux_.get(), AudioPinName())) {
    CreateAudioOutpin();
    if (mappedAudio_) h.MapDemuxerOnePid(demux_.get(), AudioPinName(), mappedAudio_, 1);
  }
  if (!h.Connect(demux_.get(), AudioPinName(), audioDecoder_.get(), "XForm In", 0)) {
    Fail("Connect demuxer audio-out to decoder audio-in failed");
    return int32_t(E_FAIL);
  }
  if (!h.Connect(audioDecoder_.get(), "XForm Out", audioRenderer_.get(), kRendererPin, 0)) {
    error_ = errDecoderRenderingFailed;
    Fail("Connect audio decoder to renderer failed");
    return int32_t(E_FAIL);
  }
  guard.Done();
  if (ran) {
    RunGraph();
    endOfStream_ = 0;
    SetAudioMute(0);
  }
  return 0;
}

int32_t CTsPlayer::CreateAudioOutpin() {
  if (!demux_) return 0;
  CMediaType audio(&MEDIATYPE_Audio);
  audio.SetSubtype(&MEDIASUBTYPE_DOLBY_AC3);
  audio.SetTemporalCompression(FALSE);
  audio.SetFormatType(&FORMAT_WaveFormatEx);
  WAVEFORMATEX wfx{};
  wfx.nChannels = 2;
  wfx.nSamplesPerSec = DWORD(sampleRate_);
  wfx.nAvgBytesPerSec = DWORD(sampleRate_) * 4;
  wfx.nBlockAlign = 4;
  wfx.wBitsPerSample = 16;
  audio.SetFormat(reinterpret_cast<BYTE*>(&wfx), 18);
  return graph::CDShowHelper::CreateDemuxOutputPin(demux_.get(), &audio, AudioPinName()) ? 1 : 0;
}

// The graph's clock: the audio renderer's (or the demultiplexer's), or none; only while
// stopped.
int32_t CTsPlayer::SetSync2Audio(bool useRenderer, bool enable) {
  if (!graph_ || GraphState() != kGraphStopped) return 0;
  auto mf = graph_.as<IMediaFilter>();
  if (!mf) return 0;
  if (!enable) return mf->SetSyncSource(nullptr) == S_OK ? 1 : 0;
  IBaseFilter* f = useRenderer ? audioRenderer_.get() : demux_.get();
  if (!f) return 0;
  ComPtr<IReferenceClock> clock = ComPtr<IBaseFilter>(f).as<IReferenceClock>();
  if (!clock) return 0;
  return mf->SetSyncSource(clock.get()) == S_OK ? 1 : 0;
}

// The decoder's event: channel count or sampling rate changed.
int32_t CTsPlayer::ProcessAudioEvent() {
  std::lock_guard g(lock_);
  if (!audioDecoder_) return 0;
  auto dec = audioDecoder_.as<IAudioDec>();
  if (!dec) return 1;
  int32_t ev = 0;
  dec->GetStreamInfo(IAUDIODEC_EVENT_CODE, &ev);
  if (ev == IAUDIODEC_EVENT_CHANNELS) {
    int32_t n = 2;
    GetNumOfAudioChannels(&n);
    if (n != audioChannels_) {
      audioChannels_ = n;
      PostNotifyMessage(kEvAudioChannels, n);
    }
  } else if (ev == IAUDIODEC_CHANGE_FSINFO) {
    int32_t rate = 48000;
    if (FAILED(dec->GetStreamInfo(IAUDIODEC_CHANGE_FSINFO, &rate))) rate = 48000;
    if (rate && rate != sampleRate_) PostNotifyMessage(kEvAudioSampling, rate);
  }
  return 1;
}

// A programme without sound: the decoder leaves the graph and the demultiplexer becomes the
// clock; with sound again it comes back.
int32_t CTsPlayer::ResetAudioFilters(bool reconnect) {
  if (!graph_) return 0;
  if (!demux_) {
    error_ = errDecoderRenderingFailed;
    return 0;
  }
  if (!audioDisconnected_ && !reconnect) {
    if (!audioDecoder_ || !audioRenderer_) return 0;
    if (!FilterInGraph(audioDecoder_.get(), graph_.get())) return 1;
    const bool ran = GraphState() != kGraphStopped;
    StopGraph();
    auto restart = [this] { RunGraph(); };
    RunOnUnlessDone guard(restart, ran);
    graph::CDShowHelper h(graph_.get());
    if (!h.Disconnect(audioDecoder_.get(), "XForm Out", audioRenderer_.get(), kRendererPin))
      return Fail("Disconnect audio decoder to renderer failed");
    if (!h.Disconnect(demux_.get(), AudioPinName(), audioDecoder_.get(), "XForm In"))
      return Fail("Disconnect Demuxer audio-out to decoder-in failed");
    RemoveFilter(audioDecoder_);
    SetSync2Audio(false, true);
    guard.Done();
    RunGraph();
    endOfStream_ = 0;
    audioDisconnected_ = true;
  } else if (audioDisconnected_ && reconnect) {
    const bool ran = GraphState() != kGraphStopped;
    StopGraph();
    auto restart = [this] { RunGraph(); };
    RunOnUnlessDone guard(restart, ran);
    RemoveFilter(audioDecoder_);
    if (!AddAudioDecoder()) return 0;
    if (!ReconnectAudioDecoder()) return 0;
    guard.Done();
    SetSync2Audio(true, true);
    RunGraph();
    endOfStream_ = 0;
    audioDisconnected_ = false;
  }
  return 1;
}

int32_t CTsPlayer::GetAudioInfo(uint32_t id, void* value) {
  if (!value) return errParam;
  std::lock_guard g(lock_);
  auto* v = static_cast<int32_t*>(value);
  switch (id) {
    case 0xA0000300: *v = volumeLevel_; break;
    case 0xA0000302: *v = audioMode_; break;
    case 0xA0000303: *v = audioType_; break;
    case 0xA0000305: *v = graph::CDShowHelper::CanOpenSpdifWaveOut(); break;
    case 0xA000030B: GetNumOfAudioChannels(v); break;
    case 0xA0000313: GetAudioCompressionMode(v); break;
    default: break;
  }
  return error_;
}

int32_t CTsPlayer::SetAudioInfo(uint32_t id, void* value) {
  if (subIndex_) return 0;
  if (!value) return errParam;
  std::lock_guard g(lock_);
  const int32_t v = *static_cast<int32_t*>(value);
  switch (id) {
    case 0xA0000300:
      if (muted_) volumeLevel_ = v;  // applied at unmute
      else SetAudioVolume(v);
      break;
    case 0xA0000302: SetAudioChannel(v); break;
    case 0xA0000303:
      if (audioDecoder_) ChangeAudioDecoderType(v);
      else SetAudioDecoderType(v);
      break;
    case 0xA0000308: SetVolumeMute(v); break;
    case 0xA000030D: EnableSpdifOut(v); break;
    case 0xA000030E: ChangeAudioSampleRate(v); break;
    case 0xA0000313: SetAudioCompressionMode(v); break;
    default: break;
  }
  return error_;
}

}  // namespace players
