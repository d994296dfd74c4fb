/*
 * Puts CDumpCore behind a DirectShow sink filter. Samples reach the core through OnReceive, the
 * path through OnFileName and commands through GetInfo and SetInfo, with core_ guarded by
 * m_receiveLock; its events go back to the graph through SendEvent. Run opens a recording that is
 * switched on, and Stop closes it and drops the programmes. Where both locks are needed,
 * m_filterLock is taken before m_receiveLock, and new code must keep that order.
 */
#include "tsdump/dumpfilter.h"

#include <atomic>
#include <cstring>
#include <new>

#include "com/com.h"
#include "tsdump/dumpcore.h"
#include "tsdump/recsink.h"
#include "win/clock.h"

namespace tsdump {

namespace {

// The recorder behind IDump and IFileSinkFilter; every file operation runs under the receive
// lock, so switching the recording on or off never overlaps a sample being written.
class CDump final : public CRecorderSink, public IDump {
 public:
  CDump(IUnknown* outer, HRESULT* phr) : CRecorderSink("Velmo TS Recorder (OskaDump)", outer, CLSID_OskaDump, phr) {
    // Low space is only a warning; every other event becomes EC_ERRORABORT with the failure code
    // as its first parameter.
    core_.SetEventSink([this](long code, HRESULT hr) {
      if (code == EC_RECORD_DISK_LOW)
        SendEvent(EC_RECORD_DISK_LOW, 0, 0);
      else
        SendEvent(EC_ERRORABORT, hr, 0);
    });
  }
  // Closes the files under the lock, so the core's own destructor finds nothing left to close.
  ~CDump() override {
    CAutoLock lock(&m_receiveLock);
    core_.CloseRecording();
    core_.RemoveAllPrograms();
  }

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IDump) return GetInterface(static_cast<IDump*>(this), ppv);
    return CRecorderSink::NonDelegatingQueryInterface(riid, ppv);
  }

  HRESULT Run(REFERENCE_TIME tStart) override {
    CAutoLock lock(&m_filterLock);
    {
      CAutoLock r(&m_receiveLock);
      // A recording may already be open, for example when Run follows a pause, and then goes on in
      // the same files.
      if (core_.Recording() && !core_.FileMgr().Files().IsOpen()) core_.OpenRecording();
    }
    return CBaseFilter::Run(tStart);
  }
  // The recording switch is left as it is, so the next Run starts a fresh recording under the same
  // path, while programmes have to be added again.
  HRESULT Stop() override {
    CAutoLock lock(&m_filterLock);
    {
      CAutoLock r(&m_receiveLock);
      core_.CloseRecording();
      core_.RemoveAllPrograms();
    }
    return CBaseFilter::Stop();
  }

  HRESULT OnReceive(const uint8_t* data, size_t len) override { return core_.Receive(data, len); }
  void OnFileName(const std::string& path) override { core_.FileMgr().SetPath(path); }

  // The code decides how much is written: 4 bytes for flags and PCR values, 8 for the byte total,
  // 256 for the scrambling table. An unknown code returns S_OK and leaves the result untouched.
  HRESULT GetInfo(DWORD code, void* result) override {
    if (!result) return E_POINTER;
    CAutoLock lock(&m_receiveLock);
    switch (code) {
      case IDUMP_GET_RECORD: *static_cast<uint32_t*>(result) = core_.Recording() ? 1 : 0; break;
      case IDUMP_GET_TOTAL_BYTES: *static_cast<uint64_t*>(result) = core_.FileMgr().Files().TotalBytes(); break;
      case IDUMP_GET_FILE_LIST: return AllocFileList(core_.FileMgr().Files().FileNames(), result);
      case IDUMP_GET_SCRAMBLE: std::memcpy(result, core_.ScrambleStatus().data(), 256); break;
      case IDUMP_GET_FIRST_PCR: *static_cast<uint32_t*>(result) = core_.FirstPcr(); break;
      case IDUMP_GET_LAST_PCR: *static_cast<uint32_t*>(result) = core_.LastPcr(); break;
      case IDUMP_GET_REMOVED_FIRST_PCR: *static_cast<uint32_t*>(result) = core_.RemovedFirstPcr(); break;
      // Reading this clears both removed values, so the first PCR must be asked for earlier.
      case IDUMP_GET_REMOVED_LAST_PCR: *static_cast<uint32_t*>(result) = core_.TakeRemovedLastPcr(); break;
      default: break;
    }
    return S_OK;
  }

  HRESULT SetInfo(DWORD code, void* value) override {
    if (!value) return E_POINTER;
    uint32_t v = 0;
    // Every other code is taken to point to a 32-bit value; the two records are copied whole in
    // their own cases.
    if (code != IDUMP_SET_PROGRAM_PIDS && code != IDUMP_SET_ADD_PROGRAM) std::memcpy(&v, value, sizeof v);
    if (code == IDUMP_SET_RECORD) {
      {
        // Held only for the switch: keeping it during the pause would block the very samples being
        // waited for. Switching off already stops writes to the main recording here, before the
        // files are closed.
        CAutoLock lock(&m_receiveLock);
        core_.SetRecording(v != 0);
      }
      // The pause lets samples already on their way finish first; a stopped filter has none.
      if (IsActive()) Sleep(300);
      CAutoLock lock(&m_receiveLock);
      if (!v) {
        core_.CloseRecording();
        return S_OK;
      }
      // An open recording is left running, and S_FALSE tells the caller that nothing new was
      // started.
      if (core_.FileMgr().Files().IsOpen()) return S_FALSE;
      return core_.OpenRecording();
    }
    CAutoLock lock(&m_receiveLock);
    switch (code) {
      case IDUMP_SET_LIST: core_.FileMgr().Files().SetListFlag(v != 0); break;
      // Widened before multiplying: 4096 MiB is 4294967296 bytes, one more than 32 bits hold. 0
      // leaves only the file-system limit.
      case IDUMP_SET_SPLIT_MB: core_.FileMgr().Files().SetSplitSize(uint64_t{v} * 1'048'576); break;
      case IDUMP_SET_PID_FILTER: core_.SetPidFilter(v != 0); break;
      case IDUMP_SET_PROGRAM_PIDS: {
        IDUMP_PROGRAM_PID rec;
        std::memcpy(&rec, value, sizeof rec);
        core_.SetProgramPids(rec);
        break;
      }
      case IDUMP_SET_SCRAMBLE_CHECK: core_.SetScrambleCheck(v != 0); break;
      case IDUMP_SET_PCR_PID: core_.SetPcrPid(v); break;
      case IDUMP_SET_ADD_PROGRAM: {
        IDUMP_PROGRAM_RECORD rec;
        std::memcpy(&rec, value, sizeof rec);
        // Forces an end to the name within the array, at the cost of the last character when all
        // bytes are used.
        rec.fileName[sizeof rec.fileName - 1] = 0;
        return core_.AddProgram(rec);
      }
      case IDUMP_SET_REMOVE_PROGRAM: core_.RemoveProgram(v); break;
      case IDUMP_SET_SYNC_ALIGN: core_.FileMgr().SetSyncAlignment(v != 0); break;
      default: break;
    }
    return S_OK;
  }

 private:
  CDumpCore core_;
};

}  // namespace

CUnknown* CreateDumpFilter(IUnknown* outer, HRESULT* phr) { return CreateRecorderFilter<CDump>(outer, phr); }

}  // namespace tsdump
