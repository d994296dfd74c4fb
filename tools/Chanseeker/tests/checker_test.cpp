// The signal checker's logic over the viewer's binding and the stand-in engine: first-start
// lists, the strength test's texts, colours and counts, a scan's stored list, labels by
// country, stored lists written by others, and the refusal beside a running viewer.
#include <gtest/gtest.h>

#include "chanseeker/checker.h"
#include "fake_engine_fixture.h"
#include "registry/reg_key.h"
#include "win/messages.h"
#include "win/named.h"

using namespace vantra::chanseeker;
using vantra::shell::TPvr;
namespace prop = vantra::shell::prop;

namespace {

// Fixed inputs against the free text, colour and list functions, with no engine or checker needed.
TEST(ChanseekerTexts, SnrColoursErrorsAndLists) {
  const struct {
    int32_t snr;
    // The raw SNR is in hundredths and the text keeps one decimal by cutting, not rounding: 2345
    // gives 23.4, 1809 gives 18.0 and 5 gives 0.0.
    const char* text;
  } snrs[] = {{1809, "18.0"}, {2345, "23.4"}, {5, "0.0"}, {10000, "100.0"}};
  for (const auto& s : snrs) EXPECT_EQ(SnrText(s.snr), s.text);
  const struct {
    int32_t strength;
    // Pairs on both sides of each limit pin the colour bands: red up to 74, lime from 75 to 89,
    // blue from 90.
    GaugeColor color;
  } colors[] = {{0, GaugeColor::Red}, {74, GaugeColor::Red}, {75, GaugeColor::Lime}, {89, GaugeColor::Lime},
                {90, GaugeColor::Blue}, {100, GaugeColor::Blue}};
  for (const auto& c : colors) EXPECT_EQ(StrengthColor(c.strength), c.color) << c.strength;
  EXPECT_EQ(ErrorText(18, 3), "ERROR_DECODER_RENDERING_FAILED (DETAILED_ERROR: SOURCE_FILTER_OUTPIN_NOT_FOUND)");
  // Detail 17 adds no bracketed part, so the text is the bare error name, unlike detail 3 above.
  EXPECT_EQ(ErrorText(18, 17), "ERROR_DECODER_RENDERING_FAILED");
  EXPECT_EQ(ErrorText(45, 0), "ERROR_POWERDVD_NOT_FOUND");
  EXPECT_EQ(ErrorText(46, 0), "ERROR 46");  // past the table: no read outside it

  // Lists stored by others: cut at 127 channels, refused when not made of '0' and '1'.
  EXPECT_EQ(ParseList(std::string(300, '1'))->size(), kListChannels);
  // A short list is filled up with '0': the two given characters are followed by a third that
  // reads as not listed.
  EXPECT_EQ(ParseList("01")->substr(0, 3), "010");
  EXPECT_FALSE(ParseList("01x1"));
  // The position in a list is the channel number itself, so index 14 is channel 14, the first
  // entry the combo shows on a first start.
  EXPECT_EQ(DefaultList(kDigitalAir)[14], '1');
  EXPECT_EQ(DefaultList(kDigitalAir).size(), kListChannels);
}

class ChanseekerTest : public FakeEngineFixture {
 protected:
  void SetUp() override {
    FakeEngineFixture::SetUp();
    e_->Prop<int32_t>(prop::MinChannel, 2);
    e_->Prop<int32_t>(prop::MaxChannel, 69);
  }
  std::vector<std::string> messages_;
  std::unique_ptr<SignalChecker> Make(TPvr& pvr) {
    auto c = std::make_unique<SignalChecker>(pvr);
    // Messages are collected instead of shown. The callback holds the fixture's pointer, which
    // stays valid because the checkers are locals of the test bodies.
    c->ShowMessage = [this](const std::string& text, const std::string&) { messages_.push_back(text); };
    return c;
  }
};

TEST_F(ChanseekerTest, FirstStartListsTheDefaultChannels) {
  // The stored signal choice is written before Create, and both air and cable must start with the
  // same default channels.
  for (const bool on_air : {true, false}) {
    vantra::registry::RegIniFile(kSettingsKey).WriteInteger(kSettingsSection, "IsAirSignal", on_air);
    TPvr pvr;
    auto c = Make(pvr);
    ASSERT_TRUE(c->Create(nullptr));
    EXPECT_EQ(c->combo, (std::vector<std::string>{"14", "15", "16", "17", "18", "29", "42", "48", "60", "61", "62",
                                                  "63", "68"}));
    EXPECT_EQ(c->country_name, "Korea");
    EXPECT_TRUE(c->air_choice_enabled);
  }
}

TEST_F(ChanseekerTest, DvbDeviceForcesAir) {
  vantra::registry::RegIniFile(kSettingsKey).WriteInteger(kSettingsSection, "IsAirSignal", 0);
  // The stored choice is cable, yet either capability bit must turn it to air and lock the choice.
  // Each pass builds a new binding and checker so that Create sees the new bit.
  for (const unsigned bit : {19u, 20u}) {  // DVB-T, DVB-S
    e_->Prop<uint32_t>(prop::Capabilities, 1u << bit);
    TPvr pvr;
    auto c = Make(pvr);
    ASSERT_TRUE(c->Create(nullptr));
    EXPECT_TRUE(c->air) << bit;
    EXPECT_FALSE(c->air_choice_enabled) << bit;
  }
}

TEST_F(ChanseekerTest, StrengthTestShowsTextsColoursAndCounts) {
  TPvr pvr;
  auto c = Make(pvr);
  ASSERT_TRUE(c->Create(nullptr));
  // The argument is a position in the combo, not a channel number.
  c->ChannelComboChange(1);  // "15"
  c->StrengthButtonClick();
  ASSERT_TRUE(c->testing);
  EXPECT_TRUE(c->timer_enabled);
  EXPECT_EQ(c->strength_button, "Stop Checking Strength");
  EXPECT_FALSE(c->scan_enabled);
  EXPECT_EQ(e_->Count(pvr::PVR_BEGIN_SCAN), 1u);
  // Low signals count from the third run on: strengths 0 and 10 in runs 1 and 2 leave the count at
  // 0, 49 in run 3 makes it 1, and 80 and 95 leave it there.
  const struct {
    int32_t strength, snr;
    const char* status;
    const char* snr_text;
    GaugeColor color;
  } runs[] = {
      {0, 1809, "  1 runs (Low signals=0)", "18.0", GaugeColor::Red},   // the first two runs never count
      {10, 1809, "  2 runs (Low signals=0)", "18.0", GaugeColor::Red},
      {49, 2345, "  3 runs (Low signals=1)", "23.4", GaugeColor::Red},
      {80, 2345, "  4 runs (Low signals=1)", "23.4", GaugeColor::Lime},
      {95, 2345, "  5 runs (Low signals=1)", "23.4", GaugeColor::Blue},
  };
  for (const auto& r : runs) {
    e_->Prop<int32_t>(prop::SignalStrength, r.strength);
    e_->Prop<int32_t>(0xE0000008, r.snr);
    // The timer handler is called directly, so each call is exactly one run and no clock has to
    // move.
    c->StatusTimerTimer();
    EXPECT_EQ(c->status, r.status);
    EXPECT_EQ(c->snr, r.snr_text);
    EXPECT_EQ(c->gauge, r.strength);
    EXPECT_EQ(c->gauge_color, r.color);
  }
  // The same button ends the test; the gauge falls back to 0 and the engine's scan mode, begun
  // once, is ended once.
  c->StrengthButtonClick();
  EXPECT_FALSE(c->timer_enabled);
  EXPECT_EQ(c->gauge, 0);
  EXPECT_EQ(e_->Count(pvr::PVR_END_SCAN), 1u);

  // No channel in the combo: the message, and nothing starts.
  c->combo.clear();
  c->combo_index = -1;
  c->StrengthButtonClick();
  EXPECT_FALSE(c->testing);
  // Comparing the whole vector also proves that the earlier start and stop raised no message.
  EXPECT_EQ(messages_, std::vector<std::string>{"Channel is not selected or not found"});
}

TEST_F(ChanseekerTest, ScanStoresTheFoundChannelsInTheDigitalAirList) {
  e_->locks[15] = 0x10000 | 80;
  e_->locks[29] = 0x10000 | 60;
  {
    // The inner scope ends the checker and then the binding before the registry is read, so the
    // final check sees only what was stored.
    TPvr pvr;
    auto c = Make(pvr);
    ASSERT_TRUE(c->Create(nullptr));
    c->ScanChButtonClick();
    EXPECT_EQ(c->scan_button, "Stop Scan");
    EXPECT_TRUE(c->combo.empty());
    // The loop is bounded so that a scan that never ends fails the test instead of hanging it;
    // each poll moves the test clock by 50 ms.
    for (int i = 0; i < 100000 && pvr.ScanNow(); ++i) {
      clock_.advance_ms(50);
      pvr.PollTimer();
    }
    ASSERT_FALSE(pvr.ScanNow());
    EXPECT_EQ(c->status, "End of Scan : Channels =2");
    EXPECT_EQ(c->combo, (std::vector<std::string>{"15", "29"}));
    // The stored string has 127 characters: 15 zeros for indices 0 to 14, a one at 15, 13 zeros, a
    // one at 29 and 97 zeros.
    std::string expected(kListChannels, '0');
    expected[15] = expected[29] = '1';
    EXPECT_EQ(c->lists[kDigitalAir], expected);
    c->SaveSettings();
  }
  EXPECT_EQ(vantra::registry::RegIniFile(kSettingsKey).ReadString(kSettingsSection, "DtvAirChannels", ""),
            std::string(15, '0') + "1" + std::string(13, '0') + "1" + std::string(97, '0'));
}

TEST_F(ChanseekerTest, AustralianLabelsAndBadStoredLists) {
  vantra::registry::RegKey(HKEY_CURRENT_USER, "\\Software\\Velmo\\OskaHDTV\\Data", true).WriteString("Country", "Australia");
  vantra::registry::RegIniFile ini(kSettingsKey);
  std::string list(kListChannels, '0');
  // Under the Australian labels channels 7, 12 and 13 read 5A, 9A and 10, so a label is not the
  // channel number.
  list[7] = list[12] = list[13] = '1';
  ini.WriteString(kSettingsSection, "DtvAirChannels", list);
  ini.WriteString(kSettingsSection, "DtvCatvChannels", "1x");  // not a list: the default is used
  e_->Prop<uint32_t>(prop::Capabilities, 1u << 1);               // a digital tuner
  TPvr pvr;
  auto c = Make(pvr);
  ASSERT_TRUE(c->Create(nullptr));
  EXPECT_EQ(c->country_code, 61);
  EXPECT_EQ(c->combo, (std::vector<std::string>{"5A", "9A", "10"}));
  // Entry 1 is labelled 9A but must tune channel 12, the position of its '1' in the list.
  c->ChannelComboChange(1);
  EXPECT_EQ(pvr.Channel2Go(), 12);
  EXPECT_EQ(c->lists[kDigitalCable], DefaultList(kDigitalCable));
  c->ChUpDownClick(14);  // 14 mod 3 = 2, selected without tuning
  EXPECT_EQ(c->combo_index, 2);
  EXPECT_EQ(pvr.Channel2Go(), 12);
}

TEST_F(ChanseekerTest, RefusedBesideARunningViewer) {
  // An open mapping of this name stands for the running viewer; its one-byte size plays no part.
  HANDLE viewer = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1, kViewerMappingName);
  ASSERT_NE(viewer, nullptr);
  EXPECT_FALSE(ClaimViewerMapping());
  // The name vanishes with its last handle. The refused claim must therefore not keep one open, or
  // the next claim would fail too.
  CloseHandle(viewer);
  EXPECT_TRUE(ClaimViewerMapping());
}

}  // namespace
