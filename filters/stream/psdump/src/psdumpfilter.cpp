/*
 * Receives program-stream samples and hands them to CPsFileManager, which splits them into part
 * files; low disk space and write failures go out as graph events. Control calls and streaming
 * share two states: recording_ says whether recording is wanted, while the file manager knows
 * whether a file is open. Setting IPSDUMP_RECORD opens or closes at once, even before the graph
 * runs. Stop closes the files but leaves recording_ set, so the next Run opens them again.
 */
#include "psdump/psdumpfilter.h"

#include <atomic>
#include <cstring>
#include <new>

#include "com/com.h"
#include "psdump/oskapsdump.h"
#include "psdump/psfilemgr.h"
#include "tsdump/oskadump.h"
#include "tsdump/recsink.h"
#include "win/debug.h"

namespace psdump {

namespace {

// The recorder behind IPsDump and IFileSinkFilter. File operations run under the receive lock.
class CPsDump final : public CRecorderSink, public IPsDump {
 public:
  CPsDump(IUnknown* outer, HRESULT* phr) : CRecorderSink("Velmo PS Dump", outer, CLSID_OskaPsDump, phr) {}
  ~CPsDump() override {
    CAutoLock lock(&m_receiveLock);
    files_.Close();
  }

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IPsDump) return GetInterface(static_cast<IPsDump*>(this), ppv);
    return CRecorderSink::NonDelegatingQueryInterface(riid, ppv);
  }

  HRESULT Run(REFERENCE_TIME tStart) override {
    CAutoLock lock(&m_filterLock);
    {
      // Asked under the receive lock: a recording ended meanwhile (a file-to-file stream can
      // end before the run) is not opened again, which would start its file anew, empty.
      CAutoLock r(&m_receiveLock);
      if (recording_ && !files_.Files().IsOpen()) files_.Open();
    }
    return CBaseFilter::Run(tStart);
  }
  // Locks are taken in the same order as in Run, filter lock before receive lock, so the two
  // cannot deadlock each other.
  HRESULT Stop() override {
    CAutoLock lock(&m_filterLock);
    {
      CAutoLock r(&m_receiveLock);
      files_.Close();
    }
    return CBaseFilter::Stop();
  }

  HRESULT OnReceive(const uint8_t* data, size_t len) override {
    // Shared by every PS recorder of the process: the first sample and every 30th after it.
    static std::atomic<uint64_t> received{0};
    if (received++ % 30 == 0) OutputDebugString("Receive\n");
    if (!files_.Files().Writing()) return S_OK;
    recfiles::WriteResult r = files_.Write(data, len);
    if (r.lowSpace) SendEvent(EC_RECORD_DISK_LOW, 0, 0);
    if (FAILED(r.hr)) SendEvent(EC_ERRORABORT, r.hr, 0);
    // S_FALSE from a low-space write turns into S_OK: from a DirectShow Receive, S_FALSE would
    // tell the upstream filter to stop sending.
    return FAILED(r.hr) ? r.hr : S_OK;
  }
  void OnFileName(const std::string& path) override { files_.SetPath(path); }

  HRESULT GetInfo(DWORD code, void* result) override {
    if (!result) return E_POINTER;
    CAutoLock lock(&m_receiveLock);
    switch (code) {
      case IPSDUMP_RECORD: *static_cast<uint32_t*>(result) = recording_ ? 1 : 0; break;
      case IPSDUMP_TOTAL_BYTES: *static_cast<uint64_t*>(result) = files_.Files().TotalBytes(); break;
      case IPSDUMP_FILE_LIST: return AllocFileList(files_.Files().FileNames(), result);
      default: break;
    }
    return S_OK;
  }

  HRESULT SetInfo(DWORD code, void* value) override {
    if (!value) return E_POINTER;
    uint32_t v = 0;
    // Four bytes are read before the code is looked at, so value must point to that many even for
    // a code that is ignored.
    std::memcpy(&v, value, sizeof v);
    CAutoLock lock(&m_receiveLock);
    switch (code) {
      case IPSDUMP_RECORD:
        recording_ = v != 0;
        if (!v) {
          files_.Close();
          return S_OK;
        }
        if (files_.Files().IsOpen()) return S_FALSE;
        return files_.Open();
      case IPSDUMP_LIST: files_.Files().SetListFlag(v != 0); break;
      // Widened before multiplying: 4096 MB gives 4,294,967,296 bytes, which 32 bits would wrap to
      // 0.
      case IPSDUMP_SPLIT_MB: files_.Files().SetSplitSize(uint64_t{v} * 1'048'576); break;
      default: break;
    }
    return S_OK;
  }

 private:
  CPsFileManager files_;
  std::atomic<bool> recording_{false};
};

}  // namespace

CUnknown* CreatePsDumpFilter(IUnknown* outer, HRESULT* phr) { return CreateRecorderFilter<CPsDump>(outer, phr); }

}  // namespace psdump
