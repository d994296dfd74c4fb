// vantra-cvtskin FOLDER: paints the converter program's skin art offscreen and writes it as a
// pack folder (see vantra-pack) for "Glyphpak": the main window's background, the progress
// bar's four pieces and every button and indicator strip the window loads by name, each cut
// into its frame count. Button faces come from the strip kit of the skinned controls; the
// indicators carry one caption per frame.
#include <QFont>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QStringList>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "controls/strip_kit.h"
#include "cvtprogram/skin_pictures.h"

namespace fs = std::filesystem;
namespace kit = controls::strip_kit;
namespace skin = cvtprogram::skin;

namespace {

bool Write(const fs::path& file, const QByteArray& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.constData(), bytes.size());
  return static_cast<bool>(out);
}

QFont Small(int px, bool bold = false) {
  QFont f("DejaVu Sans");
  f.setPixelSize(px);
  f.setBold(bold);
  return f;
}

// The main window's plate: a dark gradient with the title, the two name boxes' wells and the
// indicator line's groove.
QImage Background() {
  QImage img(skin::kWindowWidth, skin::kWindowHeight, QImage::Format_RGB32);
  QPainter p(&img);
  QLinearGradient g(0, 0, 0, img.height());
  g.setColorAt(0, QColor(0x30, 0x38, 0x60));
  g.setColorAt(1, QColor(0x10, 0x12, 0x28));
  p.fillRect(img.rect(), g);
  p.setPen(QColor(255, 255, 255, 70));
  p.drawRect(img.rect().adjusted(0, 0, -1, -1));
  p.setPen(QColor(0xE0, 0xE4, 0xFF));
  p.setFont(Small(11, true));
  p.drawText(QRect(12, 3, 300, 16), Qt::AlignLeft | Qt::AlignVCenter, "Vantra Converter");
  p.fillRect(QRect(84, 30, 241, 21), QColor(0x60, 0x66, 0x9A));
  p.fillRect(QRect(84, 51, 241, 21), QColor(0x60, 0x66, 0x9A));
  p.fillRect(QRect(25, 72, 306, 17), QColor(0x08, 0x0A, 0x18));
  p.fillRect(QRect(28, 92, 266, 28), QColor(0x00, 0x00, 0x00));
  return img;
}

// The option window's plate: light grey, as the window itself, with a darker title band.
QImage OptionBackground() {
  QImage img(skin::kOptionWidth, skin::kOptionHeight, QImage::Format_RGB32);
  img.fill(QColor(192, 192, 192));
  QPainter p(&img);
  p.fillRect(QRect(0, 0, img.width(), 28), QColor(0x30, 0x38, 0x60));
  p.setPen(QColor(0xE0, 0xE4, 0xFF));
  p.setFont(Small(11, true));
  p.drawText(QRect(12, 6, 300, 16), Qt::AlignLeft | Qt::AlignVCenter, "Options");
  p.setPen(QColor(0x80, 0x80, 0x80));
  p.drawRect(img.rect().adjusted(0, 0, -1, -1));
  return img;
}

// A vertical strip of `captions.size()` indicator cells, lit text on a dark face.
QImage CaptionStrip(int w, int h, const QStringList& captions) {
  QImage img(w, h * int(captions.size()), QImage::Format_RGB32);
  img.fill(QColor(0x08, 0x0A, 0x18));
  QPainter p(&img);
  p.setFont(Small(std::max(6, h - 4)));
  p.setPen(QColor(0x60, 0xE0, 0xFF));
  for (int i = 0; i < int(captions.size()); ++i) p.drawText(QRect(0, i * h, w, h), Qt::AlignCenter, captions[i]);
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vantra-cvtskin FOLDER\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const fs::path dir = fs::path(argv[1]) / "bitmap";
  bool ok = Write(dir / (std::string(skin::kBackground) + ".bmp"), kit::ToBmp(Background()));
  const skin::Place bar = skin::kProgressBar;
  ok &= Write(dir / (std::string(skin::kProgressBack) + ".bmp"),
              kit::ToBmp(kit::ProgressBackground(bar.width, bar.height, 0, 0, bar.width - 1, bar.height)));
  ok &= Write(dir / (std::string(skin::kProgressHead) + ".bmp"), kit::ToBmp(kit::ProgressHead(3, bar.height)));
  ok &= Write(dir / (std::string(skin::kProgressBody) + ".bmp"), kit::ToBmp(kit::ProgressBody(1, bar.height)));
  ok &= Write(dir / (std::string(skin::kProgressTail) + ".bmp"), kit::ToBmp(kit::ProgressTail(3, bar.height)));
  ok &= Write(dir / (std::string(skin::kOptionBackground) + ".bmp"), kit::ToBmp(OptionBackground()));
  std::vector<skin::Button> buttons(std::begin(skin::kButtons), std::end(skin::kButtons));
  buttons.insert(buttons.end(), std::begin(skin::kOptionButtons), std::end(skin::kOptionButtons));
  for (const skin::Button& b : buttons) {
    QImage strip;
    if (b.digits) {
      strip = kit::DigitStrip(b.place.width, b.place.height);
    } else if (b.indicator) {
      QStringList captions = QString(b.caption).split('|');
      while (captions.size() < b.frames) captions << QString();
      strip = CaptionStrip(b.place.width, b.place.height, captions.mid(0, b.frames));
    } else {
      kit::ButtonArt art;
      art.width = b.place.width;
      art.height = b.place.height;
      art.frames_per_set = skin::StripCells(b);
      art.caption = b.caption;
      strip = kit::ButtonStrip(art);
    }
    ok &= Write(dir / (std::string(b.picture) + ".bmp"), kit::ToBmp(strip));
  }
  if (!ok) std::fprintf(stderr, "vantra-cvtskin: cannot write into %s\n", argv[1]);
  return ok ? 0 : 1;
}
