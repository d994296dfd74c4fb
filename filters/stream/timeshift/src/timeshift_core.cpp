#include "timeshift/timeshift_core.h"

#include <algorithm>
#include <optional>

#include "tsutil/tsutil.h"
#include "win/clock.h"

namespace timeshift {

void CTimeShiftCore::SetTimeShiftOn(bool on) {
  liveFlowing_ = false;
  if (!on) ring_.DeleteRing();
  on_ = on;
}

HRESULT CTimeShiftCore::SetBufferSeconds(int seconds) {
  ringSeconds_ = seconds;
  return ring_.CreateRing(seconds > 0 ? static_cast<uint64_t>(seconds) : 0);
}

void CTimeShiftCore::SetRate(int rate) {
  {
    std::lock_guard l(liveLock_);
    rate_ = rate;
    liveFlowing_ = false;
    ring_.SetRate(rate);
  }
  RestartPacing();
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
  {
    std::lock_guard l(liveLock_);
    liveFlowing_ = false;
    ring_.Seek(ms);
  }
  if (flush && flusher_) flusher_->EndFlush();
  discontinuity_ = true;
  RestartPacing();
  if (paused_) pausePos_ = ring_.Play();
}

void CTimeShiftCore::TogglePause() {
  if (!paused_) {
    {
      std::lock_guard l(liveLock_);
      liveFlowing_ = false;
      pausePos_ = ring_.Play();
      paused_ = true;
    }
    if (flusher_) {
      flusher_->BeginFlush();
      flusher_->EndFlush();
    }
    discontinuity_ = true;
    return;
  }
  // Playing goes on from the byte where it paused (or the oldest data, when the ring has
  // overwritten it meanwhile). Going through milliseconds and whole seconds would move it
  // towards live, and a pause shorter than a second would end at live.
  std::lock_guard l(liveLock_);
  liveFlowing_ = false;
  ring_.SeekAbsolute(pausePos_);
  discontinuity_ = true;
  RestartPacing();
  paused_ = false;
}

int CTimeShiftCore::AbsStreamSeconds() const { return static_cast<int>(ring_.Play() / ring_.ByteRate()); }

void CTimeShiftCore::SetAbsStreamSeconds(int seconds) {
  if (flusher_) flusher_->BeginFlush();
  {
    std::lock_guard l(liveLock_);
    liveFlowing_ = false;
    ring_.SeekAbsolute(static_cast<uint64_t>(std::max(seconds, 0)) * ring_.ByteRate());
  }
  if (flusher_) flusher_->EndFlush();
  discontinuity_ = true;
  RestartPacing();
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
  liveFlowing_ = false;
  RestartPacing();
}

bool CTimeShiftCore::TakeLive(bool* discontinuity) {
  *discontinuity = false;
  if (!on_) return running_;
  // Decided whole against a seek, pause or rate change on another thread: one that read the
  // position before the seek and stored "live" after it would have the reader skip back to
  // live and the seek be lost.
  std::lock_guard l(liveLock_);
  const int p = ring_.PlayPositionMs();
  // While samples go downstream live, what the ring holds unread is only what they carried,
  // however many of the ring's seconds one sample spans: play stays live (a slow stream's
  // sample can hold more than a second's bytes at the ring's rate).
  const bool wasLive = liveFlowing_;
  const bool live = (wasLive || p > -1000) && rate_ == kNormalRate && !paused_;
  if (live) *discontinuity = !wasLive && lastPlayMs_ <= -1000;
  lastPlayMs_ = p;
  liveFlowing_ = live;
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
  {
    std::lock_guard l(liveLock_);
    if (rate_ == kNormalRate && liveFlowing_) {
      // Live samples went downstream from the streaming thread: keep pace with them.
      ring_.SkipToLive();
      return {ReaderAction::kSleep, 10};
    }
  }
  if (rate_ == kNormalRate) {
    // Nothing downstream need hold the reader back: it keeps to the stream's clock itself,
    // so that a play position behind live stays as far behind.
    if (const uint32_t wait = PacingWaitMs()) return {ReaderAction::kSleep, std::min(wait, kPaceNapMs)};
    return {ReaderAction::kRead, 0};
  }
  return {ReaderAction::kRead,
          ReadPacingMs(rate_, ring_.ByteRate(), ring_.BlocksPerHalfSecond(), ring_.BufferMode())};
}

namespace {

// The first PCR in ring bytes that may start inside a packet (the ring stores samples as they
// came, and a sample need not end on a packet's end): the search starts at the first sync byte
// that the next packets' sync bytes confirm, since a 0x47 in the cut packet's payload would
// otherwise be taken for the packets' start and the search find nothing.
std::optional<tsutil::PcrHit> FirstPcrOnPackets(const uint8_t* buf, size_t len, int pid) {
  constexpr size_t kConfirm = 3;  // packets after a candidate whose sync bytes must agree
  const size_t P = tsutil::kPacketSize;
  for (size_t at = tsutil::NextSync(buf, std::min(len, P), 0); at < std::min(len, P);
       at = tsutil::NextSync(buf, std::min(len, P), at + 1)) {
    bool packets = true;
    for (size_t k = 1; k <= kConfirm && at + k * P < len; ++k) packets = packets && buf[at + k * P] == tsutil::kSyncByte;
    if (!packets) continue;
    auto hit = tsutil::FindFirstPcr(buf + at, len - at, pid);
    if (hit) hit->offset += at;
    return hit;
  }
  return std::nullopt;
}

}  // namespace

uint32_t CTimeShiftCore::PacingWaitMs() {
  if (repace_.exchange(false)) paceSet_ = false;
  const uint16_t pid = ring_.PcrPid();
  if (pid == 0 || pid >= 0x1FFF) return 0;
  size_t want = ring_.BlockLength();
  if (want == 0 || want > kSlotBytes) want = kSlotBytes;
  // A block is due at the stream time of its first byte. A service whose PCRs lie further
  // apart than a block leaves blocks without one: the next PCR after it, taken back by the
  // bytes before it at the ring's byte rate, dates such a block; sent at once, each would put
  // the reader (and the position it reports) a block nearer live than the pictures it feeds.
  peek_.resize(want + kSlotBytes);
  size_t n = ring_.Peek(peek_.data(), want);
  auto pcr = FirstPcrOnPackets(peek_.data(), n, pid);
  if (!pcr) {
    n = ring_.Peek(peek_.data(), peek_.size());
    pcr = FirstPcrOnPackets(peek_.data(), n, pid);
  }
  if (!pcr) return 0;
  const uint64_t rate = std::max<uint32_t>(ring_.ByteRate(), 1);
  const uint32_t back = static_cast<uint32_t>(std::min<uint64_t>(pcr->offset * 1000 / rate, tsutil::kPcrWrapMs - 1));
  const uint32_t startMs = pcr->ms >= back ? pcr->ms - back : pcr->ms + tsutil::kPcrWrapMs - back;
  const int64_t now = win::clock().now();
  if (paceSet_) {
    const int64_t due = paceClock_ + int64_t{tsutil::PcrDiffMs(startMs, pacePcrMs_)} * MILLISECONDS;
    const int64_t ahead = due - now;
    if (ahead > 0 && ahead <= kPaceJumpMs * MILLISECONDS)
      return static_cast<uint32_t>((ahead + MILLISECONDS - 1) / MILLISECONDS);
    if (ahead > -kPaceJumpMs * MILLISECONDS && ahead <= 0) return 0;
  }
  // The first block of a stretch, a jump in the stream's clock, or a reader held up: the
  // timeline starts again here.
  paceSet_ = true;
  paceClock_ = now;
  pacePcrMs_ = startMs;
  return 0;
}

size_t CTimeShiftCore::ReadBlock(uint8_t* buf, size_t cap, bool* discontinuity) {
  size_t want = ring_.BlockLength();
  if (want == 0 || want > cap) want = cap;
  const size_t n = ring_.Read(buf, want);
  *discontinuity = n > 0 && TakeDiscontinuity();
  return n;
}

}  // namespace timeshift
