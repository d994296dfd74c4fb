// The transport-stream player's video decoder settings: hardware acceleration, deinterlacing
// and quality through each decoder's own settings interface, the picture resolution the
// decoder reports (event 0xBAD6) and the recomposition the viewer asks for.
#include "graph/dshow_helper.h"
#include "players/ts_player.h"
#include "ts_player_ids.h"
#include "graph/trace.h"

namespace players {

using namespace picture;

int32_t CTsPlayer::ApplyDecoderSettings(int32_t d, int32_t q) {
  // The setters called below take lock_ again on the same thread, so the mutex must stay
  // recursive.
  std::lock_guard g(lock_);
  if (settingsLock_ == 3) return 0;
  // With subIndex_ set the caller's d and q are ignored and fixed values go out instead.
  if (subIndex_) {
    if (decoderIndex_ == kDecoderDtv) SetUnifiedDecoder(0);
    else SetFullSoftDecoder(3, 0);
    return 0;
  }
  // decoderIndex_ holds the requested index, even where AddVideoDecoder had to put another table
  // entry in its place. Indices without a case get no settings.
  switch (decoderIndex_) {
    case kDecoderVivaDxva: SetDeinterlacing4Dxva(d); break;
    case kDecoderVivaSoft:
    case kDecoderHdMpeg2: SetFullSoftDecoder(d, q); break;
    case kDecoderDtv: SetUnifiedDecoder(q); break;
    default: break;
  }
  return 0;
}

// Acts on the live decoder only: dxva_ and requestedDxva_ stay as they are, so the next
// composition goes by those and not by this flag.
int32_t CTsPlayer::SetDecoderDxva(int32_t flag) {
  std::lock_guard g(lock_);
  if (!videoDecoder_ || decoderIndex_ != kDecoderDtv) return 0;
  auto dec = videoDecoder_.as<IVideoDec>();
  if (!dec) return errIntefaceCreationFailed;
  int32_t v = flag;
  dec->SetValue(kVideoDecUseDxva, &v);
  graph::DebugPrint("CTsPlayer::SetDecoderDxva(%s)\n", flag ? "TRUE" : "FALSE");
  return 0;
}

int32_t CTsPlayer::SetUnifiedDecoder(int32_t) {
  std::lock_guard g(lock_);
  if (!videoDecoder_) return 0;
  // The platform decoder may be standing in while decoderIndex_ still says DTV, so the interface
  // is asked for and its absence reported.
  auto dec = videoDecoder_.as<IVideoDec>();
  if (!dec) return errIntefaceCreationFailed;
  int32_t mode = 0;  // always the highest display mode
  const HRESULT hr = dec->SetValue(kVideoDecDisplaySize, &mode);
  graph::DebugPrint("CTsPlayer::SetUnifiedDecoder - quality : %s(%d) (ret=0x%x)\n", "Highest", mode, unsigned(hr));
  lastQuality_ = 0;
  return 0;
}

// InitVideoSetting calls this whatever decoder plays; one without the interface is passed over.
// lastDeinterlace_ keeps the mode asked for, not the value derived from it and the resolution.
int32_t CTsPlayer::SetDeinterlacing4Dxva(int32_t mode) {
  std::lock_guard g(lock_);
  if (settingsLock_ == 3 || !videoDecoder_) return 0;
  auto dec = videoDecoder_.as<IDxvaVideoDecoder>();
  if (!dec) return 0;
  const int32_t v = DxvaDeinterlaceValue(mode, IsProgressive(resolution_));
  if (SUCCEEDED(dec->SetDeinterlace(v))) {
    lastDeinterlace_ = mode;
    graph::DebugPrint("CTsPlayer::SetDeinterlacing4Dxva(%s)\n", v ? "WEAVE" : "BOB");
  }
  return 0;
}

int32_t CTsPlayer::SetFullSoftDecoder(int32_t d, int32_t q) {
  std::lock_guard g(lock_);
  if (settingsLock_ == 3) return 0;
  if (!graph_ || !videoDecoder_) return int32_t(E_FAIL);
  graph::CDShowHelper h(graph_.get());
  // A missing renderer counts as success in both helpers, so settings can also be applied while
  // the chain is still being composed.
  auto part = [&] {
    return !videoRenderer_ ||
           h.Disconnect(videoDecoder_.get(), decoderOut_.c_str(), videoRenderer_.get(), rendererIn_.c_str());
  };
  auto join = [&] {
    return !videoRenderer_ ||
           h.Connect(videoDecoder_.get(), decoderOut_.c_str(), videoRenderer_.get(), rendererIn_.c_str(), 0);
  };
  if (decoderIndex_ == kDecoderHdMpeg2 || subIndex_) {
    // Quality alone decides here: going from d=2 to d=3 with the same q returns at once and stores
    // nothing.
    if (q == lastQuality_) return 0;
    const bool stopped = GraphState() == kGraphStopped;
    if (!stopped) {
      StopGraph();
      if (!part()) return int32_t(E_FAIL);
    }
    if (auto dec = videoDecoder_.as<IHdMpeg2Decoder>()) {
      int32_t v = HdMpeg2QualityValue(q);
      // A negative value or a refused option leaves the last values untouched, so the same request
      // is tried again next time.
      if (v >= 0 && SUCCEEDED(dec->SetOption(3, &v))) {
        lastDeinterlace_ = d;
        lastQuality_ = q;
      }
    }
    if (!stopped) {
      if (!join()) return int32_t(E_FAIL);
      RunGraph();
      endOfStream_ = 0;
    }
    return 0;
  }
  if (decoderIndex_ != kDecoderVivaSoft && decoderIndex_ != kDecoderVivaDxva) return 0;
  if (resolution_ != kRes1080i) return 0;
  if (d == lastDeinterlace_ && q == lastQuality_) return 0;
  const bool stopped = GraphState() == kGraphStopped;
  if (!stopped) {
    StopGraph();
    if (!part()) return 0;
  }
  InitDxvaDecoder();
  if (auto dec = videoDecoder_.as<IDxvaVideoDecoder>()) {
    int32_t v = SoftDeinterlaceValue(d, IsProgressive(resolution_));
    // This result is not checked. Both last values are stored only once option 11 is accepted, so
    // after a negative quality value an identical call passes the comparison above and sets option
    // 12 again.
    dec->SetOption(12, &v);
    int32_t qv = DxvaQualityValue(q);
    if (qv >= 0 && SUCCEEDED(dec->SetOption(11, &qv))) {
      lastDeinterlace_ = d;
      lastQuality_ = q;
    }
  }
  if (!stopped) {
    if (!join()) return 0;
    RunGraph();
    endOfStream_ = 0;
  }
  // Puts colours, aspect, deinterlacing and crop back after the join; the deinterlacing mode comes
  // from deinterlace_, not from d.
  InitVideoSetting();
  return 0;
}

// Takes no lock itself: ComposeVideoPart and SetFullSoftDecoder call it with lock_ held.
void CTsPlayer::InitDxvaDecoder() {
  if (!videoDecoder_ || (decoderIndex_ != kDecoderVivaSoft && decoderIndex_ != kDecoderVivaDxva)) return;
  if (auto dec = videoDecoder_.as<IDxvaVideoDecoder>()) {
    int32_t zero = 0;
    dec->SetOption(9, &zero);
  }
}

int32_t CTsPlayer::GetDecoderVideoResolution(int32_t* code) {
  std::lock_guard g(lock_);
  *code = kRes1080i;
  if (!videoDecoder_) return 0;
  // AddVideoDecoder ignores decoderIndex_ when subIndex_ is set, so the index alone cannot tell
  // which interface to ask.
  if (!subIndex_ && (decoderIndex_ == kDecoderVivaSoft || decoderIndex_ == kDecoderVivaDxva)) {
    auto dec = videoDecoder_.as<IDxvaVideoDecoder>();
    // Returning 1 here makes ProcessVideoEvent store and post the 1080i default; the failures that
    // return 0 post nothing.
    if (!dec) return 1;
    char text[256] = {};
    if (FAILED(dec->GetInformation(0, text))) return 0;
    text[sizeof text - 1] = 0;
    *code = ResolutionFromText(text);
    return 1;
  }
  auto dec = videoDecoder_.as<IHdMpeg2Decoder>();
  if (!dec) return 0;
  HdMpeg2DecoderInfo info{};
  if (FAILED(dec->GetInformation(0, &info))) return 0;
  *code = ResolutionFromHeight(info.height, info.progressive != 0);
  return 1;
}

int32_t CTsPlayer::ProcessVideoEvent() {
  {
    std::lock_guard g(lock_);
    if (!graph_ || !videoDecoder_) return 0;
  }
  // Behind the stream buffer the picture arrives later: the size is asked after a while.
  if (timeShiftLayout_ && !InterruptibleWait(300)) return 0;
  // The waits run without lock_, so other calls can go on, and they add up: 300 and then 100 in
  // the time-shift layout. The decoder may be gone afterwards, which GetDecoderVideoResolution
  // checks again under the lock.
  if ((decoderIndex_ >= kDecoderHdMpeg2 || subIndex_) && !InterruptibleWait(100)) return 0;
  std::lock_guard g(lock_);
  int32_t code = 0;
  if (GetDecoderVideoResolution(&code)) {
    resolution_ = code;
    PostNotifyMessage(kEvVideoResolution, code);
  }
  // Runs even when no size could be read; pan-and-scan and crop are worked out from resolution_,
  // so it comes after the update above.
  if ((decoderIndex_ >= kDecoderHdMpeg2 || subIndex_) && rendererFlag_) SetPreviewParams();
  return 1;
}

int32_t CTsPlayer::ChangeVideoResolution(int32_t code) {
  std::lock_guard g(lock_);
  if (subIndex_ || (decoderIndex_ != kDecoderVivaSoft && decoderIndex_ != kDecoderVivaDxva)) return 1;
  const int32_t s = GraphState();
  if (s != kGraphRunning && s != kGraphPaused) return 1;
  StopGraph();
  // Set before the settings are applied, because the deinterlace values depend on whether
  // resolution_ is progressive. With the graph already stopped, SetFullSoftDecoder neither parts
  // the pins nor restarts it.
  resolution_ = code;
  if (deinterlace_ == 2 || deinterlace_ == 3) ApplyDecoderSettings(deinterlace_, quality_);
  graph::CDShowHelper h(graph_.get());
  if (!h.Connect(demux_.get(), VideoPinName(), videoDecoder_.get(), decoderIn_.c_str(), 0)) return 0;
  RunGraph();
  endOfStream_ = 0;
  previousResolution_ = code;
  return 1;
}

// The viewer's recompose: the chain built again with the requested settings, once more with
// the fallback when that fails (the viewer told once); 0 only when both fail.
int32_t CTsPlayer::VideoRecompose(int32_t mode) {
  std::lock_guard g(lock_);
  // Nothing asked that differs from what plays: the graph is left alone.
  if (mode == 0 && videoDecoder_ && videoRenderer_ && requestedDecoder_ == decoderIndex_ &&
      requestedRenderer_ == rendererFlag_ && requestedDxva_ == dxva_)
    return error_;
  if ((requestedDecoder_ == kDecoderDtv && requestedDxva_ == 0) ||
      (videoEsSubtype_ == 3 && requestedDecoder_ == kDecoderDtv))
    requestedRenderer_ = 1;
  // dxva_ and rendererFlag_ describe what plays now. The chain is built once with acceleration off
  // and then again with it on; only the second build decides the return value.
  if (mode == 1 && dxva_ && rendererFlag_) {
    requestedDxva_ = 0;
    RecomposeVideoPart();
    requestedDxva_ = 1;
  }
  if (!RecomposeVideoPart()) return 0;
  return error_;
}

}  // namespace players
