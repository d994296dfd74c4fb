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

// The mixer's alpha bitmap: a picture laid over the video, its colour-key pixels
// transparent. This platform has no memory device contexts: the bitmap travels as the surface
// it was drawn on, which the renderer copies.
inline constexpr GUID MR_VIDEO_MIXER_SERVICE = guid("073CD2FC-6CF4-40B7-8859-E89552C841F8");

constexpr DWORD MFVideoAlphaBitmap_EntireDDS = 0x1, MFVideoAlphaBitmap_SrcColorKey = 0x2,
                MFVideoAlphaBitmap_SrcRect = 0x4, MFVideoAlphaBitmap_DestRect = 0x8,
                MFVideoAlphaBitmap_FilterMode = 0x10, MFVideoAlphaBitmap_Alpha = 0x20,
                MFVideoAlphaBitmap_BitMask = 0x3F;
struct MFVideoAlphaBitmapParams {
  DWORD dwFlags;
  DWORD clrSrcKey;  // COLORREF
  RECT rcSrc;       // in bitmap pixels; the whole bitmap without the SrcRect flag
  MFVideoNormalizedRect nrcDest;  // within the video area; all of it without the DestRect flag
  float fAlpha;     // 0..1, 1 without the Alpha flag
  DWORD dwFilterMode;
};
struct MFVideoAlphaBitmap {
  BOOL GetBitmapFromDC;  // TRUE: `bitmap` is what the context drew
  const vantra::gfx::Surface* bitmap;
  MFVideoAlphaBitmapParams params;
};
struct IMFVideoMixerBitmap : IUnknown {
  virtual HRESULT SetAlphaBitmap(const MFVideoAlphaBitmap* bitmap) = 0;
  virtual HRESULT ClearAlphaBitmap() = 0;
  virtual HRESULT UpdateAlphaBitmapParameters(const MFVideoAlphaBitmapParams* params) = 0;
  virtual HRESULT GetAlphaBitmapParameters(MFVideoAlphaBitmapParams* params) = 0;
};
VANTRA_DEFINE_IID(IMFVideoMixerBitmap, "814C7B20-0FDB-4EEC-AF8F-F957C8F69EDC");

// The mixing renderers' alpha bitmap (VMR-7 and VMR-9 share the record); the Disable flag
// takes the bitmap away.
constexpr DWORD VMRBITMAP_DISABLE = 0x1, VMRBITMAP_HDC = 0x2, VMRBITMAP_ENTIREDDS = 0x4,
                VMRBITMAP_SRCCOLORKEY = 0x8, VMRBITMAP_SRCRECT = 0x10;
struct VMRALPHABITMAP {
  DWORD dwFlags;
  const vantra::gfx::Surface* bitmap;  // with VMRBITMAP_HDC: what the context drew
  RECT rSrc;
  MFVideoNormalizedRect rDest;
  float fAlpha;
  DWORD clrSrcKey;
};
struct IVMRMixerBitmap : IUnknown {
  virtual HRESULT SetAlphaBitmap(const VMRALPHABITMAP* bitmap) = 0;
  virtual HRESULT UpdateAlphaBitmapParameters(const VMRALPHABITMAP* bitmap) = 0;
  virtual HRESULT GetAlphaBitmapParameters(VMRALPHABITMAP* bitmap) = 0;
};
VANTRA_DEFINE_IID(IVMRMixerBitmap, "1E673275-0257-40AA-AF20-7C608D4A0428");
struct IVMRMixerBitmap9 : IVMRMixerBitmap {};
VANTRA_DEFINE_IID(IVMRMixerBitmap9, "CED175E5-1935-4820-81BD-FF6AD00C9108");

// The VMR-9's per-stream control on its input pin (decoders also tell the VMR-9 apart from the
// other renderers by it). The renderer mixes one stream, which stays shown: the state is only
// kept for whoever set it.
struct IVMRVideoStreamControl9 : IUnknown {
  virtual HRESULT SetStreamActiveState(BOOL active) = 0;
  virtual HRESULT GetStreamActiveState(BOOL* active) = 0;
};
VANTRA_DEFINE_IID(IVMRVideoStreamControl9, "D0CFE38B-93E7-4772-8957-0400C49A4485");

// The overlay mixers' display surfaces, read by snapshots: the primary surface (the window's
// picture, 32-bit RGB, FourCC 0) and the overlay surface (the picture as it came in, by its
// FourCC; in accelerated decoding the accelerator's displayed NV12 or YUY2 surface, padding
// rows included).
constexpr DWORD kSurfaceCapsOverlay = 0x80, kSurfaceCapsPrimary = 0x200;
struct VIDEO_SURFACE_DESC {
  DWORD dwCaps;
  DWORD dwWidth, dwHeight;
  LONG lPitch;  // bytes of a row of the first plane
  DWORD dwFourCC;
  DWORD dwRGBBitCount;  // 32 for the primary surface, 0 for FourCC surfaces
};
struct IVideoSurface : IUnknown {
  virtual HRESULT GetSurfaceDesc(VIDEO_SURFACE_DESC* desc) = 0;
  // Holds the surface's current picture for reading: the description and the bytes, valid
  // until Unlock. DDERR-like E_FAIL when the surface has no picture (yet, or any longer).
  virtual HRESULT LockRead(VIDEO_SURFACE_DESC* desc, const BYTE** bits, size_t* bytes) = 0;
  virtual HRESULT Unlock() = 0;
};
VANTRA_DEFINE_IID(IVideoSurface, "5C2B9E30-7D1A-4F6B-8E0C-3A9D2F41B7E6");
struct IVideoSurfaceSource : IUnknown {
  // The surface of `index` (0 primary, 1 overlay), referenced; S_FALSE past the last.
  virtual HRESULT EnumSurfaces(DWORD index, IVideoSurface** surface) = 0;
};
VANTRA_DEFINE_IID(IVideoSurfaceSource, "9A4E61D2-3B8C-4A57-B0E9-6C2D7F1A5E83");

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
  // Accelerators made by later connections execute on a joined worker thread of their own
  // (Execute queues the work) instead of on the decoder's thread.
  virtual void SetAcceleratorWorker(bool on) = 0;
  // The child window while there is an owner, else null.
  virtual HWND VideoWindow() = 0;
};

// Makes the renderer of one of the classes above (or the old renderer's class).
HRESULT CreateSoftwareRenderer(REFCLSID clsid, IUnknown* outer, REFIID riid, void** ppv,
                               SoftwareVideo** self = nullptr);

}  // namespace dshow
