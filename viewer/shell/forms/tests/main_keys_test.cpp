// The key table's rows that the main window runs itself, on the stand-in engine: full screen,
// always on top, live TV back from a file, the open dialog's list, analog colour inversion,
// the controller shown and hidden; and the controller's window buttons.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <filesystem>

#include "channel_blocks.h"
#include "fake_engine_fixture.h"
#include "gui/application.h"
#include "settings/channel_codes.h"
#include "shell/forms.h"
#include "shell/skin_pictures.h"
#include "win/shell.h"

using namespace vantra::shell;
namespace fs = std::filesystem;

namespace {

int g_argc = 1;
char g_name[] = "shell_main_keys_test";
char* g_argv[] = {g_name, nullptr};

class MainKeysTest : public FakeEngineFixture {
 protected:
  // The engine and the skins.
  win::Seam<std::vector<fs::path>()>::Scoped folders{
      win::seams::module_folders(), [] { return std::vector<fs::path>{FAKE_ENGINE_DIR, SKIN_PACK_DIR}; }};
  void SetUp() override {
    FakeEngineFixture::SetUp();
    app_ = std::make_unique<gui::Application>(g_argc, g_argv, gui::Platform::Offscreen);
    e_->script = [this](int32_t, int32_t cmd, intptr_t) -> std::optional<int32_t> {
      if (cmd == pvr::PVR_STOP) e_->motion = 0;
      if (cmd == pvr::PVR_PLAY) e_->motion = 1;
      return std::nullopt;
    };
    ASSERT_EQ(pvr_.Activate(), 0);
    main_ = std::make_unique<TMainForm>(pvr_);
    main_->show();
    main_->Display().show();
    QCoreApplication::processEvents();
  }
  void TearDown() override {
    main_.reset();
    app_.reset();
    FakeEngineFixture::TearDown();
  }
  bool Key(int key, Qt::KeyboardModifiers shift) { return main_->Controller().KeyDown(key, shift); }
  // The last value written to engine property `id`.
  std::optional<int32_t> Written(uint32_t id) const {
    const std::vector<int32_t> w = e_->Writes(id);
    if (w.empty()) return std::nullopt;
    return w.back();
  }
  std::unique_ptr<gui::Application> app_;
  TPvr pvr_;
  std::unique_ptr<TMainForm> main_;
};

}  // namespace

TEST_F(MainKeysTest, WindowKeysFullScreenOnTopAndController) {
  // Alt+Enter in and out of full screen: the windowed rectangles come back exactly, and the
  // controller sits at the screen's bottom meanwhile.
  main_->Display().setGeometry(120, 90, 646, 369);
  main_->move(200, 470);
  QCoreApplication::processEvents();
  const QRect video = main_->Display().geometry(), controller = main_->geometry();
  ASSERT_TRUE(Key(13, Qt::AltModifier));
  QCoreApplication::processEvents();
  EXPECT_TRUE(main_->Display().isFullScreen());
  EXPECT_EQ(main_->geometry().bottom(), main_->Display().screen()->geometry().bottom());
  ASSERT_TRUE(Key(13, Qt::AltModifier));
  QCoreApplication::processEvents();
  EXPECT_FALSE(main_->Display().isFullScreen());
  EXPECT_EQ(main_->Display().geometry(), video);
  EXPECT_EQ(main_->geometry(), controller);
  // Ctrl+T: always on top for the video window and the controller, and off again.
  ASSERT_TRUE(Key('T', Qt::ControlModifier));
  EXPECT_TRUE(main_->WindowState().StayOnTop());
  EXPECT_TRUE(main_->Display().windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(main_->windowFlags() & Qt::WindowStaysOnTopHint);
  ASSERT_TRUE(Key('T', Qt::ControlModifier));
  EXPECT_FALSE(main_->windowFlags() & Qt::WindowStaysOnTopHint);
  // Enter on the tuner: the channel's label over the picture.
  e_->Prop<int32_t>(prop::Source, 0);  // the engine's tuner
  ASSERT_EQ(pvr_.Source(), sourceTuner);
  ASSERT_TRUE(Key(13, Qt::NoModifier));
  EXPECT_TRUE(main_->Display().OsdShown(0));
  // F6 hides the controller and shows it again.
  ASSERT_TRUE(Key(117, Qt::NoModifier));
  EXPECT_FALSE(main_->isVisible());
  ASSERT_TRUE(Key(117, Qt::NoModifier));
  EXPECT_TRUE(main_->isVisible());
  // The maximise button is full screen too; the minimise button minimises the video window.
  auto* maximise = main_->Controller().Skinned("MaximizeButton");
  maximise->OnClick(maximise);
  QCoreApplication::processEvents();
  EXPECT_TRUE(main_->Display().isFullScreen());
  main_->Display().OnDoubleClick();
  auto* minimise = main_->Controller().Skinned("MinimizeButton");
  minimise->OnClick(minimise);
  EXPECT_TRUE(main_->Display().isMinimized());
}

TEST_F(MainKeysTest, LiveTvFromAFileAndColourInverse) {
  e_->Prop<int32_t>(prop::Source, sourceFile);
  e_->motion = 2;
  main_->Controller().Controls().OnMotionChanged(pvr_.Motion());
  ASSERT_TRUE(main_->Controller().Button(Btn::LiveTv)->isEnabled());
  // The rate text (a file plays) of a fast-forward reaches the video window.
  ASSERT_TRUE(Key(33, Qt::NoModifier));
  EXPECT_EQ(main_->Controller().LastOsd, "FF 4X");
  EXPECT_TRUE(main_->Display().OsdShown(2));

  const size_t stops = e_->Count(pvr::PVR_STOP), plays = e_->Count(pvr::PVR_PLAY);
  const size_t sources = e_->Count(pvr::PVR_SET_SOURCE);
  ASSERT_TRUE(Key('L', Qt::ControlModifier));
  EXPECT_GT(e_->Count(pvr::PVR_STOP), stops);
  EXPECT_GT(e_->Count(pvr::PVR_PLAY), plays);
  EXPECT_EQ(e_->Count(pvr::PVR_SET_SOURCE), sources + 1);
  // Alt+I flips the analog picture's colours (not in digital mode).
  e_->Prop<int32_t>(0xA0000415, 0);
  ASSERT_TRUE(Key('I', Qt::AltModifier));
  EXPECT_EQ(Written(0xA0000415), 1);
  e_->Prop<uint8_t>(prop::IsDigitalMode, 1);
  EXPECT_FALSE(Key('I', Qt::AltModifier));
}

TEST_F(MainKeysTest, OpenDialogPlaysTheChosenFilesInListOrder) {
  vantra::testing::TempDir d;
  auto make = [&](const char* name, uintmax_t bytes) {
    const fs::path p = d / name;
    vantra::testing::write_file(p, {});
    fs::resize_file(p, bytes);
    return p.string();
  };
  const std::vector<std::string> chosen = {make("d.tp", 600 * 1024), make("a.avi", 600 * 1024),
                                           make("c.mpg", 10),        make("small.ts", 100 * 1024),
                                           make("b.mpg", 10)};
  main_->ChooseFiles = [&] { return chosen; };
  ASSERT_TRUE(Key('F', Qt::ControlModifier));
  // ".mpg" files first, then ".avi", then the rest; a small file of another kind is left out.
  EXPECT_EQ(main_->Controller().Controls().PlayList().Files(),
            (std::vector<std::string>{(d / "b.mpg").string(), (d / "c.mpg").string(), (d / "a.avi").string(),
                                      (d / "d.tp").string()}));
  // Nothing chosen: the list stays.
  main_->ChooseFiles = [] { return std::vector<std::string>{}; };
  Key('F', Qt::ControlModifier);
  EXPECT_EQ(main_->Controller().Controls().PlayList().GetPlaybackFileCount(), 4u);
}

TEST_F(MainKeysTest, EngineReactionsReachTheControllersDisplays) {

  main_->ShowResolutionFrame(5);
  EXPECT_EQ(main_->Controller().Skinned("ResolutionButton")->CurrentFrame(), 5);
  main_->ShowAudioTypeFrame(999);  // beyond the strip: its last frame
  auto* audio = main_->Controller().Skinned("AudioTypeButton");
  EXPECT_EQ(audio->CurrentFrame(), audio->TotalFrames() - 1);
  main_->OnRateChanged(4000);
  EXPECT_TRUE(main_->Controller().Button(Btn::Forward)->Activated());
  EXPECT_FALSE(main_->Controller().Button(Btn::Rewind)->Activated());
  main_->OnRateChanged(-4000);
  EXPECT_TRUE(main_->Controller().Button(Btn::Rewind)->Activated());
  EXPECT_FALSE(main_->Controller().Button(Btn::Forward)->Activated());
}

TEST_F(MainKeysTest, EndOfStreamPlaysTheNextFileThenStopsOrRepeats) {
  TControls& c = main_->Controller().Controls();
  // MPEG files are played one at a time, however the engine plays lists.
  auto plays = [this] { return e_->Count(pvr::PVR_PLAY_FILE) + e_->Count(pvr::PVR_SET_INFO, prop::PlayMpegFile); };
  c.PlayList().SetFiles({"/r/one.mpg", "/r/two.mpg"});
  c.PlayList().index = 0;
  c.StartPlaybackFiles();
  const size_t files = plays();
  ASSERT_GT(files, 0u);
  e_->motion = 2;
  main_->OnEndOfStream();
  EXPECT_EQ(c.PlayList().index, 1);
  EXPECT_EQ(plays(), files + 1);
  const size_t stops = e_->Count(pvr::PVR_STOP);
  main_->OnEndOfStream();
  EXPECT_EQ(e_->Count(pvr::PVR_STOP), stops + 1);
  EXPECT_EQ(plays(), files + 1);
  // With repeat the list starts again.
  main_->FileRepeat = true;
  e_->motion = 2;
  c.PlayList().index = 1;
  main_->OnEndOfStream();
  EXPECT_EQ(c.PlayList().index, 0);
  EXPECT_EQ(plays(), files + 2);
}

// The engine's fallback to its own decoder reaches the settings through the main window; the
// stream, aspect and connection events reach the settings' decoder page, each with its code;
// the stream-type event reaches the settings with its type, and neither of the others.
TEST_F(MainKeysTest, DecoderEventsReachTheSettings) {
  int fallbacks = 0;
  std::vector<int32_t> page, types;
  main_->OnDecoderFallback = [&] { ++fallbacks; };
  main_->OnDecoderPageEvent = [&](int32_t code) { page.push_back(code); };
  main_->OnVideoStreamType = [&](int32_t type) { types.push_back(type); };
  main_->Core().OnPvrDllEvent(0xBAE7, 3);
  EXPECT_EQ(types, std::vector<int32_t>{3});
  EXPECT_EQ(fallbacks, 0);
  main_->Core().OnPvrDllEvent(0xBAE5, 3);
  EXPECT_EQ(fallbacks, 1);
  EXPECT_TRUE(page.empty());
  e_->events = {{0x83E9, 1080 << 16, 0}, {0x83EA, 0, 0}, {0x83EB, 0, 0}};
  main_->Core().DrainPvrEvents();
  EXPECT_EQ(page, (std::vector<int32_t>{0x83E9, 0x83EA, 0x83EB}));
}

// A video window on a second monitor: one refresh a second later (digital only when the
// settings use DxVA; analog after the engine hears of a desktop change), later ticks nothing;
// on the primary monitor nothing at all.
TEST_F(MainKeysTest, SecondMonitorRefreshesOnceASecondLater) {
  std::vector<bool> refreshed;
  bool secondary = false, dxva = false;
  main_->OnMonitorRefresh = [&](bool digital) { refreshed.push_back(digital); };
  main_->OnSecondaryMonitor = [&] { return secondary; };
  main_->UsesDxvaDecoder = [&] { return dxva; };
  e_->Prop<uint8_t>(prop::IsDigitalMode, 1);
  main_->RefreshForMonitor();
  EXPECT_FALSE(main_->MonitorTimer().Enabled()) << "primary monitor";
  secondary = true;
  main_->RefreshForMonitor();
  EXPECT_FALSE(main_->MonitorTimer().Enabled()) << "digital without DxVA";
  dxva = true;
  main_->RefreshForMonitor();
  ASSERT_TRUE(main_->MonitorTimer().Enabled());
  EXPECT_EQ(main_->MonitorTimer().Interval(), 1000u);
  main_->ChangeMonitorTimerTimer();
  main_->ChangeMonitorTimerTimer();
  EXPECT_EQ(refreshed, std::vector<bool>{true});
  EXPECT_FALSE(main_->MonitorTimer().Enabled());
  e_->Prop<uint8_t>(prop::IsDigitalMode, 0);
  const size_t desktop = e_->Count(pvr::PVR_SET_INFO, 0xA0000417u);
  main_->RefreshForMonitor();
  EXPECT_EQ(e_->Count(pvr::PVR_SET_INFO, 0xA0000417u), desktop + 1);
  main_->ChangeMonitorTimerTimer();
  EXPECT_EQ(refreshed, (std::vector<bool>{true, false}));
}

TEST_F(MainKeysTest, MasterMenuItemsRunTheirActions) {
  QMenu* menu = main_->PopupMasterMenu(QPoint(10, 10));
  auto item = [&](const char* name) {
    QAction* a = menu->findChild<QAction*>(name);
    EXPECT_NE(a, nullptr) << name;
    return a;
  };
  // Every item has its caption from the language table, Exit included.
  for (QAction* a : menu->actions()) {
    if (a->isSeparator()) continue;
    EXPECT_NE(a->text(), a->objectName()) << a->objectName().toStdString();
  }
  EXPECT_EQ(item("ItemExit")->text(), "Exit ");
  item("ItemDisplayStayOnTop")->trigger();
  EXPECT_TRUE(main_->WindowState().StayOnTop());
  menu = main_->PopupMasterMenu(QPoint(10, 10));
  EXPECT_TRUE(item("ItemDisplayStayOnTop")->isChecked());
  item("ItemFullScr")->trigger();
  QCoreApplication::processEvents();
  EXPECT_TRUE(main_->Display().isFullScreen());
  main_->Display().OnDoubleClick();
  // The channel list item shows the pinned list and hides it again.
  item("ItemShowChList")->trigger();
  EXPECT_TRUE(main_->ChannelListShown());
  menu = main_->PopupMasterMenu(QPoint(10, 10));
  EXPECT_TRUE(item("ItemShowChList")->isChecked());
  item("ItemShowChList")->trigger();
  EXPECT_FALSE(main_->ChannelListShown());
  menu->hide();
}

TEST_F(MainKeysTest, MagneticControllerFollowsTheVideoWindow) {
  main_->Display().setGeometry(100, 80, 640, 360);
  QCoreApplication::processEvents();
  const QRect v = main_->Display().geometry();
  const WinRect want =
      DockUnder({v.left(), v.top(), v.width(), v.height()}, main_->width(), main_->height(), false);
  EXPECT_EQ(main_->geometry(), QRect(want.left, want.top, want.width, want.height));
  main_->Display().move(300, 200);
  QCoreApplication::processEvents();
  EXPECT_EQ(main_->geometry().top(), main_->Display().geometry().bottom() + 1 + 4);
  // Not magnetic: the controller stays where it is.
  main_->WindowState().Magnetic = false;
  const QRect at = main_->geometry();
  main_->Display().move(10, 10);
  QCoreApplication::processEvents();
  EXPECT_EQ(main_->geometry(), at);
}

TEST_F(MainKeysTest, SubtitlesAndTheirDelay) {
  // Not a DVB device with subtitles: Alt+S does nothing.
  EXPECT_FALSE(Key('S', Qt::AltModifier));
  main_->IsDvb = true;
  pvr_.PlayCapabilities2 |= 1u << cap2Subtitle;
  e_->Prop<uint8_t>(prop::IsDigitalMode, 1);
  EXPECT_FALSE(Key(190, Qt::NoModifier));  // no delay while subtitles are off
  ASSERT_TRUE(Key('S', Qt::AltModifier));
  EXPECT_TRUE(main_->SubtitlesOn());
  EXPECT_EQ(Written(0xA0002023), 1);
  EXPECT_EQ(Written(0xA0002022), 0x100010);
  EXPECT_FALSE(main_->Controller().Skinned("PipButton")->isEnabled());
  // No PIP over the subtitles, though the engine's multiview could show it.
  e_->Prop<int32_t>(0xA0003009, 1);
  e_->Prop<int32_t>(0xA0003001, 1);
  EXPECT_FALSE(Key('P', Qt::AltModifier));
  EXPECT_FALSE(main_->Pip().IsPipOn());
  // The delay steps by 500 ms within 0..5000.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(Key(190, Qt::NoModifier));
  EXPECT_EQ(main_->SubtitleDelay, 5000);
  EXPECT_EQ(Written(0xA0002025), 5000);
  ASSERT_TRUE(Key(188, Qt::NoModifier));
  EXPECT_EQ(Written(0xA0002025), 4500);
  ASSERT_TRUE(Key('S', Qt::AltModifier));
  EXPECT_FALSE(main_->SubtitlesOn());
  EXPECT_EQ(Written(0xA0002023), 0);
  EXPECT_TRUE(main_->Controller().Skinned("PipButton")->isEnabled());
}

TEST_F(MainKeysTest, StoredSkinChoiceReachesTheControllerAndTheChannelList) {
  vantra::settings::Settings s;
  s.ints["SkinInfo"] = 2;
  main_->SettingsChanged({"SkinInfo"}, s);
  EXPECT_EQ(main_->Controller().SkinIndex(), 2);
  EXPECT_EQ(main_->ChannelList().Ctx.skinIndex, 2);
  EXPECT_EQ(main_->ChannelList().Colours().list, ChListColours(2).list);
  // The main window takes the controller's size and its rectangle outline.
  EXPECT_EQ(main_->size(), main_->Controller().size());
  EXPECT_EQ(main_->height(), 97);
  s.ints["SkinInfo"] = 0;
  main_->SettingsChanged({"SkinInfo"}, s);
  EXPECT_EQ(main_->Controller().SkinIndex(), 0);
  EXPECT_EQ(main_->height(), 91);
  EXPECT_FALSE(main_->Controller().Outline().contains(QPoint(1, 1)));
}

TEST_F(MainKeysTest, AspectKeysWalkTheListAndTheFixedRatios) {
  std::vector<int> chosen;
  main_->OnAspectChosen = [&](int r) { chosen.push_back(r); };
  pvr_.SetAspectRatio(ratio16x9Fixed);
  // B: the settings' list in its order (pan and scan only with a digital tuner), wrapping.
  const bool digital = pvr_.HasPlay(cap2DtvTuner) || pvr_.HasPlay2(cap2TDmb);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Key('B', Qt::NoModifier));
  std::vector<int> want = digital ? std::vector<int>{3, 4, 5, 0, 1} : std::vector<int>{3, 5, 0, 1, 2};
  EXPECT_EQ(chosen, want);
  EXPECT_EQ(pvr_.AspectRatio(), want.back());
  // C: the fixed ratios 2..5.
  chosen.clear();
  pvr_.SetAspectRatio(ratio4x3Fixed);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Key('C', Qt::ControlModifier));
  EXPECT_EQ(chosen, digital ? (std::vector<int>{4, 5, 2}) : (std::vector<int>{2, 3, 2}));
  // The OSD names the ratio on the watchdog's next tick.
  main_->RunDeferred(Deferred::kAspectOsd);
  EXPECT_TRUE(main_->Display().OsdShown(2));
}

// A click on the picture opens the settings' link with the desktop's opener, only while the
// main device is stopped or paused and only an http(s) address; a drag of the picture is no
// click.
TEST_F(MainKeysTest, PictureClickOpensOnlyAWebLinkWhileStoppedOrPaused) {
  std::vector<std::string> opened;
  win::Seam<bool(const std::string&)>::Scoped opener(win::seams::open_document(), [&](const std::string& t) {
    opened.push_back(t);
    return true;
  });
  // The engine's motion words: 0 stopped, 1 live, 2 a file, 5 paused live.
  const struct {
    uint32_t motion;
    const char* link;
    bool opens;
  } cases[] = {
      {0, "http://www.velmo.example/", true},
      {5, "https://example.org/a?b=c", true},
      {1, "http://www.velmo.example/", false},
      {2, "http://www.velmo.example/", false},
      {0, "/usr/bin/xterm", false},
      {0, "file:///etc/passwd", false},
      {0, "http://a b/", false},
      {0, "", false},
  };
  for (const auto& c : cases) {
    opened.clear();
    e_->motion = c.motion;
    pvr_.RefreshMotion();
    main_->LinkUrl = c.link;
    EXPECT_EQ(main_->VideoPanelClick(), c.opens) << c.link << " " << int(c.motion);
    EXPECT_EQ(opened.size(), c.opens ? 1u : 0u) << c.link;
  }
  // Through the window: a click opens it, a drag across the picture does not.
  e_->motion = 0;
  pvr_.RefreshMotion();
  main_->LinkUrl = "http://www.velmo.example/";
  opened.clear();
  QWidget* panel = main_->Display().VideoPanel();
  QTest::mouseClick(panel, Qt::LeftButton, Qt::NoModifier, QPoint(40, 40));
  EXPECT_EQ(opened, std::vector<std::string>{"http://www.velmo.example/"});
  QTest::mousePress(panel, Qt::LeftButton, Qt::NoModifier, QPoint(40, 40));
  QTest::mouseRelease(panel, Qt::LeftButton, Qt::NoModifier, QPoint(90, 60));
  EXPECT_EQ(opened.size(), 1u);
}

// Alt+Q swaps the main and PIP pictures while the PIP shows, and does nothing without it.
TEST_F(MainKeysTest, AltQSwapsTheMainAndPipPictures) {
  EXPECT_FALSE(Key('Q', Qt::AltModifier));
  EXPECT_FALSE(Written(0xA0003007).has_value());
  // One digital device: the multiview PIP shows a second programme of the multiplex.
  e_->Prop<int32_t>(0xA0003009, 1);
  e_->Prop<int32_t>(0xA0003001, 1);
  e_->Prop<uint8_t>(prop::IsDigitalMode, 1);
  main_->Core().StoreProgramNumber(3);
  ASSERT_TRUE(main_->Pip().SetMultiviewPip(true));
  ASSERT_TRUE(Key('Q', Qt::AltModifier));
  EXPECT_EQ(Written(0xA0003007), 1);
  EXPECT_EQ(main_->Core().PreProgramNumber2Go(), 0);
  EXPECT_EQ(main_->Pip().PipChannel().program, 3);
}

// The bit-rate display of a digital channel at 2400 kbps reads 1, 9, 2 (2400 x 8 + 49): each
// digit is the skin's digit picture, in its place on the skin's bit-rate background; after a
// skin change the new skin's digits are drawn.
TEST_F(MainKeysTest, BitrateDigitsAreTheSkinsDigitPicturesInTheirPlaces) {
  main_->Channels().SetRfChannel(5021, Multiplex(21, {1}));
  e_->channel = 21;
  main_->Core().SetStartChannel(5021, 1);
  for (int t = 0; t < 1000; t += 50) {  // the watchdog tunes; the engine's channel event follows
    clock_.advance_ms(50);
    QCoreApplication::processEvents();
    main_->Core().Pump();
  }
  ASSERT_TRUE(vantra::settings::IsDigitalChannel(main_->Core().RfChannel()));
  e_->motion = 1;  // live TV plays
  ASSERT_EQ(pvr_.Motion(), motionPlaying);
  const auto check = [this](const char* when) {
    const HMODULE lib = main_->Controller().SkinLibrary();
    const QImage strip = SkinPicture(lib, "MAIN_DIGIT_MID", RT_BITMAP).convertToFormat(QImage::Format_RGB32);
    const QImage back = SkinPicture(lib, "MAIN_IMG_BITRATE", RT_BITMAP).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(strip.isNull() || back.isNull()) << when;
    const QImage shown = main_->Controller().BitrateImage()->pixmap().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shown.size(), back.size()) << when;
    const int w = strip.width(), h = strip.height() / 10;
    for (const auto& [digit, x] : {std::pair{1, 0}, {9, w}, {2, std::max(12, 2 * w)}})
      EXPECT_EQ(shown.copy(x, 0, w, h), strip.copy(0, digit * h, w, h)) << when << ": digit " << digit;
    // Past the digits the background stays.
    const int end = std::max(12, 2 * w) + w;
    EXPECT_EQ(shown.copy(end, 0, back.width() - end, back.height()), back.copy(end, 0, back.width() - end, back.height()))
        << when;
  };
  e_->Prop<uint32_t>(prop::BytesPerSecond, 2400000u);  // read as 2400 kbps
  pvr_.SetVideoKbps(2400);
  check("first skin");
  ASSERT_TRUE(main_->ChangeSkin(1));
  check("second skin");
}
