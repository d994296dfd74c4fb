// The AC-3 decoder's state: settings, the current syncframe and its bit-stream information,
// the audio-block side information that carries over between blocks, and the output channels'
// working buffers and delay lines.
#pragma once

#include <cstdint>

#include "vantra/ac3/ac3.h"
#include "vantra/bits.h"

namespace vantra::ac3 {

inline constexpr int kCplCh = 5;  // channel slot of the coupling channel
inline constexpr int kLfeCh = 6;  // channel slot of the LFE
// Most mantissa bytes one audio block can read: 256 bins of at most 16 bits in each of the
// seven channel slots.
inline constexpr size_t kAc3MantissaReach = 7 * 256 * 16 / 8;

struct Ac3Bsi {
  unsigned syncword, crc1, fscod, frmsizecod, bsid, bsmod, acmod, cmixlev, surmixlev, dsurmod, lfeon;
  unsigned dialnorm, compre, langcode, langcod, audprodie, mixlevel, roomtyp;
  unsigned dialnorm2, compr2e, langcod2e, langcod2, audprodi2e, mixlevel2, roomtyp2;
  unsigned copyrightb, origbs, timecod1e, timecod1, timecod2e, timecod2, addbsie, addbsil;
  int16_t compr, compr2;  // code in the high byte
};

// Side information of one channel (0..4 full bandwidth, 5 coupling, 6 LFE).
struct Ac3Channel {
  uint8_t exps[256];
  uint8_t bap[256];
  int start = 0, end = 0;
  bool haveExps = false;   // exponents received in this frame
  bool baDirty = true;     // bit allocation must be recomputed
  bool coupledAtExps = false;  // the channel was coupled when its exponents were sent
  int gainrng = 0;
  int fsnroffst = 0, fgaincod = 0;
  int nseg = 0;
  uint8_t deltoffst[8], deltlen[8], deltba[8];
};

struct Ac3State {
  explicit Ac3State(Ac3Build b) : build(b) {}

  // Settings (parameter codes 0..9), kept across frames and resets.
  struct Settings {
    int32_t userWord = 0;
    int outputConfig = 7;
    int lfeOutput = 1;
    int routing[6] = {0, 1, 2, 3, 4, 5};  // canonical channel -> slot, or -1
    double cut = 1.0, boost = 1.0, pcmScale = 1.0;
    int compression = 3;
    int dualMono = 0;
    int karaokePreset = 3;
    int outputChannels = 6;
  };
  Ac3Build build;
  Settings set;
  int speakerLayout = 7;

  // What the current block request asks for.
  int outputConfig = 7;
  int lfeOutput = 1;
  double cut = 1.0, boost = 1.0, pcmScale = 1.0;
  int compression = 3;
  int dualMono = 0;
  int karaokePreset = 3;

  // Frame.
  Ac3FrameInfo info{};
  Ac3Bsi bsi{};
  // The tail: room for the mantissa reads of a block that runs past the frame, eight bytes at a
  // time.
  uint8_t frame[kAc3MaxFrameBytes + kAc3MantissaReach + 8] = {};
  size_t frameBytes = 0;               // bytes held in `frame`
  const uint16_t* cachedWords = nullptr;
  size_t cachedCount = 0;
  BitReader reader;
  int karaoke = 0;
  int nfchans = 0;

  // Block decoding.
  bool firstUseDone = false;
  int blockState = 0;
  uint16_t concealCounter = 0;
  unsigned ditherIndex = 0;  // draws since the seed was set to 1, modulo the period
  int rememberedConfig = -1, rememberedLfe = -1;

  // Audio-block side information that carries over between blocks.
  Ac3Channel ch[7];
  int blksw[5] = {}, dithflag[5] = {}, chincpl[5] = {};
  int cplinu = 0, phsflginu = 0, cplbegf = 0, cplendf = 0;
  int cplbndstrc[18] = {};
  int ncplsubnd = 0;
  double cplco[5][18] = {};
  bool haveCplco[5] = {};
  bool haveCplStrategy = false, haveCplLeak = false;
  int rematflg[4] = {};
  int rematActive = 0;
  int sdcycod = 0, fdcycod = 0, sgaincod = 0, dbpbcod = 0, floorcod = 0;
  int csnroffst = 0;
  int cplfleak = 0, cplsleak = 0;  // kept as (code + 3) << 8
  int16_t dynrng = 0, dynrng2 = 0;  // code x 128
  int extTarget = 7;
  int extValue[18] = {};

  // Mixing and output.
  double matrix[6][6] = {};
  bool overload = false;
  double work[6][256];
  bool written[6] = {};
  double delay[6][128];
  alignas(16) double block[6][256];  // block output buffer: one row of 256 samples per slot
  unsigned blockKey = ~0u;  // output configuration and LFE output the block buffer was laid out for
  int blockRouting[6] = {};
  double mant[7][256];   // dequantised coupling-channel mantissas (slot kCplCh)
  double coef[7][256];   // transform coefficients by channel (full bandwidth, LFE in slot 6)
  double pre[256];       // one channel's pre-window values

  // Dither-flag positions of the last frame (for stream tools).
  uint32_t ditherPos[30];
  size_t ditherCount = 0;
};

}  // namespace vantra::ac3
