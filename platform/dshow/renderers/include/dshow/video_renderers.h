// The video renderers a graph can ask for by class: the old renderer, the default renderer,
// the two mixing renderers, the enhanced renderer and the two overlay mixers. All are one
// software renderer: YUY2, UYVY, I420/YV12, NV12 and RGB in, BT.601 limited-range YUV turned
// into BGRA, drawn into the child window ("VideoRenderer", caption "ActiveMovie Window") it
// makes under the owner handed by IVideoWindow::put_Owner, and kept offscreen without one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "dshow/controls.h"
#include "dshow/mediatype.h"
#include "dshow/offscreen_renderers.h"
#include "dxva/dxva2.h"

inline constexpr CLSID CLSID_VideoMixingRenderer = guid("B87BEB7B-8D29-423F-AE4D-6582C10175AC");
inline constexpr CLSID CLSID_VideoRendererDefault = guid("6BC1CFFA-8FC1-4261-AC22-CFB4CC38DB50");
inline constexpr CLSID CLSID_VideoMixingRenderer9 = guid("51B4ABF3-748F-4E3B-A276-C828330E926A");
inline constexpr CLSID CLSID_EnhancedVideoRenderer = guid("FA10746C-9B63-4B6C-BC49-FC300EA5F256");
inline constexpr CLSID CLSID_OverlayMixer2 = guid("A0025E90-E45B-11D1-ABE9-00A0C905F375");
inline constexpr CLSID CLSID_OverlayMixer = guid("CD8743A1-3736-11D0-9E69-00C04FD7C15B");
inline constexpr GUID MR_VIDEO_RENDER_SERVICE = guid("1092A86C-AB1A-459A-A336-831FBC4D11FF");

// The overlay colour key the mixers report and paint: COLORREF 0x100010.
constexpr DWORD kOverlayColorKey = 0x100010;

// Colour-control record of the overlay mixers (40 bytes); flags say which fields count.
struct DDCOLORCONTROL {
  DWORD dwSize;
  DWORD dwFlags;
  LONG lBrightness;   // 0..10000, 750 neutral
  LONG lContrast;     // 0..20000, 10000 neutral
  LONG lHue;          // -180..180
  LONG lSaturation;   // 0..20000, 10000 neutral
  LONG lSharpness;
  LONG lGamma;
  LONG lColorEnable;
  DWORD dwReserved1;
};
static_assert(sizeof(DDCOLORCONTROL) == 40);
constexpr DWORD DDCOLOR_BRIGHTNESS = 1, DDCOLOR_CONTRAST = 2, DDCOLOR_HUE = 4, DDCOLOR_SATURATION = 8,
                DDCOLOR_SHARPNESS = 16, DDCOLOR_GAMMA = 32, DDCOLOR_COLORENABLE = 64;

// Colour key record of IMixerPinConfig (kind 2: RGB between low and high).
struct COLORKEY {
  DWORD KeyType;
  DWORD PaletteIndex;
  DWORD LowColorValue;
  DWORD HighColorValue;
};

struct IMixerPinConfig2 : IMixerPinConfig {
  virtual HRESULT SetOverlaySurfaceColorControls(DDCOLORCONTROL* c) = 0;
  virtual HRESULT GetOverlaySurfaceColorControls(DDCOLORCONTROL* c) = 0;
};
VANTRA_DEFINE_IID(IMixerPinConfig2, "EBF47182-8764-11D1-9E69-00C04FD7C15B");

struct MFVideoNormalizedRect {
  float left, top, right, bottom;
};

// The enhanced renderer's display control (also reached through IMFGetService).
struct IMFVideoDisplayControl : IUnknown {
  virtual HRESULT GetNativeVideoSize(SIZE* video, SIZE* aspect) = 0;
  virtual HRESULT GetIdealVideoSize(SIZE* min, SIZE* max) = 0;
  virtual HRESULT SetVideoPosition(const MFVideoNormalizedRect* source, const RECT* dest) = 0;
  virtual HRESULT GetVideoPosition(MFVideoNormalizedRect* source, RECT* dest) = 0;
  virtual HRESULT SetAspectRatioMode(DWORD mode) = 0;
  virtual HRESULT GetAspectRatioMode(DWORD* mode) = 0;
  virtual HRESULT SetVideoWindow(HWND window) = 0;
  virtual HRESULT GetVideoWindow(HWND* window) = 0;
  virtual HRESULT RepaintVideo() = 0;
  virtual HRESULT GetCurrentImage(BITMAPINFOHEADER* header, BYTE** dib, DWORD* size, LONGLONG* time) = 0;
  virtual HRESULT SetBorderColor(DWORD color) = 0;
  virtual HRESULT GetBorderColor(DWORD* color) = 0;
  virtual HRESULT SetRenderingPrefs(DWORD prefs) = 0;
  virtual HRESULT GetRenderingPrefs(DWORD* prefs) = 0;
  virtual HRESULT SetFullscreen(BOOL full) = 0;
  virtual HRESULT GetFullscreen(BOOL* full) = 0;
};
VANTRA_DEFINE_IID(IMFVideoDisplayControl, "A490B1E4-AB84-4D31-A1B2-181E03B1077A");

struct IMFGetService : IUnknown {
  virtual HRESULT GetService(REFGUID service, REFIID riid, void** ppv) = 0;
};
VANTRA_DEFINE_IID(IMFGetService, "FA993888-4383-415A-A930-DD472A8CF6F7");

// The enhanced renderer's accelerator side: its decoder service and surface-type choice
// (MR_VIDEO_ACCELERATION_SERVICE), and the surface a decoder's sample stands for
// (MR_BUFFER_SERVICE on the sample).
inline constexpr GUID MR_VIDEO_ACCELERATION_SERVICE = guid("EFEF5175-5C7D-4CE2-BBBD-34FF8BCA6554");
inline constexpr GUID MR_BUFFER_SERVICE = guid("A562248C-9AC6-4FFC-9FBA-3AF8F8AD1A4D");

struct IDirectXVideoDecoderService : IUnknown {
  // The software accelerator's service for the connected renderer.
  virtual std::shared_ptr<vantra::dxva::DecoderService> Service() = 0;
};
VANTRA_DEFINE_IID(IDirectXVideoDecoderService, "FC51A552-D5E7-11D9-AF55-00054E43FF02");

// Surface types: 0 the decoder's render target.
constexpr DWORD DXVA2_SurfaceType_DecoderRenderTarget = 0;
struct IDirectXVideoMemoryConfiguration : IUnknown {
  virtual HRESULT GetAvailableSurfaceTypeByIndex(DWORD index, DWORD* type) = 0;
  virtual HRESULT SetSurfaceType(DWORD type) = 0;
};
VANTRA_DEFINE_IID(IDirectXVideoMemoryConfiguration, "B7F916DD-DB3B-49C1-84D7-E45EF99EC726");

// A render-target surface as a COM object (what MR_BUFFER_SERVICE gives).
struct IDxvaSurface : IUnknown {
  virtual vantra::dxva::Surface* GetSurface() = 0;
  virtual uint32_t GetIndex() = 0;
};
VANTRA_DEFINE_IID(IDxvaSurface, "8B3A14C2-56E0-4D3B-9A51-2E7C0F6B1D40");

// Aspect modes: 0 stretch to the destination, 1 keep the picture's shape (letterbox).
constexpr DWORD kAspectStretch = 0;
constexpr DWORD kAspectKeep = 1;

namespace dshow {

// One picture as it entered a renderer (the tap runs on the streaming thread, before the
// conversion; the bytes are valid only during the call).
struct RawPicture {
  GUID subtype;
  int width, height;
  size_t pitch;
  const uint8_t* data;
  size_t size;
  REFERENCE_TIME start;  // -1 without a time
};
using PictureTap = std::function<void(const RawPicture&)>;

// What tests, benchmarks and the player read from or set on a software renderer.
class SoftwareVideo : public OffscreenVideo {
 public:
  virtual void SetPictureTap(PictureTap tap) = 0;
  // Without conversion the renderer counts pictures and keeps none (a null renderer).
  virtual void SetConvert(bool on) = 0;
  // The child window while there is an owner, else null.
  virtual HWND VideoWindow() = 0;
};

// Makes the renderer of one of the classes above (or the old renderer's class).
HRESULT CreateSoftwareRenderer(REFCLSID clsid, IUnknown* outer, REFIID riid, void** ppv,
                               SoftwareVideo** self = nullptr);

}  // namespace dshow
