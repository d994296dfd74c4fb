/*
 * Drives the DiB7000P demodulator over I2C and supplies the operation table through which the rest
 * of the program uses it. AttachDib7000p creates the objects, checks the chips' identity and
 * resets them. The init operation then loads the AGC and default registers, and a tune programs
 * the channel, restarts the AGC and waits for lock. The measured timing is kept normalised to an 8
 * MHz channel, so that it can be rescaled for a later bandwidth. GPIO state and the wideband
 * reference are also remembered in the object between calls.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "frontend/dibcom.h"

namespace frontend::dibcom {

// Maps a bandwidth code to kHz, with 0 for an unknown code. UpdateTiming and SpurProtect test for
// that 0 before they divide.
uint32_t BandwidthKhz(uint32_t code) {
  static const uint32_t k[] = {8000, 7000, 6000, 5000, 4500, 3500, 3000, 1750, 1500};
  return code < 9 ? k[code] : 0;
}

const AgcRecord kBoardAgc = {0x000F, 0x286A, 600, 10, 0, 118, 0, 3530, 1, 5, 0xFFFF, 0, 0xFFFF, 0,
                             {0x00, 0x28, 0xB7, 0xCE, 0xFF, 0x48, 0x98, 0x58, 0x5A}, 0x11, 0x1B, 0x17, 0x33, 0};

// Any crystal other than 12000 or 13000 kHz gets the 30 MHz record. In each record crystal * p[1]
// / p[0] is four times the internal clock: 13000 * 37 / 2 = 240500 = 4 * 60125. Callers may keep
// the address, as the records are static.
const BandwidthConfig& BandwidthFor(uint32_t crystal_khz) {
  static const BandwidthConfig k12 = {60000, 15000, {1, 20, 3, 1, 0, 0, 0, 1, 1, 2}, 0xD20C, 0, 20452225, 12000000};
  static const BandwidthConfig k13 = {60125, 15031, {2, 37, 3, 1, 0, 0, 0, 1, 1, 2}, 0xD20B, 0, 20409705, 13000000};
  static const BandwidthConfig k30 = {60000, 15000, {1, 8, 3, 1, 0, 0, 0, 1, 1, 2}, 0xD20C, 0, 20452225, 30000000};
  if (crystal_khz == 12000) return k12;
  if (crystal_khz == 13000) return k13;
  return k30;
}

// ---- register access ---------------------------------------------------------------------------

int Dib7000p::Write(uint16_t reg, uint16_t v) {
  if (!adapter) return 1;
  // Register numbers are 12 bits wide, and both number and value go out high byte first: register
  // 903 (0x387) starts with 0x03, 0x87.
  uint8_t b[4] = {uint8_t((reg >> 8) & 0x0F), uint8_t(reg), uint8_t(v >> 8), uint8_t(v)};
  I2cMsg m;
  m.addr = addr;
  m.wbuf = b;
  m.wlen = 4;
  return adapter->Xfer(m);
}

// A failed transfer stores 0 in *v, but a missing adapter leaves *v untouched; Rd covers that case
// by starting from 0.
int Dib7000p::Read(uint16_t reg, uint16_t* v) {
  if (!adapter) return 1;
  uint8_t a[2] = {uint8_t((reg >> 8) & 0x0F), uint8_t(reg)};
  uint8_t r[2] = {0, 0};
  I2cMsg m;
  m.addr = addr;
  m.wbuf = a;
  m.wlen = 2;
  m.rbuf = r;
  m.rlen = 2;
  int rc = adapter->Xfer(m);
  if (v) *v = rc ? 0 : uint16_t(r[0] << 8 | r[1]);
  return rc;
}

uint16_t Dib7000p::Rd(uint16_t reg) {
  uint16_t v = 0;
  Read(reg, &v);
  return v;
}

// ---- chip control ------------------------------------------------------------------------------

int Dib7000p::IdentityCheck() { return (Rd(768) == 0x01B3 && Rd(769) == 0x4000) ? 0 : 5; }

// Packs the ten PLL fields into registers 903 and 900. The multiplier p[1] is split: its low six
// bits go to 900 and the higher ones to 903. For the 12 MHz record the first word is 39 (0x0027)
// and the second is 5296 << 1 = 0x2960.
void Dib7000p::ProgramPll() {
  const BandwidthConfig& b = *cfg.bw;
  const uint8_t* p = b.p;
  uint32_t v = (uint32_t(p[0]) << 2) | (p[1] >> 6);
  v = (v << 2 | p[2]) << 1 | p[3];
  Write(903, uint16_t(v));
  v = (uint32_t(p[4]) << 6) | (p[1] & 0x3F);
  v = ((((v << 2 | p[9]) << 1 | p[8]) << 1 | p[7]) << 3 | p[6]) << 1 | p[5];
  Write(900, uint16_t(v << 1));
  // The internal clock is stored in Hz over two registers: 60000 kHz becomes 0x03938700, so 18
  // gets 0x0393 and 19 gets 0x8700. DemodGetMonitor reads the pair back.
  const uint32_t hz = b.internal_khz * 1000;
  Write(18, uint16_t(hz >> 16));
  Write(19, uint16_t(hz));
  Write(21, uint16_t(b.if_word >> 16));
  Write(22, uint16_t(b.if_word));
  Write(72, b.converter);
}

int Dib7000p::SetPowerMode(int mode) {
  uint16_t r774, r775, r776, r899;
  // The top seven bits are set first and each mode then clears its own choice of them: mode 0
  // clears all seven, the default case none. The masks keep the low nine bits as read.
  uint16_t v = uint16_t(Rd(1280) | 0xFE00);
  switch (mode) {
    case 0: r774 = r775 = r776 = r899 = 0; v &= 0x01FF; break;
    case 1: r774 = 0xFFFF, r775 = 0xFFFF, r776 = 0x0007, r899 = 0x0003, v &= 0x8BFF; break;
    case 2: r774 = 0x31FF, r775 = 0xFFFF, r776 = 0x0006, r899 = 0x0003, v &= 0x83FF; break;
    default: r774 = 0xFFFF, r775 = 0xFFFF, r776 = 0x0007, r899 = 0x0003; break;
  }
  Write(774, r774);
  Write(775, r775);
  Write(776, r776);
  Write(899, r899);
  Write(1280, v);
  return 0;
}

int Dib7000p::SetAdcState(int state) {
  uint16_t a = Rd(908), b = Rd(909);
  switch (state) {
    case 0:
      // State 0 takes two writes: bits 0 and 1 are first set together, and the common write at the
      // end then drops bit 1. An unknown state writes both registers back unchanged.
      Write(909, uint16_t(b | 3));
      b = uint16_t((b | 3) & ~2);
      break;
    case 1: b |= 3; break;
    case 2: a &= 0x0FFF, b &= 3; break;
    case 3: a |= 0x7000, b |= 0x3C; break;
    case 4: a &= 0x7FFF; break;
    case 5: a |= 0x8000; break;
    default: break;
  }
  Write(908, a);
  Write(909, b);
  return 0;
}

int Dib7000p::SetOutputMode(int mode) {
  // Bit 4 is the switch of DemodEnablePidFilter and has to survive a mode change; the rest of the
  // register is rebuilt from scratch.
  uint16_t f = uint16_t((Rd(235) & 0x10) | 0x02);
  if (cfg.output_188) f |= 0x20;
  uint16_t r236 = 0x0700, r1286;
  switch (mode) {
    case 0: r1286 = 0x0000; break;
    case 1: r1286 = 0x0400; break;
    case 2: r1286 = 0x0440; break;
    case 4: r1286 = cfg.hostbus_diversity ? 0x0500 : 0x0800; break;
    case 5:
      f |= 0x06;
      r236 = 0x0200;
      r1286 = 0x0540;
      break;
    case 6: r1286 = 0x04C0; break;
    case 7: r1286 = 0x0480; break;
    default: r1286 = 0x0000; break;
  }
  return Write(235, f) | Write(236, r236) | Write(1286, r1286);
}

int Dib7000p::SetGpio(int n, int value) {
  // Works on remembered copies of both registers, so changing one pin leaves the others as they
  // were. The copies start from the configuration at attach. For pin 8 the mask is 0x0100.
  gpio_dir = uint16_t(gpio_dir & ~(1u << n));
  Write(1029, gpio_dir);
  gpio_val = uint16_t((gpio_val & ~(1u << n)) | ((value & 1u) << n));
  Write(1030, gpio_val);
  return 0;
}

int Dib7000p::Restart() {
  Write(770, 0x0C00);
  Write(770, 0);
  return 0;
}

int Dib7000p::Reset() {
  SetPowerMode(0);
  SetAdcState(4);
  // These bits are raised and then cleared again as a reset pulse. The PLL, GPIO and output setup
  // follow it, and the chip is left in power mode 1, so DemodInit and SetChannel begin by
  // selecting or restoring mode 0.
  Write(770, 0xFFFF);
  Write(771, 0xFFFF);
  Write(772, 0x001F);
  Write(898, 0x0003);
  Write(1280, 0x011C);
  Write(770, 0);
  Write(771, 0);
  Write(772, 0);
  Write(898, 0);
  Write(1280, 0);
  ProgramPll();
  Write(1029, cfg.gpio_dir);
  Write(1030, cfg.gpio_val);
  Write(1032, cfg.gpio_pwm);
  Write(1037, cfg.pwm_div);
  SetOutputMode(0);
  Write(1285, uint16_t(Rd(1285) & ~2u));
  SetPowerMode(1);
  return 0;
}

int Dib7000p::UpdateTiming() {
  const uint16_t hi = Rd(427), lo = Rd(428);
  const uint32_t x = uint32_t(hi) << 16 | lo;
  const uint32_t div = BandwidthKhz(bw) / 100;
  // Normalises the measured word to 8 MHz, the inverse of the scaling in DemodSetBandwidth. At 7
  // MHz, 17895696 * 80 / 70 = 20452224. With an unknown bandwidth the old timing is kept.
  if (div) timing = uint32_t(x * 80u) / div;
  Write(23, hi);
  Write(24, lo);
  return 0;
}

const uint8_t* QuarterSine() {
  static const auto table = [] {
    std::array<uint8_t, 257> t{};
    for (int k = 0; k <= 256; ++k) {
      // Entry k is 256 times the sine of k/256 of a right angle, so entry 128 is 181. The top
      // entries would round to 256, which does not fit a byte, hence the cap at 255.
      long v = std::lround(256.0 * std::sin(M_PI * k / 512.0));
      t[size_t(k)] = uint8_t(std::min(255L, v));
    }
    return t;
  }();
  return table.data();
}

void NotchCoefficients(int i, int phase, int* re, int* im) {
  static const int k[8] = {16143, 14402, 12238, 9713, 6902, 3888, 759, -2392};
  const uint8_t* t = QuarterSine();
  int c, s;
  phase &= 0x3FF;
  // A full turn is 1024 steps. The four axis positions are handled apart because they need exactly
  // 0 or 256, and the table stops at 255. The other phases are mirrored into the first quarter:
  // phase 128 gives c = s = 181.
  if (phase == 0) c = 256, s = 0;
  else if (phase < 256) c = t[256 - phase], s = t[phase];
  else if (phase == 256) c = 0, s = 256;
  else if (phase < 512) c = -t[phase - 256], s = t[512 - phase];
  else if (phase == 512) c = -256, s = 0;
  else if (phase < 768) c = -t[768 - phase], s = -t[phase - 512];
  else if (phase == 768) c = 0, s = -256;
  else c = t[phase - 768], s = -t[1024 - phase];
  const int kk = k[i & 7];
  *re = std::min(kk * c + 0x4000, 0xFFFFFF) / 32768;
  *im = std::min(kk * s + 0x4000, 0xFFFFFF) / 32768;
}

int Dib7000p::SpurProtect(uint32_t freq_khz, uint8_t code) {
  const int64_t x = int64_t(cfg.bw->crystal_hz / 1000);
  const int64_t f = int64_t(freq_khz);
  // Distance from the channel centre to the nearest multiple of the crystal frequency. With 12000
  // kHz and a channel at 506000 the nearest is 504000, so the offset is -2000. If it lies outside
  // half the bandwidth, no register is written.
  const int64_t offset = x * ((f + x / 2) / x) - f;
  const int64_t half = int64_t(BandwidthKhz(code)) / 2;
  const int64_t div = int64_t(BandwidthKhz(code)) / 100;
  if (!div || offset > half || offset < -half) return 0;
  Write(142, 0x0610);
  const int64_t step = offset * 8960;
  int64_t e = step;
  for (int i = 0; i < 8; ++i) {
    // The mask wraps the angle into one turn, for negative values too. An offset of -2000 at 8 MHz
    // has a step of -17920000 and a div of 80, so the first phase is -224, which wraps to 800.
    const int phase = int((e / div) / 1000) & 0x3FF;
    int re, im;
    NotchCoefficients(i, phase, &re, &im);
    Write(143, uint16_t((i << 10) | (re & 0x3FF)));
    Write(144, uint16_t(im & 0x3FF));
    Write(143, uint16_t(((i | 0x10) << 10) | (re & 0x3FF)));
    e += step;
  }
  Write(143, 0);
  return 0;
}

int Dib7000p::SetChannel(const Channel& ch, int sequence) {
  // Mode starts at bit 7, guard at bit 5, constellation at bit 3 and alpha at bit 0. The search
  // channel (mode 1, guard 0, constellation 2, alpha 1) gives 0x91.
  Write(0, uint16_t(((((ch.mode << 2) | ch.guard) << 2 | ch.constellation) << 3) | ch.alpha));
  Write(5, uint16_t((sequence << 4) | 1));
  // The low-priority rate counts only for a hierarchical channel whose priority is not 1.
  const int rate = (ch.hierarchy && ch.priority != 1) ? ch.lp_rate : ch.hp_rate;
  Write(208, uint16_t((ch.native << 6) | (ch.hierarchy << 4) | (rate << 1) | (ch.priority & 1)));
  const int fft = ch.mode == 1 ? 256 : ch.mode == 2 ? 128 : 64;
  // The integer division makes the guard factors 1, 3, 6 and 12. The largest product, 256 * 12 <<
  // 4 = 0xC000, still fits 16 bits. Mode 1 with guard 0 gives 0x1000, or 0x1006 with the low bits
  // added below.
  uint16_t r207 = uint16_t((fft * ((1 << ch.guard) * 3 / 2)) << 4);
  if (ch.native || ch.mode == 1) r207 |= 6;
  Write(207, r207);
  Write(26, 0x6680);
  Write(29, 0x1273);
  Write(32, 0x0003);
  Write(33, 0x0005);
  uint16_t v[4];
  if (ch.constellation == 1) v[0] = 0x023D, v[1] = 0xFFDF, v[2] = 0x00A4, v[3] = 0xFFF0;
  else if (ch.constellation == 2) v[0] = 0x0148, v[1] = 0xFFF0, v[2] = 0x00A4, v[3] = 0xFFF8;
  else v[0] = 0x099A, v[1] = 0xFFAE, v[2] = 0x0333, v[3] = 0xFFF8;
  for (int i = 0; i < 4; ++i) Write(uint16_t(187 + i), v[i]);
  SetPowerMode(0);
  SetAdcState(2);
  Write(903, uint16_t(Rd(903) | 1));
  Write(900, uint16_t((Rd(900) & 0x7FBF) | 0x0040));
  ks::delay_ms(7);
  // The board callback brackets the AGC restart: 1 before it, and 0 once the waits below are over.
  if (cfg.agc_control) cfg.agc_control(fe, 1);
  Restart();
  ks::delay_ms(5);
  if (cfg.lna_update) {
    // A nonzero answer means the callback changed something, so the AGC is restarted and its level
    // read again. Five passes bound the loop for a callback that never settles.
    for (int i = 0; i < 5; ++i) {
      if (!cfg.lna_update(fe, Rd(394))) break;
      Restart();
      ks::delay_ms(5);
    }
  }
  ks::delay_ms(7);
  if (cfg.agc_control) cfg.agc_control(fe, 0);
  return 0;
}

// ---- operation table entries -------------------------------------------------------------------

namespace {

// Loads the register defaults after powering the chip up. Results are ORed together, so one failed
// write makes the return value nonzero but does not stop the sequence.
int DemodInit(Dib7000p* d) {
  int r = d->SetPowerMode(0) | d->SetAdcState(0);
  const AgcRecord& a = *d->cfg.agc;
  r |= d->Write(75, a.r75) | d->Write(76, a.r76) | d->Write(77, a.r77);
  r |= d->Write(100, uint16_t((a.alpha << 12) | a.lock_threshold));
  r |= d->Write(101, uint16_t((a.m1 << 5) | a.e1));
  r |= d->Write(102, uint16_t((a.m2 << 6) | a.e2));
  // A reference set through DemodSetWbdRef takes precedence; the AGC record's value serves while
  // none is stored, which is marked by 0.
  r |= d->Write(105, uint16_t((a.wbd_sel << 12) | (d->wbd_ref ? d->wbd_ref : a.wbd_ref)));
  r |= d->Write(106, uint16_t(((((a.u << 4) | a.v) << 1) | a.x) << 8));
  r |= d->Write(107, a.r107) | d->Write(108, a.r108) | d->Write(109, a.r109) | d->Write(110, a.r110);
  r |= d->Write(111, uint16_t(a.b[0] << 8 | a.b[1])) | d->Write(112, a.b[2]);
  r |= d->Write(113, uint16_t(a.b[3] << 8 | a.b[4])) | d->Write(114, uint16_t(a.b[5] << 8 | a.b[6]));
  r |= d->Write(115, uint16_t(a.b[7] << 8 | a.b[8]));
  for (uint16_t reg = 145; reg <= 152; ++reg) r |= d->Write(reg, 0);
  static const chiplib::RegPair16 set3[] = {{26, 0x6680},  {142, 0x0410}, {154, 0x2000}, {168, 0x0CCD},
                                           {183, 0x200F}, {187, 0x023D}, {188, 0x00A4}, {189, 0x00A4},
                                           {190, 0x7FF0}, {191, 0x3CCC}, {222, 0x0010}, {235, 0x0062}};
  for (const auto& p : set3) r |= d->Write(p.reg, p.value);
  r |= d->Write(36, d->cfg.tuner_is_baseband ? 0x0755 : 0x1F55);
  static const chiplib::RegPair16 set4[] = {
      {2, 0x0004},  {3, 0x1000},  {4, 0x0814},   {6, 0x001B},   {7, 0x7740},   {8, 0x005B},   {9, 0x8D80},
      {10, 0x01C9}, {11, 0xC380}, {12, 0x0000},  {13, 0x0080},  {14, 0x0000},  {15, 0x0090},  {16, 0x0001},
      {17, 0xD4C0}, {79, 0x1C52}, {80, 0x1C46},  {81, 0x1C60},  {82, 0x1C8D},  {83, 0x1CAA},  {84, 0x1CD6},
      {85, 0x1D03}, {86, 0x1D20}, {87, 0x1D4C},  {88, 0x1D78},  {89, 0x1D96},  {901, 0x0006}, {902, 0x0C40},
      {905, 0x2C8E}};
  for (const auto& p : set4) r |= d->Write(p.reg, p.value);
  r |= d->ops.SetBandwidth ? d->ops.SetBandwidth(d, 0) : 0;
  r |= d->Write(73, 0x0000) | d->Write(74, 0x0308) | d->Write(73, 0x0001) | d->Write(73, 0x0000);
  ks::delay_ms(1);
  return r;
}

int DemodSleep(Dib7000p* d) {
  d->SetOutputMode(0);
  return d->SetPowerMode(1);
}

int DemodSetBandwidth(Dib7000p* d, uint8_t code) {
  d->bw = code;
  // A timing of 0 means nothing has been measured yet, so the record's nominal value is used. For
  // 7 MHz, 20452225 * 70 / 80 = 17895696. The product needs 64 bits because it can exceed 32.
  const uint32_t t = d->timing ? d->timing : d->cfg.bw->timing;
  const uint32_t value = uint32_t(uint64_t(t) * (BandwidthKhz(code) / 100) / 80);
  d->Write(23, uint16_t(value >> 16));
  d->Write(24, uint16_t(value));
  return 0;
}

int DemodTune(Dib7000p* d, const Channel* ch) {
  if (!ch) return 1;
  d->SetChannel(*ch, 0);
  d->Write(770, 0x4000);
  d->Write(770, 0);
  ks::delay_ms(45);
  d->Write(29, 0x1073);
  // Without a measured timing the chip gets another 200 ms before the lock test.
  if (!d->timing) ks::delay_ms(200);
  static const uint16_t r26[] = {0x7680, 0x9680, 0x8680}, r32[] = {6, 8, 7};
  const bool known = ch->mode >= 0 && ch->mode <= 2;
  d->Write(26, known ? r26[ch->mode] : 0x0680);
  d->Write(32, known ? r32[ch->mode] : 0);
  d->Write(33, known ? r32[ch->mode] : 0);
  if (d->Rd(509) & 0x40) {
    d->UpdateTiming();
  } else {
    // No lock yet: pulse bit 1 of register 771 and look once more after 10 ms. Timing is learned
    // only under lock, and the function returns 0 either way, so callers must ask DemodGetStatus.
    const uint16_t v = d->Rd(771);
    d->Write(771, uint16_t(v | 2));
    d->Write(771, v);
    ks::delay_ms(10);
    if (d->Rd(509) & 0x40) d->UpdateTiming();
  }
  if (d->cfg.spur_protect) d->SpurProtect(ch->freq_khz, ch->bw);
  return 0;
}

int DemodStartSearch(Dib7000p* d, const Channel* ch) {
  Channel s;
  s.freq_khz = ch ? ch->freq_khz : 0;
  s.bw = ch ? ch->bw : 0;
  s.mode = 1, s.guard = 0, s.inversion = -1, s.constellation = 2, s.native = 1, s.hierarchy = 0;
  s.priority = 1, s.alpha = 1, s.hp_rate = 2, s.lp_rate = 3;
  d->SetChannel(s, 7);
  const uint32_t c = d->cfg.bw->internal_khz;
  // Durations of 30, 100 and 500 ms in internal clock cycles, as kHz equals cycles per
  // millisecond. At 60000 kHz the first is 1800000 = 0x001B7740, the same pair DemodInit puts in
  // registers 6 and 7.
  const uint32_t words[3] = {c * 30, c * 100, c * 500};
  for (int i = 0; i < 3; ++i) {
    d->Write(uint16_t(6 + 2 * i), uint16_t(words[i] >> 16));
    d->Write(uint16_t(7 + 2 * i), uint16_t(words[i]));
  }
  const uint16_t r0 = d->Rd(0);
  // Bit 9 is raised for a moment to start the search, then the saved value is restored. The read
  // between the writes is of the status register that DemodPollSearch uses, and its value is
  // dropped.
  d->Write(0, uint16_t(r0 | 0x0200));
  d->Rd(1284);
  d->Write(0, r0);
  return 0;
}

int DemodPollSearch(Dib7000p* d) {
  const uint16_t v = d->Rd(1284);
  if (v & 1) return 1;
  if (v & 2) return 2;
  return 0;
}

int DemodGetChannel(Dib7000p* d, Channel* ch) {
  if (!ch) return 1;
  // One word holds most of the channel: 0x8540 decodes to constellation 2, hierarchy 0, alpha 1,
  // mode 1, high-priority rate 2, low-priority rate 0 and guard 0.
  const uint16_t r = d->Rd(463);
  const uint8_t h = uint8_t(r >> 8), l = uint8_t(r);
  ch->constellation = int16_t(h >> 6);
  ch->hierarchy = int16_t((h >> 5) & 1);
  ch->alpha = int16_t((h >> 2) & 7);
  ch->mode = int16_t(h & 3);
  ch->hp_rate = int16_t(l >> 5);
  ch->lp_rate = int16_t((l >> 2) & 7);
  ch->guard = int16_t(l & 3);
  if (ch->priority == -1) ch->priority = 1;
  ch->native = int16_t((d->Rd(464) >> 5) & 1);
  return 0;
}

int DemodSetDiversityIn(Dib7000p* d, int on) {
  d->Write(204, on ? 0x0006 : 0x0001);
  d->Write(205, on ? 0x0010 : 0x0000);
  return 0;
}

int DemodSetOutputMode(Dib7000p* d, int mode) { return d->SetOutputMode(mode); }

int DemodEnablePidFilter(Dib7000p* d, int on) {
  const uint16_t v = d->Rd(235);
  d->Write(235, uint16_t((v & ~0x10u) | (on ? 0x10u : 0u)));
  return 0;
}

int DemodSetPidFilter(Dib7000p* d, int index, uint16_t pid, int on) {
  // Bit 13 sits just above the 13-bit PID and enables the slot: PID 0x0100 in slot 2 writes 0x2100
  // to register 243.
  d->Write(uint16_t(241 + index), on ? uint16_t(pid | 0x2000) : 0);
  return 0;
}

int DemodSetWbdRef(Dib7000p* d, uint16_t value) {
  // The limit keeps the value within 12 bits, so it can't spill into the selector held in the top
  // four bits of register 105.
  d->wbd_ref = std::min<uint16_t>(value, 4095);
  d->Write(105, uint16_t((d->Rd(105) & 0xF000) | d->wbd_ref));
  return 0;
}

uint16_t DemodGetWbdRef(Dib7000p* d) { return d->wbd_ref; }

int DemodGetStatus(Dib7000p* d, Status* s) {
  if (!s) return 1;
  const uint16_t v = d->Rd(509);
  s->lock = (v >> 6) & 1;
  s->bit3 = (v >> 3) & 1;
  // Without lock the counter is not read, and the largest 21-bit value is reported instead.
  s->errors = s->lock ? (uint32_t(d->Rd(500)) << 16 | d->Rd(501)) : 0x1FFFFF;
  // The scale is inverted: a register value of 0 reads as 100, 32768 as 50 and 65535 as 0.
  s->strength = uint8_t(100 - (uint32_t(d->Rd(394)) * 100 / 65535));
  return 0;
}

// Action 0 stores the given timing, where 0 brings back the nominal one; action 2 takes a
// measurement. Whatever the action, the current bandwidth is then programmed again so that the
// result takes effect.
uint32_t DemodControlTimf(Dib7000p* d, int action, uint32_t value) {
  if (action == 0) d->timing = value;
  else if (action == 2) d->UpdateTiming();
  DemodSetBandwidth(d, d->bw);
  return d->timing;
}

// Expects 1 to 32 bits. Flipping the sign bit and subtracting it again extends the sign: 0xFFF in
// 12 bits becomes 0x7FF - 0x800 = -1. The case of 32 is separate because shifting by the full
// width is undefined.
int32_t SignExtend(uint32_t v, int bits) {
  const uint32_t m = 1u << (bits - 1);
  v &= (bits == 32) ? ~0u : ((1u << bits) - 1);
  return int32_t((v ^ m) - m);
}

int DemodGetMonitor(Dib7000p* d, Monitor* m) {
  if (!m) return 1;
  m->agc1 = (uint32_t(d->Rd(388) & 0x0F) << 16) | d->Rd(389);
  m->agc2 = (uint32_t(d->Rd(390) & 0x0F) << 16) | d->Rd(391);
  m->agc_global = d->Rd(394);
  const uint16_t f = d->Rd(509);
  // Bit 2 is left out of the list, so the last two flags hold bits 1 and 0.
  static const int bits[15] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 1, 0};
  for (int i = 0; i < 15; ++i) m->flags[i] = (f >> bits[i]) & 1;
  m->v400 = d->Rd(400);
  m->v399 = int16_t(SignExtend(d->Rd(399), 12));
  const uint16_t n = d->Rd(479), s = d->Rd(480);
  m->noise_m = (n >> 4) & 0xFF;
  // This 6-bit exponent straddles two registers: its upper four bits are the low nibble of 479,
  // its lower two the top bits of 480.
  m->noise_e = int16_t(SignExtend(uint32_t(((n & 0x0F) << 2) + (s >> 14)), 6));
  m->signal_m = (s >> 6) & 0xFF;
  m->signal_e = int16_t(SignExtend(s & 0x3F, 6));
  const uint16_t q = d->Rd(481);
  m->v481m = (q >> 6) & 0xFF;
  m->v481e = int16_t(SignExtend(q & 0x3F, 6));
  m->errors = uint32_t(d->Rd(500)) << 16 | d->Rd(501);
  m->v506 = d->Rd(506);
  m->v508 = d->Rd(508);
  m->v429 = SignExtend((uint32_t(d->Rd(429)) << 15) | (d->Rd(430) >> 1), 31);
  m->v427 = uint32_t(d->Rd(427)) << 16 | d->Rd(428);
  m->internal_khz = d->cfg.bw->internal_khz;
  m->bw = d->bw;
  const uint16_t r21 = d->Rd(21), r22 = d->Rd(22);
  int32_t v425 = SignExtend(((uint32_t(d->Rd(425)) << 16) & 0x3FFFFFF) | d->Rd(426), 26);
  m->inverted = (r21 >> 9) & 1;
  if (m->inverted) v425 = 0x4000000 - v425;
  m->v425 = v425;
  m->v21 = ((uint32_t(r21) << 16) & 0x1FFFFFF) | r22;
  m->v488 = d->Rd(488);
  m->channel = Channel{};
  m->channel.freq_khz = 0;
  m->channel.bw = 0;
  DemodGetChannel(d, &m->channel);
  // DemodGetChannel reads neither inversion nor priority from the chip, so both are marked as
  // unknown.
  m->channel.inversion = -1;
  m->channel.priority = -1;
  const uint16_t r485 = d->Rd(485);
  m->f485a = (r485 >> 1) & 1;
  m->f485b = r485 & 1;
  const uint16_t r484 = d->Rd(484);
  m->v484a = r484 >> 14;
  m->v484b = r484 & 0x3FFF;
  m->v392 = d->Rd(392);
  m->v393 = d->Rd(393);
  m->v397 = d->Rd(397);
  m->baseband = d->cfg.tuner_is_baseband;
  m->cfg[0] = d->cfg.monitor_words[1];
  m->cfg[1] = d->cfg.monitor_words[2];
  m->cfg[2] = d->cfg.monitor_words[0];
  m->sampling_khz = ((uint32_t(d->Rd(18)) << 16) | d->Rd(19)) / 1000;
  return 0;
}

void DemodRelease(Dib7000p* d) { ks::pool_delete(d, kPoolTag); }

const DemodOps kDemodOps = {0x20,
                            DemodInit,
                            DemodSleep,
                            DemodSetBandwidth,
                            DemodTune,
                            DemodStartSearch,
                            DemodPollSearch,
                            DemodGetChannel,
                            DemodSetDiversityIn,
                            DemodSetOutputMode,
                            DemodEnablePidFilter,
                            DemodSetPidFilter,
                            DemodSetWbdRef,
                            DemodGetWbdRef,
                            DemodGetStatus,
                            DemodControlTimf,
                            DemodGetMonitor,
                            {nullptr, nullptr, nullptr, nullptr},
                            DemodRelease};

}  // namespace

// Creates count demodulators that the caller then owns, or returns 5 and frees those it made. With
// assign 0 they all use default_addr; otherwise each is moved to its own address. The array must
// have room for count pointers.
int AttachDib7000p(Adapter* adapter, int count, uint8_t default_addr, int assign, const Dib7000pConfig* cfgs,
                   Dib7000p** out) {
  if (count <= 0 || !out || !cfgs) return 5;
  auto free_all = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ks::pool_delete(out[i], kPoolTag);
      out[i] = nullptr;
    }
  };
  for (int i = 0; i < count; ++i) {
    Dib7000p* d = ks::pool_new<Dib7000p>(kPoolTag);
    if (!d) {
      free_all(i);
      return 5;
    }
    d->cfg = cfgs[i];
    d->gpio_dir = d->cfg.gpio_dir;
    d->gpio_val = d->cfg.gpio_val;
    d->adapter = adapter;
    std::strncpy(d->name, "DiBcom DiB7000PC", sizeof d->name - 1);
    d->ops = kDemodOps;
    d->addr = default_addr;
    out[i] = d;
  }
  if (!assign) {
    for (int i = 0; i < count; ++i) {
      out[i]->addr = default_addr;
      if (out[i]->IdentityCheck()) {
        free_all(count);
        return 5;
      }
    }
  } else {
    // Goes from the last chip down, with addresses 0x80 + 2j, so two chips get 0x82 and then 0x80.
    // The new address is tried first, which finds a chip that was moved before.
    for (int j = count - 1; j >= 0; --j) {
      Dib7000p* d = out[j];
      const uint8_t newaddr = uint8_t(0x80 + 2 * j);
      d->addr = newaddr;
      if (d->IdentityCheck()) {
        d->addr = default_addr;
        if (d->IdentityCheck()) {
          free_all(count);
          return 5;
        }
      }
      d->SetOutputMode(4);
      // This write must still go to the address the chip answered on, so d->addr changes only
      // afterwards. For 0x82 the value is 0x020A; the loop below clears bit 1 again.
      d->Write(1285, uint16_t((newaddr << 2) | 2));
      d->addr = newaddr;
    }
    for (int i = 0; i < count; ++i) {
      Dib7000p* d = out[i];
      d->Write(1285, uint16_t(d->addr << 2));
      d->SetOutputMode(0);
      d->Reset();
    }
  }
  for (int i = 0; i < count; ++i) {
    out[i]->master.Setup(out[i], adapter);
    out[i]->Reset();
  }
  return 0;
}

}  // namespace frontend::dibcom
