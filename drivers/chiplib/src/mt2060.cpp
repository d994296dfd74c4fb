/*
 * Tunes a double-conversion receiver over I2C and joins it to a DVB-T demodulator. ChangeFreq
 * turns an input frequency into two oscillator settings: ResetZones marks first-IF ranges to stay
 * out of, ChooseFirstIf picks a value outside them, and AvoidSpurs adds zones and picks again
 * until SpurInBand finds nothing or it gives up. The result is packed into registers and checked
 * for lock. regs_ mirrors the chip and is the base for partial updates, so Open, which fills it
 * through ReInit, must succeed before tuning.
 */
#include "chiplib/mt2060.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

namespace chiplib {
namespace {

constexpr uint32_t kLo1Edges[10] = {95000000,  180000000, 260000000, 335000000, 425000000,
                                    490000000, 570000000, 645000000, 730000000, 810000000};
constexpr uint8_t kDefaults[17] = {0x3F, 0x74, 0x80, 0x08, 0x93, 0x88, 0x80, 0x60, 0x20,
                                   0x1E, 0x31, 0xFF, 0x80, 0xFF, 0x00, 0x2C, 0x42};

// Rounds toward negative infinity where plain division truncates, so floor_div(-7, 2) is -4, not
// -3. Zone edges below the wanted IF need this.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

}  // namespace

uint32_t Mt2060Tuner::WriteRegs(uint8_t reg, const uint8_t* b, uint32_t n) {
  return i2c_ && i2c_->WriteRegisters(uint8_t(bus_address_), reg, b, n) ? 0 : kMtCommError;
}

uint32_t Mt2060Tuner::ReadRegs(uint8_t reg, uint8_t* b, uint32_t n) {
  return i2c_ && i2c_->ReadRegisters(uint8_t(bus_address_), reg, b, n, false) ? 0 : kMtCommError;
}

uint32_t Mt2060Tuner::Open(uint32_t bus_address, uint32_t user_data) {
  algorithm_ = 1;
  handle_ = this;
  user_data_ = user_data;
  bus_address_ = bus_address;
  // ReInit already uses bus_address_, hence the assignments first. If it fails, Close clears
  // handle_ again.
  uint32_t st = ReInit();
  if (!MtOk(st)) Close();
  return st;
}

void Mt2060Tuner::Close() {
  handle_ = nullptr;
  bus_address_ = 0xFFFFFFFF;
  user_data_ = 0;
}

uint32_t Mt2060Tuner::ReInit() {
  uint32_t st = ReadRegs(0, &regs_[0], 1);
  if (MtOk(st) && regs_[0] != 0x63) st |= kMtBadPart;
  if (MtOk(st)) {
    version_ = 10103;
    part_rev_ = regs_[0];
    f_ref_ = 16000000;
    f_in_ = 651000000;
    lo1_ = 1871000000;
    if1_center_ = if1_request_ = 1220000000;
    if1_bw_ = 22000000;
    lo2_ = 1176250000;
    f_out_ = 43750000;
    f_out_bw_ = 6750000;
    lo1_step_ = 250000;
    lo2_step_ = 50000;
    lo1_avoid_ = 2999999;
    lo2_avoid_ = 99999;
    zif_bw_ = 3000000;
    min_lo_sep_ = 1000000;
    max_h1_ = max_h2_ = 5;
    if1_actual_ = 1220000000;
    st |= WriteRegs(1, kDefaults, 17);
  }
  // Fills the mirror with registers 0 to 13. SetOutputMode, ChangeFreq and CenterLo1 change single
  // bits in these copies, so stale ones would overwrite the neighbouring bits.
  if (MtOk(st)) st |= ReadRegs(0, regs_, 14);
  // Polls bit 6 of register 8. The 27th pass gives up, so there are at most 26 delays, about 520
  // ms.
  for (int reads = 0; MtOk(st) && !(regs_[8] & 0x40);) {
    if (++reads == 27) {
      st |= kMtNotReady;
      break;
    }
    ks::delay_ms(20);
    st |= ReadRegs(8, &regs_[8], 1);
  }
  return st;
}

uint32_t Mt2060Tuner::SetParam(uint32_t code, uint32_t v) {
  switch (code) {
    case 3:
      // A new reference also replaces both avoid limits and the LO1 step, so codes 7, 8 and 16
      // must follow code 3. 16000000 gives 2999999, 99999 and 250000, the same as ReInit.
      f_ref_ = v;
      lo1_avoid_ = v * 3 / 16 - 1;
      lo2_avoid_ = v / 160 - 1;
      lo1_step_ = v / 64;
      break;
    case 4: case 15: lo2_step_ = v; break;
    case 5: f_in_ = v; break;
    case 7: lo1_step_ = v; break;
    case 8: lo1_avoid_ = v; break;
    case 10: if1_request_ = v; break;
    case 11: if1_center_ = v; break;
    case 12: if1_bw_ = v; break;
    case 13: zif_bw_ = v; break;
    case 16: lo2_avoid_ = v; break;
    case 17: f_out_ = v; break;
    case 18: f_out_bw_ = v; break;
    case 19: min_lo_sep_ = v; break;
    case 21: max_h1_ = v; break;
    case 22: max_h2_ = v; break;
    default: return kMtInvalidParam;
  }
  return 0;
}

uint32_t Mt2060Tuner::SetOutputMode(uint32_t mode) {
  if (mode != 0 && mode != 1 && mode != 3) return kMtInvalidParam;
  regs_[11] = uint8_t((regs_[11] & 0xFC) | mode);
  return WriteRegs(11, &regs_[11], 1);
}

uint32_t Mt2060Tuner::RoundToStep(uint32_t f, uint32_t step, uint32_t f_ref) {
  // Whole reference multiples are split off and only the rest is rounded. With a step of 250000
  // and a reference of 16000000, 1871130000 leaves 15130000, which rounds to 61 steps and gives
  // 1871250000.
  return f_ref * (f / f_ref) + step * (((f % f_ref) + step / 2) / step);
}

void Mt2060Tuner::ResetZones() {
  zone_count_ = 0;
  used_ = free_ = nullptr;
  uint32_t half = if1_bw_ / 2;
  // Each e is a first IF that puts LO1 exactly on a reference multiple. Both sides are closed
  // while e itself stays open. With the ReInit values, 1221000000 yields 1218000001 to 1220999999
  // and 1221000001 to 1223999999; 1205000000 lies too low for AddZone to keep.
  for (uint32_t e = f_ref_ * ((f_in_ + if1_center_ - half) / f_ref_) - f_in_; e < if1_center_ + half + lo1_avoid_;
       e += f_ref_) {
    AddZone(e - lo1_avoid_, e - 1);
    AddZone(e + 1, e + lo1_avoid_);
  }
  for (uint32_t h = f_out_ + f_ref_ * ((if1_center_ - f_out_ - half) / f_ref_); h < half + if1_center_ + lo2_avoid_;
       h += f_ref_) {
    AddZone(h - lo2_avoid_, h - 1);
    AddZone(h + 1, h + lo2_avoid_);
  }
}

// Keeps used_ sorted and free of overlaps, which ChooseFirstIf relies on. Ranges wholly outside
// the IF filter band are dropped. Nodes come from free_ first, then from the fixed zones_ array.
void Mt2060Tuner::AddZone(uint32_t low, uint32_t high) {
  uint32_t half = if1_bw_ / 2;
  if (!(low < if1_center_ + half && high > if1_center_ - half)) return;
  Zone** pp = &used_;
  while (*pp && (*pp)->high < low) pp = &(*pp)->next;
  Zone* cur;
  if (!*pp || (*pp)->low >= high) {
    Zone* z = free_;
    if (z)
      free_ = z->next;
    else if (zone_count_ < 48)
      z = &zones_[zone_count_++];
    else
      return;  // storage full: recorded nothing
    *z = Zone{low, high, *pp};
    *pp = z;
    cur = z;
  } else {
    cur = *pp;
    cur->low = std::min(cur->low, low);
    cur->high = std::max(cur->high, high);
  }
  // A widened zone may now reach its successors; swallowed ones go to free_.
  while (cur->next && cur->next->low < cur->high) {
    Zone* n = cur->next;
    cur->high = std::max(cur->high, n->high);
    cur->next = n->next;
    n->next = free_;
    free_ = n;
  }
}

uint32_t Mt2060Tuner::ChooseFirstIf() {
  if (!used_) return if1_request_;
  int64_t j = std::max(lo1_step_, lo2_step_);
  int64_t req = if1_request_, c = if1_center_;
  // Moves the request by whole steps to the grid point nearest the filter centre: 1219400000 with
  // a centre of 1220000000 and j of 250000 becomes 1219900000.
  int64_t desired = req < c + j / 2 ? req + j * ((c + j / 2 - req) / j) : req - j * ((j / 2 + req - c) / j);
  struct Entry {
    int64_t lo, hi;
  };
  Entry entries[48];
  int count = 0;
  bool contains = false;
  for (Zone* z = used_; z; z = z->next) {
    // Edges become step counts relative to desired, rounded outward so they do not land inside the
    // zone.
    int64_t lo = floor_div(int64_t(z->low) - desired, j), hi = ceil_div(int64_t(z->high) - desired, j);
    if (count && entries[count - 1].hi > lo)
      entries[count - 1].hi = hi;
    else if (count < 48)
      entries[count++] = Entry{lo, hi};
    if (z->low < req && req < z->high) contains = true;
  }
  bool straddle = false;
  for (int i = 0; i < count; ++i)
    if (entries[i].lo < 0 && 0 < entries[i].hi) straddle = true;
  if (!contains) return if1_request_;
  if (!straddle) return uint32_t(desired);
  int64_t best = entries[count - 1].hi;
  // Going down from the highest zone, edge distances from zero shrink and then grow, so the first
  // increase ends the search. A single zone from -3 to 2 gives 2; a tie such as -2 to 2 goes to
  // the lower edge.
  for (int i = count - 1; i >= 0; --i) {
    if (std::llabs(entries[i].hi) > std::llabs(best)) break;
    best = entries[i].hi;
    if (std::llabs(entries[i].lo) > std::llabs(best)) break;
    best = entries[i].lo;
  }
  return uint32_t(desired + j * best);
}

// Looks for n and m that put n * LO1 - m * LO2 in the output band, near zero, or in the band's
// mirror image below zero. Differing quotients for two band edges mean that some m fits between
// them. On a hit, fm and fp receive how far both oscillators must move down or up to push the
// product out.
int Mt2060Tuner::SpurInBand(int64_t* fm, int64_t* fp) {
  const int64_t lo1 = lo1_, lo2 = lo2_;
  const int64_t upper = int64_t(f_out_) + f_out_bw_ / 2, lower = upper - f_out_bw_, z = zif_bw_ / 2;
  if (!max_h1_ || lo1 <= lo2) return 0;
  const int64_t floor_scale = lo1 / (0x7FFFFFFF / max_h1_) + 1;
  const int64_t g = std::gcd(lo1, lo2);
  const int64_t su = std::max(std::gcd(g, upper), floor_scale), sl = std::max(std::gcd(g, lower), floor_scale),
                sz = std::max(std::gcd(g, z), floor_scale);
  // Starts at the lowest n where n * LO1 plus the upper edge reaches (n + 1) * LO2. The ReInit
  // values give 1129125000 / 694750000, rounded up to 2.
  for (int64_t n = ceil_div(lo2 - upper, lo1 - lo2); n <= int64_t(max_h1_); ++n) {
    int64_t m_low = (n * (lo1 / su) - upper / su) / (lo2 / su);
    if (m_low >= int64_t(max_h1_)) return 0;
    int64_t m_high = (n * (lo1 / su) + upper / su) / (lo2 / su);
    if (m_low == m_high) continue;
    int64_t mc = (n * (lo1 / sl) - lower / sl) / (lo2 / sl);
    if (mc != m_low) {
      // Recombines quotients and remainders into the exact n * LO1 - mc * LO2. Moving both
      // oscillators by x changes it by (n - mc) * x, hence the divisor below; the added 1 covers
      // truncation.
      int64_t p = sl * (n * (lo1 / sl) - mc * (lo2 / sl)) + n * (lo1 % sl) - mc * (lo2 % sl);
      *fp = (p - lower) / (mc - n) + 1;
      *fm = (upper - p) / (mc - n) + 1;
      return 1;
    }
    int64_t me = (n * (lo1 / sz) + z / sz) / (lo2 / sz), mf = (n * (lo1 / sz) - z / sz) / (lo2 / sz);
    if (me != mf) {
      int64_t p = sz * (n * (lo1 / sz) - me * (lo2 / sz)) + n * (lo1 % sz) - me * (lo2 % sz);
      *fp = (p + z) / (me - n) + 1;
      *fm = (z - p) / (me - n) + 1;
      return 1;
    }
    int64_t mb = (n * (lo1 / sl) + lower / sl) / (lo2 / sl);
    if (mb != m_high) {
      int64_t p = sl * (n * (lo1 / sl) - m_high * (lo2 / sl)) + n * (lo1 % sl) - m_high * (lo2 % sl);
      *fp = (upper + p) / (m_high - n) + 1;
      *fm = -(lower + p) / (m_high - n) + 1;
      return 1;
    }
  }
  return 0;
}

uint32_t Mt2060Tuner::AvoidSpurs() {
  spur_avoided_ = 0;
  spurs_found_ = 0;
  if (!max_h1_) return 0;
  int64_t fm = 0, fp = 0;
  spur_present_ = SpurInBand(&fm, &fp);
  if (!spur_present_) return 0;
  uint32_t keep1 = lo1_, keep2 = lo2_;
  int64_t d = int64_t(lo1_) - f_in_;
  // Bounded: every pass adds a zone, and the pass count is only reported modulo 32.
  while (spur_present_ && spurs_found_ < 32) {
    ++spurs_found_;
    AddZone(uint32_t(d - fm), uint32_t(d + fp));
    int64_t g = ChooseFirstIf();
    // Both oscillators move equally, so their difference and the output frequency stay the same.
    lo1_ = uint32_t(int64_t(lo1_) + g - d);
    lo2_ = uint32_t(int64_t(lo2_) + g - d);
    // Gives up once the channel no longer fits the IF filter. spur_present_ is still set here, so
    // the starting pair is restored below.
    if (int64_t(if1_bw_) < int64_t(f_out_bw_) + 2 * std::llabs(int64_t(if1_center_) - g)) break;
    spur_present_ = SpurInBand(&fm, &fp);
    d = g;
  }
  if (spur_present_) {
    lo1_ = keep1;
    lo2_ = keep2;
    return kMtSpurPresent | ((spurs_found_ & 0x1F) << 16);
  }
  spur_avoided_ = 1;
  return (spurs_found_ & 0x1F) << 16;
}

uint32_t Mt2060Tuner::ChangeFreq(uint32_t f_in, uint32_t f_if1, uint32_t f_out, uint32_t f_out_bw) {
  uint32_t st = 0;
  if (f_in < 48000000 || f_in > 860000000) st |= kMtFinRange;
  if (f_out < 30000000 || f_out > 60000000) st |= kMtFoutRange;
  uint32_t old1 = lo1_, old2 = lo2_;
  uint32_t band = 1;
  // Lower inputs get higher band numbers: 651000000 first fits at index 8 and gives 3. Above
  // 810000000 the band stays 1.
  for (int i = 0; i < 10; ++i)
    if (kLo1Edges[i] >= f_in) {
      band = uint32_t(11 - i);
      break;
    }
  f_in_ = f_in;
  f_out_ = f_out;
  f_out_bw_ = f_out_bw;
  if1_request_ = RoundToStep(f_in + f_if1, lo1_step_, f_ref_) - f_in;
  ResetZones();
  uint32_t half = if1_bw_ / 2;
  // If half the channel width reaches a reference multiple, the point ResetZones left open is
  // closed too. That holds at 640000000 but not at 650000000 with a 6750000 channel.
  if (f_out_bw / 2 >= f_in % f_ref_ || f_out_bw / 2 >= f_ref_ - f_in % f_ref_) {
    for (uint32_t w = f_ref_ * ((f_in + if1_center_ - half) / f_ref_) - f_in; w < half + if1_center_ + lo1_avoid_;
         w += f_ref_)
      AddZone(w - lo1_avoid_, w + lo1_avoid_);
    for (uint32_t c = f_out + f_ref_ * ((if1_center_ - f_out - half) / f_ref_); c < half + if1_center_ + lo2_avoid_;
         c += f_ref_)
      AddZone(c - lo2_avoid_, c + lo2_avoid_);
  }
  uint32_t if1 = ChooseFirstIf();
  lo1_ = RoundToStep(f_in + if1, lo1_step_, f_ref_);
  lo2_ = RoundToStep(lo1_ - f_in - f_out, lo2_step_, f_ref_);
  st |= AvoidSpurs();

  uint64_t fref = f_ref_, s1 = lo1_step_, s2 = lo2_step_;
  uint64_t div1 = lo1_ / fref;
  uint64_t num1 = (((lo1_ % fref) + s1 / 2) / s1 * 64 + (fref / s1) / 2) / (fref / s1);
  lo1_ = uint32_t(fref * div1 + s1 * num1);
  uint64_t f = RoundToStep(lo1_ - f_in - f_out, lo2_step_, f_ref_);
  uint64_t div2 = f / fref;
  uint64_t num2 = (((f % fref) + s2 / 2) / s2 * 8191 + (fref / s2) / 2) / (fref / s2);
  // This s keeps (fref / s) * num2 within 32 bits. lo2_ ends up as what the divider values work
  // out to: 1176500000 becomes 73 references and num2 4351, hence 1176499053.
  uint64_t s = fref / 524287 + 1;
  lo2_ = uint32_t(s * ((fref / s) * num2 / 8191) + fref * div2);

  // An unchanged pair is skipped only while the chip reports both locks; otherwise it is
  // programmed again.
  if (lo1_ == old1 && lo2_ == old2 && ReadRegs(6, &regs_[6], 1) == 0 && (regs_[6] & 0x88) == 0x88) {
    if1_actual_ = lo1_ - f_in;
    return st;
  }
  if (lo1_ < 1088000000 || lo1_ > 2214000000u) st |= kMtLo1Range;
  if (lo2_ < 1041000000 || lo2_ > 1310000000) st |= kMtLo2Range;
  if (MtOk(st) && !(regs_[12] & 0x80)) {
    regs_[12] |= 0x80;
    st |= WriteRegs(12, &regs_[12], 1);
  }
  if (MtOk(st)) {
    // num1 is split between registers 1 and 3, and the 13 bits of num2 between 3, 4 and 5. Band 3,
    // div1 116, num1 61, num2 4351 and div2 73 give 3F 74 1F 0F 93 in hex.
    regs_[1] = uint8_t((num1 >> 2) | (band << 4));
    regs_[2] = uint8_t(div1);
    regs_[3] = uint8_t(((num1 << 4) & 0x3F) | (num2 & 0x0F));
    regs_[4] = uint8_t((num2 >> 4) & 0xFF);
    regs_[5] = uint8_t(((num2 >> 12) & 1) | (div2 << 1));
    st |= WriteRegs(1, &regs_[1], 5);
  }
  if (MtOk(st)) {
    uint32_t lock = WaitForLock();
    // Recentring is tried only when LO1 alone is unlocked. Its old status is masked out because
    // CenterLo1 reports anew.
    if ((lock & 0x80000006) == kMtLo1Unlocked)
      st |= CenterLo1() | (lock & 0x7FFFFFFD);
    else
      st |= lock;
  }
  if (MtOk(st)) if1_actual_ = lo1_ - f_in;
  return st;
}

uint32_t Mt2060Tuner::WaitForLock() {
  for (int i = 0; i < 100; ++i) {
    uint32_t r = ReadRegs(6, &regs_[6], 1);
    if (r) return r;
    if ((regs_[6] & 0x88) == 0x88) return 0;
    ks::delay_ms(2);
  }
  uint32_t st = 0;
  if (!(regs_[6] & 0x80)) st |= kMtLo1Unlocked;
  if (!(regs_[6] & 0x08)) st |= kMtLo2Unlocked;
  return st;
}

// Steps the low six bits of register 13 from 0x1E, down or up as bits 6 and 5 of register 6 ask,
// until bits 4 to 6 are clear or 64 passes are over. Lock is judged from a fresh read afterwards.
uint32_t Mt2060Tuner::CenterLo1() {
  regs_[12] &= 0x7F;
  regs_[13] = uint8_t((regs_[13] & 0xDE) | 0x1E);
  uint32_t st = WriteRegs(12, &regs_[12], 2);
  uint8_t v = 0x1E;
  for (int i = 0; i < 64 && MtOk(st); ++i) {
    ks::delay_ms(2);
    st |= ReadRegs(6, &regs_[6], 1);
    if (!MtOk(st) || (regs_[6] & 0x70) == 0) break;
    if (regs_[6] & 0x40)
      --v;
    else if (regs_[6] & 0x20)
      ++v;
    else
      continue;
    regs_[13] = uint8_t(v | (regs_[13] & 0xC0));
    st |= WriteRegs(13, &regs_[13], 1);
  }
  if (MtOk(st)) {
    st |= ReadRegs(6, &regs_[6], 1);
    if (!(regs_[6] & 0x80)) st |= kMtLo1Unlocked;
    if (!(regs_[6] & 0x08)) st |= kMtLo2Unlocked;
  }
  return st;
}

// ---- combination -----------------------------------------------------------------------------

namespace {
constexpr BandEntry kMtEntry{kKeyDvbt, 36166667, 83333, 166666,
                             {{817000000, 0xFC08, 0}, {767500000, 0xF408, 0}, {473000000, 0xBC08, 0},
                              {459000000, 0xFC02, 0}, {375000000, 0xF402, 0}, {177500000, 0xBC02, 0}},
                             0, 0, 0, 0};
constexpr BandPlan kMtPlan{0, 1, 48000000, 860000000, kKeyDvbt, 1, &kMtEntry};
}  // namespace

CMt2060ZarlinkDvbtTuner::CMt2060ZarlinkDvbtTuner(uint8_t addr) : CZarlinkDemod(addr), mt_(addr) {
  tuner_type_ = 22;
  bandwidth_ = 7;
  band_plan_ = &kMtPlan;
  min_hz_ = kMtPlan.min_hz;
  max_hz_ = kMtPlan.max_hz;
  SelectBand(kKeyDvbt);
}

int CMt2060ZarlinkDvbtTuner::Initialize() {
  int r = CZarlinkDemod::Initialize();
  SetTunerGate(true);
  mt_.AttachI2c(i2c_);
  // A failed Open does not change r; it shows when CommitTune returns 0. The settings follow Open
  // because ReInit would reset them.
  if (MtOk(mt_.Open(tuner_address_, 0))) {
    mt_.SetParam(11, 1220000000);
    mt_.SetOutputMode(1);
  }
  SetTunerGate(false);
  return r;
}

int CMt2060ZarlinkDvbtTuner::CommitTune(uint32_t hz) {
  frequency_ = hz;
  // A tuner that never opened (silent, or another part at its address) tunes nothing: the
  // manager hears of it instead of taking the untouched tuner for a tuned one.
  if (!mt_.is_open()) return 0;
  // The demodulator's steps around the tune (digital mode only) give it the channel's
  // bandwidth: its nominal rate and channel step. Without them a 6 or 8 MHz channel would be
  // demodulated at whatever rate the chip last held.
  PreCommitTune();
  SetTunerGate(true);
  uint32_t st = mt_.ChangeFreq(hz, 1220000000, 36166667, bandwidth_ * 1000000 + 750000);
  SetTunerGate(false);
  PostCommitTune();
  return MtOk(st) ? 1 : 0;
}

}  // namespace chiplib
