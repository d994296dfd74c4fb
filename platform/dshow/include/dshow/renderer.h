// Renderer base: one input pin; holds the first sample while paused (the graph counts the
// renderer as cued), renders each sample at its time on the graph clock (at once without a
// clock), and reports end of stream as EC_COMPLETE once running. Stop and flush release a
// Receive that is waiting.
#pragma once

#include <condition_variable>
#include <mutex>

#include "dshow/filter.h"

class CBaseRenderer;

class CRendererInputPin : public CBaseInputPin {
 public:
  CRendererInputPin(CBaseRenderer* renderer, HRESULT* phr, LPCWSTR pinName);
  HRESULT Receive(IMediaSample* pSample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT SetMediaType(const CMediaType* pmt) override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT BreakConnect() override;
  HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
  HRESULT BaseReceive(IMediaSample* pSample) { return CBaseInputPin::Receive(pSample); }

 private:
  CBaseRenderer* m_pRenderer;
};

class CBaseRenderer : public CBaseFilter {
 public:
  CBaseRenderer(REFCLSID clsid, const char* name, IUnknown* outer, HRESULT* phr);
  ~CBaseRenderer() override;

  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override;
  virtual LPCWSTR GetPinName() { return u"In"; }

  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Run(REFERENCE_TIME tStart) override;
  // Paused and not yet cued: waits up to the time-out, then VFW_S_STATE_INTERMEDIATE.
  HRESULT GetState(DWORD dwMSecs, FILTER_STATE* State) override;

  // Hooks.
  virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
  virtual HRESULT DoRenderSample(IMediaSample* pMediaSample) = 0;
  virtual HRESULT SetMediaType(const CMediaType*) { return S_OK; }
  virtual HRESULT CompleteConnect(IPin*) { return S_OK; }
  virtual HRESULT BreakConnect() { return S_OK; }
  virtual void OnReceiveFirstSample(IMediaSample*) {}
  virtual void OnRenderStart(IMediaSample*) {}
  virtual void OnRenderEnd(IMediaSample*) {}

  virtual HRESULT Receive(IMediaSample* pSample);
  virtual HRESULT EndOfStream();
  virtual HRESULT BeginFlush();
  virtual HRESULT EndFlush();

  bool IsCued();
  CRendererInputPin* InputPin() { return m_pInputPin; }

 protected:
  void SendEndOfStreamLocked(std::unique_lock<std::mutex>& lk);

  CCritSec m_InterfaceLock;
  std::mutex m_RendererLock;
  std::condition_variable m_cv;
  CRendererInputPin* m_pInputPin = nullptr;
  CPosPassThru* m_pPosition = nullptr;
  IReferenceClock* m_pRenderClock = nullptr;  // the clock while running (referenced)
  FILTER_STATE m_rState = State_Stopped;      // under m_RendererLock
  REFERENCE_TIME m_rStart = 0;
  bool m_bCued = false;
  bool m_bEOS = false;
  bool m_bEOSDelivered = false;
  bool m_bAbort = false;  // flushing
  uint64_t m_flushes = 0;  // flushes begun: a waiting Receive that missed a short one still drops
  IMediaSample* m_pMediaSample = nullptr;  // the sample waiting to be rendered
};
