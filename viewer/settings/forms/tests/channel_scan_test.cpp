// The Channel page's scan against the stand-in engine: rows, stations and tables it keeps,
// Abort and Stop, duplicate majors under DVB, row texts and outside blocks that lie.
#include <gtest/gtest.h>

#include "scan_fixture.h"
#include "settings/channel_codes.h"

using namespace vantra::optionform;
using namespace vantra::optionform::testing;
using vantra::settings::kAir;

namespace {

std::vector<std::string> Column(const TChannelScan& scan, int k) {
  std::vector<std::string> out;
  for (const auto& r : scan.Rows()) out.push_back(r.sub[static_cast<size_t>(k)]);
  return out;
}

}  // namespace

TEST_F(ScanFixture, DigitalScanListsEveryServiceStoresStationsAndReportsTheCount) {
  Digital(7, 60, Block({{"Pay", 7, 1, 1, 2, 1}, {"Free", 7, 2, 2, 2, 0}, {"Guide", 7, 3, 3, 16, 0}}, "Net7"));
  Digital(9, 70, Block({}, ""));  // locked, but no table: one made-up entry
  TChannelScan scan(pvr_, s_, tables_, main_, Host());
  scan.Caps = DigitalOnlyDevice();
  scan.ScanType = scanDigital;
  scan.TakeCopies();
  scan.StartAutoScan();
  EXPECT_TRUE(scan.ScanningNow());
  RunScan(scan);

  EXPECT_EQ(Column(scan, 0), (std::vector<std::string>{"D7-1", "D7-2", "D9-1"}));
  EXPECT_EQ(Column(scan, 1), (std::vector<std::string>{"Pay", "Free", "D" + vantra::settings::RfChannelToLabel(9, 82)}));
  EXPECT_EQ(Column(scan, 2), (std::vector<std::string>{"Encrypt", "", ""}));
  EXPECT_EQ(Column(scan, 6), (std::vector<std::string>{"5007", "5007", "5009"}));
  EXPECT_EQ(Column(scan, 7), (std::vector<std::string>{"1", "2", "1"}));
  const auto& st = s_.TuneSpaces[kAir].Stations;
  EXPECT_EQ(st[136 + 7].code, 5007);
  EXPECT_EQ(st[136 + 7].name, "Net7");
  EXPECT_TRUE(st[136 + 7].digital);
  EXPECT_EQ(st[136 + 9].name, "9");
  EXPECT_EQ(main_.GetRfSubChannelCount(5007), 2);  // the service type 16 entry is no channel
  EXPECT_EQ(s_.Int("ChannelScanned"), 1);
  EXPECT_EQ(message_, "Number of scanned channels is 3.");
  EXPECT_EQ(liveTv_, 1);
  EXPECT_TRUE(scan.ScanRan());
  EXPECT_TRUE(scan.RowsChanged());
}

// Abort goes back to the state before the scan; Stop keeps what was found and what was listed
// before and not found again; a scan that ends by itself keeps only what it found.
TEST_F(ScanFixture, AbortStopAndEndKeepWhatEachPromises) {
  struct Case {
    const char* what;
    int stopAfterEvents;  // 0: run to the end
    bool aborted;
    std::vector<std::string> codes;
  };
  const Case cases[] = {
      {"abort", 3, true, {"5020"}},
      {"stop", 3, false, {"5007", "5020"}},
      {"end", 0, false, {"5007"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s_.SetDefaults(vantra::settings::SettingsEnvironment{});
    s_.ints["AirSignal"] = 1;
    s_.ints["ChannelScanned"] = 0;
    main_.Clear();
    for (int i = 0; i < 3; ++i) tables_.Space(i).Clear();
    s_.TuneSpaces[kAir].MaxChannel = 69;
    s_.TuneSpaces[kAir].Stations[136 + 20] = {5020, 20, "Old", false, true};
    tables_.Space(kAir).SetRfChannel(5020, Block({{"Old", 20, 1, 1, 2, 0}}));
    Digital(7, 60, Block({{"Seven", 7, 1, 1, 2, 0}}));
    TChannelScan scan(pvr_, s_, tables_, main_, Host());
    scan.Caps = DigitalOnlyDevice();
    scan.ScanType = scanDigital;
    scan.ShowTuneSpaceChannels(kAir);
    scan.TakeCopies();
    const auto before = scan.Rows();
    scan.StartAutoScan();
    if (c.stopAfterEvents) {
      scan_ = &scan;
      int events = 0;
      pvr_.OnScanEvent = [&](vantra::shell::TPvr&) {
        OnEvent();
        ++events;
      };
      for (int i = 0; i < 4000 && events < c.stopAfterEvents; ++i) {
        clock_.advance_ms(50);
        pvr_.PollTimer();
      }
      ASSERT_TRUE(scan.ScanningNow());
      ASSERT_TRUE(scan.Found());
      scan.StopAutoScan(true, c.aborted);
    } else {
      RunScan(scan);
    }
    EXPECT_EQ(Column(scan, 6), c.codes);
    EXPECT_EQ(s_.TuneSpaces[kAir].Stations[136 + 20].digital, c.aborted || c.stopAfterEvents);
    EXPECT_EQ(main_.GetRfSubChannelCount(5020), c.aborted || c.stopAfterEvents ? 1 : 0);
    EXPECT_EQ(main_.GetRfSubChannelCount(5007), c.aborted ? 0 : 1);
    EXPECT_EQ(s_.Int("ChannelScanned"), c.aborted ? 0 : 1);
    if (c.aborted) {
      EXPECT_EQ(scan.Rows(), before);
    }
    EXPECT_FALSE(scan.ScanningNow());
  }
}

TEST_F(ScanFixture, DvbKeepsOnlyTheStrongestRfOfAMajor) {
  dvb_ = true;
  s_.IsDvb = true;
  Digital(6, 50, Block({{"A", 7, 1, 1, 17, 0}}));
  Digital(8, 90, Block({{"B", 7, 1, 1, 17, 0}}));
  Digital(10, 30, Block({{"C", 7, 1, 1, 17, 0}}));
  Digital(11, 40, Block({{"Other", 9, 1, 2, 17, 0}}));
  Digital(5, 20, Block({{"NoLcnA", 0, 1, 3, 17, 0}}));  // no logical numbers: both stay
  Digital(12, 20, Block({{"NoLcnB", 0, 1, 4, 17, 0}}));
  TChannelScan scan(pvr_, s_, tables_, main_, Host());
  scan.Caps = DigitalOnlyDevice();
  scan.Caps.isDvb = true;
  scan.ScanType = scanDigital;
  scan.TakeCopies();
  scan.StartAutoScan();
  RunScan(scan);
  EXPECT_EQ(Column(scan, 1), (std::vector<std::string>{"NoLcnA", "B", "Other", "NoLcnB"}));
  EXPECT_EQ(Column(scan, 3), (std::vector<std::string>(4, "COFDM")));
  const auto& st = s_.TuneSpaces[kAir].Stations;
  EXPECT_FALSE(st[136 + 6].digital);
  EXPECT_TRUE(st[136 + 8].digital);
  EXPECT_FALSE(st[136 + 10].digital);
  EXPECT_EQ(main_.GetRfSubChannelCount(5006), 0);
  EXPECT_EQ(main_.GetRfSubChannelCount(5008), 1);
}

TEST_F(ScanFixture, RowTextsFollowAntennaCountryAndModulation) {
  struct Case {
    bool air, isDvb;
    int country;
    uint8_t modulation;
    const char* ch;
    const char* type;
    const char* mark;
  };
  const Case cases[] = {
      {true, false, 82, 4, "D7-1", "8VSB", "0"},     // air outside DVB countries
      {true, true, 61, 4, "D7", "COFDM", "0"},       // DVB: the logical number alone
      {true, true, 49, 4, "D7-1", "COFDM", "0"},     // ... except Germany
      {false, false, 82, 4, "D7-1", "8VSB", "0"},    // cable 8-VSB shows the minor
      {false, false, 82, 3, "D7", "256Q", "1"},      // cable QAM does not
      {false, false, 82, 0, "D7", "NONE", "9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ch) + " " + c.type);
    s_.IsDvb = c.isDvb;
    s_.CountryCode = c.country;
    TChannelScan scan(pvr_, s_, tables_, main_, Host());
    scan.Caps.isDvb = c.isDvb;
    scan.SignalType = c.air ? 1 : 0;
    auto b = Block({{"Seven", 7, 1, 1, 2, 0}, {"Skip", 7, 2, 2, 16, 0}, {"None", 7, 3, 3, 0, 0}});
    b.entries[0].modulation = c.modulation;
    scan.AddScannedChannel(b, c.air ? 5007 : 7007, nullptr, c.air, true);
    ASSERT_EQ(scan.Rows().size(), 1u);
    EXPECT_EQ(scan.Rows()[0].sub[0], c.ch);
    EXPECT_EQ(scan.Rows()[0].sub[3], c.type);
    EXPECT_EQ(scan.Rows()[0].sub[8], c.mark);
    // The same programme again replaces its row.
    scan.AddScannedChannel(b, c.air ? 5007 : 7007, nullptr, c.air, true);
    EXPECT_EQ(scan.Rows().size(), 1u);
  }
}

// Outside data: a count above what a block holds, names without their terminating zero.
TEST_F(ScanFixture, BlocksThatLieAreBounded) {
  VirtualChannelBlock b = Block({});
  b.count = 250;
  for (int i = 0; i < 100; ++i) {
    std::memset(b.entries[i].name, 'N', sizeof b.entries[i].name);
    b.entries[i].major = 7;
    b.entries[i].minor = static_cast<uint16_t>(i + 1);
    b.entries[i].program_number = static_cast<uint16_t>(i + 1);
    b.entries[i].service_type = 2;
  }
  std::memset(b.network_name, 'X', sizeof b.network_name);
  Digital(7, 60, b);
  TChannelScan scan(pvr_, s_, tables_, main_, Host());
  scan.Caps = DigitalOnlyDevice();
  scan.ScanType = scanDigital;
  scan.TakeCopies();
  scan.StartAutoScan();
  RunScan(scan);
  ASSERT_EQ(scan.Rows().size(), 100u);
  EXPECT_EQ(scan.Rows()[0].sub[1], std::string(39, 'N'));
  EXPECT_EQ(s_.TuneSpaces[kAir].Stations[136 + 7].name, std::string(39, 'X'));
}

TEST_F(ScanFixture, RowEditingChecksItsIndexAndKeepsTablesInStep) {
  TChannelScan scan(pvr_, s_, tables_, main_, Host());
  const auto b = Block({{"One", 7, 1, 1, 2, 0}, {"Two", 7, 2, 2, 2, 0}});
  main_.SetRfChannel(5007, b);
  s_.TuneSpaces[kAir].Stations[136 + 7] = {5007, 7, "Net", false, true};
  scan.AddScannedChannel(b, 5007, nullptr, true, true);
  for (int bad : {-1, 2, 1000}) {
    EXPECT_FALSE(scan.DeleteSelectedChannelRow(bad));
    EXPECT_FALSE(scan.SetSelectedChannelRow(bad, 3, "x"));
  }
  EXPECT_TRUE(scan.SetSelectedChannelRow(1, 3, "Renamed"));
  EXPECT_EQ(scan.Rows()[1].sub[1], "Renamed");
  EXPECT_EQ(scan.Rows()[1].sub[3], "256Q");
  // Two rows on the RF: only that programme goes; the last row takes the station with it.
  EXPECT_TRUE(scan.DeleteSelectedChannelRow(0));
  EXPECT_EQ(main_.GetRfSubChannelCount(5007), 1);
  EXPECT_TRUE(s_.TuneSpaces[kAir].Stations[136 + 7].digital);
  EXPECT_TRUE(scan.DeleteSelectedChannelRow(0));
  EXPECT_EQ(main_.GetRfSubChannelCount(5007), 0);
  EXPECT_FALSE(s_.TuneSpaces[kAir].Stations[136 + 7].digital);
  EXPECT_TRUE(scan.Rows().empty());
}

// The key pad's Insert and Delete on an analog channel: listed as found with its station and
// sub-channel (once, however often pressed), named by the antenna; a digital code is left
// alone; before the first showing the stored rows are listed first; Delete of the only row
// takes the station and the sub-channel.
TEST_F(ScanFixture, KeyPadInsertAndDeleteOfAnAnalogChannel) {
  s_.TuneSpaces[kAir].MaxChannel = 69;
  s_.TuneSpaces[kAir].Stations[9] = {9, 9, "Nine", true, false};
  TChannelScan scan(pvr_, s_, tables_, main_, Host());
  ASSERT_TRUE(scan.Rows().empty());  // not shown yet
  const struct {
    int signal;
    int32_t code;
    bool done;
    const char* name;
  } cases[] = {{1, 7, true, "7 - AIR"}, {1, 7, true, "7 - AIR"}, {0, 2011, true, "11 - CATV"}, {1, 5007, false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    scan.SignalType = c.signal;
    EXPECT_EQ(scan.InsertAnalogChannel(c.code), c.done);
    if (!c.done) continue;
    const auto& st = s_.TuneSpaces[static_cast<size_t>(c.signal)].Stations[static_cast<size_t>(c.code % 1000)];
    EXPECT_TRUE(st.analog);
    EXPECT_EQ(st.name, c.name);
    EXPECT_EQ(main_.GetRfSubChannelCount(c.code), 1);
    vantra::shell::TSubChannel sub;
    ASSERT_TRUE(main_.GetRfSubChannel(c.code, 0, sub));
    EXPECT_EQ(sub.serviceType, 1);
    EXPECT_EQ(sub.modulation, 1);
  }
  EXPECT_EQ(main_.GetRfSubChannelCount(5007), 0);
  // The stored channel 9 was listed before the new ones; each channel has one row.
  EXPECT_EQ(Column(scan, 1), (std::vector<std::string>{"7 - AIR", "Nine", "11 - CATV"}));
  scan.SignalType = 1;
  EXPECT_FALSE(scan.DeleteAnalogChannel(5007, 1));
  EXPECT_TRUE(scan.DeleteAnalogChannel(7, 0));
  EXPECT_FALSE(s_.TuneSpaces[kAir].Stations[7].analog);
  EXPECT_EQ(main_.GetRfSubChannelCount(7), 0);
  EXPECT_EQ(Column(scan, 1), (std::vector<std::string>{"Nine", "11 - CATV"}));
}
