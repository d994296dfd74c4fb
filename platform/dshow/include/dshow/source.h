// Push sources: a CSource filter owns CSourceStream output pins, each with one streaming
// thread that fills buffers (FillBuffer) and delivers them until FillBuffer answers S_FALSE
// (end of stream) or the pin is stopped. FillBuffer must not take the filter's state lock:
// Stop holds it while it waits for the thread.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "dshow/filter.h"

class CSourceStream;

class CSource : public CBaseFilter {
 public:
  CSource(const char* name, IUnknown* outer, REFCLSID clsid, HRESULT* phr = nullptr);
  ~CSource() override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  HRESULT FindPin(LPCWSTR Id, IPin** ppPin) override;

  HRESULT AddPin(CSourceStream* pin);
  HRESULT RemovePin(CSourceStream* pin);
  CCritSec* pStateLock() { return &m_cStateLock; }

 protected:
  CCritSec m_cStateLock;
  std::vector<CSourceStream*> m_paStreams;
};

class CSourceStream : public CAMThread, public CBaseOutputPin {
 public:
  CSourceStream(const char* objectName, HRESULT* phr, CSource* filter, LPCWSTR pinName);
  ~CSourceStream() override;

  // Hooks.
  virtual HRESULT FillBuffer(IMediaSample* pSample) = 0;
  virtual HRESULT OnThreadCreate() { return S_OK; }
  virtual HRESULT OnThreadDestroy() { return S_OK; }
  virtual HRESULT OnThreadStartPlay() { return S_OK; }
  // One-type sources override this; others override GetMediaType(int, ...).
  virtual HRESULT GetMediaType(CMediaType*) { return E_UNEXPECTED; }
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  // Default: accept exactly the type GetMediaType(0) gives.
  HRESULT CheckMediaType(const CMediaType* pMediaType) override;

  // Commit, start the thread, INIT then PAUSE (the thread starts delivering).
  HRESULT Active() override;
  // Decommit (ends a wait for a buffer), STOP and EXIT, join.
  HRESULT Inactive() override;
  // Starts the loop again when it left after a delivery refused before the filter ran
  // (downstream not streaming yet): nothing else would tell the thread to deliver.
  HRESULT Run(REFERENCE_TIME tStart) override;
  HRESULT QueryId(LPWSTR* Id) override;

  // Repositions the stream (a seek): while streaming, flushes downstream, stops the loop,
  // ends the flush, calls `reposition` (which moves the source and may send a new segment)
  // and starts delivering again; while stopped only calls `reposition`.
  HRESULT Restart(const std::function<void()>& reposition);

  enum Command : DWORD { CMD_INIT, CMD_PAUSE, CMD_RUN, CMD_STOP, CMD_EXIT };
  HRESULT Init() { return HRESULT(CallWorker(CMD_INIT)); }
  HRESULT Exit() { return HRESULT(CallWorker(CMD_EXIT)); }
  HRESULT RunThread() { return HRESULT(CallWorker(CMD_RUN)); }
  HRESULT PauseThread() { return HRESULT(CallWorker(CMD_PAUSE)); }
  HRESULT StopThread() { return HRESULT(CallWorker(CMD_STOP)); }

 protected:
  DWORD ThreadProc() override;
  virtual HRESULT DoBufferProcessingLoop();
  CSource* m_pFilter;

 private:
  // A Run may meet the thread delivering, or out of its loop after a refused delivery.
  void StartLoop();
  void Delivered();
  // False when a Run came during the refused delivery: the loop goes on.
  bool LeaveAfterRefusal();
  std::mutex refusedLock_;
  bool refused_ = false;     // out of the loop after a refusal, waiting for a command
  bool runPending_ = false;  // Run came while delivering; no delivery succeeded since
};
