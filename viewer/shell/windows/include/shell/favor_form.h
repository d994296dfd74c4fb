// The favourites editor window (class "TFavorChForm", caption "Favorite Channels"): every
// tuned channel on the left, the favourites on the right, and skinned buttons to insert,
// insert all, delete, delete all, move up, move down, OK and Cancel. The rows and operations
// are TFavouritesEditor's; the window shows them and writes the table when it closes.
#pragma once

#include <QTreeWidget>
#include <functional>
#include <memory>

#include "controls/bm_button.h"
#include "gui/form.h"
#include "shell/favourites_editor.h"
#include "win/module.h"

namespace vantra::shell {

class TFavorChForm : public gui::Form {
 public:
  TFavorChForm(TFavourites& table, const TChManager& main, TFavouritesEditor::Context ctx, QWidget* owner = nullptr);

  // The background and buttons from the language image pack; missing pictures keep the plain
  // look.
  void LoadSkin(HMODULE imageLib);
  // Shows the editor: the backup is taken and both lists filled.
  void ShowEditor();

  // After OK: the main window rebuilds its favourites menus.
  std::function<void()> OnRefreshMenus;

  QTreeWidget* TotalList() const { return total_; }
  QTreeWidget* FavouriteList() const { return favourites_; }
  controls::TBmButton* Button(const char* name) const;
  TFavouritesEditor& Editor() { return editor_; }
  // OK or Cancel, as the buttons do.
  void OkClick();
  void CancelClick();
  enum class Result { None, Ok, Cancel };
  Result LastResult() const { return result_; }

 protected:
  void closeEvent(QCloseEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void Refill(QTreeWidget* list, const std::vector<TFavouriteRow>& rows, int current);
  void Arrange();
  void InsertSelected();
  void DeleteSelected();

  TFavourites& table_;
  TFavouritesEditor editor_;
  QTreeWidget *total_, *favourites_;
  std::vector<controls::TBmButton*> buttons_;
  QImage background_;
  Result result_ = Result::None;
  bool dragging_ = false;
  QPoint dragOffset_;
};

}  // namespace vantra::shell
