/*
 * Drives a DVB-T receiver made of a Dib7000p demodulator and a Dib0070 tuner, both reached through
 * an adapter held in a shared pool. InitHardware takes a free pool slot, creates the adapter and
 * attaches the front end, and Initialize then runs the init operations of the two chips. A tune
 * goes from CommitTune through TuneChannel to Tune, which works on channel_ and may fill it by a
 * search. The factory at the end maps a type number to a tuner object.
 */
#include <cmath>
#include <cstring>
#include <mutex>

#include "frontend/combinations.h"
#include "frontend/xc3028.h"
#include "chiplib/xccombo.h"
#include "frontend/xc5000.h"

namespace frontend {

using namespace dibcom;

namespace {

// Adapters shared by every object of the class; two tuners of a dual board attach from two
// threads, so the table is taken under a lock.
struct PoolEntry {
  int32_t uses = 0;
  // A slot is free exactly while handle is null; PoolInUse and InitHardware both go by this field.
  Adapter* handle = nullptr;
  chiplib::CTunerI2c* board = nullptr;
};
std::mutex g_pool_lock;
PoolEntry g_pool[CDib7070DvbtTuner::kPoolEntries];

}  // namespace

int CDib7070DvbtTuner::PoolInUse() {
  std::lock_guard<std::mutex> g(g_pool_lock);
  int n = 0;
  for (const auto& e : g_pool) n += e.handle != nullptr;
  return n;
}

// Addresses 0x80 to 0x8F and the four listed ones pass; any other value becomes 0x12, so 0x1C
// gives 0x12.
uint8_t CDib7070DvbtTuner::ValidAddress(uint8_t a) {
  if (a >= 0x80 && a <= 0x8F) return a;
  if (a == 0x10 || a == 0x12 || a == 0x20 || a == 0x22) return a;
  return 0x12;
}

CDib7070DvbtTuner::CDib7070DvbtTuner(uint8_t demod_address) : CDvbtTunerBase(0) {
  demod_address_ = ValidAddress(demod_address);
  capabilities_ |= 0x420;
  analog_standards_ = 126;
  analog_key_ = 4;
  digital_key_ = chiplib::kKeyDvbt;
  gpio_[chiplib::kLineDemodReset] = 2;
}

CDib7070DvbtTuner::~CDib7070DvbtTuner() { ReleaseAdapter(); }

void CDib7070DvbtTuner::ReleaseAdapter() {
  // The front end goes with the adapter it talks through (the original left it allocated).
  if (fe_) ReleaseFrontEnd(fe_);
  fe_ = nullptr;
  // The slot is found by comparing handles under the lock. Both pointers end up null, so a second
  // call, such as the destructor's after a failed InitHardware, does nothing.
  if (adapter_) {
    std::lock_guard<std::mutex> g(g_pool_lock);
    for (auto& e : g_pool)
      if (e.handle == adapter_) {
        e.handle->Release();
        e.handle = nullptr;
        if (e.uses > 0) --e.uses;
      }
  }
  adapter_ = nullptr;
}

int CDib7070DvbtTuner::InitHardware() {
  digital_ = 0;
  frequency_ = 0;
  modulation_ = chiplib::kVsb8;
  ResetDevices(3);
  // The old adapter goes back first, so a repeated initialisation does not hold two slots.
  ReleaseAdapter();
  {
    std::lock_guard<std::mutex> g(g_pool_lock);
    for (auto& e : g_pool) {
      if (e.handle) continue;
      e.board = i2c_;
      // If Create returns null the slot stays free, because handle was not set. With every slot
      // taken, adapter_ stays null and the method returns 0.
      if (Adapter* a = Adapter::Create(i2c_)) {
        e.handle = a;
        ++e.uses;
        adapter_ = a;
      }
      break;
    }
  }
  if (adapter_) {
    FrontEnd* fe = nullptr;
    if (AttachDib7070(adapter_, 1, demod_address_, &fe) == 0) fe_ = fe;
  }
  // Set even when the attach failed, so Initialize does not attach again while this stays
  // non-zero.
  tune_state_ = 1;
  return fe_ ? 1 : 0;
}

int CDib7070DvbtTuner::Initialize() {
  if (tune_state_ == 0) InitHardware();
  if (fe_) {
    Dib7000p* d = fe_->demod;
    Dib0070* t = fe_->tuner;
    // A missing Init operation counts as a failure. The tuner is initialised after the demodulator
    // has succeeded, and the output is set up after both.
    int r = d->ops.Init ? d->ops.Init(d) : 1;
    if (r == 0) r = t->ops.Init ? t->ops.Init(t) : 1;
    if (r == 0 && d->ops.SetOutputMode) {
      d->ops.SetOutputMode(d, 1);
      Delay(50);
      d->ops.SetOutputMode(d, serial_wanted_ ? 7 : 1);
    }
  }
  firmware_flag_ = 0;
  return fe_ ? 1 : 0;
}

// Other widths are ignored and the previous one stays in force.
void CDib7070DvbtTuner::SetBandwidth(uint32_t mhz) {
  if (mhz == 6 || mhz == 7 || mhz == 8) bandwidth_ = mhz;
}

int CDib7070DvbtTuner::Search() {
  Dib7000p* d = fe_->demod;
  int r = d->ops.StartSearch ? d->ops.StartSearch(d, &channel_) : 1;
  if (r) return r;
  if (!d->ops.PollSearch) return 1;
  // Polls up to 1000 times, 1 ms apart: 0 means go on, 2 means found, and any other value ends the
  // search with an error.
  for (int i = 0; i < 1000; ++i) {
    const int s = d->ops.PollSearch(d);
    if (s == 2) return d->ops.GetChannel ? d->ops.GetChannel(d, &channel_) : 1;
    if (s != 0) return 1;
    Delay(1);
  }
  return 1;
}

int CDib7070DvbtTuner::Tune() {
  Dib7000p* d = fe_->demod;
  Dib0070* t = fe_->tuner;
  if (t->ops.SetBandwidth)
    if (int r = t->ops.SetBandwidth(t, &channel_)) return r;
  if (!t->ops.Tune) return 1;
  if (int r = t->ops.Tune(t, &channel_)) return r;
  if (!d->ops.SetBandwidth) return 1;
  if (int r = d->ops.SetBandwidth(d, channel_.bw)) return r;
  // Ten int16_t values are read in a row from mode on, so this depends on the field order of
  // Channel. One value of -1 is enough to start the search.
  const int16_t* p = &channel_.mode;
  bool search = false;
  for (int i = 0; i < 10; ++i)
    if (i != 2 && p[i] == -1) search = true;  // the inversion is detected, not searched
  if (search)
    if (int r = Search()) return r;
  if (d->ops.Tune) {
    d->current = channel_;
    if (int r = d->ops.Tune(d, &d->current)) return r;
  }
  if (d->ops.SetDiversityIn) d->ops.SetDiversityIn(d, 0);
  if (d->ops.SetOutputMode) d->ops.SetOutputMode(d, 1);
  Delay(50);
  if (d->ops.SetOutputMode) d->ops.SetOutputMode(d, serial_wanted_ ? 7 : 1);
  return 0;
}

int CDib7070DvbtTuner::CommitTune(uint32_t hz) {
  // SetInfo kind 13 sets this flag. InitHardware clears digital_, so it must be set again here or
  // the check below would refuse the tune.
  if (firmware_flag_) {
    Initialize();
    digital_ = 1;
  }
  if (!fe_ || !adapter_ || !digital_) return 0;
  frequency_ = hz;
  Channel ch;
  ch.freq_khz = hz / 1000;
  ch.bw = BandwidthCode(bandwidth_);
  return TuneChannel(ch);
}

int CDib7070DvbtTuner::TuneChannel(const Channel& ch) {
  if (!fe_ || !adapter_) return 0;
  channel_ = ch;
  // A failed step is reported, so that the manager does not take a dead tune for a good one.
  return Tune() == 0 ? 1 : 0;
}

// Returns hundredths of a decibel from two mantissa and exponent pairs. Equal mantissas with
// exponents 10 apart give a ratio of 1024, hence 3010, or 30.10 dB. The tiny addends keep a zero
// mantissa out of the logarithm and the division.
int32_t CDib7070DvbtTuner::SnrCdb(uint16_t ms, int16_t es, uint16_t mn, int16_t en) {
  const double v = 1000.0 * std::log10(std::ldexp(1.0, es - en) * (double(ms) + 1e-10) / (double(mn) + 1e-10));
  return int32_t(std::lround(v));
}

int CDib7070DvbtTuner::IsLocked(uint32_t* out) {
  if (!fe_ || !adapter_) return 0;
  Dib7000p* d = fe_->demod;
  Monitor m;
  bool locked = false;
  if (d->ops.GetMonitor && d->ops.GetMonitor(d, &m) == 0) {
    locked = m.lock() == 1;
    snr_ = SnrCdb(m.signal_m, m.signal_e, m.noise_m, m.noise_e);
    ber_ = double(m.errors) / 100000000.0;
  }
  if (out) {
    *out = 0;
    if (locked) {
      // The upper half holds the SNR, limited to 16 bits, and the lower half a percentage that
      // reaches 100 at 2450; an SNR of 1225 gives 50.
      const uint32_t s = snr_ > 0 ? uint32_t(std::min<int32_t>(snr_, 0xFFFF)) : 0;
      *out = s << 16 | std::min<uint32_t>(s * 100 / 2450, 100);
    }
  }
  return locked ? 1 : 0;
}

int CDib7070DvbtTuner::SetInfo(uint32_t kind, const void* data, uint32_t size) {
  if (kind == 13) {
    if (fe_ && fe_->tuner->ops.Sleep) fe_->tuner->ops.Sleep(fe_->tuner);
    // Clearing the state and raising the flag makes the next CommitTune initialise and attach
    // again.
    tune_state_ = 0;
    firmware_flag_ = 1;
    return 0;
  }
  return CDvbtTunerBase::SetInfo(kind, data, size);
}

namespace {
template <class T>
chiplib::CVelmoTunerDemod* Gated(uint8_t address) {
  auto* t = ks::pool_new<T>(chiplib::kPoolTag, address);
  if (t) t->set_gated_access(true);
  return t;
}
}  // namespace

chiplib::CVelmoTunerDemod* CreatePcie885Combination(uint32_t type, uint8_t address) {
  if (type == 32) return ks::pool_new<CDib7070DvbtTuner>(chiplib::kPoolTag, address);
  // The XC3028 with the S5H14xx, and alone: the library's, with the tuner gate around every
  // XC3028 access.
  if (type == 27) return Gated<chiplib::CXc3028Sh14xxAtscTuner>(address);
  if (type == 19) return ks::pool_new<CXc3028ZarlinkDvbtTuner>(chiplib::kPoolTag, address);
  if (type == 28) return Gated<chiplib::CXc3028BasicTuner>(address);
  // Types not handled above go on to the XC5000 factory, which returns null for a type it does not
  // know.
  return CreateXc5000Combination(type, address);
}

chiplib::ChipProfile Pcie885Profile() {
  chiplib::ChipProfile p;
  p.build = chiplib::ChipProfile::Build::Pcie885;
  p.factory = CreatePcie885Combination;
  p.probes = Pcie885BoardProbes();
  p.records = Pcie885BoardRecords();
  return p;
}

}  // namespace frontend
