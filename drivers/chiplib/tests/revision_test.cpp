#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chiplib/base.h"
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
