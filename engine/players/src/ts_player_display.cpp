// The transport-stream player's picture placement: the preview window binding, the window
// rectangle, the six aspect modes on the overlay mixer, the mixing renderers and the enhanced
// renderer, pan-and-scan, crop margins, the overlay colour controls and the moves of the
// picture to another window or a new desktop resolution.
#include <cstring>

#include "graph/dshow_helper.h"
#include "picture_controls.h"
#include "players/ts_player.h"
#include "ts_player_ids.h"
#include "win/clock.h"
#include "graph/trace.h"
#include "win/seams.h"
#include "win/window.h"

namespace players {

using picture::Area;

namespace {

// How long the enhanced renderer's aspect change waits for the graph to settle its state.
constexpr DWORD kStateWaitMs = 2000;

bool VistaOrLater() { return win::seams::os_version()() >= 0x200500; }

}  // namespace

bool CTsPlayer::IsEvrMode() const { return rendererFlag_ != 0 && VistaOrLater(); }

ComPtr<IMFVideoDisplayControl> CTsPlayer::EvrDisplay() const { return picture::EvrDisplay(videoRenderer_.get()); }

// After every composition: the settings again, the renderer bound to the preview window and
// its notifications to the notify window.
int32_t CTsPlayer::SetPreviewParams() {
  std::lock_guard g(lock_);
  InitVideoSetting();
  if (graph_ && videoRenderer_) {
    if (auto vw = videoRenderer_.as<IVideoWindow>()) {
      if (previewWindow_) {
        vw->put_Owner(OAHWND(previewWindow_));
        // The rectangle the viewer gave, else the preview window's whole client area.
        RECT r = windowRect_;
        if ((r.right <= r.left || r.bottom <= r.top) && !GetClientRect(previewWindow_, &r)) r = {};
        if (r.right > r.left && r.bottom > r.top)
          vw->SetWindowPosition(r.left, r.top, r.right - r.left, r.bottom - r.top);
        vw->put_Visible(-1);
      }
    }
    if (auto ev = graph_.as<IMediaEventEx>()) ev->SetNotifyWindow(OAHWND(notifyWindow_), WM_PVR_EVENT, 0);
    UpdateEvr(videoRenderer_.get(), previewWindow_);
  }
  return 0;
}

int32_t CTsPlayer::InitVideoSetting() {
  std::lock_guard g(lock_);
  ApplyVideoParameters();
  SetAspectRatio(aspectMode_);
  SetDeinterlacing4Dxva(deinterlace_);
  return CropSourceRect(crop_);
}

int32_t CTsPlayer::UpdateEvr(IBaseFilter* renderer, HWND window) {
  if (!renderer || renderer != videoRenderer_.get() || !rendererFlag_) return int32_t(E_FAIL);
  auto display = EvrDisplay();
  if (!display) return int32_t(E_FAIL);
  if (window) {
    display->SetVideoWindow(window);
    RECT r{};
    if (GetClientRect(window, &r)) display->SetVideoPosition(nullptr, &r);
    evrAspectApplied_ = false;
  }
  return 1;
}

// The window rectangle: left, top, width and height inside the preview window.
int32_t CTsPlayer::SetWindowRect(int32_t left, int32_t top, int32_t width, int32_t height) {
  std::lock_guard g(lock_);
  if (!graph_) return 2;
  if (wallpaper_) SetWallpaperMode(0);
  windowRect_ = {left, top, left + width, top + height};
  if (!IsWindow(previewWindow_)) return 14;
  UpdateEvr(videoRenderer_.get(), previewWindow_);
  if (IsEvrMode()) return 0;
  if (!videoRenderer_) return 0;
  auto vw = videoRenderer_.as<IVideoWindow>();
  if (!vw || FAILED(vw->SetWindowPosition(left, top, width, height))) return 14;
  return 0;
}

void CTsPlayer::SetMixerAspectMode(int32_t mode) {
  const DWORD keep = mode == picture::kRatioOriginal ? kAspectKeep : kAspectStretch;
  if (!videoRenderer_) return;
  if (auto vmr = videoRenderer_.as<IVMRAspectRatioControl>()) {
    vmr->SetAspectRatioMode(keep);
    return;
  }
  ComPtr<IPin> pin;
  if (SUCCEEDED(videoRenderer_->FindPin(u"Input0", pin.put())) && pin)
    if (auto config = pin.as<IMixerPinConfig>()) config->SetAspectRatioMode(LONG(keep));
}

int32_t CTsPlayer::SetAspectRatio(int32_t mode) {
  std::lock_guard g(lock_);
  if (IsEvrMode()) return SetEvrAspectRatio(mode);
  if (!graph_) return 2;
  Area dest;
  const bool explicitDest = fullScreen_ && picture::FullScreenDestination(mode, fullArea_, &dest);
  if (mode == picture::kRatio4x3PanScan || mode == picture::kRatio16x10) SetPanNScan(mode);
  else ResetPanNScan(mode);
  // No pan-and-scan on a 16:9 screen in full screen.
  const RECT screen = win::seams::screen()();
  const int32_t sw = screen.right - screen.left, sh = screen.bottom - screen.top;
  if (fullScreen_ && int64_t(sw) * 9 == int64_t(sh) * 16) ResetPanNScan(mode);
  SetMixerAspectMode(mode);
  if (videoRenderer_)
    if (auto bv = videoRenderer_.as<IBasicVideo>()) {
      bv->SetDefaultDestinationPosition();
      if (explicitDest) bv->SetDestinationPosition(dest.x, dest.y, dest.w, dest.h);
    }
  lastAspect_ = mode;
  return 0;
}

int32_t CTsPlayer::SetEvrAspectRatio(int32_t mode) {
  std::lock_guard g(lock_);
  if (!graph_ || !videoRenderer_) return 0;
  auto display = EvrDisplay();
  if (!display) return int32_t(E_FAIL);
  const DWORD arMode = mode == picture::kRatioOriginal ? 1 : 0;
  if (!fullScreen_) {
    display->SetAspectRatioMode(arMode);
    if (mode == picture::kRatio4x3PanScan || mode == picture::kRatio16x10) SetEvrPanNScan(mode);
    else ResetEvrPanNScan(mode);
    lastAspect_ = mode;
    return 0;
  }
  MFVideoNormalizedRect src{};
  RECT current{};
  display->GetVideoPosition(&src, &current);
  const RECT next = picture::EvrFullScreenDestination(mode, fullArea_);
  const bool same = std::memcmp(&next, &current, sizeof next) == 0;
  if (same && aspectMode_ == mode && evrAspectApplied_) return 0;
  // The graph's state, waited for a bounded time: a graph stuck in a transition does not
  // hold the command thread.
  OAFilterState state = State_Stopped;
  if (auto mc = graph_.as<IMediaControl>()) mc->GetState(kStateWaitMs, &state);
  display->SetAspectRatioMode(arMode);
  HWND window = nullptr;
  if (FAILED(display->GetVideoWindow(&window)) || !window) window = previewWindow_;
  if (window) {
    InvalidateRect(window, nullptr, TRUE);
    display->SetVideoWindow(window);
  }
  display->SetVideoPosition(nullptr, &next);
  if (mode == picture::kRatio4x3PanScan || mode == picture::kRatio16x10) SetEvrPanNScan(mode);
  else ResetEvrPanNScan(mode);
  evrAspectApplied_ = true;
  lastAspect_ = mode;
  return 0;
}

int32_t CTsPlayer::SetPanNScan(int32_t mode) {
  if (panScanApplied_) ResetPanNScan(lastAspect_);
  if (!videoRenderer_) return 0;
  auto bv = videoRenderer_.as<IBasicVideo>();
  if (!bv) return 0;
  LONG l = 0, t = 0, w = 0, h = 0, vw = 0, vh = 0;
  if (FAILED(bv->GetSourcePosition(&l, &t, &w, &h)) || FAILED(bv->GetVideoSize(&vw, &vh))) return 0;
  savedSource_ = {l, t, l + w, t + h};
  const Area s = picture::PanScanSource(mode, vw, vh, resolution_, crop_);
  bv->SetSourcePosition(s.x, s.y, s.w, s.h);
  panScanApplied_ = true;
  return 0;
}

int32_t CTsPlayer::ResetPanNScan(int32_t mode) {
  if (!panScanApplied_ || !graph_ || !videoRenderer_) return 0;
  if (auto bv = videoRenderer_.as<IBasicVideo>())
    bv->SetSourcePosition(savedSource_.left, savedSource_.top, savedSource_.right - savedSource_.left,
                          savedSource_.bottom - savedSource_.top);
  SetMixerAspectMode(mode);
  panScanApplied_ = false;
  return 0;
}

int32_t CTsPlayer::SetEvrPanNScan(int32_t mode) {
  if (panScanApplied_) ResetEvrPanNScan(lastAspect_);
  auto display = EvrDisplay();
  if (!display) return 0;
  SIZE video{};
  if (FAILED(display->GetNativeVideoSize(&video, nullptr))) return 0;
  const picture::NormRect n = picture::EvrPanScanSource(mode, video.cx, video.cy, resolution_, crop_);
  const MFVideoNormalizedRect src{n.left, n.top, n.right, n.bottom};
  display->SetVideoPosition(&src, nullptr);
  panScanApplied_ = true;
  return 0;
}

// Back to the cropped source: the margins are pixels of a 1920 x 1088 picture, so their
// fractions of it hold at any decoded size (scaled once, not by the picture width again).
int32_t CTsPlayer::ResetEvrPanNScan(int32_t) {
  if (!panScanApplied_ || !graph_) return 0;
  auto display = EvrDisplay();
  if (!display) return 0;
  const picture::NormRect n = picture::EvrCropSource(crop_);
  const MFVideoNormalizedRect src{n.left, n.top, n.right, n.bottom};
  display->SetVideoPosition(&src, nullptr);
  panScanApplied_ = false;
  return 0;
}

int32_t CTsPlayer::CropSourceRect(const RECT& margins) {
  std::lock_guard g(lock_);
  crop_ = margins;
  if (settingsLock_ == 3 || !videoRenderer_) return int32_t(E_FAIL);
  if (IsEvrMode()) {
    // The enhanced renderer applies the margins through its pan-and-scan code.
    SetEvrAspectRatio(aspectMode_);
    return int32_t(E_FAIL);
  }
  auto bv = videoRenderer_.as<IBasicVideo>();
  if (!bv) return int32_t(E_FAIL);
  LONG vw = 0, vh = 0;
  if (FAILED(bv->GetVideoSize(&vw, &vh))) return int32_t(E_FAIL);
  const Area s = picture::CropSource(margins, vw, vh, resolution_);
  bv->SetSourcePosition(s.x, s.y, s.w, s.h);
  if (aspectMode_ == picture::kRatio4x3PanScan || aspectMode_ == picture::kRatio16x10) {
    panScanApplied_ = false;
    SetAspectRatio(aspectMode_);
  }
  return 0;
}

// Left, top, width and height as the renderer gives them (not right and bottom).
int32_t CTsPlayer::GetVideoSourceRect(int32_t out[4]) {
  std::lock_guard g(lock_);
  if (!videoRenderer_) return 0;
  auto bv = videoRenderer_.as<IBasicVideo>();
  LONG l = 0, t = 0, w = 0, h = 0;
  if (!bv || FAILED(bv->GetSourcePosition(&l, &t, &w, &h))) return 0;
  out[0] = l;
  out[1] = t;
  out[2] = w;
  out[3] = h;
  return 1;
}

int32_t CTsPlayer::SetVideoSourceRect(int32_t l, int32_t t, int32_t r, int32_t b) {
  std::lock_guard g(lock_);
  if (!videoRenderer_) return 0;
  auto bv = videoRenderer_.as<IBasicVideo>();
  return bv && SUCCEEDED(bv->SetSourcePosition(l, t, r - l, b - t)) ? 1 : 0;
}

int32_t CTsPlayer::GetVideoDestinationRect(RECT* out) {
  std::lock_guard g(lock_);
  if (!videoRenderer_ || !previewWindow_) return 0;
  auto bv = videoRenderer_.as<IBasicVideo>();
  LONG x = 0, y = 0, w = 0, h = 0;
  if (!bv || FAILED(bv->GetDestinationPosition(&x, &y, &w, &h))) return 0;
  const RECT own{x, y, x + w, y + h};
  switch (lastAspect_) {
    case picture::kRatioStretched:
      *out = fullScreen_ ? RECT{fullArea_.x, fullArea_.y, fullArea_.x + fullArea_.w, fullArea_.y + fullArea_.h} : own;
      break;
    case picture::kRatioOriginal: {
      Area a = fullArea_;
      if (!fullScreen_) {
        RECT r{};
        GetWindowRect(previewWindow_, &r);
        a = {0, 0, r.right - r.left, r.bottom - r.top};
      }
      int32_t s[4] = {};
      GetVideoSourceRect(s);
      *out = picture::KeepAspectRect(a, s[2], s[3]);
      break;
    }
    case picture::kRatio16x9:
    case picture::kRatio4x3:
    case picture::kRatio4x3PanScan:
    case picture::kRatio16x10: *out = own; break;
    default: break;
  }
  return 1;
}

int32_t CTsPlayer::SetVideoParameters(int32_t k, int32_t step) {
  std::lock_guard g(lock_);
  if (!graph_) return 2;
  if (k < 0 || k > 5) return 0;
  if (rendererFlag_ || !videoRenderer_) return 0;  // mixing mode: nothing applied
  if (!picture::SetOverlayColour(videoRenderer_.get(), k, step)) return 0;
  colourSteps_[k] = step;
  return 0;
}

int32_t CTsPlayer::ApplyVideoParameters() {
  std::lock_guard g(lock_);
  int32_t r = 0;
  for (int32_t k = 0; k < 6; ++k) r = SetVideoParameters(k, colourSteps_[k]);
  return r;
}

// The picture moves to another window: the renderer is made again and bound there.
int32_t CTsPlayer::ChangeDisplayWnd(HWND window) {
  std::lock_guard g(lock_);
  if (!graph_ || !videoDecoder_) return 0;
  if (auto mc = graph_.as<IMediaControl>()) mc->Stop();
  running_ = false;
  graph::CDShowHelper h(graph_.get());
  RemoveFilter(videoRenderer_);
  if (!AddVideoRenderer()) return 0;
  if (!h.Connect(videoDecoder_.get(), decoderOut_.c_str(), videoRenderer_.get(), rendererIn_.c_str(), 0)) return 0;
  previewWindow_ = window;
  SetPreviewParams();
  RunGraph();
  return 1;
}

// A new desktop resolution: the video chain is joined again so that the renderer takes the
// new surface size; the graph runs again when it ran.
int32_t CTsPlayer::ChangeDesktopResolution() {
  std::lock_guard g(lock_);
  if (!rendered_ || !preview_ || subIndex_ || !graph_ || !videoDecoder_ || !videoRenderer_ || !demux_) return 0;
  const bool ran = GraphState() == kGraphRunning;
  StopGraph();
  graph::CDShowHelper h(graph_.get());
  if (!audioOnly_) {
    h.Disconnect(videoDecoder_.get(), decoderOut_.c_str(), videoRenderer_.get(), rendererIn_.c_str());
    if (!h.Disconnect(demux_.get(), VideoPinName(), videoDecoder_.get(), decoderIn_.c_str()))
      return Fail("Disconnect Demuxer video-out to decoder-in failed");
  }
  if (!h.Connect(demux_.get(), VideoPinName(), videoDecoder_.get(), decoderIn_.c_str(), 0))
    return Fail("Connect Demuxer video-out to decoder-in failed");
  if (!h.Connect(videoDecoder_.get(), decoderOut_.c_str(), videoRenderer_.get(), rendererIn_.c_str(), 0)) return 0;
  if (ran) RunGraph();
  return 1;
}

// The 60 Hz switch of the preview window's monitor: its rate is kept, and a monitor not at
// 60 Hz is set to it; the undo gives a kept rate other than 60 Hz back, once.
void CTsPlayer::ChangeDisplaySetting() {
  const DWORD hz = win::seams::display_refresh()(previewWindow_);
  graph::DebugPrint("CTsPlayer::ChangeDisplaySetting(monitor=%p)\n", static_cast<void*>(previewWindow_));
  savedRefresh_ = hz;
  if (hz != 60) win::seams::set_display_refresh()(previewWindow_, 60);
}

void CTsPlayer::ReturnDisplaySetting() {
  const DWORD hz = savedRefresh_;
  savedRefresh_ = 0;
  if (hz == 0 || hz == 60) return;
  win::seams::set_display_refresh()(previewWindow_, hz);
}

// The switch with the picture chain taken down around it: the renderer takes the new mode
// when it is joined again.
int32_t CTsPlayer::ChangeDesktopDisplaySetting(int32_t on) {
  {
    std::lock_guard g(lock_);
    if (!graph_ || subIndex_) return 0;
    if (recordFile_ || recordDvhs_ || recording_) return 1;
    const int32_t s = GraphState();
    if (s == kGraphStopped || s == kGraphUnknown) return 1;
  }
  // The event thread ends outside the lock (its handlers take it) and starts again at the end.
  StopEventThread();
  std::lock_guard g(lock_);
  StopGraph();
  graph::CDShowHelper h(graph_.get());
  const bool chain = videoDecoder_ && videoRenderer_;
  if (chain && !h.Disconnect(videoDecoder_.get(), decoderOut_.c_str(), videoRenderer_.get(), rendererIn_.c_str())) {
    Report("Disconnect video decoder from video renderer failed");
    StartEventThread();
    return 0;
  }
  if (on) ChangeDisplaySetting();
  else ReturnDisplaySetting();
  if (chain && !h.Connect(videoDecoder_.get(), decoderOut_.c_str(), videoRenderer_.get(), rendererIn_.c_str(), 0)) {
    StartEventThread();
    return 0;
  }
  SetPreviewParams();
  RunGraph();
  endOfStream_ = 0;
  StartEventThread();
  refreshRequest_ = true;
  return 1;
}

int32_t CTsPlayer::SetWallpaperMode(int32_t on) {
  if (!graph_) return 0;
  wallpaper_ = on ? 1 : 0;
  if (videoRenderer_)
    if (auto vw = videoRenderer_.as<IVideoWindow>()) vw->put_Visible(on ? 0 : -1);
  return 1;
}

}  // namespace players
