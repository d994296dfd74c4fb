// Frame headers the audio filters cut their input by: AC-3 syncframes, MPEG audio layer I/II/III
// frames and ADTS AAC frames, each read from the first bytes of a frame, bounds-checked.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantra::audiofilt {

enum class FrameKind { kNone, kAc3, kMpeg, kAdts };

struct FrameHeader {
  FrameKind kind = FrameKind::kNone;
  size_t length = 0;         // bytes of the whole frame
  int rate = 0;              // Hz
  int channels = 0;          // coded channels (AC-3: full-bandwidth + LFE)
  int samples = 0;           // PCM sample frames the frame decodes to
  int layer = 0;             // MPEG layer 1..3; 0 otherwise
  bool lsf = false;          // MPEG-2 half-rate
  int bitrate_kbps = 0;      // MPEG and AC-3
  int nfchans = 0;           // AC-3 full-bandwidth channels
  int lfeon = 0;             // AC-3 LFE flag
  int acmod = 0;             // AC-3 audio coding mode
  int bsmod = 0;             // AC-3 bit-stream mode
};

// Bytes a parser needs to see before it can judge a header.
inline constexpr size_t kHeaderBytes = 7;

// AC-3 syncframe header at p (0x0B 0x77, valid fscod and frmsizecod).
bool ParseAc3Header(const uint8_t* p, size_t n, FrameHeader* h);
// MPEG audio header at p (twelve sync bits; layers I and II with a frame length; layer III
// only when allow_layer3 and then with its length too). Free format and reserved fields refused.
bool ParseMpegHeader(const uint8_t* p, size_t n, FrameHeader* h, bool allow_layer3 = false);
// ADTS header at p (twelve sync bits, layer bits 00, either ID): length at least the header.
bool ParseAdtsHeader(const uint8_t* p, size_t n, FrameHeader* h);
// ADTS or MPEG audio, whichever the layer bits say.
bool ParseMpegOrAdtsHeader(const uint8_t* p, size_t n, FrameHeader* h);
// By kind.
bool ParseHeader(FrameKind kind, const uint8_t* p, size_t n, FrameHeader* h);

// True when the two bytes at p start a sync word of the kind (no header check).
inline bool IsSync(FrameKind kind, const uint8_t* p) {
  if (kind == FrameKind::kAc3) return p[0] == 0x0B && p[1] == 0x77;
  return p[0] == 0xFF && (p[1] & 0xF0) == 0xF0;
}

// Size of an ID3v2 tag at the start of [p, p + n): 10 + its synch-safe size, 0 when none.
size_t Id3v2TagSize(const uint8_t* p, size_t n);

}  // namespace vantra::audiofilt
