#include "forms/epg_form.h"

#include <QFontMetrics>
#include <algorithm>
#include <cmath>
#include <QHeaderView>
#include <QPainter>
#include <QTextCursor>
#include <QTextDocument>

#include "win/messages.h"

namespace vantra::guide {

namespace {

QColor WinColor(int c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

}  // namespace

TEpgForm::TEpgForm(IGuideMainWindow& main, schedule::GuideQueries& queries, TGuideTable& table,
                   WatchdogActions actions, QWidget* owner)
    : gui::Form(::kViewerEpgWindow.class_name, ::kViewerEpgWindow.caption, owner),
      main_(main),
      q_(queries),
      table_(table),
      watchdog_([this, actions]() mutable {
        auto close = actions.close_guide;
        actions.close_guide = [this, close] {
          hide();
          if (close) close();
        };
        return actions;
      }()) {
  resize(768, 572);
  EpgBackImage = new QLabel(this);
  EpgBackImage->setGeometry(0, 0, 768, 572);
  SetBackground(0);
  TitleImage = new QLabel(this);
  TitleImage->setGeometry(40, 80, 657, 350);
  MainListView = new QTreeWidget(this);
  MainListView->setGeometry(40, 80, 657, 300);
  MainListView->setRootIsDecorated(false);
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
    table_.ReserveCheckBoxClick();
    SyncPopup();
    DrawTable();
  });
  QObject::connect(WatchCheckBox, &QCheckBox::clicked, this, [this] {
    watchdog_.ResetIdle();
    table_.WatchCheckBoxClick();
    SyncPopup();
    DrawTable();
  });
  QObject::connect(SearchEdit, &QLineEdit::returnPressed, this, [this] { SearchPrograms(); });
  QObject::connect(MainListView, &QTreeWidget::currentItemChanged, this, [this] {
    watchdog_.ResetIdle();
    ShowRowDetail(MainListView->indexOfTopLevelItem(MainListView->currentItem()));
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
    buttons_[control] = button;
  }
  Button("EducationListButton")->OnClick = [this](QWidget*) { EducationListButtonClick(); };
  Button("EpgListButton")->OnClick = [this](QWidget*) {
    SetShownDate(main_.Now());
    ShowTableView(false);
  };
  Button("WholeListButton")->OnClick = [this](QWidget*) { ShowTableView(false); };
  Button("ChListButton")->OnClick = [this](QWidget*) { ShowTableView(true); };
  Button("GenreListButton")->OnClick = [this](QWidget*) { ShowGenrePage(1); };
  for (size_t g = 0; g < genres.size(); ++g)
    Button(genres[g])->OnClick = [this, g](QWidget*) { ShowGenrePage(static_cast<int>(g)); };
  Button("MyChListButton")->OnClick = [this](QWidget*) {
    std::vector<int> channels;
    for (const auto& st : stations_) channels.push_back(st.channel);
    ShowListPage(3, q_.MakeMyListQuery(main_.Now(), channels));
  };
  Button("ScrollLeftButton")->OnClick = [this](QWidget*) { StepStation(-1); };
  Button("ScrollRightButton")->OnClick = [this](QWidget*) { StepStation(1); };
  for (auto [name, delta] : {std::pair{"ScrollUpButton", -1}, std::pair{"ScrollDownButton", 1}})
    Button(name)->OnClick = [this, delta](QWidget*) {
      watchdog_.ResetIdle();
      if (TitleImage->isVisible() && table_.ScrollRows(delta)) DrawTable();
    };
  SetStations({{6, "SBS"}, {7, "KBS2"}, {9, "KBS1"}, {11, "MBC"}, {20, "EBS"}, {21, "EBS+1"}, {25, "OUN"}});
  DateLabel = new QPushButton(this);
  DateLabel->setFlat(true);
  DateLabel->setToolTip("Change EPG date");
  DateLabel->setStyleSheet("color: white; font-weight: bold;");
  DateLabel->setGeometry(330, 40, 100, 24);
  Calendar = new QCalendarWidget(this);
  Calendar->setGeometry(330, 66, 220, 160);
  Calendar->hide();
  QObject::connect(DateLabel, &QPushButton::clicked, this, [this] {
    watchdog_.ResetIdle();
    if (Calendar->isVisible()) return Calendar->hide();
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
    if (auto day = schedule::EncodeDate(d.year(), d.month(), d.day()); day && *day != shown_date_)
      ChangeGuideDate(true, *day);
  });
  Button("ConfirmButton")->OnClick = [this](QWidget*) { hide(); };
  Button("SearchButton")->OnClick = [this](QWidget*) { SearchPrograms(); };
  SetPageControls(0);
  watchdog_timer_.SetInterval(TGuideWatchdog::kIntervalMs);
  watchdog_timer_.OnTimer = [this] { watchdog_.Tick(main_.Now()); };
  OnShow = [this] {
    watchdog_.ResetIdle();
    watchdog_.Start(main_.Now());
    watchdog_timer_.SetEnabled(true);
  };
  OnHide = [this] { watchdog_timer_.SetEnabled(false); };
}

TEpgForm::~TEpgForm() { watchdog_timer_.SetEnabled(false); }

void TEpgForm::ShowListPage(int kind, const schedule::GuideQuery& query) {
  watchdog_.ResetIdle();
  if (kind != 4) SearchEdit->clear();
  CellPopup->hide();
  TitleImage->hide();
  MainListView->show();
  if (kind != 4 && list_page_ != 1 && list_page_ != 4) list_page_ = kind;
  const int layout = kind == 4 ? list_page_ : kind;
  const bool genre = layout == 1 || layout == 3;
  QStringList headers{QString::fromStdString(CenteredCaption("Program", genre ? 340 : 448))};
  if (genre) headers << QString::fromStdString(CenteredCaption("Genre", 108));
  headers << "CH" << "DATE" << "TIME";
  MainListView->clear();
  MainListView->setHeaderLabels(headers);
  MainListView->setColumnWidth(0, genre ? 340 : 448);
  items_ = q_.Open(query);
  list_.Clear();
  const auto now = main_.Now();
  for (size_t i = 0; i < items_.size(); ++i) list_.AddGuideRow(static_cast<int64_t>(i), items_[i], now, list_page_);
  for (size_t i = 0; i < list_.rows().size(); ++i) {
    QStringList cols;
    for (const auto& t : list_.RowTexts(i, genre, {})) cols << QString::fromStdString(t);
    MainListView->addTopLevelItem(new QTreeWidgetItem(cols));
  }
  SummaryMemo->setPlainText(list_.rows().empty() ? "Program information not found" : "");
  if (kind != 4) SetPageControls(kind);
}

controls::TBmButton* TEpgForm::Button(const std::string& control) const {
  auto it = buttons_.find(control);
  return it == buttons_.end() ? nullptr : it->second;
}

void TEpgForm::SetBackground(int kind) {
  // Guide pages and tables, the genre page, the recorded page, the reservation page.
  const int picture = kind == 5 ? 1 : kind == 6 ? 2 : kind == 1 ? 3 : 0;
  EpgBackImage->setPixmap(QPixmap::fromImage(skin_.Picture(skin::kBackgrounds[picture])));
  EpgBackImage->lower();
}

void TEpgForm::SetPageControls(int kind) {
  PageState state;
  state.channel_table = station_table_;
  state.station_count = station_table_ ? 1 : 0;
  state.table_width = TitleImage->isVisible() ? kTableOrigin + kColumnWidth * 8 : 0;
  const PageControls c = guide::SetPageControls(kind, state);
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
  if (c.delete_layout >= 0) {
    Button("DeleteButton")->SetColumnIndex(c.delete_layout == 5 ? 0 : 1);
    Button("DeleteButton")->move(c.delete_layout == 5 ? 585 : 389, 54);
  }
  SetBackground(kind);
}

void TEpgForm::SetStations(std::vector<GuideStation> stations) {
  stations_ = std::move(stations);
  if (current_station_ >= static_cast<int>(stations_.size())) current_station_ = 0;
}

void TEpgForm::SetShownDate(schedule::TDateTime day) {
  shown_date_ = std::floor(day);
  const auto c = schedule::DecodeDateTime(shown_date_);
  DateLabel->setText(QString::asprintf("%d.%d.%d", c.year, c.month, c.day));
}

bool TEpgForm::ChangeGuideDate(bool from_user, schedule::TDateTime date) {
  watchdog_.ResetIdle();
  date = std::floor(date);
  if (q_.Open(q_.MakeUnmarkedDayQuery(date)).empty()) {
    if (from_user) main_.TimedMessageBox("Internet is not available", kErrorCaption, 12);
    return false;
  }
  SetShownDate(date);
  ShowTableView(false);
  SetPageControls(0);
  return true;
}

void TEpgForm::ShowTableView(bool channel_view) {
  watchdog_.ResetIdle();
  if (shown_date_ == 0) SetShownDate(main_.Now());
  if (channel_view && stations_.empty()) return;
  const auto query = channel_view
                         ? q_.MakeChannelDaysQuery(stations_[static_cast<size_t>(current_station_)].channel, shown_date_)
                         : q_.MakeDayQuery(shown_date_);
  const auto items = q_.Open(query);
  auto cells = FileTableCells(items, stations_, channel_view, shown_date_, &table_.store());
  if (channel_view)
    for (auto& c : cells) c.channel_name = stations_[static_cast<size_t>(current_station_)].name;
  ShowTable(std::move(cells), channel_view, shown_date_);
}

void TEpgForm::ShowGenrePage(int genre) {
  if (shown_date_ == 0) SetShownDate(main_.Now());
  ShowListPage(1, q_.MakeGenreQuery(genre, shown_date_));
}

void TEpgForm::StepStation(int step) {
  watchdog_.ResetIdle();
  if (!station_table_ || stations_.empty()) return;
  const int n = static_cast<int>(stations_.size());
  current_station_ = ((current_station_ + step) % n + n) % n;
  ShowTableView(true);
}

void TEpgForm::EducationListButtonClick() {
  watchdog_.ResetIdle();
  table_.SetEducationGroup(!table_.education_group());
  Button("EducationListButton")->SetActivated(table_.education_group());
  if (TitleImage->isVisible() && !station_table_) DrawTable();
}

void TEpgForm::SearchPrograms() {
  const std::string word = SearchEdit->text().toStdString();
  const auto query = MakePageSearch(q_, list_page_, remembered_column_, word, 0, main_.Now(), 0);
  if (query.sql.empty()) return;
  ShowListPage(4, query);
}

void TEpgForm::ShowRowDetail(int index) {
  if (index < 0 || index >= static_cast<int>(list_.rows().size())) return;
  const auto& it = list_.rows()[static_cast<size_t>(index)].item;
  const auto* full = static_cast<size_t>(list_.rows()[static_cast<size_t>(index)].rowNumber) < items_.size()
                         ? &items_[static_cast<size_t>(list_.rows()[static_cast<size_t>(index)].rowNumber)]
                         : &it;
  std::string text;
  if (!full->director.empty()) {
    text = "[Castings] " + full->director;
    for (const auto* c : {&full->cast1, &full->cast2, &full->cast3}) {
      if (c->empty()) break;
      text += ", " + *c;
    }
    text += "\n\n";
  }
  text += full->summary;
  SummaryMemo->setPlainText(QString::fromStdString(text));
  // Every occurrence of the search word, in any case, blue, italic and underlined.
  const QString word = SearchEdit->text();
  if (word.isEmpty()) return;
  QTextCharFormat mark;
  mark.setForeground(QColor(0, 0, 255));
  mark.setFontItalic(true);
  mark.setFontUnderline(true);
  QTextDocument* doc = SummaryMemo->document();
  for (QTextCursor c = doc->find(word); !c.isNull(); c = doc->find(word, c)) c.mergeCharFormat(mark);
  SummaryMemo->moveCursor(QTextCursor::Start);
}

void TEpgForm::ShowTable(std::vector<TableCell> cells, bool station_table, schedule::TDateTime first_day) {
  watchdog_.ResetIdle();
  MainListView->hide();
  TitleImage->show();
  station_table_ = station_table;
  first_weekday_ = schedule::DayOfWeek(first_day ? first_day : main_.Now());
  if (station_table) table_.SetEducationGroup(false);
  SetPageControls(0);
  const QFontMetrics fm(font());
  table_.Layout(std::move(cells), [&fm](const std::string& s) { return fm.horizontalAdvance(QString::fromStdString(s)); });
  const auto now = schedule::DecodeDateTime(main_.Now());
  table_.ScrollToHour(now.hour);
  DrawTable();
}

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
    p.drawImage(0, 0, skin_.Picture(skin::kChannelTableHeader));
    p.setPen(Qt::white);
    for (const auto& c : table_.cells())
      if (c.column >= first_column && c.column < first_column + kVisibleColumns)
        p.drawText(QRect(kTableOrigin + kColumnWidth * (c.column - first_column), 0, kCellWidth, 30), Qt::AlignCenter,
                   QString::fromStdString(c.channel_name));
  }
  const auto& rows = table_.hour_rows();
  if (!rows.empty()) {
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
      for (int y = kTableOrigin + 1; y < kTableHeight && top < 0; ++y)
        if (table_.CellAt(x + 1, y) == static_cast<int>(k)) top = y - 1;
      if (top < 0) continue;
      const bool selected = static_cast<int>(k) == table_.selected();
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
}

void TEpgForm::ClickTable(int x, int y) {
  watchdog_.ResetIdle();
  if (!table_.HitTest(x, y)) return;
  table_.ShowCellPopup();
  SummaryMemo->setPlainText(QString::fromStdString(SummaryText(table_.cells()[static_cast<size_t>(table_.selected())].item)));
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
  ReserveCheckBox->setChecked(false);
  WatchCheckBox->setChecked(false);
}

}  // namespace vantra::guide
