/*
 * Shows all channels and the favourites side by side and edits the favourites through the buttons
 * between them. A click turns widget rows into indexes for editor_, and after a change the
 * favourites list is rebuilt from editor_.FavouriteRows(). Rows are passed by index, so the
 * widgets must keep the editor's order. Closing the window writes table_ to storage, so whatever
 * is to be saved or taken back must be settled before close().
 */
#include "shell/favor_form.h"

#include <QCloseEvent>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "controls/picture.h"

namespace vantra::shell {

namespace {

// Used until LoadSkin finds a background, whose size the window then takes.
constexpr int kDesignWidth = 600, kDesignHeight = 380;
constexpr int kButtonWidth = 90, kButtonHeight = 25;

// Button object names, skin pictures and hints, in the order they stand.
struct ButtonSpec {
  const char *name, *picture, *hint;
};
// LoadSkin pairs buttons_[i] with kButtons[i], so the constructor has to create the buttons in
// this order. The names are also the keys for Button().
constexpr ButtonSpec kButtons[] = {
    {"InsertAllButton", "FAVOR_BTN_INS_ALL", "Insert All Channel"},
    {"InsertButton", "FAVOR_BTN_INSERT", "Insert Channel"},
    {"DeleteButton", "FAVOR_BTN_DELETE", "Delete Channel"},
    {"DeleteAllButton", "FAVOR_BTN_DEL_ALL", "Delete All Channel"},
    {"FavorListUpButton", "FAVOR_BTN_UP", ""},
    {"FavorListDownButton", "FAVOR_BTN_DOWN", ""},
    {"OkButton", "FAVOR_BTN_OK", ""},
    {"CancelButton", "FAVOR_BTN_CANCEL", ""},
};

// Builds one list of eight columns, of which 1 to 4 are visible. Both lists share the column order
// that Refill writes by number.
QTreeWidget* MakeList(QWidget* parent, const char* name, const char* logicalCaption) {
  auto* list = new QTreeWidget(parent);
  list->setObjectName(name);
  list->setColumnCount(8);
  list->setHeaderLabels({"INDEX", "CH", "SERVICE", "TYPE", "RF", logicalCaption, "RfCh", "ProgNum"});
  list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setRootIsDecorated(false);
  // Must stay off: a row's place in the widget is the index given to the editor, and sorting would
  // make it name another channel.
  list->setSortingEnabled(false);
  // The index and the numbers that find the channel again are hidden columns.
  for (int c : {0, 5, 6, 7}) list->setColumnHidden(c, true);
  list->setColumnWidth(2, 130);
  list->setColumnWidth(3, 70);
  QFont f("Arial");
  f.setPixelSize(11);
  list->setFont(f);
  return list;
}

}  // namespace

TFavorChForm::TFavorChForm(TFavourites& table, const TChManager& main, TFavouritesEditor::Context ctx, QWidget* owner)
    : gui::Form("TFavorChForm", "Favorite Channels", owner), table_(table), editor_(table, main, std::move(ctx)) {
  SetBorderless(true);
  resize(kDesignWidth, kDesignHeight);
  total_ = MakeList(this, "TotalChListView", "LigicalCh");
  favourites_ = MakeList(this, "FavorChListView", "LogicalCh");
  for (const ButtonSpec& button : kButtons) {
    auto* b = new controls::TBmButton(this);
    b->setObjectName(button.name);
    b->setToolTip(button.hint);
    b->resize(kButtonWidth, kButtonHeight);
    b->SetTotalFrames(2);
    buttons_.push_back(b);
  }
  Button("InsertAllButton")->OnClick = [this](QWidget*) {
    editor_.InsertAll();
    Refill(favourites_, editor_.FavouriteRows(), -1);
  };
  Button("InsertButton")->OnClick = [this](QWidget*) { InsertSelected(); };
  Button("DeleteButton")->OnClick = [this](QWidget*) { DeleteSelected(); };
  Button("DeleteAllButton")->OnClick = [this](QWidget*) {
    editor_.DeleteAll();
    Refill(favourites_, editor_.FavouriteRows(), -1);
  };
  Button("FavorListUpButton")->OnClick = [this](QWidget*) {
    const int i = favourites_->indexOfTopLevelItem(favourites_->currentItem());
    // The row is made current again at its new index, so repeated clicks keep moving the same
    // channel.
    if (editor_.MoveUp(i)) Refill(favourites_, editor_.FavouriteRows(), i - 1);
  };
  Button("FavorListDownButton")->OnClick = [this](QWidget*) {
    const int i = favourites_->indexOfTopLevelItem(favourites_->currentItem());
    if (editor_.MoveDown(i)) Refill(favourites_, editor_.FavouriteRows(), i + 1);
  };
  Button("OkButton")->OnClick = [this](QWidget*) { OkClick(); };
  Button("CancelButton")->OnClick = [this](QWidget*) { CancelClick(); };
  Arrange();
}

// Returns nullptr for an unknown name. The callers here use the result unchecked, so a name they
// pass must stand in kButtons.
controls::TBmButton* TFavorChForm::Button(const char* name) const {
  for (auto* b : buttons_)
    if (b->objectName() == name) return b;
  return nullptr;
}

void TFavorChForm::LoadSkin(HMODULE lib) {
  if (!lib) return;
  try {
    background_ = controls::DecodePicture(controls::ResourceBytes(lib, "FAVOR_BACKGROUND", RT_JPEG), "FAVOR_BACKGROUND");
  } catch (const controls::PictureError&) {
    // A null background makes paintEvent fill the window with a plain colour.
    background_ = QImage();
  }
  for (size_t i = 0; i < buttons_.size(); ++i) {
    // Each button has its own try, so one missing picture does not keep the others from loading.
    try {
      buttons_[i]->LoadDllJpeg(lib, kButtons[i].picture);
      buttons_[i]->SetTotalFrames(2);
    } catch (const controls::PictureError&) {
    }
  }
  // The window follows the background's size, so Arrange has to run after this.
  if (!background_.isNull()) resize(background_.size());
  Arrange();
}

// Two equal lists with the button column between them and gaps of 12. At 600 by 380 a list is (600
// - 90 - 48) / 2 = 231 wide and 380 - 40 - 25 - 24 = 291 high; the buttons start at x = 255 and
// the right list at 357.
void TFavorChForm::Arrange() {
  const int w = width(), h = height();
  const int listW = (w - kButtonWidth - 48) / 2, listH = h - 40 - kButtonHeight - 24;
  total_->setGeometry(12, 32, listW, listH);
  favourites_->setGeometry(w - 12 - listW, 32, listW, listH);
  const int mid = 12 + listW + 12;
  int y = 40;
  for (const char* name : {"InsertAllButton", "InsertButton", "DeleteButton", "DeleteAllButton", "FavorListUpButton",
                           "FavorListDownButton"}) {
    Button(name)->move(mid, y);
    y += kButtonHeight + 10;
  }
  Button("OkButton")->move(w / 2 - kButtonWidth - 6, h - kButtonHeight - 12);
  Button("CancelButton")->move(w / 2 + 6, h - kButtonHeight - 12);
}

// Rebuilds the list from scratch, which drops its selection. A current of -1, or one past the end,
// leaves no row chosen; otherwise that row is made current and scrolled into view.
void TFavorChForm::Refill(QTreeWidget* list, const std::vector<TFavouriteRow>& rows, int current) {
  list->clear();
  for (const auto& r : rows) {
    auto* item = new QTreeWidgetItem(list);
    item->setText(1, QString::fromStdString(r.channel));
    item->setText(2, QString::fromStdString(r.station));
    item->setText(3, QString::fromStdString(r.type));
    item->setText(4, QString::fromStdString(r.rf));
    item->setText(5, QString::number(r.major));
    item->setText(6, QString::number(r.code));
    item->setText(7, QString::number(r.program));
  }
  if (current >= 0 && current < list->topLevelItemCount()) {
    list->setCurrentItem(list->topLevelItem(current));
    list->scrollToItem(list->topLevelItem(current));
  }
}

void TFavorChForm::ShowEditor() {
  // The editor is prepared before its rows are read for the two lists.
  editor_.Show();
  result_ = Result::None;
  Refill(total_, editor_.TotalRows(), -1);
  Refill(favourites_, editor_.FavouriteRows(), -1);
  show();
}

void TFavorChForm::InsertSelected() {
  std::vector<int> rows;
  for (auto* item : total_->selectedItems()) rows.push_back(total_->indexOfTopLevelItem(item));
  // Sorted so that the channels go in from top to bottom, whatever order selectedItems returns
  // them in.
  std::sort(rows.begin(), rows.end());
  for (int r : rows) editor_.InsertRow(r);
  Refill(favourites_, editor_.FavouriteRows(), -1);
}

void TFavorChForm::DeleteSelected() {
  std::vector<int> rows;
  for (auto* item : favourites_->selectedItems()) rows.push_back(favourites_->indexOfTopLevelItem(item));
  // From the last to the first, so the earlier indexes stay right.
  std::sort(rows.rbegin(), rows.rend());
  // With rows 1 and 3 chosen, 3 goes first and 1 still names the same channel; the other way
  // round, 3 would by then name the old row 4.
  for (int r : rows) editor_.DeleteRow(r);
  Refill(favourites_, editor_.FavouriteRows(), -1);
}

// close() runs closeEvent before it returns, so the table is written by the time the menus are
// refreshed.
void TFavorChForm::OkClick() {
  result_ = Result::Ok;
  close();
  if (OnRefreshMenus) OnRefreshMenus();
}

void TFavorChForm::CancelClick() {
  result_ = Result::Cancel;
  // Has to come before close(), because closeEvent writes the table as it then stands.
  editor_.Cancel();
  close();
}

// Whatever closed the window, the table is written back.
void TFavorChForm::closeEvent(QCloseEvent* e) {
  table_.Write();
  gui::Form::closeEvent(e);
}

void TFavorChForm::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (!background_.isNull())
    p.drawImage(0, 0, background_);
  else
    p.fillRect(rect(), QColor(0x20, 0x28, 0x3C));
}

// The background drags the window.
void TFavorChForm::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  dragging_ = true;
  // Keeps the distance from the window's corner to the pointer. Each move subtracts it again, so
  // the window does not jump to the pointer when the drag begins.
  dragOffset_ = e->globalPosition().toPoint() - pos();
}
void TFavorChForm::mouseMoveEvent(QMouseEvent* e) {
  if (dragging_) move(e->globalPosition().toPoint() - dragOffset_);
}
void TFavorChForm::mouseReleaseEvent(QMouseEvent*) { dragging_ = false; }

}  // namespace vantra::shell
