// Media samples and the allocators that hand them out. A sample returns to its allocator's
// free list when its last reference goes; GetBuffer blocks for a free sample until the
// allocator is decommitted.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "dshow/mediatype.h"

class CBaseAllocator;

// What a sample of this platform's allocators tells of the pool it came from: a filter that
// keeps a sample past its Receive checks that the pool has buffers to spare for upstream.
struct IMediaSamplePool : IUnknown {
  virtual HRESULT GetPoolProperties(ALLOCATOR_PROPERTIES* props) = 0;
};
VANTRA_DEFINE_IID(IMediaSamplePool, "D0E816E0-5643-4270-B2B0-35791BEF3A2E");

class CMediaSample : public IMediaSample2, public IMediaSamplePool {
 public:
  CMediaSample(const char* name, CBaseAllocator* allocator, HRESULT* phr, BYTE* buffer = nullptr, LONG length = 0);
  virtual ~CMediaSample();

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT GetPointer(BYTE** ppBuffer) override;
  LONG GetSize() override { return cbBuffer_; }
  HRESULT GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
  HRESULT SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
  HRESULT IsSyncPoint() override { return (flags_ & AM_SAMPLE_SPLICEPOINT) ? S_OK : S_FALSE; }
  HRESULT SetSyncPoint(BOOL b) override { return SetFlag(AM_SAMPLE_SPLICEPOINT, b); }
  HRESULT IsPreroll() override { return (flags_ & AM_SAMPLE_PREROLL) ? S_OK : S_FALSE; }
  HRESULT SetPreroll(BOOL b) override { return SetFlag(AM_SAMPLE_PREROLL, b); }
  LONG GetActualDataLength() override { return lActual_; }
  HRESULT SetActualDataLength(LONG lLen) override;
  HRESULT GetMediaType(AM_MEDIA_TYPE** ppMediaType) override;
  HRESULT SetMediaType(AM_MEDIA_TYPE* pMediaType) override;
  HRESULT IsDiscontinuity() override { return (flags_ & AM_SAMPLE_DATADISCONTINUITY) ? S_OK : S_FALSE; }
  HRESULT SetDiscontinuity(BOOL b) override { return SetFlag(AM_SAMPLE_DATADISCONTINUITY, b); }
  HRESULT GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
  HRESULT SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
  HRESULT GetProperties(DWORD cbProperties, BYTE* pbProperties) override;
  HRESULT SetProperties(DWORD cbProperties, const BYTE* pbProperties) override;
  HRESULT GetPoolProperties(ALLOCATOR_PROPERTIES* props) override;

  // Points the sample at a buffer (allocators that manage their own memory).
  HRESULT SetPointer(BYTE* buffer, LONG length);
  // Clears flags, times and the attached type (done when the sample goes back to the pool).
  void ResetForReuse();

 protected:
  friend class CBaseAllocator;
  HRESULT SetFlag(DWORD flag, BOOL on) {
    if (on)
      flags_ |= flag;
    else
      flags_ &= ~flag;
    return S_OK;
  }

  CBaseAllocator* allocator_;
  std::atomic<long> ref_{0};
  BYTE* buffer_;
  LONG cbBuffer_;
  LONG lActual_ = 0;
  DWORD flags_ = 0;
  DWORD typeSpecificFlags_ = 0;
  DWORD streamId_ = AM_STREAM_MEDIA;
  REFERENCE_TIME start_ = 0, end_ = 0;
  LONGLONG mediaStart_ = 0, mediaEnd_ = 0;
  bool mediaTimeValid_ = false;
  AM_MEDIA_TYPE* type_ = nullptr;
};

// The bookkeeping every allocator shares: properties, commit state, the free list and the
// blocking GetBuffer. Derived classes make and free the samples in Alloc and Free.
class CBaseAllocator : public CUnknown, public IMemAllocator {
 public:
  CBaseAllocator(const char* name, IUnknown* outer, HRESULT* phr);
  ~CBaseAllocator() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
  HRESULT GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
  HRESULT Commit() override;
  HRESULT Decommit() override;
  HRESULT GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                    DWORD dwFlags) override;
  HRESULT ReleaseBuffer(IMediaSample* pBuffer) override;

  bool IsCommitted();
  // Number of samples handed out and not yet returned.
  LONG Outstanding();

 protected:
  // Makes m_lCount samples of m_lSize bytes into m_free (and m_all).
  virtual HRESULT Alloc();
  // Frees the samples once all are back.
  virtual void Free() = 0;

  // Called with m_lock held.
  void FreeAllSamples();

  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<CMediaSample*> m_all;
  std::vector<CMediaSample*> m_free;  // LIFO
  LONG m_lCount = 0, m_lSize = 0, m_lAlignment = 1, m_lPrefix = 0;
  LONG m_lAllocated = 0;
  bool m_bChanged = false;
  bool m_bCommitted = false;
  bool m_bDecommitInProgress = false;
};

// Allocator over one contiguous block of memory.
class CMemAllocator : public CBaseAllocator {
 public:
  CMemAllocator(const char* name, IUnknown* outer, HRESULT* phr);
  ~CMemAllocator() override;
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
  HRESULT SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;

 protected:
  HRESULT Alloc() override;
  void Free() override;
  void ReallyFree();

  BYTE* m_pBuffer = nullptr;
  size_t m_cbBlock = 0;
};

// Makes a fresh memory allocator (with a reference).
HRESULT CreateMemoryAllocator(IMemAllocator** ppAllocator);
