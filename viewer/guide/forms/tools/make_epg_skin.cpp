// Writes the guide window's skin pictures into a pack folder (bitmap/ and jpeg/), which the
// build turns into the "EpgSkin" pack.
#include <QGuiApplication>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "controls/strip_kit.h"
#include "forms/guide_skin.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_epg_skin FOLDER\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);  // fonts for the captions
  namespace fs = std::filesystem;
  const fs::path out(argv[1]);
  fs::create_directories(out / "bitmap");
  fs::create_directories(out / "jpeg");
  for (const auto& pic : vantra::guide::skin::Pictures()) {
    const QImage img = vantra::guide::skin::Art(pic.name);
    const QByteArray bytes = pic.jpeg ? controls::strip_kit::ToJpeg(img) : controls::strip_kit::ToBmp(img);
    const fs::path file = out / (pic.jpeg ? "jpeg" : "bitmap") / (pic.name + (pic.jpeg ? ".jpg" : ".bmp"));
    std::ofstream(file, std::ios::binary).write(bytes.constData(), bytes.size());
  }
  std::ofstream(out / "version.txt") << "1.0.0.0\n";
  return 0;
}
