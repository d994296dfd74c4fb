// Lookups over the tune spaces and the main channel table, and the encrypted-programme list.
#include <gtest/gtest.h>

#include "optionform/tune_spaces.h"
#include "psi/blocks.h"
#include "settings/pvr_registry.h"
#include "vantra/testing.h"

using namespace vantra::optionform;
using vantra::settings::TTuneSpace;
using vantra::shell::TChManager;
using vantra::shell::TSubChannel;

namespace {

// An air or cable space spanning channels 2 to 69, with all 272 modulation digits at '4' and
// nothing locked. The two strings have one character per slot starting at slot 1, so slot n is
// character n - 1. Slots 1 to 136 are analog and 137 to 272 digital, and both halves get the plain
// RF number as code: slot 147 starts with 11.
TTuneSpace Space(bool air) {
  TTuneSpace ts;
  ts.air = air;
  ts.MinChannel = 2;
  ts.MaxChannel = 69;
  ts.Modulation.assign(272, '4');
  ts.LockedSpace.assign(272, '0');
  for (int i = 0; i < 273; ++i) ts.Stations[static_cast<size_t>(i)].code = i > 136 ? i - 136 : i;
  return ts;
}

// Adds one row to the channel table. Rows keep the order of the calls, which the lookups below
// depend on. `skip` lands in the scrambled field, and a non-zero value makes the non-DVB search
// pass the row over.
void Sub(TChManager& m, int32_t code, int major, int minor, int program, uint8_t modulation, uint16_t skip = 0) {
  TSubChannel s;
  s.code = code, s.major = major, s.minor = minor, s.programNumber = program, s.modulation = modulation;
  s.scrambled = skip;
  s.serviceType = 2;
  s.name = "S" + std::to_string(major) + "-" + std::to_string(minor);
  m.AddSubChannel(s);
}

}  // namespace

TEST(TuneSpaces, StationNamesModulationsAndEntriesWithRangeChecks) {
  TTuneSpace ts = Space(true);
  // Digital RF 11 lives in slot 136 + 11 = 147, while analog RF 11 has slot 11, so both can exist
  // side by side.
  SetStation(ts, 147, "Digital 11", 11, 5011, true, false);
  SetStation(ts, 11, "Analog 11", 11, 11, false, true);
  EXPECT_EQ(GetStationName(ts, 5011), "Digital 11");
  // The cable offset is dropped before the search, so 2011 finds the analog station of slot 11.
  EXPECT_EQ(GetStationName(ts, 2011), "Analog 11");
  EXPECT_EQ(GetStationName(ts, 5070), "");  // above the space
  EXPECT_EQ(GetStationName(ts, 1), "");     // below it
  EXPECT_TRUE(SetChannelModulation(ts, 12, 3));
  EXPECT_EQ(GetChannelModulation(ts, 12), 3);
  // Character 13 belongs to slot 14. A character that is no modulation digit reads as 0 and not as
  // an error.
  ts.Modulation[13] = 'X';
  EXPECT_EQ(GetChannelModulation(ts, 14), 0);
  // Slot 0 is unused and 273 is one past the last slot, so both ends must be refused as firmly as
  // far-off values.
  for (int bad : {0, -1, 273, 100000}) {
    EXPECT_EQ(GetChannelModulation(ts, bad), 0);
    EXPECT_FALSE(SetChannelModulation(ts, bad, 3));
  }
  for (int bad : {-1, 273}) {
    EXPECT_FALSE(SetStation(ts, bad, "x", 1, 1, true, true));
    EXPECT_FALSE(ClearStation(ts, bad));
  }
  // Lock and modulation are moved off their defaults first, otherwise the resets checked below
  // would pass without ClearStation doing anything.
  ts.LockedSpace[146] = 'D';
  SetChannelModulation(ts, 147, 3);
  EXPECT_TRUE(ClearStation(ts, 147));
  // A cleared slot takes its own index as code, not the 11 that Space gave it.
  EXPECT_EQ(ts.Stations[147].code, 147);
  EXPECT_FALSE(ts.Stations[147].digital);
  EXPECT_EQ(ts.Modulation[146], '4');
  EXPECT_EQ(ts.LockedSpace[146], '0');
}

TEST(TuneSpaces, SortedStationsFirstStationsAndDefaults) {
  TTuneSpace ts = Space(true);
  SetStation(ts, 11, "A11", 11, 11, false, true);
  SetStation(ts, 143, "D7", 7, 5007, true, false);
  SetStation(ts, 150, "D14", 5011, 5014, true, false);  // a number that is a code sorts as 4011
  const auto sorted = GetSortedStations(ts);
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].name, "D7");
  EXPECT_EQ(sorted[1].name, "A11");
  EXPECT_EQ(sorted[2].name, "D14");
  EXPECT_EQ(Get1stAtvChannel(ts), 11);
  EXPECT_EQ(Get1stDtvChannel(ts), 5007);
  EXPECT_EQ(GetNewChannel(ts, true, 5007), 5007);
  // 5009 has no station, so the first digital one is taken instead. A wanted channel of the other
  // kind, as in the next line, falls back in the same way.
  EXPECT_EQ(GetNewChannel(ts, true, 5009), 5007);
  EXPECT_EQ(GetNewChannel(ts, false, 5007), 11);
  EXPECT_EQ(GetNewChannel(ts, false, 11), 11);
  struct Case {
    // A stored default is kept only when a station has that code. The others become 11, the analog
    // station, even for the digital 5009 and although D7 sorts first.
    int32_t def, want;
  } const cases[] = {{5007, 5007}, {11, 11}, {5009, 11}, {40, 11}, {0, 11}};
  for (const auto& c : cases) {
    ts.DefaultChannel = c.def;
    EXPECT_EQ(CheckValidDefaultChannel(ts), c.want) << c.def;
  }
  TTuneSpace cable = Space(false);
  SetStation(cable, 143, "D7", 7, 7007, true, false);
  cable.DefaultChannel = 7007;
  EXPECT_EQ(CheckValidDefaultChannel(cable), 7007);
}

TEST(TuneSpaces, MajorMinorAndProgrammeLookupsOverTheMainTable) {
  TChManager m;
  Sub(m, 5020, 7, 1, 3, 4);   // earlier: 8-VSB
  Sub(m, 5021, 7, 2, 4, 2);   // later: 64-QAM
  Sub(m, 5030, 9, 1, 1, 4, 1);  // skipped
  Sub(m, 7011, 9, 1, 1, 3);
  // Same packing as the stored last channel: code in the high 16 bits, programme in the low. 5020
  // with programme 3 gives 328990723.
  const auto tuning = [](int32_t code, int program) { return (code << 16) | program; };
  EXPECT_EQ(FindMajorChannelTuning(m, 7, 4, false), tuning(5020, 3));
  EXPECT_EQ(FindMajorChannelTuning(m, 7, 0, false), tuning(5021, 4));
  EXPECT_EQ(FindMajorChannelTuning(m, 7, 2, false), tuning(5021, 4));
  EXPECT_EQ(FindMajorChannelTuning(m, 7, 5, false), tuning(5020, 3));  // none fits: the lowest index
  EXPECT_EQ(FindMajorChannelTuning(m, 8, 4, false), 0);
  TChManager skipped;
  Sub(skipped, 5030, 9, 1, 1, 4, 1);
  // -1 says that the major number exists but its only row was skipped, 0 that no row has the
  // number at all.
  EXPECT_EQ(FindMajorChannelTuning(skipped, 9, 4, false), -1);
  EXPECT_EQ(FindMajorChannelTuning(skipped, 9, 4, true), tuning(5030, 1));  // DVB takes it
  // Here 4 is a programme number, not a modulation: 5021 carries programme 4, while 5020 is the
  // row with modulation 4. The last argument allows a fallback to the first row of the major
  // number when no programme matches.
  EXPECT_EQ(FindRfChannelOfMajor(m, 7, 4, false), 5021);
  EXPECT_EQ(FindRfChannelOfMajor(m, 7, 99, false), 0);
  EXPECT_EQ(FindRfChannelOfMajor(m, 7, 99, true), 5020);
  EXPECT_EQ(FindSubChannelTuning(m, 7, 2), tuning(5021, 4));
  EXPECT_EQ(FindSubChannelTuning(m, 7, 3), 0);
  EXPECT_EQ(RfKeyToMajorKey(m, 5011, 0), 5011);  // no sub-channel of the code
  // The RF part is replaced by the major number and the offsets stay: 7011 carries major 9, so
  // 7000 + 9. Programme 0 matches here although the row has programme 1.
  EXPECT_EQ(RfKeyToMajorKey(m, 7011, 0), 7009);
  EXPECT_EQ(RfKeyToMajorKey(m, 5021, 4), 5007);
  EXPECT_EQ(RfKeyToMajorKey(m, 11, 0), 11);  // analog: unchanged
}

TEST(TuneSpaces, EncryptedProgrammeListSurvivesItsReadingAndIsRewrittenWhole) {
  vantra::testing::TempHome home;
  WriteProgramFilter({101, 102, 103});
  EXPECT_EQ(ReadProgramFilter(), (std::vector<int32_t>{101, 102, 103}));
  EXPECT_EQ(ReadProgramFilter(), (std::vector<int32_t>{101, 102, 103}));  // still stored
  WriteProgramFilter({7});
  EXPECT_EQ(ReadProgramFilter(), (std::vector<int32_t>{7}));
  vantra::settings::TPvrRegistry r(HKEY_CURRENT_USER, std::string(vantra::settings::kDataKey) + "2");
  // The list went from three entries to one, so the leftover names must be gone and not merely
  // hidden by the smaller count.
  EXPECT_FALSE(r.ValueExists("EncryptedProgram2"));
  r.WriteInteger("ProgramNum", 1 << 30);  // a count from outside is bounded
  EXPECT_EQ(ReadProgramFilter().size(), 1000u);
}
