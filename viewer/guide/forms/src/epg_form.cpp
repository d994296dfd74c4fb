/*
 * Runs the guide window: a programme table painted into one picture, list pages in a tree view,
 * and the buttons around them. Buttons and the calendar lead to `ShowTableView`, `ShowListPage` or
 * `ShowFilePage`; the first files query rows into cells for `table_`, which keeps scroll position,
 * selection and pop-up, and `DrawTable` and `SyncPopup` copy that state to the screen.
 * `list_page_` (0 table, 1 genre, 3 own channels, 4 search, 5 recordings, 6 reservations) steers
 * sorting, searching, row details and button states. Handlers reset the watchdog's idle time, and
 * the watchdog ticks only while the window is shown. Pages 5 and 6 stay closed until
 * `SetRecordedStore` has been called.
 */
#include "forms/epg_form.h"

#include <QFontMetrics>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <QFileDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include "reserve/names.h"
#include "settings/channel_codes.h"
#include "win/messages.h"

namespace vantra::guide {

namespace {

// Windows colour numbers hold red in the lowest byte and blue in the third, the reverse of the
// usual RGB notation: 255 is pure red and 16711680 (0xFF0000) is pure blue.
QColor WinColor(int c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

// The list view's keys: Delete deletes; a moving key is announced before the list moves.
class ListKeyFilter : public QObject {
 public:
  ListKeyFilter(QObject* parent, std::function<void()> on_delete, std::function<void()> on_move)
      : QObject(parent), on_delete_(std::move(on_delete)), on_move_(std::move(on_move)) {}
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(e)->key();
      if (key == Qt::Key_Delete) {
        on_delete_();
        return true;
      }
      // Unlike Delete, a moving key is not consumed: it goes on to the base filter and so to the
      // list, which moves after the callback has run.
      if (key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_PageUp || key == Qt::Key_PageDown ||
          key == Qt::Key_Home || key == Qt::Key_End)
        on_move_();
    }
    return QObject::eventFilter(watched, e);
  }

 private:
  std::function<void()> on_delete_, on_move_;
};

// The buttons that carry the busy marks while rows are filed: the three list buttons and the
// twelve tool buttons.
constexpr std::array<const char*, 15> kMarkedButtons = {
    "EpgListButton",    "RecListButton",   "ReserveListButton", "SearchButton",     "ManualRecButton",
    "ScrollLeftButton", "ScrollRightButton", "ScrollUpButton",  "ScrollDownButton", "WholeListButton",
    "ChListButton",     "MyChListButton",  "GenreListButton",   "ConfirmButton",    "EducationListButton"};
constexpr const char* kTagProperty = "Tag";

// The table image's pointer: moves hover over the table, a left press clicks it.
class TablePointerFilter : public QObject {
 public:
  TablePointerFilter(QObject* parent, std::function<void(QPoint)> on_move, std::function<void(QPoint)> on_press)
      : QObject(parent), on_move_(std::move(on_move)), on_press_(std::move(on_press)) {}
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::MouseMove) {
      on_move_(static_cast<QMouseEvent*>(e)->position().toPoint());
    } else if (e->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
      on_press_(static_cast<QMouseEvent*>(e)->position().toPoint());
      // The press ends here. Passed on, it could reach the form, whose own press handler closes
      // the calendar and serves dragging the window.
      return true;
    }
    return QObject::eventFilter(watched, e);
  }

 private:
  std::function<void(QPoint)> on_move_, on_press_;
};

// A guide code names a picture file only when it is letters and digits.
bool PlainCode(const std::string& code) {
  // At most 63 characters pass. Dots and separators are refused, so a code joined to a folder path
  // cannot lead out of it: "A1B2" passes, "../x" does not. The `unsigned char` matters because
  // `isalnum` is undefined for negative values.
  return !code.empty() && code.size() < 64 &&
         std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

}  // namespace

// What the list pages' correction asks of the main window, answered through the guide's own
// interface and store.
// Marks the buttons busy for the life of a filing; a filing inside another marks nothing more.
class TEpgForm::BusyMarks {
 public:
  // `ShowTableView` and the `ShowTable` it calls each hold one of these: the depth goes 1, 2, 1,
  // 0, and the buttons change only on leaving 0 and on coming back to it. Being tied to scope, the
  // marks are also cleared on an early return.
  explicit BusyMarks(TEpgForm& form) : form_(form) {
    if (form_.busy_depth_++ == 0) form_.SetBusyMarks(true);
  }
  ~BusyMarks() {
    if (--form_.busy_depth_ == 0) form_.SetBusyMarks(false);
  }
  BusyMarks(const BusyMarks&) = delete;
  BusyMarks& operator=(const BusyMarks&) = delete;

 private:
  TEpgForm& form_;
};

class TEpgForm::ListHost final : public reserve::IListHost {
 public:
  ListHost(IGuideMainWindow& main, schedule::ReservationStore& store) : main_(main), store_(store) {}
  void TimedMessageBox(const std::string& text, const std::string& caption, int seconds) override {
    main_.TimedMessageBox(text, caption, seconds);
  }
  // The argument is ignored; the store is asked to find its latest reservation by itself.
  void GetNextReserved(const std::string&) override { store_.GetLatestReserved(); }
  void PostTrayListCommand(int command) override { main_.PostTrayListCommand(command); }
  void PostTrayReserveChanged() override { main_.PostTrayReserveChanged(); }
  std::string CleanProgramName(const std::string& title) override { return main_.CleanProgramName(title); }
  schedule::TDateTime Now() override { return main_.Now(); }

 private:
  IGuideMainWindow& main_;
  schedule::ReservationStore& store_;
};

TEpgForm::TEpgForm(IGuideMainWindow& main, schedule::GuideQueries& queries, TGuideTable& table,
                   WatchdogActions actions, QWidget* owner)
    : gui::Form(::kViewerEpgWindow.class_name, ::kViewerEpgWindow.caption, owner),
      main_(main),
      q_(queries),
      table_(table),
      watchdog_([this, actions]() mutable {
        // The watchdog's close action is wrapped so that the window closes itself first and then
        // runs the caller's action, if one was given. The lambda is `mutable` because it changes
        // its own copy of `actions`.
        auto close = actions.close_guide;
        actions.close_guide = [this, close] {
          CloseGuide();
          if (close) close();
        };
        return actions;
      }()) {
  // Borderless, above other windows, moved by dragging its background.
  SetBorderless(true);
  SetStayOnTop(true);
  SetDraggable(true);
  resize(768, 572);
  EpgBackImage = new QLabel(this);
  // The picture covers the whole form, so without this it would take the presses meant for
  // dragging the window.
  EpgBackImage->setAttribute(Qt::WA_TransparentForMouseEvents);
  EpgBackImage->setGeometry(0, 0, 768, 572);
  SetBackground(0);
  TitleImage = new QLabel(this);
  TitleImage->setGeometry(40, 80, 657, 350);
  TitleImage->setMouseTracking(true);
  TitleImage->installEventFilter(new TablePointerFilter(
      TitleImage, [this](QPoint p) { HoverTable(p.x(), p.y()); },
      [this](QPoint p) {
        // With the calendar open a press only closes it.
        if (Calendar->isVisible()) return Calendar->hide();
        ClickTable(p.x(), p.y());
      }));
  MainListView = new QTreeWidget(this);
  MainListView->setGeometry(40, 80, 657, 300);
  MainListView->setRootIsDecorated(false);
  MainListView->setSelectionMode(QAbstractItemView::ExtendedSelection);
  MainListView->installEventFilter(new ListKeyFilter(
      MainListView, [this] { DeleteButtonClick(); },
      [this] {
        // The key's own move follows at once; the mark lasts until the key is handled.
        key_move_ = true;
        QTimer::singleShot(0, this, [this] { key_move_ = false; });
      }));
  QObject::connect(MainListView->header(), &QHeaderView::sectionClicked, this, [this](int c) { SortByColumn(c); });
  MainListView->header()->setSectionsClickable(true);
  QObject::connect(MainListView, &QTreeWidget::itemDoubleClicked, this, [this] { OpenSelectedRow(); });
  // Both dialogs go through replaceable functions. `SaveAsButtonClick` treats an unset
  // `AskSaveAsName` like a cancelled dialog.
  RunModal = [](gui::Form& f) { return f.ShowModal(); };
  AskSaveAsName = [this](const std::string& old) {
    const QString name = QString::fromStdString(std::filesystem::path(old).filename().string());
    return QFileDialog::getSaveFileName(this, QString("Save As '%1'").arg(QString::fromStdString(old)), name,
                                        "Video files (*.tp,*.tpl,*.mpg,*.mpgl)")
        .toStdString();
  };
  MainListView->setStyleSheet("background: rgb(215,247,255); color: black;");
  SummaryMemo = new QPlainTextEdit(this);
  SummaryMemo->setReadOnly(true);
  SummaryMemo->setGeometry(40, 390, 655, 90);
  SummaryMemo->setStyleSheet("background: rgb(215,247,255); color: black;");
  SearchEdit = new QLineEdit(this);
  SearchEdit->setGeometry(40, 40, 200, 24);
  SearchEdit->setStyleSheet("background: white; color: black;");
  CellPopup = new QWidget(this);
  CellPopup->setStyleSheet("background: rgb(255,255,225); color: black;");
  CellPopup->resize(200, 60);
  ReserveCheckBox = new QCheckBox("Reserve", CellPopup);
  ReserveCheckBox->setGeometry(5, 5, 190, 24);
  WatchCheckBox = new QCheckBox("Scheduled Watch", CellPopup);
  WatchCheckBox->setGeometry(5, 31, 190, 24);
  CellPopup->hide();
  QObject::connect(ReserveCheckBox, &QCheckBox::clicked, this, [this] {
    watchdog_.ResetIdle();
    // A programme on air is watched: the guide makes way for the channel it tunes.
    const bool on_air = table_.popup().shown && table_.popup().reserve_caption == "OnAir";
    table_.ReserveCheckBoxClick();
    SyncPopup();
    DrawTable();
    if (on_air && !table_.popup().shown) hide();
  });
  QObject::connect(WatchCheckBox, &QCheckBox::clicked, this, [this] {
    watchdog_.ResetIdle();
    table_.WatchCheckBoxClick();
    SyncPopup();
    DrawTable();
  });
  // The search button works while a word is typed; Enter searches as the button does.
  QObject::connect(SearchEdit, &QLineEdit::textChanged, this,
                   [this](const QString& word) { Button("SearchButton")->SetEnabled(!word.isEmpty()); });
  QObject::connect(SearchEdit, &QLineEdit::returnPressed, this, [this] {
    // Enter obeys the button's state, so after a search from a guide page it does nothing until
    // the word is changed.
    if (Button("SearchButton")->isEnabled()) SearchPrograms();
  });
  // A row's detail follows the selection off the day list, and the keys everywhere.
  QObject::connect(MainListView, &QTreeWidget::currentItemChanged, this, [this] {
    watchdog_.ResetIdle();
    // When the list has no current item the index is -1, which `ShowRowDetail` ignores.
    if (list_page_ != 0 || key_move_) ShowRowDetail(MainListView->indexOfTopLevelItem(MainListView->currentItem()));
  });
  // The skinned buttons: list buttons at the top right, genre buttons and the tool row below
  // the detail memo, the scroll buttons beside the table.
  int genre_x = 40, tool_x = 40, list_x = 470;
  const auto genres = skin::GenreControls();
  for (const auto& b : skin::Buttons()) {
    auto* button = new controls::TBmButton(this);
    button->SetDirection(controls::TDirection::_Vertical);
    button->SetBitmap(skin_.Picture(b.name));
    button->SetColumns(b.columns);
    button->SetTotalFrames(b.frames);
    button->FitSize();
    button->setToolTip(b.caption);
    const std::string control = b.button;
    // Three picture columns single out the list buttons. The three running x positions advance by
    // each button's width plus a gap, so the order of `skin::Buttons()` sets the order on screen.
    if (b.columns == 3) {
      button->move(list_x, 8), list_x += b.width + 4;
    } else if (control == "SearchButton") {
      button->move(245, 40);
    } else if (control == "ScrollLeftButton" || control == "ScrollRightButton") {
      button->move(control == "ScrollLeftButton" ? 646 : 672, 40);
    } else if (control == "ScrollUpButton" || control == "ScrollDownButton") {
      button->move(704, control == "ScrollUpButton" ? 80 : 356);
    } else if (std::find(genres.begin(), genres.end(), control) != genres.end()) {
      button->move(genre_x, 486), genre_x += b.width + 2;
    } else {
      button->move(tool_x, 514), tool_x += b.width + 4;
    }
    // The constructor and `SetPageControls` use `Button(name)` without a null check, so the skin's
    // table has to contain each control they name.
    buttons_[control] = button;
  }
  for (const char* name : kMarkedButtons) Button(name)->setProperty(kTagProperty, 0);
  Button("EducationListButton")->OnClick = [this](QWidget*) { EducationListButtonClick(); };
  Button("EpgListButton")->OnClick = [this](QWidget*) { EpgListButtonClick(); };
  Button("WholeListButton")->OnClick = [this](QWidget*) { ShowTableView(false); };
  Button("ChListButton")->OnClick = [this](QWidget*) { ShowTableView(true); };
  Button("GenreListButton")->OnClick = [this](QWidget*) { ShowGenrePage(1); };
  // A genre button's place in `skin::GenreControls()` is the genre number given to the query, so
  // reordering that list changes what the buttons open.
  for (size_t g = 0; g < genres.size(); ++g)
    Button(genres[g])->OnClick = [this, g](QWidget*) { ShowGenrePage(static_cast<int>(g)); };
  Button("MyChListButton")->OnClick = [this](QWidget*) {
    std::vector<int> channels;
    for (const auto& st : stations_) channels.push_back(st.channel);
    ShowListPage(3, q_.MakeMyListQuery(main_.Now(), channels));
  };
  Button("ScrollLeftButton")->OnClick = [this](QWidget*) { ScrollStation(-1); };
  Button("ScrollRightButton")->OnClick = [this](QWidget*) { ScrollStation(1); };
  for (auto [name, delta] : {std::pair{"ScrollUpButton", -1}, std::pair{"ScrollDownButton", 1}})
    Button(name)->OnClick = [this, delta](QWidget*) { ScrollList(delta); };
  Button("RecListButton")->OnClick = [this](QWidget*) { RecListButtonClick(); };
  Button("ReserveListButton")->OnClick = [this](QWidget*) { ReserveListButtonClick(); };
  Button("DeleteButton")->OnClick = [this](QWidget*) { DeleteButtonClick(); };
  Button("PlaybackButton")->OnClick = [this](QWidget*) { PlaybackButtonClick(); };
  Button("SaveAsButton")->OnClick = [this](QWidget*) { SaveAsButtonClick(); };
  Button("ManualRecButton")->OnClick = [this](QWidget*) { ManualRecButtonClick(); };
  // The starting stations, replaced by a later `SetStations`. This already calls the main window
  // through `RegisterEpgChannels`: unless the device is analog-only, the entries past the fifth,
  // channels 21 and 25, are registered here.
  SetStations({{6, "SBS"}, {7, "KBS2"}, {9, "KBS1"}, {11, "MBC"}, {20, "EBS"}, {21, "EBS+1"}, {25, "OUN"}});
  VersionLabel = new QLabel(QString::fromStdString(main_.VersionText()), this);
  VersionLabel->setGeometry(600, 548, 160, 18);
  VersionLabel->setStyleSheet("color: white; background: transparent;");
  ShowInfoLabel = new QLabel(this);
  ShowInfoLabel->setGeometry(36, 66, 300, 18);
  ShowInfoLabel->setStyleSheet("color: rgb(30,2,104); background: transparent;");
  ShowInfoLabel->hide();
  // The station picture with the channel table's station name on it.
  ChBtnImage = new QLabel(this);
  ChBtnImage->setPixmap(QPixmap::fromImage(skin_.Picture(skin::kChannelButton)));
  ChBtnImage->move(36, 40);
  ChBtnImage->adjustSize();
  ChBtnImage->hide();
  Label1 = new QLabel(this);
  Label1->setGeometry(36, 40, 100, std::max(18, ChBtnImage->height()));
  Label1->setAlignment(Qt::AlignCenter);
  Label1->setStyleSheet("color: white; font-weight: bold; background: transparent;");
  Label1->hide();
  SideImage = new QLabel(this);
  SideImage->setGeometry(40, 390, 104, 80);
  SideImage->setStyleSheet("border: 2px solid white; background: white;");
  SideImage->hide();
  DateLabel = new QPushButton(this);
  DateLabel->setFlat(true);
  DateLabel->setToolTip("Change EPG date");
  DateLabel->setStyleSheet("QPushButton { color: white; font-weight: bold; } QPushButton:hover { color: rgb(101,255,52); }");
  DateLabel->setGeometry(330, 40, 100, 24);
  Calendar = new QCalendarWidget(this);
  Calendar->setGeometry(330, 66, 220, 160);
  Calendar->hide();
  QObject::connect(DateLabel, &QPushButton::clicked, this, [this] {
    watchdog_.ResetIdle();
    // The station table (with its station picture) and the file pages keep their dates.
    if (ChBtnImage->isVisibleTo(this)) return;
    if (Calendar->isVisible()) return Calendar->hide();
    if (remembered_column_ != 0) return;
    CellPopup->hide();
    if (shown_date_) {
      const auto c = schedule::DecodeDateTime(shown_date_);
      Calendar->setSelectedDate(QDate(c.year, c.month, c.day));
    }
    Calendar->show();
    Calendar->raise();
  });
  QObject::connect(Calendar, &QCalendarWidget::clicked, this, [this](const QDate& d) {
    Calendar->hide();
    // Picking the day already shown only closes the calendar. A day without rows leaves the shown
    // date and table as they are.
    if (auto day = schedule::EncodeDate(d.year(), d.month(), d.day()); day && *day != shown_date_)
      if (!ChangeGuideDate(true, *day)) ShowInfoLabel->clear();
  });
  Button("ConfirmButton")->OnClick = [this](QWidget*) { ConfirmButtonClick(); };
  Button("SearchButton")->OnClick = [this](QWidget*) { SearchPrograms(); };
  SetPageControls(0);
  watchdog_timer_.SetInterval(TGuideWatchdog::kIntervalMs);
  watchdog_timer_.OnTimer = [this] { watchdog_.Tick(main_.Now()); };
  OnShow = [this] {
    watchdog_.ResetIdle();
    // The main window's version text is set after the guide was made.
    VersionLabel->setText(QString::fromStdString(main_.VersionText()));
    // The watchdog starts afresh at each showing and its timer stops at each hiding, so time spent
    // hidden brings no ticks.
    watchdog_.Start(main_.Now());
    watchdog_timer_.SetEnabled(true);
  };
  OnHide = [this] {
    watchdog_timer_.SetEnabled(false);
    // The file page that was open is kept as 1 (recordings) or 2 (reservations), 0 for the rest.
    // `SearchPrograms` passes this value on, and the date button opens no calendar while it is not
    // 0.
    remembered_column_ = list_page_ == 5 ? 1 : list_page_ == 6 ? 2 : 0;
  };
}

TEpgForm::~TEpgForm() { watchdog_timer_.SetEnabled(false); }

// The first four characters of the label are dropped: "Ver 2.5" gives "2.5". A text of four
// characters or fewer gives an empty string.
std::string TEpgForm::GetGuideVersion() const {
  const std::string text = VersionLabel->text().toStdString();
  return text.size() > 4 ? text.substr(4) : std::string();
}

// Loads the rows of `query` into the list view. Kind 4 is a search: it keeps the typed word and
// the station picture, and leaves the page's buttons as they were apart from the scroll, search
// and guide buttons. The other kinds clear the word and set up the controls for their page.
void TEpgForm::ShowListPage(int kind, const schedule::GuideQuery& query) {
  watchdog_.ResetIdle();
  const BusyMarks busy(*this);
  if (kind != 4) {
    SearchEdit->clear();
    ChBtnImage->hide();
    Label1->hide();
  }
  CellPopup->hide();
  TitleImage->hide();
  SideImage->hide();
  SummaryMemo->setGeometry(40, 390, 655, 90);
  MainListView->show();
  // A search is laid out as the page it searched; it keeps the genre page and the search
  // page, and moves any other page to the search page.
  const int layout = kind == 4 ? list_page_ : kind;
  if (list_page_ != 1 && list_page_ != 4) list_page_ = kind;
  // A search from the table (page 0) gets the wide title column and becomes page 4; one from the
  // genre page keeps the genre column and stays page 1.
  const bool genre = layout == 1 || layout == 3;
  QStringList headers{QString::fromStdString(CenteredCaption("Program", genre ? 340 : 448))};
  if (genre) headers << QString::fromStdString(CenteredCaption("Genre", 108));
  headers << "CH" << "DATE" << "TIME";
  MainListView->setHeaderLabels(headers);
  // 340 for the title and 108 for the genre add up to the 448 that the title takes alone.
  MainListView->setColumnWidth(0, genre ? 340 : 448);
  // The rows are kept in query order, and each list row is filed with its index here.
  // `ShowRowDetail` uses that number to find the full programme after the list has been sorted.
  items_ = q_.Open(query);
  list_.Clear();
  const auto now = main_.Now();
  for (size_t i = 0; i < items_.size(); ++i) list_.AddGuideRow(static_cast<int64_t>(i), items_[i], now, list_page_);
  FillListView(genre);
  SummaryMemo->setPlainText(list_.rows().empty() ? "Program information not found" : "");
  if (kind != 4) SetPageControls(kind);
  SetListScrollButtons();
  // The search button waits for the word to change: disabled on the guide's pages, only its
  // look switched off on the file pages.
  if (layout == 0 || layout == 1 || layout == 3)
    Button("SearchButton")->SetEnabled(false);
  else
    Button("SearchButton")->SetShowEnabled(false);
  if (kind == 4) Button("EpgListButton")->SetEnabled(true);
}

// Rebuilds the view from `list_` in its present order. View row i must stay `list_` row i, because
// `ShowRowDetail` uses the view's index on `list_.rows()`; refill the view after any reordering.
void TEpgForm::FillListView(bool genre_column) {
  MainListView->clear();
  for (size_t i = 0; i < list_.rows().size(); ++i) {
    QStringList cols;
    const auto channel_name = [this](const std::string& code) { return GetChannelOfGCode(code, stations_, country_).name; };
    for (const auto& t : list_.RowTexts(i, genre_column, channel_name)) cols << QString::fromStdString(t);
    MainListView->addTopLevelItem(new QTreeWidgetItem(cols));
  }
}

void TEpgForm::ShowGuide() {
  if (!loaded_) {
    // The first call loads today's table and leaves the window hidden.
    loaded_ = true;
    SetShownDate(main_.Now());
    ShowTableView(false);
    return;
  }
  // A guide list left open over midnight goes back to today's table. The recorded and reservation
  // pages are left alone, as they do not depend on the shown date.
  if (MainListView->isVisibleTo(this) && list_page_ != 5 && list_page_ != 6 && shown_date_ != std::floor(main_.Now()))
    RefreshGuide();
  meant_visible_ = true;
  if (!isVisible()) show();
  raise();
  // A guide reaching below the main window moves up to the screen's top band, unless the
  // video fills the screen.
  if (!main_.GetIsFullScreen()) {
    const int bottom = main_.MainWindowBottom();
    // Only the height changes. A guide at y 400 and 572 high ends at 972; with the main window's
    // bottom at 900 it moves to y 30. A negative bottom means no move.
    if (bottom >= 0 && bottom < y() + height()) move(x(), 30);
  }
}

void TEpgForm::CloseGuide() {
  CellPopup->hide();
  Calendar->hide();
  table_.HideCellPopup();
  // The next showing starts from today's whole table when the guide holds today.
  const schedule::TDateTime today = std::floor(main_.Now());
  // The date returns to today only when today has rows; otherwise the old date stays.
  if (shown_date_ != today && !q_.Open(q_.MakeUnmarkedDayQuery(today)).empty()) SetShownDate(today);
  // A list or the station table is replaced by the whole table before the window hides.
  if (MainListView->isVisibleTo(this) || station_table_) ShowTableView(false);
  main_.SkipAlarmRestoreOnce();
  hide();
}

// Closing by this button also clears `meant_visible_`. `CloseGuide` alone, as the watchdog uses
// it, and the plain `hide()` calls leave it set.
void TEpgForm::ConfirmButtonClick() {
  CloseGuide();
  meant_visible_ = false;
}

// Goes to today and loads it. Passing `false` keeps the error box away when today has no rows; the
// empty table from `RefreshGuide` then stays.
void TEpgForm::EpgListButtonClick() {
  watchdog_.ResetIdle();
  RefreshGuide();
  ChangeGuideDate(false, main_.Now());
}

void TEpgForm::RefreshGuide() {
  SetShownDate(main_.Now());
  ShowTableView(false);
  SetPageControls(list_page_);
}

// Creates what pages 5 and 6 work with. Until then `pages_` is null, and the handlers for those
// pages return without doing anything.
void TEpgForm::SetRecordedStore(schedule::RecordedStore& recorded) {
  pages_ = std::make_unique<reserve::TEpgListPages>(table_.store(), recorded, MainListView, [this] { return main_.Now(); });
  list_host_ = std::make_unique<ListHost>(main_, table_.store());
}

void TEpgForm::ShowFilePage(int page) {
  watchdog_.ResetIdle();
  if (!pages_ || list_page_ == page) return;
  CellPopup->hide();
  Calendar->hide();
  table_.HideCellPopup();
  TitleImage->hide();
  ChBtnImage->hide();
  Label1->hide();
  SearchEdit->clear();
  MainListView->show();
  // Set before the rows are loaded: a change of current row during loading calls `ShowRowDetail`,
  // which picks its source by this number and would otherwise look in the guide list.
  list_page_ = page;
  // The recorded page keeps the recording's picture left of a narrower memo.
  SummaryMemo->setGeometry(page == 5 ? 145 : 40, 390, page == 5 ? 550 : 655, 90);
  const BusyMarks busy(*this);
  // An empty code selects the skin's picture, which stands until a row with its own picture is
  // chosen.
  if (page == 5)
    ShowSidePicture("");
  else
    SideImage->hide();
  if (page == 5)
    pages_->ShowRecordedPage();
  else
    pages_->ShowReservationPage();
  // This text stays only when the page is empty; otherwise the first row's detail replaces it at
  // once.
  SummaryMemo->setPlainText("Program information not found");
  if (MainListView->topLevelItemCount() > 0) ShowRowDetail(0);
  // Called after loading, because the file buttons are enabled according to the number of rows.
  SetPageControls(page);
  SetListScrollButtons();
}

void TEpgForm::RecListButtonClick() { ShowFilePage(5); }
void TEpgForm::ReserveListButtonClick() { ShowFilePage(6); }

void TEpgForm::DeleteButtonClick() {
  watchdog_.ResetIdle();
  if (!pages_ || (list_page_ != 5 && list_page_ != 6) || MainListView->selectedItems().empty()) return;
  // Recordings can be deleted only while the main window allows it; reservations have no such
  // condition.
  if (list_page_ == 5 && !delete_allowed_) return;
  const int page = list_page_;
  if (pages_->DeleteSelectedRows() > 0) {
    // The store looks up its latest reservation again before the tray is told of the change.
    if (page == 6) table_.store().GetLatestReserved();
    main_.PostTrayReserveChanged();
  }
  // Deleting may have emptied the list, so the file buttons are set again.
  SetPageControls(page);
}

void TEpgForm::PlaybackButtonClick() {
  watchdog_.ResetIdle();
  if (!pages_ || list_page_ != 5 || !playback_allowed_ || main_.IsRecording()) return;
  std::vector<std::string> files;
  // A recording without data is reported and skipped, and the rest still play: of three selected
  // with one empty, two are played. If none is left the guide stays open.
  for (const auto& r : pages_->SelectedRecordings()) {
    if (main_.RecordingHasData(r.RecordFName))
      files.push_back(r.RecordFName);
    else
      main_.TimedMessageBox("'" + r.RecordFName + "' is unable to playback.", kErrorCaption, 12);
  }
  if (files.empty()) return;
  // A plain hide, not `CloseGuide`, so the recorded page is still there at the next showing.
  hide();
  main_.PlayRecordings(files);
}

void TEpgForm::SaveAsButtonClick() {
  watchdog_.ResetIdle();
  if (!pages_ || list_page_ != 5 || main_.IsRecording()) return;
  const auto selected = pages_->SelectedRecordings();
  // Works on exactly one selected recording whose file exists.
  if (selected.size() != 1 || !reserve::RecordFileExists(selected[0].RecordFName)) return;
  const std::string chosen = AskSaveAsName ? AskSaveAsName(selected[0].RecordFName) : std::string();
  // The dialog may have been open for a long time, so the idle time starts again once it returns.
  watchdog_.ResetIdle();
  if (chosen.empty()) return;
  // The target is worked out first, since the message names that path and not the name as typed.
  // No target or a failed save ends here without a message.
  const auto target = reserve::SaveAsTarget(selected[0].RecordFName, chosen);
  if (!target || !pages_->SaveAs(chosen)) return;
  main_.ShowInfoMessageFor("Save As '" + target->string() + "' done.", kInfoCaption, 12);
}

void TEpgForm::ManualRecButtonClick() {
  watchdog_.ResetIdle();
  CellPopup->hide();
  table_.HideCellPopup();
  if (!main_.IsRecording()) main_.OpenReservedList(true);
}

void TEpgForm::OpenSelectedRow() {
  watchdog_.ResetIdle();
  if (!pages_ || MainListView->selectedItems().empty() || main_.IsRecording()) return;
  if (list_page_ == 6) CorrectReservation();
  if (list_page_ == 5) PlaybackButtonClick();
}

void TEpgForm::CorrectReservation() {
  reserve::TReserveItem item;
  if (!pages_->SelectedReservation(&item)) return;
  reserve::TViewerCorrectRecordForm dialog(this);
  const auto ids = main_.DeviceIds();
  const auto at = std::find(ids.begin(), ids.end(), item.DevId);
  // The index is given only when there is a choice of devices. With two ids and the reservation on
  // the second it is 1; with a single device or an unknown id it is -1.
  const int device_index = ids.size() > 1 && at != ids.end() ? static_cast<int>(at - ids.begin()) : -1;
  dialog.SetReserveInfo(schedule::UnpackAttribute(item.Attribute).repeat, item.IsRecord, item.Start_Time, item.End_Time,
                        item.ReserveFName, item.ReserveChName, device_index, main_.GetDeviceModelName(item.DevId));
  const QPoint centre = MainListView->mapToGlobal(MainListView->rect().center());
  dialog.move(centre.x() - dialog.width() / 2, centre.y() - dialog.height() / 2);
  const int result = RunModal(dialog);
  watchdog_.ResetIdle();
  // OK without a changed value is treated like Cancel, so nothing is written.
  if (result != gui::mrOk || !dialog.values.changed) return;
  pages_->CorrectSelected(dialog.values, *list_host_);
}

void TEpgForm::SortByColumn(int column) {
  watchdog_.ResetIdle();
  if (!MainListView->isVisibleTo(this)) return;
  if (list_page_ == 5 || list_page_ == 6) {
    if (pages_) pages_->SortCurrentPage(column);
    return;
  }
  // The guide list sorts its own rows, not the view, so the view is refilled afterwards. A refused
  // column returns false and leaves the view as it is.
  if (!list_.SortByColumn(column, list_page_)) return;
  FillListView(list_page_ == 1 || list_page_ == 3);
}

void TEpgForm::ScrollList(int direction) {
  watchdog_.ResetIdle();
  if (TitleImage->isVisibleTo(this)) {
    if (table_.ScrollRows(direction)) DrawTable();
    return;
  }
  const int count = MainListView->topLevelItemCount();
  if (count == 0) return;
  // A page of rows (those visible, less one) in the given direction; the row at the selected
  // row's distance from the top is selected.
  const int row_height = std::max(1, MainListView->visualItemRect(MainListView->topLevelItem(0)).height());
  // A 300 pixel view with 20 pixel rows gives 300 / 20 - 1 = 14. From row 5 one step down leads to
  // row 19, or to row 11 when the list has only 12 rows.
  const int page = std::max(1, MainListView->viewport()->height() / row_height - 1);
  const int current = std::max(0, MainListView->indexOfTopLevelItem(MainListView->currentItem()));
  const int target = std::clamp(current + direction * page, 0, count - 1);
  MainListView->clearSelection();
  MainListView->setCurrentItem(MainListView->topLevelItem(target));
  MainListView->scrollToItem(MainListView->topLevelItem(target));
  SetListScrollButtons();
}

// `b` blocks both playing and deleting, `a` blocks deleting alone; saving under another name
// follows the delete permission. With `a` true and `b` false a recording can be played but not
// deleted. Both flags are kept on other pages and applied when page 5 is next set up.
void TEpgForm::SetPlaybackDeleteState(bool a, bool b) {
  delete_allowed_ = !a && !b;
  playback_allowed_ = !b;
  if (list_page_ == 5) SetPageControls(5);
}

void TEpgForm::mousePressEvent(QMouseEvent* e) {
  watchdog_.ResetIdle();
  if (Calendar->isVisible()) Calendar->hide();
  gui::Form::mousePressEvent(e);
}

void TEpgForm::wheelEvent(QWheelEvent* e) {
  // Each wheel event is one step, however large its angle: the table scrolls by its rows, a list
  // by a page.
  ScrollList(e->angleDelta().y() > 0 ? -1 : 1);
  e->accept();
}

// Finds a button by its control name, null when the skin's table has none of that name.
controls::TBmButton* TEpgForm::Button(const std::string& control) const {
  auto it = buttons_.find(control);
  return it == buttons_.end() ? nullptr : it->second;
}

void TEpgForm::SetBackground(int kind) {
  // Guide pages and tables, the genre page, the recorded page, the reservation page.
  const int picture = kind == 5 ? 1 : kind == 6 ? 2 : kind == 1 ? 3 : 0;
  EpgBackImage->setPixmap(QPixmap::fromImage(skin_.Picture(skin::kBackgrounds[picture])));
  // The background has to stay at the bottom of the stack, or it would cover the other widgets.
  EpgBackImage->lower();
}

// Applies to the widgets what the free function `guide::SetPageControls` decides from the page and
// the state of the table. It reads `station_table_`, the scroll origin and the stations, so call
// it after changing them.
void TEpgForm::SetPageControls(int kind) {
  PageState state;
  state.channel_table = station_table_;
  state.table_offset = table_.origin();
  state.station_count = static_cast<int>(stations_.size());
  // The time table's header strip is as wide as its stations.
  state.table_width = static_cast<int>(stations_.size()) * kColumnWidth + 30;
  const PageControls c = guide::SetPageControls(kind, state);
  remembered_column_ = c.list_buttons_column;
  for (const char* n : {"EpgListButton", "RecListButton", "ReserveListButton"}) Button(n)->SetColumnIndex(c.list_buttons_column);
  auto show = [this](const std::string& n, bool visible, bool enabled) {
    Button(n)->setVisible(visible);
    Button(n)->SetEnabled(enabled);
  };
  show("ScrollLeftButton", c.scroll_left, c.scroll_left_enabled);
  show("ScrollRightButton", c.scroll_right, c.scroll_right_enabled);
  for (const char* n : {"WholeListButton", "ChListButton", "MyChListButton", "GenreListButton"}) show(n, c.lists, c.lists);
  for (const char* n : {"EducationListButton", "ManualRecButton"}) show(n, c.education_and_manual, true);
  for (const auto& n : skin::GenreControls()) show(n, c.genre_buttons, true);
  for (const char* n : {"PlaybackButton", "SaveAsButton"}) show(n, c.file_buttons, c.file_buttons);
  show("DeleteButton", c.delete_button, c.delete_button);
  if (kind == 5 || kind == 6) {
    // The file buttons work on rows, and on the recorded page only while the main window
    // allows deleting or playing.
    const bool rows = MainListView->topLevelItemCount() > 0;
    // These override what `show` has just set. Playing has its own permission; saving follows the
    // delete permission.
    Button("DeleteButton")->SetEnabled(rows && (kind == 6 || delete_allowed_));
    Button("SaveAsButton")->SetEnabled(rows && delete_allowed_);
    Button("PlaybackButton")->SetEnabled(rows && playback_allowed_);
  }
  // A negative layout leaves the delete button where it was. Layout 5 puts it at x 585 with
  // picture column 0, the other at 389 with column 1.
  if (c.delete_layout >= 0) {
    Button("DeleteButton")->SetColumnIndex(c.delete_layout == 5 ? 0 : 1);
    Button("DeleteButton")->move(c.delete_layout == 5 ? 585 : 389, 54);
  }
  SetBackground(kind);
}

void TEpgForm::SetStations(std::vector<GuideStation> stations) {
  stations_ = std::move(stations);
  // A shorter list can leave the current index past its end: going from seven stations to five
  // with index 6 falls back to 0.
  if (current_station_ >= static_cast<int>(stations_.size())) current_station_ = 0;
  BuildStationTableImages();
}

void TEpgForm::SetCountry(int country) {
  country_ = country;
  BuildStationTableImages();
}

// Draws the two header strips once for `DrawTable` to copy from. Station names and the country are
// drawn into them, so a change of either has to come through here.
void TEpgForm::BuildStationTableImages() {
  std::vector<skin::HeaderStation> header;
  for (const auto& st : stations_) header.push_back({st.channel, st.name});
  for (int strip = 0; strip < 2; ++strip) station_strips_[static_cast<size_t>(strip)] = skin::StationHeaderStrip(skin_, header, strip, country_, font());
  RegisterEpgChannels();
}

void TEpgForm::RegisterEpgChannels() {
  // The stations past the first five of a strip (every one on an analog-only device) become
  // guide-channel entries of the main window; a station without a channel has nothing to
  // tune. Strip 1 starts at the fifth station, so its entries are among strip 0's.
  const bool atv_only = main_.HasAtvOnly();
  for (size_t i = 0; i < stations_.size(); ++i)
    if ((atv_only || i > 4) && stations_[i].channel > 0) main_.AddEpgChannelMenuItem(stations_[i].name, stations_[i].channel);
}

void TEpgForm::SetShownDate(schedule::TDateTime day) {
  // A `TDateTime` counts days with the time of day as the fraction, so 45000.75 becomes 45000. The
  // value 0 means that no date has been chosen yet.
  shown_date_ = std::floor(day);
  const auto c = schedule::DecodeDateTime(shown_date_);
  DateLabel->setText(QString::asprintf("%d.%d.%d", c.year, c.month, c.day));
}

// Looks for rows before changing anything: if the day has none, the shown date and page stay and
// false is returned. The error box appears only for a date the user picked.
bool TEpgForm::ChangeGuideDate(bool from_user, schedule::TDateTime date) {
  watchdog_.ResetIdle();
  date = std::floor(date);
  if (q_.Open(q_.MakeUnmarkedDayQuery(date)).empty()) {
    if (from_user) main_.TimedMessageBox("Internet is not available", kErrorCaption, 12);
    return false;
  }
  SetShownDate(date);
  ShowInfoLabel->hide();
  ShowTableView(false);
  SetPageControls(0);
  return true;
}

// Loads and shows either all stations for the shown day or, with `channel_view`, the current
// station from that day on. Without stations the channel view does nothing and the present page
// stays.
void TEpgForm::ShowTableView(bool channel_view) {
  watchdog_.ResetIdle();
  if (shown_date_ == 0) SetShownDate(main_.Now());
  if (channel_view && stations_.empty()) return;
  const BusyMarks busy(*this);
  const auto query = channel_view
                         ? q_.MakeChannelDaysQuery(stations_[static_cast<size_t>(current_station_)].channel, shown_date_)
                         : q_.MakeDayQuery(shown_date_);
  const auto items = q_.Open(query);
  auto cells = FileTableCells(items, stations_, channel_view, shown_date_, &table_.store());
  if (channel_view)
    for (auto& c : cells) c.channel_name = stations_[static_cast<size_t>(current_station_)].name;
  ShowTable(std::move(cells), channel_view, shown_date_);
  // The station picture and name only above the channel table.
  if (channel_view) Label1->setText(QString::fromStdString(stations_[static_cast<size_t>(current_station_)].name));
  ChBtnImage->setVisible(channel_view);
  Label1->setVisible(channel_view);
  // Label and picture overlap, so the name is raised above the picture.
  if (channel_view) Label1->raise();
}

void TEpgForm::ShowGenrePage(int genre) {
  if (shown_date_ == 0) SetShownDate(main_.Now());
  // Kept so that a later search on this page stays within the same genre.
  current_genre_ = genre;
  ShowListPage(1, q_.MakeGenreQuery(genre, shown_date_));
}

void TEpgForm::ScrollStation(int step) {
  watchdog_.ResetIdle();
  if (stations_.empty() || !TitleImage->isVisibleTo(this)) return;
  if (station_table_) {
    const int n = static_cast<int>(stations_.size());
    // The station table wraps around. C++ keeps the sign of a remainder, so `n` is added before
    // the second one: with 7 stations, one step back from 0 gives (-1 + 7) % 7 = 6.
    current_station_ = ((current_station_ + step) % n + n) % n;
    ShowTableView(true);
    return;
  }
  // The time table: one station further while one lies beyond that edge of the header strip.
  const int width = static_cast<int>(stations_.size()) * kColumnWidth + 30;
  const int origin = table_.origin();
  // No wrapping here: left stops at the first column, right once the 624 pixels after the origin
  // reach the end of the header strip.
  if (step < 0 ? origin <= kTableOrigin : origin + 624 >= width) return;
  table_.ScrollColumns(std::max(kTableOrigin, origin + (step < 0 ? -kColumnWidth : kColumnWidth)));
  CellPopup->hide();
  table_.HideCellPopup();
  SetPageControls(0);
  DrawTable();
}

bool TEpgForm::TodayHasGuide() { return !q_.Open(q_.MakeUnmarkedDayQuery(std::floor(main_.Now()))).empty(); }

// Files the day's cells afresh, without touching the visible table, and copies the station's
// current programme into `selection_`. The time is passed as a fraction of a day, so noon is 0.5.
// Without a match `selection_` is left as it was, so callers reset it first.
void TEpgForm::SelectCurrentProgram(int station, schedule::TDateTime day) {
  const schedule::TDateTime now = main_.Now();
  const auto cells = FileTableCells(q_.Open(q_.MakeDayQuery(day)), stations_, false, day, &table_.store());
  const int k = CurrentProgramCell(cells, station, now - std::floor(now));
  if (k >= 0) selection_ = cells[static_cast<size_t>(k)];
}

void TEpgForm::StepStation(int step) {
  int32_t rf = current_channel_;
  settings::ChannelToRf(rf);
  // Wraps within 0 to 135: one step back from 0 gives (-1 + 136) % 136 = 135, and one step on from
  // 135 gives 0.
  current_channel_ = ((rf + step) % 136 + 136) % 136;
  selection_.reset();
  if (stations_.empty() || !TodayHasGuide()) return;
  SelectCurrentProgram(StationIndexOfChannel(stations_, current_channel_), std::floor(main_.Now()));
}

void TEpgForm::SelectStation(int channel) {
  current_channel_ = channel;
  selection_.reset();
  if (channel == -1 || stations_.empty()) return;
  const schedule::TDateTime now = main_.Now();
  // Uses the day on show, or today if none was chosen. A future day has no programme on now, so
  // the selection stays empty; on a past day the present time of day is looked up.
  const schedule::TDateTime day = shown_date_ ? shown_date_ : std::floor(now);
  if (day > std::floor(now)) return;
  SelectCurrentProgram(StationIndexOfChannel(stations_, channel), day);
}

void TEpgForm::SelectStationAndRepaint(int channel) {
  SelectStation(channel);
  if (TodayHasGuide() && main_.GetIsFullScreen()) main_.RepaintVideo();
}

// Clears out outdated marks, then returns to today's whole table with an empty search word. The
// result is the purge's message, empty when the purge did not run or had nothing to say.
std::string TEpgForm::LoadReservedMarks() {
  current_channel_ = main_.GetTunedDisplayChannel();
  const auto marked = q_.Open(q_.MakeMarkedAllQuery());
  const schedule::TDateTime today = std::floor(main_.Now());
  std::string message;
  // Outdated marks go with their recordings (only stored paths inside the record folder);
  // the repeating ones are kept for the next import. Not while the alarm is running one.
  if (main_.IsAlarmTimerIdle()) {
    // Emptied only when the purge may run, so while the alarm is busy the earlier repeating marks
    // are kept.
    repeat_marks_.clear();
    if (!marked.empty())
      message = q_.PurgeOutdatedMarks(marked, today, main_.RecordFolder(),
                                      [this](const schedule::TGuideItem& it) { repeat_marks_.push_back(it); });
  }
  if (!message.empty()) main_.ShowInfoMessageFor(message, kInfoCaption, 12);
  SearchEdit->clear();
  SetShownDate(today);
  ShowTableView(false);
  return message;
}

void TEpgForm::EducationListButtonClick() {
  watchdog_.ResetIdle();
  table_.SetEducationGroup(!table_.education_group());
  Button("EducationListButton")->SetActivated(table_.education_group());
  // On the day guide (its list or its time table) the time table of the group is shown; the
  // station table and the other pages keep what they show.
  if (list_page_ != 0 || (station_table_ && TitleImage->isVisibleTo(this))) return;
  // The cells are already laid out, so a visible table only needs drawing again; a hidden one is
  // loaded first.
  if (TitleImage->isVisibleTo(this))
    DrawTable();
  else
    ShowTableView(false);
}

void TEpgForm::SearchPrograms() {
  const std::string word = SearchEdit->text().toStdString();
  // The genre page searches its own genre from today; the station table its station.
  const int station = station_table_ && TitleImage->isVisibleTo(this) && !stations_.empty()
                          ? stations_[static_cast<size_t>(current_station_)].channel
                          : 0;
  const auto query = MakePageSearch(q_, list_page_, remembered_column_, word, current_genre_, main_.Now(), station);
  // An empty query means there is nothing to search for here, and the page stays as it is.
  if (query.sql.empty()) return;
  ShowListPage(4, query);
}

// Fills the memo for one row. The file pages take the text from `pages_`, the recorded page also
// updating its picture from the first selected recording; the other pages build it from the
// programme itself.
void TEpgForm::ShowRowDetail(int index) {
  if ((list_page_ == 5 || list_page_ == 6) && pages_) {
    if (index < 0) return;
    SummaryMemo->setPlainText(QString::fromStdString(pages_->DetailText(index)));
    MarkSearchWord();
    if (list_page_ == 5) {
      const auto selected = pages_->SelectedRecordings();
      ShowSidePicture(selected.empty() ? std::string() : selected.front().GCode);
    }
    return;
  }
  if (index < 0 || index >= static_cast<int>(list_.rows().size())) return;
  const auto& it = list_.rows()[static_cast<size_t>(index)].item;
  // The row number leads back to the full programme in `items_`. A number outside the list, a
  // negative one included, falls back to the row's own copy.
  const auto* full = static_cast<size_t>(list_.rows()[static_cast<size_t>(index)].rowNumber) < items_.size()
                         ? &items_[static_cast<size_t>(list_.rows()[static_cast<size_t>(index)].rowNumber)]
                         : &it;
  std::string text;
  if (!full->director.empty()) {
    text = "[Castings] " + full->director;
    // The names end at the first empty one: a first and third name with no second shows just the
    // first. Without a director the whole line is left out.
    for (const auto* c : {&full->cast1, &full->cast2, &full->cast3}) {
      if (c->empty()) break;
      text += ", " + *c;
    }
    text += "\n\n";
  }
  text += full->summary;
  SummaryMemo->setPlainText(QString::fromStdString(text));
  MarkSearchWord();
}

void TEpgForm::ShowSidePicture(const std::string& code) {
  // The recording's own picture (its code + ".bmp" in the record folder), else the skin's.
  QImage picture;
  const std::string folder = main_.RecordFolder();
  if (!folder.empty() && PlainCode(code)) {
    const auto file = std::filesystem::path(folder) / (code + ".bmp");
    std::error_code ec;
    // The `error_code` form reports a bad path without throwing. A file that cannot be read as an
    // image leaves the picture null, and the skin's is used.
    if (std::filesystem::is_regular_file(file, ec)) picture.load(QString::fromStdString(file.string()));
  }
  if (picture.isNull()) picture = skin_.Picture(skin::kPlaylistBasic);
  // 100 by 76 is what the 104 by 80 label leaves inside its 2 pixel border.
  SideImage->setPixmap(QPixmap::fromImage(picture.scaled(100, 76)));
  SideImage->setAlignment(Qt::AlignCenter);
  SideImage->show();
  SideImage->raise();
}

void TEpgForm::MarkSearchWord() {
  // Every occurrence of the search word, in any case, blue, italic and underlined.
  const QString word = SearchEdit->text();
  if (word.isEmpty()) return;
  QTextCharFormat mark;
  mark.setForeground(QColor(0, 0, 255));
  mark.setFontItalic(true);
  mark.setFontUnderline(true);
  QTextDocument* doc = SummaryMemo->document();
  // Each search starts after the previous match and ends with a null cursor. The marks sit in the
  // memo's document, so this has to run after the text has been set.
  for (QTextCursor c = doc->find(word); !c.isNull(); c = doc->find(word, c)) c.mergeCharFormat(mark);
  SummaryMemo->moveCursor(QTextCursor::Start);
}

// Makes the table the visible page and lays out its cells. The page number and table kind are set
// before `SetPageControls` reads them, and `Layout` comes before the scroll to the present hour,
// which needs the hour rows.
void TEpgForm::ShowTable(std::vector<TableCell> cells, bool station_table, schedule::TDateTime first_day) {
  watchdog_.ResetIdle();
  const BusyMarks busy(*this);
  MainListView->hide();
  TitleImage->show();
  SideImage->hide();
  SummaryMemo->setGeometry(40, 390, 655, 90);
  list_page_ = 0;
  station_table_ = station_table;
  first_weekday_ = schedule::DayOfWeek(first_day ? first_day : main_.Now());
  if (station_table) table_.SetEducationGroup(false);
  SetPageControls(0);
  const QFontMetrics fm(font());
  // Measured with the form's font, as in `DrawTable`, so the line counts used for the cell heights
  // agree with the lines drawn later.
  table_.Layout(std::move(cells), [&fm](const std::string& s) { return fm.horizontalAdvance(QString::fromStdString(s)); });
  const auto now = schedule::DecodeDateTime(main_.Now());
  table_.ScrollToHour(now.hour);
  DrawTable();
}

// Paints the whole table from the state of `table_` into a new picture. Nothing is updated in
// place, so each change of selection, scroll position or marks has to be followed by a call.
void TEpgForm::DrawTable() {
  QImage img(657, kTableHeight, QImage::Format_RGB32);
  img.fill(WinColor(14737632));
  QPainter p(&img);
  const QFontMetrics fm(font());
  const auto measure = [&fm](const std::string& s) { return fm.horizontalAdvance(QString::fromStdString(s)); };
  for (int c = 0; c < kVisibleColumns; ++c)
    p.fillRect(kTableOrigin + kColumnWidth * c, kTableOrigin, kCellWidth, kTableHeight, WinColor(c % 2 ? 15790320 : 14737632));
  // The header: the station table's four weekdays, else the names of the stations shown.
  const int first_column = table_.FirstVisibleColumn();
  if (station_table_) {
    p.drawImage(0, 0, skin::DayHeader(skin_, first_weekday_));
  } else {
    // Every station's name and channel from the header strip, shifted to the first visible
    // column (the second strip starts with the education group's first station).
    p.drawImage(0, 0, skin_.Picture(skin::kChannelTableHeader));
    const bool second = table_.education_group();
    const QImage& strip = station_strips_[second ? 1 : 0];
    // The source x counts from the strip's own first station: in the second strip a first column
    // equal to `kVisibleColumns` gives 0.
    p.drawImage(QPoint(0, 0), strip,
                QRect((first_column - (second ? kVisibleColumns : 0)) * kColumnWidth, 0, 657, std::min(strip.height(), 30)));
  }
  const auto& rows = table_.hour_rows();
  if (!rows.empty()) {
    // Brings the top row up to the table's origin. With an origin of 30 and a top row at 130 the
    // shift is 100, so an hour row at 190 is drawn at 90.
    const int shift = rows[static_cast<size_t>(table_.top_row())].top - kTableOrigin;
    for (const auto& r : rows) {
      const int y = r.top - shift;
      if (y < kTableOrigin || y > kTableHeight) continue;
      p.fillRect(0, y, 30, 20, WinColor(13681862));
      p.setPen(Qt::black);
      p.drawText(QRect(0, y, 30, 20), Qt::AlignCenter, QString("%1").arg(r.hour, 2, 10, QChar('0')));
    }
    const auto& cells = table_.cells();
    for (size_t k = 0; k < cells.size(); ++k) {
      // The cell's place comes from the hit test's own geometry: probe its top-left.
      const auto& c = cells[k];
      if (c.column < first_column || c.column >= first_column + kVisibleColumns) continue;
      const int x = kTableOrigin + kColumnWidth * (c.column - first_column);
      int top = -1;
      // Goes down pixel by pixel until the hit test answers this cell; the first probe is one
      // below the origin, hence `y - 1`. A cell partly scrolled off the top is drawn from the
      // origin, and one that is never hit is skipped.
      for (int y = kTableOrigin + 1; y < kTableHeight && top < 0; ++y)
        if (table_.CellAt(x + 1, y) == static_cast<int>(k)) top = y - 1;
      if (top < 0) continue;
      const bool selected = static_cast<int>(k) == table_.selected();
      // A nonzero attribute means the programme is marked. Its minute and title are then red
      // (255), selected or not; otherwise an unselected title is blue.
      const bool reserved = c.item.attribute != 0;
      if (selected) p.fillRect(x, top, kCellWidth, kLineHeight * c.lines, WinColor(reserved ? 13627647 : 3133439));
      const auto start = schedule::DecodeDateTime(c.start);
      p.setPen(WinColor(reserved ? 255 : selected ? 5257424 : 0));
      p.drawText(x + 2, top + 13, QString("%1").arg(start.minute, 2, 10, QChar('0')));
      p.setPen(WinColor(reserved ? 255 : selected ? 0 : 16711680));
      int line = 0;
      for (const auto& l : WrapTitle(c.item.title, measure))
        p.drawText(x + 24, top + 13 + kLineHeight * line++, QString::fromStdString(l));
    }
  }
  p.end();
  TitleImage->setPixmap(QPixmap::fromImage(img));
  // Up while hour rows lie above the top one, down while the table runs past the image.
  const int shift = rows.empty() ? 0 : rows[static_cast<size_t>(table_.top_row())].top - kTableOrigin;
  Button("ScrollUpButton")->SetEnabled(table_.top_row() > 0);
  // The shift is the height scrolled past, so the button works while what remains is taller than
  // the picture.
  Button("ScrollDownButton")->SetEnabled(!rows.empty() && table_.total_height() - shift > kTableHeight);
}

void TEpgForm::SetListScrollButtons() {
  // Up while rows lie above the top one, down while the list holds rows.
  Button("ScrollUpButton")->SetEnabled(MainListView->verticalScrollBar()->value() > 0);
  Button("ScrollDownButton")->SetEnabled(MainListView->topLevelItemCount() > 0);
}

void TEpgForm::SetBusyMarks(bool busy) {
  // "WholeListButton" keeps its 1 after filing, while the others return to 0. As the constructor
  // sets 0 everywhere, that 1 shows that something has been filed at least once.
  for (const char* name : kMarkedButtons)
    if (auto* b = Button(name)) b->setProperty(kTagProperty, busy || std::strcmp(name, "WholeListButton") == 0 ? 1 : 0);
}

// Returns -1 for an unknown button or one that never had a mark, which differs from the marks 0
// and 1.
int TEpgForm::ButtonTag(const std::string& control) const {
  const auto* b = Button(control);
  const QVariant tag = b ? b->property(kTagProperty) : QVariant();
  return tag.isValid() ? tag.toInt() : -1;
}

// Before the first filing the two marks are 0 and 0, during one 1 and 1, and afterwards 1 and 0;
// only the last pair counts as finished.
bool TEpgForm::TableFinished() const {
  // While rows are filed every mark is 1, "WholeListButton"'s included.
  return ButtonTag("WholeListButton") == 1 && ButtonTag("EpgListButton") == 0;
}

void TEpgForm::HoverTable(int x, int y) {
  watchdog_.ResetIdle();
  // Before a table is finished its cells are not the ones drawn.
  if (!TableFinished() || !TitleImage->isVisibleTo(this) || Calendar->isVisible()) return;
  // A move that changes nothing ends here, which spares a full repaint for each mouse move.
  if (!table_.HitTest(x, y)) return;
  SyncPopup();
  DrawTable();
}

void TEpgForm::ClickTable(int x, int y) {
  watchdog_.ResetIdle();
  const int hit = table_.CellAt(x, y);
  if (hit < 0) return;
  // `CellAt` only looks, while `HitTest` below moves the selection. The comparison therefore has
  // to come first, so that a second click on the selected cell closes its pop-up.
  if (hit == table_.selected() && table_.popup().shown) {
    table_.HideCellPopup();
    SyncPopup();
    return;
  }
  table_.HitTest(x, y);
  table_.ShowCellPopup();
  SummaryMemo->setPlainText(QString::fromStdString(SummaryText(table_.cells()[static_cast<size_t>(table_.selected())].item)));
  // The pop-up is 200 wide and the table 657, so x is held at 457: a click at 600 puts it at 40 +
  // 457 = 497, ending at the table's right edge, 697.
  CellPopup->move(TitleImage->x() + std::min(x, 457), TitleImage->y() + y + 10);
  SyncPopup();
  DrawTable();
}

void TEpgForm::SyncPopup() {
  const auto& pp = table_.popup();
  CellPopup->setVisible(pp.shown);
  ReserveCheckBox->setText(QString::fromStdString(pp.reserve_caption));
  WatchCheckBox->setText(QString::fromStdString(pp.watch_caption));
  ReserveCheckBox->setEnabled(pp.reserve_enabled);
  WatchCheckBox->setEnabled(pp.watch_enabled);
  // The boxes serve as buttons whose captions carry the state, so they are unchecked again each
  // time. `setChecked` does not emit `clicked`, so this does not run the handlers again.
  ReserveCheckBox->setChecked(false);
  WatchCheckBox->setChecked(false);
}

}  // namespace vantra::guide
