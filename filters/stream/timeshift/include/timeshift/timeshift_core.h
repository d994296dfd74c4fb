// CTimeShiftCore: what the time-shift filter decides, apart from the graph: whether a live
// sample goes downstream at once, what the ring writer and the ring reader do next, and the
// seek, pause and rate controls behind ITimeShift and ITimeShift2. The filter supplies the
// downstream flush and delivery; everything else lives here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "timeshift/block_queue.h"
#include "timeshift/file_manager.h"

namespace timeshift {

constexpr int64_t kSeekDelay = 500 * 10'000;  // a stored seek runs 500 ms after the last request
constexpr DWORD kQueueWaitMs = 200;           // longest wait for room in the writer's queue
// Normal-rate reading from the ring keeps to the stream's own clock (its PCRs): a block whose
// PCR lies further ahead than this is a jump in the stream's clock, not a wait, and a reader
// held up downstream for longer than this starts its timeline again rather than rushing.
constexpr int64_t kPaceJumpMs = 2000;
constexpr uint32_t kPaceNapMs = 50;  // longest single wait, so that pause and seek stay quick

// Downstream flush around a seek or a pause.
struct Flusher {
  virtual void BeginFlush() = 0;
  virtual void EndFlush() = 0;

 protected:
  ~Flusher() = default;
};

class CTimeShiftCore {
 public:
  explicit CTimeShiftCore(Flusher* flusher = nullptr) : flusher_(flusher) {}

  CFileManager& Ring() { return ring_; }
  BlockQueue& Queue() { return queue_; }

  // Controls (the filter checks the stopped state first where the interface asks for it).
  void SetTimeShiftOn(bool on);
  bool TimeShiftOn() const { return on_; }
  HRESULT SetBufferPath(const std::string& folder) { return ring_.SetBufferPath(folder); }
  HRESULT SetBufferSeconds(int seconds);
  void SetRate(int rate);
  int Rate() const { return rate_; }
  void SetRunning(bool running) { running_ = running; }
  int BufferedMs() const { return ring_.BufferedMs(); }
  int PlayPositionMs() const { return ring_.PlayPositionMs(); }
  // Relative to live; stored while running unpaused and executed by the reader later.
  void SetPosition(int ms);
  void TogglePause();
  bool Paused() const { return paused_; }
  int AbsStreamSeconds() const;
  void SetAbsStreamSeconds(int seconds);
  // Back to an empty ring, nothing queued or pending (filter stopped).
  void Reset();

  // Live sample on the streaming thread: whether it goes downstream at once (`discontinuity`
  // set when it follows a stretch played from the ring), then its bytes kept for the ring
  // (after the delivery, so that a writer falling behind holds up only what comes next).
  bool TakeLive(bool* discontinuity);
  void Keep(const uint8_t* data, size_t len);
  bool OnSample(const uint8_t* data, size_t len, bool* discontinuity) {
    const bool live = TakeLive(discontinuity);
    Keep(data, len);
    return live;
  }

  // One writer step: writes the oldest queued block. Returns true while the drive is low
  // on space (the filter then sends the graph event).
  bool WriterStep();

  // What the reader does next.
  struct ReaderAction {
    enum Kind { kSleep, kRead } kind;
    uint32_t ms;  // sleep, or the pacing sleep before the read
  };
  ReaderAction NextReaderAction();
  // Reads one block for delivery (after the pacing sleep); 0 when there is nothing.
  size_t ReadBlock(uint8_t* buf, size_t cap, bool* discontinuity);
  bool TakeDiscontinuity() { return discontinuity_.exchange(false); }
  void MarkDiscontinuity() {
    discontinuity_ = true;
    RestartPacing();
  }
  void RestartPacing() { repace_ = true; }

 private:
  void ExecuteSeek(int ms, bool flush);
  // Milliseconds until the next block is due at normal rate: the stream time of its first
  // byte (from the first PCR on the ring's PCR PID in it or, failing one, just after it),
  // measured from the time and clock time where the stretch began (reader thread only).
  uint32_t PacingWaitMs();

  CFileManager ring_;
  BlockQueue queue_;
  Gatherer gatherer_;
  Flusher* flusher_;
  std::atomic<bool> on_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> paused_{false};
  std::atomic<int> rate_{kNormalRate};
  int ringSeconds_ = static_cast<int>(kMinRingSeconds);
  std::atomic<int> lastPlayMs_{0};
  // The last live sample went downstream from the streaming thread and no seek, pause or
  // rate change came since: the reader skips the ring's unread bytes, which that path sent.
  std::atomic<bool> liveFlowing_{false};
  uint64_t pausePos_ = 0;
  std::mutex seekLock_;
  // Held while the streaming thread decides whether samples go downstream live, and while a
  // seek, pause or rate change leaves live: neither may see half of the other.
  std::mutex liveLock_;
  bool seekPending_ = false;
  int64_t seekStoredAt_ = 0;
  int seekMs_ = 0;
  std::atomic<bool> discontinuity_{false};
  // The reader's timeline: clock time and stream time (ms) of the first block of the stretch.
  std::atomic<bool> repace_{true};
  bool paceSet_ = false;
  int64_t paceClock_ = 0;
  uint32_t pacePcrMs_ = 0;
  std::vector<uint8_t> peek_;
};

}  // namespace timeshift
