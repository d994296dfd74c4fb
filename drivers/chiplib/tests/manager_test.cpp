/*
 * Covers what the tuner object does around its combination: choosing it by type and build profile,
 * mapping standards, reading the board EEPROM, passing register and GPIO records, and locking.
 * Most cases go through make with 256 plus the type number, then look at the returned values and
 * at the recorded bus trace. Generic analog tunes follow one pattern on the bus: a divider write,
 * a status poll, and the same write again after lock. Failures are expected as a return value of
 * 0, on a virtual clock that makes the waiting time exact.
 */
#include <gtest/gtest.h>

#include <thread>

#include "rig.h"

using namespace chiplib;

TEST(GenericTuner, TunesPictureCarrierWithDatasheetBytes) {
  Rig r;
  hw::PllTuner pll(62500, 45750000);
  r.board.bus.attach8(0xC2, pll);
  auto& t = r.make(256);  // stays 256: a generic analog tuner, type 1
  EXPECT_EQ(t.getTunerType(), 256u);
  EXPECT_EQ(t.setFrequency(61250000, 0, 0), 0u);  // plan 1 selects no band until a standard is set
  t.setStandard(0x1);
  r.clear();
  EXPECT_EQ(t.setFrequency(61250000, 0, 0), 1u);
  // N = (61.25 + 45.75) MHz / 62.5 kHz = 1712 = 0x06B0, band 0x8E02; lock polled, sent again.
  Lines want{"W C2 06 B0 8E 02", "R C3 40", "W C2 06 B0 8E 02"};
  EXPECT_EQ(r.lines(), want);
  EXPECT_EQ(*pll.tuned_hz(), 61250000u);
}

TEST(GenericTuner, PllThatNeverLocksIsAFailedTune) {
  Rig r;
  hw::PllTuner pll(62500, 45750000);
  pll.set_never_lock(true);
  r.board.bus.attach8(0xC2, pll);
  auto& t = r.make(256 + 9);
  uint64_t t0 = r.ms();
  EXPECT_EQ(t.setFrequency(500000000, 0, 0), 0u);
  // The count also shows that the second divider write, which follows a successful lock, is not
  // sent here.
  EXPECT_EQ(r.lines_for(0xC2).size(), 11u);  // one write, ten status reads
  EXPECT_EQ(r.ms() - t0, 50u);               // 10 x 5 ms on the virtual clock
}

TEST(GenericTuner, MissingChipFailsDistinctly) {
  Rig r;
  auto& t = r.make(256 + 9);
  EXPECT_EQ(t.setFrequency(500000000, 0, 0), 0u);
  // The refused write is the last line of the trace, so no status poll follows when the chip does
  // not answer.
  EXPECT_EQ(r.lines().back(), "W C2 NACK");
}

TEST(TunerManager, TypeReductionAddressesAndMasks) {
  Rig r;
  auto& t = r.make(256 + 5);  // not in the factory: generic, default address 0xC2
  EXPECT_EQ(t.getTunerType(), 5u);
  EXPECT_EQ(t.combination()->GetTunerAddress(), 0xC2);
  EXPECT_EQ(t.combination()->GetTunerType(), 1);
  // The mask lookup takes the type with or without the added 256, as this line and the next show,
  // and gives 0 for type 3.
  EXPECT_EQ(COskaTuner::GetTunerStandardMask(256 + 19), 0x2007Fu);
  EXPECT_EQ(COskaTuner::GetTunerStandardMask(16), 0x80000u);
  EXPECT_EQ(COskaTuner::GetTunerStandardMask(22), 0x20000u);  // the MT2060 combination: DVB-T
  EXPECT_EQ(COskaTuner::GetTunerStandardMask(3), 0u);
  EXPECT_EQ(t.getModeCaps(), 0x1u);
  EXPECT_EQ(t.getStandardsSupported(), 0x1u);
  EXPECT_EQ(t.getMinFrequency(), 55250000u);
  t.setModulation(11);
  EXPECT_EQ(t.getModulation(), 3u);
  // The value starts at 1 so that the 0 below must come from the property. Zero is the id of a
  // tuner made without the EEPROM argument; a board that was asked for its EEPROM and has none
  // reports all ones instead.
  uint64_t id = 1;
  EXPECT_EQ(t.getProperty(14, &id, 8), 1u);
  EXPECT_EQ(id, 0u);
  uint32_t flags = 0;
  t.getProperty(3, &flags, 4);
  EXPECT_EQ(flags, 0x8001u);
  EXPECT_EQ(t.getProperty(3, &flags, 2), 0u);  // record too small
}

TEST(TunerManager, StandardsMapToKeyAndAudio) {
  Rig r;
  auto& t = r.make(256 + 9);
  struct Case {
    uint32_t country, ks, key, audio;
  } cases[] = {{49, 0x40, 0x8, 512}, {33, 0x40, 0x8, 2048}, {82, 0x1, 0x1, 512}, {1, 0x1, 0x1, 256},
               {1, 0x2, 0x1, 1024}, {1, 0x100, 0x2, 2048}, {1, 0x200, 0x4, 256}, {1, 0x10000, 0x10, 2048},
               {1, 0x80000, 0x40, 2048}, {1, 0x3, 0, 0}};
  // One tuner runs through all cases, so each must replace what the previous one left. The country
  // matters as well as the standard: 0x40 gives audio 512 for country 49 but 2048 for 33. The last
  // case sets two standard bits at once and must end with key and audio at 0.
  for (auto c : cases) {
    t.setCountry(c.country);
    t.setStandard(c.ks);
    EXPECT_EQ(t.combination()->analog_key(), c.key) << c.ks;
    EXPECT_EQ(t.combination()->audio_system(), c.audio) << c.ks;
  }
}

TEST(TunerManager, BoardEepromLayouts) {
  struct Case {
    uint8_t marker_at;  // 0 = old layout
    uint8_t id_at, text_at;
  } cases[] = {{0x10, 0x00, 0x14}, {0x40, 0x00, 0x44}, {0, 0xF8, 0x04}};
  for (auto c : cases) {
    Rig r;
    hw::Eeprom e;
    // The marker bytes decide the layout. When they are present, the product text starts right
    // after them, at 0x14 or 0x44, and the id is at 0x00; without them the id is at 0xF8 and the
    // text at 0x04.
    if (c.marker_at) e.load(c.marker_at, {0x0B, 0xAD, 0xFA, 0xCE});
    e.load(c.id_at, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
    e.load(c.text_at, {'7', '8', '1', '0', '0', '1', '2', '3', '4', '5', '6', '7'});
    r.board.bus.attach8(0xA0, e);
    auto& t = r.make(256 + 9, 0, 0, nullptr, 1);
    // The id is read as two little-endian 32-bit words, the first one forming the upper half: 01
    // 02 03 04 becomes 0x04030201. Only the first five digits of the text make up the product
    // number.
    EXPECT_EQ(t.boardId(), 0x0403020108070605ull);
    EXPECT_EQ(t.productNumber(), 78100u);
  }
  Rig r;  // no EEPROM: all ones, product 0
  auto& t = r.make(256 + 9, 0, 0, nullptr, 1);
  EXPECT_EQ(t.boardId(), ~0ull);
  EXPECT_EQ(t.productNumber(), 0u);
}

TEST(TunerManager, GpioRecordAndAllocationFailure) {
  Rig r;
  uint8_t rec[8] = {0x10, 0xFF, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
  auto& t = r.make(256 + 9, 0, 0, rec);
  EXPECT_EQ(t.combination()->gpio_line(kLineTunerReset), 0x10);
  EXPECT_EQ(t.combination()->gpio_line(kLineMute), 0x02);
  t.setSwitches(1, 1);
  EXPECT_EQ(r.lines().back(), "G 02=02");
  // The failure is placed by counting pool allocations, so another pool allocation ahead of the
  // combination would move it to a different object.
  ks::pool_fail_after(1, 1);  // the CTunerI2c succeeds, the combination fails
  Rig r2;
  auto& t2 = r2.make(256 + 9);
  EXPECT_EQ(t2.combination(), nullptr);
  EXPECT_EQ(t2.setFrequency(500000000, 0, 0), 0u);
  // Starting from 7 shows that a tuner without a combination still writes 0 to the caller's status
  // word.
  uint32_t q = 7;
  EXPECT_EQ(t2.getSignalStatus(&q), 0u);
  EXPECT_EQ(q, 0u);
}

// Two threads tune to frequencies with different dividers, 0x06B0 and 0x2230. The first ten
// characters of a line hold the address and the divider, so a group of three that mixes both
// threads shows up as a mismatch. The status call adds no bus lines here, which the count of 400 *
// 3 relies on.
TEST(TunerManager, LockKeepsConcurrentTunesWhole) {
  Rig r;
  hw::PllTuner pll(62500, 45750000);
  r.board.bus.attach8(0xC2, pll);
  auto& t = r.make(256 + 9);
  r.clear();
  auto work = [&](uint32_t f) {
    for (int i = 0; i < 200; ++i) {
      t.setFrequency(f, 0, 0);
      uint32_t q;
      t.getSignalStatus(&q);
    }
  };
  std::thread a(work, 61250000), b(work, 501250000);
  a.join();
  b.join();
  auto l = r.lines();
  ASSERT_EQ(l.size(), 400u * 3);
  // write, status, the same divider again: nothing of the other thread in between
  for (size_t i = 0; i < l.size(); i += 3) EXPECT_EQ(l[i].substr(0, 10), l[i + 2].substr(0, 10));
}

TEST(TunerManager, ReleasesI2cReferenceAndPool) {
  // The count is compared with this starting value, not with zero, and only after the inner scope
  // has destroyed the rig and its tuner.
  size_t before = ks::pool_outstanding(kPoolTag);
  {
    Rig r;
    r.make(256 + 9);
    EXPECT_EQ(r.board.master.refs(), 1);
    r.tuner.reset();
    EXPECT_EQ(r.board.master.refs(), 0);
  }
  EXPECT_EQ(ks::pool_outstanding(kPoolTag), before);
}

TEST(TunerManager, BuildProfilesKeepTheirDifferences) {
  ChipProfile pcie;
  pcie.build = ChipProfile::Build::Pcie885;
  Rig r;
  auto& t = r.make(256 + 15, 0, 0, nullptr, 0, pcie);  // no XC3028 + LGDT3303 in that build
  EXPECT_EQ(t.combination()->GetTunerType(), 1);
  EXPECT_EQ(t.getModulation(), 255u);
  EXPECT_EQ(t.getStandardsSupported(), 0x3u);
  // The upper 16 bits are the mask and the lower 16 the value, which the trace prints as G 0F=05.
  uint32_t gpio = 0x000F0005;  // mask 0x0F, value 0x05
  EXPECT_EQ(t.setProperty(22, &gpio, 4), 1u);
  EXPECT_EQ(r.lines().back(), "G 0F=05");
  uint32_t v = 0;
  t.getProperty(21, &v, 4);
  EXPECT_EQ(v, 1000u);

  // The same type under the default profile gets its own combination, and with it a different
  // modulation and set of standards.
  Rig r2;
  auto& t2 = r2.make(256 + 15);
  EXPECT_EQ(t2.combination()->GetTunerType(), 15);
  EXPECT_EQ(t2.getModulation(), 3u);
  EXPECT_EQ(t2.getStandardsSupported(), 0x1u);
}

TEST(TunerManager, RegisterRecordsLongAndShortForm) {
  Rig r;
  hw::Lgdt330x demod(3303);
  r.board.bus.attach8(0x1C, demod);
  auto& t = r.make(256 + 14);
  RegisterRecord rec{0x51, 0x63, 1};
  EXPECT_EQ(t.setProperty(2, &rec, sizeof rec), 1u);
  // Clearing the field makes sure that 0x63 comes back from the chip and not from the record just
  // written.
  rec.value = 0;
  EXPECT_EQ(t.getProperty(2, &rec, sizeof rec), 1u);
  EXPECT_EQ(rec.value, 0x63u);
  // The record size selects the form: two bytes mean the short one, and a single byte is too small
  // for either.
  uint8_t x86[2] = {0x51, 0};  // the x86 drivers' {register, value}
  EXPECT_EQ(t.getProperty(2, x86, 2), 1u);
  EXPECT_EQ(x86[1], 0x63);
  EXPECT_EQ(t.getProperty(2, x86, 1), 0u);
}

TEST(TunerManager, EveryTypeFailsDistinctlyOnASilentBus) {
  struct Case {
    uint32_t type, hz;
  } cases[] = {{1, 61250000},    {4, 567250000},  {7, 569000000},  {8, 567250000},  {9, 61250000},
               {10, 474000000},  {11, 474000000}, {12, 567250000}, {14, 567250000}, {15, 569000000},
               {16, 11778000},   {19, 474000000}, {20, 474000000}, {21, 474000000}, {22, 474000000},
               {23, 181936000},  {24, 567250000}, {25, 474000000}, {27, 569000000}, {28, 61250000},
               {30, 567250000},  {31, 569000000}};
  for (auto c : cases) {
    Rig r;  // nothing on the bus
    auto& t = r.make(256 + c.type);
    ASSERT_NE(t.combination(), nullptr) << c.type;
    // Type 1 selects no band until a standard is set and would return 0 for that reason alone.
    // Setting one first makes the failure come from the silent bus.
    t.setStandard(0x1);
    t.setMode(c.type == 1 || c.type == 9 || c.type == 28 ? 0 : 1);
    EXPECT_EQ(t.setFrequency(c.hz, 0, 0), 0u) << "type " << c.type;
    uint32_t q = 0;
    // Status is checked in digital mode only, since an analog combination can report full quality
    // without a lock.
    if (t.mode() == 1) {
      EXPECT_EQ(t.getSignalStatus(&q), 0u) << "type " << c.type;
    }
  }
}

TEST(TunerI2c, OverlongRegisterWriteIsRefusedWhole) {
  Rig r;
  hw::RegisterSink chip;
  r.board.bus.attach8(0x1C, chip);
  CTunerI2c access;
  access.Attach(&r.board.master, &r.board.gpio);
  std::vector<uint8_t> data(256, 0xAB);
  // The limit is 255 data bytes for one register write. At 256 the call returns 0 before anything
  // reaches the bus, so the chip never holds part of a block.
  EXPECT_EQ(access.WriteRegisters(0x1C, 0x10, data.data(), 256), 0);  // nothing cut short, nothing sent
  EXPECT_TRUE(r.lines().empty());
  EXPECT_EQ(access.WriteRegisters(0x1C, 0x10, data.data(), 255), 1);
  EXPECT_EQ(chip.writes().size(), 255u);
  // Without a bus or GPIO attached, both kinds of access return 0.
  CTunerI2c unattached;
  EXPECT_EQ(unattached.WriteRegisters(0x1C, 0x10, data.data(), 1), 0);
  EXPECT_EQ(unattached.GpioWrite(1, 1), 0);
}

TEST(TunerManager, BuildFactoryComesFirst) {
  ChipProfile p;
  p.build = ChipProfile::Build::Pcie885;
  // The profile's factory is asked before the library's own choice. It may return an object of
  // another type number, here 9 for type 36, and a null result hands the type back to the library,
  // as type 21 shows.
  p.factory = [](uint32_t type, uint8_t addr) -> CVelmoTunerDemod* {
    return type == 36 ? ks::pool_new<CGenericNtscTuner>(kPoolTag, addr, uint16_t(9)) : nullptr;
  };
  Rig r;
  auto& t = r.make(256 + 36, 0, 0, nullptr, 0, p);
  EXPECT_EQ(t.combination()->GetTunerType(), 9);        // the build's own object
  EXPECT_EQ(t.combination()->GetTunerAddress(), 0xC8);  // that build's default address for 36
  Rig r2;
  auto& t2 = r2.make(256 + 21, 0, 0, nullptr, 0, p);
  EXPECT_EQ(t2.combination()->GetTunerType(), 21);  // not the build's: the library's
}
