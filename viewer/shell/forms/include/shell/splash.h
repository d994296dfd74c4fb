// The start-up splash window and the about window. Their pictures come from the language
// image pack ("ImageEng.Dll" by the string table) or, for the splash, from "splash.jpg" beside
// the program; a missing pack or picture gives a plain picture of the same size instead of
// ending the program.
#pragma once

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <string>

#include "gui/form.h"

namespace vantra::shell {

// A picture of the language image pack (type 24); a plain one of w x h when it is missing.
QImage ImagePackPicture(const std::string& name, int w, int h);
// The registry flag "VantraTV2" (HKCU Data; 0 when missing).
bool IsVantraTV2();

class TSplashForm : public gui::Form {
 public:
  explicit TSplashForm(QWidget* owner = nullptr);
  const std::string& VersionText() const { return versionText_; }
  // Whether the picture is the "splash.jpg" beside the program (the version label then
  // stays where and as it was).
  bool FromSplashFile() const { return fromFile_; }
  QLabel* Image1;
  QLabel* ProgressLabel;
  QLabel* VersionLabel;
  QLabel* ConnectionLabel;

 private:
  std::string versionText_;
  bool fromFile_ = false;
};

class TAboutForm : public gui::Form {
 public:
  TAboutForm(bool vantraTv2, std::string versionText, QWidget* owner = nullptr);
  QLabel* AboutMainImage;
  QLabel* AboutSubImage;
  QLabel* ProductLabel;
  QLabel* VersionLabel;
  QLabel* NullLabel;
  QLabel* CopyRightLabel;
  QPushButton* OKButton;

 private:
  void FormShow();
  bool tv2_;
  std::string versionText_;
};

// The program's version text ("Ver. 1.00.00"), empty without a version record.
std::string ProgramVersionText();

}  // namespace vantra::shell
