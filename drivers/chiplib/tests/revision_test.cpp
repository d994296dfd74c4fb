#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chiplib/base.h"
#include "chiplib/mt2060.h"
#include "rig.h"

using namespace chiplib;

namespace {
// Every tuner type the library makes for the PCIe driver's revision.
const uint32_t kTypes[] = {4, 7, 8, 9, 10, 11, 12, 14, 16, 17, 19, 20, 21, 22, 23, 24, 25, 27, 28, 30, 31};
ChipProfile Pcie885() { return Profile(ChipProfile::Build::Pcie885); }
}  // namespace

// The revision's base operations on every class: the info kind 21 answer, the reserved
// operation doing nothing, and no class claiming capability 0x4000.
TEST(LibraryRevision, BaseOperationsOnEveryClass) {
  for (uint32_t type : kTypes) {
    SCOPED_TRACE(type);
    Rig r;
    auto& t = r.make(256 + type, 0, 0, nullptr, 0, Pcie885());
    CVelmoTunerDemod* c = t.combination();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetCapabilities() & 0x4000, 0u);
    EXPECT_EQ(t.capabilityFlags() & 0x200000, 0u);  // the manager never forwards the reserved call
    r.clear();
    c->ReservedOperation(1, 2, 3);
    t.callReservedOperation(1, 2, 3);
    EXPECT_TRUE(r.lines().empty());
    if (type == 23) continue;  // the T-DMB front end answers its own info kinds
    uint32_t v = 0;
    c->GetInfo(21, &v, 4);
    EXPECT_EQ(v, 1000u);
    uint32_t untouched = 0xA5A5A5A5;
    c->GetInfo(22, &untouched, 4);
    EXPECT_EQ(untouched, 0xA5A5A5A5u);
  }
}

// The base tuner gate drives gpio line 1 only when the board gives one.
TEST(LibraryRevision, BaseGateFollowsGpioLineOne) {
  struct Case {
    uint8_t line1;
    size_t gpio_lines;
  };
  for (const Case& c : {Case{0, 0}, Case{0x04, 2}}) {
    SCOPED_TRACE(int(c.line1));
    Rig r;
    uint8_t gpio[8] = {0xFF, c.line1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    auto& t = r.make(256 + 21, 0, 0, gpio, 0, Pcie885());
    r.clear();
    t.combination()->SetTunerI2cGate(1);
    t.combination()->SetTunerI2cGate(0);
    size_t n = 0;
    for (const auto& l : r.lines()) n += l.rfind("G ", 0) == 0;
    EXPECT_EQ(n, c.gpio_lines);
  }
}

// The revision traces nothing, not even a tuner type it cannot make.
TEST(LibraryRevision, NoTraceLines) {
  std::vector<std::string> printed;
  auto old = ks::set_debug_sink([&](const std::string& l) { printed.push_back(l); });
  {
    Rig r;
    ks::pool_fail_after(1, 1);  // the bus access object, then the combination
    r.make(256 + 21, 0, 0, nullptr, 0, Pcie885());
    ks::pool_fail_after(0, 0);
    EXPECT_EQ(r.tuner->combination(), nullptr);
  }
  ks::set_debug_sink(old);
  EXPECT_TRUE(printed.empty()) << printed.front();
}

// Each class of the revision moves the same bytes as the library it revises through
// initialisation, digital mode, a tune and a lock poll, on a bus where every address answers.
TEST(LibraryRevision, SameBusTracesAsTheLandedClasses) {
  auto run = [](uint32_t type, ChipProfile profile) {
    Rig r;
    std::vector<std::unique_ptr<hw::RegisterSink>> sinks;
    for (uint8_t a = 1; a < 0x78; ++a) {
      sinks.push_back(std::make_unique<hw::RegisterSink>());
      r.board.bus.attach(a, *sinks.back());
    }
    CTunerI2c i2c;
    i2c.Attach(&r.board.master, &r.board.gpio);
    CVelmoTunerDemod* c = CreateCombination(type, 0xC2, profile);
    c->SetI2c(&i2c);
    c->SetDemodAddress(0x1C);
    c->Initialize();
    c->SetTvMode(1);
    c->SetBandwidth(8);
    c->CommitTune(474000000);
    uint32_t q = 0;
    c->IsLocked(&q);
    c->SetTvMode(0);
    c->SetAtvStandard(kKeyNtscM, kAudioBtsc);
    c->CommitTune(175250000);
    Lines lines = r.lines();
    ks::pool_delete(c, kPoolTag);
    return lines;
  };
  for (uint32_t type : kTypes) {
    SCOPED_TRACE(type);
    const Lines landed = run(type, ChipProfile{});
    EXPECT_GT(landed.size(), 3u);
    EXPECT_EQ(landed, run(type, Pcie885()));
  }
}

// The DVB-T PLL combinations pass over 777.25 and 823.25 MHz in this revision too, and report
// those frequencies as not tuned, as the landed library does, without a byte on the bus.
TEST(LibraryRevision, DvbtCombinationsPassOverTheTwoSkippedFrequencies) {
  for (uint32_t type : {10u, 11u, 21u, 25u}) {
    for (uint32_t hz : {777250000u, 823250000u}) {
      SCOPED_TRACE(std::to_string(type) + " at " + std::to_string(hz));
      Rig r;
      hw::Zl10353 demod(r.board.bus, 0x14);
      r.board.bus.attach8(0x1E, demod);
      auto& t = r.make(256 + type, 0, 0, nullptr, 0, Pcie885());
      t.setMode(1);
      r.clear();
      EXPECT_EQ(t.setFrequency(hz, 0, 0), 0u);
      EXPECT_TRUE(r.lines().empty());
      EXPECT_EQ(t.setFrequency(hz + 8000000, 0, 0), 1u);  // the next channel tunes
    }
  }
}

// An MT2060 that could not be opened (nothing answers at its address, or another part does)
// leaves the combination a demodulator only: its tunes report failure and touch the bus not at
// all. With the MT2060 there, the same tune succeeds.
TEST(LibraryRevision, Mt2060ThatNeverOpenedReportsEveryTuneAsFailed) {
  enum class Tuner { Absent, OtherPart, Mt2060 };
  for (Tuner kind : {Tuner::Absent, Tuner::OtherPart, Tuner::Mt2060}) {
    SCOPED_TRACE(int(kind));
    Rig r;
    hw::Zl10353 demod(r.board.bus, 0x14);
    hw::Mt2060 mt;
    hw::Eeprom other;  // answers, with 0x00 where the MT2060 holds its part code
    r.board.bus.attach8(0x1E, demod);
    if (kind == Tuner::Mt2060) r.board.bus.attach8(0xC0, mt, &demod);
    if (kind == Tuner::OtherPart) r.board.bus.attach8(0xC0, other, &demod);
    demod.link(r.board.rf, mt);
    r.board.rf.add({602000000, hw::Standard::Dvbt, 2200});
    auto& t = r.make(256 + 22, 0, 0, nullptr, 0, Pcie885());
    auto* combo = static_cast<CMt2060ZarlinkDvbtTuner*>(t.combination());
    EXPECT_EQ(combo->mt2060().is_open(), kind == Tuner::Mt2060);
    t.setMode(1);
    r.clear();
    EXPECT_EQ(t.setFrequency(602000000, 0, 0), kind == Tuner::Mt2060 ? 1u : 0u);
    if (kind == Tuner::Mt2060) {
      EXPECT_FALSE(r.lines_for(0xC0).empty());
    } else {
      EXPECT_TRUE(r.lines().empty());  // not even the closed tuner's address 0xFF
    }
  }
}

// The revision's named gates: the LGDT3304 opens by clearing bit 0x20 of its register 0x001 and
// closes by setting it; the S5H14xx classes (the Sanyo 6A27 and the Xceive combinations on them)
// have a gate that does nothing.
TEST(LibraryRevision, NamedTunerGates) {
  for (uint32_t type : {30u, 24u, 27u, 31u}) {
    SCOPED_TRACE(type);
    Rig r;
    std::vector<std::unique_ptr<hw::RegisterSink>> sinks;
    for (uint8_t a = 1; a < 0x78; ++a) {
      sinks.push_back(std::make_unique<hw::RegisterSink>());
      r.board.bus.attach(a, *sinks.back());
    }
    auto& t = r.make(256 + type, 0, 0, nullptr, 0, Pcie885());
    r.clear();
    t.combination()->SetTunerI2cGate(1);
    const Lines open = r.lines();
    r.clear();
    t.combination()->SetTunerI2cGate(0);
    const Lines close = r.lines();
    if (type == 30) {  // the sink answers 0x00 to the read
      EXPECT_EQ(open, (Lines{"W B2 00 01", "R B3 00", "W B2 00 01 00"}));
      EXPECT_EQ(close, (Lines{"W B2 00 01", "R B3 00", "W B2 00 01 20"}));
    } else {
      EXPECT_TRUE(open.empty());
      EXPECT_TRUE(close.empty());
    }
  }
}
