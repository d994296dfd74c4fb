// A small A/52 syncframe writer for features ffmpeg's encoder does not produce: block
// switching, delta bit allocation, dynamic range and compression words, dual mono, karaoke.
// Exponents and mantissas are pseudo-random but valid; dither is off; coupling is not used.
#pragma once

#include <cstdint>
#include <vector>

namespace ac3test {

struct DeltaSegment {
  int offset, length, ba;  // deltoffst (bands from the previous segment's end), deltlen, deltba
};

struct BlockSpec {
  int blksw[5] = {};
  int expstr[5] = {1, 1, 1, 1, 1};  // 0 reuse (not in block 0), 1 D15, 2 D25, 3 D45
  int lfeexpstr = 1;
  int dynrng = -1;   // 8-bit code, or -1 for none
  int dynrng2 = -1;
  int deltbae[5] = {};  // 0 keep, 1 new (segments below), 2 none
  std::vector<DeltaSegment> segments[5];
  int snroffste = -1;  // -1: only in block 0
  int csnroffst = -1, fsnroffst = -1;  // with snroffste: -1 takes the frame's values
  int skipl = -1;      // skip field length in bytes, or -1 for none
  std::vector<uint8_t> skip;  // its bytes (random when shorter than skipl)
};

struct FrameSpec {
  int fscod = 0;
  int frmsizecod = 36;  // 640 kbit/s: room for every block
  int acmod = 2;
  int lfeon = 0;
  int bsmod = 0;
  int cmixlev = 0, surmixlev = 0;
  int dialnorm = 31, dialnorm2 = 31;
  int compr = -1, compr2 = -1;  // 8-bit code, or -1 for none
  int chbwcod = 40;
  int csnroffst = 10, fsnroffst = 8, fgaincod = 4;
  int sdcycod = 2, fdcycod = 1, sgaincod = 1, dbpbcod = 3, floorcod = 4;
  int rematflg = 0;  // acmod 2: bit b = rematflg of band b
  int cplbegf = -1, cplendf = 12;  // coupling of every channel from block 0, or -1 for none
  BlockSpec blocks[6];
  int expBase = 2;  // exponents start at expBase .. expBase + 4 (larger: quieter)
  uint32_t seed = 1;
};

// Builds one syncframe (stream byte order) with valid CRCs; empty when it does not fit.
std::vector<uint8_t> BuildFrame(const FrameSpec& desc);

}  // namespace ac3test
