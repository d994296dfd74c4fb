/*
 * Turns subtitle packets into timed pictures. PinReceive lets samples in while the filter is
 * enabled, feeds those of the PCR PID to the clock and passes the others to the base class, whose
 * ring DecodeStep reads. DecodeStep rebuilds PES packets or takes bare segments, parses them,
 * waits for the page's time and calls RenderAndDeliver, which renders, notifies the graph and
 * fills an output sample. The clock links both sides: a shown page sets its deadline, and a later
 * PCR erases the window. Calls that need the parser or renderer return E_UNEXPECTED until
 * CreateDecoder has made them.
 */
#include "subtitlefilter/subtitle_filter.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "dshow/guids.h"
#include "dshow/setup.h"
#include "tsutil/tsutil.h"

namespace vantra::subtitle {
namespace {

const AMOVIESETUP_MEDIATYPE kInType[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO}};
const AMOVIESETUP_MEDIATYPE kOutType[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32}};
const AMOVIESETUP_PIN kPins[] = {
    dshow::InputPin(u"DVB Subtitle In", kInType, nullptr, u"DVB Subtitle Out"),
    dshow::OutputPin(u"DVB Subtitle Out", kOutType, nullptr, u"DVB Subtitle In"),
};
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(&CLSID_SubtitleDecoder, u"Oska SubtitleDecoder", 0x200000, kPins);

overlay::COverlayDecoderFilter::Config SubtitleConfig() {
  overlay::COverlayDecoderFilter::Config c;
  c.subtitle = true;
  c.width = CSubtitleDecoder::kWidth;
  c.height = CSubtitleDecoder::kHeight;
  c.buffer_size = 0;  // the output type's sample size
  return c;
}

}  // namespace

const AMOVIESETUP_FILTER* SubtitleSetup() { return &kSetup; }

CUnknown* CSubtitleDecoder::CreateInstance(IUnknown* outer, HRESULT* phr) {
  return overlay::CreateFilter<CSubtitleDecoder>(outer, phr);
}

CSubtitleDecoder::CSubtitleDecoder(IUnknown* outer)
    : COverlayDecoderFilter("Oska SubtitleDecoder", outer, CLSID_SubtitleDecoder, SubtitleConfig()) {}

// Called here because this class's members and overrides still exist; in the base destructor they
// would be gone.
CSubtitleDecoder::~CSubtitleDecoder() { FinalRelease(); }

HRESULT CSubtitleDecoder::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_ISubtitleDecoder) return GetInterface(static_cast<ISubtitleDecoder*>(this), ppv);
  if (riid == IID_ISubtitleDecoder2) return GetInterface(static_cast<ISubtitleDecoder2*>(this), ppv);
  return COverlayDecoderFilter::NonDelegatingQueryInterface(riid, ppv);
}

const AMOVIESETUP_FILTER* CSubtitleDecoder::GetSetupData() { return &kSetup; }

bool CSubtitleDecoder::CreateDecoder() {
  return overlay::MakeDecoder(parser_, renderer_);
}

// The renderer works on the parser, so it has to go first.
void CSubtitleDecoder::DestroyDecoder() {
  renderer_.reset();
  parser_.reset();
}

// `gate_` keeps its value: after a restart samples are still received and parsed, but DecodeStep
// renders no page.
void CSubtitleDecoder::OnStop() {
  clock_.Reset();
  render_ = false;  // rendering stays off until the next Enable
}

void CSubtitleDecoder::OnRingReset() { clock_.ResetLatch(); }

HRESULT CSubtitleDecoder::PinReceive(IMediaSample* sample) {
  // S_OK lets the upstream filter go on sending while samples are being dropped.
  if (!gate_) return S_OK;
  HRESULT hr = InPin()->BaseReceive(sample);
  // A result other than S_OK, such as S_FALSE during a flush, goes back to the sender and the
  // sample is not stored.
  if (hr != S_OK) return hr;
  BYTE* p = nullptr;
  if (SUCCEEDED(sample->GetPointer(&p)) && p) {
    LONG n = sample->GetActualDataLength();
    // The PID sits in the second and third byte of a packet, hence the minimum of 3. The first
    // packet decides for the whole sample.
    if (n >= 3 && tsutil::Pid(p) == pcr_pid_) {
      // The programme clock: never stored, it only moves the clock on.
      OnPcrSample(p, static_cast<size_t>(n));
      return S_OK;
    }
  }
  return Receive(sample);
}

void CSubtitleDecoder::OnPcrSample(const uint8_t* data, size_t len) {
  // One copy of the PID serves both lookups, so a SetPcrPid call in between cannot make them
  // disagree.
  int pid = pcr_pid_;
  auto hit = tsutil::FindFirstPcr(data, len, pid);
  if (!hit) return;
  auto base = tsutil::PcrBase(data + hit->offset, pid);
  if (!base) return;
  clock_.OnPcr(*base);
  // Expiry is checked when a PCR arrives, so a page leaves the window at the first PCR past its
  // deadline and stays if PCRs stop.
  if (clock_.TakeExpired()) EraseWindow();
}

void CSubtitleDecoder::EraseWindow() {
  // Guards `window_` against a DrawPage call on another thread.
  std::lock_guard<std::mutex> wl(window_lock_);
  if (window_ && renderer_) {
    overlay::DrawIntoWindow(window_, [&](gfx::Surface& dc, int width, int height) {
      renderer_->EraseWindow(dc, width + 1, height + 1);
    });
  }
  OverlayKind(1);
}

void CSubtitleDecoder::DecodeStep() {
  int64_t time = 0;
  size_t n = ReadRing(&time);
  if (n == 0) return;
  if (TsMode()) {
    for (const uint8_t* packet : splitter_.Split(work_.data(), n)) {
      if (Interrupted()) break;
      auto pes = assembler_.Push(packet);
      // A PES is complete once the next one begins, so most packets yield nothing here.
      if (!pes) continue;
      // The clock when the wait starts: the page's time-out runs from the end of its wait,
      // while the programme clock moves on during it.
      const int64_t waitFrom = clock_.ClockMs();
      // For a page 1500 ms ahead of the clock with a 2 s time-out, the wait is 1500 and the page
      // expires 3500 ms after `waitFrom`.
      int64_t wait = clock_.WaitMs(pes->pts, pes->has_pts);
      REFERENCE_TIME now = 0;
      if (FAILED(StreamTime(&now))) now = 0;
      int64_t sample_time = clock_.SampleTime(pes->pts, pes->has_pts, now);
      CSubtitleParser::Result r = parser_->Parse(pes->data, pes->length, sample_time);
      // Parsing goes on while rendering is off; a payload without objects is neither waited for
      // nor drawn.
      if (r.objects && render_) {
        wait += clock_.Delay();
        // The wait is capped by the clock and ends early when the filter stops or flushes.
        if (!SleepMs(wait)) break;
        RenderAndDeliver(waitFrom + wait);
      }
    }
    splitter_.Clear();
  } else {
    CSubtitleParser::Result r = parser_->Parse(work_.data(), n, time);
    // A segment cut by the end of the read is completed by the next one.
    size_t rest = n - std::min(r.consumed, n);
    if (rest > 0 && rest <= kWorkSize - kMaxPiece) {
      std::memmove(work_.data(), work_.data() + (n - rest), rest);
      carry_len_ = rest;
    }
    // Bare segments have no PTS to wait for, so the page counts as shown now.
    if (r.objects && render_) RenderAndDeliver(clock_.ClockMs());
  }
}

HRESULT CSubtitleDecoder::RenderAndDeliver(int64_t shown_ms) {
  try {
    // Allocated with the first page and then reused. A failed allocation becomes a result code
    // instead of an exception leaving the decode step.
    if (image_.empty()) image_.resize(kImageBytes);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // The buffer still holds the previous page, and transparent pixels must come out as zero.
  std::fill(image_.begin(), image_.end(), 0);
  renderer_->RenderToImage(image_.data(), kWidth, kHeight, size_t{kWidth} * 4);
  uint8_t page_id = renderer_->RenderToBitmap();
  uint8_t time_out = parser_->PageTimeOut();
  // Sent once the bitmap is ready, so a receiver can answer with DrawPage. The event and the
  // deadline do not depend on a connected output pin.
  NotifyEvent(EC_SUBTITLE_PAGE_RENDERED, page_id, time_out);
  clock_.PageShown(shown_ms, time_out);

  overlay::COverlayOutputPin* out = OutPin();
  if (!out || !out->IsConnected()) return S_OK;
  IMediaSample* sample = nullptr;
  HRESULT hr = out->GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
  if (FAILED(hr) || !sample) return hr;
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  // A negative size becomes 0 before the cast, which would otherwise turn it into a huge number. A
  // smaller buffer gets a cut image.
  size_t n = std::min(kImageBytes, static_cast<size_t>(std::max<LONG>(sample->GetSize(), 0)));
  if (data) std::memcpy(data, image_.data(), n);
  sample->SetActualDataLength(static_cast<LONG>(n));
  sample->SetSyncPoint(TRUE);
  sample->SetDiscontinuity(TRUE);
  REFERENCE_TIME start = 0;
  {
    std::lock_guard<std::mutex> g(parser_->lock());
    start = parser_->SampleTime();
  }
  // Seconds to 100 ns units: a time-out of 2 adds 20,000,000.
  REFERENCE_TIME stop = start + REFERENCE_TIME{time_out} * 10'000'000;
  sample->SetTime(&start, &stop);
  hr = out->Deliver(sample);
  sample->Release();
  return hr;
}

// ---- ISubtitleDecoder ----

HRESULT CSubtitleDecoder::Enable(int on) {
  overlay::COverlayOutputPin* out = OutPin();
  if (!out) return E_UNEXPECTED;
  std::lock_guard<std::mutex> g(enable_lock_);
  IPin* peer = out->GetConnected();
  // The flush around the switch makes the downstream pin discard what it still holds. The lock
  // keeps the begin and end calls of two Enable calls from mixing.
  if (peer) peer->BeginFlush();
  // After OnStop this is where rendering comes back on, so a restarted graph needs another Enable.
  render_ = on != 0;
  gate_ = on != 0;
  if (peer) peer->EndFlush();
  return S_OK;
}

HRESULT CSubtitleDecoder::SetPage(int composition_page, int ancillary_page) {
  if (!parser_) return E_UNEXPECTED;
  parser_->SetPages(static_cast<uint16_t>(composition_page), static_cast<uint16_t>(ancillary_page));
  OverlayKind(1);
  return S_OK;
}

HRESULT CSubtitleDecoder::SetPcrPid(int pid) {
  pcr_pid_ = pid;
  return S_OK;
}

HRESULT CSubtitleDecoder::SetDelay(int milliseconds) {
  // A page already on show is affected too: a deadline of 7000 ms moves to 7500 with a delay of
  // 500.
  clock_.SetDelay(milliseconds);
  return S_OK;
}

// ---- ISubtitleDecoder2 ----

HRESULT CSubtitleDecoder::DrawPage(HWND window, int page_id, int) {
  if (!parser_ || !renderer_) return E_UNEXPECTED;
  if (window) {
    overlay::DrawIntoWindow(window, [&](gfx::Surface& dc, int width, int height) {
      // If the id is not that of the rendered page nothing is drawn, but the window is still
      // remembered below for erasing.
      renderer_->DrawToWindow(dc, static_cast<uint8_t>(page_id), width + 1, height + 1);
    });
  }
  OverlayKind(1);
  std::lock_guard<std::mutex> wl(window_lock_);
  // A null window ends the erasing, since EraseWindow then has no target.
  window_ = window;
  return S_OK;
}

HRESULT CSubtitleDecoder::SetBackColor(DWORD colorref) {
  if (!renderer_) return E_UNEXPECTED;
  renderer_->SetBackground(colorref);
  return S_OK;
}

}  // namespace vantra::subtitle
