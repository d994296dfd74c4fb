/*
 * Plays the chip's side of an I2C bus whose lines the master sets and reads. Setters and readers
 * go through update(), which works out the levels, records changes and turns SCL edges into
 * on_rise() and on_fall(), and SDA changes under high SCL into start or stop. The master's bits
 * are sampled on the rise; phase_ advances on the fall, where session_ takes or supplies whole
 * bytes.
 */
#include "hw/wire.h"

#include "win/clock.h"

namespace hw {

void I2cWire::set_scl(bool high) {
  std::lock_guard<std::recursive_mutex> g(m_);
  m_scl_ = high;
  update();
}

void I2cWire::set_sda(bool high) {
  std::lock_guard<std::recursive_mutex> g(m_);
  m_sda_ = high;
  update();
}

bool I2cWire::scl() {
  std::lock_guard<std::recursive_mutex> g(m_);
  update();
  return scl_;
}

bool I2cWire::sda() {
  std::lock_guard<std::recursive_mutex> g(m_);
  update();
  return sda_;
}

void I2cWire::start_recording() {
  std::lock_guard<std::recursive_mutex> g(m_);
  // Settles a stretch that has already run out, so its edge stays out of the recording and the
  // event at 0 holds current levels.
  update();
  recording_ = true;
  t0_ = win::clock().now();
  events_.clear();
  events_.push_back(Event{0, scl_, sda_});
}

void I2cWire::record() {
  if (!recording_) return;
  int64_t t = win::clock().now() - t0_;
  // Two changes at one clock reading are kept apart by one step: a chip changes SDA just
  // after the SCL edge it reacts to, as its hold time puts it.
  if (!events_.empty() && t <= events_.back().t) t = events_.back().t + 1;
  events_.push_back(Event{t, scl_, sda_});
}

void I2cWire::update() {
  // The end of a stretch is noticed only when a call gets here, so a master polling scl() brings
  // about the delayed rising edge itself.
  bool scl_now = m_scl_ && win::clock().now() >= stretch_until_;
  if (scl_now != scl_) {
    scl_ = scl_now;
    record();
    if (scl_now)
      on_rise();
    else
      on_fall();
  }
  // Worked out after the SCL edge because on_fall() may have just changed s_sda_; scl_ is low by
  // then, so the chip's own bits don't pass for a start or stop.
  bool sda_now = m_sda_ && s_sda_;
  if (sda_now != sda_) {
    sda_ = sda_now;
    record();
    if (scl_) {
      if (!sda_now) {  // start or repeated start
        phase_ = Phase::Address;
        // The SCL fall after a start finds 0 here, not 8, and so isn't taken for the end of a
        // byte.
        bits_ = 0;
        shift_ = 0;
        s_sda_ = true;
      } else {  // stop
        session_.stop();
        phase_ = Phase::Idle;
        s_sda_ = true;
      }
    }
  }
}

void I2cWire::on_rise() {
  switch (phase_) {
    case Phase::Address:
    case Phase::Write:
      if (bits_ < 8) {
        shift_ = uint8_t(shift_ << 1 | (sda_ ? 1 : 0));
        ++bits_;
      }
      break;
    case Phase::ReadAck:
      acked_ = !sda_;
      break;
    default:
      break;
  }
}

void I2cWire::on_fall() {
  auto stretch = [&] {
    if (stretch_ > 0) stretch_until_ = win::clock().now() + stretch_;
  };
  auto load = [&] {
    shift_ = session_.read();
    bits_ = 0;
    s_sda_ = (shift_ & 0x80) != 0;
    phase_ = Phase::Read;
  };
  switch (phase_) {
    case Phase::Address:
      if (bits_ == 8) {
        // Bit 0 is the direction: 0xA1 reads, 0xA0 writes.
        reading_ = shift_ & 1;
        acked_ = session_.start(shift_);
        s_sda_ = !acked_;
        phase_ = Phase::AddressAck;
      }
      break;
    case Phase::AddressAck:
      s_sda_ = true;
      if (!acked_) {
        phase_ = Phase::Ignore;
        break;
      }
      stretch();
      if (reading_) {
        load();
      } else {
        phase_ = Phase::Write;
        bits_ = 0;
        shift_ = 0;
      }
      break;
    case Phase::Write:
      if (bits_ == 8) {
        acked_ = session_.write(shift_);
        s_sda_ = !acked_;
        phase_ = Phase::WriteAck;
      }
      break;
    case Phase::WriteAck:
      s_sda_ = true;
      if (acked_) {
        stretch();
        phase_ = Phase::Write;
        bits_ = 0;
        shift_ = 0;
      } else {
        phase_ = Phase::Ignore;
      }
      break;
    case Phase::Read:
      ++bits_;
      if (bits_ < 8) {
        // load() has already put out bit 7, so the first fall makes bits_ 1 and shows bit 6: 0xA0
        // goes out as 1, 0, 1, then zeros.
        s_sda_ = ((shift_ >> (7 - bits_)) & 1) != 0;
      } else {
        s_sda_ = true;
        phase_ = Phase::ReadAck;
      }
      break;
    case Phase::ReadAck:
      if (acked_) {
        stretch();
        load();
      } else {
        phase_ = Phase::Ignore;
      }
      break;
    case Phase::Idle:
    case Phase::Ignore:
      break;
  }
}

std::string I2cWire::vcd() const {
  std::string s =
      "$timescale 100 ns $end\n$scope module i2c $end\n$var wire 1 ! scl $end\n$var wire 1 \" sda $end\n"
      "$upscope $end\n$enddefinitions $end\n";
  bool first = true;
  Event last{0, true, true};
  for (const auto& e : events_) {
    s += "#" + std::to_string(e.t) + "\n";
    // The first event writes both levels, later ones only a wire that changed.
    if (first || e.scl != last.scl) s += std::string(e.scl ? "1" : "0") + "!\n";
    if (first || e.sda != last.sda) s += std::string(e.sda ? "1" : "0") + "\"\n";
    first = false;
    last = e;
  }
  if (!events_.empty()) s += "#" + std::to_string(events_.back().t + 100) + "\n";
  return s;
}

}  // namespace hw
