// The front end's two windows: `TInstallForm`, one picture with its four menu entries (the
// entry under the mouse highlighted from the second picture, a click sound, the entry's
// action), and `TForm1`, the uninstall dialog asking for the board family. The start folder
// stands for the disc: "Autorun" holds the pictures and sounds, "Setup" the installer and
// "Driver" the driver installer with its list file (each also found in the start folder
// itself, as in a build's program folder).
#pragma once

#include <QImage>
#include <QLabel>
#include <QRadioButton>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gui/form.h"
#include "install/menu.h"
#include "install/wave.h"

namespace install {

// What the windows do outside themselves (tests replace them).
struct Actions {
  std::function<void(const std::filesystem::path& sound)> play;
  // Starts a program; with `wait`, until it has ended (bounded). False when it did not run.
  std::function<bool(const std::filesystem::path& program, const std::vector<std::string>& args, bool wait)> run;
  std::function<void(const std::filesystem::path& folder)> explore;
  std::function<void(const std::string& text, const std::string& caption)> message;
};
// ALSA sounds, posix_spawn, the desktop's opener and message boxes.
Actions SystemActions();

// The programs of the start folder (empty when missing).
std::filesystem::path SetupProgram(const std::filesystem::path& start);
std::filesystem::path DrivinstProgram(const std::filesystem::path& start);
std::filesystem::path OutsideUninstaller(const std::filesystem::path& start, bool second_family);

class UninstallForm : public gui::Form {
 public:
  UninstallForm(std::filesystem::path start, Actions* actions, QWidget* owner = nullptr);
  QRadioButton* choice(int n) { return choices_[n]; }
  void RadioButtonClick(int n);

 private:
  std::filesystem::path start_;
  Actions* actions_;
  QRadioButton* choices_[3];
};

class InstallForm : public gui::Form {
 public:
  InstallForm(std::filesystem::path start, WORD language_id, Actions actions);
  const QImage& canvas() const { return canvas_; }
  UninstallForm* uninstall() { return uninstall_; }
  void SetupImageMouseMove(int x, int y);
  void SetupImageMouseDown(int x, int y);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  class Image;
  std::filesystem::path start_;
  Actions actions_;
  Menu menu_;
  QImage canvas_, background_, highlight_;
  Image* image_;
  UninstallForm* uninstall_;
};

}  // namespace install
