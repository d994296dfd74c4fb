// Streaming logic of the MP2 audio decoder filter: collects MPEG-1 layer II input, decodes a
// frame once the next frame's sync follows it, and delivers 16-bit stereo PCM, one output
// sample per frame with its time. After a flush the first frames are withheld while the
// stream settles.
#pragma once

#include <cstdint>
#include <vector>

#include "vantra/audiofilt/assembly_buffer.h"
#include "vantra/audiofilt/headers.h"
#include "vantra/audiofilt/sample.h"
#include "vantra/audiofilt/time_tracker.h"
#include "vantra/mpa/mp2_decoder.h"

namespace mp2dec {

using namespace vantra::audiofilt;

// Frames withheld after a flush: the last of them goes out unstamped.
inline constexpr int kSkipAfterFlush = 40;

class Mp2Path {
 public:
  explicit Mp2Path(DeliverFn deliver);
  ~Mp2Path();
  Mp2Path(const Mp2Path&) = delete;
  Mp2Path& operator=(const Mp2Path&) = delete;

  void SetOutputFormat(const OutputFormat& f) { stamper_.Agree(f); }
  void StartStreaming();
  void StopStreaming();
  void EndOfStream();
  void BeginFlush() { stopped_ = true; }
  void EndFlush();
  void Receive(const InputSample& s);

 private:
  void Restart();
  // One pass of the frame loop: false when it must wait for more data. At the stream's end
  // (`last`) a whole frame at the end of the data is taken with no sync after it.
  bool NextFrame(bool last = false);

  DeliverFn deliver_;
  bool stopped_ = false;
  bool restart_pending_ = true;
  int skip_count_ = 0;
  uint64_t in_offset_ = 0;
  AssemblyBuffer buf_;
  TimeTracker times_;
  OutputStamper stamper_;
  std::vector<int16_t> pcm_;
  vantra::mpa::Mp2Decoder* decoder_;  // this path's own decoder
};

}  // namespace mp2dec
