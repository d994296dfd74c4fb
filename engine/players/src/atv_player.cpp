// The analog TV player's graph: capture, converter, deinterlacer, renderers, sound path and
// captions, and the player slots that run, pause, stop and tear it down.
#include "players/atv_player.h"
#include "atv_player_parts.h"

#include <chrono>
#include <cstdlib>
#include <vector>
#include <cstring>
#include <thread>

#include "deinterlace/deinterlace.h"
#include "dshow/controls.h"
#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "dshow/offscreen_renderers.h"
#include "graph/dshow_helper.h"
#include "graph/filter_lists.h"
#include "graph/still_cap.h"
#include "graph/trace.h"
#include "picture_controls.h"
#include "players/ts_player.h"
#include "win/seams.h"
#include "win/text.h"
#include "win/window.h"

namespace players {
namespace {

inline constexpr CLSID kClsidUyvyConverter = guid("D67F37E8-B514-4873-9B86-D9B21BD9FB2A");
// BuildClosedCaptions takes the first decoder when the overlay mixer is in use and the second when
// useVmr_ is set.
inline constexpr CLSID kClsidLine21Decoder = guid("6E8D4A20-310C-11D0-B79A-00AA003767A7");
inline constexpr CLSID kClsidLine21Decoder2 = guid("E4206432-01A1-4BEE-B3E1-3702C8EDC574");
inline constexpr GUID kVbiCodecCategory = guid("07DAD660-22F1-11D1-A9F4-00C04FBBDE8F");


using atv::kIrqHint;
using atv::Sleep;

// The device category of a filter record's type (1 video capture, 2 audio capture).
const GUID& CategoryOf(int32_t type) { return type == graph::kFilterAudioCapture ? KSCATEGORY_CAPTURE : CLSID_VideoInputDeviceCategory; }

}  // namespace

// Looks up the device records, creates the builder and the empty graph, and fills the recording
// lists. No filter is added here; that waits for Render.
CAtvPlayer::CAtvPlayer(int32_t dependent, int32_t family) : dependent_(dependent ? 1 : 0) {
  graph::CKsInformer informer;
  struct {
    int32_t count;
    graph::FilterRecord records[3];
  } block{};
  informer.GetFilterTemplates(family, graph::kFilterVideoCapture, &block);
  if (block.count > 0) videoDeviceRecord_ = block.records[0];
  // Cleared between the lookups, so a video record left in the block cannot be taken for an audio
  // device.
  block = {};
  informer.GetFilterTemplates(family, graph::kFilterAudioCapture, &block);
  if (block.count > 0) audioDeviceRecord_ = block.records[0];
  osVersion_ = graph::CDShowHelper::GetOsVersion();
  // Compatibility mode is given exactly the limit that AddVideoRenderer and Run compare with, so
  // both treat it as not older than 0x200501.
  if (graph::CDShowHelper::IsXpSp2CompatMode()) osVersion_ = 0x200501;
  graph::CDShowHelper::CreateCaptureGraphBuilder(builder_.put());
  graph::CDShowHelper::CreateFilterGraph(graph_.put());
  if (builder_ && graph_) builder_->SetFiltergraph(graph_.get());
  if (graph_) graph_->QueryInterface(iid_of<IMediaEventEx>, events_.put_void());
  osd_ = std::make_unique<graph::CEvrUtil>();
  useVmr_ = dependent_;
  // The lists the recording's choices index, filled from what is installed.
  profiles_ = std::make_unique<graph::WmProfileListBlock>();
  videoCompressors_ = std::make_unique<graph::FilterListBlock>();
  audioCompressors_ = std::make_unique<graph::FilterListBlock>();
  graph::CDShowHelper::GetWmProfileInfo(profiles_.get());
  graph::CDShowHelper::GetVideoCompressorList(videoCompressors_.get(), 0);
  graph::CDShowHelper::GetVideoCompressorList(audioCompressors_.get(), 1);
  fileSizeLimit_ = 0x7FFFFFFFFFFFull;
}

// The order matters: the on-screen display is cleared while its renderer still exists, and the
// filters are taken out while graph_ can still stop and release them. Only then are the graph
// interfaces dropped.
CAtvPlayer::~CAtvPlayer() {
  callback_ = nullptr;
  if (osd_ && videoRenderer_) osd_->ClearOsd(videoRenderer_.get());
  osd_.reset();
  TearDownGraph();
  events_.reset();
  builder_.reset();
  graph_.reset();
  if (mixer_ && audioCable_) mixer_->Mute(1);
}

int32_t CAtvPlayer::SetCallbackInterface(IPlayerCallback* callback) {
  if (!callback) {
    lastResult_ = 6;
    return 6;
  }
  callback_ = callback;
  // Emptied first, so a callback that supplies no mixer does not leave the one from an earlier
  // callback in use.
  mixer_ = nullptr;
  callback_->Callback(CB_CMD_GET, kCallbackAudioMixer, &mixer_);
  lastResult_ = 0;
  return 0;
}

int32_t CAtvPlayer::GetPlayerName(char* text) {
  // Eleven bytes are the ten letters and the terminator, so text must have room for at least that
  // many.
  if (text) std::memcpy(text, "CAtvPlayer", 11);
  return lastResult_;
}

int32_t CAtvPlayer::GetGraph(IGraphBuilder** graph) {
  // Lent without an added reference; the player goes on owning the graph.
  if (graph) *graph = graph_.get();
  return lastResult_;
}

int32_t CAtvPlayer::GetEvent(PlayerEvent* event) {
  TakeGraphEvent(events_.get(), event);
  return lastResult_;
}

int32_t CAtvPlayer::GetState(int32_t* state) {
  if (state) *state = QueryGraphState(graph_.get());
  return lastResult_;
}

int32_t CAtvPlayer::GetVideoRenderer(IBaseFilter** renderer) {
  // With the overlay mixer in use, the mixer is what callers get, even when a separate old
  // renderer sits behind it.
  if (renderer) *renderer = useVmr_ == 0 && overlayMixer_ ? overlayMixer_.get() : videoRenderer_.get();
  return lastResult_;
}

int32_t CAtvPlayer::GetSourceType(int32_t* source) {
  if (source) *source = sourceType_;
  return lastResult_;
}

int32_t CAtvPlayer::SetPlayMode(int32_t mode) {
  // Kept so that Run can compare the old record bit with the new one and switch recording only on
  // a change.
  previousMode_ = mode_;
  mode_ = mode;
  preview_ = (mode & kModePreview) != 0;
  recordBit_ = (mode & kModeRecordFile) != 0;
  return lastResult_;
}

int32_t CAtvPlayer::SetRecordFile(int32_t mode, const char* name) {
  if ((mode & kModeRecordFile) && name) {
    // Bounded: at most 259 bytes and a terminator, whatever the caller holds.
    std::memset(recordFile_, 0, sizeof recordFile_);
    // strncpy adds no terminator when the name fills the count; the zeroed last byte supplies it.
    std::strncpy(recordFile_, name, sizeof recordFile_ - 1);
  }
  return lastResult_;
}

int32_t CAtvPlayer::SetNotifyWindow(HWND window) {
  notifyWindow_ = window;
  return lastResult_;
}

int32_t CAtvPlayer::SetPreviewWindow(HWND window) {
  previewWindow_ = window;
  return lastResult_;
}

int32_t CAtvPlayer::GetPlaybackRate(int32_t* rate) {
  if (rate) *rate = 1000;
  return lastResult_;
}

int32_t CAtvPlayer::SetPlaybackRate(int32_t) { return lastResult_; }

// Answers zero for the position ids, in the width each one has: the caller's buffer must hold 4
// bytes for the first group and 8 for the second. Other ids leave it untouched.
int32_t CAtvPlayer::GetPositionInfo(uint32_t id, void* value) {
  if (!value) return lastResult_;
  switch (id) {
    case 0xA0000600: case 0xA0000601: case 0xA0000604: case 0xA0000605:
      std::memset(value, 0, 4);
      break;
    case 0xA0000602: case 0xA0000606:
      std::memset(value, 0, 8);
      break;
    default: break;
  }
  return lastResult_;
}

// ---- media commands ----

int32_t CAtvPlayer::SendMediaCommand(int command) {
  // A result of 1 means the command was accepted, not that the new state is reached: S_FALSE,
  // which Run and Pause give while the change is still under way, also passes SUCCEEDED.
  if (!graph_) return 0;
  ComPtr<IMediaControl> mc;
  if (graph_->QueryInterface(IID_IMediaControl, mc.put_void()) != S_OK || !mc) return 0;
  HRESULT hr = S_OK;
  switch (command) {
    case 0: hr = mc->Stop(); break;
    case 1: hr = mc->Run(); break;
    case 2: hr = mc->Pause(); break;
    default: hr = mc->StopWhenReady(); break;
  }
  if (command == 1 && crossbar_ && sourceType_ == 1 && (productId_ == 10551 || productId_ == 10555)) {
    // These boards lose the S-video picture on a run unless the crossbar goes round the
    // composite input first.
    ComPtr<IAMCrossbar> x;
    if (crossbar_->QueryInterface(iid_of<IAMCrossbar>, x.put_void()) == S_OK && x) {
      using H = graph::CDShowHelper;
      const int video = H::GetPinIndexByName(crossbar_, PINDIR_OUTPUT, "Video");
      const int audio = H::GetPinIndexByName(crossbar_, PINDIR_OUTPUT, "Audio");
      const int line = H::GetPinIndexByName(crossbar_, PINDIR_INPUT, "Audio Line");
      x->Route(video, H::GetPinIndexByName(crossbar_, PINDIR_INPUT, "Composite"));
      x->Route(audio, line);
      x->Route(video, H::GetPinIndexByName(crossbar_, PINDIR_INPUT, "SVideo"));
      x->Route(audio, line);
    }
  }
  // Only the graph command decides the result; the crossbar routes above do not count.
  return SUCCEEDED(hr) ? 1 : 0;
}

void CAtvPlayer::StopGraph() { SendMediaCommand(0); }

// Packs the device index into the upper 16 bits and the code into the lower 16: device 2 with code
// 0xBAD6 gives 0x0002BAD6. The message is posted, so the player does not wait for the window to
// handle it.
void CAtvPlayer::PostEngineEvent(uint32_t code, LPARAM value) {
  if (notifyWindow_)
    PostMessage(notifyWindow_, WM_PVR_DLL_EVENT, WPARAM((uint32_t(deviceIndex_) << 16) | (code & 0xFFFF)), value);
}

// ---- render ----

int32_t CAtvPlayer::Render() {
  // The graph is built once. Later calls skip to the preview settings and recording below, until
  // Stop clears rendered_.
  if (!rendered_) {
    if (builder_ && graph_) builder_->SetFiltergraph(graph_.get());
    graph::CDShowHelper h(graph_.get());
    // A capture filter left by an earlier try is used again, which happens when Render4AnalogTV
    // gives up on the crossbar but keeps the graph for a retry.
    if (!capture_ &&
        !h.AddKsFilter2(CategoryOf(videoDeviceRecord_.type ? videoDeviceRecord_.type : 1), videoDeviceRecord_.devicePath,
                        capture_.put(), 1, 0)) {
      capture_.reset();
      lastResult_ = 16;
      return lastResult_;
    }
    // Done while rendered_ is still false, so SetStreamFormat sets the format without trying to
    // part and rejoin pins that are not connected yet.
    SetStreamFormat(1, tvFormat_);
    rendered_ = Render4AnalogTV() != 0;
    if (!rendered_) return lastResult_;
    // Live preview: the capture stamps its frames with the board's clock, so the graph runs
    // without a reference clock and every picture shows as it arrives.
    ComPtr<IMediaFilter> mf;
    if (graph_->QueryInterface(iid_of<IMediaFilter>, mf.put_void()) == S_OK && mf) mf->SetSyncSource(nullptr);
  }
  if (preview_) SetPreviewParams();
  if (recordBit_ && rendered_) SetRecording(1);
  return lastResult_;
}

int32_t CAtvPlayer::Render4AnalogTV() {
  // Builds from the source towards the screen: audio filters, crossbar, capture, optional UYVY
  // converter, deinterlacer, renderer, sound and last the captions. Returns 1 when the graph is
  // usable and 0 otherwise.
  graph::CDShowHelper h(graph_.get());
  auto fail = [&](const char* text, const char* arg = nullptr) {
    if (text) {
      // With an argument the text itself is the format string; without one it goes through "%s",
      // so a percent sign in it is shown as it stands.
      if (arg) graph::ErrorMessageBox(text, arg);
      else graph::ErrorMessageBox("%s", text);
    }
    TearDownGraph();
    // Code 18 is only the fallback: a more exact code set by the failed step is kept.
    if (lastResult_ == 0) lastResult_ = 18;
    return 0;
  };
  if (!AddAudioFilters(chipAudio_)) return fail(nullptr);
  if (crossbar_) {
    Sleep(500);
    if (!h.ConnectByIndex(crossbar_, 0, capture_.get(), 0)) {
      lastResult_ = static_cast<int32_t>(0xC0000009u);
      // The first and second failures return with the filters still in place, so the next Render
      // can try again. The third resets the counter and tears the graph down.
      if (++connectRetries_ < 3) return 0;
      connectRetries_ = 0;
      TearDownGraph();
      return 0;
    }
    connectRetries_ = 0;
    // Audio passes from the crossbar into the capture filter only for source kind 0; other kinds
    // leave this pin unconnected.
    if (audioSourceKind_ == 0 && !h.ConnectByIndex(crossbar_, 1, capture_.get(), 1))
      return fail("Connecting CROSSBAR to ANALOG CAPTURE (AUDIO) filter failed");
  }
  // The converter is added only when the capture has a UYVY output pin; otherwise the capture
  // feeds the deinterlacer directly.
  if (graph::CDShowHelper::GetPinIndexByMediaType(capture_.get(), PINDIR_OUTPUT, MEDIATYPE_Video, MEDIASUBTYPE_UYVY) >= 0) {
    if (!h.AddFilterEx(kClsidUyvyConverter, "Velmo UYVY Converter", uyvyConverter_.put(), 1) ||
        !h.ConnectByIndex(capture_.get(), 0, uyvyConverter_.get(), 0)) {
      std::string t = std::string("Connecting ANALOG CAPTURE to UYVY conversion filter failed") + kIrqHint;
      return fail(t.c_str());
    }
  }
  IBaseFilter* source = uyvyConverter_ ? uyvyConverter_.get() : capture_.get();
  // Without preview the build ends here: no deinterlacer, renderer or captions exist, which is why
  // later methods test those members for null.
  if (!preview_) return 1;
  if (!h.AddFilterEx(CLSID_VelmoDeinterlacer, "Velmo NTSC Deinterlacer", deinterlacer_.put(), 1)) {
    deinterlacer_.reset();
    return fail(nullptr);
  }
  if (!h.ConnectByIndex(source, 0, deinterlacer_.get(), 0)) {
    std::string t = std::string("Connecting %s to deinterlacer filter failed") + kIrqHint;
    return fail(t.c_str(), uyvyConverter_ ? "UYVY conversion filter" : "ANALOG CAPTURE");
  }
  if (!AddVideoRenderer()) return fail(nullptr);
  if (!ConnectRenderer()) return 0;
  if (!RenderAudio()) return fail(nullptr);
  ApplyDeinterlace();
  // This capability bit rules captions out, and SwitchRenderer makes the same test. A failure
  // while building them does not fail the graph.
  if (deviceCaps_ & 0x80000u) return 1;
  BuildClosedCaptions();
  return 1;
}

int32_t CAtvPlayer::AddVideoRenderer() {
  graph::CDShowHelper h(graph_.get());
  // Without useVmr_ the kind is always 1. With it, version 0x200500 gives 3 and 0x200501 or later
  // gives 5.
  const int kind = useVmr_ == 0 ? 1 : (osVersion_ < 0x200501 ? 3 : 5);
  const graph::VideoRendererRecord* r = graph::VideoRendererOfKind(kind);
  if (!r) return 0;
  videoRenderer_.reset();
  if (!h.AddFilter(r->clsid, r->graphName, videoRenderer_.put())) {
    videoRenderer_.reset();
    return 0;
  }
  // ConnectRenderer joins the renderer by this pin name, which differs from record to record, so
  // it must be refreshed whenever the renderer changes.
  std::memcpy(rendererInput_, r->inputPin, sizeof rendererInput_);
  rendererInput_[sizeof rendererInput_ - 1] = 0;
  // The result is ignored, because a renderer without the enhanced display control is a normal
  // case here.
  UpdateEvr();
  return 1;
}

// Steps 7 and 8 of the build: the overlay mixer in front of the old renderer, else (or when
// the mixer cannot be had or joined) the enhanced or mixing renderer straight behind the
// deinterlacer.
int32_t CAtvPlayer::ConnectRenderer() {
  graph::CDShowHelper h(graph_.get());
  // Changes useVmr_ for good, not just for this connection: the caption decoder, still capture and
  // later builds follow the new value. The new renderer is then joined by the common connection at
  // the end.
  auto fallBack = [&] {
    RemoveFilter(videoRenderer_);
    useVmr_ = 1;
    return AddVideoRenderer();
  };
  if (useVmr_ == 0) {
    overlayMixer_.reset();
    if (!h.AddFilterEx(CLSID_OverlayMixer, "Overlay Mixer", overlayMixer_.put(), 0)) {
      overlayMixer_.reset();
      if (!fallBack()) return 0;
    } else if (h.Connect(deinterlacer_.get(), "Video Out", overlayMixer_.get(), "Input0", 0)) {
      ComPtr<IPin> output;
      if (!h.GetPin(overlayMixer_.get(), PINDIR_OUTPUT, 0, output.put())) {
        // This platform's overlay mixer draws the picture itself: without an output pin it
        // is the renderer, and the old renderer goes.
        RemoveFilter(videoRenderer_);
        // Both members now hold a reference to one filter, so both have to be released before it
        // can go away.
        videoRenderer_ = overlayMixer_;
        return 1;
      }
      if (!h.Connect(overlayMixer_.get(), "Output", videoRenderer_.get(), rendererInput_, 0)) {
        graph::ErrorMessageBox("Connect overlay mixer to video renderer failed");
        TearDownGraph();
        lastResult_ = 18;
        return 0;
      }
      return 1;
    } else {
      // The mixer stays in the graph unconnected, as the old renderer could not take it.
      overlayMixer_.reset();
      if (!fallBack()) return 0;
    }
  }
  if (!h.Connect(deinterlacer_.get(), "Video Out", videoRenderer_.get(), rendererInput_, 0)) {
    graph::ErrorMessageBox("Connect deinterlacer to video renderer failed");
    TearDownGraph();
    lastResult_ = 18;
    return 0;
  }
  return 1;
}

// Gives the enhanced renderer the current preview window and fits the picture to that window's
// client area. Any other renderer offers no such interface and gets the failure code.
int32_t CAtvPlayer::UpdateEvr() {
  ComPtr<IMFVideoDisplayControl> d = picture::EvrDisplay(videoRenderer_.get());
  if (!d) return static_cast<int32_t>(0x80004005u);
  HWND now = nullptr;
  d->GetVideoWindow(&now);
  if (now != previewWindow_) d->SetVideoWindow(previewWindow_);
  RECT client{};
  if (previewWindow_) GetClientRect(previewWindow_, &client);
  // A null source rectangle leaves the source part unchanged and moves only the target.
  d->SetVideoPosition(nullptr, &client);
  return 1;
}

// The settings live in this object, not in the filters, so they have to be applied again after
// each build. Render and Run both call this, and repeating it only sends the same values again.
void CAtvPlayer::SetPreviewParams() {
  SetAspectRatio(aspectMode_);
  ApplyDeinterlace();
  ApplyVideoParameters();
  SetCropRect(crop_.left, crop_.top, crop_.right, crop_.bottom);
  graph::CDShowHelper h(graph_.get());
  if (previewWindow_) h.AssignVideoWindow(previewWindow_, 1);
  if (notifyWindow_) h.AssignNotifyWindow(notifyWindow_, WM_PVR_EVENT);
  previewParamsApplied_ = true;
  UpdateEvr();
}

void CAtvPlayer::ApplyDeinterlace() {
  // Without a deinterlacer the mode and option simply stay in their members until a later call
  // finds one.
  if (!deinterlacer_) return;
  ComPtr<IVelmoDeinterlace> d;
  if (deinterlacer_->QueryInterface(iid_of<IVelmoDeinterlace>, d.put_void()) != S_OK || !d) return;
  d->SetMode(deinterlaceMode_);
  d->SetOption(deinterlaceOption_);
}

// Captions: the VBI pin through the splitter and the line-21 codec into the Line 21 decoder
// and the renderer's (or mixer's) second input. Any failure only takes these filters out.
void CAtvPlayer::BuildClosedCaptions() {
  graph::CDShowHelper h(graph_.get());
  // Filters are found by their display name, which depends on the system's language, so the Korean
  // name is tried after the English one.
  bool ok = h.AddKsFilter(KSCATEGORY_SPLITTER, "Tee/Sink-to-Sink Converter", teeSink_.put(), 1, 0) ||
            h.AddKsFilter(KSCATEGORY_SPLITTER, "Tee/Sink-to-Sink 변환기", teeSink_.put(), 1, 0);
  ok = ok && (h.AddKsFilter(kVbiCodecCategory, "CC Decoder", ccDecoder_.put(), 1, 0) ||
              h.AddKsFilter(kVbiCodecCategory, "CC 디코더", ccDecoder_.put(), 1, 0));
  ok = ok && (useVmr_ ? h.AddFilterEx(kClsidLine21Decoder2, "Line 21 Decoder 2", line21Decoder_.put(), 0)
                      : h.AddFilterEx(kClsidLine21Decoder, "Line 21 Decoder", line21Decoder_.put(), 0));
  if (ok) {
    const int vbi = graph::CDShowHelper::GetPinIndexByName(capture_.get(), PINDIR_OUTPUT, "VBI");
    // The decoder must feed whichever filter draws the picture: the renderer with useVmr_, else
    // the overlay mixer. A null target ends the attempt.
    IBaseFilter* target = useVmr_ ? videoRenderer_.get() : overlayMixer_.get();
    ok = vbi >= 0 && target && h.ConnectByIndex(capture_.get(), vbi, teeSink_.get(), 0) &&
         h.ConnectByIndex(teeSink_.get(), 0, ccDecoder_.get(), 0) && h.ConnectByIndex(ccDecoder_.get(), 0, line21Decoder_.get(), 0) &&
         h.ConnectByIndex(line21Decoder_.get(), 0, target, 1);
  }
  if (!ok) {
    // Works on a half-built chain too, since RemoveFilter skips the filters that were never added.
    RemoveClosedCaptions();
    return;
  }
  SetClosedCaption(ccOn_);
}

int32_t CAtvPlayer::SetClosedCaption(int32_t on) {
  ccOn_ = on;
  // The Line 21 decoders take the service state through their own interface; without one
  // the setting is only kept.
  return builder_ ? 1 : 0;
}

// Takes the member by reference and empties it, so a second call does nothing. The graph is told
// first, while the pointer is still held.
void CAtvPlayer::RemoveFilter(ComPtr<IBaseFilter>& f) {
  if (!f) return;
  if (graph_) graph_->RemoveFilter(f.get());
  f.reset();
}

void CAtvPlayer::RemoveClosedCaptions() {
  RemoveFilter(line21Decoder_);
  RemoveFilter(ccDecoder_);
  RemoveFilter(teeSink_);
}

// Removes the player's filters from the display end back to the capture but keeps graph_ and
// builder_, so that Render can build again. The crossbar is not taken out here, and rendered_ is
// left for the callers to update.
void CAtvPlayer::TearDownGraph() {
  if (graph_) {
    graph::CDShowHelper h(graph_.get());
    // The notify window is detached first, so the stop and removals below send it no graph events.
    h.AssignNotifyWindow(nullptr, 0);
    // Stopped whole before its filters leave it, so that no capture thread delivers into a
    // filter already taken out.
    StopGraph();
  }
  RemoveFilter(videoRenderer_);
  RemoveFilter(overlayMixer_);
  RemoveFilter(audioRenderer_);
  RemoveFilter(audioTee_);
  RemoveFilter(videoTee_);
  RemoveFilter(deinterlacer_);
  RemoveFilter(uyvyConverter_);
  RemoveFilter(videoCompressor_);
  RemoveFilter(audioCompressor_);
  RemoveFilter(videoAnalyzer_);
  RemoveFilter(audioAnalyzer_);
  RemoveFilter(aviMux_);
  RemoveFilter(fileWriter_);
  RemoveFilter(capture_);
  if (chipAudio_ == 0 && savedInputName_[0]) savedInputName_[0] = 0;
  RemoveFilter(audioCapture_);
  RemoveClosedCaptions();
}

// ---- stream format ----

int32_t CAtvPlayer::SetStreamFormat(int32_t classicHeader, int32_t format) {
  // Serves two cases. Before the build it only sets the standard and picture size; on a built
  // graph it also stops, parts the capture from the next filter, and afterwards joins them and
  // runs again.
  if (!graph_ || !capture_) return 0;
  graph::CDShowHelper h(graph_.get());
  IBaseFilter* downstream = uyvyConverter_ ? uyvyConverter_.get() : deinterlacer_.get();
  const char* downName = uyvyConverter_ ? "UYVY converter" : "Deinterlace filter";
  if (rendered_) {
    if (!downstream) return 0;
    // Pins cannot be disconnected while their filters are running, so the graph has to stop first.
    StopGraph();
    Sleep(10);
    ComPtr<IPin> out, in;
    if (!h.GetPin(capture_.get(), PINDIR_OUTPUT, 0, out.put()) || !h.GetPin(downstream, PINDIR_INPUT, 0, in.put()) ||
        !graph::CDShowHelper::DisconnectPins(out.get(), in.get(), graph_.get())) {
      std::string t = std::string("Disconnecting analog capture source - %s failed") + kIrqHint;
      graph::ErrorMessageBox(t.c_str(), downName);
      return 0;
    }
  }
  // NTSC-M, PAL-B and SECAM-L in the platform's AnalogVideoStandard values, picked by format.
  static constexpr LONG kStandards[3] = {0x1, 0x10, 0x40000};
  // A format outside 0 to 2 falls back to 1, so both -1 and 7 choose the second standard and 720
  // by 576.
  const int index = format < 0 || format > 2 ? 1 : format;
  ComPtr<IAMAnalogVideoDecoder> decoder;
  if (capture_->QueryInterface(iid_of<IAMAnalogVideoDecoder>, decoder.put_void()) != S_OK || !decoder) return 0;
  // A refused standard is only logged; the picture size is still set below.
  if (decoder->put_TVFormat(kStandards[index]) != S_OK) graph::DebugPrint("CAtvPlayer::SetStreamFormat put_TVFormat failed\n");
  LONG width = 640, height = 480;
  ComPtr<IAMStreamConfig> config;
  if (builder_ && h.GetStreamConfig(builder_.get(), capture_.get(), 0, config.put())) {
    if (index != 0) {
      width = 720;
      height = 576;
    }
    if (config) {
      // The pin's format before it is connected may carry no picture block, or the old
      // standard's frame time and target: the capture's own YUY2 type of this line count
      // is taken, sized, and set first.
      AM_MEDIA_TYPE* mt = nullptr;
      int count = 0, capsSize = 0;
      if (config->GetNumberOfCapabilities(&count, &capsSize) == S_OK && capsSize > 0 && capsSize <= 4096) {
        // GetStreamCaps fills a block of the size the device reported, so the buffer is made to
        // that size, with a limit of 4096 bytes.
        std::vector<BYTE> caps(static_cast<size_t>(capsSize), BYTE(0));
        for (int i = 0; i < count && i < 64; ++i) {
          AM_MEDIA_TYPE* c = nullptr;
          if (config->GetStreamCaps(i, &c, caps.data()) != S_OK || !c) continue;
          // The format type, size and pointer are checked before the block is read as a
          // VIDEOINFOHEADER.
          const bool yuy2 = c->subtype == MEDIASUBTYPE_YUY2 && c->formattype == FORMAT_VideoInfo &&
                            c->cbFormat >= sizeof(VIDEOINFOHEADER) && c->pbFormat;
          // The height is negative for top-down pictures, so -480 has to count as 480 lines.
          const bool lines = yuy2 && std::labs(long(reinterpret_cast<VIDEOINFOHEADER*>(c->pbFormat)->bmiHeader.biHeight)) == height;
          // Keeps the first YUY2 type as a stand-by until one with the right line count turns up.
          // For height 576 and types of 480, 240 and 576 lines, the first is kept, the second
          // freed, and the third replaces the first and ends the search. Each type not kept must
          // be freed here.
          if (yuy2 && (!mt || lines)) {
            if (mt) DeleteMediaType(mt);
            mt = c;
            if (lines) break;
          } else {
            DeleteMediaType(c);
          }
        }
      }
      if (mt) {
        auto* v = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
        // Frame time in units of 100 ns: 333667 is about 29.97 frames a second and 400000 is 25.
        v->AvgTimePerFrame = index == 0 ? 333667 : 400000;
        v->rcSource = {0, 0, 0, 0};
        v->rcTarget = {0, 0, 0, 0};
        v->bmiHeader.biWidth = width;
        v->bmiHeader.biHeight = height;
        // YUY2 takes two bytes a pixel: 640 by 480 gives 614400 bytes and 720 by 576 gives 829440.
        v->bmiHeader.biSizeImage = DWORD(width) * DWORD(height) * 2;
        mt->lSampleSize = v->bmiHeader.biSizeImage;
        config->SetFormat(mt);
        DeleteMediaType(mt);
      }
      graph::CDShowHelper::SetVideoStreamFormat(config.get(), MEDIASUBTYPE_YUY2, classicHeader, width, height);
    }
  }
  // Width goes into the upper 16 bits and height into the lower 16: 720 by 576 is sent as
  // 0x02D00240.
  PostEngineEvent(0xBAD6, LPARAM((uint32_t(width) << 16) | uint32_t(height)));
  if (rendered_) {
    if (!h.ConnectByIndex(capture_.get(), 0, downstream, 0)) {
      std::string t = std::string("Connecting analog capture source - %s failed") + kIrqHint;
      graph::ErrorMessageBox(t.c_str(), downName);
      return 0;
    }
    SendMediaCommand(1);
  }
  return 0;
}

// ---- run, pause, stop ----

int32_t CAtvPlayer::Run() {
  // Pause works as a toggle, so calling it on a paused graph resumes it. Recording and preview
  // settings are left as they were.
  if (QueryGraphState(graph_.get()) == kGraphPaused) {
    Pause();
    lastResult_ = 0;
    return 0;
  }
  if (((previousMode_ & kModeRecordFile) != 0) != recordBit_) SetRecording(recordBit_ ? 1 : 0);
  SendMediaCommand(1);
  lastResult_ = 0;
  if (sourceType_ == 0 && chipAudio_ && audioCable_ && mixer_) mixer_->Mute(1);
  // A graph without preview has no renderer or window to set up, so the settings below are
  // skipped.
  if (!preview_) {
    if (recordBit_ && audioSourceKind_ == 2 && mixer_) mixer_->Mute(osVersion_ < 0x200501 ? 1 : 0);
    return lastResult_;
  }
  Sleep(100);
  SetPreviewParams();
  return lastResult_;
}

// Toggles between paused and running. A stopped graph is refused with 21, so this cannot start
// one.
int32_t CAtvPlayer::Pause() {
  const int32_t state = QueryGraphState(graph_.get());
  if (state == kGraphStopped) {
    lastResult_ = 21;
    return 21;
  }
  if (state == kGraphPaused) SendMediaCommand(1);
  else SendMediaCommand(2);
  lastResult_ = 0;
  return 0;
}

// Recording ends while the graph still exists, the graph is paused and then stopped, and the video
// window is let go before its renderer is removed. Clearing rendered_ at the end makes the next
// Render build from the start.
int32_t CAtvPlayer::Stop() {
  SetRecording(0);
  if (QueryGraphState(graph_.get()) != kGraphStopped) {
    SendMediaCommand(2);
    Sleep(250);
    SendMediaCommand(0);
    // Five short waits add up to 250, the same as the single wait after the pause.
    for (int i = 0; i < 5; ++i) Sleep(50);
  }
  if (graph_) graph::CDShowHelper(graph_.get()).DetachVideoWindow();
  Sleep(10);
  TearDownGraph();
  lastResult_ = 0;
  rendered_ = false;
  previewParamsApplied_ = false;
  if (audioCable_ && mixer_) mixer_->Mute(1);
  return 0;
}

int32_t CAtvPlayer::SetWindowRect(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  // Stored before the window is checked, so the rectangle is kept even when the call returns 14.
  windowRect_ = {left, top, right, bottom};
  if (!previewWindow_ || !IsWindow(previewWindow_)) {
    lastResult_ = 14;
    return 14;
  }
  UpdateEvr();
  // The enhanced renderer was already fitted to the window's client area by UpdateEvr, so the
  // given rectangle is not passed on.
  if (EnhancedOnVista()) return 0;
  graph::CDShowHelper(graph_.get()).SetWindowRect(left, top, right, bottom);
  return 0;
}

// Takes the picture from the renderer when useVmr_ is set, else from the overlay mixer. A missing
// or empty file name returns 12, as does a failed attachment on the mixer path; lastResult_ is not
// changed.
int32_t CAtvPlayer::StillCapture(int32_t format, const char* fileName) {
  if (!fileName || !*fileName) return 12;
  if (useVmr_) {
    picture::SaveStill(graph_.get(), videoRenderer_.get(), false, format, fileName);
    return 0;
  }
  if (!overlayMixer_) return 0;
  if (picture::SaveStill(graph_.get(), overlayMixer_.get(), true, format, fileName) == picture::StillResult::AttachFailed) {
    graph::ErrorMessageBox("Creating still capture failed");
    return 12;
  }
  return 0;
}

int32_t CAtvPlayer::SwitchRenderer(int32_t useVmr) {
  if (!graph_) return 0;
  if (!rendered_ || !preview_ || !deinterlacer_) {
    // Taken at the next build.
    useVmr_ = useVmr ? 1 : 0;
    return 1;
  }
  const int32_t before = QueryGraphState(graph_.get());
  // Filters can be parted and joined only in a stopped graph; the earlier state is kept to decide
  // whether to run it again.
  if (before != kGraphStopped) StopGraph();
  // The captions go first because their last filter feeds the renderer or mixer being replaced,
  // and the decoder itself depends on useVmr_.
  RemoveClosedCaptions();
  RemoveFilter(videoRenderer_);
  RemoveFilter(overlayMixer_);
  useVmr_ = useVmr ? 1 : 0;
  if (!AddVideoRenderer() || !ConnectRenderer()) return 0;
  if (!(deviceCaps_ & 0x80000u)) BuildClosedCaptions();
  graph::CDShowHelper h(graph_.get());
  // The new renderer knows nothing of the window, aspect, picture or crop settings, so they are
  // all sent again before the graph runs.
  if (previewWindow_) h.AssignVideoWindow(previewWindow_, 1);
  if (notifyWindow_) h.AssignNotifyWindow(notifyWindow_, WM_PVR_EVENT);
  SetAspectRatio(aspectMode_);
  ApplyDeinterlace();
  ApplyVideoParameters();
  SetCropRect(crop_.left, crop_.top, crop_.right, crop_.bottom);
  if (before != kGraphStopped) SendMediaCommand(1);
  return 1;
}

}  // namespace players
