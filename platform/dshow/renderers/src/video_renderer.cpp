// The software video renderer behind every video renderer class: converts each picture into a
// top-down BGRA surface, draws it into its child window under the owner the graph hands it
// (offscreen without one), and answers the window, basic-video, aspect, colour-key, colour
// control and display-control interfaces the renderer classes offer.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <optional>

#include "com/com.h"
#include "com/factory.h"
#include "dxva/accelerator.h"
#include "com/oleauto.h"
#include "dshow/mediatype.h"
#include "dshow/offscreen_renderers.h"
#include "dshow/renderer.h"
#include "dshow/video_accelerator.h"
#include "dshow/video_renderers.h"
#include "gfx/dc_surface.h"
#include "make_renderer.h"
#include "picture.h"
#include "win/window.h"
#include "vantra/stream_copy.h"

namespace dshow {
namespace {

// Turns each incoming sample into the picture the renderer shows. ParseFormat or ParseDxvaFormat
// reduces a media type to a Format, and CVideoRenderer::ShowSample then taps the sample, keeps it,
// or converts it with ToBgra into frame_, from which Draw paints the child window. Decoders using
// the accelerator go another way: CAccelInputPin passes their buffers to the Accelerator made in
// CompleteConnect, and DisplayFrame sends a finished surface through Receive to RenderSurface.
// Conversion may be put off, so code that reads frame_ calls SettleFrame first. Renderer state is
// shared between threads under CVideoRenderer::m_, which helpers marked as lock held expect to be
// taken already. The kKinds table decides which interfaces and which input pin a renderer class
// offers.
struct Format {
  picture::Geometry geo;
  LONG width = 0, height = 0;  // height as the format gives it: > 0 bottom-up for RGB
  GUID subtype{};
  // In 100 ns units, so 400000 is 0.04 s, or 25 pictures a second; get_AvgTimePerFrame divides it
  // by 1e7.
  REFERENCE_TIME avgTimePerFrame = 0;
  DWORD bitRate = 0, bitErrorRate = 0;
  // Shape of the whole picture, not of a pixel. Both stay 0 when the format gives none, as with
  // FORMAT_VideoInfo, and users then fall back to the picture's own width and height.
  DWORD aspectX = 0, aspectY = 0;
};

// The picture layout of a video type, or false when this renderer cannot show it.
bool ParseFormat(const AM_MEDIA_TYPE& mt, Format* f) {
  if (mt.majortype != MEDIATYPE_Video) return false;
  const picture::Layout layout = picture::LayoutOf(mt.subtype);
  if (layout == picture::Layout::None) return false;
  const BITMAPINFOHEADER* bmi = nullptr;
  RECT source{};
  // The result is built in a local and copied to *f only at the end, so a refused type leaves the
  // caller's Format as it was. SetMediaType relies on this when it parses straight into fmt_.
  Format out;
  if (mt.formattype == FORMAT_VideoInfo && mt.pbFormat && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
    VIDEOINFOHEADER vih;
    // The format block is a plain byte buffer, so the header is copied out rather than read
    // through a cast pointer that might not be aligned. The cbFormat test before it keeps the copy
    // inside the block.
    std::memcpy(&vih, mt.pbFormat, sizeof vih);
    out.avgTimePerFrame = vih.AvgTimePerFrame;
    out.bitRate = vih.dwBitRate;
    out.bitErrorRate = vih.dwBitErrorRate;
    source = vih.rcSource;
    bmi = &reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
  } else if (mt.formattype == FORMAT_VideoInfo2 && mt.pbFormat && mt.cbFormat >= sizeof(VIDEOINFOHEADER2)) {
    VIDEOINFOHEADER2 vih;
    std::memcpy(&vih, mt.pbFormat, sizeof vih);
    out.avgTimePerFrame = vih.AvgTimePerFrame;
    out.bitRate = vih.dwBitRate;
    out.bitErrorRate = vih.dwBitErrorRate;
    out.aspectX = vih.dwPictAspectRatioX;
    out.aspectY = vih.dwPictAspectRatioY;
    source = vih.rcSource;
    bmi = &reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat)->bmiHeader;
  } else {
    return false;
  }
  // bmi is used only as an address inside the format block; copying the header gives aligned
  // fields whichever of the two video info structures it came from.
  BITMAPINFOHEADER h;
  std::memcpy(&h, bmi, sizeof h);
  // Both signs of the height are bounded before std::abs is applied below, so the most negative
  // LONG never reaches it. The 16384 limit also keeps the later pitch and size products small.
  if (h.biWidth <= 0 || h.biHeight == 0 || h.biWidth > 16384 || h.biHeight > 16384 || h.biHeight < -16384) return false;
  const bool yuv = picture::IsYuv(layout);
  // Accelerated decoders declare NV12 at 16 bits per pixel; the picture is the same.
  const bool nv12At16 = layout == picture::Layout::NV12 && h.biBitCount == 16;
  if (h.biBitCount != picture::BitsOf(layout) && !nv12At16) return false;
  // RGB has to be uncompressed, or 16-bit with compression value 3. For YUV the subtype alone
  // picks the layout, and biCompression is not looked at.
  if (!yuv && h.biCompression != BI_RGB && !(h.biCompression == 3 && h.biBitCount == 16)) return false;
  out.geo.layout = layout;
  const LONG rows = std::abs(h.biHeight);
  // A source rectangle inside the buffer narrows the picture; biWidth stays the row pitch.
  const bool narrowed = source.right > source.left && source.bottom > source.top && source.left == 0 &&
                        source.top == 0 && source.right <= h.biWidth && source.bottom <= rows;
  // With biWidth 768 and a source rectangle of {0, 0, 720, 576} the picture is 720 wide, while the
  // pitch below is still worked out from 768. A rectangle that is empty, off the origin or larger
  // than the buffer is ignored, and the full size is used.
  out.geo.width = int(narrowed ? source.right : h.biWidth);
  out.geo.height = int(narrowed ? source.bottom : rows);
  const size_t bw = size_t(h.biWidth);
  switch (layout) {
    case picture::Layout::I420: case picture::Layout::YV12: case picture::Layout::NV12: out.geo.pitch = bw; break;
    // Packed rows are padded to a multiple of four bytes: 5 pixels at 24 bits take 15 bytes, and
    // (15 + 3) & ~3 gives 16. The planar layouts above take biWidth itself as the pitch of their
    // first plane, one byte a pixel.
    default: out.geo.pitch = (bw * size_t(h.biBitCount) / 8 + 3) & ~size_t(3); break;
  }
  // Only RGB can be stored bottom-up; a YUV picture is read top-down whatever the sign of its
  // height.
  out.geo.bottomUp = !yuv && h.biHeight > 0;
  out.width = out.geo.width;
  // The sign survives only for RGB, so callers that want the size take std::abs of it.
  out.height = yuv ? out.geo.height : (h.biHeight > 0 ? out.geo.height : -out.geo.height);
  out.subtype = mt.subtype;
  *f = out;
  return true;
}

// What sets the renderer classes apart.
struct Kind {
  // A pointer to the class id, compared by value in KindOf. The renderer keeps a reference to its
  // Kind, so entries have to live as long as any renderer; kKinds is static for that reason.
  const CLSID* clsid;
  const char16_t* name;
  const char16_t* pin;
  // Groups the classes by the control interfaces they offer. The overlay mixers also always keep a
  // raw copy of each picture, and Evr is the one group whose input pin has no accelerator.
  enum Controls { Plain, Vmr, Evr, Mixer } controls;
};

// NewRenderer picks its entry by position, so the order here has to stay in step with the indexes
// used in kClass.
const Kind kKinds[] = {
    {&CLSID_VideoRenderer, u"Video Renderer", u"Input", Kind::Plain},
    {&CLSID_VideoRendererDefault, u"Default Video Renderer", u"Input", Kind::Plain},
    {&CLSID_VideoMixingRenderer, u"Video Mixing Renderer", u"VMR Input0", Kind::Vmr},
    {&CLSID_VideoMixingRenderer9, u"Video Mixing Renderer 9", u"VMR Input0", Kind::Vmr},
    {&CLSID_EnhancedVideoRenderer, u"Enhanced Video Renderer", u"EVR Input0", Kind::Evr},
    {&CLSID_OverlayMixer2, u"Overlay Mixer2", u"Input0", Kind::Mixer},
    {&CLSID_OverlayMixer, u"Overlay Mixer", u"Input0", Kind::Mixer},
};

// Looks up a class by value in the table and returns null for an id that is not a video renderer,
// which CreateSoftwareRenderer reports as a class that is not registered.
const Kind* KindOf(REFCLSID clsid) {
  for (const Kind& k : kKinds)
    if (*k.clsid == clsid) return &k;
  return nullptr;
}

// Where a picture of (w, h), shaped ax:ay, lands in `to` when its shape is kept.
vantra::gfx::Rect Letterbox(vantra::gfx::Rect to, int w, int h, DWORD ax, DWORD ay) {
  // A missing ratio is replaced by the picture's own size, which means square pixels.
  if (!ax || !ay) ax = DWORD(w), ay = DWORD(h);
  const int64_t tw = to.width(), th = to.height();
  if (tw <= 0 || th <= 0 || !ax || !ay) return to;
  // Tries the full width first and falls back to the full height when that is too tall. A 16:9
  // picture in 800x600 gives 800x450, placed at top 75. A 4:3 picture in 800x300 would need 600
  // rows, so it becomes 400x300, placed at left 200. The products are 64-bit, so large ratio
  // values do not overflow an int.
  int64_t fw = tw, fh = tw * ay / ax;
  if (fh > th) fh = th, fw = th * ax / ay;
  const int l = to.left + int((tw - fw) / 2), t = to.top + int((th - fh) / 2);
  return {l, t, l + int(fw), t + int(fh)};
}

class CVideoRenderer;

// What ties the display surfaces handed out to the renderer that fills them: the renderer
// clears it when it goes, so a surface kept longer reads nothing.
struct SurfaceLink {
  // Held for the whole of a surface's call into the renderer, so the renderer's destructor waits
  // for a running copy before it goes on. It is taken before the renderer's own m_, and that order
  // has to be kept.
  std::mutex m;
  CVideoRenderer* renderer = nullptr;
};

// One display surface of an overlay mixer (0 primary, 1 overlay). A read lock copies the
// renderer's current picture, so the bytes stay put while the stream goes on.
class CDisplaySurface final : public IVideoSurface {
 public:
  // The link is shared, not the renderer: a display surface adds no reference to the renderer and
  // does not keep it alive.
  CDisplaySurface(std::shared_ptr<SurfaceLink> link, DWORD which) : link_(std::move(link)), which_(which) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IVideoSurface) {
      *ppv = static_cast<IVideoSurface*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is taken into a local because refs_ no longer exists once the object has deleted
    // itself.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetSurfaceDesc(VIDEO_SURFACE_DESC* desc) override;
  HRESULT LockRead(VIDEO_SURFACE_DESC* desc, const BYTE** bits, size_t* bytes) override;
  // Ends the read lock but leaves copy_ in place, so its memory is used again by the next
  // LockRead. That call overwrites the bytes handed out before.
  HRESULT Unlock() override {
    std::lock_guard<std::mutex> g(m_);
    if (!locked_) return E_FAIL;
    locked_ = false;
    return S_OK;
  }

 private:
  // Starts at 1, the reference EnumSurfaces hands to its caller, so no AddRef follows the
  // construction.
  std::atomic<ULONG> refs_{1};
  std::shared_ptr<SurfaceLink> link_;
  const DWORD which_;
  std::mutex m_;
  bool locked_ = false;
  // The bytes a reader sees between LockRead and Unlock. Owned by this surface, so a new picture
  // in the renderer does not touch them.
  std::vector<uint8_t> copy_;
};

// The three modes the accelerator pins list in GetVideoAcceleratorGUIDs. The renderer also uses
// this test to tell an accelerated connection from one that brings pixels in its samples.
bool IsDxvaMode(const GUID& g) { return g == DXVA_ModeMPEG2_A || g == DXVA_ModeMPEG2_C || g == DXVA_ModeH264_E; }

// The picture size of a decoder's accelerator type (VIDEOINFOHEADER2, biCompression 'DXVA').
bool ParseDxvaFormat(const AM_MEDIA_TYPE& mt, Format* f) {
  if (mt.majortype != MEDIATYPE_Video || !IsDxvaMode(mt.subtype) || mt.formattype != FORMAT_VideoInfo2 || !mt.pbFormat ||
      mt.cbFormat < sizeof(VIDEOINFOHEADER2))
    return false;
  VIDEOINFOHEADER2 vih;
  std::memcpy(&vih, mt.pbFormat, sizeof vih);
  const LONG w = vih.bmiHeader.biWidth, h = std::abs(vih.bmiHeader.biHeight);
  if (!vantra::dxva::Surface::valid_size(int(w), int(h))) return false;
  Format out;
  // The layout here is nominal: the real surface format is agreed later in CompleteConnect and may
  // be YUY2. SurfacePicture uses only the width and height of this geometry.
  out.geo = picture::Geometry{picture::Layout::NV12, int(w), int(h), size_t(w), false};
  out.width = w;
  out.height = h;
  out.subtype = mt.subtype;
  out.avgTimePerFrame = vih.AvgTimePerFrame;
  out.aspectX = vih.dwPictAspectRatioX;
  out.aspectY = vih.dwPictAspectRatioY;
  *f = out;
  return true;
}

// The old renderer's input pin: also the video accelerator a DXVA decoder decodes into.
class CAccelInputPin : public CRendererInputPin, public IAMVideoAccelerator, public IAcceleratorEngine {
 public:
  CAccelInputPin(CVideoRenderer* r, HRESULT* phr, LPCWSTR name);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IAMVideoAccelerator) return GetInterface(static_cast<IAMVideoAccelerator*>(this), ppv);
    if (riid == IID_IAcceleratorEngine) return GetInterface(static_cast<IAcceleratorEngine*>(this), ppv);
    return CRendererInputPin::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT GetVideoAcceleratorGUIDs(DWORD* count, GUID* guids) override;
  HRESULT GetUncompFormatsSupported(const GUID* mode, DWORD* count, DDPIXELFORMAT* formats) override;
  HRESULT GetInternalMemInfo(const GUID*, const AMVAUncompDataInfo*, AMVAInternalMemInfo* info) override {
    if (!info) return E_POINTER;
    info->dwScratchMemAlloc = 0;
    return S_OK;
  }
  HRESULT GetCompBufferInfo(const GUID* mode, const AMVAUncompDataInfo* data, DWORD* count, AMVACompBufferInfo* info) override;
  HRESULT GetInternalCompBufferInfo(DWORD* count, AMVACompBufferInfo*) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT BeginFrame(const AMVABeginFrameInfo* info) override;
  HRESULT EndFrame(const AMVAEndFrameInfo* info) override;
  HRESULT GetBuffer(DWORD type, DWORD index, BOOL readOnly, void** buffer, LONG* stride) override;
  HRESULT ReleaseBuffer(DWORD type, DWORD index) override;
  HRESULT Execute(DWORD function, void* in, DWORD inSize, void* out, DWORD outSize, DWORD count,
                  const AMVABUFFERINFO* buffers) override;
  HRESULT QueryRenderStatus(DWORD type, DWORD index, DWORD flags) override;
  HRESULT DisplayFrame(DWORD surface, IMediaSample* sample) override;
  HRESULT GetEngine(vantra::dxva::Accelerator** engine) override;

 private:
  // Plain pointer back to the renderer that created the pin in GetPin. Every accelerator call
  // fetches the Accelerator through it afresh, because a new format or a disconnect may replace or
  // drop it.
  CVideoRenderer* r_;
};

// The overlay mixers' input pin: aspect mode, colour key and colour controls; like the old
// renderer's pin, the accelerator the DXVA decoders decode into (the mixer hands the surfaces
// on to the old renderer, which this renderer stands for).
class CMixerInputPin final : public CAccelInputPin, public IMixerPinConfig2 {
 public:
  CMixerInputPin(CVideoRenderer* r, HRESULT* phr, LPCWSTR name);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IMixerPinConfig) return GetInterface(static_cast<IMixerPinConfig*>(this), ppv);
    if (riid == IID_IMixerPinConfig2) return GetInterface(static_cast<IMixerPinConfig2*>(this), ppv);
    return CAccelInputPin::NonDelegatingQueryInterface(riid, ppv);
  }
  // Position, z-order, blending and transparency are accepted and ignored, since one stream fills
  // the whole output. The matching getters give fixed answers: the full 0..10000 area, order 0,
  // blending 255, not transparent.
  HRESULT SetRelativePosition(DWORD, DWORD, DWORD, DWORD) override { return S_OK; }
  HRESULT GetRelativePosition(DWORD* l, DWORD* t, DWORD* r, DWORD* b) override {
    if (!l || !t || !r || !b) return E_POINTER;
    *l = 0, *t = 0, *r = 10000, *b = 10000;
    return S_OK;
  }
  HRESULT SetZOrder(DWORD) override { return S_OK; }
  HRESULT GetZOrder(DWORD* z) override { return z ? (*z = 0, S_OK) : E_POINTER; }
  HRESULT SetColorKey(void* key) override;
  HRESULT GetColorKey(void* key, DWORD* color) override;
  HRESULT SetBlendingParameter(DWORD) override { return S_OK; }
  HRESULT GetBlendingParameter(DWORD* p) override { return p ? (*p = 255, S_OK) : E_POINTER; }
  HRESULT SetAspectRatioMode(LONG mode) override;
  HRESULT GetAspectRatioMode(LONG* mode) override;
  HRESULT SetStreamTransparent(BOOL) override { return S_OK; }
  HRESULT GetStreamTransparent(BOOL* t) override { return t ? (*t = FALSE, S_OK) : E_POINTER; }
  HRESULT SetOverlaySurfaceColorControls(DDCOLORCONTROL* c) override;
  HRESULT GetOverlaySurfaceColorControls(DDCOLORCONTROL* c) override;

 private:
  // A second copy of the pointer, because the one in CAccelInputPin is private to that class.
  CVideoRenderer* r_;
};

// The VMR-9's input pin: the accelerator pin with the VMR-9's stream control, by which decoders
// know the renderer.
class CVmr9InputPin final : public CAccelInputPin, public IVMRVideoStreamControl9 {
 public:
  CVmr9InputPin(CVideoRenderer* r, HRESULT* phr, LPCWSTR name) : CAccelInputPin(r, phr, name) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IVMRVideoStreamControl9) return GetInterface(static_cast<IVMRVideoStreamControl9*>(this), ppv);
    return CAccelInputPin::NonDelegatingQueryInterface(riid, ppv);
  }
  // The state is only stored and read back; pictures are shown whether the stream is marked active
  // or not.
  HRESULT SetStreamActiveState(BOOL active) override {
    active_ = active ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT GetStreamActiveState(BOOL* active) override { return active ? (*active = active_.load(), S_OK) : E_POINTER; }

 private:
  std::atomic<BOOL> active_{TRUE};
};

class CVideoRenderer final : public CBaseRenderer,
                             public IBasicVideo2,
                             public IVideoWindow,
                             public IVMRAspectRatioControl,
                             public IMFVideoDisplayControl,
                             public IMFGetService,
                             public IDirectXVideoDecoderService,
                             public IDirectXVideoMemoryConfiguration,
                             public IMFVideoMixerBitmap,
                             public IVMRMixerBitmap9,
                             public IVideoSurfaceSource,
                             public SoftwareVideo {
 public:
  CVideoRenderer(const Kind& kind, IUnknown* outer) : CBaseRenderer(*kind.clsid, "Video renderer", outer, nullptr), kind_(kind) {
    // From here on display surfaces may reach the renderer through the link; the destructor cuts
    // it again before anything else is taken down.
    link_->renderer = this;
  }
  // The link is cleared first, under its own lock, so no display surface can start or still be
  // inside CopySurface while the window and the members go away.
  ~CVideoRenderer() override {
    {
      std::lock_guard<std::mutex> g(link_->m);
      link_->renderer = nullptr;
    }
    DropWindow();
    SysFreeString(caption_);
  }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // The class implements the interfaces of all the renderer families but admits only to those of
    // its own kind, so a host that tells renderers apart by QueryInterface sees the right one. A
    // new family interface needs its kind test here.
    if (riid == IID_IBasicVideo) return GetInterface(static_cast<IBasicVideo*>(this), ppv);
    if (riid == IID_IBasicVideo2) return GetInterface(static_cast<IBasicVideo2*>(this), ppv);
    if (riid == IID_IVideoWindow) return GetInterface(static_cast<IVideoWindow*>(this), ppv);
    if (riid == IID_IVMRAspectRatioControl && kind_.controls == Kind::Vmr)
      return GetInterface(static_cast<IVMRAspectRatioControl*>(this), ppv);
    if (kind_.controls == Kind::Vmr) {
      if (riid == IID_IVMRMixerBitmap9) return GetInterface(static_cast<IVMRMixerBitmap9*>(this), ppv);
      if (riid == IID_IVMRMixerBitmap)
        return GetInterface(static_cast<IVMRMixerBitmap*>(static_cast<IVMRMixerBitmap9*>(this)), ppv);
    }
    if (kind_.controls == Kind::Mixer && riid == IID_IVideoSurfaceSource)
      return GetInterface(static_cast<IVideoSurfaceSource*>(this), ppv);
    if (kind_.controls == Kind::Evr) {
      if (riid == IID_IMFVideoDisplayControl) return GetInterface(static_cast<IMFVideoDisplayControl*>(this), ppv);
      if (riid == IID_IMFGetService) return GetInterface(static_cast<IMFGetService*>(this), ppv);
    }
    return CBaseRenderer::NonDelegatingQueryInterface(riid, ppv);
  }
  LPCWSTR GetPinName() override { return kind_.pin; }
  CBasePin* GetPin(int n) override {
    // Every input but the enhanced renderer's (which serves its decoders by service) carries the
    // accelerator.
    if (kind_.controls == Kind::Evr) return CBaseRenderer::GetPin(n);
    // The pin is made on the first request and then kept, under the interface lock so that two
    // callers cannot both create it. If allocation fails the result is null, and the next call
    // tries again.
    CAutoLock l(&m_InterfaceLock);
    if (n != 0) return nullptr;
    if (!m_pInputPin) {
      HRESULT hr = S_OK;
      if (kind_.controls == Kind::Mixer)
        m_pInputPin = new (std::nothrow) CMixerInputPin(this, &hr, GetPinName());
      else if (*kind_.clsid == CLSID_VideoMixingRenderer9)
        m_pInputPin = new (std::nothrow) CVmr9InputPin(this, &hr, GetPinName());
      else
        m_pInputPin = new (std::nothrow) CAccelInputPin(this, &hr, GetPinName());
    }
    return m_pInputPin;
  }

  HRESULT CheckMediaType(const CMediaType* pmt) override {
    Format f;
    // Accelerator types are tried first, as ParseFormat has no picture layout to read from them.
    // The enhanced renderer refuses them on its pin because its decoders go through GetService
    // instead.
    if (pmt && kind_.controls != Kind::Evr && ParseDxvaFormat(*pmt, &f)) return S_OK;
    return pmt && ParseFormat(*pmt, &f) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT SetMediaType(const CMediaType* pmt) override {
    std::lock_guard<std::mutex> g(m_);
    // Each parser writes fmt_ only on success, so a type neither of them takes leaves the former
    // format in force.
    if (!ParseDxvaFormat(*pmt, &fmt_)) {
      ParseFormat(*pmt, &fmt_);
    } else if (accel_) {
      // A decoder's new picture size while connected: surfaces of that size, the same count and
      // format; the decoder locks its configuration again.
      auto settings = accel_->settings();
      // Surfaces are rounded up to multiples of 16 across and 32 down, as in CompleteConnect:
      // 1920x1080 becomes 1920x1088. A size change inside the same rounded size therefore keeps
      // the accelerator and its surfaces.
      const int w = (int(fmt_.width) + 15) / 16 * 16, h = (int(fmt_.height) + 31) / 32 * 32;
      if (settings.width != w || settings.height != h) {
        settings.width = w;
        settings.height = h;
        accel_ = std::make_unique<vantra::dxva::Accelerator>(settings);
        // The index belonged to the surfaces just thrown away, and none of the new ones has been
        // shown yet.
        shownSurface_ = -1;
      }
    }
    // The source and destination rectangles are in pixels of the old picture, so they go back to
    // the whole of the new one.
    ResetRects();
    return S_OK;
  }

  // A decoder connecting with an accelerator mode: the notify handshake on its output pin, then
  // the accelerator with the surfaces agreed.
  HRESULT CompleteConnect(IPin* pin) override {
    Format f;
    {
      // The format is copied so that the calls into the decoder below run without m_, which the
      // decoder could otherwise need through the pin's accelerator methods.
      std::lock_guard<std::mutex> g(m_);
      f = fmt_;
    }
    if (!IsDxvaMode(f.subtype)) return CBaseRenderer::CompleteConnect(pin);
    IAMVideoAcceleratorNotify* notify = nullptr;
    if (!pin || FAILED(pin->QueryInterface(IID_IAMVideoAcceleratorNotify, reinterpret_cast<void**>(&notify))) || !notify)
      return E_NOINTERFACE;
    AMVAUncompBufferInfo info{};
    HRESULT hr = notify->GetUncompSurfacesInfo(&f.subtype, &info);
    DWORD count = 0;
    vantra::dxva::AcceleratorSettings settings;
    if (SUCCEEDED(hr)) {
      // Takes as many surfaces as the decoder allows, up to 16 and at least one. A minimum of 4
      // and a maximum of 20 gives 16; 4 and 8 gives 8.
      count = std::clamp<DWORD>(info.dwMaxNumSurfaces, std::max<DWORD>(info.dwMinNumSurfaces, 1), 16);
      settings.format = info.ddUncompPixelFormat.dwFourCC == vantra::dxva::kFourccYuy2 ? vantra::dxva::SurfaceFormat::YUY2
                                                                                      : vantra::dxva::SurfaceFormat::NV12;
      // The decoder is told the count before its connect data is asked for, and a refusal ends the
      // handshake.
      hr = notify->SetUncompSurfacesInfo(count);
    }
    if (SUCCEEDED(hr)) {
      DWORD size = 0;
      void* data = nullptr;
      hr = notify->GetCreateVideoAcceleratorData(&f.subtype, &size, &data);
      // The block has to be at least a DXVA_ConnectMode and has to begin with the GUID of the mode
      // being connected, so a decoder that answers for another mode is turned away.
      if (SUCCEEDED(hr) && (size < sizeof(DXVA_ConnectMode) || !data ||
                            std::memcmp(data, &f.subtype, sizeof(GUID)) != 0))
        hr = E_INVALIDARG;
      // The decoder allocated the block, so it is freed here whether or not it was accepted;
      // CoTaskMemFree does nothing with a null pointer.
      CoTaskMemFree(data);
    }
    notify->Release();
    if (FAILED(hr)) return hr;
    // Rounded up to whole blocks of 16 by 32, so 720x576 stays as it is while 1080 rows become
    // 1088. SurfacePicture cuts the extra columns and rows off again.
    settings.width = (int(f.width) + 15) / 16 * 16;
    settings.height = (int(f.height) + 31) / 32 * 32;
    settings.surfaces = int(count);
    if (f.subtype == DXVA_ModeH264_E) {
      settings.codec = vantra::dxva::AcceleratorCodec::H264;
      settings.control_bytes = 16 * 1024;  // 1,638 short slice entries
      settings.residual_bytes = 4 << 20;   // one picture's slices
    }
    std::lock_guard<std::mutex> g(m_);
    // The worker setting is read when the accelerator is made, so SetAcceleratorWorker has to be
    // called before the connection to have an effect on it.
    settings.worker = accelWorker_;
    accel_ = std::make_unique<vantra::dxva::Accelerator>(settings);
    shownSurface_ = -1;
    return CBaseRenderer::CompleteConnect(pin);
  }
  HRESULT BreakConnect() override {
    {
      std::lock_guard<std::mutex> g(m_);
      accel_.reset();
      shownSurface_ = -1;
      // The last kept picture is converted before raw_ is emptied, so GetCurrentImage and
      // CurrentFrame still have it after the disconnect. SettleFrame also gives a held sample back
      // to its allocator.
      SettleFrame();
      raw_.clear();
    }
    return CBaseRenderer::BreakConnect();
  }
  // The lock covers only the fetch. The renderer keeps ownership, and the pointer is good until
  // BreakConnect drops the accelerator or SetMediaType or CompleteConnect replaces it. Null means
  // that no accelerator mode is connected.
  vantra::dxva::Accelerator* Accel() {
    std::lock_guard<std::mutex> g(m_);
    return accel_.get();
  }
  HRESULT ShowSurface(DWORD surface, IMediaSample* sample) {
    {
      std::lock_guard<std::mutex> g(m_);
      if (!accel_ || surface >= accel_->surfaces().size()) return E_INVALIDARG;
      // The sample carries only timing, so the surface index travels beside it in pending_.
      // ShowSample picks it up when Receive brings the sample to it.
      pending_ = int(surface);
    }
    // Called without m_, because the path through Receive ends in ShowSample, which takes that
    // lock itself.
    HRESULT hr = m_pInputPin ? static_cast<CRendererInputPin*>(m_pInputPin)->Receive(sample) : E_UNEXPECTED;
    std::lock_guard<std::mutex> g(m_);
    // Back to none once the sample is done, whatever came of it, so a later sample that does not
    // come from DisplayFrame cannot show this surface again.
    pending_ = -1;
    return hr;
  }

  // The first sample taken while paused is shown at once as the paused picture (after a
  // paused seek's flush too): it stays the current image until the graph runs, and is not
  // shown a second time when it does.
  void OnReceiveFirstSample(IMediaSample* s) override {
    // Shown before its address is noted; DoRenderSample then recognises the same sample by that
    // address and skips it once.
    ShowSample(s);
    std::lock_guard<std::mutex> g(m_);
    pausedShown_ = s;
  }
  HRESULT DoRenderSample(IMediaSample* s) override {
    {
      std::lock_guard<std::mutex> g(m_);
      const bool shown = s == pausedShown_;
      // Cleared at the first rendered sample, match or not. Sample objects are used again by their
      // allocator, so a remembered address must not hide a later picture.
      pausedShown_ = nullptr;
      if (shown) return S_OK;
    }
    return ShowSample(s);
  }
  // From a stop or the start of a flush no sample is kept (upstream wants its buffers back);
  // the end of a flush lets a live graph keep them again.
  HRESULT BeginFlush() override {
    ForgetPausedPicture();
    // Set before the base class starts to flush, so a picture still coming in is copied and not
    // kept as a sample.
    SetLocked(holdFlushing_, true);
    const HRESULT hr = CBaseRenderer::BeginFlush();
    KeepHeldPicture();  // after a picture still on its way in
    return hr;
  }
  HRESULT EndFlush() override {
    SetLocked(holdFlushing_, false);
    return CBaseRenderer::EndFlush();
  }
  HRESULT Stop() override {
    ForgetPausedPicture();
    // Turned off before the base class stops, so no new sample is kept while upstream collects its
    // buffers. KeepHeldPicture afterwards gives back the one that may already be held.
    SetLocked(holdSamples_, false);
    const HRESULT hr = CBaseRenderer::Stop();
    KeepHeldPicture();
    return hr;
  }
  // Pictures may be kept as the samples they came in only in a graph without a reference
  // clock (live preview: each picture shows as it arrives, so upstream never fills ahead of
  // the renderer and needs no buffer back before the next picture).
  HRESULT Pause() override {
    CAutoLock l(&m_InterfaceLock);
    // Decided before the base class pauses, so that the first sample to arrive already finds the
    // right setting. With a reference clock set, every picture is copied instead.
    SetLocked(holdSamples_, m_pClock == nullptr);
    return CBaseRenderer::Pause();
  }
  void SetLocked(bool& flag, bool value) {
    std::lock_guard<std::mutex> g(m_);
    flag = value;
  }
  // A sample may be kept when its pool has buffers to spare beside it.
  static bool PoolSpares(IMediaSample* s) {
    ComPtr<IMediaSamplePool> pool;
    ALLOCATOR_PROPERTIES props{};
    // A sample without the pool interface, or whose pool gives no properties, counts as having
    // nothing to spare and is copied.
    return s->QueryInterface(iid_of<IMediaSamplePool>, pool.put_void()) == S_OK && pool &&
           SUCCEEDED(pool->GetPoolProperties(&props)) && props.cBuffers >= kHoldFromBuffers;
  }
  // The kept sample goes back to its allocator, its picture copied (flush, stop: upstream may
  // want every buffer back, and the allocator may be decommitted).
  void KeepHeldPicture() {
    std::lock_guard<std::mutex> g(m_);
    if (!held_) return;
    BYTE* p = nullptr;
    held_->GetPointer(&p);
    // The length comes from the geometry saved with the sample, and ShowSample took the sample
    // only after checking that it holds at least that many bytes. frameBehind_ stays set, so
    // SettleFrame later converts from raw_ instead.
    raw_.assign(p, p + picture::ImageBytes(rawGeo_));
    held_.reset();
  }
  // The held sample is dropped (flush, stop): the next one at that address is a new picture.
  void ForgetPausedPicture() {
    std::lock_guard<std::mutex> g(m_);
    pausedShown_ = nullptr;
  }

  HRESULT ShowSample(IMediaSample* s) {
    {
      std::unique_lock<std::mutex> g(m_);
      if (accel_ && IsDxvaMode(fmt_.subtype)) {
        // On an accelerated connection the sample's own bytes are not a picture. Without a surface
        // named by DisplayFrame there is nothing to show, and the sample is accepted without
        // effect.
        if (pending_ < 0) return S_OK;
        // Remembered apart from pending_, which is cleared after the call, so that CopySurface can
        // hand out this surface until the next one is shown.
        shownSurface_ = pending_;
        return RenderSurface(accel_->surfaces()[size_t(pending_)], s, g);
      }
    }
    AM_MEDIA_TYPE* changed = nullptr;
    // S_OK means the format changes with this very sample. The returned type belongs to the
    // caller, so it is freed as soon as it is parsed, before either outcome is acted on.
    if (s->GetMediaType(&changed) == S_OK && changed) {
      Format f;
      bool ok = ParseFormat(*changed, &f);
      DeleteMediaType(changed);
      if (!ok) return VFW_E_TYPE_NOT_ACCEPTED;
      bool resized;
      {
        std::lock_guard<std::mutex> g(m_);
        // Absolute heights are compared, since a mere change of row order does not change the size
        // of the picture.
        resized = f.width != fmt_.width || std::abs(f.height) != std::abs(fmt_.height);
        fmt_ = f;
        ResetRects();
      }
      // Sent after m_ is released. The size is packed into one value with the width in the low 16
      // bits and the height in the high 16: 720x576 gives (576 << 16) | 720 = 37749456.
      if (resized) NotifyEvent(EC_VIDEO_SIZE_CHANGED, LONG_PTR((f.width & 0xFFFF) | ((std::abs(f.height) & 0xFFFF) << 16)), 0);
    }
    BYTE* p = nullptr;
    if (FAILED(s->GetPointer(&p)) || !p) {
      // A decoder's render-target sample (enhanced renderer): the surface it stands for.
      IDxvaSurface* surface = SampleSurface(s);
      if (!surface) return S_OK;
      std::unique_lock<std::mutex> g(m_);
      // RenderSurface lets go of the lock while the tap runs, and the reference taken by
      // SampleSurface keeps the surface alive over that gap.
      const HRESULT hr = RenderSurface(*surface->GetSurface(), s, g);
      // Unlocked before the reference is dropped, so that whatever the release sets off does not
      // run under m_.
      g.unlock();
      surface->Release();
      return hr;
    }
    // A negative length is treated as 0, so it fails the size test below instead of turning into a
    // huge unsigned number.
    const size_t size = size_t(std::max<LONG>(s->GetActualDataLength(), 0));
    PictureTap tap;
    Format f;
    {
      std::lock_guard<std::mutex> g(m_);
      // Both are copied so the tap can run without the lock, and it is given the format this
      // sample was measured against.
      tap = tap_;
      f = fmt_;
    }
    if (size < picture::ImageBytes(f.geo)) return S_OK;  // short picture: keep the last
    if (tap) {
      REFERENCE_TIME t0 = -1, t1 = -1;
      // A start time of -1 tells the tap that the sample has no time stamp.
      if (FAILED(s->GetTime(&t0, &t1))) t0 = -1;
      tap(RawPicture{f.subtype, f.geo.width, f.geo.height, f.geo.pitch, p, size, t0});
    }
    // Asked before m_ is taken, as it calls into the sample and its allocator.
    const bool spares = PoolSpares(s);
    std::lock_guard<std::mutex> g(m_);
    ++frames_;
    // With no window to draw into, the BGRA frame is made only when something reads it (a
    // snapshot, a test, a window made later): the picture is kept as it came in until then.
    // With a window it is converted and drawn at once.
    const bool deferred = convert_ && !window_;
    if (!convert_) SettleFrame();  // the picture still to convert is about to be overwritten
    if (deferred && kind_.controls != Kind::Mixer && holdSamples_ && !holdFlushing_ && spares) {
      // Kept as the sample itself, not a copy: reading a frame that another processor (the
      // capture's device) has just written costs more than anything else the preview does,
      // and it is seldom converted. The sample before it goes back to its allocator.
      held_ = s;
      rawGeo_ = f.geo;  // the picture the sample was checked to hold
      rawAdjust_ = adjust_;
      frameBehind_ = true;
      return S_OK;
    }
    // The new picture replaces whatever was held, and the sample goes back to its allocator. For a
    // deferred picture this also makes SettleFrame read raw_, since it prefers a held sample.
    held_.reset();
    if (kind_.controls == Kind::Mixer || deferred) {
      raw_.resize(picture::ImageBytes(fmt_.geo));
      if (kind_.controls == Kind::Mixer) {
        // The overlay mixers' overlay surface, read only when asked for: the copy streams
        // past the caches.
        vantra::StreamCopyRow(raw_.data(), p, raw_.size());
        vantra::StreamCopyDone();
      } else {
        // Held for a conversion that seldom comes, but written again with every picture: the
        // buffer stays in the caches, where streaming it out to memory each time cost the
        // capture more than the copy saves.
        std::memcpy(raw_.data(), p, raw_.size());
      }
      rawGeo_ = fmt_.geo;
    }
    frameBehind_ = deferred;
    if (deferred) {
      // The colour controls are saved with the picture, so a conversion done later gives the same
      // result as one done on arrival, even if the controls have been changed since.
      rawAdjust_ = adjust_;
      return S_OK;
    }
    if (!convert_) return S_OK;
    picture::ToBgra(fmt_.geo, p, size, adjust_, frame_);
    Draw();
    return S_OK;
  }
  // Brings the BGRA frame up to the last picture kept as it came in (lock held).
  void SettleFrame() {
    if (!frameBehind_) return;
    // Cleared up front, so each kept picture is converted at most once; with the flag clear the
    // call costs nothing, and readers may make it freely.
    frameBehind_ = false;
    if (held_) {
      BYTE* p = nullptr;
      held_->GetPointer(&p);
      picture::ToBgra(rawGeo_, p, picture::ImageBytes(rawGeo_), rawAdjust_, frame_);
      held_.reset();  // the frame has the picture now
      return;
    }
    picture::ToBgra(rawGeo_, raw_.data(), raw_.size(), rawAdjust_, frame_);
  }

  // SoftwareVideo
  void SetPictureTap(PictureTap tap) override {
    std::lock_guard<std::mutex> g(m_);
    tap_ = std::move(tap);
  }
  void SetConvert(bool on) override {
    std::lock_guard<std::mutex> g(m_);
    // Affects pictures from the next one on. A picture already kept is still converted by
    // SettleFrame when somebody reads the frame.
    convert_ = on;
  }
  void SetAcceleratorWorker(bool on) override {
    std::lock_guard<std::mutex> g(m_);
    accelWorker_ = on;
  }
  HWND VideoWindow() override {
    std::lock_guard<std::mutex> g(m_);
    return window_;
  }

  // Aspect modes (VMR, overlay mixer, EVR).
  HRESULT GetAspectRatioMode(DWORD* mode) override {
    if (!mode) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    *mode = aspect_;
    return S_OK;
  }
  HRESULT SetAspectRatioMode(DWORD mode) override {
    // The enhanced renderer accepts and returns any value, but only kAspectKeep makes Draw keep
    // the shape; every other mode stretches.
    if (mode > kAspectKeep && kind_.controls != Kind::Evr) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(m_);
    aspect_ = mode;
    Draw();
    return S_OK;
  }
  HRESULT SetColorKey(const COLORKEY* key) {
    if (!key) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    // Only the low end of the key range is stored, so a key is a single colour, and GetColorKey
    // reports it as both ends. Draw uses it to tell which window pixels let the video through.
    colorKey_ = key->LowColorValue;
    return S_OK;
  }
  HRESULT GetColorKey(COLORKEY* key, DWORD* color) {
    std::lock_guard<std::mutex> g(m_);
    if (key) *key = COLORKEY{2, 0, colorKey_, colorKey_};
    if (color) *color = colorKey_;
    return S_OK;
  }
  HRESULT SetColorControls(const DDCOLORCONTROL* c) {
    if (!c) return E_POINTER;
    if (c->dwSize != sizeof(DDCOLORCONTROL)) return E_INVALIDARG;
    // Only the controls named in dwFlags change, each limited to the range ColorAdjust documents:
    // a hue of 200 is stored as 180. Nothing is converted again here, so the new values show from
    // the next picture.
    std::lock_guard<std::mutex> g(m_);
    if (c->dwFlags & DDCOLOR_BRIGHTNESS) adjust_.brightness = std::clamp<LONG>(c->lBrightness, 0, 10000);
    if (c->dwFlags & DDCOLOR_CONTRAST) adjust_.contrast = std::clamp<LONG>(c->lContrast, 0, 20000);
    if (c->dwFlags & DDCOLOR_HUE) adjust_.hue = std::clamp<LONG>(c->lHue, -180, 180);
    if (c->dwFlags & DDCOLOR_SATURATION) adjust_.saturation = std::clamp<LONG>(c->lSaturation, 0, 20000);
    return S_OK;
  }
  HRESULT GetColorControls(DDCOLORCONTROL* c) {
    if (!c) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    *c = DDCOLORCONTROL{sizeof(DDCOLORCONTROL), DDCOLOR_BRIGHTNESS | DDCOLOR_CONTRAST | DDCOLOR_HUE | DDCOLOR_SATURATION,
                        adjust_.brightness, adjust_.contrast, adjust_.hue, adjust_.saturation, 0, 1, 1, 0};
    return S_OK;
  }

  // IMFGetService / IMFVideoDisplayControl
  HRESULT GetService(REFGUID service, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The decoder and mixer services exist only for the enhanced renderer. The render service
    // answers for every kind, through the ordinary interface query with its own tests by kind.
    if (service == MR_VIDEO_ACCELERATION_SERVICE && kind_.controls == Kind::Evr) {
      if (riid == IID_IDirectXVideoDecoderService)
        return GetInterface(static_cast<IDirectXVideoDecoderService*>(this), ppv);
      if (riid == IID_IDirectXVideoMemoryConfiguration)
        return GetInterface(static_cast<IDirectXVideoMemoryConfiguration*>(this), ppv);
      return E_NOINTERFACE;
    }
    if (service == MR_VIDEO_MIXER_SERVICE && kind_.controls == Kind::Evr) {
      if (riid == IID_IMFVideoMixerBitmap) return GetInterface(static_cast<IMFVideoMixerBitmap*>(this), ppv);
      return E_NOINTERFACE;
    }
    if (service != MR_VIDEO_RENDER_SERVICE) return E_NOINTERFACE;
    return NonDelegatingQueryInterface(riid, ppv);
  }
  // The decoder service and surface types of the enhanced renderer.
  std::shared_ptr<vantra::dxva::DecoderService> Service() override {
    std::lock_guard<std::mutex> g(m_);
    // Made once and shared from then on, so every caller gets the same decoder service. The worker
    // setting is the one in force at that first call.
    if (!service_) {
      vantra::dxva::AcceleratorSettings settings;
      settings.worker = accelWorker_;
      service_ = std::make_shared<vantra::dxva::DecoderService>(settings);
    }
    return service_;
  }
  HRESULT GetAvailableSurfaceTypeByIndex(DWORD index, DWORD* type) override {
    if (!type) return E_POINTER;
    if (index != 0) return E_INVALIDARG;
    *type = DXVA2_SurfaceType_DecoderRenderTarget;
    return S_OK;
  }
  HRESULT SetSurfaceType(DWORD type) override {
    return type == DXVA2_SurfaceType_DecoderRenderTarget ? S_OK : E_INVALIDARG;
  }
  HRESULT GetNativeVideoSize(SIZE* video, SIZE* aspect) override {
    std::lock_guard<std::mutex> g(m_);
    if (video) *video = SIZE{fmt_.width, std::abs(fmt_.height)};
    // The format's own ratio when it has one, otherwise the picture size, so square pixels are
    // assumed.
    if (aspect) *aspect = fmt_.aspectX ? SIZE{LONG(fmt_.aspectX), LONG(fmt_.aspectY)} : SIZE{fmt_.width, std::abs(fmt_.height)};
    return S_OK;
  }
  HRESULT GetIdealVideoSize(SIZE* min, SIZE* max) override {
    std::lock_guard<std::mutex> g(m_);
    if (min) *min = SIZE{1, 1};
    if (max) *max = SIZE{16384, 16384};
    return S_OK;
  }
  HRESULT SetVideoPosition(const MFVideoNormalizedRect* source, const RECT* dest) override {
    if (!source && !dest) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    if (source) {
      // Written as the negation of what is valid, so that a NaN coordinate, for which every
      // comparison is false, is refused as well.
      if (!(source->left >= 0 && source->top >= 0 && source->right <= 1 && source->bottom <= 1 &&
            source->left < source->right && source->top < source->bottom))
        return E_INVALIDARG;
      normalized_ = *source;
      if (Connected()) {
        const double w = fmt_.width, h = std::abs(fmt_.height);
        // Fractions become pixels of the current picture: {0.25, 0, 0.75, 1} on 720x576 gives
        // {180, 0, 540, 576}. Before a format is known only the fractions are stored.
        src_ = {LONG(source->left * w), LONG(source->top * h), LONG(source->right * w), LONG(source->bottom * h)};
      }
    }
    if (dest) {
      if (dest->right < dest->left || dest->bottom < dest->top) return E_INVALIDARG;
      dst_ = *dest;
    }
    Draw();
    return S_OK;
  }
  HRESULT GetVideoPosition(MFVideoNormalizedRect* source, RECT* dest) override {
    if (!source || !dest) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    *source = normalized_;
    *dest = dst_;
    return S_OK;
  }
  HRESULT SetVideoWindow(HWND window) override { return put_Owner(OAHWND(window)); }
  HRESULT GetVideoWindow(HWND* window) override {
    if (!window) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    *window = HWND(owner_);
    return S_OK;
  }
  HRESULT RepaintVideo() override {
    std::lock_guard<std::mutex> g(m_);
    Draw();
    return S_OK;
  }
  // The last picture as a 32-bit bottom-up DIB in memory the caller frees with CoTaskMemFree.
  HRESULT GetCurrentImage(BITMAPINFOHEADER* header, BYTE** dib, DWORD* size, LONGLONG* time) override {
    if (!header || !dib || !size) return E_POINTER;
    *dib = nullptr;
    *size = 0;
    // The caller has to fill in biSize before the call; the rest of the header is only written.
    if (header->biSize < sizeof(BITMAPINFOHEADER)) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(m_);
    SettleFrame();
    if (frame_.empty()) return E_UNEXPECTED;
    const int w = frame_.width(), h = frame_.height();
    const size_t row = size_t(w) * 4, bytes = row * size_t(h);
    // The size is reported in a DWORD, so a picture it could not express is refused before
    // anything is allocated.
    if (bytes > 0xFFFFFFFFu) return E_OUTOFMEMORY;
    auto* out = static_cast<BYTE*>(CoTaskMemAlloc(bytes));
    if (!out) return E_OUTOFMEMORY;
    // frame_ is top-down and the DIB bottom-up, so the rows are turned over: of three rows, row 0
    // goes to row 2. Copying row by row also leaves out any padding in the surface's stride.
    for (int y = 0; y < h; ++y) std::memcpy(out + size_t(h - 1 - y) * row, frame_.row(y), row);
    BITMAPINFOHEADER bih{};
    bih.biSize = sizeof bih;
    bih.biWidth = w;
    bih.biHeight = h;
    bih.biPlanes = 1;
    bih.biBitCount = 32;
    bih.biCompression = BI_RGB;
    bih.biSizeImage = DWORD(bytes);
    *header = bih;
    *dib = out;
    *size = DWORD(bytes);
    if (time) *time = 0;
    return S_OK;
  }
  HRESULT SetBorderColor(DWORD color) override { return Put(border_, LONG(color)); }
  HRESULT GetBorderColor(DWORD* color) override {
    if (!color) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    *color = DWORD(border_);
    return S_OK;
  }
  HRESULT SetRenderingPrefs(DWORD prefs) override { return Put(prefs_, LONG(prefs)); }
  HRESULT GetRenderingPrefs(DWORD* prefs) override {
    if (!prefs) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    *prefs = DWORD(prefs_);
    return S_OK;
  }
  HRESULT SetFullscreen(BOOL) override { return E_NOTIMPL; }
  HRESULT GetFullscreen(BOOL* full) override { return full ? (*full = FALSE, S_OK) : E_POINTER; }

  // IMFVideoMixerBitmap (enhanced renderer)
  HRESULT SetAlphaBitmap(const MFVideoAlphaBitmap* b) override {
    if (!b) return E_POINTER;
    if (!b->bitmap || b->bitmap->empty()) return E_INVALIDARG;
    AlphaBitmap a;
    a.bitmap = *b->bitmap;
    // The parameters are checked against the new bitmap while it is still local, so a refused call
    // leaves the bitmap on show untouched.
    if (HRESULT hr = Apply(b->params, a); FAILED(hr)) return hr;
    return Show(std::move(a));
  }
  HRESULT ClearAlphaBitmap() override {
    std::lock_guard<std::mutex> g(m_);
    alpha_.reset();
    Draw();
    return S_OK;
  }
  HRESULT UpdateAlphaBitmapParameters(const MFVideoAlphaBitmapParams* p) override {
    if (!p) return E_POINTER;
    return UpdateShown(*p);
  }
  HRESULT GetAlphaBitmapParameters(MFVideoAlphaBitmapParams* p) override {
    if (!p) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    if (!alpha_) return E_UNEXPECTED;
    *p = MFVideoAlphaBitmapParams{alpha_->keyed ? MFVideoAlphaBitmap_SrcColorKey : 0u, alpha_->key, alpha_->src, alpha_->dest,
                                  alpha_->alpha, 0};
    return S_OK;
  }

  // IVMRMixerBitmap / IVMRMixerBitmap9 (mixing renderers)
  HRESULT SetAlphaBitmap(const VMRALPHABITMAP* b) override {
    if (!b) return E_POINTER;
    if (b->dwFlags & VMRBITMAP_DISABLE) return ClearAlphaBitmap();
    // Only a bitmap handed over by device context is taken, and it must not be empty. The disable
    // flag is tested first because such a call needs no bitmap at all.
    if (!(b->dwFlags & VMRBITMAP_HDC) || !b->bitmap || b->bitmap->empty()) return E_INVALIDARG;
    AlphaBitmap a;
    a.bitmap = *b->bitmap;
    if (HRESULT hr = Apply(*b, a); FAILED(hr)) return hr;
    return Show(std::move(a));
  }
  HRESULT UpdateAlphaBitmapParameters(const VMRALPHABITMAP* b) override {
    if (!b) return E_POINTER;
    if (b->dwFlags & VMRBITMAP_DISABLE) return ClearAlphaBitmap();
    return UpdateShown(*b);
  }
  HRESULT GetAlphaBitmapParameters(VMRALPHABITMAP* b) override {
    if (!b) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    if (!alpha_) return E_UNEXPECTED;
    *b = VMRALPHABITMAP{VMRBITMAP_HDC | VMRBITMAP_SRCRECT | (alpha_->keyed ? VMRBITMAP_SRCCOLORKEY : 0u), nullptr,
                        alpha_->src, alpha_->dest, alpha_->alpha, alpha_->key};
    return S_OK;
  }

  // IVideoSurfaceSource (overlay mixers)
  HRESULT EnumSurfaces(DWORD index, IVideoSurface** surface) override {
    if (!surface) return E_POINTER;
    *surface = nullptr;
    // Only indexes 0 and 1 exist; S_FALSE with a null surface tells an enumerating caller that it
    // has reached the end.
    if (index > 1) return S_FALSE;
    *surface = new (std::nothrow) CDisplaySurface(link_, index);
    return *surface ? S_OK : E_OUTOFMEMORY;
  }
  // The current picture of surface `which` into `out` with its description; false when there
  // is none.
  bool CopySurface(DWORD which, std::vector<uint8_t>& out, VIDEO_SURFACE_DESC& d) {
    std::lock_guard<std::mutex> g(m_);
    // The primary surface is the converted BGRA frame, so a picture still waiting is converted
    // first. With conversion switched off this is the last frame that was made.
    if (which == 0) {
      SettleFrame();
      if (frame_.empty()) return false;
      d = VIDEO_SURFACE_DESC{kSurfaceCapsPrimary, DWORD(frame_.width()), DWORD(frame_.height()), LONG(frame_.stride()), 0, 32};
      out.assign(frame_.bytes(), frame_.bytes() + frame_.stride() * size_t(frame_.height()));
      return true;
    }
    if (accel_ && IsDxvaMode(fmt_.subtype)) {
      // Until DisplayFrame has shown a surface there is no overlay picture. The index is also
      // checked against the present surface list before it is used.
      if (shownSurface_ < 0 || size_t(shownSurface_) >= accel_->surfaces().size()) return false;
      const auto& surface = accel_->surfaces()[size_t(shownSurface_)];
      const bool yuy2 = surface.format() == vantra::dxva::SurfaceFormat::YUY2;
      d = VIDEO_SURFACE_DESC{kSurfaceCapsOverlay, DWORD(surface.width()), DWORD(surface.height()), LONG(surface.pitch()),
                             yuy2 ? vantra::dxva::kFourccYuy2 : vantra::dxva::kFourccNv12, 0};
      out.assign(surface.bytes().begin(), surface.bytes().end());
      return true;
    }
    // raw_ may hold a deferred picture for other kinds too, but only the overlay mixers have an
    // overlay surface to offer.
    if (kind_.controls != Kind::Mixer || raw_.empty()) return false;
    DWORD fourcc = 0, bits = 0;
    switch (rawGeo_.layout) {
      case picture::Layout::YUY2: fourcc = make_fourcc('Y', 'U', 'Y', '2'); break;
      case picture::Layout::UYVY: fourcc = make_fourcc('U', 'Y', 'V', 'Y'); break;
      case picture::Layout::I420: fourcc = make_fourcc('I', 'Y', 'U', 'V'); break;
      case picture::Layout::YV12: fourcc = make_fourcc('Y', 'V', '1', '2'); break;
      case picture::Layout::NV12: fourcc = make_fourcc('N', 'V', '1', '2'); break;
      // RGB layouts have no four-character code: they leave it 0 and give their bit depth, while
      // the YUV layouts do the opposite.
      default: bits = DWORD(picture::BitsOf(rawGeo_.layout)); break;
    }
    d = VIDEO_SURFACE_DESC{kSurfaceCapsOverlay, DWORD(rawGeo_.width), DWORD(rawGeo_.height), LONG(rawGeo_.pitch), fourcc, bits};
    out = raw_;
    return true;
  }

  // OffscreenVideo
  vantra::gfx::Surface CurrentFrame() override {
    std::lock_guard<std::mutex> g(m_);
    SettleFrame();
    return frame_;
  }
  uint64_t FramesRendered() override {
    std::lock_guard<std::mutex> g(m_);
    return frames_;
  }

  // IBasicVideo
  HRESULT get_AvgTimePerFrame(REFTIME* p) override {
    if (!p) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    if (!Connected()) return VFW_E_NOT_CONNECTED;
    *p = double(fmt_.avgTimePerFrame) / 1e7;
    return S_OK;
  }
  HRESULT get_BitRate(LONG* p) override { return Get(p, [&] { return LONG(fmt_.bitRate); }); }
  HRESULT get_BitErrorRate(LONG* p) override { return Get(p, [&] { return LONG(fmt_.bitErrorRate); }); }
  HRESULT get_VideoWidth(LONG* p) override { return Get(p, [&] { return fmt_.width; }); }
  HRESULT get_VideoHeight(LONG* p) override { return Get(p, [&] { return std::abs(fmt_.height); }); }
  HRESULT put_SourceLeft(LONG v) override { return SetRect(src_, 0, v); }
  HRESULT get_SourceLeft(LONG* p) override { return Get(p, [&] { return src_.left; }); }
  HRESULT put_SourceWidth(LONG v) override { return SetRect(src_, 2, v); }
  HRESULT get_SourceWidth(LONG* p) override { return Get(p, [&] { return src_.right - src_.left; }); }
  HRESULT put_SourceTop(LONG v) override { return SetRect(src_, 1, v); }
  HRESULT get_SourceTop(LONG* p) override { return Get(p, [&] { return src_.top; }); }
  HRESULT put_SourceHeight(LONG v) override { return SetRect(src_, 3, v); }
  HRESULT get_SourceHeight(LONG* p) override { return Get(p, [&] { return src_.bottom - src_.top; }); }
  HRESULT put_DestinationLeft(LONG v) override { return SetRect(dst_, 0, v); }
  HRESULT get_DestinationLeft(LONG* p) override { return Get(p, [&] { return dst_.left; }); }
  HRESULT put_DestinationWidth(LONG v) override { return SetRect(dst_, 2, v); }
  HRESULT get_DestinationWidth(LONG* p) override { return Get(p, [&] { return dst_.right - dst_.left; }); }
  HRESULT put_DestinationTop(LONG v) override { return SetRect(dst_, 1, v); }
  HRESULT get_DestinationTop(LONG* p) override { return Get(p, [&] { return dst_.top; }); }
  HRESULT put_DestinationHeight(LONG v) override { return SetRect(dst_, 3, v); }
  HRESULT get_DestinationHeight(LONG* p) override { return Get(p, [&] { return dst_.bottom - dst_.top; }); }
  HRESULT SetSourcePosition(LONG l, LONG t, LONG w, LONG h) override { return SetAll(src_, l, t, w, h); }
  HRESULT GetSourcePosition(LONG* l, LONG* t, LONG* w, LONG* h) override { return GetAll(src_, l, t, w, h); }
  HRESULT SetDefaultSourcePosition() override { return Default(src_); }
  HRESULT SetDestinationPosition(LONG l, LONG t, LONG w, LONG h) override { return SetAll(dst_, l, t, w, h); }
  HRESULT GetDestinationPosition(LONG* l, LONG* t, LONG* w, LONG* h) override { return GetAll(dst_, l, t, w, h); }
  HRESULT SetDefaultDestinationPosition() override { return Default(dst_); }
  HRESULT GetVideoSize(LONG* w, LONG* h) override {
    if (!w || !h) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    if (!Connected()) return VFW_E_NOT_CONNECTED;
    *w = fmt_.width;
    *h = std::abs(fmt_.height);
    return S_OK;
  }
  HRESULT GetVideoPaletteEntries(LONG, LONG, LONG*, LONG*) override { return E_NOTIMPL; }  // no palettes
  // A packed bitmap: BITMAPINFOHEADER, then 32-bit bottom-up rows of the last frame.
  HRESULT GetCurrentImage(LONG* pBufferSize, LONG* pDIBImage) override {
    if (!pBufferSize) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    SettleFrame();
    if (frame_.empty()) return E_UNEXPECTED;
    const int w = frame_.width(), h = frame_.height();
    // The header plus four bytes a pixel: a 4x2 picture needs 40 + 32 = 72 bytes. A call with a
    // null image pointer only reports this size, so that the caller can allocate and call again.
    const size_t need = sizeof(BITMAPINFOHEADER) + size_t(w) * size_t(h) * 4;
    if (!pDIBImage) {
      *pBufferSize = LONG(need);
      return S_OK;
    }
    if (*pBufferSize < 0 || size_t(*pBufferSize) < need) return E_OUTOFMEMORY;
    BITMAPINFOHEADER bih{};
    bih.biSize = sizeof bih;
    bih.biWidth = w;
    bih.biHeight = h;
    bih.biPlanes = 1;
    bih.biBitCount = 32;
    bih.biCompression = BI_RGB;
    bih.biSizeImage = DWORD(size_t(w) * size_t(h) * 4);
    auto* out = reinterpret_cast<BYTE*>(pDIBImage);
    std::memcpy(out, &bih, sizeof bih);
    for (int y = 0; y < h; ++y)
      std::memcpy(out + sizeof bih + size_t(h - 1 - y) * size_t(w) * 4, frame_.row(y), size_t(w) * 4);
    *pBufferSize = LONG(need);
    return S_OK;
  }
  HRESULT IsUsingDefaultSource() override { return IsDefault(src_); }
  HRESULT IsUsingDefaultDestination() override { return IsDefault(dst_); }
  HRESULT GetPreferredAspectRatio(LONG* x, LONG* y) override {
    if (!x || !y) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    if (!Connected()) return VFW_E_NOT_CONNECTED;
    if (fmt_.aspectX && fmt_.aspectY) {
      *x = LONG(fmt_.aspectX);
      *y = LONG(fmt_.aspectY);
    } else {
      *x = fmt_.width;
      *y = std::abs(fmt_.height);
    }
    return S_OK;
  }

  // IVideoWindow: a window nobody sees; values are kept and read back.
  HRESULT put_Caption(BSTR s) override {
    std::lock_guard<std::mutex> g(m_);
    SysFreeString(caption_);
    // The string is copied, so the caller keeps its own. A null caption makes get_Caption return
    // the default title.
    caption_ = s ? SysAllocString(s) : nullptr;
    return S_OK;
  }
  HRESULT get_Caption(BSTR* p) override {
    if (!p) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    *p = SysAllocString(caption_ ? caption_ : u"ActiveMovie Window");
    return S_OK;
  }
  HRESULT put_WindowStyle(LONG v) override { return Put(style_, v); }
  HRESULT get_WindowStyle(LONG* p) override { return Get(p, [&] { return style_; }, false); }
  HRESULT put_WindowStyleEx(LONG v) override { return Put(styleEx_, v); }
  HRESULT get_WindowStyleEx(LONG* p) override { return Get(p, [&] { return styleEx_; }, false); }
  // Any non-zero value is stored as -1, the automation form of true, so it reads back as -1
  // whatever was passed in.
  HRESULT put_AutoShow(LONG v) override { return Put(autoShow_, v ? -1 : 0); }
  HRESULT get_AutoShow(LONG* p) override { return Get(p, [&] { return autoShow_; }, false); }
  HRESULT put_WindowState(LONG v) override { return Put(windowState_, v); }
  HRESULT get_WindowState(LONG* p) override { return Get(p, [&] { return windowState_; }, false); }
  HRESULT put_BackgroundPalette(LONG v) override { return Put(palette_, v); }
  HRESULT get_BackgroundPalette(LONG* p) override { return Get(p, [&] { return palette_; }, false); }
  HRESULT put_Visible(LONG v) override { return Put(visible_, v ? -1 : 0); }
  HRESULT get_Visible(LONG* p) override { return Get(p, [&] { return visible_; }, false); }
  HRESULT put_Left(LONG v) override { return Put(win_.left, v, true); }
  HRESULT get_Left(LONG* p) override { return Get(p, [&] { return win_.left; }, false); }
  // The window is stored as edges, so a width becomes a right edge measured from the present left
  // one. Negative widths are refused.
  HRESULT put_Width(LONG v) override { return v < 0 ? E_INVALIDARG : Put(win_.right, win_.left + v); }
  HRESULT get_Width(LONG* p) override { return Get(p, [&] { return win_.right - win_.left; }, false); }
  HRESULT put_Top(LONG v) override { return Put(win_.top, v, false, true); }
  HRESULT get_Top(LONG* p) override { return Get(p, [&] { return win_.top; }, false); }
  HRESULT put_Height(LONG v) override { return v < 0 ? E_INVALIDARG : Put(win_.bottom, win_.top + v); }
  HRESULT get_Height(LONG* p) override { return Get(p, [&] { return win_.bottom - win_.top; }, false); }
  // An owner window gets a child window the pictures are drawn into; no owner (or a handle
  // that is no window here), no window.
  HRESULT put_Owner(OAHWND v) override {
    std::lock_guard<std::mutex> g(m_);
    // Kept even when the handle is no window here, so get_Owner returns what was set although
    // drawing stays offscreen.
    owner_ = v;
    if (!v || !IsWindow(HWND(v))) {  // no window to draw in: offscreen
      DropWindowLocked();
      return S_OK;
    }
    // Made once and moved to a new parent when the owner changes, so giving another owner does not
    // make a second window.
    if (!window_) window_ = CreateWindow("VideoRenderer", "ActiveMovie Window", [](HWND h, UINT m, WPARAM w, LPARAM l) {
      return DefWindowProc(h, m, w, l);
    });
    if (!window_) return E_FAIL;
    SetParent(window_, HWND(v));
    SyncWindow();
    return S_OK;
  }
  HRESULT get_Owner(OAHWND* p) override {
    if (!p) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    *p = owner_;
    return S_OK;
  }
  HRESULT put_MessageDrain(OAHWND v) override {
    std::lock_guard<std::mutex> g(m_);
    drain_ = v;
    return S_OK;
  }
  HRESULT get_MessageDrain(OAHWND* p) override {
    if (!p) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    *p = drain_;
    return S_OK;
  }
  HRESULT get_BorderColor(LONG* p) override { return Get(p, [&] { return border_; }, false); }
  HRESULT put_BorderColor(LONG v) override { return Put(border_, v); }
  HRESULT get_FullScreenMode(LONG* p) override { return Get(p, [&] { return LONG(0); }, false); }
  HRESULT put_FullScreenMode(LONG) override { return E_NOTIMPL; }
  HRESULT SetWindowForeground(LONG) override { return S_OK; }
  HRESULT NotifyOwnerMessage(OAHWND, LONG, LONG_PTR, LONG_PTR) override { return S_OK; }
  HRESULT SetWindowPosition(LONG l, LONG t, LONG w, LONG h) override {
    if (w < 0 || h < 0) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(m_);
    win_ = {l, t, l + w, t + h};
    SyncWindow();
    return S_OK;
  }
  HRESULT GetWindowPosition(LONG* l, LONG* t, LONG* w, LONG* h) override {
    if (!l || !t || !w || !h) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    *l = win_.left;
    *t = win_.top;
    *w = win_.right - win_.left;
    *h = win_.bottom - win_.top;
    return S_OK;
  }
  HRESULT GetMinIdealImageSize(LONG* w, LONG* h) override { return GetVideoSize(w, h); }
  HRESULT GetMaxIdealImageSize(LONG* w, LONG* h) override { return GetVideoSize(w, h); }
  HRESULT GetRestorePosition(LONG* l, LONG* t, LONG* w, LONG* h) override { return GetWindowPosition(l, t, w, h); }
  HRESULT HideCursor(LONG v) override { return Put(cursorHidden_, v ? -1 : 0); }
  HRESULT IsCursorHidden(LONG* p) override { return Get(p, [&] { return cursorHidden_; }, false); }

 private:
  friend class CMixerInputPin;
  friend class CAccelInputPin;
  // The width starts at 0, and both format parsers store only positive ones or sizes the
  // accelerator accepts, so this turns true once a media type has been set.
  bool Connected() const { return fmt_.width > 0; }
  // Places and shows the child window as the stored values say (lock held).
  void SyncWindow() {
    if (!window_) return;
    // Posted to the window's thread when it is another's: the window may have been made on a
    // thread that takes no messages (a streaming thread waiting on this lock), and a sent
    // WM_SIZE would then hold the caller - the viewer's window thread - for ever.
    SetWindowPos(window_, nullptr, win_.left, win_.top, win_.right - win_.left, win_.bottom - win_.top,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOREDRAW | SWP_ASYNCWINDOWPOS);
    ShowWindow(window_, visible_ ? 5 : 0);
    Draw();
  }
  // Draws the last picture into the child window: the source rectangle onto the destination
  // rectangle (kept in shape when asked), the rest in the border colour (lock held).
  void Draw() {
    if (!window_) return;
    // A picture that came in while there was no window may still be unconverted, and this is where
    // a window made later gets it.
    SettleFrame();
    if (frame_.empty()) return;
    HDC dc = GetDC(window_);
    if (!dc) return;
    {
      vantra::gfx::DcSurface target(dc);
      if (target.valid()) {
        auto& out = target.surface();
        // Has to run before the fill below, which wipes out the window's present pixels and with
        // them what others have drawn there.
        KeepOthersDrawing(out);
        // The border colour is a COLORREF, which has red in the lowest byte, so the bytes are
        // taken apart in that order: 0x0000FF is red.
        out.fill(vantra::gfx::rgba(border_ & 0xFF, (border_ >> 8) & 0xFF, (border_ >> 16) & 0xFF));
        const vantra::gfx::Rect from{int(src_.left), int(src_.top), int(src_.right), int(src_.bottom)};
        // The default destination (the picture's own size) is the whole window.
        const RECT whole{0, 0, fmt_.width, std::abs(fmt_.height)};
        vantra::gfx::Rect to{int(dst_.left), int(dst_.top), int(dst_.right), int(dst_.bottom)};
        // For a 720x576 picture the default destination {0, 0, 720, 576} in a 1280x720 window
        // becomes {0, 0, 1280, 720}. An application that explicitly asks for exactly the picture's
        // size therefore also gets the whole window.
        if (to.empty() || dst_ == whole) to = {0, 0, out.width(), out.height()};
        if (aspect_ == kAspectKeep) to = Letterbox(to, from.width(), from.height(), fmt_.aspectX, fmt_.aspectY);
        scaler_.Scale(frame_, from, out, to);
        // Laid over the scaled picture and placed within `to`, so with the shape kept the bitmap
        // covers the letterboxed video and not the borders.
        if (alpha_) MixBitmap(*alpha_, out, to);
        // Last of all, because it also records the finished pixels, against which the next picture
        // finds what was drawn in between.
        ShowOthersDrawing(out);
      }
    }
    ReleaseDC(window_, dc);
    // The owner shows its children's pixels: it repaints when a new picture is in.
    if (owner_) InvalidateRect(HWND(owner_), nullptr, FALSE);
  }
  // What others draw into the window (on-screen text boxes) stays over the video: the window
  // is an overlay surface, on which the video shows only where the window holds the colour
  // key. A pixel that differs from what the last picture left there was drawn since; it is
  // kept until drawn over again (with the key, which lets the video through once more).
  void KeepOthersDrawing(const vantra::gfx::Surface& out) {
    if (shown_.width() != out.width() || shown_.height() != out.height()) {
      // A window's pixels start at 0, and a resized one keeps the top-left area both sizes
      // share: so do these two.
      shown_ = Resized(shown_, out.width(), out.height(), 0);
      drawn_ = Resized(drawn_, out.width(), out.height(), vantra::gfx::from_colorref(colorKey_));
    }
    for (int y = 0; y < out.height(); ++y) {
      // The comparison below leaves out the top byte, since it carries no colour and may differ
      // without anyone having drawn.
      const uint32_t *now = out.row(y), *was = shown_.row(y);
      uint32_t* keep = drawn_.row(y);
      for (int x = 0; x < out.width(); ++x)
        if (((now[x] ^ was[x]) & 0xFFFFFF) != 0) keep[x] = now[x];
    }
  }
  static vantra::gfx::Surface Resized(const vantra::gfx::Surface& from, int w, int h, uint32_t fill) {
    vantra::gfx::Surface to(w, h);
    to.fill(fill);
    const int cw = std::min(w, from.width()), ch = std::min(h, from.height());
    for (int y = 0; y < ch; ++y) std::copy_n(from.row(y), cw, to.row(y));
    return to;
  }
  void ShowOthersDrawing(vantra::gfx::Surface& out) {
    const uint32_t key = vantra::gfx::from_colorref(colorKey_) & 0xFFFFFF;
    for (int y = 0; y < out.height(); ++y) {
      const uint32_t* keep = drawn_.row(y);
      uint32_t* px = out.row(y);
      for (int x = 0; x < out.width(); ++x)
        if ((keep[x] & 0xFFFFFF) != key) px[x] = keep[x];
    }
    // What the window is left holding, foreign drawing included, so drawing that stays put does
    // not look new at the next picture; drawn_ goes on carrying it.
    shown_ = out;
  }
  void DropWindow() {
    std::lock_guard<std::mutex> g(m_);
    DropWindowLocked();
  }
  // The mixer's alpha bitmap as it is laid over the video area.
  struct AlphaBitmap {
    // The renderer's own bitmap, assigned from the caller's record, so later parameter updates
    // need only the new numbers.
    vantra::gfx::Surface bitmap;
    RECT src{};
    // Fractions of the video area, by default all of it, so the bitmap scales along with the video
    // when the window changes size.
    MFVideoNormalizedRect dest{0, 0, 1, 1};
    float alpha = 1;
    bool keyed = false;
    DWORD key = 0;
  };
  static bool ValidDest(const MFVideoNormalizedRect& r) {
    // A NaN fails each comparison, so it is refused along with rectangles that are empty, reversed
    // or outside 0..1.
    return r.left >= 0 && r.top >= 0 && r.right <= 1 && r.bottom <= 1 && r.left < r.right && r.top < r.bottom;
  }
  static bool ValidSource(const RECT& r, const vantra::gfx::Surface& b) {
    return r.left >= 0 && r.top >= 0 && r.right <= b.width() && r.bottom <= b.height() && r.left < r.right && r.top < r.bottom;
  }
  // New parameters for the bitmap on show, from either renderer family's record.
  template <class Params>
  HRESULT UpdateShown(const Params& p) {
    std::lock_guard<std::mutex> g(m_);
    if (!alpha_) return E_UNEXPECTED;
    // Works on a copy, so that parameters which fail the check leave the bitmap on show as it was.
    AlphaBitmap a = *alpha_;
    if (HRESULT hr = Apply(p, a); FAILED(hr)) return hr;
    alpha_ = std::move(a);
    Draw();
    return S_OK;
  }
  static HRESULT Apply(const MFVideoAlphaBitmapParams& p, AlphaBitmap& a) {
    const DWORD f = p.dwFlags;
    if (f & ~MFVideoAlphaBitmap_BitMask) return E_INVALIDARG;
    // The source rectangle goes back to the whole bitmap when its flag is missing, whereas
    // destination, alpha and colour key keep their former values. An update may thus change one of
    // those alone, but has to repeat a partial source rectangle.
    a.src = (f & MFVideoAlphaBitmap_SrcRect) ? p.rcSrc : RECT{0, 0, a.bitmap.width(), a.bitmap.height()};
    if (f & MFVideoAlphaBitmap_DestRect) a.dest = p.nrcDest;
    if (f & MFVideoAlphaBitmap_Alpha) a.alpha = p.fAlpha;
    if (f & MFVideoAlphaBitmap_SrcColorKey) a.keyed = true, a.key = p.clrSrcKey;
    if (!ValidSource(a.src, a.bitmap) || !ValidDest(a.dest) || !(a.alpha >= 0 && a.alpha <= 1)) return E_INVALIDARG;
    return S_OK;
  }
  static HRESULT Apply(const VMRALPHABITMAP& b, AlphaBitmap& a) {
    // Unlike the enhanced renderer's record, this one replaces everything: destination, alpha and
    // key are taken each time, and leaving out the key flag turns keying off.
    a.src = (b.dwFlags & VMRBITMAP_SRCRECT) ? b.rSrc : RECT{0, 0, a.bitmap.width(), a.bitmap.height()};
    a.dest = b.rDest;
    a.alpha = b.fAlpha;
    a.keyed = (b.dwFlags & VMRBITMAP_SRCCOLORKEY) != 0;
    a.key = b.clrSrcKey;
    if (!ValidSource(a.src, a.bitmap) || !ValidDest(a.dest) || !(a.alpha >= 0 && a.alpha <= 1)) return E_INVALIDARG;
    return S_OK;
  }
  HRESULT Show(AlphaBitmap a) {
    std::lock_guard<std::mutex> g(m_);
    alpha_ = std::move(a);
    Draw();
    return S_OK;
  }
  // Lays the bitmap's source rectangle over its place in the video area `to` (nearest
  // pixel), leaving the key colour's pixels out and mixing the rest by the bitmap's alpha.
  static void MixBitmap(const AlphaBitmap& a, vantra::gfx::Surface& out, vantra::gfx::Rect to) {
    // The place is worked out inside the video area: with `to` {0, 75, 800, 525} and a destination
    // top of 0.5 it is 75 + 225 = 300. A result less than one pixel wide or high draws nothing.
    const int l = to.left + int(a.dest.left * float(to.width())), t = to.top + int(a.dest.top * float(to.height()));
    const int r = to.left + int(a.dest.right * float(to.width())), b = to.top + int(a.dest.bottom * float(to.height()));
    if (r <= l || b <= t) return;
    const int64_t sw = a.src.right - a.src.left, sh = a.src.bottom - a.src.top;
    const uint32_t key = vantra::gfx::from_colorref(a.key) & 0xFFFFFF;
    // Alpha as a byte, rounded: 0.5 * 255 = 127.5 becomes 128, and 1 becomes 255, which takes the
    // direct path below.
    const auto level = uint8_t(std::lround(a.alpha * 255.0f));
    // The loops are cut to the output, but source positions are still counted from the uncut t and
    // l, so a bitmap partly outside shows the right part at the right scale.
    for (int y = std::max(t, 0); y < std::min(b, out.height()); ++y) {
      const uint32_t* src = a.bitmap.row(int(a.src.top + (int64_t(y - t) * sh) / (b - t)));
      uint32_t* px = out.row(y);
      for (int x = std::max(l, 0); x < std::min(r, out.width()); ++x) {
        // Nearest source pixel by 64-bit integer division: with 100 source pixels over 200 output
        // pixels, offset 51 reads source pixel 25.
        const uint32_t c = src[a.src.left + (int64_t(x - l) * sw) / (r - l)];
        if (a.keyed && (c & 0xFFFFFF) == key) continue;
        // The alpha byte stored in the bitmap's pixels is not used. It is overwritten with 255 or
        // with the common level, so the whole bitmap has one transparency.
        px[x] = level == 255 ? (c | 0xFF000000u) : vantra::gfx::blend_over(px[x], (c & 0xFFFFFF) | (uint32_t(level) << 24));
      }
    }
  }
  // Only the making thread may destroy the window; elsewhere it is detached and closed
  // through its own thread's queue.
  void DropWindowLocked() {
    // What was recorded belongs to the window that goes away; a later window has to start with no
    // foreign drawing.
    shown_ = drawn_ = vantra::gfx::Surface();
    if (!window_) return;
    HWND w = window_;
    window_ = nullptr;
    if (!DestroyWindow(w)) {
      SetParent(w, nullptr);
      // The default window procedure answers WM_CLOSE by destroying the window, and because the
      // message is posted this happens on the thread that made it. Taking the window off its
      // parent first makes it leave the owner at once.
      PostMessage(w, WM_CLOSE, 0, 0);
    }
  }
  void ResetRects() {
    src_ = {0, 0, fmt_.width, std::abs(fmt_.height)};
    dst_ = src_;
  }
  template <class F>
  HRESULT Get(LONG* p, F f, bool needFormat = true) {
    if (!p) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    if (needFormat && !Connected()) return VFW_E_NOT_CONNECTED;
    *p = f();
    return S_OK;
  }
  // Moving the window keeps its size.
  HRESULT Put(LONG& field, LONG v, bool moveX = false, bool moveY = false) {
    std::lock_guard<std::mutex> g(m_);
    // Done before the field is written, because the field is win_.left itself. Moving left from 10
    // to 30 with right at 110 makes right 130, so the width stays 100.
    if (moveX) win_.right += v - win_.left;
    if (moveY) win_.bottom += v - win_.top;
    field = v;
    SyncWindow();
    return S_OK;
  }
  HRESULT SetRect(RECT& r, int which, LONG v) {
    std::lock_guard<std::mutex> g(m_);
    if (!Connected()) return VFW_E_NOT_CONNECTED;
    RECT n = r;
    // which is 0 for left, 1 for top, 2 for width and 3 for height. Moving an edge carries the
    // opposite one along: on a 720-wide picture, setting source left to 100 gives right 820, which
    // is refused, so the caller has to narrow the width first.
    switch (which) {
      case 0: n.right += v - n.left; n.left = v; break;
      case 1: n.bottom += v - n.top; n.top = v; break;
      case 2: n.right = n.left + v; break;
      default: n.bottom = n.top + v; break;
    }
    // The address tells which rectangle is being changed. The source has to lie inside the
    // picture, while the destination only must not be empty and may reach beyond the window.
    if (!Valid(n, &r == &src_)) return E_INVALIDARG;
    r = n;
    return S_OK;
  }
  bool Valid(const RECT& n, bool source) const {
    if (n.right <= n.left || n.bottom <= n.top) return false;
    if (source) return n.left >= 0 && n.top >= 0 && n.right <= fmt_.width && n.bottom <= std::abs(fmt_.height);
    return true;
  }
  HRESULT SetAll(RECT& r, LONG l, LONG t, LONG w, LONG h) {
    std::lock_guard<std::mutex> g(m_);
    if (!Connected()) return VFW_E_NOT_CONNECTED;
    RECT n{l, t, l + w, t + h};
    if (!Valid(n, &r == &src_)) return E_INVALIDARG;
    r = n;
    return S_OK;
  }
  HRESULT GetAll(const RECT& r, LONG* l, LONG* t, LONG* w, LONG* h) {
    if (!l || !t || !w || !h) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    if (!Connected()) return VFW_E_NOT_CONNECTED;
    *l = r.left;
    *t = r.top;
    *w = r.right - r.left;
    *h = r.bottom - r.top;
    return S_OK;
  }
  HRESULT Default(RECT& r) {
    std::lock_guard<std::mutex> g(m_);
    if (!Connected()) return VFW_E_NOT_CONNECTED;
    r = {0, 0, fmt_.width, std::abs(fmt_.height)};
    return S_OK;
  }
  HRESULT IsDefault(const RECT& r) {
    std::lock_guard<std::mutex> g(m_);
    if (!Connected()) return VFW_E_NOT_CONNECTED;
    RECT d{0, 0, fmt_.width, std::abs(fmt_.height)};
    return r == d ? S_OK : S_FALSE;
  }

  // Shows a decoded surface (m_ held by `g`; released while the tap runs).
  HRESULT RenderSurface(const vantra::dxva::Surface& surface, IMediaSample* s, std::unique_lock<std::mutex>& g) {
    // Counts the picture without touching its pixels when nobody reads them, which saves the copy
    // SurfacePicture makes for NV12.
    if (!tap_ && !convert_) {
      ++frames_;
      return S_OK;
    }
    picture::Geometry geo;
    const uint8_t* data = SurfacePicture(surface, geo);
    const size_t size = picture::ImageBytes(geo);
    // A copy of the callback is called, since SetPictureTap may replace tap_ while the lock is
    // released.
    if (PictureTap tap = tap_) {
      REFERENCE_TIME t0 = -1, t1 = -1;
      if (FAILED(s->GetTime(&t0, &t1))) t0 = -1;
      g.unlock();
      tap(RawPicture{geo.layout == picture::Layout::NV12 ? MEDIASUBTYPE_NV12 : MEDIASUBTYPE_YUY2, geo.width, geo.height,
                     geo.pitch, data, size, t0});
      g.lock();
    }
    ++frames_;
    if (!convert_) return S_OK;
    // The frame is about to be overwritten by a newer picture, so one still waiting for conversion
    // is dropped, and its sample goes back to its allocator.
    frameBehind_ = false;
    held_.reset();
    picture::ToBgra(geo, data, size, adjust_, frame_);
    Draw();
    return S_OK;
  }
  // The surface a buffer-less sample stands for, with a reference, or null.
  static IDxvaSurface* SampleSurface(IMediaSample* s) {
    IMFGetService* gs = nullptr;
    if (FAILED(s->QueryInterface(IID_IMFGetService, reinterpret_cast<void**>(&gs))) || !gs) return nullptr;
    IDxvaSurface* surface = nullptr;
    // The reference that GetService gives passes to the caller, and ShowSample releases it once
    // the picture is shown.
    if (FAILED(gs->GetService(MR_BUFFER_SERVICE, IID_IDxvaSurface, reinterpret_cast<void**>(&surface)))) surface = nullptr;
    gs->Release();
    return surface;
  }

  // An accelerator surface as a picture of the connected size (m_ held): YUY2 in place, NV12
  // cut into the scratch buffer.
  const uint8_t* SurfacePicture(const vantra::dxva::Surface& surface, picture::Geometry& geo) {
    // The smaller of the two sizes, since surfaces are rounded up and the picture is usually
    // smaller: 1920x1080 is cut from 1920x1088.
    const int w = std::min(fmt_.geo.width, surface.width()), h = std::min(fmt_.geo.height, surface.height());
    const auto& bytes = surface.bytes();
    if (surface.format() == vantra::dxva::SurfaceFormat::YUY2) {
      geo = picture::Geometry{picture::Layout::YUY2, w, h, size_t(surface.pitch()), false};
      return bytes.data();
    }
    scratch_.resize(size_t(w) * size_t(h) * 3 / 2);
    // The chroma plane begins after all the rows of the surface, not after those of the picture.
    // For 1080 rows in a 1088-row surface it lies at pitch * 1088, but in the packed copy at 1920
    // * 1080.
    const size_t sp = size_t(surface.pitch()), chroma = sp * size_t(surface.height());
    for (int y = 0; y < h; ++y) std::memcpy(&scratch_[size_t(y) * size_t(w)], &bytes[size_t(y) * sp], size_t(w));
    for (int y = 0; y < h / 2; ++y)
      std::memcpy(&scratch_[size_t(w) * size_t(h) + size_t(y) * size_t(w)], &bytes[chroma + size_t(y) * sp], size_t(w));
    geo = picture::Geometry{picture::Layout::NV12, w, h, size_t(w), false};
    return scratch_.data();
  }

  const Kind& kind_;
  // Guards the format, picture, window and property state below. It is not recursive, so a method
  // that holds it must not call one that takes it. Where both are needed, SurfaceLink::m is taken
  // first.
  std::mutex m_;
  std::unique_ptr<vantra::dxva::Accelerator> accel_;
  std::shared_ptr<vantra::dxva::DecoderService> service_;  // the enhanced renderer's, made on first use
  int pending_ = -1;  // the surface DisplayFrame is showing
  int shownSurface_ = -1;  // the accelerator surface on show (the overlay mixers' overlay surface)
  // A sample is kept only from a pool of at least this many: the one kept, the one upstream
  // fills next and one to spare.
  static constexpr LONG kHoldFromBuffers = 3;
  std::vector<uint8_t> raw_;  // the last picture as it came in (overlay mixers; no window)
  ComPtr<IMediaSample> held_;  // or the sample that brought it (no window, live graph)
  bool holdSamples_ = false, holdFlushing_ = false;
  picture::Geometry rawGeo_;
  picture::ColorAdjust rawAdjust_;  // the colour controls when it came
  // While this is set the newest picture is in held_, or in raw_ when held_ is empty, together
  // with rawGeo_ and rawAdjust_; frame_ still shows an older one.
  bool frameBehind_ = false;  // frame_ is still to be converted from raw_
  std::optional<AlphaBitmap> alpha_;
  // Shared with every display surface handed out, so the link outlives the renderer for as long as
  // one of them is kept.
  std::shared_ptr<SurfaceLink> link_ = std::make_shared<SurfaceLink>();
  bool accelWorker_ = false;
  std::vector<uint8_t> scratch_;
  Format fmt_;
  picture::ColorAdjust adjust_;
  PictureTap tap_;
  bool convert_ = true;
  HWND window_ = nullptr;
  DWORD aspect_ = kAspectStretch, colorKey_ = kOverlayColorKey;
  LONG prefs_ = 0;
  MFVideoNormalizedRect normalized_{0, 0, 1, 1};
  RECT src_{}, dst_{};
  vantra::gfx::Surface frame_;
  picture::AreaScaler scaler_;
  // The window as the last picture left it, and what others drew into it (the colour key where
  // nothing).
  vantra::gfx::Surface shown_, drawn_;
  uint64_t frames_ = 0;
  IMediaSample* pausedShown_ = nullptr;  // compared only, never used: the paused picture's sample
  BSTR caption_ = nullptr;
  LONG style_ = 0x46000000, styleEx_ = 0, autoShow_ = -1, windowState_ = 0, palette_ = 0, visible_ = 0;
  LONG border_ = 0, cursorHidden_ = 0;
  RECT win_{0, 0, 0, 0};
  OAHWND owner_ = 0, drain_ = 0;
};

HRESULT CDisplaySurface::GetSurfaceDesc(VIDEO_SURFACE_DESC* desc) {
  if (!desc) return E_POINTER;
  // The description comes from a full copy into a throwaway buffer. copy_ is left alone, so this
  // may be called while a read lock is out.
  std::vector<uint8_t> scratch;
  std::lock_guard<std::mutex> g(link_->m);
  if (!link_->renderer || !link_->renderer->CopySurface(which_, scratch, *desc)) return E_FAIL;
  return S_OK;
}

HRESULT CDisplaySurface::LockRead(VIDEO_SURFACE_DESC* desc, const BYTE** bits, size_t* bytes) {
  if (!desc || !bits || !bytes) return E_POINTER;
  std::lock_guard<std::mutex> g(m_);
  // One read lock at a time: a second would overwrite the bytes the first reader is still using.
  if (locked_) return E_FAIL;
  {
    std::lock_guard<std::mutex> l(link_->m);
    if (!link_->renderer || !link_->renderer->CopySurface(which_, copy_, *desc)) return E_FAIL;
  }
  // Set only after the copy succeeded, so a failed lock needs no Unlock.
  locked_ = true;
  *bits = copy_.data();
  *bytes = copy_.size();
  return S_OK;
}

CMixerInputPin::CMixerInputPin(CVideoRenderer* r, HRESULT* phr, LPCWSTR name) : CAccelInputPin(r, phr, name), r_(r) {}
HRESULT CMixerInputPin::SetColorKey(void* key) { return r_->SetColorKey(static_cast<const COLORKEY*>(key)); }
HRESULT CMixerInputPin::GetColorKey(void* key, DWORD* color) { return r_->GetColorKey(static_cast<COLORKEY*>(key), color); }
HRESULT CMixerInputPin::SetAspectRatioMode(LONG mode) { return r_->SetAspectRatioMode(DWORD(mode)); }
HRESULT CMixerInputPin::GetAspectRatioMode(LONG* mode) {
  if (!mode) return E_POINTER;
  DWORD m = 0;
  r_->GetAspectRatioMode(&m);
  *mode = LONG(m);
  return S_OK;
}
HRESULT CMixerInputPin::SetOverlaySurfaceColorControls(DDCOLORCONTROL* c) { return r_->SetColorControls(c); }
HRESULT CMixerInputPin::GetOverlaySurfaceColorControls(DDCOLORCONTROL* c) { return r_->GetColorControls(c); }

CAccelInputPin::CAccelInputPin(CVideoRenderer* r, HRESULT* phr, LPCWSTR name) : CRendererInputPin(r, phr, name), r_(r) {}

HRESULT CAccelInputPin::GetVideoAcceleratorGUIDs(DWORD* count, GUID* guids) {
  if (!count) return E_POINTER;
  // count is read as the room in guids and then overwritten with the number of modes there are. A
  // caller can pass a null array to learn that number; a shorter array gets the first ones.
  if (guids) {
    if (*count >= 1) guids[0] = DXVA_ModeMPEG2_A;
    if (*count >= 2) guids[1] = DXVA_ModeMPEG2_C;
    if (*count >= 3) guids[2] = DXVA_ModeH264_E;
  }
  *count = 3;
  return S_OK;
}

HRESULT CAccelInputPin::GetUncompFormatsSupported(const GUID* mode, DWORD* count, DDPIXELFORMAT* formats) {
  if (!mode || !count) return E_POINTER;
  if (!IsDxvaMode(*mode)) return E_INVALIDARG;
  // In order of offer, NV12 first. Any choice other than YUY2 is treated as NV12 in
  // CompleteConnect.
  const DWORD fourccs[] = {vantra::dxva::kFourccNv12, vantra::dxva::kFourccYuy2};
  if (formats)
    for (DWORD i = 0; i < std::min<DWORD>(*count, 2); ++i) formats[i] = DDPIXELFORMAT{sizeof(DDPIXELFORMAT), DDPF_FOURCC, fourccs[i], 0, 0, 0, 0, 0};
  *count = 2;
  return S_OK;
}

HRESULT CAccelInputPin::GetCompBufferInfo(const GUID* mode, const AMVAUncompDataInfo*, DWORD* count, AMVACompBufferInfo* info) {
  if (!mode || !count) return E_POINTER;
  if (!IsDxvaMode(*mode)) return E_INVALIDARG;
  // The mode is only checked for being known; counts and sizes come from the accelerator actually
  // connected, so there is no answer before CompleteConnect has made one.
  auto* a = r_->Accel();
  if (!a) return E_UNEXPECTED;
  const auto& s = a->settings();
  const bool h264 = s.codec == vantra::dxva::AcceleratorCodec::H264;
  const DWORD types = h264 ? kCompBufferTypesH264 : kCompBufferTypes;
  if (info) {
    // Indexed by buffer type. The MPEG-2 modes use types 1 to 3: one picture parameter buffer,
    // then s.pairs control and s.pairs residual buffers. Type 0 is reported as empty.
    DWORD n[kCompBufferTypesH264] = {0, 1, DWORD(s.pairs), DWORD(s.pairs)};
    DWORD bytes[kCompBufferTypesH264] = {0, DWORD(vantra::dxva::PictureParameters::kSize), DWORD(s.control_bytes),
                                         DWORD(s.residual_bytes)};
    if (h264) {
      // H.264 spreads its buffers over eight types: parameters at 1, the quantiser matrices at 5,
      // then control and residual data at 6 and 7. The unused types between report zero buffers.
      const DWORD hn[kCompBufferTypesH264] = {0, 1, 0, 0, 0, 1, DWORD(s.pairs), DWORD(s.pairs)};
      const DWORD hb[kCompBufferTypesH264] = {0, DWORD(vantra::dxva::PicParamsH264::kSize), 0, 0, 0,
                                              DWORD(vantra::dxva::QmatrixH264::kSize), DWORD(s.control_bytes),
                                              DWORD(s.residual_bytes)};
      std::copy(std::begin(hn), std::end(hn), n);
      std::copy(std::begin(hb), std::end(hb), bytes);
    }
    for (DWORD t = 0; t < std::min(*count, types); ++t) {
      info[t] = AMVACompBufferInfo{};
      info[t].dwNumCompBuffers = n[t];
      info[t].dwBytesToAllocate = bytes[t];
    }
  }
  *count = types;
  return S_OK;
}

HRESULT CAccelInputPin::BeginFrame(const AMVABeginFrameInfo* info) {
  if (!info) return E_POINTER;
  auto* a = r_->Accel();
  return a ? a->BeginFrame(info->dwDestSurfaceIndex) : E_UNEXPECTED;
}

HRESULT CAccelInputPin::EndFrame(const AMVAEndFrameInfo* info) {
  if (!info || !info->pMiscData || info->dwSizeMiscData < 2) return E_INVALIDARG;
  auto* a = r_->Accel();
  const auto* misc = static_cast<const uint8_t*>(info->pMiscData);
  // Reads a 16-bit value, low byte first, which is why at least two bytes are required above: the
  // bytes 5 and 1 give 5 + 256 = 261.
  return a ? a->EndFrame(uint32_t(misc[0] | misc[1] << 8)) : E_UNEXPECTED;
}

HRESULT CAccelInputPin::GetBuffer(DWORD type, DWORD index, BOOL, void** buffer, LONG* stride) {
  if (!buffer) return E_POINTER;
  auto* a = r_->Accel();
  if (!a) return E_UNEXPECTED;
  std::span<uint8_t> b;
  HRESULT hr = a->GetBuffer(type, index, &b);
  if (FAILED(hr)) return hr;
  *buffer = b.data();
  // Compressed buffers have no rows, so the stride reported is the size of the whole buffer.
  if (stride) *stride = LONG(b.size());
  return S_OK;
}

HRESULT CAccelInputPin::ReleaseBuffer(DWORD type, DWORD index) {
  auto* a = r_->Accel();
  return a ? a->ReleaseBuffer(type, index) : E_UNEXPECTED;
}

HRESULT CAccelInputPin::Execute(DWORD function, void* in, DWORD inSize, void* out, DWORD outSize, DWORD count,
                                const AMVABUFFERINFO* buffers) {
  auto* a = r_->Accel();
  if (!a) return E_UNEXPECTED;
  // Each pointer may be null only when its size or count is 0. The limit of 1024 descriptors
  // bounds the allocation that follows.
  if ((inSize && !in) || (outSize && !out) || (count && !buffers) || count > 1024) return E_POINTER;
  std::vector<vantra::dxva::BufferInfo> infos(count);
  for (DWORD i = 0; i < count; ++i)
    infos[i] = {buffers[i].dwTypeIndex, buffers[i].dwBufferIndex, buffers[i].dwDataOffset, buffers[i].dwDataSize};
  return a->Execute(function, std::span<const uint8_t>(static_cast<const uint8_t*>(in), inSize),
                    std::span<uint8_t>(static_cast<uint8_t*>(out), outSize), infos);
}

HRESULT CAccelInputPin::QueryRenderStatus(DWORD type, DWORD index, DWORD) {
  auto* a = r_->Accel();
  return a ? a->QueryRenderStatus(type, index) : E_UNEXPECTED;
}

HRESULT CAccelInputPin::DisplayFrame(DWORD surface, IMediaSample* sample) {
  if (!sample) return E_POINTER;
  return r_->ShowSurface(surface, sample);
}

HRESULT CAccelInputPin::GetEngine(vantra::dxva::Accelerator** engine) {
  // The engine is lent, not given: the renderer still owns it, and the pointer lasts only as long
  // as the connection and its surface size do.
  if (!engine) return E_POINTER;
  *engine = r_->Accel();
  return *engine ? S_OK : E_UNEXPECTED;
}

// One factory function for each table entry, because the class templates take a plain function
// with no room for a parameter. The index is the position in kKinds.
template <size_t I>
CUnknown* NewRenderer(LPUNKNOWN outer, HRESULT*) { return new (std::nothrow) CVideoRenderer(kKinds[I], outer); }

const CFactoryTemplate kClass[] = {
    {u"Video Renderer", &CLSID_VideoRenderer, NewRenderer<0>, nullptr, nullptr},
    {u"Default Video Renderer", &CLSID_VideoRendererDefault, NewRenderer<1>, nullptr, nullptr},
    {u"Video Mixing Renderer", &CLSID_VideoMixingRenderer, NewRenderer<2>, nullptr, nullptr},
    {u"Video Mixing Renderer 9", &CLSID_VideoMixingRenderer9, NewRenderer<3>, nullptr, nullptr},
    {u"Enhanced Video Renderer", &CLSID_EnhancedVideoRenderer, NewRenderer<4>, nullptr, nullptr},
    {u"Overlay Mixer2", &CLSID_OverlayMixer2, NewRenderer<5>, nullptr, nullptr},
    {u"Overlay Mixer", &CLSID_OverlayMixer, NewRenderer<6>, nullptr, nullptr},
};
// Catches an entry added to one table and not to the other. The order is not checked and has to be
// kept by hand, since NewRenderer<I> creates whatever kind stands at position I.
static_assert(std::size(kClass) == std::size(kKinds));

// Its constructor registers the classes while static objects are being set up, so they are known
// before main runs when this code is linked into the program.
struct AutoRegister {
  AutoRegister() { com::RegisterBuiltinClasses(kClass, int(std::size(kClass))); }
} g_autoRegister;

}  // namespace

HRESULT CreateOffscreenVideoRenderer(IUnknown* outer, REFIID riid, void** ppv, OffscreenVideo** self) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Stays null when creation ends before there is a renderer, so the caller's self pointer is
  // always written with a defined value.
  SoftwareVideo* video = nullptr;
  HRESULT hr = CreateSoftwareRenderer(CLSID_VideoRenderer, outer, riid, ppv, &video);
  if (self) *self = video;
  return hr;
}

HRESULT CreateSoftwareRenderer(REFCLSID clsid, IUnknown* outer, REFIID riid, void** ppv, SoftwareVideo** self) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  const Kind* k = KindOf(clsid);
  // Refused before anything is allocated; *ppv is already null by then.
  if (!k) return REGDB_E_CLASSNOTREG;
  return MakeWithAccess(new (std::nothrow) CVideoRenderer(*k, outer), riid, ppv, self);
}

}  // namespace dshow

// Does nothing when called. A reference to it makes the linker take this object out of a static
// library, and the registration in g_autoRegister comes along with it.
extern "C" void vantra_dshow_video_renderer_class() {}
