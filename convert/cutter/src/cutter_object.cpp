/*
 * Runs a cut job as a pump filter feeding a dump filter, with one worker thread that follows the
 * graph from segment to segment. Starting a job checks it, builds the graph, gives the pump its
 * files and ranges, opens the output and only then runs the graph and the worker. The worker
 * advances `index_`; once it reaches `total_` the job is over, whether it succeeded or failed. The
 * caller learns this by polling, and the poll that sees it also calls Stop, which joins the
 * worker, removes the filters and allows the next job.
 */
#include "cutter_object.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "com/com.h"
#include "convert/drain.h"
#include "convert/graph_end.h"
#include "convert/pump_access.h"
#include "graph/dshow_helper.h"
#include "graph/trace.h"
#include "pump/ipump.h"
#include "tsdump/oskadump.h"
#include "win/clock.h"
#include "win/sync.h"

namespace cutter {

namespace {

// The worker's wait while nothing has ended, and how long after the pump's end the graph has
// to report its own.
constexpr DWORD kIdleWaitMs = 2000;
// Also caps the byte-count drain: at most 40 steps of 50 ms.
constexpr uint32_t kEndLimitMs = 2000;

// strnlen answers 256 when there is no NUL in the field, so the longest accepted name has 255
// characters.
bool Terminated(const char* field) { return strnlen(field, kNameBytes) < kNameBytes; }
bool NonEmptyName(const char* field) { return Terminated(field) && field[0] != '\0'; }

}  // namespace

// With "cut.ts" and n = 7 the last dot is at 3, so "cut", "007" and ".ts" are joined and 9 is
// returned. On failure a usable buffer holds an empty string.
size_t MakeSegmentFileName(const char* output, uint32_t n, char* out, size_t outSize) {
  if (!output || !out || outSize == 0) return 0;
  out[0] = '\0';
  const size_t len = strnlen(output, kNameBytes);
  if (len >= kNameBytes) return 0;
  const char* dot = static_cast<const char*>(::memrchr(output, '.', len));
  if (!dot) return 0;
  const int head = static_cast<int>(dot - output);
  const int written = std::snprintf(out, outSize, "%.*s%03u%s", head, output, n, dot);
  // snprintf answers the length it needed, so a value of outSize or more means the name was cut
  // short. The kNameBytes test holds even when the caller's buffer is larger.
  if (written < 0 || static_cast<size_t>(written) >= outSize || static_cast<size_t>(written) >= kNameBytes) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(written);
}

int32_t ValidateCutJob(int32_t mode, const CutJob* job) {
  if (!job) return kStatusInvalid;
  const uint32_t count = job->files.count;
  if (count == 0 || count > kMaxFileCount) return kStatusInvalid;
  // The pump reads at most 256 names; each of them must be a terminated, non-empty name.
  for (uint32_t i = 0; i < std::min<uint32_t>(count, kMaxFiles); ++i)
    if (!NonEmptyName(job->files.name[i])) return kStatusInvalid;
  if (mode == kModeTimeRanges) {
    const TimeRangeTable& t = job->ranges.table;
    if (t.count == 0 || t.count > kMaxEntries || !NonEmptyName(job->ranges.output)) return kStatusInvalid;
    // Each entry is checked on its own: 0 to 0 is refused, 0 to 1 passes. Neighbouring entries are
    // not compared with each other.
    for (uint32_t i = 0; i < t.count; ++i)
      if (t.entry[i].start < 0 || t.entry[i].end <= t.entry[i].start) return kStatusInvalid;
    return kStatusDone;
  }
  if (mode == kModeByteSegments) {
    const SegmentTable& t = job->segments.table;
    if (t.count == 0 || t.count > kMaxEntries || !NonEmptyName(job->segments.output)) return kStatusInvalid;
    for (uint32_t i = 0; i < t.count; ++i)
      if (t.entry[i].start < 0 || t.entry[i].end <= t.entry[i].start) return kStatusInvalid;
    // Every numbered name must fit, the last one being the longest.
    char name[kNameBytes];
    // With at most 256 entries the number ends at 255 and takes three digits, which leaves 252
    // characters for the output name itself.
    if (!MakeSegmentFileName(job->segments.output, t.count - 1, name, sizeof name)) return kStatusInvalid;
    return kStatusDone;
  }
  return kStatusInvalid;
}

CPvrCutter::CPvrCutter() {
  CoInitialize(nullptr);
  if (!graph::CDShowHelper::CreateFilterGraph(graph_.put())) status_ = kStatusGraph;
  // Manual reset: the event stays signalled until the worker or the next run resets it.
  endEvent_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);
}

// `running_` is cleared before the event is set, so the woken worker sees it and leaves. The
// worker must be gone before the filters, the event and the graph it uses are released.
CPvrCutter::~CPvrCutter() {
  if (running_) {
    running_ = false;
    SetEvent(endEvent_);
  }
  JoinWorker();
  // Stop belongs to the caller, but a caller that forgot it must not leave files open.
  StopGraph();
  RemoveFilters();
  CloseHandle(endEvent_);
  graph_.reset();
  CoUninitialize();
}

IPump* CPvrCutter::Pump() const { return convert::PumpOf(pump_.get()); }

// The first step that fails skips the rest, and whatever was already added is taken out again.
bool CPvrCutter::BuildGraph() {
  graph::CDShowHelper helper(graph_.get());
  bool ok = true;
  int32_t toFile = 1;
  if (!helper.AddFilter(CLSID_OskaPump, "Velmo OskaPump", pump_.put())) {
    graph::ErrorMessageBox("Adding Pump failed");
    ok = false;
  } else if (IPump* p = Pump(); p && p->SetInfo(pump::kSetFileToFile, &toFile) != S_OK) {
    ok = false;
  } else if (!helper.AddFilter(CLSID_OskaDump, "Velmo Dump", dump_.put())) {
    graph::ErrorMessageBox("Adding Dump failed");
    ok = false;
  } else if (!helper.IsPinConnected(pump_.get(), "Out", PINDIR_OUTPUT) &&
             !helper.Connect(pump_.get(), "Out", dump_.get(), "Input", 0)) {
    graph::ErrorMessageBox("OskaPump to Dump failed");
    ok = false;
  }
  if (!ok) RemoveFilters();
  return ok;
}

// Empty references are skipped, so Stop and the destructor can both call this.
void CPvrCutter::RemoveFilters() {
  for (ComPtr<IBaseFilter>* f : {&pump_, &dump_}) {
    if (!*f) continue;
    if (graph_) graph_->RemoveFilter(f->get());
    f->reset();
    Sleep(0);
  }
}

void CPvrCutter::RunGraph() {
  if (auto control = graph_.as<IMediaControl>()) control->Run();
  Sleep(0);
}

void CPvrCutter::StopGraph() {
  if (!graph_) return;
  if (auto control = graph_.as<IMediaControl>()) control->Stop();
  Sleep(0);
}

// Must not run on the worker itself, which cannot join itself; that is why SegmentDone and Fail
// only clear `running_` and leave the join to Stop.
void CPvrCutter::JoinWorker() {
  if (worker_.joinable()) worker_.join();
}

int32_t CPvrCutter::Start(int32_t mode, CutJob* job) {
  if (mode == kModeTimeRanges) return StartRangeJob(job);
  if (mode == kModeByteSegments) return StartSegmentJob(job);
  return status_;
}

// One dump filter serves all segments, so recording is switched off before the name changes and on
// again afterwards. Only a refused name or a refused start of recording counts as failure.
bool CPvrCutter::OpenDump(const char* fileName) {
  graph::CDShowHelper::SetDumpRecording(dump_.get(), 0);
  if (!graph::CDShowHelper::SetSinkFileName(dump_.get(), fileName)) return false;
  if (!graph::CDShowHelper::SetDumpRecording(dump_.get(), 1)) return false;
  graph::CDShowHelper::SetDumpPlayList(dump_.get(), 0);
  graph::CDShowHelper::SetDumpSplitSize(dump_.get(), splitMB_);
  return true;
}

int32_t CPvrCutter::StartRangeJob(CutJob* job) {
  // `ready_` is false from a successful start until Stop, so a second start in between is answered
  // with busy.
  if (!ready_) return status_ = kStatusBusy;
  if (ValidateCutJob(kModeTimeRanges, job) != kStatusDone) return status_ = kStatusInvalid;
  if (!BuildGraph()) {
    graph::ErrorMessageBox("Building file-to-file record graph failed");
    return status_ = kStatusGraph;
  }
  IPump* p = Pump();
  if (!p || FAILED(p->SetInfo(pump::kSetFileList, &job->files)) ||
      FAILED(p->SetInfo(pump::kSetTimeSegments, &job->ranges.table)))
    return status_ = kStatusInvalid;
  // One output: the job ends when the pump reports the end of its data (index 1 of 1).
  index_ = 0;
  // The table may hold many ranges, but they all go into one file, so the first end finishes the
  // job.
  total_ = 1;
  splitMB_ = job->ranges.splitMB;
  return RunJob(job->ranges.output, splitMB_);
}

int32_t CPvrCutter::StartSegmentJob(const CutJob* job) {
  if (!ready_) return status_ = kStatusBusy;
  if (ValidateCutJob(kModeByteSegments, job) != kStatusDone) return status_ = kStatusInvalid;
  // Copies, because the worker prepares later segments after this call has returned and must not
  // depend on the caller's block.
  files_ = std::make_unique<FileListBlock>(job->files);
  segments_ = std::make_unique<SegmentTable>(job->segments.table);
  if (!BuildGraph()) {
    graph::ErrorMessageBox("Building file-to-file record graph failed");
    return status_ = kStatusGraph;
  }
  index_ = 0;
  total_ = segments_->count;
  std::memcpy(output_, job->segments.output, kNameBytes);
  splitMB_ = job->segments.splitMB;
  // The first segment is prepared on the caller's thread, so its failure is returned from the
  // start call. It reads the copies, `total_`, `output_` and `splitMB_`, which must be set by now.
  if (!PrepareSegment(0)) return status_ = kStatusInvalid;
  return RunJob(nullptr, splitMB_);
}

// A null `output` means PrepareSegment has already opened the dump.
int32_t CPvrCutter::RunJob(const char* output, uint32_t splitMB) {
  splitMB_ = splitMB;
  if (output) {
    std::memcpy(output_, output, kNameBytes);
    if (!OpenDump(output_)) return status_ = kStatusInvalid;
  }
  // Assigning to a std::thread that is still joinable would terminate the process.
  JoinWorker();
  // What an earlier job left queued must not end this one.
  convert::TakeGraphEvents(graph_ ? graph_.as<IMediaEvent>().get() : nullptr);
  ResetEvent(endEvent_);
  if (IPump* p = Pump()) p->SetInfo(pump::kSetEndEvent, &endEvent_);
  RunGraph();
  workerFailed_ = false;
  // Set before the thread starts, since the worker's loop tests it at once.
  running_ = true;
  worker_ = std::thread([this] { Worker(); });
  ready_ = false;
  return status_ = kStatusDone;
}

// The pump gets a table with just entry n. For n = 1 and "cut.ts" that is the second segment,
// written to "cut001.ts".
bool CPvrCutter::PrepareSegment(uint32_t n) {
  if (n >= total_ || !segments_ || !files_) return false;
  IPump* p = Pump();
  if (!p || FAILED(p->SetInfo(pump::kSetFileList, files_.get()))) return false;
  auto one = std::make_unique<SegmentTable>();
  std::memset(one.get(), 0, sizeof *one);
  one->count = 1;
  one->entry[0] = segments_->entry[n];
  if (FAILED(p->SetInfo(pump::kSetByteSegments, one.get()))) return false;
  char name[kNameBytes];
  if (!MakeSegmentFileName(output_, n, name, sizeof name)) return false;
  return OpenDump(name);
}

// Waits for the graph's end of each segment: EC_COMPLETE comes once the dump has taken the end
// of stream, every byte written. Then the next segment is set up, or the last output closed. A
// graph that does not report its end within the limit after the pump's end is drained by byte
// count.
void CPvrCutter::Worker() {
  ComPtr<IMediaEvent> events = graph_ ? graph_.as<IMediaEvent>() : ComPtr<IMediaEvent>();
  const HANDLE handles[2] = {endEvent_, convert::GraphEventHandle(events.get())};
  // Without a graph event handle the worker waits on the pump's event alone and finishes each
  // segment by draining.
  const DWORD count = handles[1] ? 2 : 1;
  bool ended = false;
  uint32_t endedAt = 0;
  while (running_) {
    DWORD timeout = kIdleWaitMs;
    if (ended) {
      // If the pump ended 500 ms ago, 1500 ms remain. The unsigned subtraction stays right when
      // the tick count wraps.
      const uint32_t waited = GetTickCount() - endedAt;
      timeout = waited < kEndLimitMs ? kEndLimitMs - waited : 0;
    }
    const DWORD r = WaitForMultipleObjects(count, handles, FALSE, timeout);
    // Stop wakes the worker through the same event as the pump, so the flag is tested before the
    // event is read as an end.
    if (!running_) break;
    if (r == WAIT_OBJECT_0 + 1) {
      const convert::GraphEnd end = convert::TakeGraphEvents(events.get());
      if (end == convert::GraphEnd::kFailed) {
        Fail(kStatusGraph);
      } else if (end == convert::GraphEnd::kComplete) {
        SegmentDone(events.get());
        ended = false;
      }
      continue;
    }
    if (r == WAIT_OBJECT_0) {
      ResetEvent(endEvent_);
      int32_t end = 0;
      if (IPump* p = Pump()) p->GetInfo(pump::kGetEndReached, &end);
      // A signal without a reached end is ignored, and so is a repeated one, which would otherwise
      // restart the time limit.
      if (!end || ended) continue;
      if (count == 1) {
        DrainDump();
        SegmentDone(events.get());
      } else {
        ended = true;
        endedAt = GetTickCount();
      }
      continue;
    }
    if (r == WAIT_TIMEOUT && ended) {
      DrainDump();
      SegmentDone(events.get());
      ended = false;
      continue;
    }
    // A plain timeout just loops; any other result, such as a failed wait, ends the job.
    if (r != WAIT_TIMEOUT) Fail(kStatusGraph);
  }
  running_ = false;
}

// With three segments `index_` goes 0, 1, 2 and then 3, which ends the job. It gets its final
// value only after recording is off, because the caller's poll takes that value as finished.
void CPvrCutter::SegmentDone(IMediaEvent* events) {
  const uint32_t next = index_ + 1;
  if (next >= total_) {
    // Everything is written: the stopped graph closes the output at once.
    StopGraph();
    graph::CDShowHelper::SetDumpRecording(dump_.get(), 0);
    index_ = next;
    running_ = false;
    return;
  }
  StopGraph();
  if (!PrepareSegment(next)) {
    // A segment that cannot be prepared ends the job with the reason.
    Fail(kStatusInvalid);
    return;
  }
  // An end left over from the previous segment would otherwise be taken for the end of the next
  // one.
  convert::TakeGraphEvents(events);
  ResetEvent(endEvent_);
  index_ = next;
  RunGraph();
}

// The flag makes ClearStatus keep the reason, and moving `index_` to `total_` lets the caller's
// poll see the job as over.
void CPvrCutter::Fail(int32_t status) {
  workerFailed_ = true;
  status_ = status;
  StopGraph();
  graph::CDShowHelper::SetDumpRecording(dump_.get(), 0);
  index_ = total_.load();
  running_ = false;
}

// Takes at least 150 ms, three unchanged steps, unless `running_` is cleared, which ends it after
// the current step. Without an IDump the count stays 0 and it ends the same way.
void CPvrCutter::DrainDump() {
  ComPtr<IDump> dump = dump_ ? dump_.as<IDump>() : ComPtr<IDump>();
  convert::DrainRecorder(
      dump.get(), IDUMP_GET_TOTAL_BYTES,
      [this](uint32_t ms) {
        win::clock().sleep_ms(ms);
        return running_.load();
      },
      kEndLimitMs);
}

// The copies and filters go only after the join, since the worker uses them until then. The status
// is returned as it stands, so a failure remains readable.
int32_t CPvrCutter::Stop() {
  StopGraph();
  if (running_) {
    running_ = false;
    SetEvent(endEvent_);
  }
  JoinWorker();
  graph::CDShowHelper::SetDumpRecording(dump_.get(), 0);
  files_.reset();
  segments_.reset();
  index_ = 0;
  total_ = 0;
  RemoveFilters();
  ready_ = true;
  return status_;
}

void CPvrCutter::GetProgress(int32_t* kilobytes, int32_t* segment, uint8_t* percent) {
  int32_t kb = 0;
  uint8_t pc = 0;
  if (IPump* p = Pump()) {
    uint64_t bytes = 0;
    p->GetInfo(pump::kGetSegmentPosition, &bytes);
    kb = static_cast<int32_t>(static_cast<uint32_t>(bytes >> 10));
    int32_t perMille = 0;
    p->GetInfo(pump::kGetSegmentPerMille, &perMille);
    // 437 per mille becomes 43 percent; the clamp keeps the value within one byte.
    pc = static_cast<uint8_t>(std::clamp(perMille / 10, 0, 100));
  }
  if (kilobytes) *kilobytes = kb;
  // Counted from 1 and held at the last segment: 3 of 3 done still reads 3, and no job reads 1.
  if (segment) *segment = static_cast<int32_t>(std::min(index_.load(), total_ ? total_ - 1 : 0u) + 1);
  if (percent) *percent = pc;
}

void CPvrCutter::IsFinished(int32_t* finished) {
  if (finished) *finished = 0;
  // Stop sets `ready_`, so a finished job is reported once; later polls read 0 until another job
  // has finished.
  if (ready_ || index_ < total_) return;
  // The worker has already drained and closed the last output before the job counts as
  // finished, so no settling wait is needed here.
  Stop();
  if (finished) *finished = 1;
}

// For any code but 2 the value is left untouched and only the status is answered.
int32_t CPvrCutter::GetInfo(int32_t code, void* value) {
  if (code == 2 && value) {
    uint8_t percent = 0;
    GetProgress(nullptr, nullptr, &percent);
    *static_cast<uint8_t*>(value) = percent;
  }
  return status_;
}

}  // namespace cutter
