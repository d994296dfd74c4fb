/*
 * Holds video and audio units in two fixed rings between arrival and delivery. Live pushes are
 * refused once a ring is past its limit, whereas file pushes give up the oldest unit. The live
 * calls lock per stream; the file calls, the peek and the drops take no lock, so their caller must
 * serialise them. A pending mark on a ring makes a later unit carry the discontinuity flag, for
 * video the next key frame.
 */
#include "tdmb/frame_queue.h"

#include "win/debug.h"

namespace tdmb {

bool FrameRing::PushLive(const DmbFrame& f) {
  // The test comes before the push, so the fill can reach kLiveRingLimit + 1; the limit must stay
  // below kRingDepth or the write would run over the head.
  if (fill_ > kLiveRingLimit) return false;
  frames_[write_].CopyFrom(f);
  ++fill_;
  write_ = (write_ + 1) % kRingDepth;
  return true;
}

void FrameRing::PushFile(const DmbFrame& f) {
  frames_[write_].CopyFrom(f);
  // With a depth of 4 and read_ at 0, the fourth push makes the fill 4; read_ then moves to 1 and
  // the fill returns to 3, so write_ lands on the slot just given up.
  if (++fill_ == kRingDepth) {
    read_ = (read_ + 1) % kRingDepth;
    fill_ = kRingDepth - 1;
  }
  write_ = (write_ + 1) % kRingDepth;
}

void FrameRing::RemoveHead() {
  if (!fill_) return;
  read_ = (read_ + 1) % kRingDepth;
  --fill_;
}

bool CFrameQueue::PushVideo(const DmbFrame& f) {
  std::lock_guard lock(videoLock_);
  if (video_.PushLive(f)) return true;
  OutputDebugStringA("Clear Audio/Video Buffer\n");
  return false;
}

bool CFrameQueue::PushAudio(const DmbFrame& f) {
  std::lock_guard lock(audioLock_);
  if (audio_.PushLive(f)) return true;
  OutputDebugStringA("Clear Audio Buffer\n");
  return false;
}

// Takes the head into `out`. With a discontinuity pending, a video head that is not a key
// frame is removed and not returned; the first head returned carries the discontinuity flag
// and clears the pending mark.
bool CFrameQueue::PopFrom(FrameRing& ring, DmbFrame& out, bool remove, bool video) {
  DmbFrame* head = ring.Head();
  if (!head) return false;
  if (ring.Pending()) {
    if (video && !head->key) {
      ring.RemoveHead();
      return false;
    }
    head->discontinuity = 1;
    ring.ClearPending();
  }
  out.CopyFrom(*head);
  if (remove) ring.RemoveHead();
  return true;
}

bool CFrameQueue::PopVideo(DmbFrame& out) {
  std::lock_guard lock(videoLock_);
  return PopFrom(video_, out, true, true);
}

bool CFrameQueue::PopAudio(DmbFrame& out) {
  std::lock_guard lock(audioLock_);
  return PopFrom(audio_, out, true, false);
}

static void PushFileTimed(FrameRing& ring, StreamTiming& timing, const DmbFrame& f) {
  if (!timing.firstTimeStamp) {
    timing.headTime = f.timeStamp;
    timing.firstTimeStamp = true;
  }
  ring.PushFile(f);
}

void CFrameQueue::PushVideoFile(const DmbFrame& f) { PushFileTimed(video_, videoTiming_, f); }
void CFrameQueue::PushAudioFile(const DmbFrame& f) { PushFileTimed(audio_, audioTiming_, f); }

bool CFrameQueue::PeekVideoTime(uint64_t& time) {
  const DmbFrame* head = video_.Head();
  if (!head) return false;
  if (video_.Pending() && !head->key) {
    video_.RemoveHead();
    return false;
  }
  time = head->timeStamp;
  return true;
}

bool CFrameQueue::PopVideoFile(DmbFrame& out, bool remove) { return PopFrom(video_, out, remove, true); }
bool CFrameQueue::PopAudioFile(DmbFrame& out, bool remove) { return PopFrom(audio_, out, remove, false); }

void CFrameQueue::DropVideo() {
  video_.RemoveHead();
  OutputDebugStringA("DmbParser] !! drop video frame\n");
}

void CFrameQueue::DropAudio() {
  // The lost unit leaves a gap, so the next audio unit handed out has to be flagged; DropVideo
  // sets no such mark.
  audio_.SetPending();
  audio_.RemoveHead();
}

bool CFrameQueue::TakeVideoForDelivery(DmbFrame& out) {
  DmbFrame* head = video_.Head();
  if (!head) return false;
  out.CopyFrom(*head);
  // Unlike PopFrom, this hands out a non-key head as well and leaves the mark pending for a later
  // key frame.
  if (video_.Pending() && head->key) {
    out.discontinuity = 1;
    video_.ClearPending();
  }
  video_.RemoveHead();
  return true;
}

void CFrameQueue::ResetVideo() {
  std::lock_guard lock(videoLock_);
  video_.Reset();
}

void CFrameQueue::ResetAudio() {
  std::lock_guard lock(audioLock_);
  audio_.Reset();
}

void CFrameQueue::ResetQueues() {
  ResetVideo();
  ResetAudio();
}

void CFrameQueue::ClearTiming(bool video) { (video ? videoTiming_ : audioTiming_) = StreamTiming{}; }

}  // namespace tdmb
