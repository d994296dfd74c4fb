/*
 * Puts one locked object in front of a tuner and demodulator combination that CreateCombination
 * picks by type number. allocateTuner creates the combination, hands it the bus and has flags_
 * built from its capabilities; later calls take lock_ and pass the request on. flags_ then decides
 * which requests go through, how long a lock may take and whether routeCheck may replace the
 * combination when mode or modulation changes. Methods call each other while holding lock_, so the
 * mutex has to be re-entrant. newBuild() selects the behaviour of the PCIe revision.
 */
#include "chiplib/tuner.h"

#include <cstring>
#include <mutex>

namespace chiplib {
namespace {

using Guard = std::lock_guard<ks::Mutex>;

// Type numbers above 256 carry an offset of 256: 271 becomes 15, while 256 itself stays as it is.
uint32_t reduce(uint32_t type) { return type > 256 ? type - 256 : type; }

// Combination capability bit -> manager flag.
constexpr struct {
  uint32_t bit, flag;
} kCapMap[] = {{0x1, 0x1},    {0x4, 0x10},   {0x8, 0x20},    {0x10, 0x40},   {0x20, 0x80},    {0x40, 0x100},
               {0x100, 0x200}, {0x1000, 0x400}, {0x80, 0x4000}, {0x400, 0x20000}, {0x800, 0x80000}, {0x2000, 0x800},
               {0x4000, 0x200000}};

// Each byte is widened before its shift, so a top byte of 0x80 or more cannot run into the sign
// bit of int.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// A decimal field of the EEPROM text; any non-digit makes it 0.
uint32_t decimal(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return 0;
    // Has no overflow check; readBoardInfo passes five digits, so the largest value is 99999.
    v = v * 10 + uint32_t(p[i] - '0');
  }
  return v;
}

}  // namespace

COskaTuner::COskaTuner(ks::I2cImp* i2c, ks::GpioAccessor* gpio, uint32_t tuner_type, uint8_t tuner_address,
                       uint8_t demod_address, const uint8_t* gpio_config, uint32_t read_board_info,
                       const ChipProfile& profile)
    : i2c_(i2c), gpio_(gpio), tuner_address_(tuner_address), demod_address_(demod_address),
      read_board_info_(read_board_info), profile_(profile) {
  if (newBuild()) {
    // No real mode equals this value, so routeCheck sees the first setMode as a change of mode.
    mode_ = uint32_t(-1);
    modulation_ = 255;
  }
  // The access object must be attached before allocateTuner, which gives it to the combination and
  // may read the EEPROM through it.
  access_ = ks::pool_new<CTunerI2c>(kPoolTag);
  if (access_) access_->Attach(i2c_, gpio_);
  type_ = reduce(tuner_type);
  allocateTuner(type_, tuner_address_, demod_address_);
  // Comes after allocateTuner because setProperty drops everything while there is no combination.
  // The caller's buffer has to hold 8 bytes.
  if (gpio_config) setProperty(17, gpio_config, 8);
  initialize(0);
}

COskaTuner::~COskaTuner() { releaseFrontEnd(); }

// The combination was given access_ through SetI2c, so it is deleted first and the access object
// after it. Clearing i2c_ lets the destructor follow an earlier call without a second Release.
void COskaTuner::releaseFrontEnd() {
  Guard g(lock_);
  if (i2c_) i2c_->Release();
  i2c_ = nullptr;
  ks::pool_delete(tuner_, kPoolTag);
  tuner_ = nullptr;
  ks::pool_delete(access_, kPoolTag);
  access_ = nullptr;
}

// Expects a type that has already gone through reduce. It overwrites tuner_ without freeing it, so
// a caller replacing a combination deletes the old one first, as routeCheck does. When no
// combination can be made, tuner_ is null and flags_ keeps its earlier value.
void COskaTuner::allocateTuner(uint32_t type, uint8_t tuner_address, uint8_t demod_address) {
  Guard g(lock_);
  // Address 0 asks for the default of the type: type 33 gets 0xC8, type 15 falls through to 0xC2.
  if (!tuner_address) {
    switch (type) {
      case 7: case 11: case 13: case 22: tuner_address = 0xC0; break;
      case 33: tuner_address = 0xC8; break;
      case 34: case 35: case 36: tuner_address = newBuild() ? 0xC8 : 0xC2; break;
      default: tuner_address = 0xC2;
    }
  }
  tuner_ = CreateCombination(type, tuner_address, profile_);
  if (!tuner_) {
    // The PCIe revision of the library traces nothing.
    if (!newBuild()) ks::dbg_print("chiplib", ks::DebugLevel::Error, "no front end for tuner type %u", type);
    return;
  }
  if (demod_address) tuner_->SetDemodAddress(demod_address);
  if (access_) tuner_->SetI2c(access_);
  buildCapabilities();
}

// Fills board_id_ and product_ from the EEPROM at 0xA0. The id is two little-endian words with the
// high half first, so the bytes 01 00 00 00 02 00 00 00 give 0x0000000100000002. A half that
// cannot be read becomes 0xFFFFFFFF, and unreadable product text becomes 0.
void COskaTuner::readBoardInfo() {
  auto read = [&](uint8_t off, uint8_t* buf, uint32_t len) {
    return access_ && access_->ReadRegisters(0xA0, off, buf, len, true);
  };
  auto marker = [&](uint8_t off) {
    uint8_t b[4];
    if (!read(off, b, 4)) return false;
    // The marker is stored with its top byte first, so the bytes are reversed before le32: 0B AD
    // FA CE in the EEPROM matches.
    uint8_t r[4] = {b[3], b[2], b[1], b[0]};
    return le32(r) == 0x0BADFACE;
  };
  // Without a marker the id takes the last eight bytes, 0xF8 to 0xFF. With one, the id is at 0 and
  // the text follows the four marker bytes, 0x10 + 4 = 0x14. The marker at 0x10 wins if both are
  // present.
  uint8_t id_off = 0xF8, text_off = 0x04;
  if (marker(0x10)) {
    id_off = 0x00;
    text_off = 0x14;
  } else if (marker(0x40)) {
    id_off = 0x00;
    text_off = 0x44;
  }
  uint8_t b[4];
  uint64_t hi = read(id_off, b, 4) ? le32(b) : 0xFFFFFFFFu;
  uint64_t lo = read(uint8_t(id_off + 4), b, 4) ? le32(b) : 0xFFFFFFFFu;
  board_id_ = hi << 32 | lo;
  uint8_t text[12];
  // Only the first five of the twelve characters form the product number.
  product_ = read(text_off, text, 12) ? decimal(text, 5) : 0;
}

// Runs for each new combination and replaces flags_ as a whole, so bits of the previous
// combination do not survive a switch.
void COskaTuner::buildCapabilities() {
  Guard g(lock_);
  if (!tuner_) return;
  TunerInfo info{};
  tuner_->GetTunerInfo(&info);
  uint32_t caps = tuner_->GetCapabilities();
  board_id_ = 0;
  if (read_board_info_) readBoardInfo();
  uint32_t flags = 0x8000;
  for (const auto& m : kCapMap) {
    bool revision_only = m.flag == 0x800 || m.flag == 0x200000;  // bits the PCIe revision added
    if ((caps & m.bit) && (!revision_only || newBuild())) flags |= m.flag;
  }
  if (info.inputs > 1) flags |= 0x4;
  // The first test keeps a profile without such a product, where the field is 0, from matching a
  // product_ of 0.
  if (profile_.dmb_dual_product && product_ == profile_.dmb_dual_product) {
    alt_type_ = 23;
    alt_address_ = 0xC2;
    // Contains 0x210, the two bits routeCheck asks for, so this product can switch whatever its
    // combination reports.
    flags |= 0x270;
  }
  flags_ = flags;
  // Capabilities 0x404 give flags 0x10 and 0x20000 and so a wait of 636; 0x4 alone gives 186.
  // Without flag 0x10 the old wait stays.
  if (flags_ & 0x10) lock_wait_ = (flags_ & 0x20000) ? 636 : 186;
}

void COskaTuner::switchGpio4Dmb(bool dmb_on, bool digital) {
  Guard g(lock_);
  if (!access_) return;
  uint32_t d = digital ? 1 : 0;
  access_->BoardControl(1, &d);
  if (dmb_on)
    access_->GpioWrite(0xB1, 0xFB);
  else
    access_->GpioWrite(0xC3, 0xF3);
}

uint32_t COskaTuner::routeCheck(uint32_t old_mode, uint32_t new_mode, uint32_t old_mod, uint32_t new_mod,
                                bool* switched) {
  *switched = false;
  // Both bits are needed before a second combination may take over.
  if ((flags_ & 0x210) != 0x210) return 0;
  auto on = [](uint32_t m, uint32_t mod) { return m == 1 && mod == kModNone; };
  bool before, after;
  // Callers change one thing at a time: setMode passes the same modulation twice, setModulation
  // the same mode twice. If both differed, the new modulation would be ignored here. Going from
  // mode 3 to mode 1 with kModNone gives before false and after true, so the alternative
  // combination is brought in.
  if (old_mode != new_mode) {
    before = on(old_mode, old_mod);
    after = on(new_mode, old_mod);
  } else {
    if (old_mod == new_mod) return 0;
    before = on(old_mode, old_mod);
    after = on(old_mode, new_mod);
  }
  if (before == after) return 0;
  switchGpio4Dmb(after, new_mode == 1);
  // The old combination goes before allocateTuner runs, which would otherwise overwrite the
  // pointer and leak it.
  ks::pool_delete(tuner_, kPoolTag);
  tuner_ = nullptr;
  if (after) {
    allocateTuner(alt_type_, alt_address_, 0);
    uint8_t rec[4] = {8, 0, 0, 0};
    if (tuner_) tuner_->SetInfo(261, rec, 1);
  } else {
    allocateTuner(type_, tuner_address_, 0);
  }
  *switched = true;
  // On newer builds this resets mode_ and modulation_, which is why callers store their new value
  // only after routeCheck returns.
  return initializeLocked(0);
}

uint32_t COskaTuner::setFrequencyFrom(const uint32_t* hz, uint32_t a, uint32_t b) {
  if (!hz) return 0;
  return setFrequency(*hz, a, b);
}

// The two trailing arguments are ignored. The result is that of CommitTune, or 0 without a
// combination.
uint32_t COskaTuner::setFrequency(uint32_t hz, uint32_t, uint32_t) {
  Guard g(lock_);
  return tuner_ ? uint32_t(tuner_->CommitTune(hz)) : 0;
}

// Success is 0 and failure -1, unlike the 1 and 0 used by most methods here. The value comes from
// getSignalStatus and is reported only while locked.
int32_t COskaTuner::getPllOffset(uint32_t* out) {
  uint32_t v = 0;
  uint32_t locked = getSignalStatus(&v);
  if (out) *out = locked ? v : 0;
  return locked ? 0 : -1;
}

uint32_t COskaTuner::setMode(uint32_t mode) {
  Guard g(lock_);
  bool switched = false;
  uint32_t r = routeCheck(mode_, mode, modulation_, modulation_, &switched);
  // Must follow routeCheck, which compares against the old mode_ and may reset it. SetTvMode below
  // then reaches the combination that is now in place.
  mode_ = mode;
  return tuner_ ? tuner_->SetTvMode(mode) : r;
}

uint32_t COskaTuner::getModeCaps() {
  Guard g(lock_);
  if (!tuner_) return 0;
  TunerInfo info{};
  tuner_->GetTunerInfo(&info);
  uint32_t caps = 0;
  // Any bit from 16 upwards counts for 0x10 and the low byte for 0x1, so a mask of 0x1007F gives
  // 0x11.
  if (info.standards >= 0x10000) caps |= 0x10;
  if (info.standards & 0xFF) caps |= 0x1;
  return caps;
}

uint32_t COskaTuner::getStandardsSupported() {
  Guard g(lock_);
  if (!tuner_) return 0;
  TunerInfo info{};
  tuner_->GetTunerInfo(&info);
  // Translates the library's standard bits to the numbers setStandard accepts. A mask of 0x7F
  // becomes 0xC0173 on newer builds and 0xC0171 on others, the difference being bit 0x2.
  uint32_t s = info.standards, ks = 0;
  if (s & 0x1) ks |= newBuild() ? 0x3 : 0x1;
  if (s & 0x2) ks |= 0x100;
  if (s & 0x4) ks |= 0x10;
  if (s & 0x8) ks |= 0x40;
  if (s & 0x10) ks |= 0x20;
  if (s & 0x20) ks |= 0x40000;
  if (s & 0x40) ks |= 0x80000;
  return ks;
}

uint32_t COskaTuner::getMinFrequency() {
  Guard g(lock_);
  TunerInfo info{};
  if (tuner_) tuner_->GetTunerInfo(&info);
  return info.min_hz;
}

uint32_t COskaTuner::getMaxFrequency() {
  Guard g(lock_);
  TunerInfo info{};
  if (tuner_) tuner_->GetTunerInfo(&info);
  return info.max_hz;
}

uint32_t COskaTuner::getNumberOfInputs() {
  Guard g(lock_);
  TunerInfo info{};
  if (tuner_) tuner_->GetTunerInfo(&info);
  return info.inputs;
}

uint32_t COskaTuner::KsStandardOfLibraryCode(uint32_t code) {
  switch (code) {
    case kKeyNtscM: return 0x1;
    case kKeyPalI: return 0x100;
    case kKeyPalB: return 0x10;
    case kKeyPalG: return 0x40;
    case kKeyPalDK: return 0x20;
    case kKeySecamL: return 0x40000;
    case kKeySecamL1: return 0x80000;
    default: return 0;
  }
}

uint32_t COskaTuner::setStandard(uint32_t s) {
  Guard g(lock_);
  // This build passes library codes instead, so they are translated before the comparisons below.
  // A code without a match becomes 0.
  if (profile_.build == ChipProfile::Build::X86New) s = KsStandardOfLibraryCode(s);
  uint32_t bit = 0, audio = 0;
  if (s == 0x1 || s == 0x4) {
    bit = 0x1;
    // country_ is read at this moment only, so setCountry has to come before setStandard to have
    // an effect on the audio choice.
    audio = country_ == 82 ? kAudioA2 : kAudioBtsc;
  } else if (s == 0x2) {
    bit = 0x1;
    audio = kAudioEiaj;
  } else if (s == 0x10) {
    bit = 0x4;
    audio = kAudioNicam;
  } else if (s == 0x40 || s == 0x1000 || s == 0x4000) {
    bit = 0x8;
    audio = country_ == 49 ? kAudioA2 : kAudioNicam;
  } else if (s == 0x100) {
    bit = 0x2;
    audio = kAudioNicam;
  } else if (s == 0x200 || s == 0x400) {
    bit = 0x4;
    audio = kAudioBtsc;
  } else if (s == 0x20 || s == 0x80 || s == 0x800 || s == 0x2000 || s == 0x8000 || s == 0x10000 || s == 0x20000 ||
             s == 0x100000) {
    bit = 0x10;
    audio = kAudioNicam;
  } else if (s == 0x40000) {
    bit = 0x20;
    audio = kAudioNicam;
  } else if (s == 0x80000) {
    bit = 0x40;
    audio = kAudioNicam;
  }
  // A standard that matched nothing arrives here as 0 and 0, and the caller still gets 1.
  if (tuner_) tuner_->SetAtvStandard(bit, audio);
  return 1;
}

uint32_t COskaTuner::getStandardKey(uint32_t mode) {
  Guard g(lock_);
  return tuner_ ? tuner_->GetStandardKey(mode) : 0;
}

uint32_t COskaTuner::setCountry(uint32_t code) {
  Guard g(lock_);
  country_ = code;
  return 1;
}

// The caller holds lock_. The result is 0 with or without a combination.
uint32_t COskaTuner::initializeLocked(uint32_t clear) {
  if (tuner_) {
    if (clear) tuner_->ClearTuneState();
    tuner_->Initialize();
  }
  if (newBuild()) {
    mode_ = uint32_t(-1);
    modulation_ = 255;
  }
  return 0;
}

uint32_t COskaTuner::initialize(uint32_t clear) {
  Guard g(lock_);
  return initializeLocked(clear);
}

uint32_t COskaTuner::getSignalStatus(uint32_t* out) {
  Guard g(lock_);
  if (!tuner_) {
    if (out) *out = 0;
    return 0;
  }
  return uint32_t(tuner_->IsLocked(out));
}

uint32_t COskaTuner::setBandwidth(uint32_t mhz) {
  Guard g(lock_);
  if (!tuner_) return 0;
  // The answer is 1 even if the combination ignores the value, as the XC3028 with Zarlink does
  // outside 6 to 8.
  tuner_->SetBandwidth(mhz);
  return 1;
}

uint32_t COskaTuner::getModulation() {
  Guard g(lock_);
  return modulation_;
}

void COskaTuner::setModulation(uint32_t code) {
  Guard g(lock_);
  // Keeps three bits, so 255 becomes 7 before it is compared or stored.
  code &= 7;
  bool switched = false;
  routeCheck(mode_, mode_, modulation_, code, &switched);
  if (tuner_) {
    tuner_->SetModulation(code);
    // Reads flags_ after routeCheck, which may have rebuilt them for another combination. With
    // flag 0x20000 the wait is 636; otherwise code 3 gives 186 and other codes 316.
    if (tuner_->GetStandardKey(3) == kKeyAtsc) lock_wait_ = (flags_ & 0x20000) ? 636 : code == 3 ? 186 : 316;
  }
  modulation_ = uint16_t(code);
}

uint32_t COskaTuner::setInputPort(uint32_t port) {
  Guard g(lock_);
  if (!tuner_) return 0;
  tuner_->SetInputPort(port);
  return 1;
}

uint32_t COskaTuner::setSwitches(uint32_t value, uint32_t which) {
  Guard g(lock_);
  if (!tuner_) return 0;
  // which is a bit mask, so 3 sends the same value to both calls and 0 does nothing but still
  // returns 1.
  if (which & 2) tuner_->SetSwitch(value);
  if (which & 1) tuner_->MuteAudio(value);
  return 1;
}

void COskaTuner::powerDown() {
  Guard g(lock_);
  // Flag 0x20000 comes from capability 0x400, which the Xceive combinations set; property 13
  // powers their tuner down, and the next tune loads its firmware again.
  if (flags_ & 0x20000) setPropertyLocked(13, nullptr, 0);
  if ((flags_ & 0x80000) && tuner_) tuner_->ClearTuneState();
  if (newBuild()) mode_ = uint32_t(-1);
}

void COskaTuner::standby() {
  Guard g(lock_);
  if (!tuner_) return;
  if (flags_ & 0x20000) setPropertyLocked(13, nullptr, 0);
  // Unlike powerDown, this does not depend on flag 0x80000.
  tuner_->ClearTuneState();
}

void COskaTuner::callReservedOperation(uint32_t a, uint32_t b, uint32_t c) {
  Guard g(lock_);
  // buildCapabilities sets this flag on newer builds only, so elsewhere the call does nothing.
  if ((flags_ & 0x200000) && tuner_) tuner_->ReservedOperation(a, b, c);
}

uint32_t COskaTuner::getTunerType() {
  Guard g(lock_);
  return type_;
}

uint32_t COskaTuner::getLockWaitTime() {
  Guard g(lock_);
  return lock_wait_;
}

// Returns 1 for done and 0 for refused. Kinds not handled in the switch go to the combination's
// GetInfo.
uint32_t COskaTuner::getProperty(uint32_t kind, void* data, uint32_t size) {
  Guard g(lock_);
  if (!data) return 0;
  auto put32 = [&](uint32_t v) {
    if (size < 4) return 0u;
    std::memcpy(data, &v, 4);
    return 1u;
  };
  switch (kind) {
    case 2: {
      // Without a combination the caller gets 1 and its buffer is left as it was.
      if (!tuner_) return 1;
      if (size >= sizeof(RegisterRecord)) {
        RegisterRecord rec;
        std::memcpy(&rec, data, sizeof rec);
        // The record is both input and output: reg and width come in, value goes out. Width 2
        // reads 16 bits, any other width one byte.
        if (rec.width == 2) {
          uint16_t v = 0;
          tuner_->ReadRegister16(rec.reg, &v);
          rec.value = v;
        } else {
          uint8_t v = 0;
          tuner_->ReadRegisters(rec.reg, &v, 1);
          rec.value = v;
        }
        std::memcpy(data, &rec, sizeof rec);
        return 1;
      }
      if (size >= 2) {  // the x86 drivers' short form {register, value}
        uint8_t* p = static_cast<uint8_t*>(data);
        return tuner_->ReadRegisters(p[0], p + 1, 1) ? 1 : 0;
      }
      return 0;
    }
    case 3: return put32(flags_);
    case 6:
      if (size < sizeof(TunerInfo)) return 0;
      if (tuner_) tuner_->GetTunerInfo(static_cast<TunerInfo*>(data));
      return 1;
    case 7: return tuner_ ? put32(tuner_->IsChipPresent()) : 1;
    case 9: return tuner_ ? put32(tuner_->GetDemodAddress()) : 1;
    case 14:
      if (size < 8) return 0;
      std::memcpy(data, &board_id_, 8);
      return 1;
    case 19:
    case 20: {
      // Older builds leave the switch here and let the combination answer these kinds.
      if (!newBuild()) break;
      if (size < sizeof(BoardRecord)) return 0;
      uint32_t product = 0;
      // Kind 20 finds the product by probing, which pulses reset lines; kind 19 takes it from the
      // first four bytes of the buffer.
      if (kind == 20) {
        std::memset(data, 0, sizeof(BoardRecord));
        product = probeBoard();
        if (!product) return 0;
        std::memcpy(data, &product, 4);
      } else {
        std::memcpy(&product, data, 4);
      }
      const BoardRecord* r = lookupBoardRecord(product);
      if (r) std::memcpy(data, r, sizeof *r);
      // Kind 20 succeeds even without a record, leaving the product number followed by zeros; kind
      // 19 needs a record.
      return kind == 20 || r ? 1 : 0;
    }
    default:
      break;
  }
  // The combination answers 0 for done; its failures (a FIC read that timed out) reach the
  // caller instead of turning into success.
  if (!tuner_) return 0;
  return tuner_->GetInfo(kind, data, size) == 0 ? 1 : 0;
}

// Each chip after its reset pulse (a mask already pulsed is not pulsed again for the next chip
// or entry); a chip that does not answer, or answers something else, ends its entry.
uint32_t COskaTuner::probeBoard() {
  if (!access_) return 0;
  // Only the latest mask is remembered, so masks A, A, B, A across the chips pulse A, B and A.
  uint32_t last_mask = 0;
  // The first entry whose chips all pass wins, so the order of the probes decides between boards
  // that look alike.
  for (const BoardProbe& e : profile_.probes) {
    bool all = true;
    for (int k = 0; k < 2 && all; ++k) {
      // A zero second address means a single chip; leaving with all still true accepts the entry.
      if (k == 1 && !e.address[1]) break;
      const uint8_t mask = e.reset_mask[k];
      if (mask && mask != last_mask) {
        access_->GpioWrite(0, mask);
        ks::delay_ms(10);
        access_->GpioWrite(mask, mask);
        ks::delay_ms(5);
        last_mask = mask;
      }
      // The first register decides, unless a second one is asked too or is another answer of
      // the first; a chip with neither register cannot be told and fails.
      constexpr uint16_t kNone = BoardProbe::kNone;
      uint16_t v = 0;
      // Starting as true without a first register lets the second one decide alone. With neither,
      // the kNone test below turns it to false, so it has to stay ahead of the equality test.
      bool read = false, pass = e.id_reg1 == kNone;
      if (e.id_reg1 != kNone) {
        read = readProbeRegister(e, e.address[k], e.id_reg1, &v);
        pass = read && v == e.value1;
      }
      if (e.id_reg2 == kNone)
        pass = pass && e.id_reg1 != kNone;
      else if (e.id_reg2 == e.id_reg1)
        pass = read && (v == e.value1 || v == e.value2);
      else if (pass)
        pass = readProbeRegister(e, e.address[k], e.id_reg2, &v) && v == e.value2;
      all = pass;
    }
    if (all) return e.product;
  }
  return 0;
}

bool COskaTuner::readProbeRegister(const BoardProbe& e, uint8_t address, uint16_t reg, uint16_t* value) {
  uint8_t b[2] = {};
  bool ok;
  if (e.reg16) {
    // The register goes out high byte first and cut to 12 bits: 0x1234 is sent as 02 34.
    const uint8_t w[2] = {uint8_t((reg >> 8) & 0x0F), uint8_t(reg)};
    ok = e.combined ? access_->WriteRead(address, 2, w, 2, b) != 0
                    : access_->Write(address, w, 2) != 0 && access_->Read(address, b, 2) != 0;
    *value = uint16_t(b[0] << 8 | b[1]);
  } else if (e.two_byte) {
    ok = access_->ReadRegisters(address, uint8_t(reg), b, 2, !e.combined) != 0;
    *value = uint16_t(b[0] << 8 | b[1]);
  } else {
    ok = access_->ReadRegisters(address, uint8_t(reg), b, 1, !e.combined) != 0;
    *value = b[0];
  }
  return ok;
}

const BoardRecord* COskaTuner::lookupBoardRecord(uint32_t product) const {
  // Returns a pointer into the profile rather than a copy, and the first record if a product is
  // listed twice.
  for (const BoardRecord& r : profile_.records)
    if (r.product == product) return &r;
  return nullptr;
}

uint32_t COskaTuner::setProperty(uint32_t kind, const void* data, uint32_t size) {
  Guard g(lock_);
  return setPropertyLocked(kind, data, size);
}

// The caller holds lock_. Kinds that end in a break, and those not listed, go on to the
// combination's SetInfo, whose answer is not looked at.
uint32_t COskaTuner::setPropertyLocked(uint32_t kind, const void* data, uint32_t size) {
  if (!tuner_) return 0;
  // Stays 0 when the data is missing or shorter than four bytes.
  uint32_t v = 0;
  if (data && size >= 4) std::memcpy(&v, data, 4);
  switch (kind) {
    case 2:
      if (data && size >= sizeof(RegisterRecord)) {
        RegisterRecord rec;
        std::memcpy(&rec, data, sizeof rec);
        if (rec.width == 2)
          tuner_->WriteRegister16(rec.reg, uint16_t(rec.value));
        else
          tuner_->WriteRegister(rec.reg, uint8_t(rec.value));
      } else if (data && size >= 2) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        tuner_->WriteRegister(p[0], p[1]);
      } else {
        return 0;
      }
      return 1;
    case 4: tuner_->PostCommitTune(); return 1;
    case 5: tuner_->SetAuxMode(v); return 1;
    case 8: tuner_->EnableSerial(v); return 1;
    case 10: tuner_->PulseGpio(v, 100); return 1;
    case 22:
      if (newBuild()) {
        // The low half is the first argument and the high half the second: 0x00080008 becomes
        // GpioWrite(8, 8).
        if (access_) access_->GpioWrite(v & 0xFFFF, v >> 16);
        return 1;
      }
      break;
    case 13:
      // Forgets the mode and then continues to SetInfo, which does the power-down itself.
      if (newBuild()) mode_ = uint32_t(-1);
      break;
  }
  tuner_->SetInfo(kind, data, size);
  return 1;
}

uint32_t COskaTuner::getDvbsInfo(uint32_t code, void* data, uint32_t size) {
  Guard g(lock_);
  return tuner_ ? uint32_t(tuner_->GetDvbsInfo(code, data, size)) : 0;
}

uint32_t COskaTuner::setDvbsInfo(uint32_t code, const void* data, uint32_t size) {
  Guard g(lock_);
  return tuner_ ? uint32_t(tuner_->SetDvbsInfo(code, data, size)) : 0;
}

uint32_t COskaTuner::GetTunerStandardMask(uint32_t type) {
  // Accepts raw type numbers, so 271 is answered like 15. Unlisted types give 0, and no
  // combination is created.
  switch (reduce(type)) {
    case 4: case 7: case 8: case 12: case 14: case 24: case 30: return 0x10001;
    case 9: case 17: return 0x1;
    // 22, the ZL10353 with the MT2060, receives DVB-T only (its band plan's one key).
    case 10: case 11: case 13: case 21: case 22: case 25: case 26: return 0x20000;
    case 15: case 27: case 31: case 33: return 0x1007F;
    case 16: return 0x80000;
    case 19: return 0x2007F;
    case 20: return 0x2007E;
    default: return 0;
  }
}

}  // namespace chiplib
