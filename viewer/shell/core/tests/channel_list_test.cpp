// The channel menu and the channel list's rows, placement, layout, colours and outline.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "shell/channel_list.h"

using namespace vantra::shell;
using vantra::settings::TTunedStation;

namespace {

struct Service {
  int program, type, major, minor;
  const char* name;
  uint16_t flag = 0;
  uint8_t modulation = 0;
};

void AddDigital(TChManager& tv, int32_t code, std::initializer_list<Service> services) {
  VirtualChannelBlock b;
  std::memset(&b, 0, sizeof b);
  for (const Service& s : services) {
    auto& e = b.entries[b.count++];
    e.program_number = static_cast<uint16_t>(s.program);
    e.service_type = static_cast<uint8_t>(s.type);
    e.major = static_cast<uint16_t>(s.major);
    e.minor = static_cast<uint16_t>(s.minor);
    e.access_controlled = s.flag;
    e.modulation = s.modulation;
    std::strncpy(e.name, s.name, sizeof e.name - 1);
  }
  tv.SetRfChannel(code, b);
}

void AddAnalog(TChManager& tv, int32_t code, const char* name) {
  TSubChannel s;
  s.code = code;
  s.serviceType = 1;
  s.name = name;
  tv.AddSubChannel(s);
}

void Codes(TChManager& tv, std::initializer_list<int32_t> codes) {
  std::vector<TTunedStation> st;
  for (const int32_t c : codes) st.push_back({c, c % 1000, "", c < 5000, c >= 5000});
  tv.SetChannelCodeList(st);
}

std::vector<std::string> Captions(const std::vector<TMenuItem>& m) {
  std::vector<std::string> out;
  for (const auto& i : m) out.push_back(i.caption);
  return out;
}

}  // namespace

TEST(ChannelMenu, CaptionsTagsSeparatorsAndRules) {
  TChManager tv;
  AddDigital(tv, 5006, {{1, 1, 6, 1, "Six"}, {2, 1, 6, 2, "Hidden", 1}, {3, 18, 6, 3, "Radio Six"}});
  AddDigital(tv, 5008, {{4, 1, 8, 1, "Eight"}});
  AddDigital(tv, 5010, {{5, 1, 10, 1, "Not tuned"}});  // not in the code list
  AddAnalog(tv, 7, "Seven (AIR)");
  Codes(tv, {5006, 5008, 7});
  ChannelMenuContext c;
  c.dvb = true;
  c.analogTuner = true;
  c.lastChannel = 5008;
  c.lastProgram = 4;
  const auto menu = BuildChannelMenu(tv, c);
  // The sort (kind 4) orders by major; the flagged service is skipped, the radio service
  // follows a separator tagged -999, the analog part follows a separator tagged 0.
  std::vector<std::string> want = {"Ch D6 (Six)", "-", "Ch D6 (Radio Six)", "Ch D8 (Eight)", "-", "Ch 7 (AIR)"};
  ASSERT_EQ(Captions(menu), want);
  EXPECT_EQ(menu[0].tag, (5006 << 16) | 1);
  EXPECT_EQ(menu[1].tag, kRadioSeparatorTag);
  EXPECT_EQ(menu[4].tag, 0);
  EXPECT_EQ(menu[5].tag, 7 << 16);
  EXPECT_TRUE(menu[3].checked);
  EXPECT_FALSE(menu[0].checked);

  // Outside DVB without a QAM device QAM channels are left out; 8-VSB ones are numbered
  // major-minor.
  TChManager atsc;
  AddDigital(atsc, 5020, {{1, 1, 20, 1, "Vsb", 0, 4}});
  AddDigital(atsc, 5021, {{1, 1, 21, 1, "Qam", 0, 3}});
  Codes(atsc, {5020, 5021});
  EXPECT_EQ(Captions(BuildChannelMenu(atsc, ChannelMenuContext{})), std::vector<std::string>{"Ch D20-1 (Vsb)"});
  ChannelMenuContext qam;
  qam.qamDevice = true;
  EXPECT_EQ(BuildChannelMenu(atsc, qam).size(), 2u);

  // The tuned entry checked: digital by programme, analog by code.
  auto checked = menu;
  CheckTunedChannelMenu(checked, 5006, 3);
  EXPECT_TRUE(checked[2].checked);
  EXPECT_FALSE(checked[0].checked);
  EXPECT_FALSE(checked[3].checked);
}

// The PIP channel menu of the PIP device's table: radio and flagged entries never, analog
// entries only with an analog tuner after a separator, QAM outside DVB only on a QAM device,
// T-DMB TV services by name; tags (code << 16) | programme, the PIP's channel checked.
TEST(ChannelMenu, PipChannelMenuByTheDeviceAndSignal) {
  TChManager tv;
  AddDigital(tv, 5006, {{1, 1, 6, 1, "Six"}, {2, 1, 6, 2, "Hidden", 1}, {3, 18, 6, 3, "Radio Six"}});
  AddDigital(tv, 5008, {{4, 1, 8, 1, ""}});
  AddDigital(tv, 5021, {{5, 1, 21, 1, "Qam", 0, 3}});
  AddAnalog(tv, 7, "Seven (AIR)");
  AddAnalog(tv, 9, "Nine CATV");
  AddAnalog(tv, 11, "Eleven");
  struct Case {
    bool dvb, qam, analog, tdmb;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {true, false, true, false, {"D6 (Six)", "D8", "D21 (Qam)", "-", "7 (AIR)", "9 (CATV)", "11"}},
      {false, false, true, false, {"D6 (Six)", "D8", "-", "7 (AIR)", "9 (CATV)", "11"}},
      {false, true, false, false, {"D6 (Six)", "D8", "D21 (Qam)"}},
      {true, false, true, true, {"Six", "Hidden", "", "Qam", "Seven (AIR)", "Nine CATV", "Eleven"}},
  };
  for (const Case& c : cases) {
    PipChannelMenuContext ctx{c.dvb, c.qam, c.analog, c.tdmb, 5008, 4};
    const auto menu = BuildPipChannelMenu(tv, ctx);
    EXPECT_EQ(Captions(menu), c.want) << c.dvb << c.qam << c.analog << c.tdmb;
  }
  PipChannelMenuContext ctx{true, false, true, false, 9, 0};
  const auto menu = BuildPipChannelMenu(tv, ctx);
  EXPECT_EQ(menu[0].tag, (5006 << 16) | 1);
  EXPECT_EQ(menu[5].tag, 9 << 16);
  EXPECT_TRUE(menu[5].checked);
  EXPECT_EQ(std::count_if(menu.begin(), menu.end(), [](const TMenuItem& m) { return m.checked; }), 1);
  EXPECT_TRUE(menu[0].columnBreak);
  EXPECT_FALSE(menu[1].columnBreak);
}

TEST(ChannelMenu, ColumnBreaks) {
  for (const auto& [count, breaks] : std::vector<std::pair<int, std::vector<size_t>>>{
           {60, {0, 25, 50}}, {150, {0, 25, 50, 75, 100, 125}}, {151, {}}}) {
    TChManager tv;
    std::vector<int32_t> codes;
    std::vector<TTunedStation> st;
    for (int i = 0; i < count; ++i) {
      const int32_t code = 5001 + i / 2;
      AddDigital(tv, code, {});
      st.push_back({code, i, "", false, true});
    }
    // Two services on each RF channel.
    for (int rf = 0; rf < (count + 1) / 2; ++rf) {
      const int32_t code = 5001 + rf;
      if (2 * rf + 1 < count) AddDigital(tv, code, {{1, 1, rf + 1, 1, "A"}, {2, 1, rf + 1, 2, "B"}});
      else AddDigital(tv, code, {{1, 1, rf + 1, 1, "A"}});
    }
    tv.SetChannelCodeList(st);
    ChannelMenuContext c;
    c.dvb = true;
    const auto menu = BuildChannelMenu(tv, c);
    ASSERT_EQ(menu.size(), static_cast<size_t>(count));
    std::vector<size_t> got;
    for (size_t i = 0; i < menu.size(); ++i)
      if (menu[i].columnBreak) got.push_back(i);
    EXPECT_EQ(got, breaks) << count << " items";
  }
}

TEST(ChannelMenu, FavouritesMenuEndsInTheEditor) {
  TChManager tv;
  Codes(tv, {5006, 5008});
  TSubChannel a, b, c;
  a.code = 5006, a.name = "A";
  b.code = 5010, b.name = "Not tuned";
  c.code = 5008, c.name = "C";
  const auto menu = BuildFavouritesMenu({a, b, c}, tv, "Edit Favorites");
  EXPECT_EQ(Captions(menu), (std::vector<std::string>{"A", "C", "-", "Edit Favorites"}));
  EXPECT_EQ(menu[1].tag, 2);  // the favourite's own index
  EXPECT_EQ(menu[3].tag, kEditFavouritesTag);
  EXPECT_EQ(Captions(BuildFavouritesMenu({}, tv, "Edit Favorites")), std::vector<std::string>{"Edit Favorites"});
}

TEST(ChannelList, CaptionsAndTabs) {
  EXPECT_EQ(ListCaption("Ch D6 (Six)"), "D6 (Six)");
  EXPECT_EQ(ListCaption("Ch7"), "");  // "Ch" and the label's first character go
  EXPECT_EQ(ListCaption("Ch 12 (AIR)"), "12 (AIR)");
  EXPECT_EQ(ListCaption("Ch\xC3\xA9x"), "x");  // a character is never cut in two
  EXPECT_EQ(ListCaption("Radio"), "Radio");

  EXPECT_TRUE(ChooseDigitalTab(false, false, 5001));
  EXPECT_FALSE(ChooseDigitalTab(false, false, 9999));
  EXPECT_FALSE(ChooseDigitalTab(false, false, 7));
  EXPECT_TRUE(ChooseDigitalTab(true, false, 7));
  EXPECT_FALSE(ChooseDigitalTab(true, true, 5001));
}

TEST(ChannelList, FillSelectsTheCurrentRowAndChoosesTags) {
  const std::vector<TMenuItem> menu = {{"Ch D6 (Six)", (5006 << 16) | 1},   {"Ch D6 (Two)", (5006 << 16) | 2},
                                       {"-", kRadioSeparatorTag},            {"Ch D6 (Radio)", (5006 << 16) | 3},
                                       {"-", 0},                             {"Ch 7 (AIR)", 7 << 16},
                                       {"Ch 9", 9 << 16}};
  TChListModel m;
  EXPECT_TRUE(m.Fill(menu, true, false, 5006, 2));
  ASSERT_EQ(m.Rows().size(), 4u);
  EXPECT_EQ(m.Rows()[2].caption, "RADIO");
  EXPECT_EQ(m.Rows()[0].caption, "D6 (Six)");
  EXPECT_EQ(m.Selected(), 1);
  EXPECT_EQ(m.ChosenTag(), (5006 << 16) | 2);
  // The header row tunes nothing.
  m.Select(2);
  EXPECT_EQ(m.ChosenTag(), std::nullopt);
  EXPECT_EQ(m.FindRow(5006, 3, false), 3);
  EXPECT_EQ(m.FindRow(5010, 1, false), 0);
  // A programme the list does not hold: the channel's first row, not another channel's.
  m.Fill(menu, true, false, 5030, 1);
  EXPECT_EQ(m.FindRow(5006, 9, false), 0);
  const std::vector<TMenuItem> two = {{"Ch D6 (Six)", (5006 << 16) | 1}, {"Ch D8 (Eight)", (5008 << 16) | 4}};
  m.Fill(two, true, false, 5008, 8191);
  EXPECT_EQ(m.Selected(), 1);
  EXPECT_EQ(m.FindRow(5008, 8191, false), 1);

  // The analog tab: any programme matches an analog channel; no header row.
  EXPECT_TRUE(m.Fill(menu, false, false, 9, 8191));
  ASSERT_EQ(m.Rows().size(), 2u);
  EXPECT_EQ(m.Selected(), 1);

  // A menu whose last item carries no channel leaves the list without a selection.
  auto noChannelLast = menu;
  noChannelLast.push_back({"-", 0});
  m.Fill(noChannelLast, true, false, 5006, 2);
  EXPECT_EQ(m.Selected(), -1);
  EXPECT_EQ(m.ChosenTag(), std::nullopt);

  // No matching row: row 0.
  m.Fill(menu, true, false, 5050, 1);
  EXPECT_EQ(m.Selected(), 0);
}

TEST(ChannelList, TdmbTabsByServiceType) {
  const std::vector<TMenuItem> menu = {
      {"KBS", (5006 << 16) | 1}, {"-", 0}, {"-", kRadioSeparatorTag}, {"FM", (5006 << 16) | 2}};
  const auto lookup = [](int32_t, int32_t program, TSubChannel& s) {
    s.serviceType = program == 1 ? 2 : 26;
    return true;
  };
  TChListModel m;
  m.Fill(menu, true, true, 5006, 1, lookup);
  ASSERT_EQ(m.Rows().size(), 2u);  // the TV service and the header
  EXPECT_EQ(m.Rows()[0].caption, "KBS");
  m.Fill(menu, false, true, 5006, 2, lookup);
  ASSERT_EQ(m.Rows().size(), 1u);  // no header row on the radio tab
  EXPECT_EQ(m.Rows()[0].caption, "FM");
}

TEST(ChannelList, RowsAreBounded) {
  std::vector<TMenuItem> menu;
  for (int i = 0; i < 1200; ++i) menu.push_back({"Ch D1 (x)", ((5001 + i % 100) << 16) | (i + 1)});
  TChListModel m;
  EXPECT_FALSE(m.Fill(menu, true, false, 5001, 1200));
  EXPECT_EQ(m.Rows().size(), kMaxListRows);
  EXPECT_EQ(m.Selected(), 0);  // the current channel's row was left out
}

TEST(ChannelList, PlacementLayoutAndScroll) {
  const Rect display{100, 50, 820, 455};
  EXPECT_EQ(ChListPlacement(display, 714, 200, false, false), (Rect{820, 50, 1020, 455}));
  EXPECT_EQ(ChListPlacement(display, 714, 200, false, true), (Rect{817, 50, 1017, 455}));
  EXPECT_EQ(ChListPlacement(display, 714, 200, true, false), (Rect{514, 0, 714, 405}));

  // Five rows fit: no bar, the list takes the box's width.
  auto l = ArrangeChList({0, 0, 200, 405}, 200, 40, 50, false, 5);
  EXPECT_EQ(l.body, (Rect{0, 40, 200, 355}));
  EXPECT_EQ(l.box, (Rect{15, 55, 185, 340}));
  EXPECT_FALSE(l.scrollVisible);
  EXPECT_EQ(l.list.Width(), 170);
  EXPECT_EQ(l.list.Height(), 110);
  // Twenty rows do not: the bar takes 20 pixels at the box's right.
  l = ArrangeChList({0, 0, 200, 405}, 200, 40, 50, false, 20);
  EXPECT_TRUE(l.scrollVisible);
  EXPECT_EQ(l.list.Width(), 150);
  EXPECT_EQ(l.scrollBar, (Rect{165, 57, 183, 338}));
  // Full screen: larger rows.
  EXPECT_EQ(ArrangeChList({0, 0, 200, 405}, 200, 40, 50, true, 1).rowHeight, 28);
  // Absurd piece sizes are clamped: the body never goes negative.
  l = ArrangeChList({0, 0, 5, 10}, 0, 100000, 100000, false, 3);
  EXPECT_GE(l.body.Height(), 0);
  EXPECT_GE(l.box.Height(), 0);
  EXPECT_GE(l.window.Width(), 60);

  EXPECT_EQ(ScrollPositionForRow(3, 22, 440, 285), 66);
  EXPECT_EQ(ScrollPositionForRow(19, 22, 440, 285), 155);
}

TEST(ChannelList, SkinColoursAndOutline) {
  const auto two = ChListColours(2);
  EXPECT_EQ(two.list, 15778214u);
  EXPECT_EQ(two.normalText, 5592405u);
  EXPECT_TRUE(two.boxBorder);
  const auto def = ChListColours(0);
  EXPECT_EQ(def.selectedText, 16776960u);
  EXPECT_EQ(def.normalText, 255u);
  EXPECT_EQ(def.trackOff, 8388608u);
  EXPECT_EQ(ChListColours(7).list, def.list);  // out of range: the default

  EXPECT_EQ(ChListShape({0, 0, 200, 400}, 2, false).polygon.size(), 4u);
  EXPECT_TRUE(ChListShape({0, 0, 200, 400}, 2, false).ellipses.empty());
  // Windowed the rounded side is on the right, full screen on the left.
  const auto windowed = ChListShape({0, 0, 200, 400}, 0, false);
  EXPECT_EQ(windowed.polygon[2], (std::pair<int, int>{200, 21}));
  EXPECT_EQ(windowed.ellipses[0], (Rect{149, -1, 201, 49}));
  const auto full = ChListShape({0, 0, 200, 400}, 0, true);
  EXPECT_EQ(full.polygon[5], (std::pair<int, int>{0, 21}));
  EXPECT_EQ(full.ellipses[1], (Rect{-1, 351, 45, 399}));
}

// The tuned favourite: digital by programme (else the last of the code), analog the first.
TEST(ChannelMenu, TunedFavouriteIsChecked) {
  auto fav = [](int32_t code, int32_t program) {
    TSubChannel s;
    s.code = code;
    s.programNumber = program;
    s.name = std::to_string(code) + "/" + std::to_string(program);
    return s;
  };
  const std::vector<TSubChannel> favs = {fav(5006, 1), fav(5006, 2), fav(7, 0), fav(7, 0), fav(5006, 3)};
  std::vector<TMenuItem> menu;
  for (int i = 0; i < 5; ++i) menu.push_back({favs[size_t(i)].name, i});
  menu.push_back({"-", 0});
  menu.push_back({"Edit Favorites", kEditFavouritesTag});
  const struct {
    int32_t code, program;
    int want;
  } cases[] = {{5006, 2, 1}, {5006, 9, 4}, {7, 0, 2}, {5008, 1, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(CheckTunedFavourite(menu, favs, c.code, c.program), c.want) << c.code << "/" << c.program;
    for (const auto& m : menu) EXPECT_EQ(m.checked, m.caption != "-" && m.tag == c.want && c.want >= 0) << m.caption;
  }
}

TEST(ProgrammeDisplay, LabelsClockFramesAndFittedNames) {
  EXPECT_EQ(ChannelLabelText(5006, 6, 1, true, ProgrammeSource::Tuner), "CH D6");
  EXPECT_EQ(ChannelLabelText(5006, 6, 1, false, ProgrammeSource::Tuner), "CH D6-1 ");
  EXPECT_EQ(ChannelLabelText(5035, 0, 1, true, ProgrammeSource::Tuner), "CH D 35");
  EXPECT_EQ(ChannelLabelText(5035, 0, 1, true, ProgrammeSource::File), "File");
  EXPECT_EQ(ChannelLabelText(5035, 0, 2, false, ProgrammeSource::Dvhs), "Dvhs-2 ");
  EXPECT_EQ(ChannelLabelText(7, 0, 0, true, ProgrammeSource::Tuner), "CH 07");
  EXPECT_EQ(ClockText(0, 5, 82), " AM 00:05");
  EXPECT_EQ(ClockText(12, 30, 82), " PM 12:30");
  EXPECT_EQ(ClockText(23, 59, 61), "    PM 11:59");
  EXPECT_EQ(SubChannelFrames(12), (std::pair{1, 2}));
  EXPECT_EQ(SubChannelFrames(123), (std::pair{9, 3}));
  // 10 pixels a byte: "Ab" + a three-byte character = 50 pixels.
  auto width = [](const std::string& s) { return int(s.size()) * 10; };
  EXPECT_EQ(FitProgramName("Ab\xE4\xB8\xAD" "cd", 45, width), "Ab");
  EXPECT_EQ(FitProgramName("Ab\xE4\xB8\xAD" "cd", 50, width), "Ab\xE4\xB8\xAD");
  EXPECT_EQ(FitProgramName("News", 1000, width), "News");
}

namespace {
TSubChannel Programme(int program, int type, const char* name, uint8_t modulation = 4) {
  TSubChannel s;
  s.programNumber = program;
  s.serviceType = static_cast<uint8_t>(type);
  s.name = name;
  s.modulation = modulation;
  return s;
}
std::string MenuText(const std::vector<TMenuItem>& menu) {
  std::string out;
  for (const auto& m : menu) out += (out.empty() ? "" : ",") + m.caption + ":" + std::to_string(m.tag) + (m.checked ? "*" : "");
  return out;
}
}  // namespace

TEST(ProgrammeMenu, TvFirstThenASeparatorAndTheRadioServices) {
  // A file with a radio service between two TV services: positions are the list's.
  const std::vector<TSubChannel> file = {Programme(101, 2, "One"), Programme(103, 3, "Radio"),
                                         Programme(102, 1, "Two")};
  const struct {
    SubChannelMenuContext c;
    const char* want;
  } cases[] = {
      {{false, true, false, 0, 0}, "One:0*,Two:2,-:0,Radio:1"},
      {{false, true, false, 0, 1}, "One:0,Two:2,-:0,Radio:1*"},
      // The PIP's menu: programme numbers (the radio item's too), the PIP's programme checked.
      {{true, true, false, 102, 0}, "One:101,Two:102*,-:0,Radio:103"},
      {{true, true, false, 103, 0}, "One:101,Two:102,-:0,Radio:103*"},
  };
  for (const auto& k : cases) EXPECT_EQ(MenuText(BuildSubChannelMenu(file, k.c)), k.want);

  // Outside DVB a QAM programme needs a QAM device; radio services are always offered.
  const std::vector<TSubChannel> cable = {Programme(1, 2, "Vsb"), Programme(2, 2, "Qam", 3)};
  EXPECT_EQ(MenuText(BuildSubChannelMenu(cable, {false, false, false, 0, 0})), "Vsb:0*");
  EXPECT_EQ(MenuText(BuildSubChannelMenu(cable, {false, false, true, 0, 0})), "Vsb:0*,Qam:1");
  EXPECT_TRUE(BuildSubChannelMenu({}, {}).empty());

  std::vector<TSubChannel> many;
  for (int i = 0; i < 60; ++i) many.push_back(Programme(i + 1, 2, "P"));
  const auto menu = BuildSubChannelMenu(many, {false, true, false, 0, 0});
  for (size_t i = 0; i < menu.size(); ++i) EXPECT_EQ(menu[i].columnBreak, i == 0 || i == 25 || i == 50) << i;
}

TEST(InputMenu, ItemsOfferedByTheDeviceAndTheCurrentChecked) {
  const auto text = [](uint32_t id) { return std::to_string(id); };
  const struct {
    InputMenuContext c;
    const char* want;
  } cases[] = {
      {{false, true, false, true, 3}, "55003:3*,55048:2,55004:1,55005:0"},
      {{true, true, false, true, 1}, "55003:3,55004:1*,55005:0"},  // DVB: no cable input
      {{false, true, true, false, 4}, "55003:3,55048:2,60084:4*"},
      {{false, false, false, true, 0}, "55004:1,55005:0*"},         // no tuner
  };
  for (const auto& k : cases) EXPECT_EQ(MenuText(BuildInputSourceMenu(k.c, text)), k.want);
}
