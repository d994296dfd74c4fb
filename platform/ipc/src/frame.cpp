/*
 * Turns frames into little-endian bytes for a stream socket and rebuilds them from pieces of
 * whatever size arrives. A reader fills the span from want(), reports the byte count to advance(),
 * and calls take() once a frame is complete. An error is final, because the start of the next
 * frame can no longer be found.
 */
#include "ipc/frame.h"

#include <algorithm>
#include <cstring>

#include "vantra/bits.h"

namespace ipc {

namespace {
void put(uint8_t*& p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

// The fields add up to 48 bytes; their order and widths must match the reads in advance(). The
// payload itself is not written here.
void encode_header(const Frame& f, uint32_t payload_size, uint8_t out[kFrameHeaderSize]) {
  uint8_t* p = out;
  put(p, kFrameMagic, 4);
  put(p, static_cast<uint8_t>(f.kind), 1);
  put(p, f.flags, 1);
  put(p, 0, 2);
  put(p, f.id, 8);
  put(p, f.msg, 4);
  put(p, payload_size, 4);
  put(p, f.wparam, 8);
  put(p, f.lparam, 8);
  put(p, f.extra, 8);
}

std::span<uint8_t> FrameDecoder::want() {
  if (!error_.empty()) return {};
  if (!in_payload_) return {header_ + have_, kFrameHeaderSize - have_};
  return {frame_.payload.data() + have_, frame_.payload.size() - have_};
}

// `n` must not exceed the size of the last want().
FrameDecoder::Result FrameDecoder::advance(size_t n) {
  if (!error_.empty()) return Result::kError;
  have_ += n;
  if (!in_payload_) {
    if (have_ < kFrameHeaderSize) return Result::kMore;
    vantra::ByteReader r(header_, kFrameHeaderSize);
    if (r.u32le() != kFrameMagic) {
      error_ = "frame without the magic number";
      return Result::kError;
    }
    frame_ = Frame{};
    frame_.kind = static_cast<FrameKind>(r.u8());
    frame_.flags = r.u8();
    r.skip(2);
    frame_.id = r.u64le();
    frame_.msg = r.u32le();
    const uint32_t size = r.u32le();
    frame_.wparam = r.u64le();
    frame_.lparam = r.u64le();
    frame_.extra = r.u64le();
    // Checked before the resize, so a bad length cannot cause a huge allocation.
    if (size > kMaxPayload) {
      error_ = "frame payload of " + std::to_string(size) + " bytes is over the limit";
      return Result::kError;
    }
    frame_.payload.resize(size);
    // From here have_ counts payload bytes instead of header bytes.
    have_ = 0;
    in_payload_ = true;
  }
  if (have_ < frame_.payload.size()) return Result::kMore;
  return Result::kFrame;
}

Frame FrameDecoder::take() {
  in_payload_ = false;
  have_ = 0;
  return std::move(frame_);
}

// `data` may hold part of a frame or several; a partial one is kept for the next call.
bool FrameDecoder::feed(const uint8_t* data, size_t size, const std::function<void(Frame&&)>& fn) {
  // A frame with no payload completes as soon as its header does.
  for (;;) {
    auto w = want();
    if (!error_.empty()) return false;
    const size_t n = std::min(w.size(), size);
    if (n) std::memcpy(w.data(), data, n);
    data += n;
    size -= n;
    const Result r = advance(n);
    if (r == Result::kError) return false;
    if (r == Result::kFrame) {
      fn(take());
      continue;
    }
    if (size == 0) return true;
  }
}

}  // namespace ipc
