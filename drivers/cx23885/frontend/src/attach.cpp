/*
 * Builds up to four complete receivers for a board: each gets a demodulator and a tuner, tied
 * together by GPIO and AGC callbacks. Demodulators come first, because a tuner's I2C port belongs
 * to its demodulator and the tuner's reset and sleep pins are that demodulator's GPIOs. The tuners
 * are then initialised, measured once for a power reference and put to sleep. A failure on the way
 * tears down what exists and leaves null in the caller's array.
 */
#include <cstring>

#include "frontend/dibcom.h"

namespace frontend::dibcom {

const BoardRecord kBoard{};

namespace {

// Board wiring: the tuner's AGC input, reset (demodulator GPIO 8) and sleep (GPIO 9).
int BoardAgcControl(FrontEnd* fe, int flag) {
  if (!fe || !fe->tuner) return 1;
  return fe->tuner->Write(26, flag ? 0 : 9);
}
// The two pins have opposite polarity: flag 1 drives the reset pin to 0, while flag 1 drives the
// sleep pin to 1.
int BoardTunerReset(FrontEnd* fe, int flag) { return fe && fe->demod ? fe->demod->SetGpio(8, flag ? 0 : 1) : 1; }
int BoardTunerSleep(FrontEnd* fe, int flag) { return fe && fe->demod ? fe->demod->SetGpio(9, flag ? 1 : 0) : 1; }

void FreeFrontEnd(FrontEnd* fe) { ks::pool_delete(fe, kPoolTag); }

}  // namespace

void ReleaseFrontEnd(FrontEnd* fe) {
  if (!fe) return;
  if (fe->tuner && fe->tuner->ops.Release) fe->tuner->ops.Release(fe->tuner);
  if (fe->demod && fe->demod->ops.Release) fe->demod->ops.Release(fe->demod);
  FreeFrontEnd(fe);
}

int AttachDib7070(Adapter* adapter, int count, uint8_t demod_addr, FrontEnd** out, const BoardRecord& board) {
  constexpr int kMax = 4;
  if (!adapter || !out || count <= 0 || count > kMax) return 1;
  FrontEnd* fes[kMax] = {};
  Dib7000pConfig cfgs[kMax];
  Dib7000p* demods[kMax] = {};
  // Can run at any stage of the build, since entries not reached yet are still null and are
  // skipped.
  auto fail = [&] {
    for (int i = 0; i < count; ++i) {
      if (fes[i]) {
        if (fes[i]->tuner) fes[i]->tuner->ops.Release(fes[i]->tuner);
        if (fes[i]->demod) fes[i]->demod->ops.Release(fes[i]->demod);
        FreeFrontEnd(fes[i]);
      }
      out[i] = nullptr;
    }
    return 1;
  };
  for (int i = 0; i < count; ++i) {
    FrontEnd* fe = ks::pool_new<FrontEnd>(kPoolTag);
    if (!fe) return fail();
    fes[i] = fe;
    std::strncpy(fe->name, "DiBcom DiB7070PA", sizeof fe->name - 1);
    fe->release = ReleaseFrontEnd;
    fe->self = fe;
    Dib7000pConfig& c = cfgs[i];
    c.output_188 = board.output_188;
    c.hostbus_diversity = board.hostbus_diversity;
    c.lna_update = board.lna_update;
    c.gpio_dir = board.gpio_dir;
    c.gpio_val = board.gpio_val;
    c.gpio_pwm = board.gpio_pwm;
    // The record has static storage, so the pointer stays good after the local cfgs array is gone.
    c.bw = &BandwidthFor(board.crystal_khz);
    c.agc_control = BoardAgcControl;
    Dib0070Config& t = fe->tuner_cfg;
    t.reset = BoardTunerReset;
    t.sleep = BoardTunerSleep;
    t.uhf_offset_khz = board.uhf_offset_khz;
    t.vhf_offset_khz = board.vhf_offset_khz;
    t.osc_buffer = board.osc_buffer;
    t.clock_khz = board.crystal_khz;
    t.clock_pad = board.clock_pad;
    t.inverted = board.inverted;
  }
  if (AttachDib7000p(adapter, count, demod_addr, 0, cfgs, demods)) return fail();
  for (int i = 0; i < count; ++i) {
    // The front ends take ownership only here. AttachDib7000p frees its own objects when it fails,
    // so fail() must not find them in fes.
    fes[i]->demod = demods[i];
    demods[i]->fe = fes[i];
  }
  for (int i = 0; i < count; ++i) {
    Dib7000p* d = demods[i];
    I2cPort* port = d->master.Interface(board.tuner_route ? 3 : 0);
    Dib0070* t = AttachDib0070(fes[i], port, fes[i]->tuner_cfg);
    if (!t) return fail();
    fes[i]->tuner = t;
  }
  for (int i = 0; i < count; ++i) {
    FrontEnd* fe = fes[i];
    Dib0070* t = fe->tuner;
    if (t->ops.Init) t->ops.Init(t);
    if (fe->demod->ops.SetWbdRef) {
      // Register 25 is read after a 9 ms wait, with registers 15 and 32 set up for the
      // measurement. The demodulator stores the resulting reference, and DemodInit uses it again.
      t->Write(15, 0x6D81);
      t->Write(32, 0x007F);
      ks::delay_ms(9);
      const uint16_t adc = t->Rd(25);
      t->Write(32, 0);
      t->wbd_offset = WbdOffset(adc);
      fe->demod->ops.SetWbdRef(fe->demod, t->wbd_offset);
    }
    if (t->ops.Sleep) t->ops.Sleep(t);
    out[i] = fe;
  }
  return 0;
}

}  // namespace frontend::dibcom
