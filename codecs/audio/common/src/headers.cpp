/*
 * Reads AC-3, MPEG audio and ADTS frame headers into one FrameHeader, from which a framer learns
 * where the frame ends and how long it plays. Each parser checks the available bytes and the sync
 * word, refuses reserved codes, fills a local record and copies it to the caller only on success,
 * so a failed parse leaves *h as it was. ParseHeader picks the parser by kind, and
 * ParseMpegOrAdtsHeader picks it by the layer bits.
 */
#include "vantra/audiofilt/headers.h"

#include "vantra/ac3/ac3.h"
#include "vantra/bits.h"

namespace vantra::audiofilt {
namespace {

constexpr int kAc3Rates[3] = {48000, 44100, 32000};
constexpr int kAc3Nfchans[8] = {2, 1, 2, 3, 3, 4, 4, 5};
// Indexed by frmsizecod / 2, as two neighbouring codes share a bit rate; codes 0 to 37 give 19
// entries.
constexpr int kAc3Bitrates[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
// A zero marks an index without a rate, which ParseAdtsHeader refuses.
constexpr int kAdtsRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                16000, 12000, 11025, 8000, 7350, 0, 0, 0};
// kbit/s by [lsf][layer - 1][index].
constexpr int kMpegBitrates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
constexpr int kMpegRates[3] = {44100, 48000, 32000};

}  // namespace

bool ParseAc3Header(const uint8_t* p, size_t n, FrameHeader* h) {
  ByteReader r(p, n);
  if (!r.has(kHeaderBytes) || p[0] != 0x0B || p[1] != 0x77) return false;
  unsigned fscod = p[4] >> 6, frmsizecod = p[4] & 0x3F;
  size_t len = ac3::Ac3FrameBytes(fscod, frmsizecod);
  if (fscod == 3 || frmsizecod > 37 || len == 0) return false;
  if ((p[5] >> 3) > 10) return false;  // bsid beyond the A/52 versions
  FrameHeader f;
  f.kind = FrameKind::kAc3;
  f.length = len;
  f.rate = kAc3Rates[fscod];
  f.samples = 1536;
  f.bitrate_kbps = kAc3Bitrates[frmsizecod >> 1];
  f.bsmod = p[5] & 7;
  f.acmod = p[6] >> 5;
  // lfeon follows acmod and the mix-level fields present for this acmod.
  BitReader b(p + 6, 1);  // at most 3 + 2 + 2 + 1 bits
  // The position of lfeon depends on acmod. For acmod 7 both mix levels are present, so 3 + 2 + 2
  // bits are skipped and lfeon is the lowest bit of p[6]; with it set, channels is 5 + 1 = 6.
  b.skip(3);
  if ((f.acmod & 1) && f.acmod != 1) b.skip(2);  // cmixlev
  if (f.acmod & 4) b.skip(2);                    // surmixlev
  if (f.acmod == 2) b.skip(2);                   // dsurmod
  f.lfeon = static_cast<int>(b.bits(1));
  f.nfchans = kAc3Nfchans[f.acmod];
  f.channels = f.nfchans + f.lfeon;
  *h = f;
  return true;
}

bool ParseMpegHeader(const uint8_t* p, size_t n, FrameHeader* h, bool allow_layer3) {
  if (n < 4 || p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) return false;
  uint32_t w = ByteReader(p, 4).u32be();
  unsigned layer_bits = (w >> 17) & 3, id = (w >> 19) & 1, bri = (w >> 12) & 15, sfi = (w >> 10) & 3;
  if (layer_bits == 0 || bri == 0 || bri == 15 || sfi == 3) return false;
  FrameHeader f;
  f.kind = FrameKind::kMpeg;
  // The layer is coded backwards: bits 3, 2, 1 mean layers I, II, III.
  f.layer = 4 - static_cast<int>(layer_bits);
  f.lsf = id == 0;
  f.bitrate_kbps = kMpegBitrates[f.lsf ? 1 : 0][f.layer - 1][bri];
  f.rate = kMpegRates[sfi] >> (f.lsf ? 1 : 0);
  unsigned padding = (w >> 9) & 1;
  f.channels = ((w >> 6) & 3) == 3 ? 1 : 2;
  if (f.layer == 1) {
    f.length = (12000u * f.bitrate_kbps / f.rate + padding) * 4;
    f.samples = 384;
  } else if (f.layer == 2) {
    // 192 kbit/s at 44100 Hz gives 626 bytes, or 627 with the padding byte.
    f.length = 144000u * f.bitrate_kbps / f.rate + padding;
    f.samples = 1152;
  } else {
    // ParseHeader and ParseMpegOrAdtsHeader leave the flag at its default, so layer III is refused
    // through them.
    if (!allow_layer3) return false;
    f.length = (f.lsf ? 72000u : 144000u) * f.bitrate_kbps / f.rate + padding;
    f.samples = f.lsf ? 576 : 1152;
  }
  if (f.length < 4) return false;
  *h = f;
  return true;
}

bool ParseAdtsHeader(const uint8_t* p, size_t n, FrameHeader* h) {
  // The mask 0xF6 tests the sync and layer bits but ignores the ID and protection bits.
  if (n < kHeaderBytes || p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return false;
  unsigned sfi = (p[2] >> 2) & 15;
  int rate = kAdtsRates[sfi];
  // The 13-bit length lies across three bytes and includes the header: low bits 0 in p[3], 0x2E in
  // p[4] and 0x40 in p[5] give 368 + 2 = 370.
  size_t len = (static_cast<size_t>(p[3] & 3) << 11) | (static_cast<size_t>(p[4]) << 3) | (p[5] >> 5);
  size_t header = (p[1] & 1) ? 7 : 9;  // protection_absent
  if (rate == 0 || len <= header) return false;
  FrameHeader f;
  f.kind = FrameKind::kAdts;
  f.length = len;
  f.rate = rate;
  f.channels = static_cast<int>(((p[2] & 1) << 2) | (p[3] >> 6));
  // The field holds the number of 1024-sample blocks minus one, so a frame has 1024 to 4096
  // samples.
  f.samples = 1024 * ((p[6] & 3) + 1);
  *h = f;
  return true;
}

bool ParseMpegOrAdtsHeader(const uint8_t* p, size_t n, FrameHeader* h) {
  // Layer bits 00 are the ones ParseMpegHeader refuses, so no header fits both parsers.
  if (n >= 2 && p[0] == 0xFF && (p[1] & 0xF6) == 0xF0) return ParseAdtsHeader(p, n, h);
  return ParseMpegHeader(p, n, h);
}

bool ParseHeader(FrameKind kind, const uint8_t* p, size_t n, FrameHeader* h) {
  switch (kind) {
    case FrameKind::kAc3: return ParseAc3Header(p, n, h);
    case FrameKind::kMpeg: return ParseMpegHeader(p, n, h);
    case FrameKind::kAdts: return ParseAdtsHeader(p, n, h);
    default: return false;
  }
}

size_t Id3v2TagSize(const uint8_t* p, size_t n) {
  if (n < 10 || p[0] != 'I' || p[1] != 'D' || p[2] != '3') return 0;
  size_t size = 0;
  // Each size byte carries 7 bits: 00 00 02 01 is 2 * 128 + 1 = 257, and the result is 267 with
  // the 10-byte header. It may exceed n.
  for (int i = 6; i < 10; ++i) size = (size << 7) | (p[i] & 0x7F);
  return 10 + size;
}

}  // namespace vantra::audiofilt
