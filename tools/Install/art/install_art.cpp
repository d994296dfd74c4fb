// Paints the front end's pictures and makes its click sounds for this project: the menu
// picture and its highlighted twin in English and Korean (600 x 400, the four entries drawn
// where the menu takes them) and two short 16-bit mono sounds.
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "install/menu.h"

namespace {

// Label text flows from two constant tables through Paint into four bitmaps, while WriteWave
// computes the sounds sample by sample; main drives both. Labels pair by index with the entries
// array in Paint, so the two orders must change together.
struct Texts {
  const char* title;
  const char* entries[4];
};
const Texts kEnglish{"VantraHDTV", {"Setup", "Uninstall Driver", "Explore", "Exit"}};
const Texts kKorean{"VantraHDTV", {"설치", "드라이버 제거", "탐색", "끝내기"}};

QImage Paint(const Texts& t, bool highlighted) {
  QImage image(600, 400, QImage::Format_RGB32);
  QPainter p(&image);
  QLinearGradient sky(0, 0, 0, 400);
  sky.setColorAt(0, QColor(12, 28, 72));
  sky.setColorAt(1, QColor(4, 8, 24));
  p.fillRect(image.rect(), sky);
  p.setPen(QColor(90, 140, 230));
  QFont title("DejaVu Sans", 30, QFont::Bold);
  p.setFont(title);
  p.drawText(QRect(240, 300, 340, 80), Qt::AlignRight | Qt::AlignVCenter, t.title);
  const install::Entry entries[] = {install::Entry::Setup, install::Entry::Uninstall, install::Entry::Explore,
                                    install::Entry::Exit};
  // The first byte of the first label picks the font for the whole menu: "설" starts with 0xEC in
  // UTF-8, so the 0x80 bit is set, while "S" is 0x53 and leaves it clear.
  QFont menu(t.entries[0][0] & 0x80 ? "NanumGothic" : "DejaVu Sans", 13, QFont::Bold);
  p.setFont(menu);
  for (int i = 0; i < 4; ++i) {
    // Taking the boxes from HotRect keeps the drawn labels on the menu's own rectangles, and the
    // plain and highlighted pictures line up exactly.
    const install::Rect r = install::HotRect(entries[i]);
    const QRect box(r.left, r.top, r.right - r.left, r.bottom - r.top);
    if (highlighted) p.fillRect(box, QColor(250, 196, 40));
    p.setPen(highlighted ? QColor(20, 20, 40) : QColor(230, 236, 250));
    p.drawText(box.adjusted(8, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8(t.entries[i]));
  }
  return image;
}

void WriteWave(const std::string& file, double hz, int ms) {
  constexpr uint32_t kRate = 22050;
  // 80 ms gives 22050 * 80 / 1000 = 1764 samples.
  const uint32_t n = kRate * uint32_t(ms) / 1000;
  std::vector<int16_t> s(n);
  for (uint32_t i = 0; i < n; ++i) {
    // The linear fade ends near zero, which avoids an abrupt cut; the 9000 peak fits in int16_t.
    const double fade = 1.0 - double(i) / n;
    s[i] = int16_t(9000 * fade * std::sin(2 * M_PI * hz * i / kRate));
  }
  // Bytes go out lowest first, as WAV requires, whatever the host's byte order.
  auto le32 = [](std::ofstream& o, uint32_t v) { o.put(char(v)).put(char(v >> 8)).put(char(v >> 16)).put(char(v >> 24)); };
  auto le16 = [](std::ofstream& o, uint16_t v) { o.put(char(v)).put(char(v >> 8)); };
  std::ofstream o(file, std::ios::binary);
  o.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 1764 samples give 36 + 3528 = 3564.
  le32(o, 36 + 2 * n);
  o.write("WAVEfmt ", 8);
  le32(o, 16);
  le16(o, 1);
  le16(o, 1);
  le32(o, kRate);
  le32(o, kRate * 2);
  le16(o, 2);
  le16(o, 16);
  o.write("data", 4);
  le32(o, 2 * n);
  for (int16_t v : s) le16(o, uint16_t(v));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vantra-install-art FOLDER\n");
    return 2;
  }
  // Must precede the QGuiApplication constructor, which loads the platform plugin; offscreen needs
  // no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QString root = QString::fromLocal8Bit(argv[1]);
  for (const char* sub : {"English", "Korean", "Sound"}) QDir().mkpath(root + "/" + sub);
  // The && chain stops at the first failed save, and the exit code becomes 1.
  bool ok = Paint(kEnglish, false).save(root + "/English/VlBack_Eng.bmp") &&
            Paint(kEnglish, true).save(root + "/English/VlFore_Eng.bmp") &&
            Paint(kKorean, false).save(root + "/Korean/VlBack_Kor.bmp") &&
            Paint(kKorean, true).save(root + "/Korean/VlFore_Kor.bmp");
  WriteWave((root + "/Sound/DOWN.WAV").toStdString(), 880, 80);
  WriteWave((root + "/Sound/NoDOWN.WAV").toStdString(), 220, 140);
  return ok ? 0 : 1;
}
