// Trick play of the transport-stream player: a forward rate goes to the video decoder (which
// skips pictures by it), a reverse rate puts the fast-mode decoder in the video decoder's
// place, and a forward rate after it brings the video decoder back. The fast-mode decoder
// takes the stream the demultiplexer took (the tee's output, or the time-shift ring's), so the
// tee goes on feeding the recorders while pictures play backwards.
#include <algorithm>

#include "fastmode/fastmode.h"
#include "graph/dshow_helper.h"
#include "graph/trace.h"
#include "players/ts_player.h"
#include "ts_player_ids.h"
#include "win/clock.h"

namespace players {

// The pin that feeds the demultiplexer, while it is connected.
ComPtr<IPin> CTsPlayer::DemuxFeedPin() {
  if (!demux_ || !graph_) return {};
  graph::CDShowHelper h(graph_.get());
  ComPtr<IPin> in, peer;
  if (!h.FindPin(demux_.get(), PINDIR_INPUT, "MPEG-2 Stream", in.put(), 0)) return {};
  in->ConnectedTo(peer.put());
  return peer;
}

int32_t CTsPlayer::SetPlaybackRate(int32_t rate) {
  if (rate == 0) return errParam;
  {
    std::lock_guard g(lock_);
    if (rate == rate_) return error_;
  }
  // The decoders are exchanged on a stopped graph, with the event thread ended (its handlers
  // take the player lock) and started again afterwards.
  const bool exchange = GraphState() == kGraphRunning && ((rate < 0 && !fastMode_) || (rate > 0 && fastMode_));
  const bool restart = exchange || (rate > 0 && GraphState() == kGraphRunning);
  if (restart) StopEventThread();
  std::lock_guard g(lock_);
  error_ = errNone;
  const int32_t previous = rate_;
  rate_ = rate;
  const int32_t ok = rate < 0 ? SetDecoderReversePlaybackRate(rate) : SetDecoderPlaybackRate(rate);
  if (!ok) rate_ = previous;
  if (restart && rendered_) StartEventThread();
  MapTextPidsForRate(rate_);
  return error_;
}

// Teletext and subtitles only at the normal rate.
void CTsPlayer::MapTextPidsForRate(int32_t rate) {
  if (!teletextEnabled_ || !demux_ || !graph_) return;
  const auto valid = [](uint16_t pid) { return pid > 0 && pid < 0x1FFF ? uint32_t(pid) : 0u; };
  ChangeTeletextPid(rate == 1000 ? (valid(pids_.subtitle) << 16) | valid(pids_.teletext) : 0);
}

namespace {

// A decoder without the settings interface ("Oska H264 Dxva1 Decoder") takes the rate as a
// simple rate change on its input pin: 10,000 at normal speed (with start 0 it goes back to
// rest), 10,000 / speed otherwise; the graph is started again around each change, so the
// change starts at stream time 0. False when the pin does not take it.
bool SendSimpleRateChange(IBaseFilter* decoder, int32_t rate) {
  if (!decoder || rate <= 0) return false;
  ComPtr<IEnumPins> pins;
  if (FAILED(decoder->EnumPins(pins.put())) || !pins) return false;
  for (ComPtr<IPin> pin; pins->Next(1, pin.put(), nullptr) == S_OK; pin = nullptr) {
    PIN_DIRECTION dir;
    if (FAILED(pin->QueryDirection(&dir)) || dir != PINDIR_INPUT) continue;
    auto ks = pin.as<IKsPropertySet>();
    if (!ks) return false;
    struct {
      REFERENCE_TIME start;
      LONG rate;
    } change{0, LONG(std::max<int64_t>(1, 10'000'000 / int64_t(rate)))};
    return SUCCEEDED(ks->Set(kTsRateChangeSet, 1, nullptr, 0, &change, sizeof change));
  }
  return false;
}

}  // namespace

// The rate as the video decoder takes it: the DTV decoders (and what stands in for them) in
// whole multiples of normal speed, the HD-MPEG2 decoder as normal or not, the DXVA decoder
// as a skip mode.
int32_t CTsPlayer::SetDecoderRate(int32_t rate) {
  if (!videoDecoder_) return 0;
  if (decoderIndex_ == kDecoderDtv || subIndex_) {
    auto dec = videoDecoder_.as<IVideoDec>();
    if (!dec) return SendSimpleRateChange(videoDecoder_.get(), rate) ? 0 : error_ = errIntefaceCreationFailed;
    int32_t speed = rate / 1000;
    dec->SetValue(kVideoDecPlaybackRate, &speed);
    return 0;
  }
  if (decoderIndex_ == kDecoderVivaSoft || decoderIndex_ == kDecoderVivaDxva) {
    if (auto dec = videoDecoder_.as<IDxvaVideoDecoder>()) {
      int32_t mode = rate < 2000 ? 0 : rate < 16000 ? 1 : 4;
      dec->SetOption(mode ? 4 : 5, &mode);
    }
    return 0;
  }
  if (auto dec = videoDecoder_.as<IHdMpeg2Decoder>()) {
    int32_t normal = rate == 1000 ? 1 : 0;
    dec->SetOption(2, &normal);
  }
  return 0;
}

int32_t CTsPlayer::SetDecoderPlaybackRate(int32_t rate) {
  if (GraphState() != kGraphRunning) {
    SetDecoderRate(rate);
    return 1;
  }
  StopGraph();
  Sleep(500);
  if (fastMode_ && fastDecoder_) {
    graph::DebugPrint("CTsPlayer::SetDecoderPlaybackRate(disconnect rewind filters)\n");
    graph::CDShowHelper h(graph_.get());
    ComPtr<IPin> feed, fastIn;
    if (h.FindPin(fastDecoder_.get(), PINDIR_INPUT, "XForm In", fastIn.put(), 0)) fastIn->ConnectedTo(feed.put());
    if (!feed || !graph::CDShowHelper::DisconnectPins(feed.get(), fastIn.get(), graph_.get())) {
      Report("Disconnect source filter to fastmode hd decoder failed");
      return 0;
    }
    if (videoRenderer_ && !h.Disconnect(fastDecoder_.get(), "XForm Out", videoRenderer_.get(), rendererIn_.c_str())) {
      Report("Disconnect fastmode hd decoder to overlay mixer failed");
      return 0;
    }
    RemoveFilter(fastDecoder_);
    if (!AddVideoDecoder()) {
      Report("Adding video decoder failed");
      return 0;
    }
    if (!h.ConnectDirect(feed.get(), demux_.get(), "MPEG-2 Stream", 0)) {
      Report("Connect InfTee filter to mpDemuxer failed");
      return 0;
    }
    if (!h.Connect(demux_.get(), VideoPinName(), videoDecoder_.get(), decoderIn_.c_str(), 0)) {
      Report("Connect Demuxer video-out to decoder-in failed");
      return 0;
    }
    InitDxvaDecoder();
    ApplyDecoderSettings(deinterlace_, quality_);
    if (videoRenderer_ &&
        !h.Connect(videoDecoder_.get(), decoderOut_.c_str(), videoRenderer_.get(), rendererIn_.c_str(), 0)) {
      Report("Connect video decoder to renderer failed");
      return 0;
    }
    fastMode_ = false;
    SetPreviewParams();
  }
  if (!SetSync2Audio(true, true)) SetSync2Audio(false, true);  // the demultiplexer's clock without sound
  SetAudioMuteForRate(rate);
  SetDecoderRate(rate);
  RunGraph();
  endOfStream_ = 0;
  return 1;
}

int32_t CTsPlayer::SetDecoderReversePlaybackRate(int32_t rate) {
  if (GraphState() != kGraphRunning || fastMode_) return 1;  // the stored rate only
  if (!graph_ || !videoRenderer_ || !videoDecoder_ || !demux_) {
    error_ = errMotionNotApplicable;
    return 0;
  }
  graph::CDShowHelper h(graph_.get());
  ComPtr<IPin> feed = DemuxFeedPin();
  if (!feed) {
    error_ = errMotionNotApplicable;
    return 0;
  }
  StopGraph();
  Sleep(500);
  {
    IBaseFilter* raw = nullptr;
    if (!h.AddFilterEx(CLSID_VelmoFastModeDecoder, "Velmo FastMode HD Decoder", &raw, 0)) {
      error_ = errDecoderRenderingFailed;
      RunGraph();  // playback goes on at the rate it had
      return 0;
    }
    fastDecoder_ = ComPtr<IBaseFilter>::attach(raw);
  }
  if (!h.Disconnect(videoDecoder_.get(), decoderOut_.c_str(), videoRenderer_.get(), rendererIn_.c_str()) ||
      !h.Disconnect(demux_.get(), VideoPinName(), videoDecoder_.get(), decoderIn_.c_str())) {
    Report("Disconnect Demuxer video-out to decoder-in failed");
    return 0;
  }
  ComPtr<IPin> demuxIn;
  h.FindPin(demux_.get(), PINDIR_INPUT, "MPEG-2 Stream", demuxIn.put(), 0);
  if (!graph::CDShowHelper::DisconnectPins(feed.get(), demuxIn.get(), graph_.get())) {
    Report("Disconnect InfTee filter to mpDemuxer failed");
    return 0;
  }
  RemoveFilter(videoDecoder_);
  if (!h.ConnectDirect(feed.get(), fastDecoder_.get(), "XForm In", 0)) {
    Report("Connect source filter to fastmode hd decoder failed");
    return 0;
  }
  if (!h.Connect(fastDecoder_.get(), "XForm Out", videoRenderer_.get(), rendererIn_.c_str(), 0)) {
    // The overlay path does not take the pictures: the mixing renderer does.
    RemoveFilter(videoRenderer_);
    rendererFlag_ = 1;
    if (!AddVideoRenderer() ||
        !h.Connect(fastDecoder_.get(), "XForm Out", videoRenderer_.get(), rendererIn_.c_str(), 0)) {
      Report("Connect fastmode hd decoder to overlay mixer failed");
      return 0;
    }
  }
  if (auto fast = fastDecoder_.as<IFastModeDecoder>()) {
    uint32_t pid = pids_.video ? pids_.video : mappedVideo_;
    fast->SetInfo(0, &pid);
    uint32_t start = 1;
    fast->SetInfo(1, &start);
    graph::DebugPrint("CTsPlayer::SetDecoderReversePlaybackRate(set v_pid to fast decoder(0x%x))\n", pid);
  }
  SetPreviewParams();
  fastMode_ = true;
  SetSync2Audio(false, false);  // pictures show as they come
  SetAudioMuteForRate(rate);
  RunGraph();
  return 1;
}

}  // namespace players
