/*
 * Lends out media samples over a fixed set of buffers and takes each back when its last reference
 * is released. A caller sets the properties, commits, and then gets samples; a released sample
 * returns through ReleaseBuffer, which wakes a waiting GetBuffer. The base allocator keeps the
 * commit state and the lists of all and of free samples under one mutex, and the memory allocator
 * supplies one block cut into equal strides. Each sample lent out holds a reference on its
 * allocator, so the pool outlives its samples. Properties change only while decommitted and with
 * every sample back.
 */
#include "dshow/allocator.h"

#include <algorithm>
#include <cstring>

// The sample only points at its buffer: the destructor frees the attached type but not this
// memory.
CMediaSample::CMediaSample(const char*, CBaseAllocator* allocator, HRESULT* phr, BYTE* buffer, LONG length)
    : allocator_(allocator), buffer_(buffer), cbBuffer_(length) {
  if (phr && length < 0) *phr = VFW_E_BUFFER_OVERFLOW;
}

CMediaSample::~CMediaSample() {
  if (type_) DeleteMediaType(type_);
}

HRESULT CMediaSample::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // All three identifiers give the same pointer, as COM requires for IUnknown; the pool interface
  // below is a separate base with its own cast.
  if (riid == IID_IUnknown || riid == IID_IMediaSample || riid == IID_IMediaSample2) {
    *ppv = static_cast<IMediaSample2*>(this);
    AddRef();
    return S_OK;
  }
  if (riid == iid_of<IMediaSamplePool>) {
    *ppv = static_cast<IMediaSamplePool*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

HRESULT CMediaSample::GetPoolProperties(ALLOCATOR_PROPERTIES* props) {
  if (!props) return E_POINTER;
  return allocator_ ? allocator_->GetProperties(props) : E_UNEXPECTED;
}

ULONG CMediaSample::AddRef() { return ULONG(++ref_); }

// The count is kept in a local because the object may be gone after ReleaseBuffer, which can free
// the pool's samples or drop the last reference on the allocator.
ULONG CMediaSample::Release() {
  long r = --ref_;
  if (r == 0) {
    // Back to the pool; the allocator may free this object, so touch nothing afterwards.
    ResetForReuse();
    if (allocator_) allocator_->ReleaseBuffer(this);
  }
  return ULONG(r);
}

// Clearing the flags is enough to invalidate the old times. An attached type is freed now and does
// not linger while the sample sits idle in the pool.
void CMediaSample::ResetForReuse() {
  flags_ = 0;
  typeSpecificFlags_ = 0;
  streamId_ = AM_STREAM_MEDIA;
  mediaTimeValid_ = false;
  if (type_) {
    DeleteMediaType(type_);
    type_ = nullptr;
  }
}

HRESULT CMediaSample::GetPointer(BYTE** ppBuffer) {
  if (!ppBuffer) return E_POINTER;
  *ppBuffer = buffer_;
  return S_OK;
}

// The whole new buffer counts as data until SetActualDataLength says otherwise.
HRESULT CMediaSample::SetPointer(BYTE* buffer, LONG length) {
  if (length < 0) return VFW_E_BUFFER_OVERFLOW;
  buffer_ = buffer;
  cbBuffer_ = length;
  lActual_ = length;
  return S_OK;
}

HRESULT CMediaSample::GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
  if (!(flags_ & AM_SAMPLE_TIMEVALID)) return VFW_E_SAMPLE_TIME_NOT_SET;
  if (!pTimeStart || !pTimeEnd) return E_POINTER;
  *pTimeStart = start_;
  // Without a stop time the end is made up as start + 1, so 500 gives 501, and the distinct
  // success code tells the caller so.
  if (!(flags_ & AM_SAMPLE_STOPVALID)) {
    *pTimeEnd = start_ + 1;
    return VFW_S_NO_STOP_TIME;
  }
  *pTimeEnd = end_;
  return S_OK;
}

HRESULT CMediaSample::SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
  if (!pTimeStart) {
    // No start time clears both (a stop alone means nothing).
    flags_ &= ~(AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID);
    return S_OK;
  }
  start_ = *pTimeStart;
  flags_ |= AM_SAMPLE_TIMEVALID;
  if (pTimeEnd) {
    end_ = *pTimeEnd;
    flags_ |= AM_SAMPLE_STOPVALID;
  } else {
    flags_ &= ~AM_SAMPLE_STOPVALID;
  }
  return S_OK;
}

HRESULT CMediaSample::SetActualDataLength(LONG lLen) {
  // Keeps the data length within 0 and the buffer size, which readers of the buffer rely on.
  if (lLen < 0 || lLen > cbBuffer_) return VFW_E_BUFFER_OVERFLOW;
  lActual_ = lLen;
  return S_OK;
}

// Hands out a copy that the caller must free. S_FALSE with a null pointer means no type is
// attached.
HRESULT CMediaSample::GetMediaType(AM_MEDIA_TYPE** ppMediaType) {
  if (!ppMediaType) return E_POINTER;
  if (!type_) {
    *ppMediaType = nullptr;
    return S_FALSE;
  }
  *ppMediaType = CreateMediaType(type_);
  return S_OK;
}

HRESULT CMediaSample::SetMediaType(AM_MEDIA_TYPE* pMediaType) {
  if (type_) {
    DeleteMediaType(type_);
    type_ = nullptr;
  }
  if (pMediaType) {
    type_ = CreateMediaType(pMediaType);
    // The flag is set and cleared together with the attached type, which lets SetProperties carry
    // it over unchanged.
    flags_ |= AM_SAMPLE_TYPECHANGED;
  } else {
    flags_ &= ~AM_SAMPLE_TYPECHANGED;
  }
  return S_OK;
}

HRESULT CMediaSample::GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
  if (!pTimeStart || !pTimeEnd) return E_POINTER;
  if (!mediaTimeValid_) return dshow::VFW_E_MEDIA_TIME_NOT_SET;
  *pTimeStart = mediaStart_;
  *pTimeEnd = mediaEnd_;
  return S_OK;
}

HRESULT CMediaSample::SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
  if (!pTimeStart) {
    mediaTimeValid_ = false;
    return S_OK;
  }
  // Unlike SetTime, a start without a stop is refused here.
  if (!pTimeEnd) return E_POINTER;
  mediaStart_ = *pTimeStart;
  mediaEnd_ = *pTimeEnd;
  mediaTimeValid_ = true;
  return S_OK;
}

HRESULT CMediaSample::GetProperties(DWORD cbProperties, BYTE* pbProperties) {
  if (!pbProperties) return E_POINTER;
  AM_SAMPLE2_PROPERTIES p{};
  p.cbData = sizeof(p);
  p.dwTypeSpecificFlags = typeSpecificFlags_;
  p.dwSampleFlags = flags_;
  p.lActual = lActual_;
  p.tStart = start_;
  p.tStop = end_;
  p.dwStreamId = streamId_;
  p.pMediaType = type_;  // borrowed: valid while the sample is held
  p.pbBuffer = buffer_;
  p.cbBuffer = cbBuffer_;
  // A caller with an older, shorter structure gets just its leading part, while cbData still tells
  // the full size.
  std::memcpy(pbProperties, &p, std::min<size_t>(cbProperties, sizeof(p)));
  return S_OK;
}

HRESULT CMediaSample::SetProperties(DWORD cbProperties, const BYTE* pbProperties) {
  if (!pbProperties) return E_POINTER;
  AM_SAMPLE2_PROPERTIES p{};
  // Everything before the times is mandatory: size, both flag fields and the data length.
  constexpr size_t kHead = offsetof(AM_SAMPLE2_PROPERTIES, tStart);
  if (cbProperties < kHead) return E_INVALIDARG;
  std::memcpy(&p, pbProperties, std::min<size_t>(cbProperties, sizeof(p)));
  // Zero is taken as a size left unset; another value must not claim more than was passed.
  if (p.cbData != 0 && p.cbData > cbProperties) return E_INVALIDARG;
  // The last check before the first change, so a refused call leaves the sample as it was.
  if (p.lActual < 0 || p.lActual > cbBuffer_) return VFW_E_BUFFER_OVERFLOW;
  typeSpecificFlags_ = p.dwTypeSpecificFlags;
  // The type flag follows the attached type, which this call does not replace.
  flags_ = (p.dwSampleFlags & ~AM_SAMPLE_TYPECHANGED) | (flags_ & AM_SAMPLE_TYPECHANGED);
  lActual_ = p.lActual;
  // The offset of the next field marks the end of the stop time, so the times are taken only when
  // both were passed in full. The media type and buffer fields are ignored.
  if (cbProperties >= offsetof(AM_SAMPLE2_PROPERTIES, dwStreamId)) {
    start_ = p.tStart;
    end_ = p.tStop;
  }
  if (cbProperties >= offsetof(AM_SAMPLE2_PROPERTIES, pMediaType)) streamId_ = p.dwStreamId;
  return S_OK;
}

// ---- CBaseAllocator ----
CBaseAllocator::CBaseAllocator(const char* name, IUnknown* outer, HRESULT*) : CUnknown(name, outer) {}

// Frees no samples: a derived class has to do that in its own destructor, while its memory still
// exists.
CBaseAllocator::~CBaseAllocator() = default;

HRESULT CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMemAllocator) return GetInterface(static_cast<IMemAllocator*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
  if (!pRequest || !pActual) return E_POINTER;
  std::lock_guard<std::mutex> g(m_lock);
  if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
  // Samples still out point into memory laid out by the old properties.
  if (LONG(m_all.size()) != LONG(m_free.size())) return VFW_E_BUFFERS_OUTSTANDING;
  if (pRequest->cBuffers <= 0 || pRequest->cbBuffer <= 0 || pRequest->cbPrefix < 0) return E_INVALIDARG;
  LONG align = pRequest->cbAlign <= 0 ? 1 : pRequest->cbAlign;
  // A power of two shares no bit with its predecessor: 16 & 15 is 0, but 24 & 23 is 16 and is
  // refused.
  if (align & (align - 1)) return VFW_E_BADALIGN;
  m_lCount = pRequest->cBuffers;
  m_lSize = pRequest->cbBuffer;
  m_lAlignment = align;
  m_lPrefix = pRequest->cbPrefix;
  // Makes the next Commit allocate anew.
  m_bChanged = true;
  *pActual = {m_lCount, m_lSize, m_lAlignment, m_lPrefix};
  return S_OK;
}

HRESULT CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps) {
  if (!pProps) return E_POINTER;
  std::lock_guard<std::mutex> g(m_lock);
  *pProps = {m_lCount, m_lSize, m_lAlignment, m_lPrefix};
  return S_OK;
}

HRESULT CBaseAllocator::Commit() {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_bCommitted) return S_OK;
  if (m_lCount <= 0 || m_lSize <= 0) return VFW_E_SIZENOTSET;
  // Cancels a decommit still waiting for samples, so that their return does not trigger Free.
  m_bDecommitInProgress = false;
  // Samples from an earlier commit may still be alive; reuse them unless the size changed.
  if (m_bChanged || m_all.empty()) {
    // Alloc deletes the old samples, so none may be in use.
    if (m_all.size() != m_free.size()) return VFW_E_BUFFERS_OUTSTANDING;
    HRESULT hr = Alloc();
    if (FAILED(hr)) return hr;
    m_bChanged = false;
  }
  m_bCommitted = true;
  return S_OK;
}

// Does not wait for samples still out; the ReleaseBuffer that brings back the last one finishes
// the job.
HRESULT CBaseAllocator::Decommit() {
  std::unique_lock<std::mutex> lk(m_lock);
  if (!m_bCommitted) return S_OK;
  m_bCommitted = false;
  m_bDecommitInProgress = true;
  m_cv.notify_all();  // blocked GetBuffer calls return VFW_E_NOT_COMMITTED
  if (m_free.size() == m_all.size()) {
    m_bDecommitInProgress = false;
    Free();
  }
  return S_OK;
}

HRESULT CBaseAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                                  DWORD dwFlags) {
  if (!ppBuffer) return E_POINTER;
  *ppBuffer = nullptr;
  CMediaSample* s = nullptr;
  {
    std::unique_lock<std::mutex> lk(m_lock);
    // The state is tested again after each wake-up, since another thread may have taken the sample
    // or the pool may have been decommitted.
    for (;;) {
      if (!m_bCommitted) return VFW_E_NOT_COMMITTED;
      if (!m_free.empty()) break;
      if (dwFlags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
      m_cv.wait(lk);
    }
    s = m_free.back();
    m_free.pop_back();
  }
  NonDelegatingAddRef();  // each outstanding sample keeps its allocator alive
  // A pooled sample has a count of 0; this is the caller's reference.
  s->ref_ = 1;
  s->lActual_ = s->cbBuffer_;
  // An end time counts only together with a start; with neither, the times are marked as not set.
  s->SetTime(pStartTime, pStartTime ? pEndTime : nullptr);
  *ppBuffer = s;
  return S_OK;
}

HRESULT CBaseAllocator::ReleaseBuffer(IMediaSample* pBuffer) {
  if (!pBuffer) return E_POINTER;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_free.push_back(static_cast<CMediaSample*>(pBuffer));
    // The last sample to come back completes a pending decommit.
    if (m_bDecommitInProgress && m_free.size() == m_all.size()) {
      m_bDecommitInProgress = false;
      Free();
    }
  }
  m_cv.notify_one();
  // Must come last and outside the lock, since it may destroy the allocator along with its mutex
  // and condition variable.
  NonDelegatingRelease();
  return S_OK;
}

bool CBaseAllocator::IsCommitted() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_bCommitted;
}

LONG CBaseAllocator::Outstanding() {
  std::lock_guard<std::mutex> g(m_lock);
  return LONG(m_all.size() - m_free.size());
}

// Only checks the sizes; a derived class creates the samples.
HRESULT CBaseAllocator::Alloc() { return (m_lCount > 0 && m_lSize > 0) ? S_OK : VFW_E_SIZENOTSET; }

// Deletes every sample, lent out or not, so callers must make sure that all are back.
void CBaseAllocator::FreeAllSamples() {
  for (CMediaSample* s : m_all) delete s;
  m_all.clear();
  m_free.clear();
  m_lAllocated = 0;
}

// ---- CMemAllocator ----
CMemAllocator::CMemAllocator(const char* name, IUnknown* outer, HRESULT* phr) : CBaseAllocator(name, outer, phr) {}

CMemAllocator::~CMemAllocator() {
  // No sample can be out here, as each would hold a reference on the allocator.
  std::lock_guard<std::mutex> g(m_lock);
  ReallyFree();
}

CUnknown* CMemAllocator::CreateInstance(IUnknown* outer, HRESULT* phr) {
  return new CMemAllocator("CMemAllocator", outer, phr);
}

HRESULT CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
  if (!pRequest) return E_POINTER;
  // Round the size so that prefix + size keeps every buffer aligned.
  ALLOCATOR_PROPERTIES r = *pRequest;
  LONG align = r.cbAlign <= 0 ? 1 : r.cbAlign;
  if (align & (align - 1)) return VFW_E_BADALIGN;
  LONG total = r.cbBuffer + r.cbPrefix;
  // With size 1000, prefix 4 and alignment 16 the total is 1004, 12 over a multiple, so the size
  // grows by 4 to 1004 and the stride becomes 1008 = 63 * 16.
  if (total % align) r.cbBuffer += align - total % align;
  return CBaseAllocator::SetProperties(&r, pActual);
}

HRESULT CMemAllocator::Alloc() {
  HRESULT hr = CBaseAllocator::Alloc();
  if (FAILED(hr)) return hr;
  // Should malloc then fail, the pool is left empty and the next Commit tries again.
  ReallyFree();
  size_t stride = size_t(m_lSize) + size_t(m_lPrefix);
  // The extra alignment bytes leave room to move the first buffer up to an aligned address.
  size_t bytes = stride * size_t(m_lCount) + size_t(m_lAlignment);
  m_pBuffer = static_cast<BYTE*>(std::malloc(bytes));
  if (!m_pBuffer) return E_OUTOFMEMORY;
  m_cbBlock = bytes;
  // The address after the prefix is the one aligned: a block at 0x1008 with prefix 4 and alignment
  // 16 gives 0x100C, rounded up to 0x1010, and the prefix lies in the 4 bytes before it.
  uintptr_t base = reinterpret_cast<uintptr_t>(m_pBuffer) + size_t(m_lPrefix);
  uintptr_t aligned = (base + size_t(m_lAlignment) - 1) & ~(uintptr_t(m_lAlignment) - 1);
  BYTE* p = reinterpret_cast<BYTE*>(aligned);
  for (LONG i = 0; i < m_lCount; ++i, p += stride) {
    auto* s = new CMediaSample("CMediaSample", this, &hr, p, m_lSize);
    m_all.push_back(s);
    m_free.push_back(s);
  }
  m_lAllocated = m_lCount;
  return S_OK;
}

void CMemAllocator::Free() {
  // Memory stays until properties change or the allocator dies, so a new commit is cheap.
}

void CMemAllocator::ReallyFree() {
  // The samples go first because they point into the block. On the first allocation both steps
  // find nothing to free.
  FreeAllSamples();
  std::free(m_pBuffer);
  m_pBuffer = nullptr;
  m_cbBlock = 0;
}

HRESULT CreateMemoryAllocator(IMemAllocator** ppAllocator) {
  if (!ppAllocator) return E_POINTER;
  HRESULT hr = S_OK;
  CUnknown* obj = CMemAllocator::CreateInstance(nullptr, &hr);
  // The object starts with no references, so the query result carries the caller's only one.
  return obj->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(ppAllocator));
}
