// File-mode delivery of the T-DMB parser: after each packet, decides which queued video and
// audio units go out, keeps the two in step by their time stamps (audio may lead video by
// less than 0.2 s; audio more than 0.6 s behind is dropped, more than 0.6 s ahead waits), drops
// units out of order, and maps the stream's time stamps onto one output timeline that re-bases
// whenever video jumps out of a 0.5 s window (stream start, seek, splice, 33-bit wrap).
#pragma once

#include <cstdint>
#include <functional>

#include "tdmb/frame_queue.h"

namespace tdmb {

class CFileDelivery {
 public:
  // Called with each unit to deliver; its timeStamp field holds the reference time (100 ns).
  using Deliver = std::function<void(bool video, DmbFrame& unit)>;

  static constexpr uint64_t kWindow = 45000;     // 0.5 s
  static constexpr uint64_t kRunaway = 54000;    // 0.6 s
  static constexpr uint64_t kAudioLead = 18000;  // 0.2 s

  // One step after a packet was parsed and assembled.
  void Step(CFrameQueue& q, const Deliver& deliver);
  // Clears the timing state (start of streaming, end of a flush).
  void Clear() { *this = CFileDelivery{}; }

  static int64_t ReferenceTime(uint64_t headTime) { return static_cast<int64_t>((headTime * 1000 + 4) / 9); }

 private:
  struct Stream {
    uint64_t base = 0, offset = 0, headTime = 0, lastDelivered = 0;
  };
  Stream video_, audio_;
  uint64_t windowStart_ = 0;
  bool late_ = false;
  DmbFrame unit_;
};

}  // namespace tdmb
