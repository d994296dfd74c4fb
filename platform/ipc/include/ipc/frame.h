// The frames window messages travel in between processes: a fixed 48-byte little-endian
// header (magic, kind, flags, id, message, payload length, wParam, lParam, extra) followed by
// the payload, which only copy-data carries. The decoder reads frames from a byte stream
// without copying payloads twice and stops at the first header that cannot be trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ipc {

// Bytes that are written before they are read: sizing does not zero-fill them (a 1 MiB
// copy-data is received straight into its buffer).
template <class T>
struct UninitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using Payload = std::vector<uint8_t, UninitAllocator<uint8_t>>;

enum class FrameKind : uint8_t { kPost = 1, kSend = 2, kNotify = 3, kReply = 4 };

constexpr uint8_t kFlagCopyData = 1;  // payload = the copy-data bytes, extra = dwData
constexpr uint8_t kFlagFailed = 2;    // reply: the message could not be delivered

constexpr size_t kFrameHeaderSize = 48;
constexpr uint32_t kFrameMagic = 0x43504956;  // "VIPC"
constexpr uint32_t kMaxPayload = 64u << 20;   // larger copy-data is refused at the sender

struct Frame {
  FrameKind kind = FrameKind::kPost;
  uint8_t flags = 0;
  uint64_t id = 0;
  uint32_t msg = 0;
  uint64_t wparam = 0;
  uint64_t lparam = 0;
  uint64_t extra = 0;
  Payload payload;
};

// The header of `f` for a payload of `payload_size` bytes.
void encode_header(const Frame& f, uint32_t payload_size, uint8_t out[kFrameHeaderSize]);

class FrameDecoder {
 public:
  enum class Result { kMore, kFrame, kError };

  // Where the next bytes of the stream go (never empty unless failed).
  std::span<uint8_t> want();
  // `n` bytes were stored into want(): kFrame when a frame is complete (take() it).
  Result advance(size_t n);
  Frame take();
  // Feeds bytes as they come; calls `fn` for each complete frame. False once the stream is bad.
  bool feed(const uint8_t* data, size_t size, const std::function<void(Frame&&)>& fn);
  const std::string& error() const { return error_; }

 private:
  uint8_t header_[kFrameHeaderSize]{};
  size_t have_ = 0;  // bytes of the header, then of the payload
  bool in_payload_ = false;
  Frame frame_;
  std::string error_;
};

}  // namespace ipc
