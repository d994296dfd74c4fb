/*
 * Drives the DiB0070 tuner through 16-bit registers on an I2C port supplied by the caller.
 * AttachDib0070 only fills in the object; the chip is first touched by the init operation, which
 * also finds the revision. Tuning depends on that revision for its divider table and its formula,
 * so init has to run before a tune. A tune computes the synthesizer words, searches for the VCO
 * capacitor setting, and then selects the band's input settings.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "frontend/dibcom.h"

namespace frontend::dibcom {

int Dib0070::Write(uint8_t reg, uint16_t v) {
  if (!port) return 1;
  uint8_t b[3] = {reg, uint8_t(v >> 8), uint8_t(v)};
  I2cMsg m;
  m.addr = cfg.i2c_addr;
  m.wbuf = b;
  m.wlen = 3;
  return port->Xfer(m);
}

// Returns 0 without a port or when the transfer fails, so a caller can't tell a failure from a
// register that really holds 0.
uint16_t Dib0070::Rd(uint8_t reg) {
  if (!port) return 0;
  uint8_t r[2] = {0, 0};
  I2cMsg m;
  m.addr = cfg.i2c_addr;
  m.wbuf = &reg;
  m.wlen = 1;
  m.rbuf = r;
  m.rlen = 2;
  if (port->Xfer(m)) return 0;
  return uint16_t(r[0] << 8 | r[1]);
}

namespace {

// Limits are in kHz and inclusive. The results are distinct codes rather than ordered indexes:
// 506000 gives 2, and anything above 2000000 gives 8.
int Band(uint32_t f) {
  if (f <= 115000) return 16;
  if (f <= 250000) return 4;
  if (f <= 863000) return 2;
  if (f <= 2000000) return 1;
  return 8;
}

int TunerInit(Dib0070* t) {
  // Wake the chip before pulsing its reset, with 10 ms after each change, so that the revision
  // read below reaches a running chip.
  if (t->cfg.sleep) t->cfg.sleep(t->fe, 0);
  ks::delay_ms(10);
  if (t->cfg.reset) t->cfg.reset(t->fe, 1);
  ks::delay_ms(10);
  if (t->cfg.reset) t->cfg.reset(t->fe, 0);
  ks::delay_ms(10);
  t->revision = (t->Rd(34) & 0x200) ? uint8_t(t->Rd(31) >> 8) : 2;
  if (t->revision == 0) return 1;
  // Indexed by register number; a 0 means the register is not written at all.
  static const uint16_t defaults[33] = {0,      0x6CC8, 0x0008, 0, 0, 0, 0, 0x0002, 0x0100, 0, 0,
                                        0,      0,      0x0D80, 0x0001, 0, 0x0002, 0, 0x0103, 0, 0, 0x16A4,
                                        0x107F, 0x0030, 0x07FF, 0, 0, 0xFF00, 0xFF00, 0xC07F, 0, 0x0180, 0x487F};
  for (uint8_t r = 1; r <= 32; ++r)
    if (defaults[r]) t->Write(r, defaults[r]);
  // The board-specific writes must follow the defaults, which also cover registers 16, 31, 2 and
  // 22 and would otherwise overwrite them.
  t->Write(16, uint16_t((t->cfg.osc_buffer << 3) | (t->cfg.clock_khz < 24000 ? 2 : 1)));
  t->Write(31, uint16_t(((t->cfg.clock_pad & 0x0F) | 0x10) << 4));
  if (t->cfg.inverted) t->Write(2, uint16_t(t->Rd(2) | 0x20));
  t->Write(22, 0x0004);
  return 0;
}

int TunerSleep(Dib0070* t) {
  if (t->cfg.sleep) t->cfg.sleep(t->fe, 1);
  return 0;
}

// The bandwidth code occupies the top two bits of register 2, and the other bits are kept. Codes
// 0, 1 and 2 have their own patterns; higher codes share 0xC000.
int TunerSetBandwidth(Dib0070* t, const Channel* ch) {
  if (!ch) return 1;
  static const uint16_t bits[3] = {0x0000, 0x4000, 0x8000};
  const uint16_t b = ch->bw < 3 ? bits[ch->bw] : 0xC000;
  t->Write(2, uint16_t((t->Rd(2) & 0x3FFF) | b));
  return 0;
}

int TuneAt(Dib0070* t, uint32_t f) {
  // The offset is picked by the requested frequency, but the band below by the shifted one, so an
  // offset can move a channel across a band limit.
  const int32_t off = (f > 115000 && f <= 250000) ? t->cfg.vhf_offset_khz : t->cfg.uhf_offset_khz;
  const uint32_t fp = uint32_t(int64_t(f) + off);
  const int band = Band(fp);
  t->Write(23, 0x0030);
  uint32_t c, b = 2;
  uint16_t d;
  if (t->revision == 2) {
    if (band == 1) c = 2, d = 0x0880;
    else if (band == 8) c = 1, d = 0x0400;
    else if (fp < 570000) c = 6, d = 0x0980, b = 6;
    else if (fp < 680000) c = 4, d = 0x0100;
    else c = 4, d = 0x0900;
  } else {
    if (band == 1) c = 2, d = 0x0800;
    else if (band == 4) {
      if (fp < 180000) c = 16, d = 0x0180;
      else if (fp < 190000) c = 16, d = 0x0980;
      else c = 12, d = 0x0300;
    } else if (band == 16) c = 24, d = 0x0380;
    else if (fp < 570000) c = 6, d = 0x0A80;
    else if (fp < 700000) c = 4, d = 0x0080;
    else c = 4, d = 0x0880;
  }
  const uint32_t clock = t->cfg.clock_khz;
  uint32_t g = band == 4 ? (clock + 9999) / 10000 : band == 16 ? clock / 1000 : clock / 10000;
  if (!g) g = 1;  // a clock below the divider's unit still needs a reference
  const uint32_t fref = clock / g;
  if (!fref) return 1;
  uint32_t n, rest;
  // Splits the frequency into whole reference steps and a remainder. For 506000 kHz, no offset, a
  // 12000 kHz clock and revision 2: g = 1, fref = 12000, c = b = 6, vco = 1012000, n = 84 and rest
  // = 4000.
  if (t->revision == 2) {
    const uint32_t vco = uint32_t(uint64_t(c) * fp * 2 / b);
    n = vco / fref;
    rest = vco - n * fref;
  } else {
    n = fp / (fref / 2);
    rest = 2 * fp - n * fref;
  }
  uint32_t frac_kHz;
  // Remainders near a whole step are snapped: below 100 kHz to zero, 100 to 199 up to 200, and the
  // last 100 kHz to the next n. With rest = 4000 and fref = 12000, frac becomes 4000 * 6528 / 1200
  // = 21760.
  if (rest < 100) frac_kHz = 0;
  else if (rest < 200) frac_kHz = 200;
  else if (rest > fref - 100) frac_kHz = 0, ++n;
  else frac_kHz = std::min(rest, fref - 200);
  const uint32_t frac = (fref / 10) ? uint32_t(uint64_t(frac_kHz) * 6528 / (fref / 10)) : 0;
  uint16_t en = 1;
  if (frac > 0) {
    d |= 0x5000;
    en = 0xFF;
  }
  t->Write(17, uint16_t(n));
  t->Write(18, uint16_t((en << 8) | g));
  t->Write(19, uint16_t(frac));
  t->Write(32, band == 1 ? 0x247B : band == 2 ? 0x487B : 0x907B);
  t->Write(15, 0xED10);
  t->Write(23, 0x0034);
  t->Write(24, 0x0032);
  ks::delay_ms(2);
  // VCO capacitor: binary search for the ADC target 400; the first best is kept.
  int cap = 64, step = 64, best = 64, best_err = 3000;
  // Seven measurements are made, moving by 32, 16, 8, 4, 2 and 1 in between. A reading of 400 or
  // more lowers cap. The value stays within 1 to 127, so it never reaches bit 7, the lowest bit
  // used by d.
  do {
    t->Write(20, uint16_t(d | cap));
    ks::delay_ms(1);
    const int a = t->Rd(25);
    const int err = std::abs(a - 400);
    if (err < best_err) best = cap, best_err = err;
    step /= 2;
    cap += a >= 400 ? -step : step;
  } while (step);
  t->Write(20, uint16_t(d | best));
  t->Write(24, 0x07FF);
  if (t->revision == 2) t->Write(21, 0x16E2);
  t->Write(15, band == 1 ? 0x7C84 : band == 2 ? 0x7C82 : 0x7C81);
  t->Write(6, 0x3FFF);
  uint32_t C = 0, D = 0;
  switch (band) {
    case 1: D = fp <= 1500000 ? 0 : fp <= 1600000 ? 1 : 3; break;
    case 2:
      D = fp <= 550000 ? 2 : fp <= 650000 ? 3 : fp <= 750000 ? 5 : fp <= 850000 ? 6 : 7;
      C = 2;
      break;
    case 4:
      D = fp <= 180000 ? 0 : fp <= 188200 ? 1 : fp <= 196400 ? 2 : 3;
      C = 1;
      break;
    case 8:
      t->Write(29, 0xFFFF);
      D = 7;
      break;
    default: C = 1; break;
  }
  // For 506000 kHz, C = 2 and D = 2, which gives 0x1713 here and 0x09FF in register 8.
  t->Write(7, uint16_t((((C << 8) | D) << 3) | 0x0703));
  t->Write(8, uint16_t((D << 10) | 0x01FF));
  t->Write(13, 0x0D80);
  t->Write(24, 0x07FF);
  t->Write(23, 0x0033);
  return 0;
}

int TunerTune(Dib0070* t, const Channel* ch) { return ch ? TuneAt(t, ch->freq_khz) : 1; }
int TunerTuneOffset(Dib0070* t, const Channel* ch) { return ch ? TuneAt(t, ch->freq_khz + 2750) : 1; }
void TunerRelease(Dib0070* t) { ks::pool_delete(t, kPoolTag); }

const TunerOps kTunerOps = {TunerInit, TunerSleep, TunerTune, TunerSetBandwidth, TunerTuneOffset, TunerRelease};

}  // namespace

Dib0070* AttachDib0070(FrontEnd* fe, I2cPort* port, const Dib0070Config& cfg) {
  Dib0070* t = ks::pool_new<Dib0070>(kPoolTag);
  if (!t) return nullptr;
  std::strncpy(t->name, "DiBcom DiB0070 (Vargen/Skalman)", sizeof t->name - 1);
  t->ops = kTunerOps;
  t->fe = fe;
  t->cfg = cfg;
  t->port = port;
  return t;
}

// Scales by 144/33, halves with rounding and adds 250. A reading of 330 gives 1440, then 720, then
// 970; a reading of 0 gives 250. The limit takes effect from a reading of 1763.
uint16_t WbdOffset(uint16_t adc) {
  // A reading far outside the 10-bit ADC's range must not wrap into a plausible reference: the
  // offset is held at the largest the demodulator takes.
  return uint16_t(std::min<uint32_t>(((uint32_t(adc) * 144 / 33) + 1) / 2 + 250, 4095));
}

}  // namespace frontend::dibcom
