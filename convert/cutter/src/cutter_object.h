// CPvrCutter: the cutter object: a pump-to-dump graph and a worker that moves the pump from one
// segment to the next and opens a new output file for each.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "com/unknown.h"
#include "cutter/cutter.h"
#include "dshow/interfaces.h"
#include "win/types.h"

struct IPump;

namespace cutter {

class CPvrCutter {
 public:
  CPvrCutter();
  virtual ~CPvrCutter();
  CPvrCutter(const CPvrCutter&) = delete;
  CPvrCutter& operator=(const CPvrCutter&) = delete;

  int32_t GetStatus() const { return status_; }
  // After a poll the status reads 0 again, unless the worker ended the job with a failure.
  void ClearStatus() {
    if (!workerFailed_) status_ = kStatusDone;
  }
  int32_t Stop();
  void GetProgress(int32_t* kilobytes, int32_t* segment, uint8_t* percent);
  void IsFinished(int32_t* finished);
  int32_t GetInfo(int32_t code, void* value);
  int32_t Start(int32_t mode, CutJob* job);

 private:
  bool BuildGraph();
  void RemoveFilters();
  int32_t StartRangeJob(CutJob* job);
  int32_t StartSegmentJob(const CutJob* job);
  bool PrepareSegment(uint32_t n);
  // Steps shared by both jobs once the pump knows its data: output name, run, worker.
  int32_t RunJob(const char* output, uint32_t splitMB);
  bool OpenDump(const char* fileName);
  void RunGraph();
  void StopGraph();
  void JoinWorker();
  void Worker();
  // One segment is written: the next one starts, or the last output is closed.
  void SegmentDone(IMediaEvent* events);
  // Ends the job with `status`.
  void Fail(int32_t status);
  // Waits until the dump's byte count stands still.
  void DrainDump();
  IPump* Pump() const;

  std::atomic<int32_t> status_{0};
  HANDLE endEvent_ = nullptr;
  std::atomic<uint32_t> index_{0}, total_{0};
  char output_[kNameBytes] = {};
  std::atomic<bool> running_{false};
  std::atomic<bool> workerFailed_{false};
  bool ready_ = true;
  std::unique_ptr<FileListBlock> files_;
  std::unique_ptr<SegmentTable> segments_;
  ComPtr<IGraphBuilder> graph_;
  ComPtr<IBaseFilter> pump_, dump_;
  uint32_t splitMB_ = 0;
  std::thread worker_;
};

}  // namespace cutter
