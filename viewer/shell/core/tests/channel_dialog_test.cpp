// The channel add and change dialog's model against a stand-in settings window.
#include <gtest/gtest.h>

#include "shell/channel_dialog.h"

using namespace vantra::shell;
using vantra::settings::TTuneSpace;

namespace {
// Plays the settings window for the dialog's model: the getters return fields a test can set, and
// the writing calls only add a line to log, so a test can compare both their content and their
// order. spaces[0] holds the cable range, 1 to 135, and spaces[1] the air range, 2 to 69.
struct FakeOptions : IChannelOptions {
  int type = 1, country = 82;
  TTuneSpace spaces[2];
  std::string station, modulation = "8VSB", code = "5030";
  std::vector<std::string> log;
  FakeOptions() {
    spaces[0].MinChannel = 1, spaces[0].MaxChannel = 135;
    spaces[1].MinChannel = 2, spaces[1].MaxChannel = 69;
  }
  int TuningSignalType() override { return type; }
  const TTuneSpace& TuneSpace(int t) override { return spaces[t]; }
  int CountryCode() override { return country; }
  std::string SelectedStation() override { return station; }
  std::string SelectedModulation() override { return modulation; }
  std::string SelectedCode() override { return code; }
  void AddScannedChannel(const vantra::psi::VirtualChannelBlock& b, int32_t c, const std::string& n, bool air, bool d) override {
    // The two flags print as adjacent digits: 01 is false, true. An empty name leaves two spaces
    // in a row.
    log.push_back("scanned " + std::to_string(c) + " " + n + " " + std::to_string(air) + std::to_string(d) + " major " +
                  std::to_string(b.entries[0].major) + " mod " + std::to_string(b.entries[0].modulation));
  }
  void SetChannelModulation(int e, int m) override { log.push_back("modulation " + std::to_string(e) + " " + std::to_string(m)); }
  void SetStation(int e, const std::string& n, bool a, bool d, int32_t c, int32_t num) override {
    log.push_back("station " + std::to_string(e) + " " + n + " " + std::to_string(a) + std::to_string(d) + " " +
                  std::to_string(c) + " " + std::to_string(num));
  }
  void SetStationName(int e, const std::string& n) override { log.push_back("name " + std::to_string(e) + " " + n); }
  void SetSelectedChannelRow(int m, const std::string& n) override { log.push_back("row " + std::to_string(m) + " " + n); }
  void Notice(const std::string& t, const std::string& c) override { log.push_back("notice " + t + " | " + c); }
};
}  // namespace

TEST(ChannelDialog, AddOnCableAndAir) {
  FakeOptions o;
  TChManager tuner;
  TChControlModel m(o, tuner, {false, false, true, 1, 69});
  EXPECT_EQ(m.ModulItems, (std::vector<std::string>{"8VSB"}));  // no QAM: 8VSB only
  // Digital RF 30 on air: code 5030, named "D30".
  m.Show(0);
  EXPECT_EQ(m.Caption, "Add");
  EXPECT_EQ(m.RfItems.front(), "2");
  EXPECT_EQ(m.RfItems.back(), "69");
  // RfChange takes an index into RfItems: the air list starts at 2, so 28 is RF 30.
  m.RfChange(28);
  EXPECT_EQ(m.StationText, "D30");
  EXPECT_FALSE(m.StationEnabled);
  ASSERT_TRUE(m.Ok());
  EXPECT_EQ(o.log[0], "scanned 5030  11 major 30 mod 4");
  EXPECT_EQ(o.log[1], "modulation 166 4");
  EXPECT_EQ(o.log[2], "station 166 D30 01 5030 30");
  EXPECT_EQ(tuner.GetSubChannelCount(), 1);
  // Analog RF 5 on cable: code 2005, "5 - CATV".
  o.type = 0;
  o.log.clear();
  m.Show(0);
  m.TypeChange(1);
  EXPECT_EQ(m.ModulText, "Analog");
  EXPECT_FALSE(m.ModulEnabled);
  // The cable list starts at 1, so index 4 is RF 5.
  m.RfChange(4);
  EXPECT_EQ(m.StationText, "5 - CATV");
  EXPECT_TRUE(m.StationEnabled);
  ASSERT_TRUE(m.Ok());
  EXPECT_EQ(o.log[0], "scanned 2005 5 - CATV 00 major 5 mod 1");
  // The line holds entry 5, the name "5 - CATV", flags 1 and 0, code 2005 and number 5.
  EXPECT_EQ(o.log[2], "station 5 5 - CATV 10 2005 5");
  // A channel already found is refused with the notice and nothing added.
  o.spaces[0].Stations[5].analog = true;
  o.log.clear();
  m.Show(0);
  m.TypeChange(1);
  m.RfChange(4);
  EXPECT_FALSE(m.Ok());
  EXPECT_EQ(o.log, (std::vector<std::string>{"notice Exist Channel | VantraHDTV Info"}));
}

TEST(ChannelDialog, AustralianListsAndChanges) {
  FakeOptions o;
  // Country 61 brings channel 5A, so from there on an item's index no longer equals its number: 6
  // sits at index 7.
  o.country = 61;
  TChManager tuner;
  TChControlModel m(o, tuner, {true, true, true, 1, 69});
  m.Show(0);
  m.TypeChange(1);
  // Keeps begin() + 8 below from running past a short list.
  ASSERT_GE(m.RfItems.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(m.RfItems.begin(), m.RfItems.begin() + 8),
            (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "5A", "6"}));
  EXPECT_FALSE(m.ModulEnabled);
  // Change: nothing changed does nothing; a new name is written to the row and the table.
  o.country = 82;
  TChControlModel c(o, tuner, {true, false, true, 1, 69});
  o.station = "D30";
  o.modulation = "64QAM";
  // Show(1) opens for a change and takes the station, modulation and code from the options, so
  // these are set first.
  c.Show(1);
  EXPECT_EQ(c.Caption, "Change");
  EXPECT_EQ(c.RfText, "30");
  EXPECT_EQ(c.ModulIndex, 1);
  EXPECT_FALSE(c.RfEnabled);
  // Cleared after Show, so that the empty log below speaks for Ok() alone.
  o.log.clear();
  EXPECT_FALSE(c.Ok());
  EXPECT_TRUE(o.log.empty());
  // Index 2 is written as modulation 3, and both that number and the new name appear in the row
  // calls.
  c.ModulIndex = 2;
  c.StationText = "News 30";
  EXPECT_TRUE(c.Ok());
  EXPECT_EQ(o.log, (std::vector<std::string>{"modulation 166 3", "row 3 News 30", "row 3 News 30", "name 166 News 30"}));
  // A code that is not a number counts as 0.
  o.code = "x";
  c.Show(1);
  // Code 0 less the air list's first channel, 2, gives -2, which points at no item, so the text is
  // empty.
  EXPECT_EQ(c.RfIndex, -2);
  EXPECT_EQ(c.RfText, "");
}
