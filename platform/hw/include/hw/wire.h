// I2C at wire level: the SCL and SDA lines a bit-banged master drives, in front of the
// byte-level `I2cBus`. Both lines are open drain (true = released, pulled high). The wire
// decodes start, address, data, acknowledge and stop conditions as the bus protocol defines
// them and passes each byte to the addressed chip model; the chips drive SDA for their
// acknowledge and read bits and may hold SCL low after each acknowledge (clock stretching),
// which a master sees as SCL staying low until the stretch is over on win::clock().
// Every edge can be recorded and written as a VCD file for logic-analyser tools.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "hw/bus.h"

namespace hw {

class I2cWire {
 public:
  explicit I2cWire(I2cBus& bus) : session_(bus) {}

  // Master side.
  void set_scl(bool high);
  void set_sda(bool high);
  bool scl();  // what the master reads back (low while stretched)
  bool sda();

  // Chips hold SCL low this long (100-ns units) after each acknowledge bit; 0 = never.
  void set_stretch(int64_t ticks) { stretch_ = ticks; }

  // Recording of line changes with their clock times, written as VCD (time scale 100 ns,
  // wires "scl" and "sda", time 0 = start of recording).
  void start_recording();
  std::string vcd() const;
  size_t edges() const { return events_.size(); }

 private:
  enum class Phase { Idle, Address, AddressAck, Write, WriteAck, Read, ReadAck, Ignore };
  void update();  // settles the lines, acts on edges
  void on_rise();
  void on_fall();
  void record();

  std::recursive_mutex m_;
  I2cBus::Session session_;
  bool m_scl_ = true, m_sda_ = true;  // master's drive
  bool s_sda_ = true;                 // chip's drive
  int64_t stretch_until_ = 0, stretch_ = 0;
  bool scl_ = true, sda_ = true;      // line levels as last settled
  Phase phase_ = Phase::Idle;
  int bits_ = 0;
  uint8_t shift_ = 0;
  bool reading_ = false, acked_ = false, stretch_pending_ = false;

  bool recording_ = false;
  int64_t t0_ = 0;
  struct Event {
    int64_t t;
    bool scl, sda;
  };
  std::vector<Event> events_;
};

}  // namespace hw
