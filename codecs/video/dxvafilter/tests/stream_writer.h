// A small MPEG-2 video writer for tests: the coding tools encoders of this project's sources do
// not produce (field pictures, 16x8 and dual-prime prediction, concealment vectors) and
// coefficients that need saturation and mismatch control, in random but valid streams.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>
#include <vector>

namespace vantra::testing {

class BitWriter {
 public:
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc_ = acc_ << 1 | ((v >> i) & 1);
      if (++bits_ == 8) {
        bytes_.push_back(static_cast<uint8_t>(acc_));
        acc_ = 0;
        bits_ = 0;
      }
    }
  }
  void code(const char* s) {
    for (; *s; ++s) put(*s == '1', 1);
  }
  void align() {
    while (bits_) put(0, 1);
  }
  void start(uint8_t code) {
    align();
    bytes_.insert(bytes_.end(), {0, 0, 1, code});
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t acc_ = 0;
  int bits_ = 0;
};

struct WriterPicture {
  int type;       // 1 I, 2 P, 3 B
  int structure;  // 1 top, 2 bottom, 3 frame
  bool second_field = false;
  bool frame_pred_frame_dct = false;
  bool concealment = false;
  bool top_field_first = true;
  bool first_frame_second_field = false;  // P second field of the stream's first frame: own field only
  int forward_f_code = 0;                 // 0: the writer's own choice
};

class StreamWriter {
 public:
  StreamWriter(int width, int height, uint32_t seed) : w_(width), h_(height), rng_(seed) {}

  void Sequence() {
    b_.start(0xB3);
    b_.put(static_cast<uint32_t>(w_), 12);
    b_.put(static_cast<uint32_t>(h_), 12);
    b_.put(2, 4);       // 4:3
    b_.put(3, 4);       // 25 Hz
    b_.put(20000, 18);  // bit rate
    b_.put(1, 1);
    b_.put(100, 10);
    b_.put(0, 1);
    b_.put(0, 1);  // default matrices
    b_.put(0, 1);
    b_.start(0xB5);
    b_.put(1, 4);
    b_.put(0x48, 8);
    b_.put(0, 1);  // interlaced sequence
    b_.put(1, 2);  // 4:2:0
    b_.put(0, 2);
    b_.put(0, 2);
    b_.put(0, 12);
    b_.put(1, 1);
    b_.put(0, 8);
    b_.put(0, 1);
    b_.put(0, 2);
    b_.put(0, 5);
    b_.start(0xB8);
    b_.put(0, 25);
    b_.put(1, 1);  // closed
    b_.put(0, 1);
  }

  void Picture(const WriterPicture& p) {
    Header(p);
    const int rows = p.structure == 3 ? h_ / 16 : h_ / 32;
    for (int row = 0; row < rows; ++row) Slice(row);
  }

  // The picture header and its coding extension (f_code 1 where used, DC precision 9).
  void Header(const WriterPicture& p) {
    p_ = p;
    b_.start(0x00);
    b_.put(static_cast<uint32_t>(temporal_++ & 1023), 10);
    b_.put(static_cast<uint32_t>(p.type), 3);
    b_.put(0xFFFF, 16);
    if (p.type >= 2) b_.put(7, 4);
    if (p.type == 3) b_.put(7, 4);
    b_.put(0, 1);
    b_.start(0xB5);
    b_.put(8, 4);
    const bool intra = p.type == 1;
    const int fcode = p.forward_f_code ? p.forward_f_code : intra && !p.concealment ? 15 : 1;
    b_.put(static_cast<uint32_t>(fcode), 4);  // forward f_codes
    b_.put(static_cast<uint32_t>(fcode), 4);
    b_.put(p.type == 3 ? 1 : 15, 4);
    b_.put(p.type == 3 ? 1 : 15, 4);
    b_.put(1, 2);  // DC precision 9
    b_.put(static_cast<uint32_t>(p.structure), 2);
    b_.put(p.top_field_first && p.structure == 3, 1);
    b_.put(p.frame_pred_frame_dct, 1);
    b_.put(p.concealment, 1);
    b_.put(0, 1);  // linear quantiser
    b_.put(0, 1);  // table zero
    b_.put(0, 1);  // zigzag
    b_.put(0, 1);
    b_.put(1, 1);
    b_.put(0, 1);  // interlaced frame
    b_.put(0, 1);
  }

  void End() { b_.start(0xB7); }
  std::vector<uint8_t>& bytes() { return b_.bytes(); }
  BitWriter& bits() { return b_; }

  // Without residual: intra blocks carry their DC term alone (even steps, so that every inverse
  // transform gives the same flat block), predicted macroblocks are not coded, and some P
  // macroblocks are skipped. Decoders then differ in no sample.
  bool residual_free = false;
  // Some blocks carry a level near the escape's limit, which dequantises past [-2048, 2047]
  // and must saturate.
  bool saturating = false;

  // Statistics of what was written.
  int dual_prime = 0, sixteen_by_eight = 0, field_mc = 0, skipped = 0, saturated = 0;

 private:
  int rnd(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  void Slice(int row) {
    b_.start(static_cast<uint8_t>(row + 1));
    b_.put(static_cast<uint32_t>(rnd(2, 12)), 5);
    b_.put(0, 1);
    ResetPmv();
    const int n = w_ / 16;
    for (int mb = 0; mb < n; ++mb) {
      // A skipped P macroblock (never the first or last of a slice) predicts from the same
      // place with a zero vector and resets the predictors.
      if (residual_free && p_.type == 2 && !p_.first_frame_second_field && mb > 0 && mb + 2 < n && rnd(0, 4) == 0) {
        ++skipped;
        ResetPmv();
        Macroblock(++mb, row, "011");  // address increment 2
        continue;
      }
      Macroblock(mb, row);
    }
    b_.align();
  }

  // Motion codes of f_code 1 (no residual): deltas -16..16.
  void Delta(int v) {
    static const char* kCodes[] = {"1",          "01",         "001",        "0001",       "000011",   "0000101",
                                   "0000100",    "0000011",    "000001011",  "000001010",  "000001001", "0000010001",
                                   "0000010000", "0000001111", "0000001110", "0000001101", "0000001100"};
    b_.code(kCodes[std::abs(v)]);
    if (v) b_.put(v < 0, 1);
  }
  void Dmv(int v) { b_.code(v == 0 ? "0" : v > 0 ? "10" : "11"); }

  // Whether a block of w x h samples at (x0, y0) moved by half-sample vector (vx, vy) stays in a
  // plane of pw x ph samples (the bitstream may not point outside its reference).
  static bool Inside(int x0, int y0, int w, int h, int vx, int vy, int pw, int ph) {
    const int x = x0 * 2 + vx, y = y0 * 2 + vy;
    return x >= 0 && y >= 0 && x + 2 * w + (vx & 1 ? 2 : 0) <= 2 * pw && y + 2 * h + (vy & 1 ? 2 : 0) <= 2 * ph;
  }
  // A vector near `pred` (within one code of it) keeping the block inside; the delta is written.
  bool Pick(int pred_x, int pred_y, int x0, int y0, int w, int h, int pw, int ph, int& vx, int& vy) {
    for (int tries = 0; tries < 200; ++tries) {
      const int dx = tries < 100 ? rnd(-6, 6) : rnd(-16, 16), dy = tries < 100 ? rnd(-6, 6) : rnd(-16, 16);
      vx = pred_x + dx;
      vy = pred_y + dy;
      if (vx < -16 || vx > 15 || vy < -16 || vy > 15) continue;
      if (Inside(x0, y0, w, h, vx, vy, pw, ph)) return true;
    }
    return false;
  }
  void Select(int& sel) {
    // The P second field of the first frame may only use its own first field.
    sel = p_.first_frame_second_field ? (p_.structure == 2 ? 0 : 1) : rnd(0, 1);
    b_.put(static_cast<uint32_t>(sel), 1);
  }
  void ResetPmv() {
    for (auto& a : pmv_)
      for (auto& b : a) b[0] = b[1] = 0;
  }

  void Block(bool intra, int cc) {
    if (intra && residual_free) {
      // DC differential of size 3 (+-4 or +-6), then the end of block.
      b_.code(cc == 0 ? "101" : "110");
      static const char* kSteps[] = {"100", "110", "011", "001"};  // 4, 6, -4, -6
      b_.code(kSteps[rnd(0, 3)]);
      b_.code("10");
      return;
    }
    if (intra) b_.code(cc == 0 ? "100" : "00");  // DC differential 0
    const int n = rnd(0, 3);
    bool first = true;
    for (int i = 0; i < n || (!intra && first); ++i) {
      b_.code("000001");  // escape: run and level
      b_.put(static_cast<uint32_t>(rnd(0, 12)), 6);
      int level = rnd(1, 12);
      if (saturating && rnd(0, 15) == 0) {
        level = rnd(1800, 2047);
        ++saturated;
      }
      if (rnd(0, 1)) level = -level;
      b_.put(static_cast<uint32_t>(level) & 0xFFF, 12);
      first = false;
    }
    b_.code("10");  // end of block
  }

  // Writes the vectors of direction d; false when no vector keeps inside (nothing written then).
  bool Vectors(int d, int motion, int mbx, int mby) {
    const bool frame = p_.structure == 3;
    const int fh = h_ / 2;
    int vx, vy;
    if (frame && motion == 2) {
      if (!Pick(pmv_[0][d][0], pmv_[0][d][1], mbx * 16, mby * 16, 16, 16, w_, h_, vx, vy)) return false;
      Delta(vx - pmv_[0][d][0]);
      Delta(vy - pmv_[0][d][1]);
      pmv_[0][d][0] = pmv_[1][d][0] = vx;
      pmv_[0][d][1] = pmv_[1][d][1] = vy;
      return true;
    }
    if (motion == 3) {
      // Dual prime: the derived opposite-parity vectors must stay inside as well.
      const int py = frame ? pmv_[0][d][1] >> 1 : pmv_[0][d][1];
      const int y0 = frame ? mby * 8 : mby * 16, bh = frame ? 8 : 16;
      for (int tries = 0; tries < 50; ++tries) {
        if (!Pick(pmv_[0][d][0], py, mbx * 16, y0, 16, bh, w_, fh, vx, vy)) return false;
        const int dmx = rnd(-1, 1), dmy = rnd(-1, 1);
        auto scaled = [](int v, int m) { return (v * m + (v > 0)) >> 1; };
        bool ok = true;
        for (int m : frame ? std::vector<int>{1, 3} : std::vector<int>{1}) {
          const int e = frame ? (m == (p_.top_field_first ? 1 : 3) ? -1 : 1) : (p_.structure == 1 ? -1 : 1);
          ok = ok && Inside(mbx * 16, y0, 16, bh, scaled(vx, m) + dmx, scaled(vy, m) + dmy + e, w_, fh);
        }
        if (!ok) continue;
        Delta(vx - pmv_[0][d][0]);
        Dmv(dmx);
        Delta(vy - py);
        Dmv(dmy);
        pmv_[0][d][0] = pmv_[1][d][0] = vx;
        pmv_[0][d][1] = pmv_[1][d][1] = frame ? vy * 2 : vy;
        ++dual_prime;
        return true;
      }
      return false;
    }
    // Field vectors: two in frames (one per field) and for 16x8, one for field prediction in fields.
    const int n = frame || motion == 2 ? 2 : 1;
    int sel[2], v[2][2];
    for (int k = 0; k < n; ++k) {
      const int py = frame ? pmv_[k][d][1] >> 1 : pmv_[k][d][1];
      const int y0 = frame ? mby * 8 : mby * 16 + (n == 2 ? 8 * k : 0), bh = frame || n == 2 ? 8 : 16;
      if (!Pick(pmv_[k][d][0], py, mbx * 16, y0, 16, bh, w_, fh, v[k][0], v[k][1])) return false;
    }
    for (int k = 0; k < n; ++k) {
      Select(sel[k]);
      const int py = frame ? pmv_[k][d][1] >> 1 : pmv_[k][d][1];
      Delta(v[k][0] - pmv_[k][d][0]);
      Delta(v[k][1] - py);
      pmv_[k][d][0] = v[k][0];
      pmv_[k][d][1] = frame ? v[k][1] * 2 : v[k][1];
    }
    if (n == 1) {
      pmv_[1][d][0] = v[0][0];
      pmv_[1][d][1] = v[0][1];
    }
    (frame ? field_mc : n == 2 ? sixteen_by_eight : field_mc)++;
    return true;
  }

  void Macroblock(int mbx, int mby, const char* increment = "1") {
    b_.code(increment);
    const bool frame = p_.structure == 3;
    // Motion first decided, so that a macroblock whose vectors cannot stay inside is intra.
    int dirs = p_.type == 2 ? 1 : rnd(1, 3);
    int motion = 2;
    if (!(frame && p_.frame_pred_frame_dct)) motion = rnd(1, p_.type == 2 && !p_.first_frame_second_field ? 3 : 2);
    bool intra = p_.type == 1 || rnd(0, 5) == 0;
    if (!intra) {
      // Try the vectors on a copy of the writer; fall back to intra if they cannot stay inside.
      StreamWriter trial = *this;
      trial.b_ = BitWriter();
      bool ok = true;
      for (int d = 0; d < 2 && ok; ++d)
        if (dirs & (1 << d)) ok = trial.Vectors(d, motion, mbx, mby);
      if (!ok) intra = true;
    }
    if (intra) {
      b_.code(p_.type == 1 ? "1" : "00011");
      if (frame && !p_.frame_pred_frame_dct) b_.put(static_cast<uint32_t>(rnd(0, 1)), 1);
      if (p_.concealment) {
        int sel;
        if (!frame) Select(sel);
        // A concealment vector is a predictor only; zero keeps it valid.
        Delta(-pmv_[0][0][0]);
        Delta(-pmv_[0][0][1]);
        pmv_[0][0][0] = pmv_[1][0][0] = pmv_[0][0][1] = pmv_[1][0][1] = 0;
        b_.put(1, 1);
      } else {
        ResetPmv();
      }
      for (int i = 0; i < 6; ++i) Block(true, i < 4 ? 0 : 1);
      return;
    }
    const bool coded = !residual_free;
    if (p_.type == 2)
      b_.code(coded ? "1" : "001");  // forward, coded or not
    else if (coded)
      b_.code(dirs == 1 ? "0011" : dirs == 2 ? "011" : "11");
    else
      b_.code(dirs == 1 ? "0010" : dirs == 2 ? "010" : "10");
    if (!(frame && p_.frame_pred_frame_dct)) b_.put(static_cast<uint32_t>(motion), 2);
    if (coded && frame && !p_.frame_pred_frame_dct) b_.put(static_cast<uint32_t>(rnd(0, 1)), 1);  // dct_type
    // The same random choices as the trial: replay them from a saved generator.
    for (int d = 0; d < 2; ++d)
      if (dirs & (1 << d)) Vectors(d, motion, mbx, mby);
    if (!coded) return;
    b_.code("001100");  // coded_block_pattern 63
    for (int i = 0; i < 6; ++i) Block(false, 0);
  }

  BitWriter b_;
  int w_, h_;
  std::mt19937 rng_;
  WriterPicture p_{};
  int temporal_ = 0;
  int pmv_[2][2][2] = {};
};

}  // namespace vantra::testing
