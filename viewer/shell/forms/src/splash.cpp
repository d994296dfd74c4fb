/*
 * Builds the splash window and the About box, with the helpers both draw on for pictures, fonts
 * and edition. The splash is completed in its constructor, while the About box sets only its
 * layout there and loads pictures and texts when it is shown. Pictures come from the image
 * library, and a plain white one takes the place of any that can't be had, so the windows still
 * open.
 */
#include "shell/splash.h"

#include <QFont>
#include <QPixmap>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "controls/picture.h"
#include "registry/reg_key.h"
#include "shell/startup.h"
#include "shell/strings.h"
#include "win/files.h"
#include "win/module.h"

namespace vantra::shell {

namespace {

QImage Plain(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(Qt::white);
  return img;
}

QFont LabelFont(bool bold) {
  QFont f(QString::fromStdString(Text(str::kFontName)));
  f.setPointSize(9);
  f.setBold(bold);
  return f;
}

}  // namespace

QImage ImagePackPicture(const std::string& name, int w, int h) {
  HMODULE lib = LoadLibrary(Text(str::kImageLibrary).c_str());
  if (!lib) return Plain(w, h);
  QImage img;
  try {
    img = controls::DecodePicture(controls::ResourceBytes(lib, name, RT_JPEG), name);
  } catch (const controls::PictureError&) {
    img = Plain(w, h);
  }
  // The library is released only after decoding, and the failed decode caught above passes through
  // here as well.
  FreeLibrary(lib);
  return img;
}

bool IsVantraTV2() {
  vantra::registry::RegKey key(HKEY_CURRENT_USER);
  if (!key.OpenKeyReadOnly("Software\\Velmo\\OskaHDTV\\Data")) return false;
  // A missing value reads as 0, and a missing key has already given false; only exactly 1 selects
  // the other edition.
  return key.ReadDword("VantraTV2", 0) == 1;
}

// Returns an empty string as soon as any step fails, so a caller can show the result without a
// check of its own.
std::string ProgramVersionText() {
  char path[4096] = {};
  if (!GetModuleFileName(nullptr, path, sizeof path)) return {};
  // The program's own pack carries its version record.
  const std::string pack = std::filesystem::path(path).replace_extension(".pack").string();
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSize(pack.c_str(), &handle);
  if (size == 0) return {};
  std::vector<uint8_t> block(size);
  if (!GetFileVersionInfo(pack.c_str(), 0, size, block.data())) return {};
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  // The info pointer leads into the block's memory, so the text has to be formatted before the
  // block goes out of scope.
  if (!VerQueryValue(block.data(), "\\", reinterpret_cast<void**>(&info), &len) || !info) return {};
  return FormatVersionText(info->dwFileVersionMS, info->dwFileVersionLS);
}

TSplashForm::TSplashForm(QWidget* owner) : gui::Form("TSplashForm", "SplashForm", owner) {
  SetBorderless(true);
  setStyleSheet("background: white;");
  resize(412, 157);
  Image1 = new QLabel(this);
  Image1->setCursor(Qt::WaitCursor);
  ProgressLabel = new QLabel(this);
  VersionLabel = new QLabel(this);
  ConnectionLabel = new QLabel(this);
  for (QLabel* l : {ProgressLabel, VersionLabel, ConnectionLabel}) l->setAttribute(Qt::WA_TranslucentBackground);
  VersionLabel->setFont(LabelFont(true));
  VersionLabel->setStyleSheet("color: gray; background: transparent;");

  versionText_ = ProgramVersionText();
  const auto file = win::program_folder() / "splash.jpg";
  QImage picture;
  // A splash.jpg in the program folder takes precedence over the built-in picture.
  if (std::filesystem::is_regular_file(file)) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    try {
      picture = controls::DecodePicture(bytes, "splash.jpg");
      // Set only after decoding succeeds: a damaged file throws first, leaves the flag unset and
      // so falls through to the built-in picture.
      fromFile_ = true;
    } catch (const controls::PictureError&) {
    }
  }
  // The version is written only over the built-in picture; with a picture from the file the label
  // stays empty.
  if (!fromFile_) {
    VersionLabel->move(15, 10);
    VersionLabel->setText(QString::fromStdString(versionText_));
    VersionLabel->adjustSize();
    picture = ImagePackPicture(IsVantraTV2() ? "tv2_splash_background" : "splash_background", 412, 157);
  }
  Image1->setPixmap(QPixmap::fromImage(picture));
  Image1->setGeometry(0, 0, picture.width(), picture.height());
  Image1->lower();
  // The window takes the size of the picture actually loaded, so a file of 600 by 300 replaces the
  // initial 412 by 157.
  resize(picture.width(), picture.height());
}

TAboutForm::TAboutForm(bool vantraTv2, std::string versionText, QWidget* owner)
    : gui::Form("TAboutForm", "About", owner), tv2_(vantraTv2), versionText_(std::move(versionText)) {
  resize(434, 284);
  AboutMainImage = new QLabel(this);
  AboutMainImage->setGeometry(8, 8, 417, 231);
  AboutSubImage = new QLabel(this);
  AboutSubImage->setGeometry(16, 246, 32, 32);
  ProductLabel = new QLabel(this);
  ProductLabel->move(60, 244);
  VersionLabel = new QLabel(this);
  VersionLabel->move(160, 244);
  NullLabel = new QLabel("--", this);
  NullLabel->move(140, 244);
  CopyRightLabel = new QLabel(this);
  CopyRightLabel->move(60, 262);
  OKButton = new QPushButton(this);
  OKButton->setGeometry(352, 250, 72, 26);
  QObject::connect(OKButton, &QPushButton::clicked, [this] { SetModalResult(1); });
  // Texts and pictures wait for the show event; until then the labels have a position but no
  // content.
  OnShow = [this] { FormShow(); };
}

void TAboutForm::FormShow() {
  AboutMainImage->setPixmap(
      QPixmap::fromImage(ImagePackPicture(tv2_ ? "about_tv2_background" : "about_background", 417, 231)));
  AboutSubImage->setPixmap(QPixmap::fromImage(ImagePackPicture("about_btn_hdtv", 32, 32)));
  // The list type is spelled out because labels and a button share no type the loop could deduce.
  for (QWidget* w : std::initializer_list<QWidget*>{ProductLabel, VersionLabel, CopyRightLabel, OKButton})
    w->setFont(LabelFont(false));
  setWindowTitle(QString::fromStdString(Text(tv2_ ? str::kAboutCaptionTv2 : str::kAboutCaption)));
  ProductLabel->setText(QString::fromStdString(Text(tv2_ ? str::kProductNameTv2 : str::kProductName)));
  VersionLabel->setText(QString::fromStdString(versionText_));
  CopyRightLabel->setText(QString::fromStdString(Text(str::kCopyright)));
  OKButton->setText(QString::fromStdString(Text(str::kOk)));
  // Sizes are fitted last, since they depend on both the font and the text set above; the button
  // keeps its fixed rectangle.
  for (QLabel* l : {ProductLabel, VersionLabel, CopyRightLabel}) l->adjustSize();
}

}  // namespace vantra::shell
