// DAB ensembles as a demodulator chip hands them on: ETI-NI frames of 6,144 bytes every 24 ms
// (frame and stream characterisation, the fast information channel, each sub-channel's bytes,
// two CRCs), and the outer code a T-DMB sub-channel puts around its transport stream
// (RS(204,188) over each packet, then a convolutional byte interleaver with 12 branches of
// 17-byte steps).
//
// What lies below the ETI on air (energy dispersal, the convolutional code, time
// interleaving, OFDM) is not modelled: an ensemble carrier plays its ETI frames as a
// demodulator would have recovered them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace hw {

using EtiBytes = std::vector<uint8_t>;

// CRC-16 of the ETI header and body and of each fast information block: polynomial
// x^16 + x^12 + x^5 + 1, register preset to ones, result inverted.
uint16_t DabCrc16(const uint8_t* p, size_t n);

constexpr size_t kEtiFrameBytes = 6144;
constexpr size_t kFibBytes = 32;

struct EtiSubchannel {
  uint8_t id = 0;             // SCID
  uint16_t startAddress = 0;  // SAD, capacity units
  uint8_t protection = 0;     // TPL
  const uint8_t* data = nullptr;
  size_t size = 0;  // STL x 8 bytes
};

struct EtiFrame {
  uint8_t errorLevel = 0xFF;  // ERR: 0xFF when the demodulator saw no errors
  uint8_t count = 0;          // FCT, 0-249
  uint8_t phase = 0;          // FP, 0-7
  uint8_t mode = 0;           // MID: 1-3 transmission modes I-III, 0 mode IV
  const uint8_t* fic = nullptr;
  size_t ficSize = 0;  // 96 bytes (three blocks), 128 in mode III, 0 without FIC
  std::vector<EtiSubchannel> subchannels;
  const EtiSubchannel* find(uint8_t id) const;
};

enum class EtiError { None, Short, Sync, Length, HeaderCrc, BodyCrc };

// Reads one frame in place (the frame's pointers point into `p`); every length is checked
// against the `n` bytes given, nothing is read beyond them.
EtiError ReadEtiFrame(const uint8_t* p, size_t n, EtiFrame& out);

struct EtiStreamIn {
  uint8_t id = 0;
  uint16_t startAddress = 0;
  uint8_t protection = 0x22;  // equal error protection, profile A, level 3
  const uint8_t* data = nullptr;
  size_t size = 0;  // a multiple of 8
};

// One whole frame (padded to 6,144 bytes) with frame number `n` (count n mod 250, phase n mod
// 8, the sync word alternating); mode I. Empty when the parts do not fit or a size is not a
// multiple of 8, or the FIC is neither empty nor 96 bytes.
EtiBytes BuildEtiFrame(uint32_t n, const uint8_t* fic, size_t ficSize, const std::vector<EtiStreamIn>& streams);

// RS(204,188): the shortened RS(255,239) code over GF(256) (x^8 + x^4 + x^3 + x^2 + 1) with
// generator roots 2^0 .. 2^15.
struct Rs204 {
  static void Encode(const uint8_t* data188, uint8_t* parity16);
  // Corrects the 204-byte packet in place: the number of bytes corrected (0-8), or -1 when
  // there are more errors than the code mends (the packet is left as it was).
  static int Decode(uint8_t* packet204);
};

// The transmit side of the outer code: packets in, interleaved 204-byte blocks out. Byte k of
// the coded stream goes through branch k mod 12, a delay line of (k mod 12) x 17 bytes.
class OuterEncoder {
 public:
  OuterEncoder();
  void Packet(const uint8_t* ts188, uint8_t* out204);

 private:
  std::array<std::vector<uint8_t>, 12> lines_;
  std::array<size_t, 12> pos_{};
};

// The receive side: finds the block boundaries from the sync bytes (branch 0 is never
// delayed), undoes the interleaver and corrects each packet. The first 11 blocks after a lock
// fill the delay lines and give nothing; packets the code cannot mend are dropped and counted.
class OuterDecoder {
 public:
  OuterDecoder();
  // Appends the corrected 188-byte packets to `out`.
  void Feed(const uint8_t* p, size_t n, EtiBytes& out);
  void Reset();
  bool locked() const { return locked_; }
  uint64_t corrected_bytes() const { return corrected_; }
  uint64_t dropped_packets() const { return dropped_; }
  uint64_t sync_losses() const { return sync_losses_; }

 private:
  void Block(const uint8_t* in204, EtiBytes& out);
  std::array<std::vector<uint8_t>, 12> lines_;
  std::array<size_t, 12> pos_{};
  EtiBytes hunt_;  // bytes kept while looking for the block boundary
  bool locked_ = false;
  int fill_ = 0;  // blocks still filling the delay lines
  int misses_ = 0;
  uint64_t corrected_ = 0, dropped_ = 0, sync_losses_ = 0;
};

// What an ensemble carrier plays: ETI-NI frames, from the first again after the last.
struct Ensemble {
  std::vector<EtiBytes> frames;
};

}  // namespace hw
