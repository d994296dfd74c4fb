/*
 * Gives a recording sink filter its single input pin, its file name handling and its seeking
 * interfaces. Samples reach the pin, which takes the receive lock, lets the base class check them
 * and hands their bytes to OnReceive. A new file name goes to OnFileName under the same lock, so
 * it cannot change in the middle of a sample. The seeking object is made on first request under
 * the filter lock and kept until the destructor.
 */
#include "tsdump/recsink.h"

#include <cstring>
#include <new>

#include "com/com.h"
#include "dshow/base.h"
#include "win/types.h"

class CRecorderSink::InputPin final : public CBaseInputPin {
 public:
  InputPin(CRecorderSink* filter, HRESULT* phr)
      : CBaseInputPin("Recorder input pin", filter, filter->StateLock(), phr, u"Input"), sink_(filter) {}

  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  HRESULT ReceiveCanBlock() override { return S_FALSE; }

  HRESULT Receive(IMediaSample* sample) override {
    CAutoLock lock(sink_->ReceiveLock());
    HRESULT hr = CBaseInputPin::Receive(sample);
    // Compared with S_OK rather than tested with FAILED, because the base class answers S_FALSE
    // while flushing and such a sample must not be recorded.
    if (hr != S_OK) return hr;
    BYTE* data = nullptr;
    hr = sample->GetPointer(&data);
    if (FAILED(hr)) return hr;
    LONG len = sample->GetActualDataLength();
    if (!data || len <= 0) return S_OK;
    return sink_->OnReceive(data, static_cast<size_t>(len));
  }

  HRESULT EndOfStream() override {
    // Waits for a sample still being handled, so completion is never reported ahead of its bytes.
    CAutoLock lock(sink_->ReceiveLock());
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    return sink_->NotifyEvent(EC_COMPLETE, S_OK, 0);
  }

  HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override {
    return CBaseInputPin::NewSegment(tStart, tStop, dRate);
  }

 private:
  CRecorderSink* sink_;
};

CRecorderSink::CRecorderSink(const char* name, IUnknown* outer, REFCLSID clsid, HRESULT* phr)
    : CBaseFilter(name, outer, &m_filterLock, clsid) {
  HRESULT hr = S_OK;
  m_pin = new (std::nothrow) InputPin(this, &hr);
  if (!m_pin && phr) *phr = E_OUTOFMEMORY;
}

CRecorderSink::~CRecorderSink() {
  delete m_pin;
  if (m_position) m_position->Release();
}

CBasePin* CRecorderSink::GetPin(int n) { return n == 0 ? m_pin : nullptr; }

HRESULT CRecorderSink::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IFileSinkFilter) return GetInterface(static_cast<IFileSinkFilter*>(this), ppv);
  if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) {
    CAutoLock lock(&m_filterLock);
    if (!m_position) {
      HRESULT hr = S_OK;
      auto* pass = new (std::nothrow) CPosPassThru("Recorder position", GetOwner(), &hr, m_pin);
      if (!pass) return E_OUTOFMEMORY;
      if (FAILED(hr)) {
        delete pass;
        return hr;
      }
      // The inner unknown is kept because a query on the outer one would come back to this filter
      // and loop. The AddRef here is matched by the Release in the destructor.
      m_position = pass->GetInner();
      m_position->AddRef();
    }
    return m_position->QueryInterface(riid, ppv);
  }
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CRecorderSink::SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE*) {
  if (!pszFileName) return E_POINTER;
  size_t len = dshow::WideLen(pszFileName);
  if (len > 260) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  std::u16string name(pszFileName, len);
  std::string path = dshow::ToUtf8(name);
  // An empty result from a non-empty name means the conversion failed; an empty name passes.
  if (path.empty() && len) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
  CAutoLock lock(&m_receiveLock);
  m_fileName = name;
  m_hasFileName = true;
  OnFileName(path);
  return S_OK;
}

HRESULT CRecorderSink::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) {
  if (!ppszFileName) return E_POINTER;
  *ppszFileName = m_hasFileName ? dshow::TaskStrDup(m_fileName) : nullptr;
  if (pmt) std::memset(pmt, 0, sizeof *pmt);
  return S_OK;
}

HRESULT CRecorderSink::AllocFileList(const std::vector<std::string>& names, void* result) {
  // Leaves the result unwritten, so callers must set their pointer to null beforehand.
  if (names.empty()) return S_OK;
  struct Header {
    uint32_t count;
    char (*names)[260];
  };
  // Header and names share one block, so a single CoTaskMemFree releases both.
  size_t bytes = sizeof(Header) + names.size() * 260;
  auto* list = static_cast<Header*>(CoTaskMemAlloc(bytes));
  if (!list) return E_OUTOFMEMORY;
  std::memset(list, 0, bytes);
  list->count = static_cast<uint32_t>(names.size());
  list->names = reinterpret_cast<char(*)[260]>(list + 1);
  // Copies at most 259 characters into zeroed entries, which keeps a terminator even when a longer
  // name is cut.
  for (size_t i = 0; i < names.size(); ++i) std::strncpy(list->names[i], names[i].c_str(), 259);
  *static_cast<Header**>(result) = list;
  return S_OK;
}
