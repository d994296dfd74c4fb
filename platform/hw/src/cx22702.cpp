#include "hw/cx22702.h"

#include "hw/broadcast.h"

namespace hw {

Cx22702::Cx22702() { set_reception(Reception{Standard::Dvbt, 8000000}); }

void Cx22702::power_on_reset() {
  regs_.fill(0);
  acquiring_ = false;
  set_reception(Reception{Standard::Dvbt, bandwidth_hz()});
  update_stream();
}

uint32_t Cx22702::bandwidth_hz() const {
  switch (regs_[0x0C] & 0x30) {
    case 0x20: return 6000000;
    case 0x10: return 7000000;
    case 0x00: return 8000000;
    default: return 1;  // no channel bandwidth: nothing locks
  }
}

void Cx22702::on_write(uint8_t r, uint8_t v) {
  regs_[r] = v;
  if (r == 0x0C) set_reception(Reception{Standard::Dvbt, bandwidth_hz()});
  if (r == 0x00) {
    // Bit 0 starts an acquisition on whatever the tuner sits on now; bit 1 is a soft reset.
    acquiring_ = (v & 0x01) != 0;
    update_stream();
  }
}

const Carrier* Cx22702::lock() const {
  if (!acquiring_) return nullptr;
  const Carrier* c = on_air();
  return c && c->standard == Standard::Dvbt ? c : nullptr;
}

uint8_t Cx22702::on_read(uint8_t r) {
  switch (r) {
    case 0x1F: return 0x03;
    case 0x0A:
    case 0x1B: {
      const Carrier* c = lock();
      follow_lock(c);  // the tuner may have moved behind the gate
      if (r == 0x0A) {
        // Bit 5: a carrier is seen; bit 4: locked.
        const Carrier* seen = on_air();
        const bool carrier = seen && seen->standard == Standard::Dvbt;
        return uint8_t((regs_[r] & ~0x30) | (carrier ? 0x20 : 0) | (c ? 0x10 : 0));
      }
      return uint8_t((regs_[r] & ~0x07) | (c ? 0x06 : 0x01));
    }
    case 0x23: {
      // Signal level: 33 (weakest useful) to 79 (full scale) with the carrier's strength.
      const Carrier* c = lock();
      if (!c) return 0;
      if (c->raw_quality >= 0) return uint8_t(c->raw_quality);
      int s = c->strength_pct < 0 ? 0 : c->strength_pct > 100 ? 100 : c->strength_pct;
      return uint8_t(33 + s * 46 / 100);
    }
    case 0xDE:
    case 0xDF: {
      // Error count: none at 25 dB and above, growing as the SNR falls.
      const Carrier* c = lock();
      int e = c ? (2500 - c->snr_cdb) * 16 : 0x7FFF;
      e = e < 0 ? 0 : e > 0x7FFF ? 0x7FFF : e;
      return r == 0xDE ? uint8_t(e >> 8) : uint8_t(e);
    }
    default: return regs_[r];
  }
}

}  // namespace hw
