// The on-screen remote (class "TVirtualRemokeyForm", caption "Customize") and the key
// configuration window (class "TKeyMapForm", caption "Key Configuration"). In test mode a
// received key pushes its button for a moment; in customise mode a received key or a click
// opens the key configuration for that key. What they decide is KeyConfigSession's.
#pragma once

#include <QButtonGroup>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QToolButton>
#include <array>
#include <functional>
#include <vector>

#include "gui/form.h"
#include "remote/customize.h"
#include "remote/profiles.h"

namespace vantra::remote {

class KeyMapForm : public gui::Form {
 public:
  KeyMapForm(ProfileStore& store, KeyConfigSession& session);
  ~KeyMapForm() override;

  // Opens the window for the key chosen (a fixed key only answers with a box).
  void EditKey(uint8_t code, int left);
  // The caption names the profile being customised.
  void SetProfileCaption(const std::string& title);

  QLineEdit* HotkeyField() const { return hotkey_; }
  QLineEdit* ProgramField() const { return program_; }
  QRadioButton* KeyboardChoice() const { return keyboard_; }
  QRadioButton* ProgramChoice() const { return run_; }
  QComboBox* ProfileCombo() const { return profiles_; }
  QPushButton* SaveButton() const { return save_; }
  QPushButton* CancelButton() const { return cancel_; }
  QPushButton* ClearButton() const { return clear_; }
  // A program chosen (as the browse dialog hands it).
  void ChooseProgram(const std::string& path);
  // Whether the capture hot keys are registered (from the window's first activation until it
  // closes), and how many of them the desktop let us have.
  bool HotKeysRegistered() const { return hotKeysRegistered_; }
  int HotKeysHeld() const;

  std::function<void()> OnClosed;

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void RegisterCaptureHotKeys();
  void UnregisterCaptureHotKeys();
  void OnHotKey(LPARAM lparam);
  void KeyboardChosen();
  void ProgramChosen();
  void FillProfileChoices();

  ProfileStore& store_;
  KeyConfigSession& session_;
  QLineEdit *hotkey_, *program_;
  QRadioButton *keyboard_, *run_;
  QPushButton *browse_, *save_, *cancel_, *clear_;
  QComboBox* profiles_;
  bool hotKeysRegistered_ = false;
  std::array<bool, 18> hotKeyHeld_{};  // by row of the capture hot-key table
};

class VirtualRemokeyForm : public gui::Form {
 public:
  enum Mode { kClosed = 0, kTest = 1, kCustomise = 2 };
  VirtualRemokeyForm(ProfileStore& store, KeyConfigSession& session, KeyMapForm& keyMap);
  ~VirtualRemokeyForm() override;

  // Test (any profile) or customise (user profiles only; false otherwise), next to `main`.
  bool Open(Mode mode, QWidget* main);
  Mode CurrentMode() const { return mode_; }
  void LoadRemoteSkin(int model);
  // A received key: its button goes down for 100 ms; in customise mode the key is edited.
  void FlashKeyButton(uint8_t code);
  QToolButton* Button(int index) const { return buttons_[size_t(index)]; }
  QToolButton* PushedButton() const;
  QTimer& ButtonDelay() { return delay_; }

  std::function<void(bool open)> OnOpenChanged;

 protected:
  void closeEvent(QCloseEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void Edit(uint8_t code);

  ProfileStore& store_;
  KeyConfigSession& session_;
  KeyMapForm& keyMap_;
  Mode mode_ = kClosed;
  std::vector<QToolButton*> buttons_;
  QToolButton* temp_;
  QPushButton* exit_;
  QButtonGroup group_;
  QTimer delay_;
  QImage background_;
  bool dragging_ = false;
  QPoint grab_;
  int model_ = 0;
};

}  // namespace vantra::remote
