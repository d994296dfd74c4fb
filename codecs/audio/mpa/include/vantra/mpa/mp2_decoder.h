// The small MPEG-1 layer II decoder of the MP2 audio filter: finds a frame in a byte
// buffer and decodes it into 1152 stereo sample frames of 16-bit PCM, in single precision.
// mp2_init makes the process's decoder; each instance that needs its own (one per filter)
// takes one from mp2_create and makes it current with an Mp2Scope around its calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantra::mpa {

struct Mp2Result {
  bool ok = false;
  int32_t channels = 2;
  int32_t bytes = 0;              // 4608 when ok
  const int16_t* pcm = nullptr;   // 1152 interleaved stereo sample frames when ok
};

bool mp2_init();
struct Mp2Decoder;
Mp2Decoder* mp2_create();
void mp2_destroy(Mp2Decoder* d);
// While it lives, the mp2_* calls of this thread act on `d`.
class Mp2Scope {
 public:
  explicit Mp2Scope(Mp2Decoder* d);
  ~Mp2Scope();
  Mp2Scope(const Mp2Scope&) = delete;
  Mp2Scope& operator=(const Mp2Scope&) = delete;

 private:
  void* previous_;
};
void mp2_release();
void mp2_reset();
// Offset of the first MPEG-1 layer II header in [buf, buf + len) that passes the header
// checks, or -1. On success the header has been parsed.
int32_t mp2_find_frame(const uint8_t* buf, size_t len);
// Frame length minus the 4 header bytes, of the last parsed header.
int32_t mp2_body_bytes();
Mp2Result mp2_decode_frame(const uint8_t* frame, size_t len);

}  // namespace vantra::mpa
