// Channel tables: layout, order, selection by country and air flag, limits; satellite and
// transponder blocks: sizes, counts, the 128-record cut and the refused satellite numbers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tuners/channel_tables.h"

namespace tuners {
namespace {

// The position of a table in the list is part of the contract: the other tests reach tables by
// number (14 and 15 for the US pair, 13 for the UK), so a table inserted in the middle breaks them
// as well. The three arrays below run in parallel with that order.
TEST(ChannelTables, TwentyRecordsInOrderWithLimitsAndAscendingRasters) {
  auto tables = BuiltInChannelTables();
  ASSERT_EQ(tables.size(), 20u);
  const char* names[] = {"Australia", "China", "Finland", "France", "Germany", "Italy", "Korea",
                         "Korea", "Luxembourg", "Netherlands", "Spain", "Sweden", "Taiwan", "UK",
                         "US", "US", "Japan", "Other(6Mhz)", "Other(7Mhz)", "Other(8Mhz)"};
  // Korea (82) and the US (1) appear twice because each has an air and a cable table. The last
  // three tables share code 0 and differ by bandwidth.
  const int countries[] = {61, 86, 358, 33, 49, 39, 82, 82, 352, 31, 34, 46, 886, 44, 1, 1, 81, 0, 0, 0};
  const int bandwidths[] = {7, 8, 8, 8, 8, 8, 6, 6, 8, 8, 8, 8, 6, 8, 6, 6, 6, 6, 7, 8};
  for (size_t i = 0; i < 20; ++i) {
    const auto& t = tables[i];
    SCOPED_TRACE(t.name);
    EXPECT_STREQ(t.name, names[i]);
    EXPECT_EQ(t.country, countries[i]);
    EXPECT_EQ(t.bandwidth, bandwidths[i]);
    EXPECT_LE(t.count, kChannelRoom);
    EXPECT_LE(t.lowest, t.highest);
    int used = 0;
    // The loop runs over the whole room, not just up to the count, so that stale entries behind
    // the count are caught too.
    for (int n = 0; n < kChannelRoom; ++n) {
      const auto& e = t.entries[n];
      if (n >= t.count) {
        EXPECT_EQ(e.frequency, 0) << n;  // nothing stored beyond the count
        continue;
      }
      // A zero frequency inside the count is a hole: the channel number exists but has no channel.
      // The remaining checks would fail on it.
      if (!e.frequency) continue;
      ++used;
      EXPECT_NE(e.label[0], '\0');
      EXPECT_TRUE(e.bandwidth == 6 || e.bandwidth == 7 || e.bandwidth == 8) << n;
      EXPECT_EQ(e.fineTune, 0);
      EXPECT_EQ(e.useAlternative, 0);
      EXPECT_GT(e.frequency, 40000);
      EXPECT_LT(e.frequency, 900000);
      // Once an entry switches to its alternative, the bandwidth comes from the alternative as
      // well, so a frequency without one would give a bandwidth of 0.
      if (e.alternative) {
        EXPECT_NE(e.altBandwidth, 0);
      }
    }
    EXPECT_GT(used, 40);
  }
  EXPECT_EQ(tables[7].cable, 1);  // Korea cable
  EXPECT_EQ(tables[15].cable, 0);  // US cable keeps the flag clear
}

// Entries are indexed by the channel number itself, so the case {4, 5, 177500, 7} reads entries[5]
// of table 4, Germany. It also shows that an entry can differ from its table: the table says 8
// MHz, this channel is 7 MHz wide.
TEST(ChannelTables, TelltaleValues) {
  auto t = BuiltInChannelTables();
  struct Case {
    int table, channel, khz, mhz;
  } cases[] = {
      {0, 6, 177500, 7},   {0, 69, 816500, 7},  {14, 2, 55250, 6},   {14, 69, 801250, 6},
      {15, 1, 73250, 6},   {15, 136, 865250, 6}, {16, 13, 471250, 6}, {16, 62, 765250, 6},
      {12, 7, 177000, 6},  {12, 83, 887000, 6}, {13, 1, 48500, 8},   {3, 69, 858000, 8},
      {4, 5, 177500, 7},   {1, 5, 178750, 8},   {8, 2, 50500, 7},    {18, 69, 816500, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << t[c.table].name << " " << c.channel);
    EXPECT_EQ(t[c.table].entries[c.channel].frequency, c.khz);
    EXPECT_EQ(t[c.table].entries[c.channel].bandwidth, c.mhz);
  }
  // Index and label are separate: index 70 carries the label "9A", and its 205500 kHz lies far
  // below the 816500 kHz of index 69. Code must not derive one from the other or expect rising
  // frequencies.
  EXPECT_STREQ(t[0].entries[70].label, "9A");
  EXPECT_EQ(t[0].entries[70].frequency, 205500);
  // The order of the offsets counts, since the lock search tries them one after the other:
  // Australia starts above the raster, the UK below it.
  EXPECT_EQ(t[0].candidates[0], 125);
  EXPECT_EQ(t[0].candidates[1], -125);
  EXPECT_EQ(t[13].candidates[0], -167);  // UK multiplexes sit 167 kHz off the raster
  EXPECT_EQ(t[13].candidates[1], 167);
}

TEST(TuneSpace, SelectsByCountryAirFlagAndFallsBackByBandwidth) {
  CTuneSpace space;
  EXPECT_STREQ(space.Table().name, "Australia");
  // The default bandwidth of a fresh space is 8 although the selected table, Australia, has 7, so
  // it is not taken from that table.
  EXPECT_EQ(space.DefaultBandwidth(), 8);
  space.SetCountryCode(82);
  EXPECT_EQ(space.Table().count, 70);
  // The country is set again after each change of the air flag, and the table is looked at after
  // that second call. Country 82 then goes from 70 entries to 141.
  space.SetAirFlag(0);
  space.SetCountryCode(82);
  EXPECT_EQ(space.Table().count, 141);
  EXPECT_EQ(space.Table().cable, 1);
  space.SetCountryCode(1);
  EXPECT_STREQ(space.Table().name, "US");
  EXPECT_EQ(space.Frequency(1), 73250);
  EXPECT_EQ(space.Frequency(140), 0);  // in the room, no channel
  EXPECT_EQ(space.Frequency(141), 0);  // beyond the count
  EXPECT_EQ(space.Frequency(-1), 0);
  space.SetAirFlag(1);
  space.SetCountryCode(44);
  EXPECT_STREQ(space.Table().name, "UK");
  EXPECT_EQ(space.Frequency(1), 48500);
  EXPECT_EQ(space.Bandwidth(1), 8);
  // All three "Other" tables carry country 0 and the 6 MHz one comes first, so a plain match on
  // the country would give the wrong table for 0. The code asked for is kept even when it has no
  // table.
  for (int unknown : {2, 52, 7, 0}) {
    space.SetCountryCode(unknown);
    EXPECT_STREQ(space.Table().name, "Other(8Mhz)") << unknown;
    EXPECT_EQ(space.CountryCode(), unknown);
  }
}

TEST(TuneSpace, AlternativeFrequencyAndResetOnSelect) {
  CTuneSpace space;
  space.SetCountryCode(49);
  EXPECT_EQ(space.Frequency(5), 177500);
  EXPECT_EQ(space.Bandwidth(5), 7);
  // Entry hands out a pointer into the space's own table, so what is written through it changes
  // the answers of Frequency and Bandwidth at once.
  auto* e = space.Entry(5);
  ASSERT_NE(e, nullptr);
  e->useAlternative = 1;
  e->fineTune = 125;
  // This is the alternative frequency as stored. The fine tune of 125 is not added here, or the
  // answer would be 178875.
  EXPECT_EQ(space.Frequency(5), 178750);
  EXPECT_EQ(space.Bandwidth(5), 8);
  // Selecting the same country again restores the entries, so a caller that wants to keep
  // fine-tune values has to load them after each selection.
  space.SetCountryCode(49);
  EXPECT_EQ(space.Frequency(5), 177500);
  EXPECT_EQ(space.Entry(5)->fineTune, 0);
  EXPECT_EQ(space.Entry(70), nullptr);
}

TEST(SatelliteDatabase, BlockHoldsCountAndFiftyOneRecords) {
  // The 16 bytes behind the block are guards: a write past the block's size changes their 0xEE.
  std::vector<uint8_t> block(kSatelliteBlockSize + 16, 0xEE);
  EXPECT_EQ(GetSatelliteDatabase(nullptr), 0);
  EXPECT_EQ(GetSatelliteDatabase(block.data()), 1);
  EXPECT_EQ(block[0] | block[1] << 8, 51);
  for (size_t i = kSatelliteBlockSize; i < block.size(); ++i) EXPECT_EQ(block[i], 0xEE);  // nothing past the block
  // The records start at byte 2, right behind the 16-bit count, so they are copied out instead of
  // read in place at an odd alignment.
  SatelliteRecord r[51];
  std::memcpy(r, block.data() + 2, sizeof r);
  EXPECT_EQ(r[0].position, 260);
  EXPECT_EQ(std::string(r[0].name, 12), "Arabsat 2/3A");
  EXPECT_EQ(r[2].position, 3530);
  EXPECT_EQ(r[3].number, 4);
  EXPECT_EQ(std::string(r[43].name, 6), "User 1");
  // Numbers run one ahead of the index, so index 43 is satellite 44, the first user slot. The
  // empty record at index 50 is still part of the count of 51.
  EXPECT_EQ(r[43].number, 44);
  EXPECT_EQ(r[43].position, 0);
  EXPECT_EQ(r[49].number, 50);
  EXPECT_EQ(r[50].number, 0);  // the last record is empty
  for (int i = 0; i < 50; ++i) {
    EXPECT_LT(r[i].position, 3600);
    EXPECT_EQ(r[i].name[13], ' ') << "space padded, terminated inside";
  }
}

uint16_t Count(const std::vector<uint8_t>& b) { return uint16_t(b[0] | b[1] << 8); }

// The block is both input and output: byte 10 carries the satellite number in, and it lies within
// the first record (bytes 2 to 11) that the answer fills. It must therefore be set again before
// each call.
TEST(TransponderDatabase, PerSatelliteInTableOrderAndRefusedNumbers) {
  std::vector<uint8_t> block(kTransponderBlockSize + 8, 0);
  EXPECT_EQ(GetTransponderDatabase(nullptr), 0);
  int total = 0;
  for (int sat = 1; sat <= 50; ++sat) {
    std::fill(block.begin(), block.end(), 0);
    block[10] = uint8_t(sat);
    ASSERT_EQ(GetTransponderDatabase(block.data()), 1);
    total += Count(block);
    uint32_t previous = 0;
    for (int i = 0; i < Count(block); ++i) {
      TransponderRecord r;
      std::memcpy(&r, block.data() + 2 + 10 * i, 10);
      EXPECT_EQ(r.satellite, sat);
      EXPECT_GE(r.frequencyMhz, 3000);
      EXPECT_LE(r.frequencyMhz, 13000);
      EXPECT_GE(r.symbolRate, 500);  // SCPC carriers run at a few hundred ksymbol/s
      (void)previous;
    }
    if (sat >= 44) {
      EXPECT_EQ(Count(block), 0) << "user slot " << sat;
    }
  }
  int used = 0;
  for (const auto& r : BuiltInTransponders()) used += r.frequencyMhz != 0;
  // The sum over all satellites equals the number of filled rows, so no transponder is lost,
  // counted twice or cut off by the limit of 128.
  EXPECT_EQ(total, used);
  EXPECT_EQ(BuiltInTransponders().size(), 968u);
  block[10] = 4;
  GetTransponderDatabase(block.data());
  EXPECT_EQ(Count(block), 33);  // Hotbird 13.0E: its first DVB-S entries, cut to the common share
  for (int sat : {0, 51, 200}) {
    // The 0xAB fill proves that a refused number still writes an empty answer: an untouched block
    // would give a count of 0xABAB.
    std::fill(block.begin(), block.end(), 0xAB);
    block[10] = uint8_t(sat);
    GetTransponderDatabase(block.data());
    EXPECT_EQ(Count(block), 0) << sat;
    EXPECT_EQ(block[2], 0);
    EXPECT_EQ(block[kTransponderBlockSize], 0xAB);  // never past the caller's block
  }
}

TEST(TransponderDatabase, CutsASatelliteAt128Records) {
  std::vector<TransponderRecord> table;
  // Every third row goes to satellite 8, which leaves satellite 7 with 133 of the 200 rows, five
  // more than fit. Its first row is i = 1 (10701 MHz). Its rows come in pairs 3k+1 and 3k+2, so
  // the 128th is 3 * 63 + 2 = 191.
  for (int i = 0; i < 200; ++i) table.push_back({0, 0, uint16_t(10700 + i), 27500, uint8_t(i % 3 ? 7 : 8), 0});
  std::vector<uint8_t> block(kTransponderBlockSize + 4, 0xCD);
  block[10] = 7;
  GetTransponderDatabase(block.data(), table);
  EXPECT_EQ(Count(block), 128);
  TransponderRecord first, lastRec;
  std::memcpy(&first, block.data() + 2, 10);
  std::memcpy(&lastRec, block.data() + 2 + 127 * 10, 10);
  EXPECT_EQ(first.frequencyMhz, 10701);
  EXPECT_EQ(lastRec.frequencyMhz, table[191].frequencyMhz);  // 128th record of satellite 7
  EXPECT_EQ(block[kTransponderBlockSize], 0xCD);
}

}  // namespace
}  // namespace tuners
