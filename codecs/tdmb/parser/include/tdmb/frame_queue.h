// Access units of a T-DMB service waiting for delivery: H.264 pictures in byte-stream form and
// MPEG-4 audio frames, in two rings of 100 records, one for video and one for audio. The live
// path pushes from the input thread and pops from the two output pin threads (locked); the
// file path does everything on the input thread (unlocked variants).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tdmb {

struct DmbFrame {
  uint32_t assembling = 0;     // an access unit is being collected
  uint32_t complete = 0;       // 1 once queued
  uint32_t key = 0;            // video: starts with an IDR picture; audio: always
  uint32_t discontinuity = 0;  // follows a gap or a time-stamp jump
  uint64_t timeStamp = 0;      // SL compositionTimeStamp, 90 kHz
  uint32_t arrival = 0;        // live: tick count at which its first packet reached the parser
  std::vector<uint8_t> data;   // the unit; its capacity is kept from unit to unit

  // Clears the fields and the data (keeps the memory).
  void Clear() {
    assembling = complete = key = discontinuity = 0;
    timeStamp = 0;
    arrival = 0;
    data.clear();
  }
  // Copies the fields and the bytes of `o` (reusing this record's memory).
  void CopyFrom(const DmbFrame& o) {
    assembling = o.assembling;
    complete = o.complete;
    key = o.key;
    discontinuity = o.discontinuity;
    timeStamp = o.timeStamp;
    arrival = o.arrival;
    data.assign(o.data.begin(), o.data.end());
  }
};

constexpr size_t kRingDepth = 100;
// A live ring holding more than this many frames refuses the next one.
constexpr size_t kLiveRingLimit = 98;

// Timing state of one stream in file mode (90 kHz units).
struct StreamTiming {
  bool firstTimeStamp = false;
  uint64_t headTime = 0;
};

class FrameRing {
 public:
  FrameRing() { Reset(); }
  void Reset() {
    fill_ = write_ = read_ = 0;
    pending_ = false;
  }
  size_t Fill() const { return fill_.load(std::memory_order_relaxed); }
  bool Pending() const { return pending_; }
  void SetPending() { pending_ = true; }
  void ClearPending() { pending_ = false; }
  // Live push: refused (false) when more than kLiveRingLimit frames are held.
  bool PushLive(const DmbFrame& f);
  // File push: never refuses; the oldest frame goes when the ring would fill.
  void PushFile(const DmbFrame& f);
  // Head frame (nullptr when empty).
  const DmbFrame* Head() const { return fill_ ? &frames_[read_] : nullptr; }
  DmbFrame* Head() { return fill_ ? &frames_[read_] : nullptr; }
  void RemoveHead();

 private:
  std::array<DmbFrame, kRingDepth> frames_;
  std::atomic<size_t> fill_{0};
  size_t write_ = 0;
  size_t read_ = 0;
  bool pending_ = false;
};

class CFrameQueue {
 public:
  // Live (locked) operations.
  bool PushVideo(const DmbFrame& f);
  bool PushAudio(const DmbFrame& f);
  bool PopVideo(DmbFrame& out);
  bool PopAudio(DmbFrame& out);

  // File (unlocked) operations.
  void PushVideoFile(const DmbFrame& f);
  void PushAudioFile(const DmbFrame& f);
  // Head video time; false (the head removed when it is a non-key frame while a discontinuity
  // is pending) when there is none to report.
  bool PeekVideoTime(uint64_t& time);
  bool PopVideoFile(DmbFrame& out, bool remove);
  bool PopAudioFile(DmbFrame& out, bool remove);
  void DropVideo();
  void DropAudio();
  // Head records without removing them (nullptr when empty), and the pending marks.
  const DmbFrame* VideoHead() const { return video_.Head(); }
  const DmbFrame* AudioHead() const { return audio_.Head(); }
  void SetPending(bool video) { (video ? video_ : audio_).SetPending(); }
  bool Pending(bool video) const { return (video ? video_ : audio_).Pending(); }
  // File delivery's take of the video head: behind a pending discontinuity a key head carries
  // the mark (and clears it); a non-key head is handed out unmarked.
  bool TakeVideoForDelivery(DmbFrame& out);

  // Fill counts (read without the lock by the live receive throttle).
  size_t VideoFill() const { return video_.Fill(); }
  size_t AudioFill() const { return audio_.Fill(); }

  void ResetQueues();
  void ResetVideo();
  void ResetAudio();
  void ClearTiming(bool video);
  const StreamTiming& Timing(bool video) const { return video ? videoTiming_ : audioTiming_; }

 private:
  static bool PopFrom(FrameRing& ring, DmbFrame& out, bool remove, bool video);

  FrameRing video_;
  FrameRing audio_;
  std::mutex videoLock_;
  std::mutex audioLock_;
  StreamTiming videoTiming_;
  StreamTiming audioTiming_;
};

}  // namespace tdmb
