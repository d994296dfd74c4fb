// The controller's widgets inside the main window: the transport and status buttons, the
// time-shift bar and the three LED time displays, the record dialog and the master menu. They
// draw what the controller logic (`TControls`) holds and hand it their clicks, drags, keys and
// wheel turns; the logic decides. Their pictures, places and frame counts come from the skin
// library in use (shell/skin.h); without one they are plain strips in rows.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QRegion>
#include <QWidget>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controls/bm_button.h"
#include "controls/progress.h"
#include "controls/time_shift_bar.h"
#include "shell/control_device.h"
#include "shell/controls.h"
#include "shell/pvr.h"
#include "shell/skin.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace vantra::shell {

// The manual recording's dialog: file name, minutes and whether to watch while recording.
class TRecQueryForm : public QDialog {
 public:
  explicit TRecQueryForm(const RecordDialogRequest& r, QWidget* parent = nullptr);
  RecordDialogResult Result() const;
  QLineEdit* FileNameEdit;
  QComboBox* RecMinCombo;
  QCheckBox* PreviewCheck;
  static constexpr int kMinutes[] = {1, 2, 3, 5, 10, 20, 30, 45, 60, 90, 120, 150, 180, 240, 300, 600};
};

class TControllerPanel : public QWidget, public IControlsHost {
 public:
  TControllerPanel(TPvr& pvr, QWidget* parent = nullptr);
  ~TControllerPanel() override;

  TControls& Controls() { return controls_; }
  controls::TBmButton* Button(Btn b) { return buttons_[static_cast<size_t>(b)]; }
  controls::TTimeShiftBar* TimeShiftBar() { return bar_; }
  controls::TProgressTime* StreamPosLED() { return posLed_; }
  controls::TProgressTime* StreamLengthLED() { return lengthLed_; }
  QWidget* StreamMinusLED() { return minusLed_; }

  // A key with the shift state as the form saw it (virtual-key code); true when handled.
  bool KeyDown(int virtualKey, Qt::KeyboardModifiers shift);
  // The remote's transport codes, and those that act as Ctrl+key (the key table, whatever has
  // the focus); false for codes that are not the controller's.
  bool RemoteKey(int code);
  // The master menu, its items shown, enabled and checked by the rules over `facts`.
  QMenu* MasterMenu(const MenuFacts& facts);
  // A submenu of the master menu last built (its item's name: "ItemSleepMode" ..); null when
  // there is none.
  QMenu* MasterSubmenuOf(std::string_view name) const;
  // A master-menu item chosen, by its form name.
  std::function<void(const std::string& item)> OnMenuItem;
  // The answer a test gives the record dialog instead of a person (unset: the dialog runs).
  std::function<std::optional<RecordDialogResult>(const RecordDialogRequest&)> DialogAnswer;
  std::function<bool(KeyAction)> OtherKey;
  // Replaces the self-closing box (tests record the texts instead of waiting for it).
  std::function<void(const std::string& text, const std::string& caption, int seconds)> InfoBox;
  bool AdvancedOsd = false;
  std::string LastOsd, LastBox;

  // The run harness's bar drag: the slider moved to `seconds` and let go, as a user's drag
  // does; false when the bar is not shown.
  bool BarDrag(int32_t seconds);
  int32_t StreamPosition() { return dev_.StreamPosition(); }

  // Brings the widgets in line with the logic's state.
  void Sync();
  // The controls held disabled while a multiview shows (by control name): each keeps its
  // state from before and gets it back when no longer held; Sync leaves them disabled.
  void HoldDisabled(const std::vector<std::string>& controls);
  // ---- Skins ----
  // Any skinned button by its control name ("EpgButton", "PipButton"...); null for others.
  controls::TBmButton* Skinned(std::string_view control) const;
  // Switches to skin `index` (0..3): false, with the previous skin and its pictures kept, when
  // the index is out of range or its library cannot be loaded.
  bool ChangeSkin(int index);
  int SkinIndex() const { return skinIndex_; }
  HMODULE SkinLibrary() const { return skinLib_; }
  // Applies the skin library's pictures, rectangles and frame counts to every control.
  void LoadSkinImages();
  void LoadPipSkin();
  void ApplyLanguageTexts();
  // The background, height and outline for motion state 1 (short) or 0 (extended).
  void SetWindowShape(int motion);
  int ShapeMode() const { return shapeMode_; }
  // The channel display: the select button's frame for the source and channel kind, with the
  // number's digits from the skin's digit strip drawn into that frame (a fresh strip first,
  // so earlier digits go).
  void ShowChannelNumber(int32_t number, bool typed, const ChannelDisplayInput& in);
  // The programme display: the name cut to the label's skin width, and the two-digit
  // indicator (tens and units frames), shown or hidden.
  void ShowProgramName(const std::string& name);
  void ShowSubChannelNumber(int value, bool visible);
  // The bit-rate display: the skin's background with the value's digits from its digit strip
  // (ten rows, one per digit); drawn again from the new skin after a skin change.
  void ShowBitrate(int32_t value);
  QLabel* BitrateImage() const { return bitrateImage_; }
  // The motion button: flips the state and applies it.
  void SetMotionState(int motion);
  // The controller's outline in its own coordinates (the main window takes it as its mask).
  const QRegion& Outline() const { return outline_; }
  QWidget* PipStrip() const { return pipStrip_; }
  QLabel* ProgramNameLabel() const { return programLabel_; }
  // Told after a skin change or a new shape (the main window resizes, masks and reloads the
  // channel list's pictures).
  std::function<void()> OnShapeChanged;
  // The buttons the main window acts on itself: "MinimizeButton", "PowerButton" and the PIP
  // strip's buttons.
  std::function<void(std::string_view control)> OnWindowButton;

  // IControlsHost
  void ShowStatusOsd(const std::string& t) override {
    LastOsd = t;
    if (OnStatusOsd) OnStatusOsd(t);
  }
  // Where the short status texts (rates, volume) are shown: the video window's OSD.
  std::function<void(const std::string&)> OnStatusOsd;
  void ShowInfoBox(const std::string& text, const std::string& caption, int seconds) override;
  std::optional<RecordDialogResult> RecordDialog(const RecordDialogRequest& r) override;
  void Changed() override { Sync(); }
  void AddRecordedRow(const CurrentRecording& r) override {
    if (OnRecorded) OnRecorded(r);
  }
  std::function<void(const CurrentRecording&)> OnRecorded;
  bool RunKeyAction(KeyAction a) override { return OtherKey && OtherKey(a); }
  void RefreshFileIndicators() override {
    if (OnFileIndicators) OnFileIndicators();
  }
  std::function<void()> OnFileIndicators;
  void ShowVolume(const std::string& text, int) override {
    if (text.empty()) return;
    LastOsd = text;
    if (OnStatusOsd) OnStatusOsd(text);
  }

 protected:
  void wheelEvent(QWheelEvent* e) override;

 private:
  std::map<std::string, bool, std::less<>> held_;  // held control -> enabled before
  TPvrControlDevice dev_;
  TControls controls_;
  std::array<controls::TBmButton*, kButtonCount> buttons_{};
  std::array<controls::TBmButton*, skin::kButtonCount> skinned_{};
  std::array<controls::TBmButton*, std::size(skin::kPipButtons)> pipButtons_{};
  QLabel *background_, *programLabel_, *signalImage_, *bitrateImage_, *pipBackground_;
  std::optional<int32_t> bitrate_;  // the value the bit-rate display shows
  controls::TBmButton* signalButton_;
  QWidget* pipStrip_;
  HMODULE skinLib_ = nullptr;
  int skinIndex_ = 0, shapeMode_ = 1;
  QRegion outline_;
  void SkinnedClick(size_t index);
  controls::TTimeShiftBar* bar_;
  controls::TProgressTime *posLed_, *lengthLed_;
  QLabel* minusLed_;
  std::string cutImage_;  // the cut button's picture loaded
  std::unique_ptr<QMenu> menu_;
};

}  // namespace vantra::shell
