#include "dshow/source.h"

#include <algorithm>

CSource::CSource(const char* name, IUnknown* outer, REFCLSID clsid, HRESULT*)
    : CBaseFilter(name, outer, &m_cStateLock, clsid) {}

CSource::~CSource() {
  // Streams remove themselves from the list as they go.
  while (!m_paStreams.empty()) delete m_paStreams.back();
}

int CSource::GetPinCount() {
  CAutoLock l(&m_cStateLock);
  return int(m_paStreams.size());
}

CBasePin* CSource::GetPin(int n) {
  CAutoLock l(&m_cStateLock);
  if (n < 0 || size_t(n) >= m_paStreams.size()) return nullptr;
  return m_paStreams[size_t(n)];
}

HRESULT CSource::FindPin(LPCWSTR Id, IPin** ppPin) {
  if (!Id || !ppPin) return E_POINTER;
  // A number names the pin at that position (1-based), as well as the pin's own id.
  std::u16string_view id(Id, dshow::WideLen(Id));
  if (!id.empty() && std::all_of(id.begin(), id.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; })) {
    int n = 0;
    for (char16_t c : id) n = n * 10 + (c - u'0');
    if (CBasePin* p = GetPin(n - 1)) {
      *ppPin = p;
      p->AddRef();
      return S_OK;
    }
  }
  return CBaseFilter::FindPin(Id, ppPin);
}

HRESULT CSource::AddPin(CSourceStream* pin) {
  CAutoLock l(&m_cStateLock);
  m_paStreams.push_back(pin);
  IncrementPinVersion();
  return S_OK;
}

HRESULT CSource::RemovePin(CSourceStream* pin) {
  CAutoLock l(&m_cStateLock);
  auto it = std::find(m_paStreams.begin(), m_paStreams.end(), pin);
  if (it == m_paStreams.end()) return S_FALSE;
  m_paStreams.erase(it);
  IncrementPinVersion();
  return S_OK;
}

CSourceStream::CSourceStream(const char* objectName, HRESULT* phr, CSource* filter, LPCWSTR pinName)
    : CBaseOutputPin(objectName, filter, filter->pStateLock(), phr, pinName), m_pFilter(filter) {
  filter->AddPin(this);
}

CSourceStream::~CSourceStream() {
  Close();
  m_pFilter->RemovePin(this);
}

HRESULT CSourceStream::QueryId(LPWSTR* Id) {
  if (!Id) return E_POINTER;
  *Id = dshow::TaskStrDup(m_pName);
  return S_OK;
}

HRESULT CSourceStream::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  return GetMediaType(pMediaType);
}

HRESULT CSourceStream::CheckMediaType(const CMediaType* pMediaType) {
  CMediaType mine;
  if (GetMediaType(0, &mine) != S_OK) return E_FAIL;
  return mine == *pMediaType ? S_OK : E_FAIL;
}

HRESULT CSourceStream::Active() {
  CAutoLock l(m_pFilter->pStateLock());
  if (m_pFilter->IsActive()) return S_FALSE;
  if (!IsConnected()) return S_OK;
  HRESULT hr = CBaseOutputPin::Active();
  if (FAILED(hr)) return hr;
  if (ThreadExists()) return E_UNEXPECTED;
  if (!Create()) return E_FAIL;
  hr = Init();
  if (FAILED(hr)) {
    Close();
    return hr;
  }
  return PauseThread();
}

HRESULT CSourceStream::Inactive() {
  CAutoLock l(m_pFilter->pStateLock());
  if (!IsConnected()) return S_OK;
  // Decommit first: a thread waiting for a buffer then sees VFW_E_NOT_COMMITTED. The thread
  // ends even when that fails: one left behind would refuse the next Active.
  HRESULT hr = CBaseOutputPin::Inactive();
  if (ThreadExists()) {
    StopThread();
    Exit();
    Close();
  }
  return FAILED(hr) ? hr : S_OK;
}

void CSourceStream::StartLoop() {
  std::lock_guard<std::mutex> g(refusedLock_);
  refused_ = false;
  runPending_ = false;
}

void CSourceStream::Delivered() {
  std::lock_guard<std::mutex> g(refusedLock_);
  runPending_ = false;
}

bool CSourceStream::LeaveAfterRefusal() {
  std::lock_guard<std::mutex> g(refusedLock_);
  if (runPending_) {
    // The filter ran while this delivery was under way: downstream streams now.
    runPending_ = false;
    return false;
  }
  refused_ = true;
  return true;
}

HRESULT CSourceStream::Run(REFERENCE_TIME tStart) {
  CAutoLock l(m_pFilter->pStateLock());
  HRESULT hr = CBaseOutputPin::Run(tStart);
  if (FAILED(hr) || !IsConnected() || !ThreadExists()) return hr;
  {
    std::lock_guard<std::mutex> g(refusedLock_);
    if (!refused_) {
      // A delivering thread is not waited for (it may be waiting for data); should its
      // current delivery be refused, it delivers again instead of leaving its loop.
      runPending_ = true;
      return hr;
    }
  }
  // The thread left its loop after a refusal and answers at once.
  return RunThread();
}

HRESULT CSourceStream::Restart(const std::function<void()>& reposition) {
  CAutoLock l(m_pFilter->pStateLock());
  bool streaming = ThreadExists() && IsConnected();
  if (streaming) {
    // The flush makes a blocked Deliver return, so the loop sees the stop request.
    DeliverBeginFlush();
    StopThread();
    DeliverEndFlush();
  }
  reposition();
  if (streaming) return PauseThread();
  return S_OK;
}

DWORD CSourceStream::ThreadProc() {
  DWORD com;
  do {
    com = GetRequest();
    if (com != CMD_INIT) Reply(DWORD(E_UNEXPECTED));
  } while (com != CMD_INIT);
  HRESULT hr = OnThreadCreate();
  if (FAILED(hr)) {
    OnThreadDestroy();
    Reply(DWORD(hr));
    return 1;
  }
  Reply(S_OK);
  do {
    com = GetRequest();
    switch (com) {
      case CMD_EXIT:
        Reply(S_OK);
        break;
      case CMD_RUN:
      case CMD_PAUSE:
        // Before the reply: a Run after Active must see the thread delivering.
        StartLoop();
        Reply(S_OK);
        DoBufferProcessingLoop();
        break;
      case CMD_STOP:
        Reply(S_OK);
        break;
      default:
        Reply(DWORD(E_NOTIMPL));
        break;
    }
  } while (com != CMD_EXIT);
  OnThreadDestroy();
  return 0;
}

HRESULT CSourceStream::DoBufferProcessingLoop() {
  OnThreadStartPlay();
  DWORD com;
  do {
    while (!CheckRequest(&com)) {
      IMediaSample* sample = nullptr;
      HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
      if (FAILED(hr)) {
        // Decommitted: the pin is stopping; wait for the command.
        GetRequest();
        break;
      }
      hr = FillBuffer(sample);
      if (hr == S_OK) {
        hr = Deliver(sample);
        sample->Release();
        if (hr == S_OK) {
          Delivered();
        } else if (LeaveAfterRefusal()) {
          // Downstream refused (stopped, flushing or failed): stop pushing until told again,
          // by a stop, a restart or the filter's Run.
          return S_OK;
        }
      } else if (hr == S_FALSE) {
        sample->Release();
        DeliverEndOfStream();
        return S_OK;
      } else {
        sample->Release();
        DeliverEndOfStream();
        m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
        return hr;
      }
    }
    com = GetRequest();
    if (com == CMD_RUN || com == CMD_PAUSE) {
      Reply(S_OK);
    } else if (com != CMD_STOP) {
      Reply(DWORD(E_UNEXPECTED));
    }
  } while (com != CMD_STOP);
  return S_FALSE;
}
