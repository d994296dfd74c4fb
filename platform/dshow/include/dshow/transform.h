// Transform filters: one input "XForm In" (id "In") and one output "XForm Out" (id "Out").
// CTransformFilter delivers into a fresh output buffer; CTransInPlaceFilter works on the
// input sample itself and passes it on (copying only when the two sides use different
// allocators).
#pragma once

#include <atomic>

#include "dshow/filter.h"

class CTransformFilter;

class CTransformInputPin : public CBaseInputPin {
 public:
  CTransformInputPin(const char* objectName, CTransformFilter* filter, HRESULT* phr, LPCWSTR pinName);
  HRESULT QueryId(LPWSTR* Id) override;
  HRESULT CheckConnect(IPin* pPin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  // CheckInputType, plus CheckTransform against the output type once the output is connected.
  HRESULT CheckMediaType(const CMediaType* mtIn) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT Receive(IMediaSample* pSample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
  // The base receive checks, for filters that override Receive.
  HRESULT BaseReceive(IMediaSample* pSample) { return CBaseInputPin::Receive(pSample); }

 protected:
  CTransformFilter* m_pTransformFilter;
};

class CTransformOutputPin : public CBaseOutputPin {
 public:
  CTransformOutputPin(const char* objectName, CTransformFilter* filter, HRESULT* phr, LPCWSTR pinName);
  ~CTransformOutputPin() override;
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT QueryId(LPWSTR* Id) override;
  HRESULT CheckConnect(IPin* pPin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
  HRESULT CheckMediaType(const CMediaType* mtOut) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  // Quality messages go to the filter's AlterQuality, and upstream when it answers S_FALSE.
  HRESULT Notify(IBaseFilter* pSender, Quality q) override;

 protected:
  CTransformFilter* m_pTransformFilter;
  CPosPassThru* m_pPosition = nullptr;
};

class CTransformFilter : public CBaseFilter {
 public:
  CTransformFilter(const char* name, IUnknown* outer, REFCLSID clsid);
  ~CTransformFilter() override;

  int GetPinCount() override { return 2; }
  // Both pins are made on the first call; if the output cannot be made the input goes too.
  CBasePin* GetPin(int n) override;
  HRESULT FindPin(LPCWSTR Id, IPin** ppPin) override;
  // Input inactive under the filter lock, output inactive and StopStreaming under the
  // receive lock.
  HRESULT Stop() override;
  // From stopped: StartStreaming, or one end of stream when the input is unconnected.
  HRESULT Pause() override;

  // Hooks.
  virtual HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut);
  virtual HRESULT CheckInputType(const CMediaType* mtIn) = 0;
  virtual HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) = 0;
  virtual HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) = 0;
  virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) = 0;
  virtual HRESULT StartStreaming() { return S_OK; }
  virtual HRESULT StopStreaming() { return S_OK; }
  virtual HRESULT AlterQuality(Quality) { return S_FALSE; }
  virtual HRESULT SetMediaType(PIN_DIRECTION, const CMediaType*) { return S_OK; }
  virtual HRESULT CheckConnect(PIN_DIRECTION, IPin*) { return S_OK; }
  virtual HRESULT BreakConnect(PIN_DIRECTION) { return S_OK; }
  virtual HRESULT CompleteConnect(PIN_DIRECTION, IPin*) { return S_OK; }
  virtual HRESULT Receive(IMediaSample* pSample);
  virtual HRESULT EndOfStream();
  virtual HRESULT BeginFlush();
  virtual HRESULT EndFlush();
  virtual HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

  // A delivery buffer carrying the input's times, flags and media times.
  HRESULT InitializeOutputSample(IMediaSample* pSample, IMediaSample** ppOutSample);

  CTransformInputPin* InputPin() { return m_pInput; }
  CTransformOutputPin* OutputPin() { return m_pOutput; }

 protected:
  friend class CTransformInputPin;
  friend class CTransformOutputPin;
  bool m_bEOSDelivered = false;
  // Set by the streaming thread, cleared by a pause from the application's.
  std::atomic<bool> m_bSampleSkipped{false};
  std::atomic<bool> m_bQualityChanged{false};
  CCritSec m_csFilter;   // filter state
  CCritSec m_csReceive;  // streaming; order: filter, then receive
  CTransformInputPin* m_pInput = nullptr;
  CTransformOutputPin* m_pOutput = nullptr;
};

class CTransInPlaceFilter : public CTransformFilter {
 public:
  CTransInPlaceFilter(const char* name, IUnknown* outer, REFCLSID clsid, HRESULT* phr, bool bModifiesData = true);

  virtual HRESULT Transform(IMediaSample* pSample) = 0;
  HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  // Output allocator sized like the input's (count, size, alignment, prefix).
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProperties) override;
  HRESULT Receive(IMediaSample* pSample) override;
  CBasePin* GetPin(int n) override;

  bool UsingDifferentAllocators() const;
  // A delivery buffer holding a copy of `source` (data, times, flags, attached type).
  IMediaSample* Copy(IMediaSample* source);

 protected:
  HRESULT Transform(IMediaSample*, IMediaSample*) override { return E_UNEXPECTED; }
  bool m_bModifiesData;
};
