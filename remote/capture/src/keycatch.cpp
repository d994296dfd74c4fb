// The Keycatch filter: one input pin taking any type, each sample copied and posted to the
// window set through IRemoteCapture. Posting never waits for the window.
#include "keycatch/keycatch_filter.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "dshow/base.h"
#include "dshow/filter.h"
#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "ipc/ipc.h"
#include "keycatch/keycatch.h"
#include "win/window.h"

namespace keycatch {

namespace {

class CKeycatchFilter;

class CKeycatchPin final : public CBaseInputPin {
 public:
  CKeycatchPin(CKeycatchFilter* filter, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  HRESULT GetMediaType(int position, CMediaType* type) override {
    if (!type) return E_POINTER;
    if (position != 0) return E_UNEXPECTED;
    *type = CMediaType(&MEDIATYPE_Stream);
    type->SetSubtype(&MEDIASUBTYPE_OskaRemoteData);
    return S_OK;
  }
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT ReceiveCanBlock() override { return S_FALSE; }
  HRESULT EndOfStream() override;

 private:
  CKeycatchFilter* owner_;
};

class CKeycatchFilter final : public CBaseFilter, public IRemoteCapture, public ISpecifyPropertyPages {
 public:
  CKeycatchFilter(IUnknown* outer, HRESULT* phr)
      : CBaseFilter("Velmo Remokey Capture", outer, &filterLock_, CLSID_VelmoRemokeyCapture),
        pin_(this, &filterLock_, phr) {}

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == iid_of<IRemoteCapture>) return GetInterface(static_cast<IRemoteCapture*>(this), ppv);
    if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
    if (riid == iid_of<IMediaSeeking> || riid == IID_IMediaPosition) {
      CAutoLock lock(&receiveLock_);
      if (!position_) {
        HRESULT hr = S_OK;
        auto* pos = new (std::nothrow) CPosPassThru("Keycatch position", static_cast<IBaseFilter*>(this), &hr, &pin_);
        if (!pos) return E_OUTOFMEMORY;
        if (FAILED(hr)) {
          delete pos;
          return hr;
        }
        pos->NonDelegatingQueryInterface(iid_of<IUnknown>, position_.put_void());
      }
      return position_->QueryInterface(riid, ppv);
    }
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }

  // One page, in a block the caller frees with the task allocator.
  HRESULT GetPages(CAUUID* pages) override {
    if (!pages) return E_POINTER;
    pages->cElems = 0;
    pages->pElems = static_cast<GUID*>(dshow::TaskMemAlloc(sizeof(GUID)));
    if (!pages->pElems) return E_OUTOFMEMORY;
    pages->cElems = 1;
    pages->pElems[0] = CLSID_CopyrightPropertyPage;
    return S_OK;
  }

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }

  // IRemoteCapture. Only a window of this process: the message carries a pointer into this
  // process's memory.
  uint32_t SetWindow(HWND window) override {
    DWORD pid = 0;
    if (!window || !IsWindow(window) || !GetWindowThreadProcessId(window, &pid) || pid != DWORD(getpid())) return 0;
    const UINT id = RegisterWindowMessage(kRemoteControlMessage);
    if (id < 0xC000 || id > 0xFFFF) return 0;
    std::lock_guard g(targetLock_);
    window_ = window;
    message_ = id;
    return id;
  }

  // Posts a copy of `length` bytes; the count posted, 0 when nothing was.
  LONG PostSample(const BYTE* data, LONG length) {
    HWND window;
    UINT message;
    {
      std::lock_guard g(targetLock_);
      window = window_;
      message = message_;
    }
    if (!window || !data || length < 0) return 0;
    void* copy = std::malloc(length > 0 ? size_t(length) : 1);
    if (!copy) return 0;
    if (length > 0) std::memcpy(copy, data, size_t(length));
    if (!PostMessage(window, message, reinterpret_cast<WPARAM>(copy), LPARAM(length))) {
      std::free(copy);  // the window went: nobody else will free it
      return 0;
    }
    return length;
  }

  CCritSec* ReceiveLock() { return &receiveLock_; }

 private:
  CCritSec filterLock_;
  CCritSec receiveLock_;
  CKeycatchPin pin_;
  ComPtr<IUnknown> position_;
  std::mutex targetLock_;
  HWND window_ = nullptr;
  UINT message_ = 0;
};

CKeycatchPin::CKeycatchPin(CKeycatchFilter* filter, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin("Keycatch input", filter, lock, phr, u"Input"), owner_(filter) {}

HRESULT CKeycatchPin::Receive(IMediaSample* sample) {
  CAutoLock lock(owner_->ReceiveLock());
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  BYTE* data = nullptr;
  hr = sample->GetPointer(&data);
  if (FAILED(hr)) return hr;
  // The sample's own bounds: never more than its buffer holds.
  const LONG length = std::min(sample->GetActualDataLength(), sample->GetSize());
  owner_->PostSample(data, length);
  // S_OK whether or not the sample was posted: anything else would stop the board's stream.
  return S_OK;
}

HRESULT CKeycatchPin::EndOfStream() {
  CAutoLock lock(owner_->ReceiveLock());
  return CBaseInputPin::EndOfStream();
}

}  // namespace

CUnknown* CreateKeycatchFilter(IUnknown* outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CKeycatchFilter(outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}

}  // namespace keycatch
