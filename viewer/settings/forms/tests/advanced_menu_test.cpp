// The on-screen settings menu's logic on the stand-in engine: the main column and page rings
// under the five keys, item values with their limits and the items a device does not offer,
// the analog profile rule, the scan and the file list, and the copy of the choices into the
// settings when the menu is left by its close entry (and not when its window is closed).
#include <gtest/gtest.h>

#include <cstring>

#include "optionform/advanced_menu.h"
#include "scan_fixture.h"
#include "shell/display.h"

using namespace vantra::optionform;
using namespace vantra::optionform::testing;
using Menu = TAdvancedOptionMenu;

namespace {

class MenuFixture : public ScanFixture {
 protected:
  void SetUp() override {
    ScanFixture::SetUp();
    ctx_.digitalTuner = ctx_.analogTuner = ctx_.xbarOrAnalogTuner = ctx_.has88x = true;
    ctx_.honestechEncoder = true;
    ctx_.broadcastTypes = 3;
    ctx_.files = {"/rec/a.ts", "/rec/b.ts"};
    act_.scanning = [this] { return scanning_; };
    act_.scan = [this](bool start) { scanning_ = start; scans_.push_back(start); };
    act_.play = [this](const std::string& f) { played_ = f; };
    act_.hide = [this] { ++hidden_; };
    act_.airSignal = [this](bool air) { air_ = air; };
  }
  void Keys(Menu& m, std::initializer_list<int> keys) {
    for (int k : keys) m.Key(k);
  }
  // Opens page p from the close entry.
  void Open(Menu& m, int p) {
    for (int i = 0; i <= p; ++i) m.Key(Menu::kDown);
    m.Key(Menu::kEnter);
    ASSERT_TRUE(m.PageOpen());
    ASSERT_EQ(m.CurrentPage(), p);
  }
  Menu::Context ctx_;
  Menu::Actions act_;
  bool scanning_ = false, air_ = false;
  std::vector<bool> scans_;
  std::string played_;
  int hidden_ = 0;
};

}  // namespace

TEST_F(MenuFixture, MainColumnAndPageRingsUnderTheKeys) {
  TPageValues values(pvr_, s_);
  Menu m(values, ctx_, act_);
  m.Show();
  EXPECT_EQ(m.CurrentPage(), Menu::kClose);
  // Down from the close entry wraps to Video; Up from Video goes back to it; Left and Right do
  // nothing on the main column.
  m.Key(Menu::kDown);
  EXPECT_EQ(m.CurrentPage(), Menu::kVideo);
  Keys(m, {Menu::kLeft, Menu::kRight});
  EXPECT_EQ(m.CurrentPage(), Menu::kVideo);
  EXPECT_FALSE(m.PageOpen());
  m.Key(Menu::kUp);
  EXPECT_EQ(m.CurrentPage(), Menu::kClose);
  m.Key(Menu::kDown);

  // A page: the back entry and the items form a ring.
  m.Key(Menu::kEnter);
  EXPECT_TRUE(m.PageOpen());
  EXPECT_EQ(s_.Int("AspectRatio"), vantra::shell::ratio16x9Fixed);  // the video small beside the page
  EXPECT_EQ(m.Focus(), 0);
  m.Key(Menu::kDown);
  EXPECT_EQ(m.Focus(), Menu::kBrightness);
  m.Key(Menu::kUp);
  m.Key(Menu::kUp);
  EXPECT_EQ(m.Focus(), Menu::kSaturation);
  m.Key(Menu::kDown);
  EXPECT_EQ(m.Focus(), 0);
  m.Key(Menu::kEnter);
  EXPECT_FALSE(m.PageOpen());
  EXPECT_EQ(m.CurrentPage(), Menu::kVideo);
}

TEST_F(MenuFixture, ItemValuesStepWithinTheirLimits) {
  s_.ints["Brightness"] = 31;
  s_.ints["AudioAttenuation"] = -1;
  s_.ints["DigitalAuidoOutput"] = 1;
  ctx_.audioOutputs = 2;  // no S/PDIF
  TPageValues values(pvr_, s_);
  Menu m(values, ctx_, act_);
  m.Show();
  Open(m, Menu::kVideo);
  m.Key(Menu::kDown);
  Keys(m, {Menu::kRight, Menu::kRight});
  EXPECT_EQ(m.Value(Menu::kVideo, Menu::kBrightness), 32);
  EXPECT_EQ(s_.Int("Brightness"), 32);  // at once
  m.Key(Menu::kEnter);  // on an item Enter does nothing
  EXPECT_TRUE(m.PageOpen());
  Keys(m, {Menu::kUp, Menu::kEnter});  // the back entry closes the page
  ASSERT_FALSE(m.PageOpen());

  // Audio: the attenuation stops at 0 going up and -15 going down; the digital output wraps
  // within the outputs the settings window offers.
  m.Key(Menu::kDown);
  m.Key(Menu::kEnter);
  ASSERT_EQ(m.CurrentPage(), Menu::kAudio);
  Keys(m, {Menu::kDown, Menu::kDown, Menu::kDown});
  ASSERT_EQ(m.Focus(), Menu::kAttenuation);
  Keys(m, {Menu::kRight, Menu::kRight, Menu::kRight});
  EXPECT_EQ(m.Value(Menu::kAudio, Menu::kAttenuation), 0);
  for (int i = 0; i < 20; ++i) m.Key(Menu::kLeft);
  EXPECT_EQ(m.Value(Menu::kAudio, Menu::kAttenuation), -15);
  m.Key(Menu::kDown);
  m.Key(Menu::kRight);
  EXPECT_EQ(m.Value(Menu::kAudio, Menu::kDigitalOutput), 0);
  EXPECT_EQ(s_.Int("DigitalAuidoOutput"), 0);
  m.Key(Menu::kLeft);
  EXPECT_EQ(m.Value(Menu::kAudio, Menu::kDigitalOutput), 1);
  // The second language is not offered with one audio language.
  m.Key(Menu::kDown);
  m.Key(Menu::kRight);
  EXPECT_EQ(m.Value(Menu::kAudio, Menu::kSecondLanguage), 0);
}

TEST_F(MenuFixture, AnalogProfilesSizesAndFrameRates) {
  struct Case {
    bool honestech, ntsc;
    int stored, keys;  // stored profile, Right presses on the profile item
    int profile, size, frame;
    bool frameActive;
  } cases[] = {
      {true, true, profMpeg1, 1, profSvcd, 4, 3, false},
      {true, true, profDvd, 0, profDvd, 5, 3, false},
      {true, true, profSvcd, 1, profMpeg2, 2, 3, true},
      {true, false, profSvcd, 1, profMpeg2, 2, 2, false},  // PAL: 25 frames, fixed
      {false, true, profMpeg2, 0, profWmv, 5, 3, false},   // only WMV and AVI without the encoder
      {false, true, profWmv, 1, profAvi, 5, 3, false},
      {false, true, profAvi, 1, profWmv, 5, 3, false},  // past AVI: to VCD, which turns to WMV
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "stored " << c.stored << " keys " << c.keys << " ntsc " << c.ntsc);
    s_.ints["AnalogRecProfile"] = c.stored;
    ctx_.honestechEncoder = c.honestech;
    ctx_.ntsc = c.ntsc;
    TPageValues values(pvr_, s_);
    Menu m(values, ctx_, act_);
    m.Show();
    Open(m, Menu::kAnalog);
    m.Key(Menu::kDown);
    for (int i = 0; i < c.keys; ++i) m.Key(Menu::kRight);
    EXPECT_EQ(m.Value(Menu::kAnalog, Menu::kProfile), c.profile);
    EXPECT_EQ(m.Value(Menu::kAnalog, Menu::kSize), c.size);
    EXPECT_EQ(m.Value(Menu::kAnalog, Menu::kFrame), c.frame);
    EXPECT_EQ(m.Active(Menu::kAnalog, Menu::kFrame), c.frameActive);
  }
  EXPECT_EQ(Menu::RecordingSize(2, false), (std::pair<int, int>{720, 576}));
  EXPECT_EQ(Menu::RecordingSize(3, true), (std::pair<int, int>{352, 240}));
}

TEST_F(MenuFixture, CloseEntryCopiesTheChoicesClosingTheWindowDoesNot) {
  s_.ints["AdvancedOSD"] = 1;
  s_.ints["Audio88xSupport"] = 1;
  s_.ints["AspectRatio"] = vantra::shell::ratioOriginal;
  s_.ints["AnalogRecProfile"] = profMpeg1;
  for (bool byCloseEntry : {false, true}) {
    TPageValues values(pvr_, s_);
    Menu m(values, ctx_, act_);
    m.Show();
    Open(m, Menu::kDisplay);
    Keys(m, {Menu::kDown, Menu::kRight});          // aspect 1 -> 2
    Keys(m, {Menu::kDown, Menu::kDown, Menu::kDown, Menu::kRight});  // advanced OSD off
    Keys(m, {Menu::kDown, Menu::kDown, Menu::kDown});  // back entry
    ASSERT_EQ(m.Focus(), 0);
    m.Key(Menu::kEnter);
    m.Key(Menu::kUp);
    m.Key(Menu::kUp);
    m.Key(Menu::kUp);
    m.Key(Menu::kEnter);
    ASSERT_EQ(m.CurrentPage(), Menu::kAudio);
    Keys(m, {Menu::kDown, Menu::kRight});  // the inner cable: cable
    Keys(m, {Menu::kUp, Menu::kEnter});
    if (byCloseEntry) {
      Keys(m, {Menu::kUp, Menu::kUp, Menu::kEnter});  // Audio -> Close: Up twice wraps
      ASSERT_FALSE(m.Visible());
      EXPECT_EQ(s_.Int("AdvancedOSD"), 0);
      EXPECT_EQ(s_.Int("Audio88xSupport"), 0);
      EXPECT_EQ(s_.Int("AspectRatio"), vantra::shell::ratio16x9Fixed);
      EXPECT_EQ(s_.Int("AnalogRecProfile"), profMpeg1);
      EXPECT_EQ(s_.Int("AnalogRecSize"), 2);  // the stored size, as shown
    } else {
      m.Close();
      EXPECT_EQ(s_.Int("AdvancedOSD"), 1);
      EXPECT_EQ(s_.Int("Audio88xSupport"), 1);
      // The aspect ratio follows the aspect item (as the menu left it).
      EXPECT_EQ(s_.Int("AspectRatio"), vantra::shell::ratio16x9Fixed);
      s_.ints["AspectRatio"] = vantra::shell::ratioOriginal;
    }
  }
}

TEST_F(MenuFixture, ScanRefusesLeavingAndTheFileListPlaysTheChosenFile) {
  TPageValues values(pvr_, s_);
  Menu m(values, ctx_, act_);
  m.Show();
  Open(m, Menu::kChannel);
  Keys(m, {Menu::kUp, Menu::kRight});  // auto scan on
  EXPECT_EQ(scans_, std::vector<bool>{true});
  EXPECT_FALSE(m.ApplyAndReturn());
  EXPECT_TRUE(m.Visible());
  m.Key(Menu::kLeft);
  EXPECT_EQ(scans_, (std::vector<bool>{true, false}));
  EXPECT_TRUE(m.ApplyAndReturn());
  EXPECT_EQ(hidden_, 1);

  // The File page opened at showing selects the first file; Up past it goes to the back entry,
  // Up again to the last file; Enter plays it and hides the menu.
  m.Show(true);
  EXPECT_EQ(m.CurrentPage(), Menu::kFile);
  EXPECT_EQ(m.SelectedFile(), 0);
  m.Key(Menu::kUp);
  EXPECT_EQ(m.Focus(), 0);
  m.Key(Menu::kUp);
  EXPECT_EQ(m.SelectedFile(), 1);
  m.Key(Menu::kEnter);
  EXPECT_EQ(played_, "/rec/b.ts");
  EXPECT_FALSE(m.Visible());
  EXPECT_EQ(hidden_, 2);
}
