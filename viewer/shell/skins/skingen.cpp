// vantra-skingen KIND FOLDER: paints the project's own skin art offscreen and writes it as a
// pack folder (see vantra-pack) for KIND:
//   DefaultSkin, SpringSkin, SummerSkin, AutumnSkin
//                the controller skins (one drawing in four palettes): the background in both
//                motion states, every button strip of the controller with its layout numbers
//                (ids 40000 up), the digit strips, LED and bar pictures, the PIP strip, and the
//                channel list's pieces, titles and tab strips;
//   Image2Eng    the remote program's on-screen remotes: four pictures and their key glyphs;
//   ImageEng     the splash and about pictures (plain and VantraTV2 variants), the about box's
//                small product picture, the display window's eight frame pieces, the picture
//                for video that cannot be shown, the banner strip, the radio picture and the
//                teletext window's buttons.
// Button strips, digits and bars come from the strip kit of the skinned controls; only the
// plain backgrounds are painted here.
#include <QFont>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controls/strip_kit.h"
#include "optionform/menu_pictures.h"
#include "remote/customize.h"
#include "shell/skin.h"

namespace fs = std::filesystem;
namespace kit = controls::strip_kit;
namespace skin = vantra::shell::skin;

namespace {

bool Write(const fs::path& file, const QByteArray& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.constData(), bytes.size());
  return static_cast<bool>(out);
}

// A plate with a vertical gradient and, when given, a title and a line below it.
QImage Plate(int w, int h, QColor top, QColor bottom, const QString& title = {}, const QString& line = {}) {
  QImage img(w, h, QImage::Format_RGB32);
  QPainter p(&img);
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  p.fillRect(img.rect(), g);
  p.setPen(QColor(255, 255, 255, 60));
  p.drawRect(img.rect().adjusted(0, 0, -1, -1));
  if (!title.isEmpty()) {
    QFont f("DejaVu Sans");
    f.setBold(true);
    f.setPixelSize(std::max(10, h / 5));
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRect(0, h / 4, w, h / 3), Qt::AlignCenter, title);
    if (!line.isEmpty()) {
      f.setBold(false);
      f.setPixelSize(std::max(8, h / 12));
      p.setFont(f);
      p.setPen(QColor(0xC8, 0xD8, 0xF0));
      p.drawText(QRect(0, h / 4 + h / 3, w, h / 6), Qt::AlignCenter, line);
    }
  }
  return img;
}

// The channel list: its three background pieces (natural orientation: the rounded side to the
// right, where the window's outline cuts it), the titles, the exit strip (two frames) and the
// tab strips (five frames) for each country and mode.
bool ChannelListArt(const fs::path& dir) {
  constexpr int kListW = 200;
  const QColor top(0x2A, 0x36, 0x52), bottom(0x0C, 0x12, 0x20);
  bool ok = Write(dir / "jpeg/CH_LIST_TOP_BACKGROUND.jpg", kit::ToJpeg(Plate(kListW, 44, top, bottom)));
  ok &= Write(dir / "jpeg/CH_LIST_BODY_BACKGROUND.jpg", kit::ToJpeg(Plate(kListW, 32, bottom, bottom)));
  ok &= Write(dir / "jpeg/CH_LIST_BOTTOM_BACKGROUND.jpg", kit::ToJpeg(Plate(kListW, 48, bottom, top)));
  ok &= Write(dir / "jpeg/CH_LIST_TITLE_ENG.jpg", kit::ToJpeg(Plate(120, 36, top, top, "CHANNELS")));
  ok &= Write(dir / "jpeg/CH_LIST_TITLE_KOR.jpg", kit::ToJpeg(Plate(120, 36, top, top, QString::fromUtf8("\xEC\xB1\x84\xEB\x84\x90"))));
  kit::ButtonArt exit;
  exit.width = exit.height = 16;
  exit.frames_per_set = 2;
  exit.caption = "X";
  ok &= Write(dir / "jpeg/CH_LIST_BTN_EXIT.jpg", kit::ToJpeg(kit::ButtonStrip(exit)));
  const struct {
    const char* name;
    const char* caption;
  } tabs[] = {{"CH_LIST_BTN_DIGITAL_ENG", "DIGITAL"}, {"CH_LIST_BTN_ANALOG_ENG", "ANALOG"},
              {"CH_LIST_BTN_DIGITAL_KOR", "DIGITAL"}, {"CH_LIST_BTN_ANALOG_KOR", "ANALOG"},
              {"CH_LIST_BTN_DIGITAL_TV", "TV"},       {"CH_LIST_BTN_ANALOG_RADIO", "RADIO"}};
  for (const auto& t : tabs) {
    kit::ButtonArt art;
    art.width = 72;
    art.height = 24;
    art.frames_per_set = 5;
    art.caption = t.caption;
    ok &= Write(dir / "jpeg" / (std::string(t.name) + ".jpg"), kit::ToJpeg(kit::ButtonStrip(art)));
  }
  return ok;
}

// One drawing, four palettes: the controller skins differ only in their colours (and, as
// the controller expects, the non-default skins' backgrounds are a few pixels taller).
struct Palette {
  QColor top, bottom, face, label, led;
};
constexpr int kControllerW = 574;

// Where the skin puts each control (left, top, width, height, frames) on the 574-pixel
// controller: the status row, the bar, the transport row, and the extended row that only the
// extended motion state shows.
struct Place {
  const char* control;
  int left, top, width, height, frames;
  kit::Glyph glyph;
  const char* caption;
};
constexpr Place kPlaces[] = {
    {"SelectButton", 24, 12, 72, 30, 12, kit::Glyph::None, ""},
    {"SubChannelButton", 98, 12, 10, 14, 10, kit::Glyph::None, ""},
    {"SubChannelButton1", 98, 28, 10, 14, 10, kit::Glyph::None, ""},
    {"MpegTypeButton", 250, 28, 24, 14, 6, kit::Glyph::None, "MP"},
    {"AudioTypeButton", 276, 28, 24, 14, 8, kit::Glyph::None, "AU"},
    {"TvFormatButton", 302, 28, 24, 14, 6, kit::Glyph::None, "TV"},
    {"ResolutionButton", 328, 28, 30, 14, 22, kit::Glyph::None, "RES"},
    {"HelpButton", 498, 6, 16, 14, 5, kit::Glyph::None, "?"},
    {"MinimizeButton", 516, 6, 16, 14, 5, kit::Glyph::None, "_"},
    {"MaximizeButton", 534, 6, 16, 14, 5, kit::Glyph::None, "[]"},
    {"PowerButton", 552, 6, 16, 14, 5, kit::Glyph::None, "X"},
    {"RewindButton", 24, 62, 24, 20, 5, kit::Glyph::Rewind, ""},
    {"PlayButton", 50, 62, 24, 20, 5, kit::Glyph::Play, ""},
    {"ForwardButton", 76, 62, 24, 20, 5, kit::Glyph::Forward, ""},
    {"Up2StartButton", 102, 62, 24, 20, 5, kit::Glyph::None, "|<"},
    {"ReplayButton", 128, 62, 24, 20, 5, kit::Glyph::None, "<<"},
    {"PauseButton", 154, 62, 24, 20, 5, kit::Glyph::Pause, ""},
    {"Up2EndButton", 180, 62, 24, 20, 5, kit::Glyph::None, ">|"},
    {"StopButton", 206, 62, 24, 20, 5, kit::Glyph::Stop, ""},
    {"RecordButton", 232, 62, 24, 20, 5, kit::Glyph::Record, ""},
    {"SlowRewButton", 258, 62, 24, 20, 5, kit::Glyph::None, "S<"},
    {"SlowFFButton", 284, 62, 24, 20, 5, kit::Glyph::None, "S>"},
    {"TimeShiftButton", 310, 62, 24, 20, 5, kit::Glyph::None, "TS"},
    {"MarkInButton", 336, 62, 24, 20, 5, kit::Glyph::None, "["},
    {"MarkOutButton", 362, 62, 24, 20, 5, kit::Glyph::None, "]"},
    {"CutButton", 388, 62, 24, 20, 5, kit::Glyph::None, "CUT"},
    {"CaptureButton", 414, 62, 24, 20, 5, kit::Glyph::None, "CAP"},
    {"ChUpButton", 444, 62, 20, 10, 5, kit::Glyph::Up, ""},
    {"ChDownButton", 444, 72, 20, 10, 5, kit::Glyph::Down, ""},
    {"VolDownButton", 468, 62, 20, 20, 5, kit::Glyph::None, "-"},
    {"VolUpButton", 490, 62, 20, 20, 5, kit::Glyph::None, "+"},
    {"MuteButton", 512, 62, 20, 20, 5, kit::Glyph::None, "M"},
    {"MotionButton", 540, 62, 24, 20, 5, kit::Glyph::None, "..."},
    {"EpgButton", 24, 100, 36, 22, 5, kit::Glyph::None, "EPG"},
    {"LiveTvButton", 62, 100, 36, 22, 5, kit::Glyph::None, "TV"},
    {"InputSourceButton", 100, 100, 36, 22, 5, kit::Glyph::None, "SRC"},
    {"ConfigButton", 138, 100, 36, 22, 5, kit::Glyph::None, "CFG"},
    {"FavoritesChButton", 176, 100, 36, 22, 5, kit::Glyph::None, "FAV"},
    {"PipButton", 214, 100, 36, 22, 5, kit::Glyph::None, "PIP"},
    {"OpenButton", 252, 100, 36, 22, 5, kit::Glyph::None, "OPEN"},
    {"DvhsButton", 290, 100, 36, 22, 5, kit::Glyph::None, "DVHS"},
    {"TeleTextButton", 290, 100, 36, 22, 5, kit::Glyph::None, "TXT"},
    {"ManRecButton", 328, 100, 36, 22, 5, kit::Glyph::None, "REC"},
    {"OemButton", 470, 100, 80, 22, 5, kit::Glyph::None, "VANTRA"},
};
static_assert(std::size(kPlaces) == skin::kButtonCount);

const Place* PlaceOf(const char* control) {
  for (const Place& p : kPlaces)
    if (std::string_view(p.control) == control) return &p;
  return nullptr;
}

void AddRect(std::string& layout, int first, std::initializer_list<int> values) {
  for (int v : values) layout += std::to_string(first++) + "=" + std::to_string(v) + "\n";
}

int Skin(const fs::path& dir, int index, const Palette& c) {
  const int shortH = skin::ShapeHeight(index, 1), extendedH = skin::ShapeHeight(index, 0);
  bool ok = Write(dir / "rcdata/MAIN_BACKGROUND.jpg", kit::ToJpeg(Plate(kControllerW, shortH, c.top, c.bottom)));
  ok &= Write(dir / "rcdata/MAIN_BACKGROUND_HIDE.jpg", kit::ToJpeg(Plate(kControllerW, extendedH, c.top, c.bottom)));
  std::string layout = "# Layout numbers of the skin (left, top, width, height, frames).\n";
  AddRect(layout, skin::id::kBackgroundWidth, {kControllerW, shortH});
  // The channel display's digits: 16 cells of 14 pixels (40002 the strip's height), drawn 8
  // pixels below the frame's top (40221).
  AddRect(layout, 40002, {16 * 14});
  AddRect(layout, 40221, {8});
  ok &= Write(dir / "bitmap/main_digit.bmp", kit::ToBmp(kit::DigitStrip(10, 14, c.led)));
  for (const skin::Button& b : skin::kButtons) {
    const Place* p = PlaceOf(b.control);
    kit::ButtonArt art;
    art.width = p->width;
    art.height = p->height;
    art.frames_per_set = p->frames;
    art.glyph = p->glyph;
    art.caption = QString::fromUtf8(p->caption);
    art.face = c.face;
    ok &= Write(dir / "bitmap" / (std::string(b.image) + ".bmp"), kit::ToBmp(kit::ButtonStrip(art)));
    AddRect(layout, b.base, {p->left, p->top, p->width, p->height, p->frames});
  }
  // The cut button's two pictures: the cutter's and the A-B repeat's.
  for (const auto& [name, caption] : {std::pair{"MAIN_BTN_CUT", "CUT"}, std::pair{"MAIN_BTN_REPEAT", "A-B"}}) {
    kit::ButtonArt art;
    art.width = 24;
    art.height = 20;
    art.caption = caption;
    art.face = c.face;
    ok &= Write(dir / "bitmap" / (std::string(name) + ".bmp"), kit::ToBmp(kit::ButtonStrip(art)));
  }
  // The programme name label, the signal display and the LEDs.
  AddRect(layout, skin::id::kProgramLabel, {112, 12, 200, 14, 11});
  AddRect(layout, skin::id::kProgramColour, {c.label.red(), c.label.green(), c.label.blue()});
  AddRect(layout, skin::id::kSignalImage, {112, 30, 40, 10});
  AddRect(layout, skin::id::kSignalButton, {154, 28, 20, 14, 6});
  ok &= Write(dir / "bitmap/main_img_signal.bmp", kit::ToBmp(Plate(40, 10, c.led.darker(200), c.bottom)));
  {
    kit::ButtonArt art;
    art.width = 20;
    art.height = 14;
    art.frames_per_set = 6;
    art.face = c.face;
    ok &= Write(dir / "bitmap/main_btn_signal.bmp", kit::ToBmp(kit::ButtonStrip(art)));
  }
  AddRect(layout, skin::id::kBitrate, {178, 28, 66, 14});
  AddRect(layout, skin::id::kMinusLedEarly, {374, 10, 8, 18});
  AddRect(layout, skin::id::kLengthLed, {478, 26, 70, 14});
  AddRect(layout, skin::id::kPosLedText, {4});
  AddRect(layout, skin::id::kPosLed, {384, 10, 90, 18});
  AddRect(layout, skin::id::kMinusLed, {376, 10, 8, 18});
  const QColor ledBack = c.bottom.darker(160);
  ok &= Write(dir / "bitmap/MAIN_IMG_TIME_BACKGROUND.bmp", kit::ToBmp(Plate(90, 18, ledBack, ledBack)));
  ok &= Write(dir / "bitmap/MAIN_IMG_TIME_BACKGROUND_TIMESHIFT.bmp", kit::ToBmp(Plate(8, 18, ledBack, ledBack)));
  ok &= Write(dir / "bitmap/MAIN_IMG_STRM_LENGTH.bmp", kit::ToBmp(Plate(70, 14, ledBack, ledBack)));
  ok &= Write(dir / "bitmap/MAIN_IMG_BITRATE.bmp", kit::ToBmp(Plate(66, 14, ledBack, ledBack)));
  ok &= Write(dir / "bitmap/MAIN_DIGIT_MID2.bmp", kit::ToBmp(kit::DigitStrip(9, 14, c.led, ledBack)));
  ok &= Write(dir / "bitmap/MAIN_DIGIT_MID.bmp", kit::ToBmp(kit::DigitStrip(8, 12, c.led, ledBack)));
  ok &= Write(dir / "bitmap/MAIN_DIGIT_SMALL.bmp", kit::ToBmp(kit::DigitStrip(7, 10, c.led, ledBack)));
  ok &= Write(dir / "bitmap/MAIN_IMG_AMPM_ENG.bmp", kit::ToBmp(kit::AmPmStrip(16, 8, c.led, ledBack)));
  // The time-shift bar: 470 wide, its track to the right end, a 14-pixel slider.
  AddRect(layout, skin::id::kBar, {24, 46, 470, 12, 14});
  ok &= Write(dir / "bitmap/MAIN_TIMESHIFT_BACKGROUND.bmp", kit::ToBmp(kit::BarBackground(470, 12, 7, 463, 4, 3)));
  ok &= Write(dir / "bitmap/MAIN_TIMESHIFT_POS.bmp", kit::ToBmp(kit::BarSlider(14, 10)));
  // The picture-in-picture strip in the extended row, right of the other buttons.
  AddRect(layout, skin::id::kPipLeft, {368, 98});
  ok &= Write(dir / "rcdata/PIP_BACKGROUND.jpg", kit::ToJpeg(Plate(200, 28, c.face.darker(150), c.bottom)));
  int x = 372;
  for (const skin::PipButton& b : skin::kPipButtons) {
    kit::ButtonArt art;
    art.width = 30;
    art.height = 22;
    art.frames_per_set = b.frames;
    art.caption = QString::fromUtf8(b.control).mid(3, 3).toUpper();
    art.face = c.face;
    ok &= Write(dir / "bitmap" / (std::string(b.image) + ".bmp"), kit::ToBmp(kit::ButtonStrip(art)));
    AddRect(layout, b.first, {x, 101, 30, 22});
    x += 32;
  }
  ok &= Write(dir / "bitmap/PIP_CHANNEL.bmp", kit::ToBmp(kit::DigitStrip(8, 11, c.led, ledBack)));
  ok &= ChannelListArt(dir);
  ok &= Write(dir / "strings/en.txt", QByteArray::fromStdString(layout));
  std::ofstream(dir / "version.txt") << "1.0.0.0\n";
  return ok ? 0 : 1;
}

// 90 x 25 buttons as two-frame JPEG strips, each with its caption.
bool TwoFrameButtons(const fs::path& dir, std::initializer_list<std::pair<const char*, const char*>> buttons) {
  bool ok = true;
  for (const auto& [name, caption] : buttons) {
    kit::ButtonArt art;
    art.width = 90;
    art.height = 25;
    art.frames_per_set = 2;
    art.caption = caption;
    ok &= Write(dir / "jpeg" / (std::string(name) + ".jpg"), kit::ToJpeg(kit::ButtonStrip(art)));
  }
  return ok;
}

// One text per frame, stacked: the values, then the same values highlighted.
QImage TextStrip(int w, int h, const std::vector<QString>& texts, bool centred) {
  const int n = static_cast<int>(texts.size());
  QImage img(w, h * n * 2, QImage::Format_RGB32);
  QPainter p(&img);
  QFont f("DejaVu Sans");
  f.setBold(true);
  f.setPixelSize(h / 2);
  p.setFont(f);
  for (int set = 0; set < 2; ++set)
    for (int i = 0; i < n; ++i) {
      const QRect r(0, (set * n + i) * h, w, h);
      QLinearGradient g(r.topLeft(), r.bottomLeft());
      g.setColorAt(0, set ? QColor(0x2C, 0x5C, 0xB0) : QColor(0x0C, 0x24, 0x60));
      g.setColorAt(1, set ? QColor(0x14, 0x34, 0x80) : QColor(0x04, 0x12, 0x38));
      p.fillRect(r, g);
      p.setPen(QColor(255, 255, 255, 50));
      p.drawRect(r.adjusted(0, 0, -1, -1));
      p.setPen(set ? QColor(0xFF, 0xE6, 0x20) : QColor(0xF0, 0xF0, 0xF0));
      p.drawText(r.adjusted(14, 0, -14, 0), (centred ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter), texts[static_cast<size_t>(i)]);
    }
  return img;
}

// The on-screen settings menu: background, titles, the main column, the page titles, each
// item's label and value strips, knobs and bars.
bool MenuArt(const fs::path& dir) {
  namespace mp = vantra::optionform::menu_pictures;
  const QColor top(0x06, 0x28, 0x70), bottom(0x01, 0x0A, 0x24);
  const auto jpeg = [&dir](const char* name, const QImage& img, const char* suffix = "") {
    return Write(dir / "jpeg" / (std::string(name) + suffix + ".jpg"), kit::ToJpeg(img));
  };
  bool ok = jpeg(mp::kBackground, Plate(800, 600, top, bottom));
  for (const char* suffix : {"", "_BIG"}) {
    const int scale = *suffix ? 2 : 1;
    ok &= jpeg(mp::kTitleMenu, Plate(200 * scale, 50 * scale, top, bottom, "VantraHDTV", "Settings"), suffix);
    ok &= jpeg(mp::kTitleOption, Plate(200 * scale, 50 * scale, top, bottom, "VantraHDTV", "Options"), suffix);
    for (size_t i = 0; i < mp::kPageTitle.size(); ++i)
      ok &= jpeg(mp::kPageTitle[i], TextStrip(300 * scale, 40 * scale, {mp::kColumnTexts[i]}, false), suffix);
  }
  ok &= jpeg(mp::kBackMenu, TextStrip(mp::kColumnWidth, mp::kEntryHeight, {"Back to Menu"}, false));
  ok &= jpeg(mp::kSignalStrength, Plate(150, 30, top, bottom, "Signal"));
  for (size_t i = 0; i < mp::kColumn.size(); ++i)
    ok &= jpeg(mp::kColumn[i], TextStrip(mp::kColumnWidth, mp::kEntryHeight, {mp::kColumnTexts[i]}, false));
  // The knob and the bars it moves on.
  {
    QImage knob(mp::kKnobWidth, mp::kItemHeight, QImage::Format_RGB32);
    QPainter p(&knob);
    p.fillRect(knob.rect(), QColor(0x04, 0x12, 0x38));
    p.setBrush(QColor(0xFF, 0xE6, 0x20));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRect(8, 4, mp::kKnobWidth - 16, mp::kItemHeight - 8), 4, 4);
    ok &= jpeg(mp::kKnob, knob);
  }
  for (const auto& page : mp::kItems)
    for (const auto& item : page) {
      if (!item.label) continue;
      ok &= jpeg(item.label, TextStrip(mp::kColumnWidth, mp::kItemHeight, {item.caption}, false));
      if (!item.picture) continue;
      if (item.count == 0) {
        ok &= jpeg(item.picture, kit::BarBackground(mp::kItemWidth, mp::kItemHeight, 22, 378, 6, 3));
        continue;
      }
      std::vector<QString> values;
      for (int v = 0; v < item.count; ++v) values.push_back(item.values[static_cast<size_t>(v)]);
      ok &= jpeg(item.picture, TextStrip(mp::kItemWidth, mp::kItemHeight, values, true));
    }
  std::vector<QString> dvb(mp::kSizeDvbValues.begin(), mp::kSizeDvbValues.end());
  ok &= jpeg(mp::kSizeDvb, TextStrip(mp::kItemWidth, mp::kItemHeight, dvb, true));
  return ok;
}

int ImageEng(const fs::path& dir) {
  const QColor top(0x1C, 0x3A, 0x6E), bottom(0x06, 0x10, 0x24), top2(0x4A, 0x1C, 0x5E);
  bool ok = Write(dir / "jpeg/splash_background.jpg",
                  kit::ToJpeg(Plate(412, 157, top, bottom, "VantraHDTV", "Starting...")));
  ok &= Write(dir / "jpeg/tv2_splash_background.jpg",
              kit::ToJpeg(Plate(412, 157, top2, bottom, "VantraTV2", "Starting...")));
  ok &= Write(dir / "jpeg/about_background.jpg", kit::ToJpeg(Plate(417, 231, top, bottom, "VantraHDTV", "Digital TV")));
  ok &= Write(dir / "jpeg/about_tv2_background.jpg", kit::ToJpeg(Plate(417, 231, top2, bottom, "VantraTV2", "TV")));
  ok &= Write(dir / "jpeg/about_btn_hdtv.jpg", kit::ToJpeg(Plate(32, 32, top, bottom, "HD")));
  ok &= Write(dir / "jpeg/img_overlay_failed.jpg",
              kit::ToJpeg(Plate(400, 300, QColor(0x40, 0x10, 0x10), bottom, "No picture", "The video could not be shown")));
  ok &= Write(dir / "jpeg/dvb_epg_background.jpg", kit::ToJpeg(Plate(480, 48, top, bottom)));
  ok &= Write(dir / "jpeg/img_dmb_radio_display.jpg", kit::ToJpeg(Plate(320, 240, top, bottom, "Radio")));
  ok &= MenuArt(dir);
  // The TV2 product's OEM button on the controller (the skin's button size and frames).
  {
    kit::ButtonArt oem;
    oem.width = 80;
    oem.height = 22;
    oem.caption = "VantraTV2";
    ok &= Write(dir / "bitmap/main_tv2_btn_about_oem.bmp", kit::ToBmp(kit::ButtonStrip(oem)));
  }
  // The teletext window's exit and index buttons.
  ok &= TwoFrameButtons(dir, {{"BTN_TELETEXT_EXIT", "EXIT"}, {"BTN_TELETEXT_INDEX", "INDEX"}});
  // The overlay strip over the picture: background pieces, the time-shift bar and its slider,
  // and its button strips.
  ok &= Write(dir / "jpeg/OVERLAY_START_BACKGROUND.jpg", kit::ToJpeg(Plate(185, 36, top, bottom)));
  ok &= Write(dir / "jpeg/OVERLAY_LED_BACKGROUND.jpg", kit::ToJpeg(Plate(120, 36, QColor(0x08, 0x10, 0x08), bottom)));
  ok &= Write(dir / "bitmap/OVERLAY_END_BACKGROUND.bmp", kit::ToBmp(Plate(124, 36, top, bottom)));
  ok &= Write(dir / "bitmap/OVERLAY_TIMESHIFT_BACKGROUND.bmp", kit::ToBmp(kit::BarBackground(377, 12, 7, 370, 2, 3)));
  ok &= Write(dir / "bitmap/OVERLAY_TIMESHIFT_POS.bmp", kit::ToBmp(kit::BarSlider(14, 10)));
  const struct {
    const char* name;
    int width, height, frames;
    kit::Glyph glyph;
    const char* caption;
  } overlayButtons[] = {
      {"OVERLAY_BTN_PALY", 24, 16, 5, kit::Glyph::Play, ""},      {"OVERLAY_BTN_STOP", 24, 16, 4, kit::Glyph::Stop, ""},
      {"OVERLAY_BTN_REWIND", 24, 16, 4, kit::Glyph::Rewind, ""},  {"OVERLAY_BTN_FORWARD", 24, 16, 4, kit::Glyph::Forward, ""},
      {"OVERLAY_BTN_RECORD", 24, 16, 5, kit::Glyph::Record, ""},  {"OVERLAY_BTN_TIMESHIFT", 16, 16, 4, kit::Glyph::Pause, ""},
      {"OVERLAY_BTN_UP", 20, 10, 2, kit::Glyph::Up, ""},          {"OVERLAY_BTN_DOWN", 20, 10, 2, kit::Glyph::Down, ""},
      {"OVERLAY_BTN_MUTE", 18, 16, 4, kit::Glyph::None, "M"},     {"OVERLAY_BTN_EXIT", 18, 16, 4, kit::Glyph::None, "X"},
      {"OVERLAY_BTN_SUB_CH", 10, 16, 10, kit::Glyph::None, ""},   {"OVERLAY_BTN_SUB_CH1", 10, 16, 10, kit::Glyph::None, ""},
  };
  for (const auto& b : overlayButtons) {
    kit::ButtonArt art;
    art.width = b.width;
    art.height = b.height;
    art.frames_per_set = b.frames;
    art.glyph = b.glyph;
    art.caption = b.caption;
    ok &= Write(dir / "jpeg" / (std::string(b.name) + ".jpg"), kit::ToJpeg(kit::ButtonStrip(art)));
  }
  // The favourites editor: its background and two-frame button strips.
  ok &= Write(dir / "jpeg/FAVOR_BACKGROUND.jpg", kit::ToJpeg(Plate(600, 380, top, bottom, "Favorite Channels")));
  ok &= TwoFrameButtons(dir, {{"FAVOR_BTN_INS_ALL", ">>"}, {"FAVOR_BTN_INSERT", ">"}, {"FAVOR_BTN_DELETE", "<"},
                              {"FAVOR_BTN_DEL_ALL", "<<"}, {"FAVOR_BTN_UP", "UP"}, {"FAVOR_BTN_DOWN", "DOWN"},
                              {"FAVOR_BTN_OK", "OK"}, {"FAVOR_BTN_CANCEL", "CANCEL"}});
  // The display window's frame: 3-pixel edges and 8 x 8 corners.
  const QColor edge(0x50, 0x5A, 0x70);
  const struct {
    const char* name;
    int w, h;
  } pieces[] = {{"DISPLAY_LEFT_CENTER_BORDER", 3, 16},   {"DISPLAY_RIGHT_CENTER_BORDER", 3, 16},
                {"DISPLAY_TOP_CENTER_BORDER", 16, 3},    {"DISPLAY_BOTTOM_CENTER_BORDER", 16, 3},
                {"DISPLAY_TOP_LEFT_BORDER", 8, 8},       {"DISPLAY_TOP_RIGHT_BORDER", 8, 8},
                {"DISPLAY_BOTTOM_LEFT_BORDER", 8, 8},    {"DISPLAY_BOTTOM_RIGHT_BORDER", 8, 8}};
  for (const auto& piece : pieces)
    ok &= Write(dir / "bitmap" / (std::string(piece.name) + ".bmp"),
                kit::ToBmp(Plate(piece.w, piece.h, edge.lighter(130), edge.darker(130))));
  std::ofstream(dir / "version.txt") << "1.0.0.0\n";
  return ok ? 0 : 1;
}

// The remote program's on-screen remotes: each model's picture and a glyph per key, drawn to
// the places the program gives them, and the close button.
int Image2Eng(const fs::path& dir) {
  namespace rc = vantra::remote;
  bool ok = true;
  for (int model = 0; model < 4; ++model) {
    const rc::RemoteModelArt& art = rc::ModelArt(model);
    ok &= Write(dir / "bitmap" / (std::string(art.background) + ".bmp"),
                kit::ToBmp(Plate(art.width, art.height, QColor(0x3A, 0x3E, 0x48), QColor(0x14, 0x16, 0x1C))));
    for (int i = 0; i < rc::kRemoteButtons; ++i) {
      const rc::ButtonRect r = rc::ButtonPlace(model, i);
      if (r.width <= 0) continue;
      const rc::RemoteButton& b = rc::kRemoteButtonTable[size_t(i)];
      kit::ButtonArt glyph;
      glyph.width = r.width;
      glyph.height = r.height;
      glyph.frames_per_set = 1;
      QString word = QString::fromUtf8(model >= rc::kModelMce ? b.second : b.first).toUpper();
      glyph.caption = word.left(4);
      ok &= Write(dir / "bitmap" / (rc::ButtonPicture(model, i) + ".bmp"), kit::ToBmp(kit::ButtonStrip(glyph)));
    }
  }
  kit::ButtonArt none;
  none.width = none.height = 8;
  none.frames_per_set = 1;
  ok &= Write(dir / "bitmap/btn_null.bmp", kit::ToBmp(kit::ButtonStrip(none)));
  kit::ButtonArt exit;
  exit.width = exit.height = 20;
  exit.frames_per_set = 1;
  exit.caption = "X";
  ok &= Write(dir / "bitmap/btn_exit.bmp", kit::ToBmp(kit::ButtonStrip(exit)));
  std::ofstream(dir / "version.txt") << "1.0.0.0\n";
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vantra-skingen DefaultSkin|SpringSkin|SummerSkin|AutumnSkin|ImageEng|Image2Eng FOLDER\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const std::string kind = argv[1];
  const fs::path dir = argv[2];
  fs::remove_all(dir);
  fs::create_directories(dir);
  static const std::pair<const char*, Palette> kSkins[] = {
      {"DefaultSkin", {QColor(0x34, 0x3C, 0x50), QColor(0x12, 0x16, 0x22), QColor(0x40, 0x50, 0x70), QColor(255, 255, 255), QColor(0x30, 0xE0, 0x60)}},
      {"SpringSkin", {QColor(0x5A, 0x8A, 0x3C), QColor(0x1E, 0x3A, 0x14), QColor(0x4C, 0x7A, 0x30), QColor(0xF0, 0xFF, 0xD8), QColor(0xE8, 0xF8, 0x50)}},
      {"SummerSkin", {QColor(0x2A, 0x8C, 0xC8), QColor(0x0C, 0x30, 0x5A), QColor(0x20, 0x70, 0xA8), QColor(0xFF, 0xF4, 0xC0), QColor(0xFF, 0xD0, 0x30)}},
      {"AutumnSkin", {QColor(0x9A, 0x52, 0x1E), QColor(0x3A, 0x18, 0x08), QColor(0x88, 0x44, 0x18), QColor(0xFF, 0xE0, 0xB0), QColor(0xFF, 0x90, 0x20)}},
  };
  for (size_t i = 0; i < std::size(kSkins); ++i)
    if (kind == kSkins[i].first) return Skin(dir, static_cast<int>(i), kSkins[i].second);
  if (kind == "ImageEng") {
    // The settings window's preview of each skin.
    const char* previews[] = {"OPTION_DEFAULT_SKIN", "OPTION_SPRING_SKIN", "OPTION_SUMMER_SKIN", "OPTION_AUTUMN_SKIN"};
    bool ok = true;
    for (size_t i = 0; i < std::size(kSkins); ++i) {
      const Palette& c = kSkins[i].second;
      QImage preview = Plate(160, 60, c.top, c.bottom, QString(kSkins[i].first).remove("Skin"));
      QPainter p(&preview);
      p.fillRect(QRect(12, 44, 136, 8), c.led);
      p.end();
      ok &= Write(dir / "jpeg" / (std::string(previews[i]) + ".jpg"), kit::ToJpeg(preview));
    }
    const int rc = ImageEng(dir);
    return ok ? rc : 1;
  }
  if (kind == "Image2Eng") return Image2Eng(dir);
  std::fprintf(stderr, "vantra-skingen: unknown kind %s\n", kind.c_str());
  return 2;
}
