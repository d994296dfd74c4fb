// CPsPlayer: the graph of a recorded program-stream, AVI, DVR-MS or ASF file, its transport
// controls, positions, sound settings and end-of-file watch.
#include "players/ps_player.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "ac3dec/oska_ac3dec.h"
#include "avmedia/splitter.h"
#include "com/com.h"
#include "dshow/base.h"
#include "dshow/mediatype.h"
#include "graph/dshow_helper.h"
#include "graph/trace.h"
#include "picture_controls.h"
#include "players/ts_picture.h"
#include "ts_player_ids.h"
#include "win/clock.h"
#include "win/seams.h"
#include "win/window.h"

namespace players {

namespace {

constexpr UINT kGraphNotifyMessage = 3024;
constexpr UINT kPlayerEventMessage = 3025;
constexpr WPARAM kEndOfStream = 0xBAD1;
constexpr DWORD kVistaCode = 0x200501;

inline constexpr CLSID kClsidVivaDecoder = guid("5F7B4E4A-3A58-463A-AB38-A0A6796CD566");
inline constexpr CLSID kClsidVivaDxvaXp = guid("D5B32736-693D-47E8-81F3-DDF1C550C580");
inline constexpr CLSID kClsidVivaDxva = guid("8570A8A9-8BAE-4D1B-BB08-C7140AF08DF4");
inline constexpr CLSID kClsidHdMpeg2 = guid("5A0E4531-89A2-4DB0-9864-6BB86FC09A0B");
inline constexpr CLSID kClsidDtvDecoder = guid("CE288560-8F01-46F3-B5AE-D9AC0701C669");
// The DXVA2 DTV decoder's class is served by the variable-decoder filter's.
inline constexpr CLSID kClsidDtvDxva2 = guid("3ED60CD6-D3F7-42D6-969D-B7FBEC5A3FDC");
inline constexpr CLSID kClsidMpegVideoDecoder = guid("FEB50740-7BEF-11CE-9BD9-0000E202599C");
inline constexpr CLSID kClsidMpegAudioDecoder = guid("4A2286E0-7BEF-11CE-9BD9-0000E202599C");
inline constexpr CLSID kClsidVmr9 = guid("6BC1CFFA-8FC1-4261-AC22-CFB4CC38DB50");

struct DecoderEntry {
  const char* name;
  const CLSID* clsid;
};

// The video decoder table by decoder type (type 4 is the outside list's).
const DecoderEntry kDecoders[] = {
    {"Oska VIVA Video Decoder", &kClsidVivaDecoder},
    {"Oska VIVA (DxVA) Video Decoder", &kClsidVivaDxva},
    {"Velmo HD-MPEG2 Decoder", &kClsidHdMpeg2},
    {"Oska DTV Video Decoder", &kClsidDtvDecoder},
    {"", nullptr},
    {"Microsoft MPEG-2 Video Decoder", &CLSID_CMPEG2VidDecoderDS},
    {"Oska DTV Video (DXVA2) Decoder", &kClsidDtvDxva2},
};

void ReleaseFilter(IGraphBuilder* graph, IBaseFilter*& f) {
  if (!f) return;
  if (graph) graph->RemoveFilter(f);
  f->Release();
  f = nullptr;
}

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = uint8_t(s[i]);
    size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
    if (n == 4 || i + n >= s.size() + (n ? 0 : 1)) return false;
    uint32_t v = n == 0 ? c : n == 1 ? c & 0x1F : n == 2 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = uint8_t(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      v = (v << 6) | (d & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

template <class I>
ComPtr<I> As(IUnknown* p) {
  ComPtr<I> out;
  if (p) p->QueryInterface(iid_of<I>, out.put_void());
  return out;
}

}  // namespace

CPsPlayer::CPsPlayer() {
  DWORD os = graph::CDShowHelper::GetOsVersion();
  if (graph::CDShowHelper::IsXpSp2CompatMode()) os = kVistaCode;
  vistaOrLater_ = os >= kVistaCode;
  CreateGraphBuilder();
  graph::CDShowHelper::GetDShowFilterList(&outsideDecoders_);
}

CPsPlayer::~CPsPlayer() {
  Stop();
  StopEventThread();
  if (graph_) {
    graph_->Release();
    graph_ = nullptr;
  }
}

int32_t CPsPlayer::CreateGraphBuilder() {
  if (!graph_) graph::CDShowHelper::CreateFilterGraph(&graph_);
  return graph_ ? 1 : 0;
}

int32_t CPsPlayer::GetPlayerName(char* text) {
  if (text) std::memcpy(text, "PsPlayer", 9);
  return lastResult_;
}

int32_t CPsPlayer::GetGraph(IGraphBuilder** graph) {
  if (graph) *graph = graph_;
  return lastResult_;
}

int32_t CPsPlayer::GetEvent(PlayerEvent* event) {
  TakeGraphEvent(events_, event);
  return lastResult_;
}

int32_t CPsPlayer::GetState(int32_t* state) {
  if (state) *state = QueryGraphState(graph_);
  return lastResult_;
}

int32_t CPsPlayer::GetVideoRenderer(IBaseFilter** renderer) {
  if (renderer) *renderer = rendererMode_ == 0 ? overlayMixer_ : videoRenderer_;
  return lastResult_;
}

int32_t CPsPlayer::GetSourceType(int32_t* source) {
  if (source) *source = sourceType_;
  return lastResult_;
}

// The play list record: a count (at most 256), then names of 256 bytes; each name is taken
// up to its terminator within its field. A name with no terminator there, or not UTF-8, is
// kept empty: no file is opened by a cut or garbled name.
int32_t CPsPlayer::SetPlayList(int32_t, const void* list) {
  if (!list) return 0;
  int32_t count = 0;
  std::memcpy(&count, list, 4);
  count = std::clamp(count, 0, kPlayListMaxNames);
  const char* names = static_cast<const char*>(list) + 4;
  playList_.clear();
  for (int32_t i = 0; i < count; ++i) {
    const char* n = names + size_t(i) * kPlayListNameBytes;
    const size_t len = strnlen(n, kPlayListNameBytes);
    const std::string_view name(n, len);
    playList_.emplace_back(len < size_t(kPlayListNameBytes) && IsUtf8(name) ? std::string(name) : std::string());
  }
  return 0;
}

int32_t CPsPlayer::SetPlayMode(int32_t mode) {
  previousMode_ = playMode_;
  playMode_ = mode;
  preview_ = mode & 1;
  record_ = (mode >> 2) & 1;
  bit8_ = (mode >> 8) & 1;
  return lastResult_;
}

int32_t CPsPlayer::SetRecordFile(int32_t mode, const char* name) {
  if ((mode & 4) && name) {
    std::memset(recordFile_, 0, sizeof recordFile_);
    std::memcpy(recordFile_, name, strnlen(name, sizeof recordFile_ - 1));
  }
  return lastResult_;
}

int32_t CPsPlayer::SetNotifyWindow(HWND window) {
  notifyWindow_ = window;
  lastResult_ = 0;
  return 0;
}

int32_t CPsPlayer::SetPreviewWindow(HWND window) {
  previewWindow_ = window;
  lastResult_ = 0;
  return 0;
}

int32_t CPsPlayer::Fail(int32_t result, const char* format, const char* arg) {
  if (format) {
    if (arg) graph::ErrorMessageBox(format, arg);
    else graph::ErrorMessageBox("%s", format);
  }
  DeleteFilters();
  lastResult_ = result;
  return 0;
}

int32_t CPsPlayer::LoadSource() {
  if (!source_) return 1;
  auto fs = As<IFileSourceFilter>(source_);
  if (!fs || playList_.empty()) return 0;
  const std::u16string name = dshow::ToUtf16(playList_[0]);
  return SUCCEEDED(fs->Load(name.c_str(), nullptr)) ? 1 : 0;
}

void CPsPlayer::ApplyDecoderSettings() {
  if (!videoDecoder_) return;
  const bool interlaced = videoFormat_ == 5 || videoFormat_ == 7 || videoFormat_ == 9 || videoFormat_ == 12;
  switch (videoDecoderType_) {
    case 1: SetDeinterlacing4Dxva(deinterlaceMode_); break;
    case 0:
    case 2:
      if (auto hd = As<IHdMpeg2Decoder>(videoDecoder_)) {
        int32_t q = quality_ == 0 ? 4 : quality_ == 1 ? 3 : 2;
        hd->SetOption(11, &q);
      } else if (auto d = As<IDxvaVideoDecoder>(videoDecoder_)) {
        int32_t deint = deinterlaceMode_ == 3 && interlaced ? 1 : 0;
        int32_t q = quality_ == 0 ? 1 : quality_ == 1 ? 2 : 0;
        d->SetOption(12, &deint);
        d->SetOption(11, &q);
      }
      break;
    case 3:
      if (auto v = As<IVideoDec>(videoDecoder_)) {
        const int32_t q = quality_ == 0 ? 2 : quality_ == 1 ? 1 : 0;
        v->SetValue(3, &q);
      }
      break;
    default: break;
  }
}

void CPsPlayer::SetDeinterlacing4Dxva(int32_t mode) {
  auto d = As<IDxvaVideoDecoder>(videoDecoder_);
  if (!d) return;
  const bool interlaced = videoFormat_ == 5 || videoFormat_ == 7 || videoFormat_ == 9 || videoFormat_ == 12;
  const int32_t value = mode == 2 ? (interlaced ? 0 : 1) : mode;
  if (SUCCEEDED(d->SetDeinterlace(value))) deinterlaceMode_ = mode;
}

int32_t CPsPlayer::SetDecoderDxva(int32_t flag) {
  auto v = videoDecoderType_ == 3 ? As<IVideoDec>(videoDecoder_) : ComPtr<IVideoDec>();
  if (!v) return errPsInterface;
  v->SetValue(kVideoDecUseDxva, &flag);
  if (flag == 0) {
    ApplyDecoderSettings();
    dxva_ = 0;
  }
  return 0;
}

int32_t CPsPlayer::AddVideoDecoder(bool viva) {
  graph::CDShowHelper h(graph_);
  if (viva) {
    const DecoderEntry& e = kDecoders[videoDecoderType_ == 3 ? 3 : 2];
    if (!h.AddFilterEx(*e.clsid, e.name, &videoDecoder_, 0)) {
      if (videoDecoderType_ != 3) graph::ErrorMessageBox("Adding VIVA video decoder failed");
      lastResult_ = errPsFilter;
      return 0;
    }
  } else if (videoDecoderType_ == 4) {
    // The outside decoder the list selects (its index noted by the choice).
    const int32_t pick = outsideChoice_;
    if (outsideDecoders_.count <= 0 || pick < 0 || pick >= outsideDecoders_.count ||
        pick >= graph::kFilterListNames) {
      lastResult_ = errPsFilter;
      return 0;
    }
    char name[graph::kFilterNameBytes + 1] = {};
    std::memcpy(name, outsideDecoders_.names[pick], graph::kFilterNameBytes);
    if (!h.AddKsFilter(CLSID_LegacyAmFilterCategory, name, &videoDecoder_, 1, 0)) {
      lastResult_ = errPsFilter;
      return 0;
    }
    ComPtr<IPin> in, out;
    if (!h.GetPin(videoDecoder_, PINDIR_INPUT, 0, in.put()) || !h.GetPin(videoDecoder_, PINDIR_OUTPUT, 0, out.put())) {
      ReleaseFilter(graph_, videoDecoder_);
      lastResult_ = errPsFilter;
      return 0;
    }
    outsideDecoders_.current = pick;
    return 1;
  } else {
    const int32_t type = std::clamp(videoDecoderType_, 0, 6);
    const DecoderEntry& e = kDecoders[type];
    const CLSID& clsid = type == 1 && !vistaOrLater_ ? kClsidVivaDxvaXp : *e.clsid;
    if (!h.AddFilterEx(clsid, e.name, &videoDecoder_, 0)) {
      ReleaseFilter(graph_, videoDecoder_);
      graph::ErrorMessageBox("Adding %s failed", e.name);
      lastResult_ = errPsFilter;
      return 0;
    }
    if (type == 2) rendererMode_ = 1;
    if (type == 3 && !dxva_) {
      SetDecoderDxva(0);
      rendererMode_ = 1;
    }
  }
  // The stream is MPEG-2 video.
  if (auto d = As<IDxvaVideoDecoder>(videoDecoder_)) {
    int32_t one = 1;
    d->SetOption(9, &one);
  }
  ApplyDecoderSettings();
  return 1;
}

int32_t CPsPlayer::AddVideoRenderer(const char** inputPin) {
  graph::CDShowHelper h(graph_);
  if (rendererMode_ == 1 && vistaOrLater_) {
    if (!h.AddFilterEx(kClsidEvr, "Enhanced Video Renderer", &videoRenderer_, 0)) {
      ReleaseFilter(graph_, videoRenderer_);
      return 0;
    }
    *inputPin = "EVR Input0";
    return 1;
  }
  if (rendererMode_ == 1) {
    if (!h.AddFilterEx(kClsidVmr9, "Video Renderer", &videoRenderer_, 0)) {
      ReleaseFilter(graph_, videoRenderer_);
      graph::ErrorMessageBox("Adding vmr renderer failed");
      return 0;
    }
    *inputPin = "VMR Input0";
    return 1;
  }
  if (!h.AddFilterEx(kClsidOldRenderer, "Video Renderer", &videoRenderer_, 0)) {
    ReleaseFilter(graph_, videoRenderer_);
    return 0;
  }
  *inputPin = "Input";
  return 1;
}

int32_t CPsPlayer::ConnectRenderer(const CLSID& mixerClsid, const char* mixerName, const char* decoderOut,
                                   const char* mixerIn) {
  graph::CDShowHelper h(graph_);
  const char* rendererIn = nullptr;
  if (!AddVideoRenderer(&rendererIn)) return Fail(errPsFilter, nullptr);
  if (rendererMode_ == 0) {
    if (!h.AddFilterEx(mixerClsid, mixerName, &overlayMixer_, 0)) {
      // No overlay mixer: the renderer of mode 1 takes the picture.
      ReleaseFilter(graph_, overlayMixer_);
      ReleaseFilter(graph_, videoRenderer_);
      rendererMode_ = 1;
      if (!AddVideoRenderer(&rendererIn)) return Fail(errPsFilter, nullptr);
    } else if (!h.Connect(videoDecoder_, decoderOut, overlayMixer_, mixerIn, 1)) {
      ReleaseFilter(graph_, overlayMixer_);
      ReleaseFilter(graph_, videoRenderer_);
      rendererMode_ = 1;
      if (!AddVideoRenderer(&rendererIn)) return Fail(errPsFilter, nullptr);
    } else {
      // An overlay mixer that draws the picture itself (no output) is the renderer.
      ComPtr<IPin> mixerOut;
      if (!h.GetPin(overlayMixer_, PINDIR_OUTPUT, 0, mixerOut.put())) {
        ReleaseFilter(graph_, videoRenderer_);
        return 1;
      }
      if (!h.Connect(overlayMixer_, nullptr, videoRenderer_, nullptr, 1))
        return Fail(errPsFilter, "Connect overlay mixer to renderer failed");
      return 1;
    }
  }
  if (!h.Connect(videoDecoder_, decoderOut, videoRenderer_, nullptr, 1))
    return Fail(errPsFilter, "Connect video decoder to renderer failed");
  return 1;
}

int32_t CPsPlayer::AddAudioRenderer() {
  graph::CDShowHelper h(graph_);
  if (h.AddFilterEx(kClsidDsoundRender, "Default DirectSound Device", &audioRenderer_, 0)) return 1;
  ReleaseFilter(graph_, audioRenderer_);
  if (h.AddFilterEx(kClsidAudioRender, "Default DirectSound Device", &audioRenderer_, 0)) return 1;
  ReleaseFilter(graph_, audioRenderer_);
  return 0;
}

void CPsPlayer::SetAudioDecoderType(int32_t type) {
  audioType_ = type;
  auto a = As<IAudioDec>(audioDecoder_);
  if (!a) return;
  static const int32_t kFormats[] = {0, 0, 1, 2, 3};
  a->SetAudioFormat(type >= 0 && type <= 4 ? kFormats[type] : 1);
  int32_t mode = audioOutput_ == 9 ? 8 : audioOutput_;
  if ((type == 3 || type == 4) && audioOutput_ != 2) mode = 2;
  a->SetAudioOutMode(mode);
}

int32_t CPsPlayer::GetAudioStreamChannel() {
  if (audioType_ != 1) return 0;
  auto a = As<IAudioDec>(audioDecoder_);
  if (!a) return 0;
  int32_t channels = 0, lfe = 0;
  a->GetStreamInfo(6, &channels);
  a->GetStreamInfo(7, &lfe);
  if (channels < 1 || channels > 5) return 0;
  return channels + (lfe ? 5 : 0);
}

// The video format record from a pin's connection type.
void CPsPlayer::ReadVideoFormat(IPin* pin) {
  AM_MEDIA_TYPE mt{};
  if (!pin || FAILED(pin->ConnectionMediaType(&mt))) return;
  const BITMAPINFOHEADER* bmi = nullptr;
  REFERENCE_TIME avg = 0;
  DWORD bitRate = 0;
  RECT src{};
  int32_t mpeg1 = -1;
  if ((mt.formattype == FORMAT_VideoInfo || mt.formattype == FORMAT_MPEGVideo) && mt.pbFormat &&
      mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
    const auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
    bmi = &v->bmiHeader, avg = v->AvgTimePerFrame, bitRate = v->dwBitRate, src = v->rcSource, mpeg1 = 1;
  } else if ((mt.formattype == FORMAT_VideoInfo2 || mt.formattype == FORMAT_MPEG2Video) && mt.pbFormat &&
             mt.cbFormat >= sizeof(VIDEOINFOHEADER2)) {
    const auto* v = reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat);
    bmi = &v->bmiHeader, avg = v->AvgTimePerFrame, bitRate = v->dwBitRate, src = v->rcSource, mpeg1 = 0;
  }
  if (bmi) {
    videoRecord_.width = src.right - src.left > 0 ? src.right - src.left : bmi->biWidth;
    videoRecord_.height = src.bottom - src.top > 0 ? src.bottom - src.top : std::abs(bmi->biHeight);
    videoRecord_.bitRate = int32_t(bitRate);
    if (avg > 0) videoRecord_.frameRate100 = int32_t(1000000000LL / avg);
    videoRecord_.mpeg1 = mpeg1;
  } else {
    videoRecord_ = {720, 480, 0, 2997, 0};
  }
  FreeMediaType(mt);
}

// The MPEG program-stream graph behind the source.
int32_t CPsPlayer::Render4Preview() {
  graph::CDShowHelper h(graph_);
  ComPtr<IPin> out;
  if (!h.GetUnconnectedPin(source_, PINDIR_OUTPUT, out.put()))
    return Fail(errPsFilter, "Can't find MPEG source output pin");
  if (graph::CDShowHelper::PinHasVideoType(out.get(), 0)) {
    mpeg2_ = 0;
    audioType_ = 3;
  } else if (graph::CDShowHelper::PinHasVideoType(out.get(), 1)) {
    mpeg2_ = 1;
    audioType_ = 4;
  } else {
    return Fail(errPsFilter, "This source is not mpeg file");
  }
  // The splitter core stands for the demultiplexer's program-stream mode as well: its pins
  // are the demultiplexer's, "Video" and its audio pin.
  {
    const char* name = mpeg2_ ? "MPEG-2 Demultiplexer" : "MPEG Splitter";
    if (FAILED(dshow::avmedia::CreateSplitter(CLSID_MPEG1Splitter, nullptr, IID_IBaseFilter,
                                              reinterpret_cast<void**>(&splitter_))) ||
        FAILED(graph_->AddFilter(splitter_, dshow::ToUtf16(name).c_str())))
      return Fail(errPsFilter, "Adding MPEG2 Splitter failed");
  }
  if (mpeg2_) {
    if (!AddVideoDecoder(false)) return Fail(lastResult_, nullptr);
    if (videoDecoderType_ == 2) rendererMode_ = 1;
  } else if (!h.AddFilterEx(kClsidMpegVideoDecoder, "MPEG Video Decoder", &videoDecoder_, 0)) {
    return Fail(errPsFilter, "Adding MPEG video decoder failed");
  }
  if (!h.ConnectDirect(out.get(), splitter_, nullptr, 1))
    return Fail(errPsFilter, "Connecting MPEG source filter and splitter filterfailed");
  if (!h.Connect(splitter_, "Video", videoDecoder_, nullptr, 0)) {
    bool ok = false;
    if (dxva_ && videoDecoderType_ == 3) {
      SetDecoderDxva(0);
      ok = h.Connect(splitter_, "Video", videoDecoder_, nullptr, 0) != 0;
    }
    if (!ok) return Fail(errPsFilter, "Connect Splitter video-out to decoder-in failed");
  }
  if (!ConnectRenderer(kClsidOverlayMixer2, "Overlay Mixer2", nullptr, nullptr)) return 0;
  const CLSID& audioClsid = mpeg2_ ? kClsidAudioDecoder : kClsidMpegAudioDecoder;
  if (!h.AddFilterEx(audioClsid, "Audio Decoder", &audioDecoder_, 0)) return Fail(errPsFilter, "Adding audio decoder failed");
  {
    ComPtr<IPin> audio;
    int32_t type = 0;
    if (h.GetUnconnectedPin(splitter_, PINDIR_OUTPUT, audio.put()) &&
        graph::CDShowHelper::GetPinAudioType(audio.get(), &type) && type)
      audioType_ = type;
    else
      graph::ErrorMessageBox("This is not supported audio type");
    if (mpeg2_) SetAudioDecoderType(audioType_);
  }
  if (!AddAudioRenderer()) return Fail(errPsFilter, "Adding audio renderer failed");
  if (!h.Connect(splitter_, nullptr, audioDecoder_, nullptr, 0))
    return Fail(errPsFilter, "Connect demuxer audio-out to decoder audio-in failed");
  if (!h.Connect(audioDecoder_, nullptr, audioRenderer_, nullptr, 0))
    return Fail(errPsFilter, "Connect audio decoder to renderer failed");
  ComPtr<IPin> video;
  if (!h.FindPin(splitter_, PINDIR_OUTPUT, "Video", video.put(), 0)) return Fail(errPsFilter, nullptr);
  ReadVideoFormat(video.get());
  h.SetTimeFormat(TIME_FORMAT_MEDIA_TIME);
  if (events_) events_->Release();
  events_ = nullptr;
  graph_->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events_));
  lastResult_ = 0;
  return 1;
}

void CPsPlayer::SetupWindow() {
  graph::CDShowHelper h(graph_);
  if (audioRenderer_) {
    auto clock = As<IReferenceClock>(audioRenderer_);
    auto mf = As<IMediaFilter>(graph_);
    if (clock && mf) mf->SetSyncSource(clock.get());
  }
  ApplyPicture();
  if (previewWindow_) h.AssignVideoWindow(previewWindow_, 1);
  if (notifyWindow_) h.AssignNotifyWindow(notifyWindow_, kGraphNotifyMessage);
}

int32_t CPsPlayer::Render() {
  rendered_ = Render4Preview();
  if (rendered_ && preview_) SetupWindow();
  return lastResult_;
}

int32_t CPsPlayer::Run() {
  if (QueryGraphState(graph_) == kGraphPaused) {
    Pause();
    return 0;
  }
  auto mc = As<IMediaControl>(graph_);
  if (mc) mc->Run();
  running_ = 1;
  if (mpeg2_) SetDeinterlacing4Dxva(deinterlaceMode_);
  StartEventThread();
  lastResult_ = 0;
  win::clock().sleep_ms(100);
  if (preview_) SetDisplayMode(displayMode_);
  return lastResult_;
}

int32_t CPsPlayer::Pause() {
  const int32_t state = QueryGraphState(graph_);
  auto mc = As<IMediaControl>(graph_);
  if (state == kGraphStopped || !mc) {
    lastResult_ = errPsPauseStopped;
    return errPsPauseStopped;
  }
  if (state == kGraphPaused) {
    mc->Run();
    running_ = 1;
  } else {
    if (rate_ != 1000) SetPlaybackRate(1000);
    mc->Pause();
    running_ = 0;
  }
  lastResult_ = 0;
  return 0;
}

int32_t CPsPlayer::Stop() {
  StopEventThread();
  if (graph_) {
    if (QueryGraphState(graph_) != kGraphStopped) {
      if (auto mc = As<IMediaControl>(graph_)) {
        mc->Pause();
        win::clock().sleep_ms(250);
        mc->Stop();
      }
    }
    graph::CDShowHelper(graph_).DetachVideoWindow();
    DeleteFilters();
    graph_->Release();
    graph_ = nullptr;
  }
  rendered_ = 0;
  running_ = 0;
  lastResult_ = 0;
  stopped_ = 1;
  return 0;
}

void CPsPlayer::DeleteFilters() {
  if (!graph_) return;
  graph::CDShowHelper(graph_).AssignNotifyWindow(nullptr, 0);
  if (events_) {
    events_->Release();
    events_ = nullptr;
  }
  ReleaseFilter(graph_, evr_);
  for (IBaseFilter** f : {&videoRenderer_, &overlayMixer_, &videoDecoder_, &audioRenderer_, &audioDecoder_, &splitter_,
                          &source_})
    ReleaseFilter(graph_, *f);
  ComPtr<IEnumFilters> e;
  if (FAILED(graph_->EnumFilters(e.put()))) return;
  std::vector<ComPtr<IBaseFilter>> left;
  for (ComPtr<IBaseFilter> f; e->Next(1, f.put(), nullptr) == S_OK;) left.push_back(f);
  for (auto& f : left) {
    FILTER_INFO info{};
    f->QueryFilterInfo(&info);
    if (info.pGraph) info.pGraph->Release();
    graph::DebugPrint("DeleteFilters() - %s", dshow::ToUtf8(info.achName).c_str());
    graph_->RemoveFilter(f.get());
  }
}

int32_t CPsPlayer::GetPlaybackRate(int32_t* rate) {
  if (rate) *rate = rate_;
  return lastResult_;
}

int32_t CPsPlayer::SetPlaybackRate(int32_t rate) {
  auto s = As<IMediaSeeking>(graph_);
  if (s && SUCCEEDED(s->SetRate(rate * 0.001))) rate_ = rate;
  return lastResult_;
}

void CPsPlayer::RestartWithAudioClock() {
  if (!graph_) return;
  auto mc = As<IMediaControl>(graph_);
  if (!mc) return;
  StopEventThread();
  mc->Stop();
  win::clock().sleep_ms(200);
  if (auto clock = As<IReferenceClock>(audioRenderer_))
    if (auto mf = As<IMediaFilter>(graph_)) mf->SetSyncSource(clock.get());
  mc->Run();
  StartEventThread();
}

int32_t CPsPlayer::ChangeDecoder(int32_t audio, int32_t) {
  if (audio) RestartWithAudioClock();
  else ChangeVideoDecoder();
  return lastResult_;
}

// The video part of a rendered MPEG-2 graph built again with the decoder type now chosen: the
// renderer, overlay mixer and decoder go, the new decoder is connected to the splitter's
// "Video" pin and the renderer loop runs again; a graph that was running runs on.
int32_t CPsPlayer::ChangeVideoDecoder() {
  if (!graph_ || !splitter_ || !rendered_) return 0;
  auto mc = As<IMediaControl>(graph_);
  const bool wasRunning = QueryGraphState(graph_) == kGraphRunning;
  if (wasRunning && mc) {
    StopEventThread();
    mc->Stop();
  }
  graph::CDShowHelper h(graph_);
  for (IBaseFilter** f : {&videoRenderer_, &overlayMixer_, &videoDecoder_}) ReleaseFilter(graph_, *f);
  rendererMode_ = 0;
  if (!AddVideoDecoder(false)) {
    rendered_ = 0;
    return Fail(lastResult_, nullptr);
  }
  if (videoDecoderType_ == 2) rendererMode_ = 1;
  if (!h.Connect(splitter_, "Video", videoDecoder_, nullptr, 0)) {
    bool ok = false;
    if (dxva_ && videoDecoderType_ == 3) {
      SetDecoderDxva(0);
      ok = h.Connect(splitter_, "Video", videoDecoder_, nullptr, 0) != 0;
    }
    if (!ok) {
      rendered_ = 0;
      return Fail(errPsFilter, "Connect Splitter video-out to decoder-in failed");
    }
  }
  if (!ConnectRenderer(kClsidOverlayMixer2, "Overlay Mixer2", nullptr, nullptr)) {
    rendered_ = 0;
    return 0;
  }
  if (preview_) SetupWindow();
  else ApplyPicture();
  lastResult_ = 0;
  if (wasRunning && mc) {
    mc->Run();
    StartEventThread();
  }
  return 1;
}

int32_t CPsPlayer::SetWindowRect(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  if (!graph_) return lastResult_;
  graph::CDShowHelper(graph_).SetWindowRect(left, top, right - left, bottom - top);
  return lastResult_;
}

// ---- picture controls ----

void CPsPlayer::SetAspectMode(int32_t keep) {
  if (overlayMixer_) graph::CDShowHelper(graph_).SetOvmAspectMode(overlayMixer_, keep);
  else if (videoRenderer_) graph::CDShowHelper::SetVmrAspectMode(videoRenderer_, DWORD(keep));
}

void CPsPlayer::RestoreSourceRect() {
  if (!restorePending_) return;
  if (auto bv = As<IBasicVideo>(PictureRenderer())) {
    bv->SetSourcePosition(savedSource_.left, savedSource_.top, savedSource_.right - savedSource_.left,
                          savedSource_.bottom - savedSource_.top);
    SetAspectMode(displayMode_ == picture::kRatioOriginal ? kAspectKeep : kAspectStretch);
    restorePending_ = false;
  }
}

// The 4:3 or 16:10 middle of the own file's picture, inside the crop margins, for a screen
// that is not 16:9; the source rectangle before it is kept for the way back.
void CPsPlayer::CropSourceForScreen(int32_t mode) {
  RestoreSourceRect();
  auto bv = As<IBasicVideo>(PictureRenderer());
  if (!bv) return;
  LONG l = 0, t = 0, w = 0, h = 0;
  if (FAILED(bv->GetSourcePosition(&l, &t, &w, &h))) return;
  savedSource_ = {l, t, l + w, t + h};
  const RECT screen = win::seams::screen()();
  if (int64_t(screen.right - screen.left) * 9 == int64_t(screen.bottom - screen.top) * 16) return;
  LONG vw = 0, vh = 0;
  if (FAILED(bv->GetVideoSize(&vw, &vh))) return;
  const RECT margins{cropLeft_, cropTop_, cropRight_, cropBottom_};
  // No resolution code: the target is taken from the decoded size alone.
  const picture::Area a = picture::PanScanSource(mode, vw, vh, 0, margins);
  if (a.w <= 0 || a.h <= 0) return;
  bv->SetSourcePosition(a.x, a.y, a.w, a.h);
  restorePending_ = true;
}

int32_t CPsPlayer::SetDisplayMode(int32_t mode) {
  picture::Area dest;
  const picture::Area full{fullRect_[0], fullRect_[1], fullRect_[2], fullRect_[3]};
  const bool explicitDest = fullScreen_ && picture::FullScreenDestination(mode, full, &dest);
  const int32_t keep = !explicitDest && mode == picture::kRatioOriginal ? kAspectKeep : kAspectStretch;
  if (ownFile_) {
    if (mode == picture::kRatio4x3PanScan || mode == picture::kRatio16x10) CropSourceForScreen(mode);
    else RestoreSourceRect();
  }
  SetAspectMode(keep);
  if (auto bv = As<IBasicVideo>(PictureRenderer())) {
    bv->SetDefaultDestinationPosition();
    if (explicitDest) bv->SetDestinationPosition(dest.x, dest.y, dest.w, dest.h);
  }
  displayMode_ = mode;
  return 1;
}

int32_t CPsPlayer::SetCrop(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  cropLeft_ = left, cropTop_ = top, cropRight_ = right, cropBottom_ = bottom;
  const RECT margins{left, top, right, bottom};
  if (rendererMode_ == 1 && vistaOrLater_) {
    // The enhanced renderer takes the margins as fractions of the picture it decodes.
    if (auto display = picture::EvrDisplay(videoRenderer_)) {
      SIZE native{};
      if (FAILED(display->GetNativeVideoSize(&native, nullptr))) return int32_t(E_FAIL);
      const picture::NormRect n = picture::NormalizedCrop(margins, native.cx, native.cy);
      const MFVideoNormalizedRect src{n.left, n.top, n.right, n.bottom};
      display->SetVideoPosition(&src, nullptr);
      return 0;
    }
  }
  auto bv = As<IBasicVideo>(PictureRenderer());
  LONG vw = 0, vh = 0;
  if (!bv || FAILED(bv->GetVideoSize(&vw, &vh))) return int32_t(E_FAIL);
  // The own encoder's 1088- and 544-line pictures carry padding rows below the picture.
  const picture::Area a = picture::MarginSource(margins, vw, vh, ownFile_ ? picture::BottomCut(vh) : 0);
  // Margins that leave no picture are kept but not set.
  if (a.w > 0 && a.h > 0 && a.x >= 0 && a.y >= 0) bv->SetSourcePosition(a.x, a.y, a.w, a.h);
  if (ownFile_ && (displayMode_ == picture::kRatio4x3PanScan || displayMode_ == picture::kRatio16x10)) {
    restorePending_ = false;
    SetDisplayMode(displayMode_);
  }
  return 0;
}

void CPsPlayer::SetColorControl(int32_t index, int32_t step) {
  if (index < 0 || index > 5 || rendererMode_ != 0 || !overlayMixer_) return;
  if (picture::SetOverlayColour(overlayMixer_, index, step)) colourSteps_[index] = step;
}

void CPsPlayer::ApplyColourSteps() {
  for (int32_t k = 0; k < 6; ++k) SetColorControl(k, colourSteps_[k]);
}

void CPsPlayer::ApplyPicture() {
  SetDisplayMode(displayMode_);
  ApplyColourSteps();
  SetCrop(cropLeft_, cropTop_, cropRight_, cropBottom_);
}

void CPsPlayer::StopForChange() {
  StopEventThread();
  if (auto s = As<IMediaSeeking>(graph_)) s->GetCurrentPosition(&changeAt_);
  if (auto mc = As<IMediaControl>(graph_)) mc->Stop();
  running_ = 0;
}

// The graph runs on from where it stopped: the sources start their samples' times again
// there, so the new renderer does not wait out the time already played.
void CPsPlayer::RunAfterChange() {
  if (auto s = As<IMediaSeeking>(graph_))
    s->SetPositions(&changeAt_, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  if (auto mc = As<IMediaControl>(graph_)) mc->Run();
  running_ = 1;
  StartEventThread();
}

// A new renderer bound to `window`: in renderer mode 1 the decoder feeds it; in mode 0 the
// overlay mixer's output does, and an overlay mixer that draws the picture itself (no output)
// stays the renderer and takes the window. When the mixer cannot feed a renderer the picture
// goes to a mode-1 renderer straight from the decoder.
int32_t CPsPlayer::ChangeVideoWindow(HWND window) {
  if (!window || !graph_ || !videoDecoder_) return 0;
  StopForChange();
  graph::CDShowHelper h(graph_);
  ReleaseFilter(graph_, videoRenderer_);
  ComPtr<IPin> mixerOut;
  const bool mixerDraws = rendererMode_ == 0 && overlayMixer_ &&
                          !h.GetPin(overlayMixer_, PINDIR_OUTPUT, 0, mixerOut.put());
  if (!mixerDraws) {
    const char* in = nullptr;
    if (!AddVideoRenderer(&in)) return 0;
    bool joined = false;
    if (rendererMode_ == 0 && overlayMixer_) {
      joined = h.Connect(overlayMixer_, "Output", videoRenderer_, nullptr, 1) != 0;
      if (!joined) {
        ReleaseFilter(graph_, overlayMixer_);
        ReleaseFilter(graph_, videoRenderer_);
        rendererMode_ = 1;
        if (!AddVideoRenderer(&in)) return 0;
      }
    }
    if (!joined && !h.Connect(videoDecoder_, nullptr, videoRenderer_, nullptr, 1)) {
      graph::ErrorMessageBox("Connect video decoder to renderer failed");
      return 0;
    }
  }
  h.AssignVideoWindow(window, 1);
  previewWindow_ = window;
  ApplyPicture();
  RunAfterChange();
  return 1;
}

// The overlay path (or the renderer of mode 1) replaced by the mixing renderer on the
// decoder's output, shown in the notify window.
int32_t CPsPlayer::SwitchToVmr(int32_t flag) {
  if (videoDecoderType_ == 2 && rendererMode_ == 1) return 1;
  if (!graph_ || !videoDecoder_) return 0;
  StopForChange();
  if (rendererMode_ == 0) ReleaseFilter(graph_, overlayMixer_);
  ReleaseFilter(graph_, videoRenderer_);
  graph::CDShowHelper h(graph_);
  if (!h.AddFilterEx(kClsidVmr7, "Video Renderer", &videoRenderer_, 0)) {
    ReleaseFilter(graph_, videoRenderer_);
    graph::ErrorMessageBox("Adding vmr renderer failed");
    return 0;
  }
  if (!h.Connect(videoDecoder_, nullptr, videoRenderer_, nullptr, 1)) {
    graph::ErrorMessageBox("Connect video decoder to renderer failed");
    return 0;
  }
  if (notifyWindow_) h.AssignVideoWindow(notifyWindow_, 1);
  ApplyPicture();
  RunAfterChange();
  rendererMode_ = videoDecoderType_ == 2 ? 1 : flag;
  return 1;
}

int32_t CPsPlayer::StillCapture(int32_t format, const char* fileName) {
  if (!fileName || !*fileName) return 12;
  if (rendererMode_ == 0) {
    if (overlayMixer_ &&
        picture::SaveStill(graph_, overlayMixer_, true, format, fileName) == picture::StillResult::AttachFailed) {
      graph::ErrorMessageBox("Creating still capture failed");
      return 12;
    }
  } else if (videoRenderer_) {
    picture::SaveStill(graph_, videoRenderer_, false, format, fileName);
  }
  return 0;
}

int32_t CPsPlayer::GetVideoInfo(uint32_t id, void* value) {
  if (!value) return lastResult_;
  auto* v = static_cast<int32_t*>(value);
  switch (id) {
    case 0xA0000400: *v = videoFormat_; break;
    case 0xA0000402: *v = displayMode_; break;
    case 0xA0000403: *v = videoFormat_ == kPsFormat576p || videoFormat_ == kPsFormat576i ? 1 : 0; break;
    case 0xA0000404:
    case 0xA0000405:
    case 0xA0000406:
    case 0xA0000407:
    case 0xA0000408:
    case 0xA0000409: *v = colourSteps_[id - 0xA0000404]; break;
    case 0xA0000411: {
      LONG hidden = 0;
      graph::CDShowHelper::IsCursorHidden(PictureRenderer(), &hidden);
      *v = hidden;
      break;
    }
    case 0xA0000414: *v = deinterlaceMode_; break;
    default: break;
  }
  return lastResult_;
}

int32_t CPsPlayer::SetVideoInfo(uint32_t id, void* value) {
  if (!value) return lastResult_;
  auto word = [value](size_t i) {
    int32_t w = 0;
    std::memcpy(&w, static_cast<const uint8_t*>(value) + 4 * i, 4);
    return w;
  };
  const int32_t v = word(0);
  switch (id) {
    case 0xA0000402: SetDisplayMode(v); break;
    case 0xA0000404:
    case 0xA0000405:
    case 0xA0000406:
    case 0xA0000407:
    case 0xA0000408:
    case 0xA0000409: SetColorControl(int32_t(id - 0xA0000404), v); break;
    // Applied with the next render or change.
    case 0xA000040A: picture::ColourStepsFromBlock(value, colourSteps_); break;
    case 0xA000040B: deinterlaceMode_ = v; break;
    case 0xA000040D: SetCrop(word(2), word(0), word(3), word(1)); break;  // top, bottom, left, right
    case 0xA000040F: fullScreen_ = v ? 1 : 0; break;
    case 0xA0000410:
      for (size_t i = 0; i < 4; ++i) fullRect_[i] = word(i);
      break;
    case 0xA0000411: graph::CDShowHelper::HideCursor(PictureRenderer(), v); break;
    case 0xA0000413: quality_ = v; break;
    case 0xA0000416: {
      HWND w = nullptr;
      std::memcpy(&w, value, sizeof w);
      ChangeVideoWindow(w);
      break;
    }
    case 0xA0000417:
      if (rendererMode_ == 0) SwitchToVmr(v);
      break;
    case 0xA0000419: dxva_ = v; break;
    default: break;
  }
  return lastResult_;
}

int32_t CPsPlayer::GetAudioInfo(uint32_t id, void* value) {
  if (!value) return lastResult_;
  auto* v = static_cast<int32_t*>(value);
  switch (id) {
    case kPsVolume: *v = volumeIndex_; break;
    case kPsAudioType: *v = audioType_; break;
    case kPsChannelReport:
      if (mpeg2_) *v = GetAudioStreamChannel();
      break;
    default: break;
  }
  return lastResult_;
}

int32_t CPsPlayer::SetAudioInfo(uint32_t id, void* value) {
  if (!value) return lastResult_;
  const int32_t v = *static_cast<int32_t*>(value);
  graph::CDShowHelper h(graph_);
  switch (id) {
    case kPsVolume:
      volumeIndex_ = v;
      if (graph_) h.SetVolume(v);
      break;
    case kPsAudioOutput: audioOutput_ = v; break;
    case kPsMute:
      if (graph_) h.SetVolume(v ? 0 : volumeIndex_);
      break;
    default: break;
  }
  return lastResult_;
}

int32_t CPsPlayer::GetPositions(const PositionSource& src, uint32_t id, void* value) {
  if (!value) return lastResult_;
  LONGLONG t = 0;
  auto* out = static_cast<int32_t*>(value);
  const bool duration = id == kPsDurationMs || id == kPsDurationSeconds;
  if (!duration && id != kPsPositionMs && id != kPsPositionSeconds) return lastResult_;
  if (SUCCEEDED(duration ? src.duration(&t) : src.current(&t)))
    *out = int32_t(t / (id == kPsDurationMs || id == kPsPositionMs ? 10000 : 10000000));
  return lastResult_;
}

int32_t CPsPlayer::SetPositions(const PositionSource& src, uint32_t id, void* value) {
  if (!value) return lastResult_;
  const int64_t v = *static_cast<int32_t*>(value);
  LONGLONG to = 0;
  if (id == kPsPositionMs) to = v * 10000;
  else if (id == kPsPositionSeconds) to = v * 10000000;
  else return lastResult_;
  src.seek(&to);
  return lastResult_;
}

CPsPlayer::PositionSource CPsPlayer::GraphPositions(IMediaSeeking* s) {
  return {[s](LONGLONG* t) { return s->GetDuration(t); }, [s](LONGLONG* t) { return s->GetCurrentPosition(t); },
          [s](LONGLONG* t) {
            return s->SetPositions(t, AM_SEEKING_AbsolutePositioning | AM_SEEKING_SeekToKeyFrame, nullptr,
                                   AM_SEEKING_NoPositioning);
          }};
}

int32_t CPsPlayer::GetPositionInfo(uint32_t id, void* value) {
  auto s = As<IMediaSeeking>(graph_);
  return s ? GetPositions(GraphPositions(s.get()), id, value) : errPsNoGraph;
}

int32_t CPsPlayer::SetPositionInfo(uint32_t id, void* value) {
  auto s = As<IMediaSeeking>(graph_);
  return s ? SetPositions(GraphPositions(s.get()), id, value) : errPsNoGraph;
}

int32_t CPsPlayer::SetSystemInfo(uint32_t id, void* value) {
  if (!value) return lastResult_;
  switch (id) {
    case kPsDecoderBlock: {
      PsDecoderBlock b{};
      std::memcpy(&b, value, offsetof(PsDecoderBlock, name));
      if (b.selector == 2) {
        videoDecoderType_ = std::clamp(b.value, 0, 6);
        if (rendered_ && mpeg2_ && !running_) ChangeVideoDecoder();
      } else if (b.selector == 3) {
        audioDecoderIndex_ = b.value;
      }
      break;
    }
    case kPsRendererMode: rendererMode_ = *static_cast<int32_t*>(value) ? 1 : 0; break;
    case kPsD3dDevice: d3dDevice_ = *static_cast<int32_t*>(value); break;
    case kPsMessageId: messageId_ = *static_cast<int32_t*>(value); break;
    case kPsOutsideDecoder:
      // The engine's value: the outside MPEG-2 list's entry in the low word (the H.264 list's,
      // of no use to these players, in the high word). It picks what decoder type 4 adds; the
      // decoder type itself is chosen with the decoder block.
      outsideChoice_ = int32_t(*static_cast<uint32_t*>(value) & 0xFFFF);
      break;
    default: break;
  }
  return lastResult_;
}

int32_t CPsPlayer::GetFileInfo(uint32_t id, void* value, int32_t fileKind) {
  if (!value) return lastResult_;
  switch (id) {
    case kPsFileKind: *static_cast<int32_t*>(value) = fileKind; break;
    case kPsFileName: {
      const std::string name = playList_.empty() ? std::string() : playList_[0];
      std::memcpy(value, name.c_str(), name.size() + 1);
      break;
    }
    case kPsVideoFormat: std::memcpy(value, &videoRecord_, sizeof videoRecord_); break;
    case kPsFileExtra: std::memset(value, 0, 16); break;
    case kPsFileZero: *static_cast<int32_t*>(value) = 0; break;
    default: break;
  }
  return lastResult_;
}

int32_t CPsPlayer::GetInfo(uint32_t id, void* value) {
  switch (id & 0xFFFFFF00u) {
    case 0xA0000600u: return GetPositionInfo(id, value);
    case 0xA0000300u: return GetAudioInfo(id, value);
    case 0xA0000400u: return GetVideoInfo(id, value);
    default: return lastResult_;
  }
}

int32_t CPsPlayer::SetInfo(uint32_t id, void* value) {
  switch (id & 0xFFFFFF00u) {
    case 0xA0000600u: return SetPositionInfo(id, value);
    case 0xA0000300u: return SetAudioInfo(id, value);
    case 0xA0000400u: return SetVideoInfo(id, value);
    default: return lastResult_;
  }
}

// ---- end of file ----

void CPsPlayer::StartEventThread() {
  StopEventThread();
  threadStop_ = false;
  ended_ = false;
  IMediaEventEx* events = events_;
  if (!events) return;
  events->AddRef();
  eventThread_ = std::thread([this, events] {
    for (;;) {
      if (threadStop_) break;
      LONG code = 0;
      // Polled in real time: under a virtual clock a timed wait would return at once.
      if (events->WaitForCompletion(0, &code) != S_OK) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (threadStop_ || QueryGraphState(graph_) == kGraphPaused) break;
      graph::DebugPrint("EOF event occurred");
      ended_ = true;
      if (notifyWindow_) PostMessage(notifyWindow_, kPlayerEventMessage, kEndOfStream, 0);
      break;
    }
    events->Release();
  });
}

void CPsPlayer::StopEventThread() {
  threadStop_ = true;
  if (eventThread_.joinable()) eventThread_.join();
}

}  // namespace players
