// Frame layer of the AC-3 decoder: the command entry (reset, header, CRC, block), the
// frame-decode call with its CRC checks and PCM conversion for the host's speaker layout, the
// parameter operations, and the module's one decoder.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ac3_dsp.h"
#include "ac3_internal.h"

namespace vantra::ac3 {

namespace {

// Syncframe length in 16-bit words by frmsizecod and fscod (48, 44.1, 32 kHz).
constexpr uint16_t kFrameWords[38][3] = {
    {64, 69, 96},     {64, 70, 96},     {80, 87, 120},    {80, 88, 120},    {96, 104, 144},
    {96, 105, 144},   {112, 121, 168},  {112, 122, 168},  {128, 139, 192},  {128, 140, 192},
    {160, 174, 240},  {160, 175, 240},  {192, 208, 288},  {192, 209, 288},  {224, 243, 336},
    {224, 244, 336},  {256, 278, 384},  {256, 279, 384},  {320, 348, 480},  {320, 349, 480},
    {384, 417, 576},  {384, 418, 576},  {448, 487, 672},  {448, 488, 672},  {512, 557, 768},
    {512, 558, 768},  {640, 696, 960},  {640, 697, 960},  {768, 835, 1152}, {768, 836, 1152},
    {896, 975, 1344}, {896, 976, 1344}, {1024, 1114, 1536}, {1024, 1115, 1536}, {1152, 1253, 1728},
    {1152, 1254, 1728}, {1280, 1393, 1920}, {1280, 1394, 1920}};

// Rows are built from one another: u[0] by bitwise division, and each later row by pushing the row
// before it through one more zero byte. CrcSpanIsClean uses all eight rows, Ac3Crc only u[0].
struct CrcTable {
  // u[k][i] = i x^(16 + 8k) mod P: the remainder's share of byte i with k bytes after it in a
  // step of up to eight bytes.
  uint16_t u[8][256];
  CrcTable() {
    // Divides i x^16 by the generator 0x8005 (x^16 + x^15 + x^2 + 1) one bit at a time. For i = 1
    // seven shifts take 0x0100 to 0x8000, and the eighth carries out and leaves 0x8005.
    for (int i = 0; i < 256; ++i) {
      uint16_t r = static_cast<uint16_t>(i << 8);
      for (int b = 0; b < 8; ++b) r = static_cast<uint16_t>((r & 0x8000) ? (r << 1) ^ 0x8005 : r << 1);
      u[0][i] = r;
    }
    // Row k reads row k - 1, so k has to be the outer loop and u[0] must be complete first.
    for (int k = 1; k < 8; ++k)
      for (int i = 0; i < 256; ++i)
        u[k][i] = static_cast<uint16_t>((u[k - 1][i] << 8) ^ u[0][u[k - 1][i] >> 8]);
  }
};
const CrcTable kCrc;

// True when a span is a multiple of the generator, that is when the direct-division remainder
// of Ac3Crc is 0 (the augmented form differs from it by a factor x^16, which P does not divide).
// Eight bytes a step, then two, then one.
bool CrcSpanIsClean(const uint8_t* p, size_t n) {
  const auto& u = kCrc.u;
  uint16_t r = 0;
  size_t i = 0;
  for (; i + 7 < n; i += 8) {
    // The remainder is 16 bits wide, so it folds into the first two bytes of a step only. Those
    // bytes have seven and six bytes after them, hence rows 7 and 6; the last byte takes row 0.
    const uint16_t x = static_cast<uint16_t>(r ^ ((p[i] << 8) | p[i + 1]));
    r = static_cast<uint16_t>(u[7][x >> 8] ^ u[6][x & 0xFF] ^ u[5][p[i + 2]] ^ u[4][p[i + 3]] ^ u[3][p[i + 4]] ^
                              u[2][p[i + 5]] ^ u[1][p[i + 6]] ^ u[0][p[i + 7]]);
  }
  // At most seven bytes are left here: up to three pairs, then the single byte below when n is
  // odd.
  for (; i + 1 < n; i += 2) {
    const uint16_t x = static_cast<uint16_t>(r ^ ((p[i] << 8) | p[i + 1]));
    r = static_cast<uint16_t>(u[1][x >> 8] ^ u[0][x & 0xFF]);
  }
  if (i < n) r = static_cast<uint16_t>((r << 8) ^ u[0][(r >> 8) ^ p[i]]);
  return r == 0;
}

// The status sits in the upper half above a fixed lower half: status 4 gives 0x00040602. Command
// also returns a CRC remainder through this field.
inline uint32_t CommandResult(unsigned status) { return (status << 16) | 0x0602u; }

// Copies byte-swapped words into the state's frame buffer (stream byte order).
void LoadWords(Ac3State& s, const uint16_t* words, size_t byteCount) {
  // Bytes beyond the frame buffer are dropped, so frameBytes can be less than the count the caller
  // gave.
  const size_t n = std::min(byteCount, kAc3MaxFrameBytes);
  // The first stream byte is the high half of a word: 0x0B77 is stored as 0x0B, 0x77 whatever the
  // host's byte order.
  for (size_t i = 0; i + 1 < n; i += 2) {
    s.frame[i] = static_cast<uint8_t>(words[i / 2] >> 8);
    s.frame[i + 1] = static_cast<uint8_t>(words[i / 2]);
  }
  // An odd count ends in half a word: with n = 5, frame[4] takes the high byte of words[2].
  if (n & 1) s.frame[n - 1] = static_cast<uint8_t>(words[n / 2] >> 8);
  s.frameBytes = n;
  // Command compares this pointer and count to skip the copy for later blocks of a frame. The
  // count is kept unclamped because it is compared with the caller's own number.
  s.cachedWords = words;
  s.cachedCount = byteCount;
}

void LoadBytes(Ac3State& s, const uint8_t* bytes, size_t byteCount) {
  const size_t n = std::min(byteCount, kAc3MaxFrameBytes);
  std::memcpy(s.frame, bytes, n);
  s.frameBytes = n;
  // Forgetting the cached words makes the next block command load its own frame, since this copy
  // has replaced what the buffer held.
  s.cachedWords = nullptr;
  s.cachedCount = 0;
}

// Reads syncinfo and BSI; fills the BSI and the frame information. Returns the header status.
unsigned ParseHeader(Ac3State& s, BitReader& r) {
  // Starting from zeros lets optional fields that the stream leaves out go into the information
  // words below without a test for each.
  Ac3Bsi b{};
  b.syncword = r.bits(16);
  b.crc1 = r.bits(16);
  b.fscod = r.bits(2);
  b.frmsizecod = r.bits(6);
  b.bsid = r.bits(5);
  b.bsmod = r.bits(3);
  b.acmod = r.bits(3);
  // The centre mix level is present only with three front channels, that is for acmod 3, 5 and 7.
  if ((b.acmod & 1) && b.acmod != 1) b.cmixlev = r.bits(2);
  if (b.acmod & 4) b.surmixlev = r.bits(2);
  if (b.acmod == 2) b.dsurmod = r.bits(2);
  b.lfeon = r.bits(1);
  b.dialnorm = r.bits(5);
  b.compre = r.bits(1);
  // The byte is signed and moves to the upper half of 16 bits: 0xF0 is -16 and becomes -4096. The
  // lowest, -128, gives -32768 and still fits.
  if (b.compre) b.compr = static_cast<int16_t>(static_cast<int8_t>(r.bits(8)) * 256);
  b.langcode = r.bits(1);
  if (b.langcode) b.langcod = r.bits(8);
  b.audprodie = r.bits(1);
  if (b.audprodie) {
    b.mixlevel = r.bits(5);
    b.roomtyp = r.bits(2);
  }
  // With acmod 0 the two channels are separate programmes, so the second one carries its own copy
  // of the loudness, language and production fields.
  if (b.acmod == 0) {
    b.dialnorm2 = r.bits(5);
    b.compr2e = r.bits(1);
    if (b.compr2e) b.compr2 = static_cast<int16_t>(static_cast<int8_t>(r.bits(8)) * 256);
    b.langcod2e = r.bits(1);
    if (b.langcod2e) b.langcod2 = r.bits(8);
    b.audprodi2e = r.bits(1);
    if (b.audprodi2e) {
      b.mixlevel2 = r.bits(5);
      b.roomtyp2 = r.bits(2);
    }
  }
  b.copyrightb = r.bits(1);
  b.origbs = r.bits(1);
  b.timecod1e = r.bits(1);
  if (b.timecod1e) b.timecod1 = r.bits(14);
  b.timecod2e = r.bits(1);
  if (b.timecod2e) b.timecod2 = r.bits(14);
  b.addbsie = r.bits(1);
  if (b.addbsie) {
    b.addbsil = r.bits(6);
    // The length field holds the byte count less one, so 0 skips 8 bits and 63 skips 512. The skip
    // matters because DecodeBlock goes on reading audio block 0 from where this function stops.
    r.skip((b.addbsil + 1) * 8);
  }
  // Stored before the checks, so a header that is refused also replaces the previous BSI.
  s.bsi = b;

  // The first failing test decides the status, so a wrong sync word hides every other fault.
  // Status 2 stands both for the reserved sample rate code and for a header that is cut short.
  unsigned status = 0;
  if (b.syncword != 0x0B77) status = 1;
  else if (b.bsid > 8) status = 4;
  else if (b.fscod == 3) status = 2;
  else if (b.frmsizecod >= 38) status = 3;
  else if (!r.ok()) status = 2;  // the header runs past the bytes given

  uint16_t* w = s.info.words;
  std::memset(w, 0, sizeof s.info.words);
  w[0] = 10;
  // For example, fscod 0, frmsizecod 20, LFE on and acmod 7 pack to 0x140F.
  w[1] = static_cast<uint16_t>((b.fscod << 14) | (b.frmsizecod << 8) | (b.lfeon << 3) | b.acmod);
  // The reserved codes would index outside the table, so they give length 0, which callers take as
  // unknown.
  const unsigned len = (b.fscod < 3 && b.frmsizecod < 38) ? kFrameWords[b.frmsizecod][b.fscod] : 0;
  w[2] = static_cast<uint16_t>(len);
  // Words covered by crc1: five eighths of the frame without the sync word. A 384-word frame gives
  // 48 + 192 - 1 = 239. The two shifts round down separately, which matters for lengths such as
  // 417.
  w[3] = static_cast<uint16_t>(len ? (len >> 3) + (len >> 1) - 1 : 0);
  w[4] = static_cast<uint16_t>((b.bsid << 11) | (b.bsmod << 8) | (b.cmixlev << 6) | (b.surmixlev << 4) |
                               (b.dsurmod << 2) | (b.copyrightb << 1) | b.origbs);
  w[5] = static_cast<uint16_t>((b.dialnorm2 << 8) | b.dialnorm);
  w[6] = static_cast<uint16_t>((b.langcod2 << 8) | b.langcod);
  w[7] = static_cast<uint16_t>((b.audprodi2e << 15) | (b.roomtyp2 << 13) | (b.mixlevel2 << 8) |
                               (b.audprodie << 7) | (b.roomtyp << 5) | b.mixlevel);
  w[8] = static_cast<uint16_t>((b.timecod1e << 14) | b.timecod1);
  w[9] = static_cast<uint16_t>((b.timecod2e << 14) | b.timecod2);
  return status;
}

// Per-frame reset of the audio-block state (block 0).
void ResetFrameState(Ac3State& s) {
  // Later blocks of a frame may reuse what earlier ones sent, so these fields live in the state
  // and are cleared at block 0 only. The delay lines are left alone because the overlap has to run
  // on from one frame into the next.
  s.dynrng = s.dynrng2 = 0;
  for (auto& c : s.ch) {
    c.nseg = 0;
    c.haveExps = false;
    c.baDirty = true;
  }
  s.extTarget = 7;
  std::fill(std::begin(s.extValue), std::end(s.extValue), 0);
  std::fill(std::begin(s.haveCplco), std::end(s.haveCplco), false);
  std::fill(std::begin(s.chincpl), std::end(s.chincpl), 0);
  s.cplinu = 0;
  s.haveCplStrategy = s.haveCplLeak = false;
  s.rematActive = 0;
  s.ditherCount = 0;
}

// The request for one block, filled by the block command and by the whole-frame path. The pointers
// are borrowed for the length of the call.
struct BlockArgs {
  // A null array or a null entry is allowed: that channel is still windowed, but its samples are
  // thrown away.
  double* const* channels;
  const uint16_t* strides;
  unsigned outputWord;
  int block;
  double cut, boost, scale;
  // Number of blocks that may be repeated before muting starts; 0 sets no limit.
  unsigned concealLimit;
  const double (*matrix)[6];
  const double* karaoke;
};

// Decodes, repeats or mutes one block and returns the state it ended in. A positive errorArg asks
// for a repeat, a negative one for mute. Blocks must come in order from 0, because the bit reader
// and the audio state carry on from the block before.
int DecodeBlock(Ac3State& s, const BlockArgs& a, int16_t errorArg) {
  // 1. First use after load or reset.
  if (!s.firstUseDone) {
    s.ditherIndex = 0;
    s.concealCounter = 0;
    // No request can equal -1, so the layout test below is sure to clear the delay lines on first
    // use.
    s.rememberedConfig = s.rememberedLfe = -1;
    s.firstUseDone = true;
  }
  // 2. The request.
  s.outputConfig = static_cast<int>(a.outputWord & 7);
  // Example: an output word of 0x100F means configuration 7, LFE on, dual mono 0 and compression
  // 1.
  s.lfeOutput = static_cast<int>((a.outputWord >> 3) & 1);
  s.dualMono = static_cast<int>((a.outputWord >> 8) & 3);
  s.compression = static_cast<int>((a.outputWord >> 12) & 3);
  s.cut = a.cut;
  s.boost = a.boost;
  s.pcmScale = a.scale;
  // 3. A new output layout starts without the old one's tail.
  if (s.outputConfig != s.rememberedConfig || s.lfeOutput != s.rememberedLfe) {
    std::memset(s.delay, 0, sizeof s.delay);
    s.rememberedConfig = s.outputConfig;
    s.rememberedLfe = s.lfeOutput;
  }
  // 4.
  std::fill(std::begin(s.written), std::end(s.written), false);
  // 5. Concealment.
  if (a.block == 0) s.blockState = kAc3Decode;
  // Only a block still in the decode state looks at errorArg. Once a block has been repeated or
  // muted, the rest of the frame keeps that state until block 0 resets it.
  if (s.blockState == kAc3Decode) {
    if (errorArg > 0) s.blockState = kAc3Repeat;
    else if (errorArg == 0) s.concealCounter = 0;
    else s.blockState = kAc3Mute;
  }
  // The counter runs across frames and returns to 0 on a block without error. With a limit of 6,
  // one whole frame is repeated and the seventh block in a row is muted.
  if (s.blockState == kAc3Repeat && a.concealLimit != 0) {
    if (s.concealCounter >= a.concealLimit) s.blockState = kAc3Mute;
    else ++s.concealCounter;
  }
  // 6. Block 0 reads the BSI again and starts the frame's audio state.
  if (a.block == 0 && s.blockState == kAc3Decode) {
    s.reader = BitReader(s.frame, s.frameBytes);
    ParseHeader(s, s.reader);
    // Every later read stays inside the syncframe the header describes.
    const size_t len = size_t{s.info.frame_words()} * 2;
    if (len && len < s.frameBytes) {
      // The position is carried over because the shorter reader starts at bit 0 and would
      // otherwise read the header again as audio.
      const uint64_t pos = s.reader.bit_pos();
      s.reader = BitReader(s.frame, len);
      s.reader.seek_bits(pos);
    }
    ResetFrameState(s);
    s.nfchans = kFullChannels[s.bsi.acmod];
    s.karaoke = (s.bsi.acmod >= 2 && s.bsi.bsmod == 7) ? 1 : 0;
    // Leaving the decode state here skips step 7, and the block then goes through the silent path
    // below.
    if (s.bsi.bsid > 8) s.blockState = kAc3BadVersion;
    else if (s.nfchans > 5 || s.nfchans + static_cast<int>(s.bsi.lfeon) > 6) s.blockState = kAc3TooManyChannels;
    else if (!s.reader.ok()) s.blockState = kAc3Mute;
  }
  // 7. Decode, repeat or mute.
  if (s.blockState == kAc3Decode) {
    // The order is fixed: the bit allocation needs the parsed exponents and parameters, and the
    // mantissas cannot be read until the allocation has given their widths.
    bool ok = ParseAudioBlock(s, a.block);
    if (ok) {
      AllocateBits(s);
      BuildMatrix(s, a.matrix, a.karaoke);  // its overload flag enters the gains
      ok = ReadCoefficients(s);
    }
    if (ok) {
      DecodeChannels(s);
    } else {
      s.blockState = kAc3Mute;  // the rest of the frame cannot be found either
    }
  }
  int outs[6];
  const int n = OutputCanonicals(s, outs);
  for (int k = 0; k < n; ++k) {
    const int o = outs[k];
    // A repeat keeps the pre-window values of the last block in work, which WindowOverlap only
    // reads, and windows them again. In other states an output that nothing wrote is zeroed, so a
    // muted block still plays out the tail in its delay line.
    if (s.blockState == kAc3Repeat) continue;
    if (!s.written[o]) std::memset(s.work[o], 0, sizeof s.work[o]);
  }
  // 8. Window, overlap and store.
  for (int k = 0; k < n; ++k) {
    const int o = outs[k];
    double scratch[256];
    double* dst = a.channels ? a.channels[o] : nullptr;
    int stride = a.strides ? a.strides[o] : 1;
    // Windowing into scratch keeps the delay line moving for a channel the caller does not want,
    // so it has no gap if it is asked for later.
    if (!dst) {
      dst = scratch;
      stride = 1;
    }
    detail::WindowOverlap(s.work[o], s.delay[o], dst, stride);
  }
  return s.blockState;
}

using detail::ToPcm;
#if defined(__SSE2__)
using detail::ToPcmInterleaved4;
using detail::ToPcmPairs;
#endif

enum PcmLayout { kTwo, kTwoFold, kFourFold, kSix };

// The kViva build follows the host's speaker layout alone, and values other than 2 and 6 give six
// channels. Other builds follow the output settings, where outputChannels counts the LFE too.
PcmLayout LayoutOf(const Ac3State& s) {
  if (s.build == Ac3Build::kViva) {
    if (s.speakerLayout == 2) return kTwoFold;
    if (s.speakerLayout == 6) return kFourFold;
    return kSix;
  }
  if (s.set.outputConfig == 2) return s.set.outputChannels == 2 ? kTwo : kTwoFold;
  return kSix;
}

// Converts one block's 256 sample frames; returns the samples written per frame.
int ConvertBlock(const Ac3State& s, int16_t* out) {
  const PcmLayout layout = LayoutOf(s);
  const double(*b)[256] = s.block;
  switch (layout) {
    case kTwo:
#if defined(__SSE2__)
      // Each step turns four frames into eight samples, so the output index is twice the frame
      // index.
      for (int n = 0; n < 256; n += 4) ToPcmInterleaved4(b[0] + n, b[1] + n, out + 2 * n);
#else
      for (int n = 0; n < 256; ++n) {
        out[2 * n] = ToPcm(b[0][n]);
        out[2 * n + 1] = ToPcm(b[1][n]);
      }
#endif
      break;
    case kTwoFold:
      for (int n = 0; n < 256; ++n) {
        // Slot 2 goes to both sides at half level and slot 3 to both at full level, while slots 4
        // and 5 stay on their own side. The sum can pass full scale: 0.5 + 0.5 * 0.5 + 0.25 + 0.25
        // = 1.25, which ToPcm limits to 32767.
        out[2 * n] = ToPcm(b[0][n] + 0.5 * b[2][n] + b[3][n] + b[4][n]);
        out[2 * n + 1] = ToPcm(b[1][n] + 0.5 * b[2][n] + b[3][n] + b[5][n]);
      }
      break;
    case kFourFold:
      for (int n = 0; n < 256; ++n) {
        int16_t* o = out + 6 * n;
        o[0] = ToPcm(b[0][n] + 0.5 * b[2][n] + b[3][n]);
        o[1] = ToPcm(b[1][n] + 0.5 * b[2][n] + b[3][n]);
        // The frame keeps six samples; slots 2 and 3 are already mixed into the others, so their
        // places are silent.
        o[2] = 0;
        o[3] = 0;
        o[4] = ToPcm(b[4][n] + b[3][n]);
        o[5] = ToPcm(b[5][n] + b[3][n]);
      }
      break;
    case kSix:
#if defined(__SSE2__)
      // Four sample frames a step where the processor has AVX; two elsewhere, where the
      // shuffles that interleave four would cost more than they save.
      if (__builtin_cpu_supports("avx")) {
        detail::PcmSix(b, out);
        break;
      }
      for (int n = 0; n < 256; n += 2) {
        int16_t* o = out + 6 * n;
        // Each call fills one pair of columns in two neighbouring frames, here o[0], o[1] and
        // o[6], o[7]. The three calls together write all twelve samples.
        ToPcmPairs(b[0] + n, b[1] + n, o, 6);
        ToPcmPairs(b[2] + n, b[3] + n, o + 2, 6);
        ToPcmPairs(b[4] + n, b[5] + n, o + 4, 6);
      }
#else
      detail::PcmSix(b, out);
#endif
      break;
  }
  // DecodeLoadedFrame advances its output by this count and works out its buffer sizes from the
  // same layouts, so the two must agree.
  return (layout == kTwo || layout == kTwoFold) ? 2 : 6;
}

}  // namespace

size_t Ac3FrameBytes(unsigned fscod, unsigned frmsizecod) {
  if (fscod > 2 || frmsizecod > 37) return 0;
  return size_t{kFrameWords[frmsizecod][fscod]} * 2;
}

// The output needs (byteCount + 1) / 2 words. An odd last byte becomes the high half of a word
// whose low half is 0.
void Ac3SwapBytes(const uint8_t* in, uint16_t* out, size_t byteCount) {
  for (size_t i = 0; i + 1 < byteCount; i += 2) out[i / 2] = static_cast<uint16_t>((in[i] << 8) | in[i + 1]);
  if (byteCount & 1) out[byteCount / 2] = static_cast<uint16_t>(in[byteCount - 1] << 8);
}

uint16_t Ac3Crc(uint16_t remainder, const uint8_t* data, size_t size) {
  uint16_t r = remainder;
  // Appends each byte at the low end of the remainder, so from 0 the byte 0x01 gives 0x0001. A
  // result can be passed back in as the starting remainder to continue over the next piece.
  for (size_t i = 0; i < size; ++i) r = static_cast<uint16_t>(kCrc.u[0][r >> 8] ^ (r << 8) ^ data[i]);
  return r;
}

Ac3SyncResult Ac3FindSync(const uint8_t* data, size_t size) {
  Ac3SyncResult res;
  if (!data) return res;
  for (size_t i = 0; i + 1 < size; ++i) {
    if (data[i] != 0x0B || data[i + 1] != 0x77) continue;
    res.offset = i;
    // The length and version codes are in bytes 4 and 5, so six bytes are needed. The offset
    // returned tells the caller where to keep data from.
    if (i + 6 > size) return res;  // header not complete yet
    const unsigned fscod = data[i + 4] >> 6, frmsizecod = data[i + 4] & 0x3F, bsid = data[i + 5] >> 3;
    const size_t len = Ac3FrameBytes(fscod, frmsizecod);
    // Reserved codes or a newer version mean the two bytes matched by chance, and the search goes
    // on at the next byte.
    if (!len || bsid > 8) continue;
    res.length = len;
    // A partial frame reports its length with found false: a 768-byte frame starting at offset 10
    // of 500 bytes shows how much has to arrive.
    res.found = i + len <= size;
    return res;
  }
  res.offset = size > 0 ? size - 1 : 0;  // only a possible first sync byte may be kept
  if (size > 0 && data[size - 1] != 0x0B) res.offset = size;
  return res;
}

// ---------------------------------------------------------------------------------------------

Ac3Decoder::Ac3Decoder(Ac3Build build) : s_(std::make_unique<Ac3State>(build)) {
  // With work and delay at zero, a repeat asked for before anything was decoded gives silence.
  std::memset(s_->delay, 0, sizeof s_->delay);
  std::memset(s_->work, 0, sizeof s_->work);
  std::memset(s_->mant, 0, sizeof s_->mant);
  for (auto& c : s_->ch) {
    std::memset(c.exps, 0, sizeof c.exps);
    std::memset(c.bap, 0, sizeof c.bap);
  }
}

Ac3Decoder::~Ac3Decoder() = default;

Ac3Build Ac3Decoder::build() const { return s_->build; }
void Ac3Decoder::SetSpeakerLayout(int layout) { s_->speakerLayout = layout; }
int Ac3Decoder::SpeakerLayout() const { return s_->speakerLayout; }

const uint32_t* Ac3Decoder::DitherFlagPositions(size_t* count) const {
  // The count restarts at block 0 of each decoded frame, and the array belongs to the decoder, so
  // copy the positions before decoding on.
  if (count) *count = s_->ditherCount;
  return s_->ditherPos;
}

Ac3CommandResult Ac3Decoder::Command(uint32_t command, void* record) {
  Ac3State& s = *s_;
  Ac3CommandResult res;
  // The upper half is the starting remainder for the CRC command and the signed error argument for
  // a block.
  const uint16_t arg = static_cast<uint16_t>(command >> 16);
  switch (command & 0xFFFF) {
    case kAc3CmdReset:
      // Only marks the state: the next DecodeBlock does the work. The parameter settings are kept.
      s.firstUseDone = false;
      res.low = CommandResult(0);
      return res;
    case kAc3CmdParseHeader: {
      auto* req = static_cast<Ac3HeaderRequest*>(record);
      if (!req || !req->frame) {
        res.low = CommandResult(1);
        return res;
      }
      LoadWords(s, req->frame, req->byteCount);
      BitReader r(s.frame, s.frameBytes);
      r.skip(req->bitOffset);
      res.low = CommandResult(ParseHeader(s, r));
      // Points into the decoder, so the next header parse, including the one at block 0,
      // overwrites it.
      res.info = &s.info;
      return res;
    }
    case kAc3CmdCrc: {
      auto* req = static_cast<Ac3CrcRequest*>(record);
      if (!req || !req->first || size_t{req->wordCount} * 2 > req->byteCount) {
        res.low = CommandResult(0xFFFF);
        return res;
      }
      uint16_t r = arg;
      for (unsigned i = 0; i < req->wordCount; ++i) {
        const uint8_t b[2] = {static_cast<uint8_t>(req->first[i] >> 8), static_cast<uint8_t>(req->first[i])};
        r = Ac3Crc(r, b, 2);
      }
      res.low = CommandResult(r);
      return res;
    }
    case kAc3CmdDecodeBlock: {
      auto* req = static_cast<Ac3BlockRequest*>(record);
      if (!req || !req->frame || req->block > 5) {
        res.low = CommandResult(kAc3Mute);
        return res;
      }
      // Block 0 copies every time, since a caller may put the next frame into the same buffer.
      // Later blocks copy only when the pointer or size has changed.
      if (req->block == 0 || req->frame != s.cachedWords || req->byteCount != s.cachedCount)
        LoadWords(s, req->frame, req->byteCount);
      BlockArgs a{req->channels, req->strides, req->outputWord, req->block, req->cut, req->boost,
                  req->scale, req->concealLimit, req->matrix, req->karaoke};
      res.low = CommandResult(static_cast<unsigned>(DecodeBlock(s, a, static_cast<int16_t>(arg))));
      return res;
    }
    default:
      res.low = 0xFFFFFFFFu;
      return res;
  }
}

namespace {

// Decodes the syncframe already in the state's buffer as six blocks, each converted to PCM before
// the next one reuses s.block. pcmOut must hold kAc3PcmBufferBytes, and bytesProduced is written
// only on success.
VANTRA_AC3_CLONES
int DecodeLoadedFrame(Ac3State& s, size_t byteCount, int16_t* pcmOut, size_t* bytesProduced) {
  BitReader r(s.frame, s.frameBytes);
  const unsigned status = ParseHeader(s, r);
  if (status == 1 || status == 2 || status == 3 || status == 4) {
    std::memset(pcmOut, 0, kAc3PcmBufferBytes);
    return status == 4 ? kAc3UnsupportedVersion : kAc3BadHeader;
  }
  if (status != 0) return kAc3Fault;
  const size_t frameBytes = size_t{s.info.frame_words()} * 2;
  if (byteCount < frameBytes) return kAc3BadArguments;  // the caller handed a short frame
  // Drops what follows the syncframe, so the CRC spans and the bit reader end where the header
  // says.
  s.frameBytes = frameBytes;
  // The whole 24576-byte buffer reads as zero except what the blocks write; the part they
  // write is cleared only when a CRC error stops them.
  const size_t perFrame = (LayoutOf(s) == kTwo || LayoutOf(s) == kTwoFold) ? 2 : 6;
  // Six blocks of 256 frames at two bytes a sample: 6144 bytes for two channels, 18432 for six.
  const size_t layoutBytes = perFrame * 1536 * 2;
  std::memset(reinterpret_cast<uint8_t*>(pcmOut) + layoutBytes, 0, kAc3PcmBufferBytes - layoutBytes);

  double* channels[6] = {};
  uint16_t strides[6] = {1, 1, 1, 1, 1, 1};
  // Routing gives the slot of each channel; -1 leaves a null pointer, which DecodeBlock windows
  // into scratch.
  for (int c = 0; c < 6; ++c)
    if (s.set.routing[c] >= 0) channels[c] = s.block[s.set.routing[c]];
  const unsigned word = static_cast<unsigned>(s.set.outputConfig) | (static_cast<unsigned>(s.set.lfeOutput) << 3) |
                        (static_cast<unsigned>(s.set.dualMono) << 8) |
                        (static_cast<unsigned>(s.set.compression) << 12);
  const size_t crc1Bytes = size_t{s.info.crc1_words()} * 2;
  int16_t* out = pcmOut;
  size_t produced = 0;
  for (int n = 0; n < 6; ++n) {
    // crc1 covers the first 5/8 after the sync word; crc2 the rest, found only after blocks
    // 0 and 1 (the caller drops the output of a failed call). A clean crc1 span leaves
    // remainder 0, so the crc2 span starts from 0 too.
    const bool clean = n == 0   ? CrcSpanIsClean(s.frame + 2, crc1Bytes)
                       : n == 2 ? CrcSpanIsClean(s.frame + 2 + crc1Bytes, frameBytes - 2 - crc1Bytes)
                                : true;
    if (!clean) {
      // Blocks already converted stay in place. If crc2 fails in a two-channel layout, 2048 bytes
      // are kept and 4096 cleared.
      std::memset(reinterpret_cast<uint8_t*>(pcmOut) + produced, 0, layoutBytes - produced);
      return kAc3CrcError;
    }
    // Slots that no output channel reaches stay zero; clear them when the routing changes.
    const unsigned key = word & 0xF;
    if (key != s.blockKey || std::memcmp(s.blockRouting, s.set.routing, sizeof s.blockRouting) != 0) {
      std::memset(s.block, 0, sizeof s.block);
      s.blockKey = key;
      std::memcpy(s.blockRouting, s.set.routing, sizeof s.blockRouting);
    }
    BlockArgs a{channels, strides, word, n, s.set.cut, s.set.boost, s.set.pcmScale, 0, nullptr,
                kKaraokePresets[s.set.karaokePreset]};
    // The returned state is not needed: a block that ends muted is converted like the others, so
    // the frame keeps its full length.
    DecodeBlock(s, a, 0);
    const int per = ConvertBlock(s, out);
    out += per * 256;
    produced += static_cast<size_t>(per) * 256 * 2;
  }
  *bytesProduced = produced;
  return kAc3Ok;
}

}  // namespace

int Ac3Decoder::DecodeFrame(const uint16_t* words, size_t byteCount, int16_t* pcmOut, size_t pcmCapacity,
                            size_t* bytesProduced) {
  // The full buffer size is required even for two channels, because the part after the samples is
  // cleared as well.
  if (!words || !pcmOut || !bytesProduced || byteCount < 16 || pcmCapacity < kAc3PcmBufferBytes)
    return kAc3BadArguments;
  if (words[0] != 0x0B77) return kAc3BadHeader;
  LoadWords(*s_, words, byteCount);
  return DecodeLoadedFrame(*s_, byteCount, pcmOut, bytesProduced);
}

int Ac3Decoder::DecodeFrameBytes(const uint8_t* bytes, size_t byteCount, int16_t* pcmOut, size_t pcmCapacity,
                                 size_t* bytesProduced) {
  if (!bytes || !pcmOut || !bytesProduced || byteCount < 16 || pcmCapacity < kAc3PcmBufferBytes)
    return kAc3BadArguments;
  // Checked before the copy, so a buffer without a sync word leaves both the loaded frame and
  // pcmOut as they were.
  if (bytes[0] != 0x0B || bytes[1] != 0x77) return kAc3BadHeader;
  LoadBytes(*s_, bytes, byteCount);
  return DecodeLoadedFrame(*s_, byteCount, pcmOut, bytesProduced);
}

// Returns 0 when the value is taken and 1 when it is refused, in which case the old settings
// stand. The routing code reads six values, the others one.
int Ac3Decoder::SetParam(int code, const int32_t* value) {
  auto& st = s_->set;
  if (!value || code < 0 || code > 9) return 1;
  const int32_t v = *value;
  // Factors come in 128ths: 64 is 0.5, and anything from 128 up is 1.0.
  auto factor = [](int32_t x) { return x <= 0 ? 0.0 : (x >= 128 ? 1.0 : x / 128.0); };
  switch (code) {
    case kAc3ParamUserWord:
      st.userWord = v;
      break;
    case kAc3ParamOutputConfig:
      if (v < 0 || v > 7) return 1;
      st.outputConfig = v;
      break;
    case kAc3ParamLfeOutput:
      if (v < 0 || v > 1) return 1;
      st.lfeOutput = v;
      break;
    case kAc3ParamRouting:
      // All six entries are checked before the old routing is cleared, so a bad list changes
      // nothing.
      for (int i = 0; i < 6; ++i)
        if (value[i] < -1 || value[i] > 5) return 1;
      std::fill(std::begin(st.routing), std::end(st.routing), -1);
      // The caller lists a channel for each slot, and the state keeps the inverse: channel 2 in
      // slot 1 is stored as routing[2] = 1. If a channel is listed twice, the later slot wins.
      for (int slot = 0; slot < 6; ++slot)
        if (value[slot] != -1) st.routing[value[slot]] = slot;
      break;
    case kAc3ParamCutFactor:
      st.cut = factor(v);
      break;
    case kAc3ParamBoostFactor:
      st.boost = factor(v);
      break;
    case kAc3ParamPcmScale:
      st.pcmScale = factor(v);
      break;
    default:  // 7, 8, 9
      if (v < 0 || v > 3) return 1;
      if (code == kAc3ParamCompression) st.compression = v;
      else if (code == kAc3ParamDualMono) st.dualMono = v;
      else st.karaokePreset = v;
      break;
  }
  // LayoutOf depends on this count, so it is renewed after any accepted change.
  st.outputChannels = kFullChannels[st.outputConfig] + st.lfeOutput;
  return 0;
}

int Ac3Decoder::GetParam(int code, int32_t* value) const {
  const auto& st = s_->set;
  if (!value || code < 0 || code > 9) return 1;
  switch (code) {
    case kAc3ParamUserWord: *value = st.userWord; break;
    case kAc3ParamOutputConfig: *value = st.outputConfig; break;
    case kAc3ParamLfeOutput: *value = st.lfeOutput; break;
    case kAc3ParamRouting:
      // Turns the stored table back into a channel for each slot, so value needs room for six
      // entries. Slots without a channel read -1.
      for (int i = 0; i < 6; ++i) value[i] = -1;
      for (int c = 0; c < 6; ++c)
        if (st.routing[c] != -1) value[st.routing[c]] = c;
      break;
    // Division by 128 is exact in a double, so values from 0 to 128 come back unchanged; 200 comes
    // back as 128.
    case kAc3ParamCutFactor: *value = static_cast<int32_t>(st.cut * 128); break;
    case kAc3ParamBoostFactor: *value = static_cast<int32_t>(st.boost * 128); break;
    case kAc3ParamPcmScale: *value = static_cast<int32_t>(st.pcmScale * 128); break;
    case kAc3ParamCompression: *value = st.compression; break;
    case kAc3ParamDualMono: *value = st.dualMono; break;
    default: *value = st.karaokePreset; break;
  }
  return 0;
}

// Clears the user word and leaves the other parameters; the decoding state restarts at the next
// block.
int Ac3Decoder::Reset() {
  Command(kAc3CmdReset, nullptr);
  s_->set.userWord = 0;
  return 0;
}

Ac3Decoder& Ac3Module() {
  // Built on the first call and shared by all the free functions below, so they act on one set of
  // parameters and one stream.
  static Ac3Decoder decoder(Ac3Build::kViva);
  return decoder;
}

Ac3CommandResult Ac3Command(uint32_t command, void* record) { return Ac3Module().Command(command, record); }
int Ac3DecodeFrame(const uint16_t* words, size_t byteCount, int16_t* pcmOut, size_t pcmCapacity,
                   size_t* bytesProduced) {
  return Ac3Module().DecodeFrame(words, byteCount, pcmOut, pcmCapacity, bytesProduced);
}
int Ac3SetParam(int code, const int32_t* value) { return Ac3Module().SetParam(code, value); }
int Ac3GetParam(int code, int32_t* value) { return Ac3Module().GetParam(code, value); }
int Ac3Reset() { return Ac3Module().Reset(); }
int Ac3Close() { return Ac3Module().Close(); }

}  // namespace vantra::ac3
