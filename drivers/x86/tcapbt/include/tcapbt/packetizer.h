// oskatcap's packet alignment: each RISC program leaves eight 4,080-byte lines of the serial
// transport stream; the packetizer hands out whole 188-byte packets from them, carrying the
// bytes of a packet cut by the program's end over to the next program, and marks packets that
// do not start with the sync byte as null packets with the transport error indicator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tcapbt {

constexpr size_t kPacket = 188;
constexpr size_t kLineSize = 4080, kLines = 8;
constexpr size_t kProgramBytes = kLineSize * kLines;  // 32,640
// Most bytes one program can give: a carried packet and the whole program.
constexpr size_t kMaxDelivery = kProgramBytes + kPacket;

class Packetizer {
 public:
  enum class Result {
    Delivered,  // `used` bytes written, a multiple of 188
    NoSync,     // no packet start found: the program's data is dropped
    TooSmall,   // the output cannot hold the packets: the data is dropped, sync searched again
  };
  struct Outcome {
    Result result = Result::NoSync;
    size_t used = 0;
    bool rewritten = false;  // some packet was turned into a null packet
  };

  // Back to the state after a stop: the next program searches for sync, nothing is carried.
  void Reset();
  // Marks that the next program must search for sync (lost data, a discontinuity).
  void Resync() { resync_ = true; }
  bool resync() const { return resync_; }
  size_t carried() const { return carried_; }
  size_t sync_offset() const { return sync_; }

  // One program's lines (`lines[0..7]`, 4,080 bytes each) into `out` (`room` bytes): Locate,
  // then Fill. `discontinuity`: the output stream's mark is set, so sync is searched from the
  // start.
  Outcome Pack(const uint8_t* const lines[kLines], bool discontinuity, uint8_t* out, size_t room);
  // Finds where the program's packets start (searching from the start of line 0 after a
  // discontinuity or a loss, else checking the expected offset). False: the program's data is
  // to be dropped (the next program searches again).
  bool Locate(const uint8_t* line0, bool discontinuity);
  // The bytes the located program gives.
  size_t Size() const;
  // Writes them to `out` (`room` bytes) and keeps the cut packet's head for the next program.
  Outcome Fill(const uint8_t* const lines[kLines], uint8_t* out, size_t room);

 private:
  bool resync_ = true;
  size_t carried_ = 0;
  size_t sync_ = 0;
  uint8_t carry_[kPacket] = {};
};

// The first offset i of `line` with sync bytes at i, i + 188 and i + 376 inside it; -1 if none.
long FindSync(const uint8_t* line, size_t length);

}  // namespace tcapbt
