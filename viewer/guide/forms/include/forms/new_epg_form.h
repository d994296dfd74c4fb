// The grid guide's window ("TNewEpgForm", "NewEpgForm"): draws the cells, row headers, time
// headers and labels that `TGridGuide` holds, passes keys and buttons to it, and polls the
// tuner once a second for a pending recording. Skin pictures come from the main window's
// skin library; a missing one draws a plain fallback.
#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <vector>

#include "controls/bm_button.h"
#include "gui/form.h"
#include "guide/grid.h"

namespace vantra::guide {

class TNewEpgForm : public gui::Form {
 public:
  TNewEpgForm(TGridGuide& grid, HMODULE skin, QWidget* owner = nullptr);
  ~TNewEpgForm() override;

  void ShowGrid();
  void CloseGuide();
  void HandleKey(int vk);
  void Sync();
  // The input source changed: every cell and row header goes, the labels are emptied and the
  // programme buttons hidden until the next showing builds the grid again.
  void ClearGuide();

  const std::vector<QLabel*>& CellLabels() const { return cells_; }
  // The tooltip of a cell the mouse is over (`mouse_x` from the cell's left), and its removal
  // when the mouse leaves; null while none is shown.
  void ShowTooltip(int index, int mouse_x);
  void HideTooltip();
  QPlainTextEdit* MemoTitle() const { return tooltip_; }
  QLabel* TitleLabel;
  QLabel* ChLabel;
  QLabel* DateLabel;
  QLabel* TimeLabel;
  controls::TBmButton* ReserveButton;
  controls::TBmButton* RecordButton;
  controls::TBmButton* ViewButton;
  controls::TBmButton* ManualRecButton;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  controls::TBmButton* MakeButton(const char* skin, int x, int y);
  void SkinButton(controls::TBmButton* b, const char* skin);

  TGridGuide& grid_;
  HMODULE skin_;
  QLabel* back_;
  QLabel* time_blocks_[4];
  QLabel* date_block_;
  std::vector<QLabel*> cells_, headers_;
  gui::FormTimer change_ch_timer_;
  QPlainTextEdit* tooltip_ = nullptr;
  int tooltip_index_ = -1;
  bool view_is_watch_ = false;
};

}  // namespace vantra::guide
