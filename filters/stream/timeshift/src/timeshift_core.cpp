#include "timeshift/timeshift_core.h"

#include <algorithm>

#include "win/clock.h"

namespace timeshift {

void CTimeShiftCore::SetTimeShiftOn(bool on) {
  if (!on) ring_.DeleteRing();
  on_ = on;
}

HRESULT CTimeShiftCore::SetBufferSeconds(int seconds) {
  ringSeconds_ = seconds;
  return ring_.CreateRing(seconds > 0 ? static_cast<uint64_t>(seconds) : 0);
}

void CTimeShiftCore::SetRate(int rate) {
  rate_ = rate;
  ring_.SetRate(rate);
}

void CTimeShiftCore::SetPosition(int ms) {
  if (running_ && !paused_) {
    std::lock_guard g(seekLock_);
    seekPending_ = true;
    seekStoredAt_ = win::clock().now();
    seekMs_ = ms;
    return;
  }
  ExecuteSeek(ms, true);
}

void CTimeShiftCore::ExecuteSeek(int ms, bool flush) {
  if (flush && flusher_) flusher_->BeginFlush();
  ring_.Seek(ms);
  if (flush && flusher_) flusher_->EndFlush();
  discontinuity_ = true;
  if (paused_) pausePos_ = ring_.Play();
}

void CTimeShiftCore::TogglePause() {
  if (!paused_) {
    pausePos_ = ring_.Play();
    paused_ = true;
    if (flusher_) {
      flusher_->BeginFlush();
      flusher_->EndFlush();
    }
    discontinuity_ = true;
    return;
  }
  const uint32_t rate = ring_.ByteRate();
  const int64_t behind = static_cast<int64_t>(ring_.Newest() - pausePos_);
  int ms = static_cast<int>(-(behind * 1000 / rate));
  ms = std::max(ms, -ring_.BufferedMs());
  paused_ = false;
  ring_.Seek(ms);
  discontinuity_ = true;
}

int CTimeShiftCore::AbsStreamSeconds() const { return static_cast<int>(ring_.Play() / ring_.ByteRate()); }

void CTimeShiftCore::SetAbsStreamSeconds(int seconds) {
  if (flusher_) flusher_->BeginFlush();
  ring_.SeekAbsolute(static_cast<uint64_t>(std::max(seconds, 0)) * ring_.ByteRate());
  if (flusher_) flusher_->EndFlush();
  discontinuity_ = true;
  if (paused_) pausePos_ = ring_.Play();
}

void CTimeShiftCore::Reset() {
  queue_.Clear();
  gatherer_.Clear();
  if (ring_.HasRing()) ring_.CreateRing(static_cast<uint64_t>(std::max(ringSeconds_, 0)));
  std::lock_guard g(seekLock_);
  seekPending_ = false;
  paused_ = false;
  lastPlayMs_ = 0;
}

bool CTimeShiftCore::TakeLive(bool* discontinuity) {
  *discontinuity = false;
  if (!on_) return running_;
  const int p = ring_.PlayPositionMs();
  const bool live = p > -1000 && rate_ == kNormalRate && !paused_;
  if (live) *discontinuity = lastPlayMs_ <= -1000;
  lastPlayMs_ = p;
  return live;
}

void CTimeShiftCore::Keep(const uint8_t* data, size_t len) {
  if (!on_) return;
  auto sink = [this](const uint8_t* d, size_t n) {
    ring_.SetBlockLength(static_cast<uint32_t>(std::min(n, kSplitBytes)));
    queue_.Push(d, n, kQueueWaitMs);
  };
  if (ring_.BufferMode() == 3)
    gatherer_.Add(data, len, sink);
  else
    sink(data, len);
}

bool CTimeShiftCore::WriterStep() {
  const uint8_t* block = nullptr;
  size_t len = 0;
  if (!queue_.Front(&block, &len)) return false;
  // A failed write (low disk, file error) loses this block only; the ring stays usable.
  ring_.Write(block, len);
  queue_.Pop();
  return ring_.DiskLow();
}

CTimeShiftCore::ReaderAction CTimeShiftCore::NextReaderAction() {
  if (paused_) return {ReaderAction::kSleep, 10};
  {
    std::unique_lock g(seekLock_);
    if (seekPending_ && win::clock().now() - seekStoredAt_ > kSeekDelay) {
      seekPending_ = false;
      const int ms = seekMs_;
      g.unlock();
      ExecuteSeek(ms, true);
    }
  }
  const bool forward = rate_ >= kNormalRate;
  if (forward ? ring_.Unread() == 0 : ring_.Play() == ring_.Oldest()) return {ReaderAction::kSleep, 1};
  if (rate_ == kNormalRate && ring_.PlayPositionMs() / 1000 == 0) {
    // Live samples went downstream from the streaming thread: keep pace with them.
    ring_.SkipToLive();
    return {ReaderAction::kSleep, 10};
  }
  return {ReaderAction::kRead,
          ReadPacingMs(rate_, ring_.ByteRate(), ring_.BlocksPerHalfSecond(), ring_.BufferMode())};
}

size_t CTimeShiftCore::ReadBlock(uint8_t* buf, size_t cap, bool* discontinuity) {
  size_t want = ring_.BlockLength();
  if (want == 0 || want > cap) want = cap;
  const size_t n = ring_.Read(buf, want);
  *discontinuity = n > 0 && TakeDiscontinuity();
  return n;
}

}  // namespace timeshift
