// The converter program's window on Qt's offscreen platform against the real converter
// library: the stored options set the choices, an input with two programmes opens the programme
// window, and a native-capture conversion started with the button ends with the done box, the
// after-conversion action and the options stored.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <filesystem>
#include <vector>

#include "convert_testing.h"
#include "converter/converter.h"
#include "converter_window.h"
#include "cvtprogram/skin_pictures.h"
#include "gui/application.h"
#include "win/module.h"

namespace vt = vantra::testing;
namespace fs = std::filesystem;
using namespace cvtprogram;
namespace skin = cvtprogram::skin;

namespace {

int g_argc = 1;
char g_name[] = "cvtwindow_qt_test";
char* g_argv[] = {g_name, nullptr};

struct Host : WindowHost {
  std::vector<int> messages;
  int terminated = 0, poweredOff = 0;
  void ShowMessage(int id) override { messages.push_back(id); }
  void Terminate() override { ++terminated; }
  void PowerOff() override { ++poweredOff; }
  bool FileExists(const std::string& p) override { return fs::exists(p); }
};

}  // namespace

TEST(ConverterWindow, ChoicesProgrammesAndAConversionThroughTheButtons) {
  vt::TempHome home;
  vt::TempDir dir;
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  ASSERT_TRUE(convert_testing::RegisterPlugins());
  ICvt cvt;
  ASSERT_EQ(cvt.Activate(CONVERTER_FOLDER), 0);
  // Stored options: program terminate after converting.
  OptionFields stored;
  stored.format = kFormatMpeg2;
  stored.terminate = 1;
  WriteOptionSettings(stored);

  // The skin library is found beside the converter, as beside the program.
  win::Seam<std::vector<fs::path>()>::Scoped folders(win::seams::module_folders(),
                                                     [] { return std::vector<fs::path>{CONVERTER_FOLDER}; });
  Host host;
  {
    ConverterWindow w(cvt, host);
    w.show();
    OptionForm& o = *w.options;
    EXPECT_EQ(o.format->checkedId(), kFormatMpeg2);
    EXPECT_EQ(o.terminate->checkedId(), 1);
    // Skinned: the background and every control at its place with its strip, cut into its
    // frames; the indicators show the stored options (MPEG-2, size 720 x 480, 4:3, 2.0 Mbit/s).
    ASSERT_NE(w.Skin(), nullptr);
    ASSERT_FALSE(w.backImage->pixmap().isNull());
    EXPECT_EQ(w.backImage->pixmap().size(), QSize(skin::kWindowWidth, skin::kWindowHeight));
    EXPECT_EQ(w.size(), QSize(skin::kWindowWidth, skin::kWindowHeight));
    EXPECT_FALSE(w.progress->BodyImage().isNull());
    EXPECT_FALSE(w.progress->IsVisiblePercent);
    for (const skin::Button& b : skin::kButtons) {
      SCOPED_TRACE(b.name);
      const TBmButton* button = w.Button(b.name);
      ASSERT_NE(button, nullptr);
      EXPECT_EQ(button->geometry(), QRect(b.place.left, b.place.top, b.place.width, b.place.height));
      EXPECT_EQ(button->TotalFrames(), b.frames);
      EXPECT_EQ(button->Bitmap().height(), skin::StripCells(b) * b.place.height);
    }
    const std::pair<const char*, int> indicators[] = {{"VideoFormatButton", kFormatMpeg2}, {"VideoResolutionButton", 1},
                                                      {"VideoAspectRatioButton", 1}, {"VideoBitrateNum1", 2},
                                                      {"VideoBitrateNum2", 0}};
    for (const auto& [name, frame] : indicators) EXPECT_EQ(w.Button(name)->CurrentFrame(), frame) << name;
    // The option window opens above the main window with its skin; choices made and then
    // cancelled go back, OK takes them: DivX shows "3.0" and leaves the audio choice off, and
    // the indicators follow.
    QTest::mouseClick(w.optionButton, Qt::LeftButton);
    ASSERT_TRUE(o.isVisible());
    EXPECT_EQ(o.pos(), QPoint(w.x(), w.y() - o.height()));
    EXPECT_FALSE(o.optionImage->pixmap().isNull());
    EXPECT_EQ(o.ok->Bitmap().height(), 4 * 22);
    EXPECT_FALSE(o.size->isEnabled());  // MPEG-2: the size follows the TV standard
    o.format->button(kFormatDivx)->click();
    EXPECT_EQ(o.bitRate->text(), "3.0");
    EXPECT_FALSE(o.audioBox->isEnabled());
    // Its background drags it as the main window's does.
    const QPoint optionsAt = o.pos();
    QTest::mousePress(o.optionImage, Qt::LeftButton, {}, QPoint(100, 10));
    QMouseEvent drag(QEvent::MouseMove, QPointF(90, 30), o.optionImage->mapToGlobal(QPointF(90, 30)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(o.optionImage, &drag);
    QTest::mouseRelease(o.optionImage, Qt::LeftButton, {}, QPoint(90, 30));
    EXPECT_EQ(o.pos() - optionsAt, QPoint(-10, 20));
    QTest::mouseClick(o.cancel, Qt::LeftButton);
    EXPECT_FALSE(o.isVisible());
    EXPECT_EQ(o.format->checkedId(), kFormatMpeg2);
    QTest::mouseClick(w.optionButton, Qt::LeftButton);
    o.format->button(kFormatDivx)->click();
    QTest::mouseClick(o.bitRateUp, Qt::LeftButton);
    QTest::mouseClick(o.ok, Qt::LeftButton);
    EXPECT_FALSE(o.isVisible());
    EXPECT_EQ(w.Button("VideoFormatButton")->CurrentFrame(), kFormatDivx);
    EXPECT_EQ(w.Button("VideoBitrateNum1")->CurrentFrame(), 3);
    EXPECT_EQ(w.Button("VideoBitrateNum2")->CurrentFrame(), 1);
    EXPECT_EQ(ReadOptionSettings(0).bitRate, 31);
    // Back to MPEG-2 for the conversions below.
    QTest::mouseClick(w.optionButton, Qt::LeftButton);
    o.format->button(kFormatMpeg2)->click();
    QTest::mouseClick(o.ok, Qt::LeftButton);

    // Two programmes: the programme window opens; a click selects the second at once.
    const fs::path two = dir / "two.tp";
    fs::create_symlink(vt::testdata("broadcast/dvb-mpeg2-two-programmes.ts"), two);
    w.OpenInput(QString::fromStdString(two.string()));
    ASSERT_EQ(w.programRadios.size(), 2u);
    EXPECT_TRUE(w.programPanel.isVisible());
    // Dragging the background moves the window, and the programme window with it.
    const QPoint before = w.pos(), panelBefore = w.programPanel.pos();
    QTest::mousePress(w.backImage, Qt::LeftButton, {}, QPoint(200, 20));
    QMouseEvent move(QEvent::MouseMove, QPointF(230, 35), w.backImage->mapToGlobal(QPointF(230, 35)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w.backImage, &move);
    QTest::mouseRelease(w.backImage, Qt::LeftButton, {}, QPoint(230, 35));
    EXPECT_EQ(w.pos() - before, QPoint(30, 15));
    EXPECT_EQ(w.programPanel.pos() - panelBefore, QPoint(30, 15));
    w.programRadios[1]->click();
    EXPECT_EQ(w.Logic().Programs().Selected(), 1u);
    QTest::mouseClick(w.programButton, Qt::LeftButton);
    EXPECT_FALSE(w.programPanel.isVisible());

    // One programme: no programme window; the conversion runs to the done box.
    const fs::path news = dir / "news.tp";
    fs::create_symlink(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"), news);
    w.OpenInput(QString::fromStdString(news.string()));
    EXPECT_FALSE(w.programPanel.isVisible());
    EXPECT_FALSE(w.input->text().isEmpty());
    EXPECT_TRUE(w.output->text().endsWith("news.mpg"));
    QTest::mouseClick(w.optionButton, Qt::LeftButton);
    o.native->click();
    QTest::mouseClick(o.ok, Qt::LeftButton);
    QTest::mouseClick(w.start, Qt::LeftButton);
    ASSERT_TRUE(host.messages.empty()) << host.messages.front();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !host.messages.empty(); }, 60'000));
    EXPECT_EQ(host.messages, std::vector<int>{714});
    EXPECT_EQ(host.terminated, 1);
    EXPECT_EQ(host.poweredOff, 0);
    EXPECT_EQ(convert_testing::ProbeFirst("-show_entries format=format_name -of csv=p=0", (dir / "news.mpg").string()),
              "mpeg");

    // AVI conversions through the window: the converter finds the TS-to-AVI library (Xvid)
    // beside itself, and the DivX encoder among the plug-ins; the output becomes news.avi.
    QTest::mouseClick(w.optionButton, Qt::LeftButton);
    o.native->click();
    o.terminate->button(0)->click();
    QTest::mouseClick(o.ok, Qt::LeftButton);
    const struct {
      int format;
      const char* tag;
    } avis[] = {{kFormatXvid, "XVID"}, {kFormatDivx, "DIVX"}};
    for (const auto& a : avis) {
      SCOPED_TRACE(a.tag);
      host.messages.clear();
      fs::remove(dir / "news.avi");
      // The finished conversion emptied the boxes: the input is chosen again.
      QTest::mouseClick(w.optionButton, Qt::LeftButton);
      o.format->button(a.format)->click();
      QTest::mouseClick(o.ok, Qt::LeftButton);
      w.OpenInput(QString::fromStdString(news.string()));
      EXPECT_TRUE(w.output->text().endsWith("news.avi"));
      QTest::mouseClick(w.start, Qt::LeftButton);
      ASSERT_TRUE(host.messages.empty()) << host.messages.front();
      // While it converts the start button shows its converting frame, the state its encoding
      // one, the audio indicator the MP3 the AVI gets; afterwards the start button is idle.
      bool converting = false;
      EXPECT_TRUE(QTest::qWaitFor(
          [&] {
            converting |= w.start->CurrentFrame() == 2 && w.Button("StateButton")->CurrentFrame() == 0 &&
                          w.progress->Percent() > 0;
            return !host.messages.empty();
          },
          90'000));
      if (a.format == kFormatDivx) {
        EXPECT_TRUE(converting);
        EXPECT_EQ(w.Button("AudioFormatButton")->CurrentFrame(), 4);
      }
      EXPECT_EQ(w.start->CurrentFrame(), 0);
      EXPECT_EQ(host.messages, std::vector<int>{714});
      EXPECT_EQ(convert_testing::ProbeFirst("-select_streams v:0 -show_entries stream=codec_tag_string -of csv=p=0",
                                            (dir / "news.avi").string()),
                a.tag);
    }
    EXPECT_EQ(host.terminated, 1);
  }
  // The window stored the choices made in it.
  EXPECT_EQ(ReadOptionSettings(0).nativeCapture, 0);
  EXPECT_EQ(ReadOptionSettings(0).format, kFormatDivx);
  EXPECT_EQ(ReadOptionSettings(0).terminate, 0);
}
