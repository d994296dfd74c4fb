// The PCIe revision's board table through the tuner manager: property kind 20 finds a board by
// the chips that answer on tuner 1's bus (each after its reset pulse) and hands back its record;
// kind 19 looks a record up by product number.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "../../../chiplib/tests/rig.h"
#include "frontend/combinations.h"
#include "hw/dibcom.h"

using namespace frontend;
using chiplib::BoardRecord;

namespace {

BoardRecord Blank(uint32_t product = 0) {
  BoardRecord r;
  std::memset(&r, 0xEE, sizeof r);
  r.product = product;
  return r;
}

chiplib::COskaTuner& Manager(Rig& r) { return r.make(256, 0, 0, nullptr, 0, Pcie885Profile()); }

using Chips = std::vector<std::unique_ptr<hw::I2cDevice>>;
using Fit = std::function<void(Rig&, Chips&)>;

// Chips made by `make` (rig, address) at each of `addresses`.
template <class Make>
Fit At(std::vector<uint8_t> addresses, Make make) {
  return [addresses, make](Rig& r, Chips& keep) {
    for (uint8_t a : addresses) {
      keep.push_back(make(r, a));
      r.board.bus.attach8(a, *keep.back());
    }
  };
}

std::unique_ptr<hw::I2cDevice> Dib(Rig& r, uint8_t a) { return std::make_unique<hw::Dib7000p>(r.board.bus, a); }
std::unique_ptr<hw::I2cDevice> S5h1411(Rig&, uint8_t) { return std::make_unique<hw::S5h14xx>(true); }
std::unique_ptr<hw::I2cDevice> S5h1409(Rig&, uint8_t) { return std::make_unique<hw::S5h14xx>(false); }
std::unique_ptr<hw::I2cDevice> Zl10353(Rig& r, uint8_t) { return std::make_unique<hw::Zl10353>(r.board.bus, 0x14); }
std::unique_ptr<hw::I2cDevice> Xc5000(Rig&, uint8_t) { return std::make_unique<hw::XceiveTuner>(5000, 0, 2); }
// A cold XC5000: its firmware still to come, its product register reads 0x2000.
std::unique_ptr<hw::I2cDevice> ColdXc5000(Rig&, uint8_t) { return std::make_unique<hw::XceiveTuner>(5000, 12290, 2); }

}  // namespace

// A table of buses: the product found (0: none), and the record that comes with it.
TEST(BoardTable, ProbeFindsTheBoardByItsChips) {
  struct Case {
    const char* name;
    Fit fit;
    uint32_t product;
    bool dual;
  } cases[] = {
      {"empty bus", At({}, Dib), 0, false},
      {"one DiB7070P", At({0x12}, Dib), 88512, false},
      {"two DiB7070P", At({0x12, 0x22}, Dib), 88514, true},
      {"a DiB7000P at another address", At({0x80}, Dib), 0, false},
      {"one S5H1411", At({0x32}, S5h1411), 88533, false},
      {"an S5H1409 (no S5H1411 identity)", At({0x32}, S5h1409), 0, false},
      {"a ZL10353", At({0x1C}, Zl10353), 88537, false},
      {"an XC5000 with its firmware", At({0xC8}, Xc5000), 88538, false},
      {"an XC5000 before its firmware", At({0xC8}, ColdXc5000), 88538, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    Chips keep;
    c.fit(r, keep);
    auto& t = Manager(r);
    BoardRecord rec = Blank(12345);
    const uint32_t found = t.getProperty(20, &rec, sizeof rec);
    EXPECT_EQ(found, c.product ? 1u : 0u);
    EXPECT_EQ(rec.product, c.product);
    if (!c.product) {
      BoardRecord zero;
      std::memset(&zero, 0, sizeof zero);
      EXPECT_EQ(std::memcmp(&rec, &zero, sizeof rec), 0) << "the record is left zeroed";
      continue;
    }
    EXPECT_EQ((rec.flags & BoardRecord::kDualTuner) != 0, c.dual);
    EXPECT_NE(rec.tuner[0].type, 0u);
    EXPECT_EQ(rec.tuner[1].type != 0, c.dual);
    EXPECT_STRNE(rec.caption, "");
  }
}

// Each chip's reset mask is pulsed low for 10 ms and released before it is read; a mask just
// pulsed is not pulsed again for the next entry's chip.
TEST(BoardTable, ResetPulsesBeforeEachChip) {
  auto pulses = [](bool with_dib) {
    Rig r;
    hw::Dib7000p one(r.board.bus, 0x12);
    if (with_dib) r.board.bus.attach8(0x12, one);
    auto& t = Manager(r);
    r.clear();
    BoardRecord rec = Blank();
    t.getProperty(20, &rec, sizeof rec);
    Lines gpio;
    for (const auto& l : r.lines())
      if (l.rfind("G ", 0) == 0) gpio.push_back(l);
    return gpio;
  };
  // Entry 1's first chip answers, its second (mask 0x01) does not; entry 2's chip is pulsed again.
  EXPECT_EQ(pulses(true), (Lines{"G 02=00", "G 02=02", "G 01=00", "G 01=01", "G 02=00", "G 02=02"}));
  // Nothing answers: entries 1, 3, 4 and 8 pulse; 2, 5, 6 and 7 follow a chip of the same mask.
  EXPECT_EQ(pulses(false), (Lines{"G 02=00", "G 02=02", "G 01=00", "G 01=01", "G 02=00", "G 02=02", "G 01=00",
                                  "G 01=01"}));
  Rig r;
  auto& t = Manager(r);
  const uint64_t start = r.ms();
  BoardRecord rec = Blank();
  t.getProperty(20, &rec, sizeof rec);
  EXPECT_EQ(r.ms() - start, 4 * 15u) << "10 ms low and 5 ms after each pulse";
}

// Kind 19: product 0 gives the first record; an unknown product and a short record give 0
// and leave the data as it was.
TEST(BoardTable, RecordByProductNumber) {
  Rig r;
  auto& t = Manager(r);
  BoardRecord rec = Blank(0);
  ASSERT_EQ(t.getProperty(19, &rec, sizeof rec), 1u);
  EXPECT_EQ(rec.product, 0u);
  EXPECT_EQ(std::string(rec.caption), "VantraHDTV");
  rec = Blank(88514);
  ASSERT_EQ(t.getProperty(19, &rec, sizeof rec), 1u);
  EXPECT_EQ(rec.flags & BoardRecord::kDualTuner, BoardRecord::kDualTuner);
  EXPECT_EQ(rec.tuner[1].demod_address, 0x22);
  for (uint32_t size : {uint32_t(sizeof rec), uint32_t(sizeof rec - 1)}) {
    const uint32_t product = size == sizeof rec ? 99999u : 88512u;
    rec = Blank(product);
    const BoardRecord before = rec;
    EXPECT_EQ(t.getProperty(19, &rec, size), 0u) << size;
    EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0) << size;
  }
}
