/*
 * Runs a polling thread that reads PSI sections one at a time and hands each to the table state. A
 * cycle starts with the PAT; parsing can queue further requests through the sink, and the cycle
 * then drains that queue. The quit event cuts short the waits between and inside cycles, while the
 * done event tells other threads that a cycle has ended. One mutex guards the thread handle,
 * filter pointers and request list, and it is released before calls into the table state.
 */
#include "psi/bda_psi_parser.h"

#include <cstring>

#include "dshow/mpeg2data.h"
#include "graph/trace.h"
#include "win/clock.h"
#include "win/sync.h"

namespace vantra::psi {

namespace {
// An MPEG-2 private section is at most 4096 bytes: a 3-byte header plus a length of up to 4093.
constexpr DWORD kSectionBuffer = 4096;
constexpr uint16_t kSdtPid = 0x11;
constexpr uint8_t kSdtTable = 0x42;  // the actual transport stream's service description
}

CBdaPsiParser::CBdaPsiParser(IGraphBuilder* graph, uint32_t country, uint32_t playerKind, uint32_t dvb)
    : graph_(graph), tables_(CPsiTables::Host::kSectionReader), country_(country), playerKind_(playerKind),
      buffer_(new uint8_t[kSectionBuffer]) {
  // Manual reset keeps quit signalled, so after one wait consumes it the thread's next wait still
  // ends at once. The data events below reset themselves after each wait.
  events_[0] = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  for (int i = 1; i < 50; ++i) events_[i] = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  done_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  // The sink takes m_ while the table state may hold its own lock, so the lock order is table
  // state first, then m_.
  tables_.SetRequestSink([this](uint16_t pid, uint8_t tid, uint32_t wait) {
    std::lock_guard g(m_);
    requests_.push_back({pid, tid, wait});
  });
  dvb_ = dvb;
  ClearCaches();
  int32_t minutes = LocalUtcOffsetMinutes();
  if (country != 82) tables_.SetInfo(kInfoTimeZone, &minutes);
  ClearParserInfo();
  tables_.SetInfo(kInfoCountry, &country);
  tables_.SetInfo(kInfoPlayerKind, &playerKind);
  uint32_t flag = dvb;
  tables_.SetInfo(kInfoDvb, &flag);
}

CBdaPsiParser::~CBdaPsiParser() {
  // The thread uses this object, its events and its buffer, so it must have ended before anything
  // is released or closed.
  Stop();
  JoinThread();
  ReleaseFilter();
  for (HANDLE h : events_) CloseHandle(h);
  CloseHandle(done_);
}

HRESULT CBdaPsiParser::Initialize() {
  if (graph_ && !tables_.HasDemuxControl()) tables_.SetDemuxControl(std::make_unique<CDemuxControl>(graph_));
  ComPtr<IBaseFilter> sections;
  if (graph_) graph_->FindFilterByName(kSectionsAndTablesName, sections.put());
  HRESULT hr = sections ? SetFilter(sections.get()) : E_FAIL;
  // The thread starts even if no sections filter was found; its cycles then just idle until
  // SetFilter provides one.
  StartThread();
  return hr;
}

HRESULT CBdaPsiParser::SetFilter(IBaseFilter* filter) {
  std::lock_guard g(m_);
  if (data_) data_->Release();
  data_ = nullptr;
  if (sectionsFilter_) sectionsFilter_->Release();
  sectionsFilter_ = nullptr;
  if (!filter) return E_POINTER;
  HRESULT hr = filter->QueryInterface(iid_of<IMpeg2Data>, reinterpret_cast<void**>(&data_));
  // data_ already owns the reference from QueryInterface; the raw filter pointer needs its own,
  // which the next SetFilter releases.
  if (SUCCEEDED(hr)) {
    sectionsFilter_ = filter;
    filter->AddRef();
  }
  return hr;
}

void CBdaPsiParser::ReleaseFilter() {
  // The thread finishes the read it is in (the quit event ends its wait) before the
  // sections filter goes.
  SetEvent(events_[0]);
  WaitForThreadToFinish(1);
  SetFilter(nullptr);
  std::lock_guard g(m_);
  if (!quit_) ResetEvent(events_[0]);
}

void CBdaPsiParser::StartThread() {
  std::lock_guard g(m_);
  if (thread_) return;
  quit_ = false;
  // A quit event left signalled by Stop would end the new thread at its first wait.
  ResetEvent(events_[0]);
  thread_ = CreateThread([this]() -> DWORD {
    RunThread();
    return 0;
  });
}

void CBdaPsiParser::JoinThread() {
  HANDLE t;
  {
    std::lock_guard g(m_);
    t = thread_;
  }
  if (!t) return;
  // Waits without m_, because the thread needs that lock to finish. Calling this from the reader
  // thread itself would wait forever.
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  std::lock_guard g(m_);
  thread_ = nullptr;
}

bool CBdaPsiParser::ThreadRunning() const {
  std::lock_guard g(m_);
  return thread_ != nullptr;
}

void CBdaPsiParser::Run() {
  tables_.SetRunState(1);
  tables_.EmptyQueue();
  // Lets a scan read the PAT once more; Cycle clears the flag after a successful read.
  if (tables_.ScanMode()) firstTable_ = true;
  // A Stop ended the thread: a reader that reports running reads again.
  bool gone;
  {
    std::lock_guard g(m_);
    gone = quit_;
  }
  if (gone) {
    // StartThread does nothing while thread_ is set, so the old handle has to be cleared first.
    JoinThread();
    StartThread();
  }
}

void CBdaPsiParser::Pause() { tables_.SetRunState(2); }

void CBdaPsiParser::Stop() {
  tables_.SetRunState(0);
  {
    std::lock_guard g(m_);
    quit_ = true;
  }
  SetEvent(events_[0]);
  JoinThread();
}

void CBdaPsiParser::WaitForThreadToFinish(DWORD seconds) {
  while (ThreadRunning()) {
    // The argument is a polling interval, not a limit: with 5, the loop rechecks every 5000 ms
    // that the thread still exists and goes on waiting.
    if (WaitForSingleObject(done_, seconds * 1000) == WAIT_OBJECT_0) return;
  }
}

bool CBdaPsiParser::GraphRunning() {
  ComPtr<IBaseFilter> f;
  {
    std::lock_guard g(m_);
    f = sectionsFilter_;
  }
  if (!f) return false;
  FILTER_STATE state = State_Stopped;
  HRESULT hr = f->GetState(1000, &state);
  // Needs exactly S_OK, since GetState also has success codes for a state change still in
  // progress.
  return hr == S_OK && state == State_Running;
}

void CBdaPsiParser::RunThread() {
  for (;;) {
    {
      std::lock_guard g(m_);
      if (quit_) break;
    }
    try {
      Cycle();
    } catch (...) {
      graph::DebugPrint("Unhandled exception in CBdaPsiParser::RunThread()\n");
      continue;
    }
    SetEvent(done_);
    if (WaitForSingleObject(events_[0], 1000) == WAIT_OBJECT_0) break;
  }
  // Releases waiters when the loop ends by the quit flag or event.
  SetEvent(done_);
}

void CBdaPsiParser::Cycle() {
  ResetEvent(done_);
  if (tables_.RunState() != 1) {
    std::lock_guard g(m_);
    requests_.clear();
    return;
  }
  if (!GraphRunning()) {
    WaitForSingleObject(events_[0], 100);
    return;
  }
  const bool scan = tables_.ScanMode();
  bool ok = false;
  // Outside a scan each cycle rereads the PAT, waiting up to 50 x 10 = 500 ms.
  if (!(scan && !firstTable_)) ok = ReadSection({0, 0, 50});
  if (ok) {
    if (scan) firstTable_ = false;
    // The table state's lock is never taken while this object's lock is held. A DVB
    // multiplex names its services in the SDT, not in an ATSC VCT: a scan reads that one.
    const bool dvbScan = scan && tables_.Dvb();
    const uint8_t vct = tables_.Modulation() == 4 ? 0xC8 : 0xC9;
    std::lock_guard g(m_);
    if (dvbScan) requests_.push_back({kSdtPid, kSdtTable, 100});
    else requests_.push_back({0x1FFB, vct, 100});
    if (!scan) {
      requests_.push_back({0x1FFB, 0xCD, 150});
      requests_.push_back({0x1FFB, 0xC7, 50});
    }
  }
  bool failed = false, cycleOk = ok;
  for (;;) {
    Request r;
    size_t pending;
    bool quit;
    {
      std::lock_guard g(m_);
      if (requests_.empty()) break;
      r = requests_.front();
      requests_.pop_front();
      // Counts the request just taken. With 60 queued, the first 11 are discarded (60 down to 50)
      // and reading starts at 49.
      pending = requests_.size() + 1;
      quit = quit_;
    }
    if (failed || pending >= 50 || quit) continue;  // only deleted
    if (!ReadSection(r)) {
      // After one failure the remaining requests are removed unread, so a lost signal does not
      // cost a full timeout for each.
      failed = true;
      cycleOk = false;
    } else if (scan && (r.table_id == 0xC8 || r.table_id == 0xC9 || (r.pid == kSdtPid && r.table_id == kSdtTable))) {
      failed = true;  // a scan reads one channel table a cycle
    }
  }
  // A scan cycle that skipped the PAT has ok false and so does not end the scan cycle here.
  if (scan && cycleOk) tables_.EndScanCycle();
}

bool CBdaPsiParser::ReadSection(const Request& r) {
  ComPtr<IMpeg2Data> data;
  {
    std::lock_guard g(m_);
    if (quit_ || !data_) return false;
    data = data_;
  }
  if (!GraphRunning()) return false;
  ComPtr<IMpeg2Stream> stream;
  if (FAILED(data->GetStreamOfSections(r.pid, r.table_id, nullptr, events_[1], stream.put())) || !stream) return false;
  MPEG_STREAM_BUFFER buffer{};
  buffer.dwDataBufferSize = kSectionBuffer;
  buffer.pDataBuffer = buffer_.get();
  if (FAILED(stream->SupplyDataBuffer(&buffer))) return false;
  // If several events are signalled the lowest index is returned, so quit wins over data. A
  // timeout returns 258, which the range test below rejects along with errors.
  DWORD w = WaitForMultipleObjects(50, events_, FALSE, r.wait * 10);
  if (w == WAIT_OBJECT_0 || w < WAIT_OBJECT_0 + 1 || w >= WAIT_OBJECT_0 + 50) return false;
  stream.reset();  // no further sections into the buffer while it is parsed
  if (FAILED(buffer.hr) || buffer.dwSizeOfDataRead == 0) return false;
  if (buffer_[0] != r.table_id) {
    graph::DebugPrint("Invalid table id  tableId(%x) sectiontableid(%x)\n", r.table_id, buffer_[0]);
    // A section of another table is skipped but counts as a read, so the cycle goes on with its
    // other requests.
    return true;
  }
  tables_.Parse(buffer_.get(), buffer.dwSizeOfDataRead);
  return true;
}

int CBdaPsiParser::Attach(void* /*source*/, uint32_t country) {
  ClearCaches();
  if (country != 82) {
    int32_t minutes = LocalUtcOffsetMinutes();
    tables_.SetInfo(kInfoTimeZone, &minutes);
  }
  return ClearParserInfo();
}

int CBdaPsiParser::ClearParserInfo() {
  uint32_t zero = 0;
  tables_.SetInfo(kInfoClear, &zero);
  return 1;
}

int CBdaPsiParser::GetInfo(uint32_t code, void* p) { return tables_.GetInfo(code, p); }

int CBdaPsiParser::SetInfo(uint32_t code, void* p) {
  if (code == kInfoChannelNumber) {
    // The thread finishes its cycle before the programme list is unmapped.
    WaitForThreadToFinish(5);
    tables_.SetInfo(code, p);
    // Drops announcements of the old channel, rearms the PAT read in scan mode and restarts a
    // stopped thread.
    Run();
    return 0;
  }
  return tables_.SetInfo(code, p);
}

}  // namespace vantra::psi
