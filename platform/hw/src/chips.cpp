/*
 * Models tuner and demodulator chips as a driver sees them over I2C. The bytes of a write become
 * registers or a tuning command, from which a tuner works out its frequency. A demodulator takes
 * that frequency from its tuner, looks for a carrier there, compares it with the reception
 * settings and reports lock in its status registers. The same lock starts and stops the transport
 * stream, so reading a status can change what is streaming. The stream state has its own mutex,
 * which the carrier lookup and the stream control each take for themselves.
 */
#include "hw/chips.h"

#include <cmath>

#include "hw/broadcast.h"
#include "hw/machine.h"

namespace hw {

// A write start makes the next byte a register number. A read start keeps the pointer, which is
// how a write then a read fetches a chosen register.
bool RegisterChip::start(bool read) {
  if (!read) have_ptr_ = false;
  return true;
}

bool RegisterChip::write(uint8_t b) {
  if (!have_ptr_) {
    ptr_ = b;
    have_ptr_ = true;
    return true;
  }
  // The pointer moves on after each byte: 10 AA BB puts AA in register 10 and BB in 11.
  writes_.emplace_back(ptr_, b);
  on_write(ptr_, b);
  ++ptr_;
  return true;
}

uint8_t RegisterChip::read() { return on_read(ptr_++); }

void Eeprom::load(uint8_t offset, const std::vector<uint8_t>& bytes) {
  // The register number wraps at 8 bits: three bytes from offset FE fill FE, FF and 00.
  for (size_t i = 0; i < bytes.size(); ++i) regs_[uint8_t(offset + i)] = bytes[i];
}

bool PllTuner::start(bool read) {
  if (!read) {
    writing_ = true;
    cur_.clear();
  }
  return true;
}

bool PllTuner::write(uint8_t b) {
  cur_.push_back(b);
  return true;
}

void PllTuner::stop() {
  // The collected bytes take effect at the stop. A transaction that only reads leaves writing_
  // false, so the previous command is not applied again.
  if (writing_ && !cur_.empty()) {
    writes_.push_back(cur_);
    // A clear top bit marks a divider: 0B 54 gives N = 2900. Other writes are just recorded.
    if (cur_[0] < 0x80 && cur_.size() >= 2) {
      n_ = uint16_t(((cur_[0] & 0x7F) << 8) | cur_[1]);
      have_n_ = true;
      locked_ = true;
    }
  }
  writing_ = false;
}

std::optional<uint64_t> PllTuner::tuned_hz() const {
  // The guard keeps the unsigned subtraction from wrapping. With a step of 62500 Hz and an IF of
  // 36 MHz, N = 2900 gives 181.25 - 36 = 145.25 MHz.
  if (!have_n_ || uint64_t(n_) * step_ < if_) return std::nullopt;
  return uint64_t(n_) * step_ - if_;
}

std::optional<uint64_t> PllTuner::vision_hz() const {
  if (!have_n_ || uint64_t(n_) * step_ < vision_if_) return std::nullopt;
  return uint64_t(n_) * step_ - vision_if_;
}

DemodModel::DemodModel() : streamer_(std::make_unique<TsStreamer>()) {}

DemodModel::~DemodModel() { streamer_->stop(); }

void DemodModel::set_reception(const Reception& r) {
  std::lock_guard<std::mutex> g(stream_m_);
  rx_ = r;
}

// Takes stream_m_, so callers must not hold it. Without reception settings, a carrier at the tuned
// frequency is enough.
const Carrier* DemodModel::on_air(uint64_t tolerance_hz) const {
  std::lock_guard<std::mutex> g(stream_m_);
  if (!rf_ || !tuner_) return nullptr;
  auto t = tuner_->tuned_hz();
  if (!t) return nullptr;
  // A satellite tuner sits on the LNB's output: the carrier is the tuned frequency plus the
  // local oscillator of the band in use. A carrier given at the IF itself (below the LNB
  // bands) is found directly, without LNB checks.
  bool via_lnb = rx_ && rx_->standard == Standard::Dvbs && rx_->lnb_band >= 0;
  const Carrier* c = nullptr;
  if (via_lnb) c = rf_->find(*t + (rx_->lnb_band ? kLnbHighLo : kLnbLowLo), tolerance_hz);
  if (!c) {
    // The match was made at the tuned frequency itself, so polarisation, band and switch port no
    // longer apply.
    via_lnb = false;
    c = rf_->find(*t, tolerance_hz);
  }
  if (!c || !rx_) return c;
  const Reception& r = *rx_;
  if (c->standard != r.standard) return nullptr;
  // Zero means unspecified on either side and passes the check.
  if (r.standard == Standard::Dvbt && c->bandwidth_hz && r.bandwidth_hz && r.bandwidth_hz != c->bandwidth_hz) return nullptr;
  if (via_lnb) {
    if (r.polarisation && c->polarisation && r.polarisation != c->polarisation) return nullptr;
    if (r.lnb_band >= 0 && r.lnb_band != c->lnb_band) return nullptr;
    if (r.diseqc_port && c->diseqc_port && r.diseqc_port != c->diseqc_port) return nullptr;
  }
  return c;
}

void DemodModel::attach_ts(TsPort& port, bool paced) {
  {
    std::lock_guard<std::mutex> g(stream_m_);
    streamer_->stop();
    streaming_ = nullptr;
    port_ = &port;
    paced_ = paced;
    port.set_packet_size(packet_size_);
  }
  // Called after the block above has released stream_m_, because follow_lock() takes it again.
  update_stream();
}

void DemodModel::set_ts_packet_size(size_t n) {
  std::lock_guard<std::mutex> g(stream_m_);
  // Other sizes are ignored. An accepted one is kept for a port attached later.
  if (n != 188 && n != 204) return;
  packet_size_ = n;
  if (port_) port_->set_packet_size(n);
}

void DemodModel::detach_ts() {
  std::lock_guard<std::mutex> g(stream_m_);
  streamer_->stop();
  streaming_ = nullptr;
  port_ = nullptr;
}

void DemodModel::update_stream() { follow_lock(locked()); }

// Makes the stream match the given carrier; null stops it.
void DemodModel::follow_lock(const Carrier* c) const {
  std::lock_guard<std::mutex> g(stream_m_);
  if (!port_) return;
  // Keeps a running stream going, so repeated status polls do not restart it from the beginning.
  if (c == streaming_ && streamer_->playing()) return;
  streamer_->stop();
  streaming_ = nullptr;
  if (!c || !c->feed) return;
  const RfScenario* rf = rf_;
  // The callback holds the carrier's address, which must stay valid while the stream plays.
  streamer_->play(c->feed, *port_, [rf, c] { return rf->on_air(c); }, paced_);
  streaming_ = c;
}

void DemodModel::settle_stream() { streamer_->settle(); }

bool DemodModel::streaming() const { return streamer_->playing(); }

uint64_t DemodModel::streamed_packets() const { return streamer_->packets(); }

// ---- ZL10353 ---------------------------------------------------------------------------------

Zl10353::Zl10353(I2cBus& bus, uint8_t chip_id) : bus_(bus), id_(chip_id) {
  // The two register layouts differ in where the same functions sit; the rest of the class uses
  // these stored numbers.
  bool a = layout_a();
  status_ = a ? 0x00 : 0x06;
  snr_ = a ? 0x09 : 0x10;
  tuner_ctl_ = a ? 0x88 : 0x62;
  tuner_data_ = a ? 0x58 : 0x67;
  tuner_go_ = a ? 0x5D : 0x70;
  lock_mask_ = a ? 0x38 : 0x26;
  rate_hi_ = a ? 0x54 : 0x65;
  set_reception(Reception{Standard::Dvbt});
}

uint32_t Zl10353::bandwidth_hz() const {
  // The nominal rate word: bandwidth x 8/7 x 2^17 / ADC clock (40.96 MHz on the older layout,
  // 45.056 MHz on the newer). A word for no channel bandwidth locks on nothing.
  const uint16_t rate = uint16_t(regs_[rate_hi_] << 8 | regs_[rate_hi_ + 1]);
  if (rate == 0) return 0;  // not set yet
  const double clock = layout_a() ? 40.96e6 : 45.056e6;
  const double bw = double(rate) * clock / 131072.0 * 7.0 / 8.0;
  const long mhz = std::lround(bw / 1e6);
  // Returns 1 and not 0, since 0 would skip the bandwidth comparison in on_air() and 1 fails it
  // against a real channel width.
  if (mhz < 5 || mhz > 8 || std::abs(bw - double(mhz) * 1e6) > 50e3) return 1;
  return uint32_t(mhz) * 1000000u;
}

void Zl10353::power_on_reset() {
  regs_.fill(0);
  pending_ = false;
}

void Zl10353::on_write(uint8_t r, uint8_t v) {
  regs_[r] = v;
  // The word arrives a byte at a time, so the bandwidth is worked out again after either half.
  if (r == rate_hi_ || r == rate_hi_ + 1) set_reception(Reception{Standard::Dvbt, bandwidth_hz()});
  if (r >= tuner_data_ && r < tuner_data_ + 5) pending_ = true;
  // The five registers hold the tuner's address and four data bytes. A repeated go without new
  // bytes sends nothing.
  if (r == tuner_go_ && v == 1 && pending_) {
    pending_ = false;
    std::vector<uint8_t> bytes(regs_.begin() + tuner_data_ + 1, regs_.begin() + tuner_data_ + 5);
    // The tuner has had its stop by the time this returns, so the stream update below sees the new
    // frequency.
    bus_.forward_write(this, regs_[tuner_data_], bytes);
    update_stream();  // a new channel: the stream follows the lock
  }
}

uint8_t Zl10353::on_read(uint8_t r) {
  if (r == 0x7F) return id_;
  const Carrier* c = on_air();
  bool lock = c && c->standard == Standard::Dvbt;
  if (r == status_) {
    follow_lock(lock ? c : nullptr);  // the tuner may have moved behind the gate
    return lock ? uint8_t(lock_mask_ | 0x01) : 0x00;
  }
  if (r == snr_) {
    if (!lock) return 0;
    if (c->raw_quality >= 0) return uint8_t(c->raw_quality);
    // SNR in tenths of a dB on the older layout and in eighths on the newer: 20 dB (2000) reads as
    // 200 or 160.
    int s = layout_a() ? c->snr_cdb / 10 : c->snr_cdb * 8 / 100;
    return uint8_t(s > 255 ? 255 : s);
  }
  return regs_[r];
}

// ---- MT2060 ----------------------------------------------------------------------------------

Mt2060::Mt2060(uint32_t f_out) : f_out_(f_out) { power_on_reset(); }

void Mt2060::power_on_reset() {
  regs_.fill(0);
  regs_[0] = 0x63;
  regs_[8] = 0x40;
  programmed_ = false;
}

void Mt2060::on_write(uint8_t r, uint8_t v) {
  if (r == 0) return;  // part id is read-only
  regs_[r] = v;
  // One write to any synthesiser register is enough for register 6 to report lock.
  if (r >= 1 && r <= 5) programmed_ = true;
}

uint8_t Mt2060::on_read(uint8_t r) {
  if (r == 6) return programmed_ ? 0x88 : 0x00;  // both synthesisers locked, LO1 centred
  return regs_[r];
}

uint64_t Mt2060::lo1() const {
  // Register 1 gives the upper four bits of the fraction and register 3 the lower two. With both
  // fields 1 and register 2 at 75, LO1 is 1200 + 5 x 0.25 = 1201.25 MHz.
  uint64_t num1 = uint64_t((regs_[1] & 0x0F) << 2) | ((regs_[3] >> 4) & 0x03);
  return 16000000ull * regs_[2] + 250000ull * num1;
}

uint64_t Mt2060::lo2() const {
  // The 13-bit fraction is spread over three registers, and register 5 also holds the divider
  // above its bit 0: 84 there with a zero fraction gives 66 x 16 = 1056 MHz.
  uint64_t num2 = uint64_t(regs_[3] & 0x0F) | uint64_t(regs_[4]) << 4 | uint64_t(regs_[5] & 1) << 12;
  uint64_t div2 = regs_[5] >> 1;
  return 16000000ull * div2 + 16000000ull * num2 / 8191;
}

std::optional<uint64_t> Mt2060::tuned_hz() const {
  if (!programmed_) return std::nullopt;
  // Input = LO1 - LO2 - output IF: 1720 - 1184 - 36 = 500 MHz. A result of zero or less counts as
  // not tuned.
  uint64_t a = lo1(), b = lo2() + f_out_;
  if (a <= b) return std::nullopt;
  return a - b;
}

// ---- Xceive ----------------------------------------------------------------------------------

XceiveTuner::XceiveTuner(uint16_t product, size_t fw_bytes, int data_prefix)
    : product_(product), fw_bytes_(fw_bytes), prefix_(data_prefix), running_(fw_bytes == 0) {}

bool XceiveTuner::start(bool read) {
  if (read)
    read_pos_ = 0;
  else {
    writing_ = true;
    cur_.clear();
  }
  return true;
}

bool XceiveTuner::write(uint8_t b) {
  cur_.push_back(b);
  return true;
}

void XceiveTuner::stop() {
  if (writing_ && !cur_.empty()) command(cur_);
  writing_ = false;
}

void XceiveTuner::power_on_reset() {
  // A tuner that needs no firmware is running again at once; others must be loaded anew.
  running_ = fw_bytes_ == 0;
  fw_received_ = 0;
  read_reg_ = 0;
  regs_.clear();
  divider_ = 0;
  tune_next_ = false;
}

void XceiveTuner::command(const std::vector<uint8_t>& w) {
  if (!running_) {
    // Before its firmware runs an XC5000 still answers its product register, with 0x2000 (the
    // probe's way of finding a tuner still to be loaded); a two-byte write sets the register.
    if (product_ != 3028 && w.size() == 2) read_reg_ = uint16_t(w[0] << 8 | w[1]);
    // Firmware download: command byte(s) then payload.
    fw_received_ += w.size() > size_t(prefix_) ? w.size() - size_t(prefix_) : 0;
    // The download is judged by length alone, less the prefix of each write: with a prefix of 1, a
    // 64-byte write counts as 63.
    if (fw_received_ >= fw_bytes_) {
      running_ = true;
      ++downloads_;
    }
    // The write that completes the download is not also taken as a command.
    return;
  }
  if (w.size() == 2) {
    read_reg_ = uint16_t(w[0] << 8 | w[1]);
    return;
  }
  if (w.size() != 4) return;  // SCODE tables, standard images: accepted
  // On the 3028 a write to register 8002 announces the divider, which comes in the last two bytes
  // of a following four-byte write beginning with 00. The other products take it straight from
  // register 3.
  if (tune_next_ && w[0] == 0x00) {
    divider_ = uint32_t(w[2] << 8 | w[3]);
    tune_next_ = false;
    return;
  }
  uint16_t r = uint16_t(w[0] << 8 | w[1]), v = uint16_t(w[2] << 8 | w[3]);
  regs_[r] = v;
  if (product_ == 3028) {
    if (r == 0x8002) tune_next_ = true;
    if (r == 0x8008) power_on_reset();  // power down: firmware gone
  } else {
    if (r == 3) divider_ = v;
    if (r == 10) power_on_reset();
  }
}

uint8_t XceiveTuner::read() {
  uint16_t v = 0;
  if (!running_ && product_ != 3028 && read_reg_ == 8) v = 0x2000;
  if (running_) {
    const Carrier* c = on_air(500000);
    bool lock = c != nullptr;
    if (product_ == 3028) {
      switch (read_reg_) {
        case 2: v = lock ? 1 : 0; break;
        case 4: v = version_; break;
        case 8: v = product_; break;
      }
    } else {
      switch (read_reg_) {
        case 1: v = lock ? 3 : 0; break;
        case 4: v = lock ? 1 : 0; break;
        case 7: v = version_; break;
        case 8: v = product_; break;
      }
    }
  }
  // High byte first; reads past the second repeat the low byte. The value is worked out anew for
  // each byte.
  uint8_t b = read_pos_ == 0 ? uint8_t(v >> 8) : uint8_t(v);
  ++read_pos_;
  return b;
}

std::optional<uint64_t> XceiveTuner::tuned_hz() const {
  if (!running_ || !divider_) return std::nullopt;
  // The divider counts steps of 15625 Hz, so 32000 is 500 MHz.
  return uint64_t(divider_) * 15625;
}

int XceiveTuner::reg(uint16_t r) const {
  auto it = regs_.find(r);
  // -1 tells a register that was not written from one holding zero.
  return it == regs_.end() ? -1 : it->second;
}

}  // namespace hw
