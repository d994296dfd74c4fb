#include "mp2dec/mp2_path.h"

#include <cstring>

#include "vantra/mpa/mp2_decoder.h"

namespace mp2dec {
namespace {

constexpr size_t kInputBytes = 16384;

}  // namespace

Mp2Path::Mp2Path(DeliverFn deliver)
    : deliver_(std::move(deliver)), buf_(kInputBytes), pcm_(1152 * 2), decoder_(vantra::mpa::mp2_create()) {}

Mp2Path::~Mp2Path() { vantra::mpa::mp2_destroy(decoder_); }

void Mp2Path::Restart() {
  buf_.Clear();
  times_.Reset();
  restart_pending_ = true;
}

void Mp2Path::StartStreaming() {
  Restart();
  stopped_ = false;
  skip_count_ = 0;
}

void Mp2Path::StopStreaming() {
  stopped_ = true;
  Restart();
}

void Mp2Path::EndOfStream() {
  // Nothing follows the last frame: it is decoded now, not left waiting for a next sync.
  if (!stopped_)
    while (NextFrame(true)) {
    }
  stopped_ = true;
  Restart();
}

void Mp2Path::EndFlush() {
  Restart();
  skip_count_ = kSkipAfterFlush;
  stopped_ = false;
}

void Mp2Path::Receive(const InputSample& s) {
  if (s.discontinuity) {
    buf_.Clear();
    times_.Reset();
  }
  if (stopped_ || !s.data) {
    buf_.Clear();
    return;
  }
  if (restart_pending_) {
    vantra::mpa::Mp2Scope scope(decoder_);
    vantra::mpa::mp2_reset();
    restart_pending_ = false;
  }
  times_.OnInput(in_offset_, s.has_time, s.start);
  const uint8_t* p = s.data;
  size_t n = s.size;
  while (n > 0) {
    size_t k = buf_.Append(p, n, in_offset_);
    p += k;
    n -= k;
    in_offset_ += k;
    while (NextFrame()) {
    }
    if (buf_.room() == 0) buf_.Drop(buf_.size() - 3);  // no frame in it: keep a possible sync start
  }
}

bool Mp2Path::NextFrame(bool last) {
  const uint8_t* d = buf_.data();
  size_t count = buf_.size(), i = 0;
  FrameHeader h;
  // MPEG-1 layer II frames only: that is all the decoder core knows.
  while (i + 4 <= count && !(ParseMpegHeader(d + i, count - i, &h) && h.layer == 2 && !h.lsf)) ++i;
  buf_.Drop(i);
  count -= i;
  if (count < 4) return false;
  d = buf_.data();
  if (count < h.length + 2) {
    // Wait for the frame and the next sync; at the end, a frame the data ends with is whole.
    if (!last || count < h.length) return false;
  } else if (!IsSync(FrameKind::kMpeg, d + h.length)) {
    buf_.Drop(1);  // not followed by a frame: damaged, look further
    return true;
  }
  FrameTime t = times_.Take(buf_.offset(), h.samples, h.rate);
  vantra::mpa::Mp2Result r;
  {
    vantra::mpa::Mp2Scope scope(decoder_);  // this filter's own decoder
    r = vantra::mpa::mp2_decode_frame(d, h.length);
    if (r.ok && r.pcm) std::memcpy(pcm_.data(), r.pcm, 1152 * 4);
  }
  buf_.Drop(h.length);
  if (!r.ok) return true;  // a CRC failure drops this frame only
  if (skip_count_ > 0) {
    if (--skip_count_ > 0) return true;  // withheld while the stream settles after a seek
    t.valid = false;
  }
  deliver_(stamper_.Make(reinterpret_cast<const uint8_t*>(pcm_.data()), 1152 * 4, t, true, {h.rate, 2}));
  return true;
}

}  // namespace mp2dec
