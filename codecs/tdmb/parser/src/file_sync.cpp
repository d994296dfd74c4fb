#include "tdmb/file_sync.h"

#include "win/debug.h"

namespace tdmb {

void CFileDelivery::Step(CFrameQueue& q, const Deliver& deliver) {
  // Readiness: audio piling up without video is dropped; otherwise both need a few units.
  if (q.AudioFill() >= 5 && q.VideoFill() < 3) {
    for (int i = 0; i < 5; ++i) q.DropAudio();
    return;
  }
  if (!(q.VideoFill() > 3 && q.AudioFill() > 1)) return;

  uint64_t vts = 0;
  if (!q.PeekVideoTime(vts)) return;
  if (!late_ && (vts < windowStart_ || vts > windowStart_ + kWindow)) late_ = true;
  if (late_) {
    // Both streams continue from the last mapped video time: no backwards jump downstream.
    video_.offset = audio_.offset = video_.headTime;
    video_.base = audio_.base = vts;
    q.SetPending(true);
    q.SetPending(false);
    late_ = false;
  }
  windowStart_ = vts;
  if (vts < video_.base) {
    q.DropVideo();
    return;
  }
  video_.headTime = vts - video_.base + video_.offset;
  if (video_.headTime < video_.lastDelivered) {
    q.DropVideo();
    q.SetPending(true);
    return;
  }
  if (video_.headTime > video_.lastDelivered + kWindow) OutputDebugStringA("video timestamp gap > 0.5 sec\n");

  while (const DmbFrame* head = q.AudioHead()) {
    uint64_t ats = head->timeStamp;
    if (ats < audio_.base) {
      q.DropAudio();
      continue;
    }
    audio_.headTime = ats - audio_.base + audio_.offset;
    if (audio_.lastDelivered > 0 && audio_.headTime < audio_.lastDelivered) {
      q.DropAudio();
      continue;
    }
    uint64_t a = audio_.headTime, v = video_.headTime;
    if ((a > v ? a - v : v - a) > kRunaway) {
      if (a < v) {
        q.DropAudio();
        continue;
      }
      // Audio far ahead waits for the pictures; holding the pictures back instead would stop
      // both streams for good, since video could never catch up.
      break;
    }
    if (a >= v + kAudioLead) break;
    if (!q.PopAudioFile(unit_, true)) break;
    unit_.timeStamp = static_cast<uint64_t>(ReferenceTime(a));
    audio_.lastDelivered = a;
    deliver(false, unit_);
  }
  uint64_t a = audio_.headTime, v = video_.headTime;
  if ((a > v ? a - v : v - a) > kWindow && v > a) return;  // video waits for its audio
  if (!q.TakeVideoForDelivery(unit_)) return;
  unit_.timeStamp = static_cast<uint64_t>(ReferenceTime(v));
  video_.lastDelivered = v;
  deliver(true, unit_);
}

}  // namespace tdmb
