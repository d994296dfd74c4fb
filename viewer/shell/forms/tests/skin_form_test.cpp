// The controller in the project's four skins, on Qt's offscreen platform against the stand-in
// engine: every control at the skin's rectangle with its frame count, the switch between
// skins (library, colours, outline, PIP strip, cut and repeat pictures), a missing skin, and
// hints from the string table.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QFontMetrics>
#include <QPainter>
#include <cstdio>
#include <map>

#include "controls/picture.h"
#include "panel_fixture.h"
#include "shell/controller.h"
#include "shell/forms.h"
#include "settings/pvr_registry.h"
#include "shell/strings.h"
#include "win/pack.h"

using namespace vantra::shell;
namespace fs = std::filesystem;

namespace {

class SkinFormTest : public PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    if (!HasFatalFailure()) Show();
  }
  static QImage Picture(HMODULE lib, const char* name, const char* type) {
    return controls::DecodePicture(controls::ResourceBytes(lib, name, type), name);
  }
  static std::string LibraryFile(HMODULE lib) {
    char path[512] = {};
    GetModuleFileName(lib, path, sizeof path);
    return fs::path(path).filename().string();
  }
  // The engine and the skins, in that order.
  win::Seam<std::vector<fs::path>()>::Scoped folders{
      win::seams::module_folders(), [] { return std::vector<fs::path>{FAKE_ENGINE_DIR, SKIN_PACK_DIR}; }};
};

QRect Q(const skin::Rect& r) { return {r.left, r.top, r.width, r.height}; }

}  // namespace

TEST_F(SkinFormTest, EverySkinPlacesEachControlWithItsFrames) {
  for (int index : {0, 1, 2, 3}) {
    SCOPED_TRACE(index);
    ASSERT_TRUE(panel_->ChangeSkin(index));
    HMODULE lib = panel_->SkinLibrary();
    for (const skin::Button& b : skin::kButtons) {
      controls::TBmButton* w = panel_->Skinned(b.control);
      ASSERT_NE(w, nullptr) << b.control;
      const skin::Rect r = skin::ReadRect(lib, b.base);
      ASSERT_GT(r.width, 0) << b.control;
      // The teletext button shares the D-VHS button's left.
      if (std::string_view(b.control) != "TeleTextButton") {
        EXPECT_EQ(w->geometry(), Q(r)) << b.control;
      }
      EXPECT_EQ(w->TotalFrames(), skin::GetSkinNumber(lib, b.base + 4)) << b.control;
      // The strip is the skin's picture: one frame per row of the button's height.
      const QImage strip = Picture(lib, b.image, RT_BITMAP);
      EXPECT_EQ(w->Bitmap().height(), strip.height()) << b.control;
      EXPECT_EQ(strip.height(), r.height * w->TotalFrames()) << b.control;
    }
    EXPECT_EQ(panel_->Skinned("TeleTextButton")->x(), skin::GetSkinNumber(lib, skin::id::kTeletextLeft));
    // The later minus rectangle is the one in force; the LEDs and the bar at theirs.
    EXPECT_EQ(panel_->StreamMinusLED()->geometry(), Q(skin::ReadRect(lib, skin::id::kMinusLed)));
    EXPECT_NE(panel_->StreamMinusLED()->geometry(), Q(skin::ReadRect(lib, skin::id::kMinusLedEarly)));
    EXPECT_EQ(panel_->StreamPosLED()->geometry(), Q(skin::ReadRect(lib, skin::id::kPosLed)));
    EXPECT_EQ(panel_->StreamLengthLED()->geometry(), Q(skin::ReadRect(lib, skin::id::kLengthLed)));
    EXPECT_EQ(panel_->TimeShiftBar()->geometry(), Q(skin::ReadRect(lib, skin::id::kBar)));
    EXPECT_EQ(panel_->ProgramNameLabel()->geometry(), Q(skin::ReadRect(lib, skin::id::kProgramLabel)));
    EXPECT_EQ(panel_->height(), skin::ShapeHeight(index, panel_->ShapeMode()));
    // Every control lies inside the controller's extended shape.
    for (const skin::Button& b : skin::kButtons) {
      EXPECT_TRUE(QRect(0, 0, 574, skin::ShapeHeight(index, 0)).contains(panel_->Skinned(b.control)->geometry()))
          << b.control;
    }
  }
}

TEST_F(SkinFormTest, ChangeSkinSwapsLibraryColoursOutlineAndPictures) {
  ASSERT_EQ(LibraryFile(panel_->SkinLibrary()), "DefaultSkin.pack");
  const QImage defaultStrip = panel_->Button(Btn::Play)->Bitmap();
  const QRegion rounded = panel_->Outline();
  // The default skin's outline cuts the corners.
  EXPECT_FALSE(rounded.contains(QPoint(1, 1)));
  EXPECT_TRUE(rounded.contains(QPoint(287, 45)));
  EXPECT_FALSE(rounded.contains(QPoint(573, panel_->height() - 1)));
  const QRect pipDefault = panel_->PipStrip()->geometry();

  ASSERT_TRUE(panel_->ChangeSkin(2));
  EXPECT_EQ(panel_->SkinIndex(), 2);
  EXPECT_EQ(LibraryFile(panel_->SkinLibrary()), "SummerSkin.pack");
  EXPECT_NE(panel_->Button(Btn::Play)->Bitmap(), defaultStrip);
  EXPECT_EQ(panel_->Outline(), QRegion(0, 0, panel_->width(), panel_->height()));
  EXPECT_EQ(panel_->height(), 97);
  EXPECT_EQ(panel_->PipStrip()->geometry(), pipDefault);
  // The cut button takes the repeat picture in live time-shift and the cut picture again after.
  panel_->Controls().ChangeCut2Repeat(true);
  panel_->Sync();
  EXPECT_EQ(panel_->Button(Btn::Cut)->Bitmap(), Picture(panel_->SkinLibrary(), "MAIN_BTN_REPEAT", RT_BITMAP));
  panel_->Controls().ChangeCut2Repeat(false);
  panel_->Sync();
  EXPECT_EQ(panel_->Button(Btn::Cut)->Bitmap(), Picture(panel_->SkinLibrary(), "MAIN_BTN_CUT", RT_BITMAP));

  ASSERT_TRUE(panel_->ChangeSkin(0));
  EXPECT_EQ(LibraryFile(panel_->SkinLibrary()), "DefaultSkin.pack");
  EXPECT_EQ(panel_->Button(Btn::Play)->Bitmap(), defaultStrip);
  EXPECT_EQ(panel_->Outline(), rounded);
  EXPECT_EQ(panel_->height(), 91);
  // The motion button: the extended controller, then the short one again.
  panel_->Skinned("MotionButton")->OnClick(panel_->Skinned("MotionButton"));
  EXPECT_EQ(panel_->ShapeMode(), 0);
  EXPECT_EQ(panel_->height(), 129);
  panel_->SetMotionState(1);
  EXPECT_EQ(panel_->height(), 91);
}

TEST_F(SkinFormTest, MissingSkinKeepsThePreviousOneAndHintsComeFromTheTable) {
  // Only the default skin on disk: the others cannot be loaded and change nothing.
  vantra::testing::TempDir only;
  fs::create_symlink(fs::path(SKIN_PACK_DIR) / "DefaultSkin.pack", only / "DefaultSkin.pack");
  win::Seam<std::vector<fs::path>()>::Scoped alone(
      win::seams::module_folders(), [&] { return std::vector<fs::path>{FAKE_ENGINE_DIR, only.path()}; });
  const QImage strip = panel_->Button(Btn::Play)->Bitmap();
  EXPECT_FALSE(panel_->ChangeSkin(1));
  EXPECT_FALSE(panel_->ChangeSkin(7));
  EXPECT_EQ(panel_->SkinIndex(), 0);
  EXPECT_EQ(panel_->Button(Btn::Play)->Bitmap(), strip);
  EXPECT_NE(panel_->SkinLibrary(), nullptr);

  for (const skin::Button& b : skin::kButtons) {
    if (!b.hintId) continue;
    EXPECT_FALSE(Text(static_cast<uint32_t>(b.hintId)).empty()) << b.hintId;
    EXPECT_EQ(panel_->Skinned(b.control)->toolTip().toStdString(), Text(static_cast<uint32_t>(b.hintId))) << b.control;
  }
  EXPECT_EQ(panel_->Button(Btn::Play)->toolTip(), "Play<Space>");
  EXPECT_EQ(panel_->Skinned("PipToggleButton")->toolTip(), "PIP Program Toggle");
}

TEST_F(SkinFormTest, ChannelDisplayDrawsTheDigitsIntoTheFrameShown) {
  HMODULE lib = panel_->SkinLibrary();
  controls::TBmButton* select = panel_->Skinned("SelectButton");
  const QImage fresh = Picture(lib, "main_btn_select", RT_BITMAP), digits = Picture(lib, "main_digit", RT_BITMAP);
  const int h = select->height(), cell = skin::GetSkinNumber(lib, 40002) / 16, y0 = skin::GetSkinNumber(lib, 40221);
  ChannelDisplayInput in;
  in.rfChannel = 5006;
  panel_->ShowChannelNumber(5006, false, in);
  const ChannelDisplay d = ChannelNumberDisplay(5006, false, in);
  ASSERT_FALSE(d.text.empty());
  EXPECT_EQ(select->CurrentFrame(), d.frame);
  // The last digit, right-aligned, is the strip's cell of that digit.
  const int x = select->width() - (digits.width() + 2);
  const int digit = d.text.back() - '0';
  EXPECT_EQ(select->Bitmap().copy(x, d.frame * h + y0, digits.width(), cell),
            digits.copy(0, digit * cell, digits.width(), cell));
  // Another channel in another frame: the digits drawn before are gone.
  in.rfChannel = 7;
  panel_->ShowChannelNumber(7, false, in);
  EXPECT_NE(select->CurrentFrame(), d.frame);
  EXPECT_EQ(select->Bitmap().copy(0, d.frame * h, select->width(), h), fresh.copy(0, d.frame * h, select->width(), h));
  // No channel: the plain strip, no digits.
  panel_->ShowChannelNumber(0, false, in);
  EXPECT_EQ(select->Bitmap(), fresh);
}

TEST_F(SkinFormTest, DefaultOutlineMatchesPillowsDrawingOfTheSamePolygonAndEllipses) {
  if (!vantra::testing::have_program("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  const int w = panel_->width(), h = panel_->height();
  const skin::Outline o = skin::ControllerOutline(0, w, h);
  QImage ours(w, h, QImage::Format_Grayscale8);
  ours.fill(0);
  {
    QPainter p(&ours);
    for (const QRect& r : panel_->Outline()) p.fillRect(r, Qt::white);
  }
  vantra::testing::TempDir d;
  std::string points, ellipses;
  for (const auto& [x, y] : o.polygon) points += "(" + std::to_string(x) + "," + std::to_string(y) + "),";
  for (const skin::Rect& e : o.ellipses)
    ellipses += "(" + std::to_string(e.left) + "," + std::to_string(e.top) + "," + std::to_string(e.left + e.width - 1) +
                "," + std::to_string(e.top + e.height - 1) + "),";
  const std::string script = "from PIL import Image, ImageDraw\n"
                             "im = Image.new('L', (" + std::to_string(w) + ", " + std::to_string(h) + "), 0)\n"
                             "d = ImageDraw.Draw(im)\n"
                             "d.polygon([" + points + "], fill=255)\n"
                             "for e in [" + ellipses + "]: d.ellipse(e, fill=255)\n"
                             "im.save('" + (d / "pil.png").string() + "')\n";
  vantra::testing::write_file(d / "draw.py", {script.begin(), script.end()});
  ASSERT_EQ(vantra::testing::run("/usr/bin/python3 " + (d / "draw.py").string()), 0);
  const QImage pil = QImage(QString::fromStdString((d / "pil.png").string())).convertToFormat(QImage::Format_Grayscale8);
  ASSERT_EQ(pil.size(), ours.size());
  // Differences only on the outline's edge: a pixel whose neighbourhood in Pillow's drawing
  // holds both inside and outside.
  auto at = [&](int x, int y) { return x < 0 || y < 0 || x >= w || y >= h ? 0 : qGray(pil.pixel(x, y)) > 127; };
  int edge = 0, inner = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if ((qGray(ours.pixel(x, y)) > 127) == at(x, y)) continue;
      bool mixed = false;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) mixed |= at(x + dx, y + dy) != at(x, y);
      (mixed ? edge : inner)++;
    }
  EXPECT_EQ(inner, 0);
  std::printf("outline against Pillow: %d edge pixels differ of %d\n", edge, w * h);
  EXPECT_LT(edge, 2 * (w + h));
}

TEST_F(SkinFormTest, PseudoLanguageReachesEveryHintAndMenuCaption) {
  // The program's pack holds English and the generated pseudo-language; in the pseudo-language
  // every text the controller shows is its marked, longer form.
  std::map<std::string, std::string> english;
  for (const skin::Button& b : skin::kButtons)
    if (b.hintId) english[b.control] = Text(static_cast<uint32_t>(b.hintId));
  win::Seam<WORD()>::Scoped pseudo(win::seams::ui_language(), [] { return WORD{0x0501}; });
  panel_->ApplyLanguageTexts();
  for (const auto& [control, text] : english) {
    const QString hint = panel_->Skinned(control)->toolTip();
    EXPECT_TRUE(hint.startsWith('[') && hint.endsWith(']')) << control << " " << hint.toStdString();
    EXPECT_GE(hint.size(), static_cast<qsizetype>(QString::fromStdString(text).size() * 13 / 10)) << control;
  }
  MenuFacts facts;
  facts.hasAtvTuner = facts.hasCrossbar = true;
  int shown = 0;
  for (QAction* a : panel_->MasterMenu(facts)->actions()) {
    if (a->isSeparator() || !a->isVisible()) continue;
    ++shown;
    EXPECT_TRUE(a->text().startsWith('[')) << a->objectName().toStdString() << " " << a->text().toStdString();
  }
  EXPECT_GT(shown, 10);
}

TEST_F(SkinFormTest, ProgrammeIndicatorAndNameLabel) {
  const struct {
    int value, tens, units;
  } cases[] = {{12, 1, 2}, {123, 9, 3}, {7, 0, 7}, {0, 0, 0}};
  for (const auto& c : cases) {
    panel_->ShowSubChannelNumber(c.value, true);
    EXPECT_EQ(panel_->Skinned("SubChannelButton")->CurrentFrame(), c.tens) << c.value;
    EXPECT_EQ(panel_->Skinned("SubChannelButton1")->CurrentFrame(), c.units) << c.value;
  }
  panel_->ShowSubChannelNumber(1, false);
  EXPECT_FALSE(panel_->Skinned("SubChannelButton")->isVisible());
  // A long name is cut to the skin's label width, at a character boundary.
  const int limit = skin::GetSkinNumber(panel_->SkinLibrary(), skin::id::kProgramLabel + 2);
  const std::string name = "Das gro\xC3\x9F" "e Abendprogramm mit Nachrichten, Wetter und einem sehr langen Film";
  panel_->ShowProgramName(name);
  const QString shown = panel_->ProgramNameLabel()->text();
  const QFontMetrics m(panel_->ProgramNameLabel()->font());
  ASSERT_FALSE(shown.isEmpty());
  EXPECT_LE(m.horizontalAdvance(shown), limit);
  EXPECT_TRUE(QString::fromStdString(name).startsWith(shown));
  EXPECT_GT(m.horizontalAdvance(QString::fromStdString(name).left(shown.size() + 1)), limit);
  panel_->ShowProgramName("News");
  EXPECT_EQ(panel_->ProgramNameLabel()->text(), "News");
}

TEST_F(SkinFormTest, ABrokenSkinKeepsTheControllerUsable) {
  // A skin pack replaced on disk: absurd and missing numbers, a picture that is not one, a
  // strip whose height the frame count does not divide, and most pictures missing.
  vantra::testing::TempDir dir;
  std::vector<win::pack::Entry> entries;
  auto text = [&](uint32_t id, const std::string& t) {
    entries.push_back({win::pack::kString, win::pack::kEnglish, id, {}, {t.begin(), t.end()}});
  };
  const int rew = skin::kButtons[size_t(skin::ButtonIndex("RewindButton"))].base;
  const int play = skin::kButtons[size_t(skin::ButtonIndex("PlayButton"))].base;
  text(rew, "-50");
  text(rew + 1, "9999");
  text(rew + 2, "999");
  text(rew + 3, "999");
  text(rew + 4, "999");
  text(play, "x1");
  text(play + 4, "7");
  entries.push_back({win::pack::kBitmap, 0, 0, "main_btn_rew", {'B', 'M', 1, 2, 3}});
  const QImage odd = Picture(panel_->SkinLibrary(), "main_btn_play", RT_BITMAP).copy(0, 0, 24, 47);
  QByteArray bmp;
  {
    QBuffer b(&bmp);
    b.open(QIODevice::WriteOnly);
    odd.save(&b, "BMP");
  }
  entries.push_back({win::pack::kBitmap, 0, 0, "main_btn_play", {bmp.begin(), bmp.end()}});
  vantra::testing::write_file(dir / "SpringSkin.pack", win::pack::write(entries));
  win::Seam<std::vector<fs::path>()>::Scoped broken(
      win::seams::module_folders(), [&] { return std::vector<fs::path>{FAKE_ENGINE_DIR, dir.path()}; });

  controls::TBmButton* rewind = panel_->Button(Btn::Rewind);
  const QImage rewindStrip = rewind->Bitmap();
  const QRect barBefore = panel_->TimeShiftBar()->geometry();
  ASSERT_TRUE(panel_->ChangeSkin(1));
  // The bad picture keeps the old strip; the absurd rectangle is clamped to the controller's
  // largest area; what the skin lacks stays where it was.
  EXPECT_EQ(rewind->Bitmap(), rewindStrip);
  EXPECT_TRUE(QRect(0, 0, 1024, 512).contains(rewind->geometry())) << rewind->geometry().x();
  EXPECT_GT(rewind->width(), 0);
  EXPECT_EQ(panel_->TimeShiftBar()->geometry(), barBefore);
  // The odd strip is taken and drawn without reading outside it.
  EXPECT_EQ(panel_->Button(Btn::Play)->Bitmap().height(), 47);
  panel_->Button(Btn::Play)->repaint();
  panel_->grab();
  // Without a background the controller keeps a size and a plain outline.
  EXPECT_GT(panel_->height(), 0);
  EXPECT_FALSE(panel_->Outline().isEmpty());
}

TEST_F(SkinFormTest, TheTv2ProductTakesItsOemPictureFromTheImagePack) {
  const QImage skinOem = panel_->Skinned("OemButton")->Bitmap();
  vantra::settings::TPvrRegistry(HKEY_CURRENT_USER, vantra::settings::kDataKey).WriteInteger("VantraTV2", 1);
  ASSERT_TRUE(panel_->ChangeSkin(0));
  HMODULE images = LoadLibrary(Text(str::kImageLibrary).c_str());
  ASSERT_NE(images, nullptr);
  EXPECT_EQ(panel_->Skinned("OemButton")->Bitmap(), Picture(images, "main_tv2_btn_about_oem", RT_BITMAP));
  EXPECT_NE(panel_->Skinned("OemButton")->Bitmap(), skinOem);
  EXPECT_FALSE(panel_->Skinned("OemButton")->isEnabled());
  FreeLibrary(images);
}
