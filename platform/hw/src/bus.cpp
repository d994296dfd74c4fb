/*
 * Simulates an I2C bus, the GPIO lines that hold chips in reset, and a table of radio carriers. A
 * transaction, run whole or step by step through a session, finds the device by its 7-bit address,
 * checks its reset line and gate, moves the bytes, then tells the devices about the stop and the
 * gates that they were used. Its trace slot is taken at the beginning and filled in at the end.
 * Bus and GPIO work share the trace's recursive lock, so a chip can forward a write from inside
 * its own handler. The carriers have a separate mutex.
 */
#include "hw/bus.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <set>

namespace hw {

std::string hex_bytes(const std::vector<uint8_t>& v) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < v.size(); ++i) {
    std::snprintf(b, sizeof b, "%02X", v[i]);
    if (i) s += ' ';
    s += b;
  }
  return s;
}

std::string TraceEntry::text() const {
  char b[32];
  if (kind == Kind::Gpio) {
    // Bits outside the mask are dropped from the text: mask 0C with value FF prints as "G 0C=0C".
    std::snprintf(b, sizeof b, "G %02X=%02X", mask, value & mask);
    return b;
  }
  std::string s = kind == Kind::Forwarded ? "> " : "";
  for (size_t i = 0; i < msgs.size(); ++i) {
    const auto& m = msgs[i];
    if (i) s += " ; ";
    // The read bit is put back for display, so a read from address A0 shows as "R A1".
    std::snprintf(b, sizeof b, "%c %02X", m.read ? 'R' : 'W', m.read ? (m.addr8 | 1) : m.addr8);
    s += b;
    if (!m.data.empty()) s += " " + hex_bytes(m.data);
    if (m.nack) s += " NACK";
  }
  return s;
}

std::vector<std::string> Trace::lines() const {
  std::lock_guard<std::recursive_mutex> g(m_);
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.text());
  return out;
}

std::vector<std::string> Trace::lines_for(uint8_t addr8) const {
  std::lock_guard<std::recursive_mutex> g(m_);
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (e.kind == TraceEntry::Kind::Gpio) continue;
    for (const auto& m : e.msgs) {
      // Bit 0 is ignored on both sides, so A0 and A1 select the same entries.
      if ((m.addr8 & 0xFE) == (addr8 & 0xFE)) {
        out.push_back(e.text());
        // One match is enough; a write followed by a read of the same chip lists its entry once.
        break;
      }
    }
  }
  return out;
}

void I2cDevice::set_reset(bool held) {
  bool was = reset_held_;
  reset_held_ = held;
  // Only the change from held to released resets the chip. Releasing a line that is already
  // released keeps its registers.
  if (was && !held) power_on_reset();
}

// The bus stores plain pointers, so the device and its gate must outlive their use here. A second
// device at the same address replaces the first.
void I2cBus::attach(uint8_t addr7, I2cDevice& dev, Gate* behind) { devices_[addr7 & 0x7F] = Slot{&dev, behind}; }

bool I2cBus::run(std::vector<I2cMessage>& msgs, const Gate* forwarder) {
  std::lock_guard<std::recursive_mutex> g(trace_.board_lock());
  std::vector<I2cDevice*> addressed;
  std::set<Gate*> passed;
  // The transaction is logged before anything a chip forwards while handling it.
  size_t slot = trace_.size();
  trace_.add(TraceEntry{});
  bool ok = true;
  for (auto& m : msgs) {
    auto it = devices_.find(uint8_t(m.addr8 >> 1));
    I2cDevice* dev = nullptr;
    if (it != devices_.end() && !it->second.dev->in_reset()) {
      Gate* g = it->second.behind;
      // Ordinary traffic reaches a gated device when its gate is open. A forwarded write gets in
      // whatever the gate's state, but only to devices behind the forwarding chip itself or behind
      // no gate.
      if (!g || g == forwarder || (!forwarder && g->gate_open())) {
        dev = it->second.dev;
        if (g && g != forwarder) passed.insert(g);
      }
    }
    // An unknown address, a chip in reset, a closed gate and a refused start all end the same way,
    // as a NACK. The messages after it are not run.
    if (!dev || !dev->start(m.read)) {
      m.nack = true;
      m.data.clear();
      ok = false;
      break;
    }
    addressed.push_back(dev);
    if (m.read) {
      for (auto& b : m.data) b = dev->read();
    } else {
      for (size_t i = 0; i < m.data.size(); ++i) {
        if (!dev->write(m.data[i])) {
          // The refused byte stays in the record: a NACK on the third of five bytes leaves three.
          m.data.resize(i + 1);
          m.nack = true;
          ok = false;
          break;
        }
      }
      if (!ok) break;
    }
  }
  // Stops come once per device after the last message, also after a NACK. Chips that decode a
  // command in stop() therefore see a write and a following read as one transaction.
  std::set<I2cDevice*> stopped;
  for (auto* d : addressed)
    if (stopped.insert(d).second) d->stop();
  for (auto* g : passed) g->gate_used();
  TraceEntry e;
  e.kind = forwarder ? TraceEntry::Kind::Forwarded : TraceEntry::Kind::Transfer;
  e.msgs = msgs;
  trace_.set(slot, std::move(e));
  return ok;
}

bool I2cBus::Session::start(uint8_t addr8) {
  std::lock_guard<std::recursive_mutex> g(bus_.trace_.board_lock());
  // The first start opens the trace entry; further starts before stop() add messages to it.
  if (slot_ == kNone) {
    slot_ = bus_.trace_.size();
    bus_.trace_.add(TraceEntry{});
  }
  bool read = addr8 & 1;
  msgs_.push_back(I2cMessage{uint8_t(addr8 & 0xFE), read, {}, false});
  dev_ = nullptr;
  auto it = bus_.devices_.find(uint8_t(addr8 >> 1));
  if (it != bus_.devices_.end() && !it->second.dev->in_reset()) {
    Gate* gate = it->second.behind;
    if (!gate || gate->gate_open()) {
      if (gate) passed_.insert(gate);
      if (it->second.dev->start(read)) dev_ = it->second.dev;
    }
  }
  if (!dev_) {
    msgs_.back().nack = true;
    return false;
  }
  if (std::find(addressed_.begin(), addressed_.end(), dev_) == addressed_.end()) addressed_.push_back(dev_);
  return true;
}

bool I2cBus::Session::write(uint8_t b) {
  std::lock_guard<std::recursive_mutex> g(bus_.trace_.board_lock());
  // After a NACK, bytes are refused and left out of the log until the next start.
  if (!dev_ || msgs_.empty() || msgs_.back().read || msgs_.back().nack) return false;
  msgs_.back().data.push_back(b);
  if (dev_->write(b)) return true;
  msgs_.back().nack = true;
  return false;
}

uint8_t I2cBus::Session::read() {
  std::lock_guard<std::recursive_mutex> g(bus_.trace_.board_lock());
  if (!dev_ || msgs_.empty() || !msgs_.back().read) return 0xFF;  // nobody drives the line
  uint8_t b = dev_->read();
  msgs_.back().data.push_back(b);
  return b;
}

void I2cBus::Session::stop() {
  // A stop without a start logs nothing.
  if (slot_ == kNone) return;
  std::lock_guard<std::recursive_mutex> g(bus_.trace_.board_lock());
  for (auto* d : addressed_) d->stop();
  for (auto* gate : passed_) gate->gate_used();
  TraceEntry e;
  e.msgs = std::move(msgs_);
  bus_.trace_.set(slot_, std::move(e));
  msgs_.clear();
  addressed_.clear();
  passed_.clear();
  dev_ = nullptr;
  slot_ = kNone;
}

bool I2cBus::transfer(std::vector<I2cMessage>& msgs) { return run(msgs, nullptr); }

// Runs from inside a chip's write handler, so it takes the board lock a second time on the same
// thread.
bool I2cBus::forward_write(const Gate* from, uint8_t addr8, const std::vector<uint8_t>& data) {
  std::vector<I2cMessage> msgs{I2cMessage{uint8_t(addr8 & 0xFE), false, data, false}};
  return run(msgs, from);
}

bool I2cMaster::Read(uint8_t addr8, uint32_t length, uint8_t* buffer) {
  std::vector<I2cMessage> msgs{I2cMessage{uint8_t(addr8 & 0xFE), true, std::vector<uint8_t>(length), false}};
  bool ok = bus_.transfer(msgs);
  if (ok && buffer) std::copy(msgs[0].data.begin(), msgs[0].data.end(), buffer);
  return ok;
}

bool I2cMaster::Write(uint8_t addr8, uint32_t length, const uint8_t* buffer) {
  std::vector<I2cMessage> msgs{
      I2cMessage{uint8_t(addr8 & 0xFE), false, std::vector<uint8_t>(buffer, buffer + length), false}};
  // Counted before the transfer, so writes that end in a NACK count too.
  if (clock_ == 0) bitbang_bytes_ += length;
  return bus_.transfer(msgs);
}

bool I2cMaster::WriteThenRead(uint8_t addr8, uint32_t wlength, const uint8_t* wbuffer, uint32_t rlength,
                              uint8_t* rbuffer) {
  // Both messages go in one transaction, so the chip gets no stop between choosing the register
  // and reading it.
  std::vector<I2cMessage> msgs{
      I2cMessage{uint8_t(addr8 & 0xFE), false, std::vector<uint8_t>(wbuffer, wbuffer + wlength), false},
      I2cMessage{uint8_t(addr8 & 0xFE), true, std::vector<uint8_t>(rlength), false}};
  bool ok = bus_.transfer(msgs);
  if (ok && rbuffer) std::copy(msgs[1].data.begin(), msgs[1].data.end(), rbuffer);
  return ok;
}

void Gpio::setBits(uint32_t mask, uint32_t value) {
  std::lock_guard<std::recursive_mutex> g(trace_.board_lock());
  outputs_ |= mask;
  // Bits outside the mask keep their level: state F0 with mask 3C and value 0C becomes CC.
  state_ = (state_ & ~mask) | (value & mask);
  TraceEntry e;
  e.kind = TraceEntry::Kind::Gpio;
  e.mask = mask;
  e.value = value;
  trace_.add(std::move(e));
  for (auto& w : wires_)
    if (w.mask & mask) w.dev->set_reset((state_ & w.mask) == 0);
}

const Carrier* RfScenario::find(uint64_t hz, uint64_t tolerance_hz) const {
  std::lock_guard<std::mutex> g(m_);
  const Carrier* best = nullptr;
  uint64_t best_d = 0;
  for (const auto& e : carriers_) {
    if (!e.on) continue;
    const auto& c = e.c;
    uint64_t d = c.freq_hz > hz ? c.freq_hz - hz : hz - c.freq_hz;
    // A carrier's own capture range, if set, replaces the caller's tolerance. On equal distance
    // the earlier carrier wins.
    uint64_t range = c.capture_range_hz ? c.capture_range_hz : tolerance_hz;
    if (d <= range && (!best || d < best_d)) {
      best = &c;
      best_d = d;
    }
  }
  return best;
}

// Takes the nearest carrier at any distance, on air or not, so that one switched off can be
// switched on again. Null means the table is empty.
Carrier* RfScenario::at(uint64_t hz) {
  std::lock_guard<std::mutex> g(m_);
  Carrier* best = nullptr;
  uint64_t best_d = 0;
  for (auto& e : carriers_) {
    uint64_t d = e.c.freq_hz > hz ? e.c.freq_hz - hz : hz - e.c.freq_hz;
    if (!best || d < best_d) {
      best = &e.c;
      best_d = d;
    }
  }
  return best;
}

bool RfScenario::set_on_air(uint64_t hz, bool on) {
  // at() locks the same non-recursive mutex, so it has to return before the lock below is taken.
  Carrier* c = at(hz);
  if (!c) return false;
  std::lock_guard<std::mutex> g(m_);
  for (auto& e : carriers_)
    if (&e.c == c) e.on = on;
  return true;
}

// Compares addresses, not frequencies; a null or unknown pointer counts as off air.
bool RfScenario::on_air(const Carrier* c) const {
  std::lock_guard<std::mutex> g(m_);
  for (auto& e : carriers_)
    if (&e.c == c) return e.on;
  return false;
}

bool RfScenario::fade(uint64_t hz, int strength_pct, int snr_cdb) {
  Carrier* c = at(hz);
  if (!c) return false;
  std::lock_guard<std::mutex> g(m_);
  c->strength_pct = strength_pct;
  c->snr_cdb = snr_cdb;
  return true;
}

}  // namespace hw
