/*
 * Turns the desktop into the surface for the video by clearing the wallpaper and painting the
 * background in the overlay colour key, the colour an overlay shows through. Start saves the
 * window's placement and the desktop's settings before changing them; Stop, or the destructor,
 * puts the desktop back from those fields, and active_ tells whether there is anything to restore.
 * ApplyColorKey gives the same key to the renderer's input pin. Desktop access goes through one
 * replaceable model shared by the process.
 */
#include "players/video_wallpaper.h"

#include <atomic>

#include "com/unknown.h"
#include "dshow/controls.h"
#include "graph/dshow_helper.h"
#include "graph/trace.h"
#include "win/debug.h"

// The mixing renderer's per-stream control, of which the wallpaper sets only the colour key.
struct IVMRVideoStreamControl : IUnknown {
  // COM calls these by vtable slot, so their order must stay as it is.
  virtual HRESULT SetColorKey(void* key) = 0;
  virtual HRESULT GetColorKey(void* key) = 0;
  virtual HRESULT SetStreamActiveState(BOOL active) = 0;
  virtual HRESULT GetStreamActiveState(BOOL* active) = 0;
};
VANTRA_DEFINE_IID(IVMRVideoStreamControl, "058D1F11-2A54-4BEF-BD54-DF706626B727");

namespace players {
namespace {

constexpr LONG kWsBorder = 0x00800000;

struct ColorKey {
  DWORD kind;          // 2: RGB
  DWORD paletteIndex;  // not set
  DWORD low;
  DWORD high;
};
struct VmrColorKey {
  DWORD low;
  DWORD high;
};

CKeptDesktop& kept() {
  static CKeptDesktop d;
  return d;
}
std::atomic<IDesktopModel*> g_desktop{nullptr};

OAHWND oa(HWND w) { return reinterpret_cast<OAHWND>(w); }

}  // namespace

IDesktopModel& Desktop() {
  IDesktopModel* d = g_desktop.load();
  return d ? *d : kept();
}

// The pointer is not owned: a model must outlive its use, the destructor's restore included. Null
// brings back the built-in one.
void SetDesktopModel(IDesktopModel* model) { g_desktop.store(model); }

CVideoWallpaper::~CVideoWallpaper() {
  // Put the desktop back when the owner goes while the wallpaper is still shown.
  if (active_) RestoreDesktop();
}

HRESULT CVideoWallpaper::Start(IBaseFilter* renderer, HWND owner) {
  if (!renderer || !owner) return E_FAIL;
  ComPtr<IVideoWindow> window = ComPtr<IBaseFilter>(renderer).as<IVideoWindow>();
  if (!window) return E_FAIL;
  HRESULT hr = window->GetWindowPosition(&left_, &top_, &width_, &height_);
  IDesktopModel& desktop = Desktop();
  // Keeps the 24 colour bits: 0xFF123456 is saved as 0x123456.
  savedColor_ = desktop.GetBackgroundColor() & 0xFFFFFF;
  bool on = false;
  // A failure here returns before the desktop is touched, so active_ stays unset and nothing needs
  // restoring.
  if (!desktop.GetActiveDesktop(&on)) return E_FAIL;
  activeDesktop_ = on;
  savedPath_ = desktop.GetWallpaper();
  desktop.SetWallpaper("");
  if (!desktop.SetBackgroundColor(kOverlayColorKey)) MessageBox(nullptr, "failed to change the system color", "", MB_OK);
  LONG style = 0;
  window->get_WindowStyle(&style);
  window->put_Owner(0);
  window->put_WindowStyle(style & ~kWsBorder);
  window->put_Visible(0);
  window->SetWindowPosition(left_, top_, width_, height_);
  active_ = 1;
  return hr;
}

// Clearing active_ at the end keeps the destructor from restoring again after Stop.
void CVideoWallpaper::RestoreDesktop() {
  IDesktopModel& desktop = Desktop();
  desktop.SetBackgroundColor(savedColor_);
  desktop.SetWallpaper(savedPath_);
  if (activeDesktop_) desktop.SetActiveDesktop(true);
  active_ = 0;
}

HRESULT CVideoWallpaper::Stop(IBaseFilter* renderer, HWND owner) {
  if (!renderer || !owner) return E_FAIL;
  if (!active_) return S_OK;
  // Restored before the window is queried, so the desktop comes back even if the renderer has no
  // video window.
  RestoreDesktop();
  if (ComPtr<IVideoWindow> window = ComPtr<IBaseFilter>(renderer).as<IVideoWindow>()) {
    window->put_Owner(oa(owner));
    window->put_MessageDrain(oa(owner));
    window->SetWindowPosition(-1, -1, width_, height_);
    window->SetWindowForeground(-1);
  }
  return S_OK;
}

HRESULT CVideoWallpaper::ApplyColorKey(IGraphBuilder* graph, IBaseFilter* overlayMixer, IBaseFilter* mixingRenderer) {
  if (!graph) return E_FAIL;
  ComPtr<IMediaControl> control = ComPtr<IGraphBuilder>(graph).as<IMediaControl>();
  OAFilterState state = State_Stopped;
  // Only a graph found running is stopped and run again; a paused or stopped one keeps its state.
  bool running = control && SUCCEEDED(control->GetState(100, &state)) && state == State_Running;
  if (running) control->Stop();
  HRESULT result = S_OK;
  graph::CDShowHelper helper(graph);
  if (overlayMixer) {
    ComPtr<IPin> pin;
    if (!helper.FindPin(overlayMixer, PINDIR_INPUT, "Input0", pin.put(), 0)) {
      result = E_FAIL;
    } else if (ComPtr<IMixerPinConfig> config = pin.as<IMixerPinConfig>()) {
      // Equal low and high bounds make the key a single colour, not a range.
      ColorKey key{2, 0xFFFFFFFF, kOverlayColorKey, kOverlayColorKey};
      result = config->SetColorKey(&key);
    } else {
      result = E_NOINTERFACE;
    }
  } else if (mixingRenderer) {
    ComPtr<IPin> pin;
    if (helper.FindPin(mixingRenderer, PINDIR_INPUT, "VMR Input0", pin.put(), 0))
      if (ComPtr<IVMRVideoStreamControl> c = pin.as<IVMRVideoStreamControl>()) {
        VmrColorKey key{kOverlayColorKey, kOverlayColorKey};
        c->SetColorKey(&key);
      }
  }
  if (running) control->Run();
  // Success codes such as S_FALSE become S_OK.
  return FAILED(result) ? result : S_OK;
}

}  // namespace players
