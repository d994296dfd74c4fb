// Offscreen video renderer: converts each frame into a top-down BGRA surface and answers the
// window and basic-video interfaces from stored values, as a hidden window would.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "com/factory.h"
#include "com/oleauto.h"
#include "dshow/mediatype.h"
#include "dshow/offscreen_renderers.h"
#include "dshow/renderer.h"
#include "make_renderer.h"

namespace dshow {
namespace {

struct Format {
  LONG width = 0, height = 0;  // height as the format gives it: > 0 bottom-up
  WORD bits = 0;
  REFERENCE_TIME avgTimePerFrame = 0;
  DWORD bitRate = 0, bitErrorRate = 0;
  DWORD aspectX = 0, aspectY = 0;
};

// The frame layout of a video type, or false when this renderer cannot show it.
bool ParseFormat(const AM_MEDIA_TYPE& mt, Format* f) {
  if (mt.majortype != MEDIATYPE_Video) return false;
  WORD bits = 0;
  if (mt.subtype == MEDIASUBTYPE_RGB32 || mt.subtype == MEDIASUBTYPE_ARGB32) bits = 32;
  else if (mt.subtype == MEDIASUBTYPE_RGB24) bits = 24;
  else return false;
  const BITMAPINFOHEADER* bmi = nullptr;
  Format out;
  if (mt.formattype == FORMAT_VideoInfo && mt.pbFormat && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
    VIDEOINFOHEADER vih;
    std::memcpy(&vih, mt.pbFormat, sizeof vih);
    out.avgTimePerFrame = vih.AvgTimePerFrame;
    out.bitRate = vih.dwBitRate;
    out.bitErrorRate = vih.dwBitErrorRate;
    bmi = &reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
  } else if (mt.formattype == FORMAT_VideoInfo2 && mt.pbFormat && mt.cbFormat >= sizeof(VIDEOINFOHEADER2)) {
    VIDEOINFOHEADER2 vih;
    std::memcpy(&vih, mt.pbFormat, sizeof vih);
    out.avgTimePerFrame = vih.AvgTimePerFrame;
    out.bitRate = vih.dwBitRate;
    out.bitErrorRate = vih.dwBitErrorRate;
    out.aspectX = vih.dwPictAspectRatioX;
    out.aspectY = vih.dwPictAspectRatioY;
    bmi = &reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat)->bmiHeader;
  } else {
    return false;
  }
  BITMAPINFOHEADER h;
  std::memcpy(&h, bmi, sizeof h);
  if (h.biWidth <= 0 || h.biHeight == 0 || h.biWidth > 16384 || h.biHeight > 16384 || h.biHeight < -16384) return false;
  if (h.biBitCount != bits || h.biCompression != BI_RGB) return false;
  out.width = h.biWidth;
  out.height = h.biHeight;
  out.bits = bits;
  *f = out;
  return true;
}

size_t Stride(const Format& f) { return (size_t(f.width) * f.bits / 8 + 3) & ~size_t(3); }

class CVideoRenderer final : public CBaseRenderer, public IBasicVideo2, public IVideoWindow, public OffscreenVideo {
 public:
  explicit CVideoRenderer(IUnknown* outer) : CBaseRenderer(CLSID_VideoRenderer, "Video renderer", outer, nullptr) {}
  ~CVideoRenderer() override { SysFreeString(caption_); }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IBasicVideo) return GetInterface(static_cast<IBasicVideo*>(this), ppv);
    if (riid == IID_IBasicVideo2) return GetInterface(static_cast<IBasicVideo2*>(this), ppv);
    if (riid == IID_IVideoWindow) return GetInterface(static_cast<IVideoWindow*>(this), ppv);
    return CBaseRenderer::NonDelegatingQueryInterface(riid, ppv);
  }
  LPCWSTR GetPinName() override { return u"Input"; }

  HRESULT CheckMediaType(const CMediaType* pmt) override {
    Format f;
    return pmt && ParseFormat(*pmt, &f) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT SetMediaType(const CMediaType* pmt) override {
    std::lock_guard<std::mutex> g(m_);
    ParseFormat(*pmt, &fmt_);
    ResetRects();
    return S_OK;
  }

  HRESULT DoRenderSample(IMediaSample* s) override {
    AM_MEDIA_TYPE* changed = nullptr;
    if (s->GetMediaType(&changed) == S_OK && changed) {
      Format f;
      bool ok = ParseFormat(*changed, &f);
      DeleteMediaType(changed);
      if (!ok) return VFW_E_TYPE_NOT_ACCEPTED;
      bool resized;
      {
        std::lock_guard<std::mutex> g(m_);
        resized = f.width != fmt_.width || std::abs(f.height) != std::abs(fmt_.height);
        fmt_ = f;
        ResetRects();
      }
      if (resized) NotifyEvent(EC_VIDEO_SIZE_CHANGED, LONG_PTR((f.width & 0xFFFF) | ((std::abs(f.height) & 0xFFFF) << 16)), 0);
    }
    BYTE* p = nullptr;
    if (FAILED(s->GetPointer(&p)) || !p) return S_OK;
    std::lock_guard<std::mutex> g(m_);
    const int w = int(fmt_.width), h = int(std::abs(fmt_.height));
    const size_t stride = Stride(fmt_);
    if (size_t(s->GetActualDataLength()) < stride * size_t(h)) return S_OK;  // short frame: keep the last
    if (frame_.width() != w || frame_.height() != h) frame_ = vantra::gfx::Surface(w, h);
    for (int y = 0; y < h; ++y) {
      const BYTE* src = p + stride * size_t(fmt_.height > 0 ? h - 1 - y : y);
      uint32_t* dst = frame_.row(y);
      if (fmt_.bits == 32) {
        std::memcpy(dst, src, size_t(w) * 4);
        for (int x = 0; x < w; ++x) dst[x] |= 0xFF000000u;  // shown opaque
      } else {
        for (int x = 0; x < w; ++x) dst[x] = vantra::gfx::rgba(src[3 * x + 2], src[3 * x + 1], src[3 * x]);
      }
    }
    ++frames_;
    return S_OK;
  }

  // OffscreenVideo
  vantra::gfx::Surface CurrentFrame() override {
    std::lock_guard<std::mutex> g(m_);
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
    if (frame_.empty()) return E_UNEXPECTED;
    const int w = frame_.width(), h = frame_.height();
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
  HRESULT put_Width(LONG v) override { return v < 0 ? E_INVALIDARG : Put(win_.right, win_.left + v); }
  HRESULT get_Width(LONG* p) override { return Get(p, [&] { return win_.right - win_.left; }, false); }
  HRESULT put_Top(LONG v) override { return Put(win_.top, v, false, true); }
  HRESULT get_Top(LONG* p) override { return Get(p, [&] { return win_.top; }, false); }
  HRESULT put_Height(LONG v) override { return v < 0 ? E_INVALIDARG : Put(win_.bottom, win_.top + v); }
  HRESULT get_Height(LONG* p) override { return Get(p, [&] { return win_.bottom - win_.top; }, false); }
  HRESULT put_Owner(OAHWND v) override {
    std::lock_guard<std::mutex> g(m_);
    owner_ = v;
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
  bool Connected() const { return fmt_.width > 0; }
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
    if (moveX) win_.right += v - win_.left;
    if (moveY) win_.bottom += v - win_.top;
    field = v;
    return S_OK;
  }
  HRESULT SetRect(RECT& r, int which, LONG v) {
    std::lock_guard<std::mutex> g(m_);
    if (!Connected()) return VFW_E_NOT_CONNECTED;
    RECT n = r;
    switch (which) {
      case 0: n.right += v - n.left; n.left = v; break;
      case 1: n.bottom += v - n.top; n.top = v; break;
      case 2: n.right = n.left + v; break;
      default: n.bottom = n.top + v; break;
    }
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

  std::mutex m_;
  Format fmt_;
  RECT src_{}, dst_{};
  vantra::gfx::Surface frame_;
  uint64_t frames_ = 0;
  BSTR caption_ = nullptr;
  LONG style_ = 0x46000000, styleEx_ = 0, autoShow_ = -1, windowState_ = 0, palette_ = 0, visible_ = 0;
  LONG border_ = 0, cursorHidden_ = 0;
  RECT win_{0, 0, 0, 0};
  OAHWND owner_ = 0, drain_ = 0;
};

CUnknown* NewVideoRenderer(LPUNKNOWN outer, HRESULT*) { return new (std::nothrow) CVideoRenderer(outer); }

const CFactoryTemplate kClass[] = {
    {u"Video Renderer", &CLSID_VideoRenderer, NewVideoRenderer, nullptr, nullptr},
};

struct AutoRegister {
  AutoRegister() { com::RegisterBuiltinClasses(kClass, 1); }
} g_autoRegister;

}  // namespace

HRESULT CreateOffscreenVideoRenderer(IUnknown* outer, REFIID riid, void** ppv, OffscreenVideo** self) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  return MakeWithAccess(new (std::nothrow) CVideoRenderer(outer), riid, ppv, self);
}

}  // namespace dshow

extern "C" void vantra_dshow_video_renderer_class() {}
