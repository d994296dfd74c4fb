/*
 * Parses teletext data from the input ring and turns one selected page into pictures, delivered on
 * "Out" or drawn into a window. The worker runs DecodeStep, which parses what was read, adopts the
 * requested page once the store holds it, and draws and delivers when data changed or a redraw was
 * forced. Selection calls only leave a request and set forced_, so the switch waits for the next
 * step that reads data. Where both locks are needed, page_lock_ is taken before the parser's store
 * lock; the reverse order could deadlock.
 */
#include "teletextfilter/teletext_filter.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "dshow/guids.h"
#include "dshow/setup.h"

namespace vantra::teletext {
namespace {

const AMOVIESETUP_MEDIATYPE kInType[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO}};
const AMOVIESETUP_MEDIATYPE kOutType[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32}};
const AMOVIESETUP_PIN kPins[] = {
    dshow::InputPin(u"Teletext In", kInType, nullptr, u"Teletext Out"),
    dshow::OutputPin(u"Teletext Out", kOutType, nullptr, u"Teletext In"),
};
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(&CLSID_TeletextDecoder, u"Oska TeletextDecoder", 0x200000, kPins);

overlay::COverlayDecoderFilter::Config TeletextConfig() {
  overlay::COverlayDecoderFilter::Config c;
  c.subtitle = false;
  c.width = 720;
  c.height = 576;
  // 8,355,840 bytes, enough for 1920 x 1088 at 4 bytes a pixel, so a change of video size needs no
  // new buffers.
  c.buffer_size = CTeletextDecoder::kOutputBuffer;
  return c;
}

// Takes 0..99 only: 42 gives 4 << 4 | 2 = 0x42, but 100 would give 0xA0. Callers check or reduce
// the number first.
uint8_t Bcd(int n) { return static_cast<uint8_t>((n / 10) << 4 | n % 10); }

}  // namespace

const AMOVIESETUP_FILTER* TeletextSetup() { return &kSetup; }

CUnknown* CTeletextDecoder::CreateInstance(IUnknown* outer, HRESULT* phr) {
  return overlay::CreateFilter<CTeletextDecoder>(outer, phr);
}

CTeletextDecoder::CTeletextDecoder(IUnknown* outer)
    : COverlayDecoderFilter("Oska TeletextDecoder", outer, CLSID_TeletextDecoder, TeletextConfig()) {}

// Called here because virtual calls made from the base destructor would no longer reach this
// class's overrides.
CTeletextDecoder::~CTeletextDecoder() { FinalRelease(); }

HRESULT CTeletextDecoder::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_ITeletextDecoder) return GetInterface(static_cast<ITeletextDecoder*>(this), ppv);
  if (riid == IID_ITeletextDecoder2) return GetInterface(static_cast<ITeletextDecoder2*>(this), ppv);
  return COverlayDecoderFilter::NonDelegatingQueryInterface(riid, ppv);
}

const AMOVIESETUP_FILTER* CTeletextDecoder::GetSetupData() { return &kSetup; }

bool CTeletextDecoder::CreateDecoder() {
  if (!overlay::MakeDecoder(parser_, presentation_)) return false;
  presentation_->SetStopCheck([this] { return Interrupted(); });
  return true;
}

void CTeletextDecoder::DestroyDecoder() {
  presentation_.reset();
  parser_.reset();
}

HRESULT CTeletextDecoder::Pause() {
  CAutoLock l(&filter_lock_);
  // Only the step out of the stopped state looks the interface up. The graph is asked before
  // video_lock_ is taken, so VideoSize never waits for the graph's answer.
  if (StateCode() == kStopped && m_pGraph) {
    ComPtr<IBasicVideo> video;
    m_pGraph->QueryInterface(IID_IBasicVideo, video.put_void());
    std::lock_guard<std::mutex> g(video_lock_);
    video_ = video;
  }
  return COverlayDecoderFilter::Pause();
}

HRESULT CTeletextDecoder::Stop() {
  HRESULT hr = COverlayDecoderFilter::Stop();
  std::lock_guard<std::mutex> g(video_lock_);
  video_ = nullptr;
  return hr;
}

void CTeletextDecoder::OnStop() {
  if (parser_) parser_->Clear();
}

void CTeletextDecoder::OnRingReset() { forced_ = false; }

void CTeletextDecoder::OnEndFlush() {
  std::lock_guard<std::mutex> pl(page_lock_);
  // Only subtitle text is dropped after a flush, since it belongs to the old position; an ordinary
  // page stays.
  if (subtitle_ && enabled_ && parser_ && presentation_) {
    std::lock_guard<std::recursive_mutex> sl(parser_->store_lock());
    parser_->ClearDisplayedText();
    presentation_->Clear();
  }
}

void CTeletextDecoder::BringInLine() {
  std::lock_guard<std::mutex> pl(page_lock_);
  if (enabled_ && shown_mag_ != kNone && shown_page_ != kNone) parser_->BringInLine(shown_mag_, shown_page_);
}

void CTeletextDecoder::DecodeStep() {
  int64_t time = 0;
  size_t n = ReadRing(&time);
  if (n == 0) return;
  BringInLine();
  uint32_t bits = 0;
  if (TsMode()) {
    for (const uint8_t* packet : splitter_.Split(work_.data(), n)) {
      if (Interrupted()) break;
      // A PES packet can span several reads; it is parsed with the time of the read that completes
      // it.
      if (auto pes = assembler_.Push(packet)) bits |= parser_->Parse(pes->data, pes->length, time);
    }
    splitter_.Clear();
  } else {
    bits |= parser_->Parse(work_.data(), n, time);
  }
  BringInLine();

  uint8_t mag, page;
  bool enabled;
  {
    std::lock_guard<std::mutex> pl(page_lock_);
    // A request is adopted only when its page is stored; until then the old page stays and every
    // step that reads data tries again. Magazine 255 with page 255, as Enable(0) leaves it, counts
    // as no request.
    if (!(req_mag_ == kNone && req_page_ != 0) && (req_mag_ != shown_mag_ || req_page_ != shown_page_) &&
        parser_->PageExists(req_mag_, req_page_)) {
      shown_mag_ = req_mag_;
      shown_page_ = req_page_;
      std::lock_guard<std::recursive_mutex> sl(parser_->store_lock());
      presentation_->Clear();
    }
    mag = shown_mag_;
    page = shown_page_;
    enabled = enabled_;
  }
  // Any bit starts a drawing, but the top four are masked off and not passed on as changes.
  if (mag != kNone && page != kNone && (forced_ || bits) && enabled) RenderAndDeliver(mag, page, bits & 0x0FFFFFFF);
  forced_ = false;
}

bool CTeletextDecoder::VideoSize(LONG* width, LONG* height) {
  std::lock_guard<std::mutex> g(video_lock_);
  // A zero or negative size counts as failure, so the byte count worked out from it cannot go
  // wrong.
  return video_ && SUCCEEDED(video_->GetVideoSize(width, height)) && *width > 0 && *height > 0;
}

HRESULT CTeletextDecoder::RenderAndDeliver(uint8_t magazine, uint8_t page, uint32_t bits) {
  LONG w = 0, h = 0;
  if (!VideoSize(&w, &h) || w > CTeletextPresentation::kMaxWidth || h > CTeletextPresentation::kMaxHeight)
    return E_FAIL;
  // The image is sized from the video, so no video size can overrun it.
  size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
  try {
    if (image_.size() != bytes) image_.assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  {
    // Held for the drawing only. Getting a buffer and delivering can block, and calls that need
    // the store must not wait for that.
    std::lock_guard<std::recursive_mutex> sl(parser_->store_lock());
    if (!presentation_->RenderForVideo(magazine, page, bits, w, h, image_.data(), static_cast<size_t>(w) * 4))
      return E_FAIL;
  }
  NotifyEvent(EC_TELETEXT_PAGE_RENDERED, magazine, page);

  bool subtitle;
  int timeout;
  {
    // The settings are copied and the lock released before delivery. Enable holds page_lock_ while
    // it flushes the peer, and a worker blocked downstream with this lock would leave both
    // waiting.
    std::lock_guard<std::mutex> pl(page_lock_);
    if (!enabled_) return S_OK;
    subtitle = subtitle_;
    timeout = timeout_;
  }
  overlay::COverlayOutputPin* out = OutPin();
  if (!out || !out->IsConnected()) return S_OK;
  IMediaSample* sample = nullptr;
  HRESULT hr = out->GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
  if (FAILED(hr) || !sample) return hr;
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  size_t n = std::min(static_cast<size_t>(std::max<LONG>(sample->GetSize(), 0)), bytes);
  if (data) std::memcpy(data, image_.data(), n);
  // The new type travels with the sample. The sizes are remembered only after it was attached, so
  // a failure is tried again with the next frame.
  if (w != last_width_ || h != last_height_) {
    CMediaType mt;
    if (SUCCEEDED(FillOutputType(&mt, w, h)) && SUCCEEDED(sample->SetMediaType(&mt))) {
      last_width_ = w;
      last_height_ = h;
    }
  }
  sample->SetActualDataLength(static_cast<LONG>(n));
  sample->SetSyncPoint(TRUE);
  sample->SetDiscontinuity(TRUE);
  REFERENCE_TIME start = 0;
  if (FAILED(StreamTime(&start))) start = 0;
  // Times are in units of 100 ns: a time-out of 5 gives start + 50,000,000, and 0 stands for 3
  // seconds. Ordinary pages get the largest time and stay until replaced or flushed.
  REFERENCE_TIME stop = subtitle ? start + (timeout ? REFERENCE_TIME{timeout} * 10'000'000 : 30'000'000)
                                 : REFERENCE_TIME{0x7FFFFFFFFFFFFFFF};
  sample->SetTime(&start, &stop);
  hr = out->Deliver(sample);
  sample->Release();
  last_start_ = start;
  return hr;
}

// ---- ITeletextDecoder ----

HRESULT CTeletextDecoder::Enable(int on) {
  if (!parser_ || !presentation_ || !OutPin()) return E_UNEXPECTED;
  std::lock_guard<std::mutex> pl(page_lock_);
  IPin* peer = OutPin()->GetConnected();
  // The flush discards pictures already queued downstream; an ordinary page has no end time and
  // would otherwise stay on screen after switching off.
  if (peer) peer->BeginFlush();
  enabled_ = on != 0;
  if (!on) {
    // Only the request is forgotten. shown_mag_ and shown_page_ keep their values, so enabling
    // again without a selection continues with that page.
    req_mag_ = req_page_ = kNone;
    parser_->SetDisplayedPage(nullptr);
  }
  if (peer) peer->EndFlush();
  return S_OK;
}

void CTeletextDecoder::Request(uint8_t magazine, uint8_t page) {
  req_mag_ = magazine;
  req_page_ = page;
  // Makes the worker redraw even if the next data changes nothing, or the page is the one already
  // shown.
  forced_ = true;
}

HRESULT CTeletextDecoder::SelectPage(int magazine, int page, bool subtitle) {
  if (!parser_ || !presentation_) return E_UNEXPECTED;
  if (magazine < 0 || magazine > 8 || page < 0 || page > 99) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> pl(page_lock_);
    // Magazine 8 becomes 0 and the page becomes BCD: (8, 42) is stored as (0, 0x42). The mode is
    // set under the same lock, so the worker sees page and mode change together.
    Request(static_cast<uint8_t>(magazine & 7), Bcd(page));
    subtitle_ = subtitle;
    parser_->SetSubtitleMode(subtitle);
    presentation_->SetSubtitle(subtitle);
  }
  OverlayKind(subtitle ? 3 : 2);
  return S_OK;
}

HRESULT CTeletextDecoder::SetPage(int magazine, int page) { return SelectPage(magazine, page, false); }

HRESULT CTeletextDecoder::SetSubtitlePage(int magazine, int page) { return SelectPage(magazine, page, true); }

// Callers must have released the store lock, because page_lock_ comes first in the lock order. A
// hit always leaves subtitle mode; without one nothing changes.
void CTeletextDecoder::SelectHit(const std::optional<HotSpot>& hit) {
  if (!hit) return;
  std::lock_guard<std::mutex> pl(page_lock_);
  Request(hit->magazine & 7, Bcd(hit->page % 100));
  subtitle_ = false;
  parser_->SetSubtitleMode(false);
  presentation_->SetSubtitle(false);
}

bool MapWindowToVideo(const WindowGeometry& g, int x, int y, int* vx, int* vy) {
  if (g.W <= 0 || g.H <= 0 || g.ax <= 0 || g.ay <= 0) return false;
  // Cross-multiplied in 64 bits to avoid rounding and overflow. For 4:3 in 1024 x 576, 2304 <
  // 3072, so pw = 768 and bar = 128; x = 512 maps to (512 - 128) / 768 * 720 = 360. Only the axis
  // with bars is range-checked.
  if (int64_t{g.ax} * g.H < int64_t{g.W} * g.ay) {  // bars left and right
    double pw = double(g.ax) * g.H / g.ay;
    double bar = (g.W - pw) / 2;
    if (x <= bar || x >= bar + pw) return false;
    *vx = static_cast<int>((x - bar) / pw * g.vw);
    *vy = static_cast<int>(double(y) * g.vh / g.H);
  } else {  // bars top and bottom
    // For 16:9 in 768 x 576, ph = 432 and bar = 72; with a video height of 576, y = 288 maps to
    // 288.
    double ph = double(g.W) * g.ay / g.ax;
    double bar = (g.H - ph) / 2;
    if (y <= bar || y >= bar + ph) return false;
    *vx = static_cast<int>(double(g.vw) * x / g.W);
    *vy = static_cast<int>((y - bar) / ph * g.vh);
  }
  return true;
}

bool CTeletextDecoder::MapWindowPoint(int x, int y, int* vx, int* vy) {
  if (!m_pGraph) return false;
  ComPtr<IVideoWindow> window;
  ComPtr<IBaseFilter> renderer;
  if (SUCCEEDED(m_pGraph->FindFilterByName(u"Video Renderer", renderer.put())) && renderer)
    renderer->QueryInterface(IID_IVideoWindow, window.put_void());
  // The graph's own window is used only if no filter of that name offers one.
  if (!window) m_pGraph->QueryInterface(IID_IVideoWindow, window.put_void());
  ComPtr<IBasicVideo2> video2;
  ComPtr<IBasicVideo> video;
  m_pGraph->QueryInterface(IID_IBasicVideo2, video2.put_void());
  m_pGraph->QueryInterface(IID_IBasicVideo, video.put_void());
  LONG W = 0, H = 0, ax = 0, ay = 0, vw = 0, vh = 0;
  if (!window || !video2 || !video || FAILED(window->get_Width(&W)) || FAILED(window->get_Height(&H)) ||
      FAILED(video2->GetPreferredAspectRatio(&ax, &ay)) || FAILED(video->GetVideoSize(&vw, &vh)))
    return false;
  return MapWindowToVideo({W, H, ax, ay, vw, vh}, x, y, vx, vy);
}

HRESULT CTeletextDecoder::ActivateAtPosition(int x, int y) {
  if (!parser_ || !presentation_) return E_UNEXPECTED;
  int vx = 0, vy = 0;
  if (!MapWindowPoint(x, y, &vx, &vy)) return S_OK;
  std::optional<HotSpot> hit;
  {
    std::lock_guard<std::recursive_mutex> sl(parser_->store_lock());
    // Hot spots are measured from the page's left edge, while vx counts from the video's, so the
    // margin comes off.
    hit = presentation_->HitTest(vx - presentation_->LeftMargin(), vy);
  }
  SelectHit(hit);
  return S_OK;
}

HRESULT CTeletextDecoder::ActivateLink(int index) {
  if (index < 1 || index > 4) return E_INVALIDARG;
  if (!parser_ || !presentation_) return E_FAIL;
  std::optional<PageAddress> link = parser_->Link(index - 1);
  if (!link) return S_OK;
  std::lock_guard<std::mutex> pl(page_lock_);
  // The link is already in stored form, so it needs neither the mask nor Bcd.
  Request(link->magazine, link->page);
  subtitle_ = false;
  parser_->SetSubtitleMode(false);
  presentation_->SetSubtitle(false);
  return S_OK;
}

HRESULT CTeletextDecoder::SetBoldFont(int on) {
  if (!presentation_) return E_UNEXPECTED;
  std::lock_guard<std::recursive_mutex> sl(parser_->store_lock());
  presentation_->SetBold(on != 0);
  return S_OK;
}

HRESULT CTeletextDecoder::FlushAllPages() {
  if (!parser_) return E_UNEXPECTED;
  // Comes before Clear, or data still in the ring could be parsed afterwards and bring old pages
  // back.
  Drain();
  parser_->Clear();
  // The splitter and the assembler belong to the worker: it resets them before its next read.
  reset_request_ = true;
  return S_OK;
}

HRESULT CTeletextDecoder::ShowInputNumber(BYTE magazine, BYTE digits) {
  if (!presentation_) return E_UNEXPECTED;
  {
    std::lock_guard<std::recursive_mutex> sl(parser_->store_lock());
    presentation_->SetTypedNumber(magazine, digits);
  }
  // The number appears with the worker's next drawing, which needs new data to arrive.
  forced_ = true;
  return S_OK;
}

HRESULT CTeletextDecoder::SetAlphaBlending(DWORD alpha) {
  if (alpha >= 256) return E_INVALIDARG;
  OverlayAlpha(alpha);
  return S_OK;
}

HRESULT CTeletextDecoder::GetInitialPage(BYTE* magazine, BYTE* page) {
  if (!magazine || !page) return E_POINTER;
  if (!parser_) return E_UNEXPECTED;
  // The answer is in stored form: magazine 8 reads as 0 and page 42 as 0x42, so convert both
  // before calling SetPage.
  PageAddress a = parser_->InitialPage();
  *magazine = a.magazine;
  *page = a.page;
  return S_OK;
}

HRESULT CTeletextDecoder::SetTimeout(int seconds) {
  std::lock_guard<std::mutex> pl(page_lock_);
  timeout_ = seconds;
  return S_OK;
}

HRESULT CTeletextDecoder::GetPageBitmap(gfx::Surface** bitmap, int* width, int* height) {
  if (!bitmap || !width || !height) return E_POINTER;
  if (!parser_ || !presentation_) return E_UNEXPECTED;
  // One lock spans size and copy, so the worker cannot redraw at another size in between.
  std::lock_guard<std::recursive_mutex> sl(parser_->store_lock());
  int w = presentation_->RenderWidth(), h = presentation_->RenderHeight();
  auto* s = new (std::nothrow) gfx::Surface(w, h);
  if (!s) return E_OUTOFMEMORY;
  presentation_->CopyBitmap(s->bytes(), s->stride());
  *bitmap = s;
  *width = w;
  *height = h;
  return S_OK;
}

HRESULT CTeletextDecoder::GetPageList(int magazine, BYTE* list, int, int* count) {
  if (!parser_) return S_OK;
  if (!list || !count) return E_POINTER;
  *count = 0;
  if (magazine < 0 || magazine > 7) return S_OK;
  std::vector<uint8_t> pages = parser_->PageList(static_cast<uint8_t>(magazine));
  size_t n = std::min<size_t>(pages.size(), 160);
  std::copy_n(pages.begin(), n, list);
  *count = static_cast<int>(n);
  return S_OK;
}

HRESULT CTeletextDecoder::ActivateBitmapAtPosition(int x, int y) {
  if (!parser_ || !presentation_) return E_UNEXPECTED;
  std::optional<HotSpot> hit;
  {
    std::lock_guard<std::recursive_mutex> sl(parser_->store_lock());
    hit = presentation_->HitTest(x, y);
  }
  SelectHit(hit);
  return S_OK;
}

// ---- ITeletextDecoder2 ----

HRESULT CTeletextDecoder::DrawPage(HWND window, int magazine, BYTE page) {
  if (!parser_ || !presentation_ || !window) return E_UNEXPECTED;
  if (magazine < 0 || magazine > 8) return E_INVALIDARG;
  uint8_t mag = static_cast<uint8_t>(magazine & 7);
  {
    // Sets the shown page directly, without the store check. A different page still in req_mag_
    // and req_page_ takes over at a later decode step once stored.
    std::lock_guard<std::mutex> pl(page_lock_);
    shown_mag_ = mag;
    shown_page_ = page;
  }
  overlay::DrawIntoWindow(window, [&](gfx::Surface& dc, int width, int height) {
    std::lock_guard<std::recursive_mutex> sl(parser_->store_lock());
    presentation_->RenderForWindow(dc, mag, page, width + 1, height + 1);
  });
  forced_ = true;
  return S_OK;
}

HRESULT CTeletextDecoder::GetHotSpots(int* count, RECT* rects) {
  if (!count && !rects) return E_POINTER;
  if (!presentation_) {
    if (count) *count = 0;
    return S_OK;
  }
  std::vector<HotSpot> spots;
  {
    std::lock_guard<std::recursive_mutex> sl(parser_->store_lock());
    spots = presentation_->HotSpots();
  }
  // Capped to what the caller's array holds; either pointer may be null, so the count can be asked
  // for alone.
  size_t n = std::min(spots.size(), CTeletextPresentation::kMaxHotSpots);
  if (count) *count = static_cast<int>(n);
  if (rects)
    for (size_t i = 0; i < n; ++i) rects[i] = {spots[i].left, spots[i].top, spots[i].right, spots[i].bottom};
  return S_OK;
}

HRESULT CTeletextDecoder::DrawLink(HWND window, int index) {
  if (index < 0 || index > 3) return E_INVALIDARG;
  if (!parser_ || !presentation_) return S_OK;
  std::optional<PageAddress> link = parser_->Link(index);
  if (!link || (link->magazine == 0 && link->page == 0)) return S_OK;
  uint8_t mag, page;
  {
    std::lock_guard<std::mutex> pl(page_lock_);
    // The linked page is only requested; the window below gets the page shown now.
    Request(link->magazine, link->page);
    mag = shown_mag_;
    page = shown_page_;
  }
  if (window) {
    overlay::DrawIntoWindow(window, [&](gfx::Surface& dc, int, int) {
      std::lock_guard<std::recursive_mutex> sl(parser_->store_lock());
      presentation_->RenderForWindow(dc, mag, page, 1920, 1088);
    });
  }
  forced_ = true;
  return S_OK;
}

HRESULT CTeletextDecoder::SetBackColor(int on, DWORD colorref) {
  if (!presentation_) return E_UNEXPECTED;
  std::lock_guard<std::recursive_mutex> sl(parser_->store_lock());
  // No redraw is forced, so the colour shows from the next drawing on.
  presentation_->SetBackground(on != 0, colorref);
  return S_OK;
}

}  // namespace vantra::teletext
