/*
 * Splits ETI frames into their FIC and sub-channel streams, builds such frames, and adds or
 * removes the outer coding of 188-byte transport packets. Both frame directions share one CRC and
 * the same header layout. The outer encoder appends 16 Reed-Solomon bytes to a packet and sends
 * the 204 through delay lines; the decoder finds the block boundary, runs the complementary
 * delays, then corrects and strips the parity. The delay lines keep bytes between calls, so blocks
 * must pass in stream order, while the Reed-Solomon routines share only constant field tables.
 */
#include "hw/eti.h"

#include <cstring>

namespace hw {

// Polynomial 0x1021, high bit first, starting from all ones and inverted at the end. Empty input
// therefore gives 0x0000, which is what a frame with an empty body must carry.
uint16_t DabCrc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint16_t(p[i] << 8);
    for (int b = 0; b < 8; ++b) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return uint16_t(~crc);
}

namespace {

constexpr uint32_t kSyncEven = 0x073AB6, kSyncOdd = 0xF8C549;

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

size_t FicBytes(uint8_t mode) { return mode == 3 ? 128 : 96; }

}  // namespace

// With duplicate ids the first entry wins. The pointer goes into `subchannels`, so it dies when
// that vector changes.
const EtiSubchannel* EtiFrame::find(uint8_t id) const {
  for (const auto& s : subchannels)
    if (s.id == id) return &s;
  return nullptr;
}

namespace {

// Appends to `out.subchannels` and may stop half-way, so the caller clears `out` before the call
// and again on failure.
EtiError ReadFrame(const uint8_t* p, size_t n, EtiFrame& out) {
  if (n < 12) return EtiError::Short;
  uint32_t sync = uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  if (sync != kSyncEven && sync != kSyncOdd) return EtiError::Sync;
  out.errorLevel = p[0];
  out.count = p[4];
  bool ficf = (p[5] & 0x80) != 0;
  size_t nst = p[5] & 0x7F;
  out.phase = uint8_t(p[6] >> 5);
  out.mode = uint8_t((p[6] >> 3) & 3);
  size_t fl = size_t(p[6] & 7) << 8 | p[7];
  size_t header = 8 + 4 * nst + 4;  // SYNC, FC, STC, EOH
  if (header > n) return EtiError::Short;
  // The CRC covers FC, STC and the first two EOH bytes. With one stream the header is 16 bytes:
  // bytes 4 to 13 are summed and 14 to 15 hold the result.
  if (Be16(p + header - 2) != DabCrc16(p + 4, header - 6)) return EtiError::HeaderCrc;
  size_t fic = ficf ? FicBytes(out.mode) : 0;
  size_t mst = fic;
  for (size_t i = 0; i < nst; ++i) {
    const uint8_t* s = p + 8 + 4 * i;
    EtiSubchannel sc;
    sc.id = uint8_t(s[0] >> 2);
    sc.startAddress = uint16_t((s[0] & 3) << 8 | s[1]);
    sc.protection = uint8_t(s[2] >> 2);
    // The 10-bit length counts 8-byte units, so a field of 48 means 384 bytes.
    sc.size = (size_t(s[2] & 3) << 8 | s[3]) * 8;
    out.subchannels.push_back(sc);
    mst += sc.size;
  }
  // FL counts the words of STC, EOH and MST; EOF and TIST follow the body.
  if (fl != nst + 1 + mst / 4) return EtiError::Length;
  // The 8 bytes are the body's CRC, two reserved bytes and the four-byte time stamp.
  if (header + mst + 8 > n) return EtiError::Short;
  const uint8_t* body = p + header;
  if (Be16(body + mst) != DabCrc16(body, mst)) return EtiError::BodyCrc;
  out.fic = fic ? body : nullptr;
  out.ficSize = fic;
  size_t at = fic;
  for (auto& sc : out.subchannels) {
    // Streams lie back to back in header order after the FIC. These pointers refer to the caller's
    // buffer, which must outlive the frame's use.
    sc.data = body + at;
    at += sc.size;
  }
  return EtiError::None;
}

}  // namespace

EtiError ReadEtiFrame(const uint8_t* p, size_t n, EtiFrame& out) {
  out = EtiFrame{};
  EtiError e = ReadFrame(p, n, out);
  if (e != EtiError::None) out = EtiFrame{};  // nothing half-read is handed on
  return e;
}

// Returns an empty vector when an argument does not fit its field or the whole does not fit the
// frame. Only a 96-byte FIC or none is taken, as the header written below fixes the mode at 1.
EtiBytes BuildEtiFrame(uint32_t n, const uint8_t* fic, size_t ficSize, const std::vector<EtiStreamIn>& streams) {
  if ((ficSize != 0 && ficSize != 96) || (ficSize && !fic) || streams.size() > 64) return {};
  size_t mst = ficSize;
  for (const auto& s : streams) {
    if (s.size % 8 || s.size / 8 > 1023 || s.id > 63 || s.startAddress > 1023 || (s.size && !s.data)) return {};
    mst += s.size;
  }
  size_t header = 8 + 4 * streams.size() + 4;
  if (header + mst + 8 > kEtiFrameBytes) return {};
  EtiBytes f(kEtiFrameBytes, 0x55);
  uint32_t sync = n % 2 ? kSyncOdd : kSyncEven;
  f[0] = 0xFF;
  f[1] = uint8_t(sync >> 16);
  f[2] = uint8_t(sync >> 8);
  f[3] = uint8_t(sync);
  // Counted in 4-byte words: a 96-byte FIC and one 384-byte stream give 1 + 1 + 480 / 4 = 122.
  size_t fl = streams.size() + 1 + mst / 4;
  f[4] = uint8_t(n % 250);
  f[5] = uint8_t((ficSize ? 0x80 : 0) | streams.size());
  // The phase comes from `n` itself, not from the wrapped count: frame 250 has count 0 but phase
  // 2.
  f[6] = uint8_t((n % 8) << 5 | 1 << 3 | (fl >> 8 & 7));
  f[7] = uint8_t(fl);
  for (size_t i = 0; i < streams.size(); ++i) {
    const auto& s = streams[i];
    uint8_t* c = f.data() + 8 + 4 * i;
    size_t stl = s.size / 8;
    c[0] = uint8_t(s.id << 2 | (s.startAddress >> 8 & 3));
    c[1] = uint8_t(s.startAddress);
    c[2] = uint8_t((s.protection & 0x3F) << 2 | (stl >> 8 & 3));
    c[3] = uint8_t(stl);
  }
  uint8_t* eoh = f.data() + header - 4;
  eoh[0] = eoh[1] = 0;  // MNSC
  // Runs only once FC, STC and MNSC are written, since it covers them all.
  uint16_t crc = DabCrc16(f.data() + 4, header - 6);
  eoh[2] = uint8_t(crc >> 8);
  eoh[3] = uint8_t(crc);
  uint8_t* body = f.data() + header;
  if (ficSize) std::memcpy(body, fic, ficSize);
  size_t at = ficSize;
  for (const auto& s : streams) {
    if (s.size) std::memcpy(body + at, s.data, s.size);
    at += s.size;
  }
  crc = DabCrc16(body, mst);
  body[mst] = uint8_t(crc >> 8);
  body[mst + 1] = uint8_t(crc);
  body[mst + 2] = body[mst + 3] = 0xFF;                          // RFU
  body[mst + 4] = body[mst + 5] = body[mst + 6] = body[mst + 7] = 0xFF;  // no time stamp
  return f;
}

// ---- RS(204,188) -------------------------------------------------------------------------------

namespace {

// Arithmetic in GF(256) through logarithms. `exp` repeats after 255 entries so that the index sums
// in `mul` (up to 508) and `div` (up to 509) need no modulo. The divisor must not be zero: log[0]
// is just a filler.
struct Gf {
  uint8_t exp[512];
  uint8_t log[256];
  uint8_t gen[17];  // generator, gen[16] = 1 the leading coefficient, gen[0] the constant
  Gf() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = uint8_t(x);
      log[x] = uint8_t(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
    log[0] = 0;
    // g(x) = (x - a^0)(x - a^1)...(x - a^15)
    std::memset(gen, 0, sizeof gen);
    gen[0] = 1;
    for (int r = 0; r < 16; ++r) {
      // Multiplies the polynomial by (x - a^r) in place. `k` runs downwards because each step
      // needs the old value of the coefficient below it.
      for (int k = r + 1; k > 0; --k) gen[k] = uint8_t(gen[k - 1] ^ mul(gen[k], exp[r]));
      gen[0] = mul(gen[0], exp[r]);
    }
  }
  uint8_t mul(uint8_t a, uint8_t b) const { return a && b ? exp[log[a] + log[b]] : 0; }
  uint8_t div(uint8_t a, uint8_t b) const { return a ? exp[log[a] + 255 - log[b]] : 0; }
};

const Gf& Field() {
  static const Gf gf;
  return gf;
}

}  // namespace

void Rs204::Encode(const uint8_t* data, uint8_t* par) {
  const Gf& gf = Field();
  std::memset(par, 0, 16);
  // par[0] holds the remainder's x^15 coefficient.
  for (size_t i = 0; i < 188; ++i) {
    uint8_t fb = data[i] ^ par[0];
    // A shift register doing polynomial division; `j` rises so that par[j + 1] is read before it
    // is overwritten.
    for (int j = 0; j < 15; ++j) par[j] = uint8_t(par[j + 1] ^ gf.mul(fb, gf.gen[15 - j]));
    par[15] = gf.mul(fb, gf.gen[0]);
  }
}

// Returns the number of bytes corrected, 0 to 8, or -1 when the block cannot be corrected. The
// packet is changed only after every check has passed, so a failure leaves it as it came.
int Rs204::Decode(uint8_t* pkt) {
  const Gf& gf = Field();
  // Byte k is the coefficient of x^(203 - k).
  uint8_t s[16];
  bool clean = true;
  for (int i = 0; i < 16; ++i) {
    uint8_t a = gf.exp[i], v = 0;
    // Horner's rule: the packet's polynomial evaluated at a^i, which is zero for each i in a valid
    // codeword.
    for (int k = 0; k < 204; ++k) v = uint8_t(gf.mul(v, a) ^ pkt[k]);
    s[i] = v;
    clean &= v == 0;
  }
  if (clean) return 0;
  // Berlekamp-Massey: the error locator.
  uint8_t c[17] = {1}, b[17] = {1}, t[17];
  int l = 0, m = 1;
  uint8_t bd = 1;
  for (int n = 0; n < 16; ++n) {
    uint8_t d = s[n];
    for (int i = 1; i <= l; ++i) d ^= gf.mul(c[i], s[n - i]);
    if (d == 0) {
      ++m;
      continue;
    }
    uint8_t coef = gf.div(d, bd);
    // `b` needs the locator as it was before this update, so it is saved first.
    std::memcpy(t, c, sizeof c);
    for (int i = 0; i + m <= 16; ++i) c[i + m] ^= gf.mul(coef, b[i]);
    if (2 * l <= n) {
      l = n + 1 - l;
      std::memcpy(b, t, sizeof b);
      bd = d;
      m = 1;
    } else {
      ++m;
    }
  }
  // Sixteen syndromes determine at most eight errors, which is also the room in `pos` and `val`.
  if (l > 8) return -1;
  // Error evaluator: S(x) L(x) mod x^16.
  uint8_t om[16] = {};
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j <= l && j <= i; ++j) om[i] ^= gf.mul(s[i - j], c[j]);
  // Chien search over the packet's degrees 0..203, Forney for each root.
  int pos[8], found = 0;
  uint8_t val[8];
  for (int deg = 0; deg < 204; ++deg) {
    uint8_t xinv = gf.exp[(255 - deg) % 255];  // X^-1, X = a^deg
    uint8_t v = 0, xp = 1;
    for (int i = 0; i <= l; ++i) {
      v ^= gf.mul(c[i], xp);
      xp = gf.mul(xp, xinv);
    }
    if (v) continue;
    if (found == l) return -1;
    uint8_t o = 0, dl = 0;
    xp = 1;
    for (int i = 0; i < 16; ++i) {
      o ^= gf.mul(om[i], xp);
      if (i & 1) dl ^= gf.mul(c[i], gf.div(xp, xinv));  // odd terms: L'(x) = sum L_i x^(i-1)
      xp = gf.mul(xp, xinv);
    }
    if (!dl) return -1;
    // e = X^(1 - b) O(X^-1) / L'(X^-1) with first root b = 0.
    pos[found] = 203 - deg;
    val[found] = gf.mul(gf.exp[deg], gf.div(o, dl));
    ++found;
  }
  // Fewer roots than the locator's length means that some lie outside the 204 bytes or do not
  // exist, so the correction would be false.
  if (found != l) return -1;
  for (int i = 0; i < found; ++i) pkt[pos[i]] ^= val[i];
  return found;
}

// ---- interleaver -------------------------------------------------------------------------------

namespace {

constexpr size_t kBranches = 12, kStep = 17, kCoded = 204;

// One block through the commutator: byte k enters delay line k mod 12 and the byte that line
// held comes out (an empty line passes the byte straight on).
void Commute(std::array<std::vector<uint8_t>, 12>& lines, std::array<size_t, 12>& pos, const uint8_t* in,
             uint8_t* out) {
  for (size_t k = 0; k < kCoded; ++k) {
    size_t j = k % kBranches;
    auto& line = lines[j];
    if (line.empty()) {
      out[k] = in[k];
      continue;
    }
    out[k] = line[pos[j]];
    line[pos[j]] = in[k];
    pos[j] = (pos[j] + 1) % line.size();
  }
}

}  // namespace

OuterEncoder::OuterEncoder() {
  for (size_t j = 0; j < kBranches; ++j) lines_[j].assign(j * kStep, 0);
}

void OuterEncoder::Packet(const uint8_t* ts, uint8_t* out) {
  uint8_t coded[kCoded];
  std::memcpy(coded, ts, 188);
  Rs204::Encode(ts, coded + 188);
  Commute(lines_, pos_, coded, out);
}

OuterDecoder::OuterDecoder() { Reset(); }

void OuterDecoder::Reset() {
  // The mirror of the encoder's lengths: j blocks there and 11 - j here make 11 for every byte,
  // which restores the order.
  for (size_t j = 0; j < kBranches; ++j) lines_[j].assign((kBranches - 1 - j) * kStep, 0);
  pos_.fill(0);
  locked_ = false;
  // The first 11 blocks out still contain the lines' initial zeros and are discarded. The
  // statistics and the buffered input survive a reset.
  fill_ = int(kBranches - 1);
  misses_ = 0;
}

void OuterDecoder::Block(const uint8_t* in, EtiBytes& out) {
  uint8_t coded[kCoded];
  Commute(lines_, pos_, in, coded);
  if (fill_ > 0) {
    --fill_;
    return;
  }
  int r = Rs204::Decode(coded);
  // The sync byte is checked after correction as well, because a block of zeros is a valid
  // codeword.
  if (r < 0 || coded[0] != 0x47) {
    ++dropped_;
    return;
  }
  corrected_ += uint64_t(r);
  out.insert(out.end(), coded, coded + 188);
}

// Takes chunks of any size; what does not complete a block or a search waits in `hunt_` for the
// next call.
void OuterDecoder::Feed(const uint8_t* p, size_t n, EtiBytes& out) {
  hunt_.insert(hunt_.end(), p, p + n);
  size_t at = 0;
  for (;;) {
    if (!locked_) {
      // Three sync bytes a block apart mark the boundary.
      size_t i = at;
      for (; i + 2 * kCoded < hunt_.size(); ++i)
        if (hunt_[i] == 0x47 && hunt_[i + kCoded] == 0x47 && hunt_[i + 2 * kCoded] == 0x47) break;
      if (i + 2 * kCoded >= hunt_.size()) {
        // Keeps the last 408 bytes, whose starts could not yet be tested: of 1000 bytes without a
        // match, 592 go.
        at = i;
        break;
      }
      at = i;
      locked_ = true;
      misses_ = 0;
    }
    if (hunt_.size() - at < kCoded) break;
    // Up to two bad sync bytes in a row are tolerated and their blocks still decoded, since
    // correction may repair them and the delay lines must keep step. The third drops the lock and
    // the search resumes one byte on.
    if (hunt_[at] != 0x47 && ++misses_ >= 3) {
      ++sync_losses_;
      Reset();
      at += 1;
      continue;
    }
    if (hunt_[at] == 0x47) misses_ = 0;
    Block(hunt_.data() + at, out);
    at += kCoded;
  }
  hunt_.erase(hunt_.begin(), hunt_.begin() + long(at));
}

}  // namespace hw
