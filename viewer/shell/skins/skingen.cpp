// vantra-skingen KIND FOLDER: paints the project's own skin art offscreen and writes it as a
// pack folder (see vantra-pack) for KIND:
//   DefaultSkin  the controller's background in both motion states and the main-road buttons
//                as five-frame strips with their layout numbers (ids 40000 up), and the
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
#include <vector>

#include "controls/strip_kit.h"
#include "remote/customize.h"

namespace fs = std::filesystem;
namespace kit = controls::strip_kit;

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

struct MainButton {
  const char* name;
  int base;  // first layout number
  kit::Glyph glyph;
  const char* caption;
};

// The main road: transport, channel, volume and window buttons of the controller.
constexpr MainButton kButtons[] = {
    {"main_btn_rew", 40012, kit::Glyph::Rewind, ""},     {"main_btn_play", 40017, kit::Glyph::Play, ""},
    {"main_btn_ff", 40022, kit::Glyph::Forward, ""},     {"main_btn_pause", 40037, kit::Glyph::Pause, ""},
    {"main_btn_stop", 40047, kit::Glyph::Stop, ""},      {"main_btn_record", 40052, kit::Glyph::Record, ""},
    {"main_btn_ch_up", 40092, kit::Glyph::Up, ""},       {"main_btn_ch_down", 40097, kit::Glyph::Down, ""},
    {"main_btn_vol_up", 40082, kit::Glyph::None, "+"},   {"main_btn_vol_down", 40087, kit::Glyph::None, "-"},
    {"main_btn_mute", 40077, kit::Glyph::None, "M"},     {"main_btn_epg", 40057, kit::Glyph::None, "EPG"},
    {"main_btn_liveTV", 40062, kit::Glyph::None, "TV"},  {"main_btn_select_source", 40067, kit::Glyph::None, "SRC"},
    {"main_btn_config", 40117, kit::Glyph::None, "CFG"}, {"main_btn_help", 40112, kit::Glyph::None, "?"},
    {"main_btn_minimize", 40102, kit::Glyph::None, "_"}, {"main_btn_maximize", 40107, kit::Glyph::None, "[]"},
    {"main_btn_exit", 40122, kit::Glyph::None, "X"},
};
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

constexpr int kControllerW = 400, kControllerH = 91, kButtonW = 28, kButtonH = 20, kFrames = 5;

int DefaultSkin(const fs::path& dir) {
  bool ok = Write(dir / "rcdata/MAIN_BACKGROUND.jpg",
                  kit::ToJpeg(Plate(kControllerW, kControllerH, QColor(0x34, 0x3C, 0x50), QColor(0x12, 0x16, 0x22))));
  ok &= Write(dir / "rcdata/MAIN_BACKGROUND_HIDE.jpg",
              kit::ToJpeg(Plate(kControllerW, 60, QColor(0x34, 0x3C, 0x50), QColor(0x12, 0x16, 0x22))));
  std::string layout = "# Layout numbers of the default skin (left, top, width, height, frames).\n";
  layout += "40000=" + std::to_string(kControllerW) + "\n40001=" + std::to_string(kControllerH) + "\n";
  // Two rows: the first eight transport and channel buttons, then the rest.
  for (size_t i = 0; i < std::size(kButtons); ++i) {
    const MainButton& b = kButtons[i];
    kit::ButtonArt art;
    art.width = kButtonW;
    art.height = kButtonH;
    art.frames_per_set = kFrames;
    art.glyph = b.glyph;
    art.caption = QString::fromUtf8(b.caption);
    ok &= Write(dir / "bitmap" / (std::string(b.name) + ".bmp"), kit::ToBmp(kit::ButtonStrip(art)));
    const int row = i < 8 ? 0 : 1, col = i < 8 ? static_cast<int>(i) : static_cast<int>(i) - 8;
    const int values[5] = {8 + col * (kButtonW + 4), 16 + row * (kButtonH + 12), kButtonW, kButtonH, kFrames};
    for (int k = 0; k < 5; ++k) layout += std::to_string(b.base + k) + "=" + std::to_string(values[k]) + "\n";
  }
  ok &= ChannelListArt(dir);
  std::ofstream(dir / "strings/en.txt") << layout;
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
    std::fprintf(stderr, "usage: vantra-skingen DefaultSkin|ImageEng|Image2Eng FOLDER\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const std::string kind = argv[1];
  const fs::path dir = argv[2];
  fs::remove_all(dir);
  fs::create_directories(dir);
  if (kind == "DefaultSkin") return DefaultSkin(dir);
  if (kind == "ImageEng") return ImageEng(dir);
  if (kind == "Image2Eng") return Image2Eng(dir);
  std::fprintf(stderr, "vantra-skingen: unknown kind %s\n", kind.c_str());
  return 2;
}
