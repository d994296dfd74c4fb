// The channel list beside the picture (class "TChListForm", caption "ChListForm"): a tall
// skinned list of the channel menu's entries in two tabs (digital and analog; T-DMB: TV and
// radio), custom-drawn rows, its own skinned scroll bar, and the skin's colours and outline.
// A double-click or Enter on a row hands the row's tag to the main window, which tunes it.
// What it decides is TChListModel's and the layout functions'; this draws and forwards.
#pragma once

#include <QImage>
#include <QWidget>
#include <functional>
#include <vector>

#include "controls/bm_button.h"
#include "controls/draw_scroll_bar.h"
#include "gui/form.h"
#include "shell/channel_list.h"
#include "win/module.h"

namespace vantra::shell {

class TChListForm;

// The rows, drawn by the form's colours; keys and clicks go back to the form.
class TChannelListBox : public QWidget {
 public:
  explicit TChannelListBox(TChListForm& form, QWidget* parent);
  int RowAt(int y) const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  TChListForm& form_;
};

class TChListForm : public gui::Form {
 public:
  explicit TChListForm(QWidget* owner = nullptr);

  // What the main window tells the list.
  struct Context {
    bool tdmb = false, fullScreen = false, autoShow = false, radioImageVisible = false;
    bool inputBlocked = false;
    int skinIndex = 0, countryCode = 0;
    Rect display;         // the display window's rectangle on the desktop
    int panelWidth = 0;   // the display's video panel width
  };
  Context Ctx;
  // The user pinned the list (it then stays when the cursor leaves it).
  bool Pinned = false;

  // The entries of the main window's channel menu; refilled by SetTab or the next show.
  void SetMenu(std::vector<TMenuItem> menu) { menu_ = std::move(menu); }
  // The channel table's service of an entry: on T-DMB its service type picks the tab.
  TChListModel::SubLookup Lookup;
  // Picks the tab for the channel, places the window and fills (first show) or re-selects.
  void FormShow(int32_t code, int32_t program);
  // Refills when the tab changes, else selects the channel's row (nothing for code 0 then).
  void ShowChannel(bool digitalTab, int32_t code, int32_t program);
  void SetTab(bool digitalTab, int32_t code, int32_t program);
  void FillList(int32_t code, int32_t program);
  void SelectIndex(int row);
  // Tunes the selected row (nothing for none or the header row).
  void ChooseSelected();
  void PlaceWindow();
  // The skin pictures from the skin library (natural orientation), then layout and paint.
  void ReloadSkin(HMODULE skinLib);
  void LoadTabButtonImages(HMODULE skinLib);

  // The tag to tune (the main window clears its list-follow flag).
  std::function<void(int32_t tag)> OnChoose;
  // The exit button: hidden, and un-pinned when it was pinned.
  std::function<void()> OnExit;
  // Keys the list does not use itself go to the main window (character keys too).
  std::function<void(WORD key)> OnMainKey;
  std::function<void(QChar c)> OnMainKeyPress;
  std::function<void()> OnLocalInput;

  const TChListModel& Model() const { return model_; }
  bool DigitalTab() const { return digitalTab_; }
  const ChListLayout& Layout() const { return layout_; }
  const ChListSkinColours& Colours() const { return colours_; }
  TChannelListBox* ListBox() const { return list_; }
  controls::TDrawScrollBar* ScrollBar() const { return scroll_; }
  controls::TBmButton* DigitalButton() const { return digital_; }
  controls::TBmButton* AnalogButton() const { return analog_; }
  controls::TBmButton* ExitButton() const { return exit_; }
  bool Mirrored() const { return !natural_; }
  // The row's rectangle in the list box (for a double-click from outside).
  QRect RowRect(int row) const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void wheelEvent(QWheelEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  friend class TChannelListBox;
  void ArrangeControls();
  void MirrorBackground();
  void SetWindowShape();
  void SetupScrollBar();
  void ListScrollChange();
  void ListKey(QKeyEvent* e);

  std::vector<TMenuItem> menu_;
  TChListModel model_;
  ChListLayout layout_;
  ChListSkinColours colours_ = ChListColours(0);
  QImage top_, body_, bottom_, title_;
  bool firstShow_ = true, natural_ = true, digitalTab_ = true;
  QWidget* box_;
  TChannelListBox* list_;
  controls::TDrawScrollBar* scroll_;
  controls::TBmButton *digital_, *analog_, *exit_;
};

}  // namespace vantra::shell
