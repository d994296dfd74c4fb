// Test rig: a simulated board (bus, GPIO, RF, trace) on a virtual clock, and a tuner
// manager made on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chiplib/tuner.h"
#include "hw/broadcast.h"
#include "hw/bus.h"
#include "hw/chips.h"
#include "ks/ks.h"

// A library profile for the driver build `b`, the rest as default.
inline chiplib::ChipProfile Profile(chiplib::ChipProfile::Build b) {
  chiplib::ChipProfile p;
  p.build = b;
  return p;
}

struct Rig {
  ks::SteppingClock clock;
  win::ScopedClock use{clock};
  hw::Board board;
  std::unique_ptr<chiplib::COskaTuner> tuner;

  chiplib::COskaTuner& make(uint32_t type, uint8_t tuner_addr = 0, uint8_t demod_addr = 0,
                            const uint8_t* gpio = nullptr, uint32_t read_info = 0,
                            chiplib::ChipProfile profile = {}) {
    board.master.AddRef();
    tuner = std::make_unique<chiplib::COskaTuner>(&board.master, &board.gpio, type, tuner_addr, demod_addr, gpio,
                                                  read_info, profile);
    return *tuner;
  }
  std::vector<std::string> lines() const { return board.trace.lines(); }
  std::vector<std::string> lines_for(uint8_t a) const { return board.trace.lines_for(a); }
  void clear() { board.trace.clear(); }
  uint64_t ms() { return clock.now_us() / 1000; }
  // Puts the carriers of one standard in the shipped channel plan on the board's aerial,
  // without their streams (lock, levels and parameters only), and returns them in plan order.
  std::vector<hw::Carrier> add_default_carriers(hw::Standard standard) {
    std::ifstream f(hw::default_scenario_path());
    std::stringstream ss;
    ss << f.rdbuf();
    std::vector<hw::Carrier> out;
    for (const auto& e : hw::parse_scenario(ss.str(), "default"))
      if (e.carrier.standard == standard) {
        hw::Carrier c = e.carrier;
        c.feed = nullptr;
        board.rf.add(c);
        out.push_back(c);
      }
    return out;
  }
};

using Lines = std::vector<std::string>;

// True when `want` appears in `lines` in order (other lines may come between).
inline ::testing::AssertionResult InOrder(const Lines& lines, const Lines& want) {
  size_t i = 0;
  for (const auto& l : lines)
    if (i < want.size() && l == want[i]) ++i;
  if (i == want.size()) return ::testing::AssertionSuccess();
  std::string all;
  for (const auto& l : lines) all += "\n  " + l;
  return ::testing::AssertionFailure() << "missing \"" << want[i] << "\" (after " << i << " found) in:" << all;
}

// Writes of more than 64 bytes to `addr8` (firmware parts).
inline size_t CountLongWrites(const Lines& lines, uint8_t addr8) {
  char p[8];
  std::snprintf(p, sizeof p, "W %02X ", addr8);
  size_t n = 0;
  for (const auto& l : lines)
    if (l.rfind(p, 0) == 0 && l.size() > 5 + 64 * 3) ++n;
  return n;
}
