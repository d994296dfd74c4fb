/*
 * Holds each incoming sample until its start time is due on the clock, then renders it on the
 * thread that delivered it. The input pin forwards stream calls to the renderer, which calls back
 * into the pin's base for the common checks. m_InterfaceLock serialises state changes;
 * m_RendererLock guards the streaming fields, and m_cv wakes a waiting Receive or GetState when
 * they change. Where both locks are held, the interface lock is taken first. It must be recursive,
 * as Run calls Pause and the interface query calls GetPin while holding it.
 */
#include "dshow/renderer.h"

using dshow::Time;

CRendererInputPin::CRendererInputPin(CBaseRenderer* renderer, HRESULT* phr, LPCWSTR pinName)
    : CBaseInputPin("Renderer pin", renderer, renderer->StateLock(), phr, pinName), m_pRenderer(renderer) {}

HRESULT CRendererInputPin::Receive(IMediaSample* pSample) { return m_pRenderer->Receive(pSample); }
HRESULT CRendererInputPin::EndOfStream() { return m_pRenderer->EndOfStream(); }

// The base pin goes first here and last in EndFlush, so the renderer is ready for samples again
// before the pin takes them.
HRESULT CRendererInputPin::BeginFlush() {
  CBaseInputPin::BeginFlush();
  return m_pRenderer->BeginFlush();
}

HRESULT CRendererInputPin::EndFlush() {
  HRESULT hr = m_pRenderer->EndFlush();
  CBaseInputPin::EndFlush();
  return hr;
}

HRESULT CRendererInputPin::CheckMediaType(const CMediaType* pmt) { return m_pRenderer->CheckMediaType(pmt); }

HRESULT CRendererInputPin::SetMediaType(const CMediaType* pmt) {
  HRESULT hr = CBaseInputPin::SetMediaType(pmt);
  if (FAILED(hr)) return hr;
  return m_pRenderer->SetMediaType(pmt);
}

// The renderer goes first and can refuse the connection before the base pin completes it.
HRESULT CRendererInputPin::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = m_pRenderer->CompleteConnect(pReceivePin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CompleteConnect(pReceivePin);
}

HRESULT CRendererInputPin::BreakConnect() {
  m_pRenderer->BreakConnect();
  return CBaseInputPin::BreakConnect();
}

HRESULT CRendererInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  return CBaseInputPin::NewSegment(tStart, tStop, dRate);
}

CBaseRenderer::CBaseRenderer(REFCLSID clsid, const char* name, IUnknown* outer, HRESULT*)
    : CBaseFilter(name, outer, &m_InterfaceLock, clsid) {}

CBaseRenderer::~CBaseRenderer() {
  // The seeking helper was built on the input pin, so it goes before the pin does.
  delete m_pPosition;
  delete m_pInputPin;
  if (m_pRenderClock) m_pRenderClock->Release();
}

HRESULT CBaseRenderer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) {
    CAutoLock l(&m_InterfaceLock);
    if (!m_pPosition) {
      HRESULT hr = S_OK;
      CBasePin* pin = GetPin(0);
      m_pPosition = new (std::nothrow) CPosPassThru("Renderer seeking", GetOwner(), &hr, pin);
      if (!m_pPosition) return E_OUTOFMEMORY;
      if (FAILED(hr)) {
        delete m_pPosition;
        m_pPosition = nullptr;
        return hr;
      }
    }
    return m_pPosition->NonDelegatingQueryInterface(riid, ppv);
  }
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* CBaseRenderer::GetPin(int n) {
  CAutoLock l(&m_InterfaceLock);
  if (n != 0) return nullptr;
  if (!m_pInputPin) {
    HRESULT hr = S_OK;
    m_pInputPin = new (std::nothrow) CRendererInputPin(this, &hr, GetPinName());
  }
  return m_pInputPin;
}

bool CBaseRenderer::IsCued() {
  std::lock_guard<std::mutex> g(m_RendererLock);
  return m_bCued;
}

HRESULT CBaseRenderer::Stop() {
  {
    // Release a Receive that waits (paused hold or sample time) before the pins go inactive.
    std::lock_guard<std::mutex> g(m_RendererLock);
    m_rState = State_Stopped;
    m_bCued = false;
    m_bEOS = false;
    m_bEOSDelivered = false;
  }
  m_cv.notify_all();
  CAutoLock l(&m_InterfaceLock);
  HRESULT hr = CBaseFilter::Stop();
  std::lock_guard<std::mutex> g(m_RendererLock);
  if (m_pRenderClock) {
    m_pRenderClock->Release();
    m_pRenderClock = nullptr;
  }
  return hr;
}

HRESULT CBaseRenderer::Pause() {
  CAutoLock l(&m_InterfaceLock);
  // Read before CBaseFilter::Pause changes m_State, because the cue and end-of-stream flags are
  // reset only when coming from stopped.
  FILTER_STATE old = m_State;
  {
    std::lock_guard<std::mutex> g(m_RendererLock);
    if (old == State_Stopped) {
      m_bCued = false;
      m_bEOS = false;
      m_bEOSDelivered = false;
      m_bAbort = false;
    } else if (old == State_Running) {
      // Cued again only by a waiting sample or the end of the stream.
      m_bCued = m_pMediaSample != nullptr || m_bEOS;
    }
  }
  HRESULT hr = CBaseFilter::Pause();
  {
    std::lock_guard<std::mutex> g(m_RendererLock);
    m_rState = State_Paused;
    // Nothing can arrive on an unconnected pin: count it as cued.
    if (!m_pInputPin || !m_pInputPin->IsConnected()) m_bCued = true;
  }
  m_cv.notify_all();
  return hr;
}

HRESULT CBaseRenderer::Run(REFERENCE_TIME tStart) {
  CAutoLock l(&m_InterfaceLock);
  if (m_State == State_Stopped) {
    HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  HRESULT hr = CBaseFilter::Run(tStart);
  std::unique_lock<std::mutex> lk(m_RendererLock);
  if (m_pRenderClock) m_pRenderClock->Release();
  // Receive reads this counted copy under m_RendererLock, so Stop can drop the clock without
  // pulling it from under a waiting sample.
  m_pRenderClock = m_pClock;
  if (m_pRenderClock) m_pRenderClock->AddRef();
  m_rStart = tStart;
  m_rState = State_Running;
  m_cv.notify_all();
  if (m_bEOS && !m_pMediaSample) SendEndOfStreamLocked(lk);
  return hr;
}

HRESULT CBaseRenderer::GetState(DWORD dwMSecs, FILTER_STATE* State) {
  if (!State) return E_POINTER;
  std::unique_lock<std::mutex> lk(m_RendererLock);
  *State = m_rState;
  if (m_rState != State_Paused) return S_OK;
  if (m_bCued) return S_OK;
  // The wait also ends on a change of state, so a Stop or Run from another thread is reported at
  // once, not after the timeout.
  bool cued = Time().WaitUntil(m_cv, lk, dshow::DeadlineAfterMs(dwMSecs),
                               [&] { return m_bCued || m_rState != State_Paused; });
  *State = m_rState;
  return (cued || m_rState != State_Paused) ? S_OK : VFW_S_STATE_INTERMEDIATE;
}

// Expects lk held and returns with it held. The flag is set before the lock is dropped, so
// EndOfStream and Run cannot both send the event; the lock is free during NotifyEvent so that its
// handling can call back into the renderer.
void CBaseRenderer::SendEndOfStreamLocked(std::unique_lock<std::mutex>& lk) {
  if (m_bEOSDelivered) return;
  m_bEOSDelivered = true;
  lk.unlock();
  NotifyEvent(EC_COMPLETE, S_OK, 0);
  lk.lock();
}

HRESULT CBaseRenderer::Receive(IMediaSample* pSample) {
  // BaseReceive, not Receive, which would lead straight back here.
  HRESULT hr = m_pInputPin->BaseReceive(pSample);
  if (hr != S_OK) return hr;
  REFERENCE_TIME st = 0, et = 0;
  bool timed = SUCCEEDED(pSample->GetTime(&st, &et));
  std::unique_lock<std::mutex> lk(m_RendererLock);
  if (m_rState == State_Stopped) return VFW_E_WRONG_STATE;
  if (m_bAbort) return S_FALSE;
  if (m_bEOS) return dshow::VFW_E_SAMPLE_REJECTED_EOS;
  // Catches a flush that begins and ends before this thread wakes: m_bAbort is false again by
  // then, but the count has gone from, say, 4 to 5, and the old sample is dropped.
  uint64_t flushes = m_flushes;
  pSample->AddRef();
  m_pMediaSample = pSample;
  bool first = !m_bCued;
  m_bCued = true;
  m_cv.notify_all();
  if (first && m_rState == State_Paused) {
    lk.unlock();
    OnReceiveFirstSample(pSample);
    lk.lock();
  }
  bool render = false;
  for (;;) {
    if (m_bAbort || m_flushes != flushes || m_rState == State_Stopped) break;
    if (m_rState == State_Running) {
      REFERENCE_TIME now = 0;
      if (!timed || !m_pRenderClock || FAILED(m_pRenderClock->GetTime(&now)) || now >= m_rStart + st) {
        render = true;
        break;
      }
      FILTER_STATE state = m_rState;
      // Turns the clock's remaining time into a deadline: start 50,000,000, sample time 10,000,000
      // and clock 57,000,000 leave 3,000,000 units of 100 ns, or 0.3 s. The loop then reads the
      // clock again, so one that runs slow just waits once more.
      REFERENCE_TIME deadline = Time().Now() + (m_rStart + st - now);
      Time().WaitUntil(m_cv, lk, deadline, [&] { return m_bAbort || m_flushes != flushes || m_rState != state; });
      continue;
    }
    m_cv.wait(lk);  // paused: hold the sample until run, stop or flush
  }
  m_pMediaSample = nullptr;
  // Rendering runs without the lock, so Stop and BeginFlush can take it meanwhile; the reference
  // added above keeps the sample alive.
  lk.unlock();
  hr = S_FALSE;
  if (render) {
    OnRenderStart(pSample);
    hr = DoRenderSample(pSample);
    OnRenderEnd(pSample);
  }
  pSample->Release();
  return render ? hr : S_FALSE;
}

HRESULT CBaseRenderer::EndOfStream() {
  std::unique_lock<std::mutex> lk(m_RendererLock);
  if (m_rState == State_Stopped) return VFW_E_WRONG_STATE;
  if (m_bAbort) return S_FALSE;
  m_bEOS = true;
  m_bCued = true;
  m_cv.notify_all();
  // While paused the end is just recorded, and Run sends the event later.
  if (m_rState == State_Running) SendEndOfStreamLocked(lk);
  return S_OK;
}

HRESULT CBaseRenderer::BeginFlush() {
  {
    std::lock_guard<std::mutex> g(m_RendererLock);
    m_bAbort = true;
    ++m_flushes;
    // Forgetting the old end of stream lets samples in again after a seek and lets the next end
    // send its own event.
    m_bEOS = false;
    m_bEOSDelivered = false;
  }
  m_cv.notify_all();
  return S_OK;
}

HRESULT CBaseRenderer::EndFlush() {
  std::lock_guard<std::mutex> g(m_RendererLock);
  m_bAbort = false;
  m_bEOS = false;
  m_bEOSDelivered = false;
  // Paused after a flush (a seek): cued again by the next sample.
  if (m_rState == State_Paused) m_bCued = false;
  return S_OK;
}
