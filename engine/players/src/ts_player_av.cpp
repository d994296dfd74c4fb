// The transport-stream player's picture and sound: the demultiplexer's video and audio pins,
// the video decoder table with its fallback, the renderer choice, the audio decoder and
// renderer, and the video and audio information slots.
#include <cstring>

#include "ac3dec/oska_ac3dec.h"
#include "dshow/mediatype.h"
#include "graph/dshow_helper.h"
#include "players/ts_player.h"
#include "win/text.h"
#include "win/window.h"
#include "ts_player_ids.h"

namespace players {
namespace {

struct DecoderEntry {
  const char* name;
  CLSID clsid;
  const char* in;
  const char* out;
};

// The video decoder table by index (index 4 is the outer list's entry, made by name).
const DecoderEntry kDecoders[] = {
    {"Oska VIVA Video Decoder", guid("5F7B4E4A-3A58-463A-AB38-A0A6796CD566"), "XForm In", "XForm Out"},
    {"Oska VIVA (DxVA) Video Decoder", guid("8570A8A9-8BAE-4D1B-BB08-C7140AF08DF4"), "MPEG Video", "Video Out"},
    {"Velmo HD-MPEG2 Decoder", guid("5A0E4531-89A2-4DB0-9864-6BB86FC09A0B"), "MPEG-2 In", "Video Out"},
    {"Oska DTV Video Decoder", guid("CE288560-8F01-46F3-B5AE-D9AC0701C669"), "In", "Out"},
    {"", GUID{}, "", ""},
    {"Microsoft MPEG-2 Video Decoder", guid("212690FB-83E5-4526-8FD7-74478B7939CD"), "Video Input", "Video Output 1"},
    {"Oska MPEG2 DXVA2(EVR) Decoder", guid("3ED60CD6-D3F7-42D6-969D-B7FBEC5A3FDC"), "In", "Out"},
};

std::string PinNameOf(IBaseFilter* f, PIN_DIRECTION dir) {
  char name[128] = {};
  graph::CDShowHelper::GetPinName(f, dir, name);
  return name;
}

}  // namespace

// The video pin's type: MPEG-2 or H.264 in an MPEG-2 video format block.
int32_t CTsPlayer::SetDemuxVideoType(bool atCreation) {
  if (!demux_) return 0;
  CMediaType mt(&MEDIATYPE_Video);
  MPEG2VIDEOINFO info{};
  info.dwProfile = 2;
  info.dwFlags = 1;
  info.dwLevel = atCreation ? 4 : 2;
  if (videoEsSubtype_ == 3) {
    mt.SetSubtype(&kSubtypeH264Demux);
    info.hdr.rcSource = {0, 0, 1920, 1088};
    info.hdr.dwBitRate = 20237516;
    info.hdr.AvgTimePerFrame = 333667;
    info.hdr.dwPictAspectRatioX = 16;
    info.hdr.dwPictAspectRatioY = 9;
    info.hdr.bmiHeader.biSize = 40;
    info.hdr.bmiHeader.biWidth = 1920;
    info.hdr.bmiHeader.biHeight = 1088;
  } else {
    mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
  }
  mt.SetTemporalCompression(atCreation && videoEsSubtype_ != 3);
  mt.SetFormatType(&FORMAT_MPEG2Video);
  mt.SetFormat(reinterpret_cast<BYTE*>(&info), sizeof info);
  if (atCreation) return graph::CDShowHelper::CreateDemuxOutputPin(demux_.get(), &mt, VideoPinName());
  // A new type on the existing pin: made again under the same name, its PID kept.
  graph::CDShowHelper::DeleteDemuxOutputPin(demux_.get(), VideoPinName());
  if (!graph::CDShowHelper::CreateDemuxOutputPin(demux_.get(), &mt, VideoPinName())) return 0;
  if (mappedVideo_) {
    graph::CDShowHelper h(graph_.get());
    h.MapDemuxerOnePid(demux_.get(), VideoPinName(), mappedVideo_, 1);
  }
  return 1;
}

int32_t CTsPlayer::CreateDemuxPins() {
  if (!demux_) return 0;
  // In the time-shift layout the pins the demultiplexer offers serve; our own are made only
  // where it offers none.
  if (!timeShiftLayout_ || !FindDemuxPin(MEDIATYPE_Video, 1)) {
    demuxPinNames_[1] = "Video Out";
    if (!SetDemuxVideoType(true)) return 0;
  }
  if (!timeShiftLayout_ || !FindDemuxPin(MEDIATYPE_Audio, 2)) {
    demuxPinNames_[2] = "Audio Out";
    if (!CreateAudioOutpin()) return 0;
  }
  CMediaType sections(&MEDIATYPE_MPEG2_SECTIONS);
  if (!graph::CDShowHelper::CreateDemuxOutputPin(demux_.get(), &sections, "psi")) return 0;
  graph::CDShowHelper h(graph_.get());
  const WORD tables[] = {0x0000, 0x1FFB};
  h.MapDemuxerPid(demux_.get(), "psi", 2, tables, 2);
  MapDvbTables();
  if (teletextEnabled_) {
    CMediaType packets(&MEDIATYPE_Stream);
    packets.SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
    packets.SetFormatType(&FORMAT_None);
    graph::CDShowHelper::CreateDemuxOutputPin(demux_.get(), &packets, "Txt Out");
    graph::CDShowHelper::CreateDemuxOutputPin(demux_.get(), &packets, "Sub Out");
    if (pids_.teletext) h.MapDemuxerOnePid(demux_.get(), "Txt Out", pids_.teletext, 0);
    mappedTeletext_ = pids_.teletext;
  }
  return 1;
}

bool CTsPlayer::FindDemuxPin(const GUID& major, size_t slot, IBaseFilter* peer) {
  if (!demux_ || slot >= demuxPinNames_.size()) return false;
  ComPtr<IEnumPins> pins;
  if (FAILED(demux_->EnumPins(pins.put())) || !pins) return false;
  for (ComPtr<IPin> p; pins->Next(1, p.put(), nullptr) == S_OK;) {
    PIN_INFO info{};
    if (FAILED(p->QueryPinInfo(&info))) continue;
    if (info.pFilter) info.pFilter->Release();
    if (info.dir != PINDIR_OUTPUT) continue;
    ComPtr<IPin> to;
    if (p->ConnectedTo(to.put()) == S_OK && to) {
      PIN_INFO toInfo{};
      const bool ours = peer && SUCCEEDED(to->QueryPinInfo(&toInfo)) && toInfo.pFilter == peer;
      if (toInfo.pFilter) toInfo.pFilter->Release();
      if (!ours) continue;
    }
    ComPtr<IEnumMediaTypes> types;
    AM_MEDIA_TYPE* mt = nullptr;
    if (FAILED(p->EnumMediaTypes(types.put())) || !types || types->Next(1, &mt, nullptr) != S_OK || !mt) continue;
    const bool hit = mt->majortype == major;
    DeleteMediaType(mt);
    if (!hit) continue;
    demuxPinNames_[slot] = win::utf16_to_utf8(win::field_view(info.achName, MAX_PIN_NAME));
    return true;
  }
  return false;
}

int32_t CTsPlayer::AddVideoDecoder() {
  if (!graph_ || adapter_ > 3) return 0;
  graph::CDShowHelper h(graph_.get());
  auto add = [&](const CLSID& clsid, const char* name) {
    IBaseFilter* raw = nullptr;
    const int ok = h.AddFilterEx(clsid, name, &raw, 0);
    videoDecoder_ = ComPtr<IBaseFilter>::attach(raw);
    return ok != 0;
  };
  auto readPins = [&] {
    decoderIn_ = PinNameOf(videoDecoder_.get(), PINDIR_INPUT);
    decoderOut_ = PinNameOf(videoDecoder_.get(), PINDIR_OUTPUT);
    return !decoderIn_.empty() && !decoderOut_.empty();
  };
  if (videoEsSubtype_ == 3 && requestedDecoder_ != kDecoderOuter) {
    // The DXVA decoder when asked for; until it exists here the software one stands in.
    bool ok = requestedDxva_ && h264Hardware_ && add(kClsidH264Dxva1, "Oska H264 Dxva1 Decoder");
    if (!ok) ok = add(kClsidTarn264, "Tarn264 H.264 Decoder");
    if (!ok) {
      error_ = errDecoderRenderingFailed;
      return 0;
    }
    return readPins() ? 1 : 0;
  }
  int32_t index = decoderIndex_;
  if (subIndex_) index = kDecoderDtv;
  if (index < 0 || index > kDecoderDxva2 || index == kDecoderOuter) {
    // The outer list's entries are other programs' decoders; none is known here.
    error_ = errDecoderRenderingFailed;
    return 0;
  }
  int32_t entry = index;
  if (index == kDecoderDtv && dxva_ == 1 && rendererFlag_) entry = kDecoderDxva2;
  bool ok = add(kDecoders[entry].clsid, kDecoders[entry].name);
  if (!ok && (entry == kDecoderDtv || entry == kDecoderDxva2)) {
    // A DTV decoder that cannot be made (its plug-in or codec libraries missing): the
    // platform's decoder stands in.
    entry = kDecoderPlatformMpeg2;
    ok = add(kDecoders[entry].clsid, kDecoders[entry].name);
  }
  if (!ok) {
    error_ = errDecoderRenderingFailed;
    return 0;
  }
  if (entry == kDecoderHdMpeg2) rendererFlag_ = 1;
  if (entry == kDecoderDxva2) return readPins() ? 1 : 0;
  decoderIn_ = kDecoders[entry].in;
  decoderOut_ = kDecoders[entry].out;
  return 1;
}

int32_t CTsPlayer::AddVideoRenderer() {
  if (!graph_) return 0;
  graph::CDShowHelper h(graph_.get());
  // Mixing mode: the enhanced renderer. Overlay mode: the overlay mixer, which in this
  // system draws the picture itself (its window stands for the old renderer's).
  const bool mixing = rendererFlag_ != 0;
  IBaseFilter* raw = nullptr;
  if (!h.AddFilterEx(mixing ? kClsidEvr : kClsidOverlayMixer2, mixing ? "EVR" : "Overlay Mixer2", &raw, 0)) return 0;
  videoRenderer_ = ComPtr<IBaseFilter>::attach(raw);
  rendererIn_ = mixing ? "EVR Input0" : "Input0";
  // Bound to the preview window: drawn as a child of it, at the window rectangle.
  if (previewWindow_)
    if (auto vw = videoRenderer_.as<IVideoWindow>()) {
      vw->put_Owner(OAHWND(previewWindow_));
      // The mixing renderer fills the window's client area; so does any renderer before the
      // viewer has given a rectangle.
      RECT r = windowRect_;
      if (mixing || r.right <= r.left || r.bottom <= r.top) GetClientRect(previewWindow_, &r);
      vw->SetWindowPosition(r.left, r.top, r.right - r.left, r.bottom - r.top);
      vw->put_Visible(-1);
    }
  return 1;
}

void CTsPlayer::MapDvbTables() {
  if (!demux_ || (tvFormat_ != 17 && tvFormat_ != 18)) return;
  graph::CDShowHelper h(graph_.get());
  const WORD dvb[] = {0x0010, 0x0011, 0x0012, 0x0014};
  h.MapDemuxerPid(demux_.get(), "psi", 4, dvb, 2);
}

int32_t CTsPlayer::ComposeVideoPart() {
  std::lock_guard g(lock_);
  if (!graph_ || !demux_) return 0;
  graph::CDShowHelper h(graph_.get());
  RemoveFilter(overlayMixer_);
  RemoveFilter(videoRenderer_);
  RemoveFilter(videoDecoder_);
  if (requestedDecoder_ == kDecoderDtv && requestedDxva_ == 0) requestedRenderer_ = 1;
  decoderIndex_ = requestedDecoder_;
  rendererFlag_ = requestedRenderer_;
  dxva_ = requestedDxva_;
  if (!AddVideoDecoder()) {
    RemoveFilter(videoDecoder_);
    return 0;
  }
  if (!h.Connect(demux_.get(), VideoPinName(), videoDecoder_.get(), decoderIn_.c_str(), 0)) return 0;
  InitDxvaDecoder();
  ApplyDecoderSettings(deinterlace_, quality_);
  if (!AddVideoRenderer()) return 0;
  if (!h.Connect(videoDecoder_.get(), decoderOut_.c_str(), videoRenderer_.get(), rendererIn_.c_str(), 0)) return 0;
  panScanApplied_ = false;
  SetPreviewParams();
  return 1;
}

// The fallback: the software decoders and a mixing renderer; the viewer is told once.
void CTsPlayer::UseFallbackVideoSettings() {
  requestedDecoder_ = kDecoderDtv;
  requestedDxva_ = 0;
  requestedRenderer_ = 1;
  if (videoEsSubtype_ == 3) h264Hardware_ = 0;
  if (subIndex_ == 0 && !fallbackPosted_) {
    fallbackPosted_ = true;
    PostNotifyMessage(kEvVideoChanged, 3);
  }
}

// After a decoder or stream-type change: the chain is built again with the requested
// settings, once more with the fallback when that fails.
int32_t CTsPlayer::RecomposeVideoPart() {
  std::lock_guard g(lock_);
  if (!graph_ || !demux_ || !preview_) return 0;
  const bool wasRunning = GraphState() == kGraphRunning;
  StopGraph();
  int32_t ok = ComposeVideoPart();
  if (!ok) {
    UseFallbackVideoSettings();
    ok = ComposeVideoPart();
  }
  if (ok && wasRunning) RunGraph();
  return ok;
}

}  // namespace players
