/*
 * Turns a FrameSpec into one syncframe by writing the header and then six audio blocks, in stream
 * order, through a single BitWriter. One generator seeded from the spec supplies the random
 * values, so equal specs give equal frames. Each block writes its side information and records it
 * in channel state that outlives the block, then runs the library's BitAllocate on that state to
 * learn how many mantissa bits follow. Recorded state and written bits must agree, or a decoder
 * loses its place. The CRCs come last.
 */
#include "a52_writer.h"

#include <algorithm>
#include <random>

#include "ac3_crc_fix.h"
#include "ac3_dsp.h"
#include "vantra/ac3/ac3.h"
#include "vantra/bits.h"

namespace ac3test {

namespace {

constexpr int kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
// Indexed by bap. For 1, 2 and 4 the width is that of a whole group code, not of one mantissa;
// WriteMantissas reads the table only from bap 6 up.
constexpr int kMantBits[16] = {0, 5, 7, 3, 7, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};

// Lives across the blocks of a frame: a block that reuses exponents or keeps its delta segments
// allocates bits from what an earlier block left here.
struct ChannelState {
  uint8_t exps[256] = {};
  uint8_t bap[256] = {};
  int end = 0;
  int nseg = 0;
  uint8_t offst[8] = {}, len[8] = {}, ba[8] = {};
};

// Writes the exponents of one channel for a strategy and fills exps[0..end).
void WriteExponents(vantra::BitWriter& w, std::mt19937& rng, int strategy, int base, int ngrps, ChannelState& c) {
  // Bins sharing one exponent: 1, 2 or 4 for strategies 1 to 3. Strategy 0 must not get here.
  const int grp = 1 << (strategy - 1);
  int e = std::min(base + static_cast<int>(rng() % 5), 15);
  w.put(4, static_cast<unsigned>(e));
  c.exps[0] = static_cast<uint8_t>(e);
  int bin = 1;
  for (int g = 0; g < ngrps; ++g) {
    int d[3];
    for (int k = 0; k < 3; ++k) {
      // A walk that drifts towards quieter high bins and stays inside 0..24.
      int step = static_cast<int>(rng() % 5) - 2 + (rng() % 4 == 0 ? 1 : 0);
      step = std::clamp(step, -2, 2);
      const int floor = std::min(base, 15);  // louder than 2^-base nowhere
      // A step that would leave the range is turned round: at e = 24 a step of +1 becomes -1,
      // giving 23.
      if (e + step < floor || e + step > 24) step = -step;
      if (e + step < floor || e + step > 24) step = 0;
      e += step;
      d[k] = step + 2;
      for (int i = 0; i < grp && bin < 256; ++i) c.exps[bin++] = static_cast<uint8_t>(e);
    }
    // Three steps form one base-5 number below 125, which fits 7 bits: steps -1, 0, 2 become
    // digits 1, 2, 4 and code 39.
    w.put(7, static_cast<unsigned>(d[0] * 25 + d[1] * 5 + d[2]));
  }
}

// Grouped quantizers share codes across bins and channels of a block.
struct GroupState {
  // Mantissas that the last written code of each kind still covers. At 0 the next such bin writes
  // a new code, so channels must be written in stream order.
  int left1 = 0, left2 = 0, left4 = 0;
};

void WriteMantissas(vantra::BitWriter& w, std::mt19937& rng, const uint8_t* bap, int end, GroupState& g) {
  for (int bin = 0; bin < end; ++bin) {
    const int b = bap[bin];
    switch (b) {
      case 0:
        break;
      case 1:
        if (g.left1 == 0) {
          // Three 3-level mantissas share one 5-bit code, hence 27 values; bap 2 packs three of 5
          // levels (125) and bap 4 two of 11 (121). The modulo keeps codes within the valid ones.
          w.put(5, rng() % 27);
          g.left1 = 3;
        }
        --g.left1;
        break;
      case 2:
        if (g.left2 == 0) {
          w.put(7, rng() % 125);
          g.left2 = 3;
        }
        --g.left2;
        break;
      case 4:
        if (g.left4 == 0) {
          w.put(7, rng() % 121);
          g.left4 = 2;
        }
        --g.left4;
        break;
      case 3:
        w.put(3, rng() % 7);
        break;
      case 5:
        w.put(4, rng() % 15);
        break;
      default: {
        // Two's-complement fraction, kept away from full scale.
        const int n = kMantBits[b];
        // Values fill half the range: bap 6 has n = 5 and span = 8, so v is -8..7 out of -16..15.
        // The mask then keeps the low n bits, turning -8 into 24.
        const int64_t span = int64_t{1} << (n - 2);
        const int64_t v = static_cast<int64_t>(rng() % static_cast<uint32_t>(2 * span)) - span;
        w.put(static_cast<unsigned>(n), static_cast<uint64_t>(v) & ((uint64_t{1} << n) - 1));
        break;
      }
    }
  }
}

}  // namespace

std::vector<uint8_t> BuildFrame(const FrameSpec& desc) {
  const size_t bytes = vantra::ac3::Ac3FrameBytes(static_cast<unsigned>(desc.fscod), static_cast<unsigned>(desc.frmsizecod));
  std::vector<uint8_t> f(bytes, 0);
  vantra::BitWriter w(f.data(), f.size());
  // The order of draws fixes the content. Fields that take no draw, such as dialnorm, can differ
  // between two specs with the same seed while exponents and mantissas stay the same.
  std::mt19937 rng(desc.seed);
  const int acmod = desc.acmod;
  const int nf = kChannels[acmod];

  // syncinfo and BSI
  w.put(16, 0x0B77);
  // Holds the place of the first CRC word until FixCrcs runs.
  w.put(16, 0);
  w.put(2, static_cast<unsigned>(desc.fscod));
  w.put(6, static_cast<unsigned>(desc.frmsizecod));
  w.put(5, 8);
  w.put(3, static_cast<unsigned>(desc.bsmod));
  w.put(3, static_cast<unsigned>(acmod));
  // Sent only with three front channels (acmod 3, 5, 7); the surround level below needs a surround
  // channel (acmod 4 and up).
  if ((acmod & 1) && acmod != 1) w.put(2, static_cast<unsigned>(desc.cmixlev));
  if (acmod & 4) w.put(2, static_cast<unsigned>(desc.surmixlev));
  if (acmod == 2) w.put(2, 0);
  w.put(1, static_cast<unsigned>(desc.lfeon));
  w.put(5, static_cast<unsigned>(desc.dialnorm));
  w.put(1, desc.compr >= 0);
  if (desc.compr >= 0) w.put(8, static_cast<unsigned>(desc.compr));
  w.put(1, 0);  // langcode
  w.put(1, 0);  // audprodie
  if (acmod == 0) {
    w.put(5, static_cast<unsigned>(desc.dialnorm2));
    w.put(1, desc.compr2 >= 0);
    if (desc.compr2 >= 0) w.put(8, static_cast<unsigned>(desc.compr2));
    w.put(1, 0);
    w.put(1, 0);
  }
  w.put(2, 0);  // copyrightb, origbs
  w.put(3, 0);  // timecod1e, timecod2e, addbsie

  ChannelState ch[6];  // 5 = LFE
  ChannelState cplState;
  const bool cpl = desc.cplbegf >= 0 && acmod >= 2;
  // Sub-bands are 12 bins wide: cplbegf 0 and cplendf 12 give bins 37 to 216, 180 bins in 15
  // sub-bands, which matches nsub.
  const int cplStart = desc.cplbegf * 12 + 37, cplEnd = desc.cplendf * 12 + 73;
  const int nsub = 3 + desc.cplendf - desc.cplbegf;
  // Running values: a block's override stays in force for later blocks until another one replaces
  // it.
  int csnr = desc.csnroffst, fsnr = desc.fsnroffst;
  for (int blk = 0; blk < 6; ++blk) {
    const BlockSpec& b = desc.blocks[blk];
    for (int c = 0; c < nf; ++c) w.put(1, static_cast<unsigned>(b.blksw[c]));
    for (int c = 0; c < nf; ++c) w.put(1, 0);  // dithflag
    w.put(1, b.dynrng >= 0);
    if (b.dynrng >= 0) w.put(8, static_cast<unsigned>(b.dynrng));
    if (acmod == 0) {
      w.put(1, b.dynrng2 >= 0);
      if (b.dynrng2 >= 0) w.put(8, static_cast<unsigned>(b.dynrng2));
    }
    // Coupling strategy: sent in block 0; with coupling every channel takes part, one band
    // per sub-band, coordinates in block 0.
    w.put(1, blk == 0);
    if (blk == 0) {
      w.put(1, cpl);
      if (cpl) {
        for (int c = 0; c < nf; ++c) w.put(1, 1);
        // With this flag 0 no phase flags follow the coupling coordinates.
        if (acmod == 2) w.put(1, 0);  // phsflginu
        w.put(4, static_cast<unsigned>(desc.cplbegf));
        w.put(4, static_cast<unsigned>(desc.cplendf));
        for (int band = 1; band < nsub; ++band) w.put(1, 0);
      }
    }
    if (cpl) {
      for (int c = 0; c < nf; ++c) {
        w.put(1, blk == 0);  // cplcoe
        if (blk == 0) {
          w.put(2, 0);
          for (int band = 0; band < nsub; ++band) {
            w.put(4, rng() % 3);
            w.put(4, rng() % 16);
          }
        }
      }
    }
    if (acmod == 2) {
      // Coupling leaves fewer rematrixing bands: with cplbegf 0 it starts at bin 37, and only two
      // bands lie below that.
      const int nrematbd = !cpl ? 4 : (desc.cplbegf == 0 ? 2 : (desc.cplbegf <= 2 ? 3 : 4));
      w.put(1, blk == 0);
      if (blk == 0)
        for (int band = 0; band < nrematbd; ++band) w.put(1, (desc.rematflg >> band) & 1);
    }
    if (cpl) w.put(2, blk == 0 ? 1 : 0);  // cplexpstr
    int expstr[5];
    for (int c = 0; c < nf; ++c) {
      // Block 0 has nothing to reuse, so strategy 0 is raised to 1 there.
      expstr[c] = blk == 0 ? std::max(1, b.expstr[c]) : b.expstr[c];
      w.put(2, static_cast<unsigned>(expstr[c]));
    }
    const int lfeexp = blk == 0 ? 1 : b.lfeexpstr;
    if (desc.lfeon) w.put(1, static_cast<unsigned>(lfeexp));
    for (int c = 0; c < nf; ++c)
      if (expstr[c] && !cpl) w.put(6, static_cast<unsigned>(desc.chbwcod));
    if (cpl && blk == 0) {
      // The coupling channel's absolute exponent is a reference only.
      const int absv = 2 + static_cast<int>(rng() % 3);
      w.put(4, static_cast<unsigned>(absv));
      int e = absv * 2, bin = cplStart;
      for (int g = 0; g < (cplEnd - cplStart) / 3; ++g) {
        int d[3];
        for (int k = 0; k < 3; ++k) {
          int step = static_cast<int>(rng() % 5) - 2;
          // The start, 4 to 8, can lie below expBase, so expBase only turns a step round, while
          // 0..24 is the hard limit checked next.
          if (e + step < desc.expBase || e + step > 24) step = -step;
          if (e + step < 0 || e + step > 24) step = 0;
          e += step;
          d[k] = step + 2;
          cplState.exps[bin++] = static_cast<uint8_t>(e);
        }
        w.put(7, static_cast<unsigned>(d[0] * 25 + d[1] * 5 + d[2]));
      }
    }
    for (int c = 0; c < nf; ++c) {
      if (!expstr[c]) continue;
      ch[c].end = cpl ? cplStart : desc.chbwcod * 3 + 73;
      const int grp = 1 << (expstr[c] - 1);
      // Rounds up to whole groups of three steps. chbwcod 40 gives end = 193, so 192 bins follow
      // the first: 64 groups for strategy 1, 32 for 2 and 16 for 3.
      const int ngrps = (ch[c].end - 1 + 3 * grp - 1) / (3 * grp);
      WriteExponents(w, rng, expstr[c], desc.expBase, ngrps, ch[c]);
      w.put(2, 0);  // gainrng
    }
    if (desc.lfeon && lfeexp) {
      ch[5].end = 7;
      // Two groups of three single-bin steps after the first exponent make the LFE's 7 bins. No
      // gainrng follows, unlike for the other channels.
      WriteExponents(w, rng, 1, desc.expBase, 2, ch[5]);
    }
    w.put(1, blk == 0);  // baie
    if (blk == 0) {
      w.put(2, static_cast<unsigned>(desc.sdcycod));
      w.put(2, static_cast<unsigned>(desc.fdcycod));
      w.put(2, static_cast<unsigned>(desc.sgaincod));
      w.put(2, static_cast<unsigned>(desc.dbpbcod));
      w.put(3, static_cast<unsigned>(desc.floorcod));
    }
    const bool snr = b.snroffste >= 0 ? b.snroffste != 0 : blk == 0;
    w.put(1, snr);
    if (snr) {
      if (b.csnroffst >= 0) csnr = b.csnroffst;
      if (b.fsnroffst >= 0) fsnr = b.fsnroffst;
      w.put(6, static_cast<unsigned>(csnr));
      if (cpl) {
        w.put(4, static_cast<unsigned>(fsnr));
        w.put(3, static_cast<unsigned>(desc.fgaincod));
      }
      // Relies on lfeon being 0 or 1: the LFE's pair comes last, after the coupling channel's and
      // those of the full channels.
      for (int c = 0; c < nf + desc.lfeon; ++c) {
        w.put(4, static_cast<unsigned>(fsnr));
        w.put(3, static_cast<unsigned>(desc.fgaincod));
      }
    }
    if (cpl) {
      w.put(1, blk == 0);  // cplleake
      if (blk == 0) {
        // Both leak codes are 2 and must match the (2 + 3) << 8 given to BitAllocate for the
        // coupling channel below.
        w.put(3, 2);
        w.put(3, 2);
      }
    }
    bool anyDelta = false;
    for (int c = 0; c < nf; ++c) anyDelta |= b.deltbae[c] != 0;
    w.put(1, anyDelta);
    if (anyDelta) {
      if (cpl) w.put(2, 0);
      // All the codes precede the first segment, hence two loops.
      for (int c = 0; c < nf; ++c) w.put(2, static_cast<unsigned>(b.deltbae[c]));
      for (int c = 0; c < nf; ++c) {
        if (b.deltbae[c] == 1) {
          const auto& segs = b.segments[c];
          // The count is sent less one in 3 bits, so deltbae 1 needs 1 to 8 segments, which is
          // also what the state arrays hold.
          w.put(3, static_cast<unsigned>(segs.size() - 1));
          ch[c].nseg = static_cast<int>(segs.size());
          for (size_t s = 0; s < segs.size(); ++s) {
            w.put(5, static_cast<unsigned>(segs[s].offset));
            w.put(4, static_cast<unsigned>(segs[s].length));
            w.put(3, static_cast<unsigned>(segs[s].ba));
            ch[c].offst[s] = static_cast<uint8_t>(segs[s].offset);
            ch[c].len[s] = static_cast<uint8_t>(segs[s].length);
            ch[c].ba[s] = static_cast<uint8_t>(segs[s].ba);
          }
        } else if (b.deltbae[c] >= 2) {
          ch[c].nseg = 0;
        }
      }
    }
    w.put(1, b.skipl >= 0);
    if (b.skipl >= 0) {
      w.put(9, static_cast<unsigned>(b.skipl));
      for (int i = 0; i < b.skipl; ++i) w.put(8, i < static_cast<int>(b.skip.size()) ? b.skip[i] : rng() & 0xFF);
    }
    // Bit allocation of every channel, as the decoder will compute it.
    GroupState g;
    for (int c = 0; c < nf + desc.lfeon; ++c) {
      const bool lfe = c == nf;
      ChannelState& cs = ch[lfe ? 5 : c];
      vantra::ac3::detail::BitAllocParams p;
      p.start = 0;
      p.end = cs.end;
      p.fscod = desc.fscod;
      p.sdcycod = desc.sdcycod;
      p.fdcycod = desc.fdcycod;
      p.sgaincod = desc.sgaincod;
      p.dbpbcod = desc.dbpbcod;
      p.floorcod = desc.floorcod;
      // Offsets 10 and 8 give ((10 - 15) x 16 + 8) x 4 = -288.
      p.snroffset = (((csnr - 15) << 4) + fsnr) << 2;
      p.fgaincod = desc.fgaincod;
      p.lfe = lfe;
      p.nseg = lfe ? 0 : cs.nseg;
      p.deltoffst = cs.offst;
      p.deltlen = cs.len;
      p.deltba = cs.ba;
      vantra::ac3::detail::BitAllocate(p, cs.exps, cs.bap);
      // All channels share csnr and fsnr, so this one test covers every offset. Clearing bap makes
      // WriteMantissas emit nothing.
      if (csnr == 0 && fsnr == 0) std::fill(cs.bap, cs.bap + 256, 0);  // A/52: no mantissas at all
      WriteMantissas(w, rng, cs.bap, cs.end, g);
      if (cpl && c == 0) {
        // The coupling channel's mantissas follow the first coupled channel.
        p.start = cplStart;
        p.end = cplEnd;
        p.coupling = true;
        p.fastleak = p.slowleak = (2 + 3) << 8;
        p.nseg = 0;
        p.lfe = false;
        vantra::ac3::detail::BitAllocate(p, cplState.exps, cplState.bap);
        if (csnr == 0 && fsnr == 0) std::fill(cplState.bap, cplState.bap + 256, 0);
        // WriteMantissas counts from bin 0, so bins below the coupling range need bap 0 to stay
        // out of the stream.
        std::fill(cplState.bap, cplState.bap + cplStart, 0);
        WriteMantissas(w, rng, cplState.bap, cplEnd, g);
      }
    }
  }
  // Room for the CRC word and its reserved bit.
  if (!w.ok() || w.bit_pos() + 17 > f.size() * 8) return {};
  // Has to follow the last write, because the checksums depend on the frame's final bytes.
  FixCrcs(f);
  return f;
}

}  // namespace ac3test
