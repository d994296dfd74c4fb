// CPumpCore: what the push source does apart from the graph: which data it plays (one file,
// a list through the multi-file reader, segments, or blocks from a shared ring), the IPump
// codes, positions for display, byte rate and lag, pacing for fast and reverse play, time
// stamps from the bytes actually read, and the end of the data (loop or end of stream).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "pump/ipump.h"
#include "pump/multi_file_pumper.h"
#include "pump/stream_ring.h"
#include "win/types.h"

namespace pump {

constexpr uint32_t kDefaultPumpByteRate = 2'360'000;
constexpr uint32_t kMinParsedByteRate = 102'400;
constexpr uint32_t kDisplayByteRate = 2'416'640;  // codes 14 and 15
constexpr uint32_t kLagXp = 3'368'960;
constexpr uint32_t kLagOther = 1'925'120;
constexpr size_t kNormalBuffer = 96'256;  // 512 packets
constexpr size_t kTdmbBuffer = 1'504;     // 8 packets
// Without a player to keep fed in small steps, fewer and larger reads cost less.
constexpr size_t kFileToFileBuffer = 1'002'792;  // 5334 packets
constexpr size_t kMaxReverseBuffer = 10'000'000;
constexpr size_t kNameBuffer = 260;

// Sleep per block at `rate` (ms), apart from real-time pacing.
uint32_t RatePacingMs(int rate, uint32_t byteRate);

// How the core restarts the streaming thread around a position change: flush downstream,
// stop the thread, run `whileStopped`, end the flush, start the thread again (only the
// function when the thread is not running).
struct StreamRestarter {
  virtual void Restart(const std::function<void()>& whileStopped) = 0;

 protected:
  ~StreamRestarter() = default;
};

class CPumpCore {
 public:
  explicit CPumpCore(StreamRestarter* restarter = nullptr);
  ~CPumpCore();
  CPumpCore(const CPumpCore&) = delete;
  CPumpCore& operator=(const CPumpCore&) = delete;

  // IFileSourceFilter::Load: keeps the name and learns PCR PID, byte rate, duration and kind
  // from the file's tables. Always S_OK (the file is opened at Open).
  HRESULT Load(const std::string& name);
  std::string FileName() const;
  HRESULT GetInfo(int code, void* result);
  HRESULT SetInfo(int code, void* value);

  // Pause from stopped, and Stop.
  HRESULT Open();
  void Close();
  // Ends waits of the streaming thread (set before stopping it; cleared when it starts).
  void Abort(bool on);

  HRESULT SetFilePosition(uint64_t pos);
  // Moves to a time in 100-ns units (the seeking start) at the byte rate.
  HRESULT SeekToTime(REFERENCE_TIME t);

  // Streaming thread.
  size_t BufferSize() const;
  void StartPlay(double seekingRate);
  struct Block {
    size_t bytes = 0;
    bool discontinuity = false;
    bool syncPoint = false;
    bool hasTimes = false;
    REFERENCE_TIME start = 0, stop = 0;
  };
  // Fills one buffer. S_FALSE at the end of the data (deliver end of stream, end the loop).
  HRESULT FillBlock(uint8_t* buf, size_t cap, Block* out);

  uint32_t ByteRate() const { return byteRate_; }
  uint32_t DurationSeconds() const { return duration_; }
  int Kind() const { return kind_; }
  int Rate() const { return rate_; }
  uint32_t Lag() const { return lag_; }
  bool Multi() const { return multi_; }
  bool EndReached() const { return endReached_; }
  uint16_t PcrPid() const { return pcrPid_; }
  CMultiFilePumper& Reader() { return reader_; }

 private:
  // Learns PCR PID, byte rate, duration and kind from a file's tables; false when unparsable.
  bool ParseFile(const std::string& name);
  // Takes the list the reader was given (by names or a ".tpl" file); under the lock.
  HRESULT UseFileList();
  void ApplyByteRate(uint32_t rate);
  // `count`: a query of code 1 (counts the calls past the end).
  uint64_t DisplayPosition(bool count);
  uint64_t Position() const;
  size_t ReadData(uint8_t* buf, size_t cap, bool* fileChanged);
  size_t ReadQueue(CStreamRing& ring, uint8_t* buf, size_t cap);
  // Sleeps through the suite's clock; false when aborted.
  bool Sleep(uint32_t ms);
  void SleepLag();
  void Pace(size_t bytes);
  void Rewind();

  StreamRestarter* restarter_;
  mutable std::recursive_mutex lock_;  // the filter lock of the streaming thread and IPump
  std::string name_;
  int fd_ = -1;
  uint64_t fileSize_ = 0;
  uint64_t bytesRead_ = 0;
  int kind_ = kKindNormal;
  bool multi_ = false;
  std::atomic<bool> endReached_{true};
  HANDLE endEvent_ = nullptr;
  bool loop_ = false;
  std::atomic<bool> discontinuityRequest_{false};
  CMultiFilePumper reader_;
  uint32_t byteRate_ = kDefaultPumpByteRate;
  uint32_t duration_ = 0;
  std::atomic<int> rate_{1000};
  uint32_t lag_;
  uint16_t pcrPid_ = 0;
  uint64_t lastTotal_ = 0;
  uint32_t endCounter_ = 0;

  // Stream state.
  double seekingRate_ = 1.0;
  REFERENCE_TIME running_ = 0, limit_ = 0, positionTime_ = 0;
  bool startOfPlay_ = false;
  bool eosDelivered_ = false;
  bool endNext_ = false;
  bool wrapped_ = false;
  CStreamRing* ring_ = nullptr;
  std::atomic<bool> queueMode_{false};
  std::atomic<bool> realTime_{false};
  std::atomic<bool> fileToFile_{false};
  int64_t lastBlockAt_ = 0;

  std::mutex waitLock_;
  std::condition_variable waitCv_;
  bool abort_ = false;
};

}  // namespace pump
