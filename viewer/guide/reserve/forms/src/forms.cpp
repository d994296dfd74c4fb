/*
 * Builds the Qt windows for recording options, recording progress, the reservation list and its
 * corrections, instant recording, folder choice and cut editing, and fills the guide's reservation
 * and recorded pages. The forms keep little state of their own: a click or key hands widget text
 * and indices to a logic object, which decides, and a Sync, Refresh or Rebuild method then copies
 * the outcome back to the widgets. Row numbers in the list widgets double as positions in the data
 * behind them, so a change to that data has to be followed by a redraw before a row number is used
 * again. Modal dialogs leave their answers in members and end with SetModalResult; the opener
 * fills them first and reads the members after mrOk.
 */
#include "reserveforms/forms.h"

#include <QGuiApplication>
#include <QHeaderView>
#include <QScreen>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSignalBlocker>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "controls/picture.h"
#include "controls/strip_kit.h"
#include "reserve/names.h"

namespace vantra::reserve {

namespace {
// Qt reads and writes std::string as UTF-8 in these two conversions, so the text passed between
// the widgets and the logic objects is UTF-8.
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// The parent owns the new combo and deletes it with itself, so the pointers kept by the forms need
// no delete. The same holds for the two button makers below.
QComboBox* Combo(QWidget* parent, const QStringList& items, bool editable, int x, int y, int w = 100) {
  auto* c = new QComboBox(parent);
  c->addItems(items);
  c->setEditable(editable);
  c->setGeometry(x, y, w, 22);
  return c;
}
QPushButton* Button(QWidget* parent, const char* text, int x, int y, int w = 70) {
  auto* b = new QPushButton(text, parent);
  b->setGeometry(x, y, w, 24);
  return b;
}
// A skinned button with a plain face of its caption (normal, hover and pressed frames) until
// the skin's strip is loaded.
controls::TBmButton* SkinnedButton(QWidget* parent, const char* caption, int x, int y, int w = 70) {
  auto* b = new controls::TBmButton(parent);
  controls::strip_kit::ButtonArt art;
  art.width = w;
  art.height = 24;
  // Has to agree with SetTotalFrames below: the strip is drawn with this many frames and the
  // button cuts it by that count.
  art.frames_per_set = 3;
  art.caption = caption;
  art.face = QColor(0x90, 0x90, 0x90);
  b->SetDirection(controls::TDirection::_Vertical);
  b->SetTotalFrames(3);
  b->SetBitmap(controls::strip_kit::ButtonStrip(art));
  b->setToolTip(caption);
  b->setAccessibleName(caption);
  b->move(x, y);
  return b;
}
// The strip `name` (JPEG) of the skin onto `b`; a missing or damaged picture keeps its face.
void LoadSkinStrip(controls::TBmButton* b, HMODULE module, const char* name) {
  // Without a skin module nothing is tried and the button keeps the face drawn by SkinnedButton.
  if (!module) return;
  try {
    b->LoadDllJpeg(module, name);
  } catch (const controls::PictureError&) {
  }
}
// Adapts a handler without arguments to the button's callback, which passes the sender. This is an
// assignment, not a signal connection, so a second call on the same button replaces the first
// handler.
void OnClick(controls::TBmButton* b, std::function<void()> f) {
  b->OnClick = [f = std::move(f)](QWidget*) { f(); };
}
// The position in the list is the hour of the day, 0 to 23, and the forms pass currentIndex() on
// as the hour. Inserting or reordering entries would shift the times.
QStringList HourItems() {
  QStringList l;
  // Midnight and noon differ: hour 0 gives "00 AM", because the 12 is used just for a nonzero
  // multiple of 12, while hour 12 gives "12 PM". Hour 13 gives "01 PM" and hour 23 "11 PM".
  for (int h = 0; h < 24; ++h) l << QString("%1 %2").arg(h % 12 == 0 && h ? 12 : h % 12, 2, 10, QChar('0')).arg(h < 12 ? "AM" : "PM");
  return l;
}
// The index is the repeat kind itself, 0 to 6, which InsertEntry and the correction dialog hand on
// unchanged.
QStringList RepeatItems() {
  QStringList l;
  for (int k = 0; k < 7; ++k) l << Q(RepeatKindText(k));
  return l;
}
}  // namespace

// ---- Recording options ----

TRecordForm::TRecordForm(QWidget* owner) : gui::Form("TRecordForm", "Recording Options", owner) {
  resize(250, 371);
  KeepDurationCombo = Combo(this, {"Permanently", "1 Week", "3 Days"}, false, 60, 80);
  // These entries serve until Fill replaces them with options.repeat_entries(); after that the
  // index counts in that list, not in this one.
  RecPeriodCombo = Combo(this, {"Once", "Every Day", "Every week", ""}, false, 60, 104);
  QStringList q;
  for (int i = 0; i < 8; ++i) q << Q(QualityText(i));
  RecQualityCombo = Combo(this, q, false, 60, 135);
  RecStartHourCombo = Combo(this, HourItems(), false, 60, 160);
  QStringList mins;
  // The steps are five minutes, so the index times five is the minute: index 3 reads ": 15".
  for (int m = 0; m < 60; m += 5) mins << QString(": %1").arg(m, 2, 10, QChar('0'));
  RecStartMinCombo = Combo(this, mins, false, 150, 160, 60);
  RecDurationCombo = Combo(this, {"5", "10", "15", "20", "30", "45", "60", "90", "120", "150", "180", "240", "300", "600"},
                           true, 60, 185);
  // Set before the signal below is connected, so the cleaning handler does not run for it.
  RecDurationCombo->setCurrentText("60");
  TitleEdit = new QLineEdit(this);
  TitleEdit->setMaxLength(80);
  TitleEdit->setGeometry(20, 40, 210, 22);
  OkButton = SkinnedButton(this, "OK", 40, 190);
  CancelButton = SkinnedButton(this, "Cancel", 140, 190);
  // Typed durations are cleaned while they change. Writing the cleaned text back fires this signal
  // again, and the comparison ends the round as soon as the text equals its cleaned form.
  QObject::connect(RecDurationCombo, &QComboBox::currentTextChanged, this, [this](const QString& t) {
    const QString clean = QString::number(CleanDurationMinutes(S(t)));
    if (clean != t) RecDurationCombo->setCurrentText(clean);
  });
  // Takes over just the start time and the duration. Period, keep time and quality stay in their
  // combos until the opener calls Triple().
  OnClick(OkButton, [this] {
    TDateTime s, e;
    options.hour_index = RecStartHourCombo->currentIndex();
    options.minute_index = RecStartMinCombo->currentIndex();
    options.GetRecTime(S(RecDurationCombo->currentText()), s, e);
    SetModalResult(gui::mrOk);
  });
  OnClick(CancelButton, [this] { SetModalResult(gui::mrCancel); });
  // Stays hidden until SetRemovable(true). It ends the dialog with mrAbort, which lets the opener
  // tell a removal from OK and from Cancel.
  RemoveButton = SkinnedButton(this, "Remove", 90, 220);
  RemoveButton->hide();
  OnClick(RemoveButton, [this] { SetModalResult(gui::mrAbort); });
}

// Remove gets no strip from the skin and keeps its drawn face.
void TRecordForm::LoadSkin(HMODULE module) {
  LoadSkinStrip(OkButton, module, "recbtn_ok");
  LoadSkinStrip(CancelButton, module, "recbtn_cancel");
}

// Turns the dialog into the variant without start time and duration, for a programme whose times
// are already known from Fill. The hidden combos keep their values, and the OK handler still reads
// them.
void TRecordForm::ChangeToReserveRecord(int left, int top) {
  for (QWidget* w : {static_cast<QWidget*>(RecStartHourCombo), static_cast<QWidget*>(RecStartMinCombo),
                     static_cast<QWidget*>(RecDurationCombo)})
    w->hide();
  KeepDurationCombo->move(KeepDurationCombo->x(), 80);
  RecPeriodCombo->move(RecPeriodCombo->x(), 104);
  RecQualityCombo->move(RecQualityCombo->x(), 135);
  OkButton->move(OkButton->x(), 190);
  CancelButton->move(CancelButton->x(), 190);
  move(left, top);
}

void TRecordForm::SetRemovable(bool on) { RemoveButton->setVisible(on); }

// Loads a reservation into the dialog. The options object must be filled first, because it turns
// the packed triple and the clock time into the combo indices that are copied to the widgets
// afterwards. The duration combo is not touched here; the end time goes to the options object
// alone.
void TRecordForm::Fill(const std::string& title, int channel, TDateTime start, TDateTime end, TDateTime now, int triple) {
  options.SetRecReserveInfo(title, channel, start, end, now);
  options.SetRecAttrCombos(triple);
  const schedule::CivilTime c = schedule::DecodeDateTime(start);
  options.SetRecTimeCombos(c.hour, c.minute);
  // The period list is rebuilt before its index is set, since repeat_index counts in
  // repeat_entries(); set the other way round, clear() would drop the selection.
  RecPeriodCombo->clear();
  for (auto& e : options.repeat_entries()) RecPeriodCombo->addItem(Q(e.text));
  RecPeriodCombo->setCurrentIndex(options.repeat_index);
  KeepDurationCombo->setCurrentIndex(options.keep_index);
  RecQualityCombo->setCurrentIndex(options.quality_index);
  RecStartHourCombo->setCurrentIndex(options.hour_index);
  RecStartMinCombo->setCurrentIndex(options.minute_index);
  TitleEdit->setText(Q(title));
}

// The way back from SetRecAttrCombos in Fill: the three indices are stored in options and packed
// into one number. Calling it therefore changes options as well. A combo without a selection
// contributes -1.
int TRecordForm::Triple() {
  options.repeat_index = RecPeriodCombo->currentIndex();
  options.keep_index = KeepDurationCombo->currentIndex();
  options.quality_index = RecQualityCombo->currentIndex();
  return options.GetRecAttrFromCombos();
}

// ---- Recording alarm ----

void RecordingPanel::Build(QWidget* form) {
  // Shared by both alarm forms. It has to run before their constructors connect the buttons,
  // because it creates them; the form becomes the parent and owns the widgets.
  form->resize(330, 125);
  DigitLabel = new QLabel("00:00:00", form);
  DigitLabel->setGeometry(70, 8, 120, 20);
  DurationLabel = new QLabel(form);
  DurationLabel->setGeometry(70, 30, 200, 16);
  ProgressBar = new controls::TProgressCtrl(form);
  ProgressBar->setGeometry(10, 48, 230, 16);
  OkButton = Button(form, "FINISH", 250, 6);
  CancelButton = Button(form, "CANCEL", 250, 36);
  ExtensionButton = Button(form, "EXTEND", 250, 66);
  ExtensionTimeCombo = Combo(form, {"5", "10", "15", "20", "25", "30", "60"}, true, 150, 73, 60);
}

TAlarmForm::TAlarmForm(IRecordingHost& host, std::function<TDateTime()> now, QWidget* owner)
    : gui::Form("TAlarmForm", "Recording Alarm", owner), logic(host), now_(std::move(now)) {
  // Must come first: the connections below use the buttons it creates.
  Build(this);
  RecodingFormatLabel = new QLabel(this);
  RecodingFormatLabel->setGeometry(14, 6, 250, 14);
  // A click by the user passes false; the public OkButtonClick lets other callers pass true as
  // by_main.
  QObject::connect(OkButton, &QPushButton::clicked, this, [this] { OkButtonClick(false); });
  QObject::connect(CancelButton, &QPushButton::clicked, this, [this] {
    logic.CancelButtonClick(now_());
    Sync();
  });
  QObject::connect(ExtensionButton, &QPushButton::clicked, this,
                   [this] { logic.ExtendButtonClick(S(ExtensionTimeCombo->currentText())); });
  // Closing by other means asks or finishes; a recording is never deleted silently.
  OnClose = [this](gui::CloseAction& action) {
    // caNone keeps the window open when the logic refuses the close. Sync follows in both cases,
    // because the query itself may have changed what has to be shown.
    if (!logic.CloseQuery(now_())) action = gui::CloseAction::caNone;
    Sync();
  };
}

// The one place where the logic's state reaches the widgets, so a method that changes the logic
// calls it afterwards. The layout also decides whether the window is up: Hidden takes it down, and
// another layout brings it back if it isn't visible.
void TAlarmForm::Sync() {
  setWindowTitle(Q(logic.caption));
  DigitLabel->setText(Q(logic.digits));
  DurationLabel->setText(Q(logic.duration_label));
  RecodingFormatLabel->setText(Q(logic.format_label));
  RecodingFormatLabel->setVisible(!logic.format_label.empty());
  OkButton->setVisible(logic.finish_shown);
  // The extend button and its minutes belong to a running recording, so they are seen in the
  // Progress layout and not during a countdown.
  ExtensionButton->setVisible(logic.layout == AlarmLogic::Layout::Progress);
  ExtensionTimeCombo->setVisible(logic.layout == AlarmLogic::Layout::Progress);
  ProgressBar->SetPercent(logic.percent);
  if (logic.layout == AlarmLogic::Layout::Hidden)
    hide();
  else if (!isVisible())
    show();
}

void TAlarmForm::ShowCountdown(bool first, TDateTime start) {
  logic.ShowCountdown(first, start, now_());
  // The compact countdown size is applied on the first call alone; later calls of the same
  // countdown update the text and leave the window's size as it is.
  if (first) resize(224, 100);
  Sync();
}
void TAlarmForm::SetScheduledInfo(const std::string& file, TDateTime start, TDateTime end) {
  logic.SetScheduledInfo(file, start, end);
  Sync();
}
void TAlarmForm::SetRecordingInfo(const std::string& file, int minutes) {
  logic.SetRecordingInfo(file, minutes);
  Sync();
}
void TAlarmForm::UpdateProgress(bool show_percent, double elapsed, double length) {
  logic.UpdateProgress(show_percent, elapsed, length);
  Sync();
}
void TAlarmForm::OkButtonClick(bool by_main) {
  logic.OkButtonClick(by_main);
  Sync();
}

// Uses the window's present width and height, so any resize, such as the one on the first
// ShowCountdown, has to be done before this call.
void TAlarmForm::Place(bool full_screen, int monitor_height, const WindowRect& main) {
  const WindowRect r = PlaceRecordingWindow(full_screen, monitor_height, main, width(), height());
  move(r.left, r.top);
}

// Moves the focus between the three buttons and the minutes combo by key. AlarmKeyMove returns the
// new focus and combo index and reports a pressed button through its last argument; the form then
// applies these to the real widgets.
void TAlarmForm::HandleKey(AlarmKey key) {
  // Read again for each key, because the user may have picked another entry with the mouse since
  // the last one.
  keys.combo_index = ExtensionTimeCombo->currentIndex();
  // Combo stands for "no button pressed" here: if AlarmKeyMove leaves it alone, nothing is clicked
  // below.
  AlarmFocus pressed = AlarmFocus::Combo;
  keys = AlarmKeyMove(keys, key, ExtensionTimeCombo->count(), &pressed);
  ExtensionTimeCombo->setCurrentIndex(keys.combo_index);
  // The order must follow the values of AlarmFocus, since both casts below use them as indices
  // into this array.
  QWidget* const focus[] = {OkButton, CancelButton, ExtensionButton, ExtensionTimeCombo};
  focus[static_cast<int>(keys.focus)]->setFocus();
  // The cast to a push button holds for the first three entries but not for the combo, which is
  // why Combo is excluded. click() runs the same handlers as the mouse does.
  if (pressed != AlarmFocus::Combo) static_cast<QPushButton*>(focus[static_cast<int>(pressed)])->click();
}

// ---- Second device ----

TMultiRecForm::TMultiRecForm(IRecordingHost& host, std::function<TDateTime()> now, QWidget* owner)
    : gui::Form("TMultiRecForm", "Multi Record Alarm", owner), logic(host), now_(std::move(now)) {
  Build(this);
  setStyleSheet("background: rgb(192,192,192);");
  // One tick a second, but the timer runs only while a recording does: Sync switches it with
  // logic.running.
  RecordTimer.SetInterval(1000);
  RecordTimer.OnTimer = [this] {
    logic.Tick(now_());
    Sync();
  };
  QObject::connect(OkButton, &QPushButton::clicked, this, [this] { OkButtonClick(); });
  QObject::connect(CancelButton, &QPushButton::clicked, this, [this] {
    logic.CancelButtonClick();
    Sync();
  });
  QObject::connect(ExtensionButton, &QPushButton::clicked, this, [this] {
    logic.ExtendButtonClick(S(ExtensionTimeCombo->currentText()));
    Sync();
  });
  // No system buttons: a close request leaves a running recording's window up (its buttons
  // end it) and only hides an idle one; the main window keeps using the form.
  OnClose = [this](gui::CloseAction& action) {
    action = logic.running ? gui::CloseAction::caNone : gui::CloseAction::caHide;
  };
}

// logic.running drives both the timer and the window's visibility, so the window comes up and
// starts counting at the first Sync after a start, and disappears at the first one after the end.
void TMultiRecForm::Sync() {
  setWindowTitle(Q(logic.caption));
  DigitLabel->setText(Q(logic.digits));
  DurationLabel->setText(Q(logic.duration_label));
  // A value over 100 is shown as a full bar; 130 becomes 100.
  ProgressBar->SetPercent(std::min(logic.percent, 100));
  RecordTimer.SetEnabled(logic.running);
  setVisible(logic.running);
}
void TMultiRecForm::SetRecordInfo(const std::string& file, int minutes, bool digital, bool native_mpeg) {
  logic.SetRecordInfo(file, minutes, digital, native_mpeg);
  Sync();
}
// The window is not shown here directly. Sync does it, together with starting the timer, once the
// logic counts as running.
void TMultiRecForm::StartProgress(TDateTime start, TDateTime length) {
  logic.StartProgress(start, length);
  Sync();
}
void TMultiRecForm::StopProgress() {
  logic.StopProgress();
  Sync();
}

// ---- Reserved list ----

TRecordListForm::TRecordListForm(schedule::ReservationStore& store, IListHost& host, QWidget* owner)
    : gui::Form("TRecordListForm", "Recording Scheduler", owner), store_(store), host_(host), editor_(store, host) {
  resize(761, 371);
  RecordListView = new QTreeWidget(this);
  RecordListView->setGeometry(215, 42, 540, 320);
  RecordListView->setRootIsDecorated(false);
  RecordListView->setSelectionMode(QAbstractItemView::ExtendedSelection);
  RecordListView->setHeaderLabels({"Info", "Type", "Title", "Channel", "Date", "Time", "Cycle", "GCode", "Stat", "End",
                                   "PgName", "Device"});
  // Hides Info, GCode, Stat, End and PgName. They still take their places in the row, so the cells
  // RecordListRow returns must keep the order of the header labels above.
  for (int c : {0, 7, 8, 9, 10}) RecordListView->setColumnHidden(c, true);
  // Passes the caption, not the column number, so SortByColumn depends on the header texts and not
  // on their order.
  QObject::connect(RecordListView->header(), &QHeaderView::sectionClicked, this, [this](int c) {
    SortByColumn(S(RecordListView->headerItem()->text(c)));
  });
  TitleEdit = new QLineEdit(this);
  TitleEdit->setGeometry(59, 107, 140, 22);
  TitleEdit->setMaxLength(255);
  DateTimePicker = new QDateEdit(this);
  DateTimePicker->setGeometry(59, 143, 140, 22);
  StartHourCombo = Combo(this, HourItems(), false, 59, 178, 80);
  QStringList mins;
  for (int m = 0; m < 60; m += 5) mins << QString("%1").arg(m, 2, 10, QChar('0'));
  StartMinCombo = Combo(this, mins, true, 142, 178, 57);
  DurationCombo = Combo(this, {"5", "10", "15", "20", "30", "45", "60", "90", "120", "180", "240", "300", "600"}, true,
                        59, 213, 80);
  DurationCombo->setCurrentText("60");
  CycleCombo = Combo(this, RepeatItems(), false, 78, 246, 120);
  IsRecord = new QCheckBox("Watch only", this);
  IsRecord->move(26, 275);
  // The date can be chosen for repeat kinds 0 to 2 and is locked for 3 to 6 and for an empty
  // selection.
  QObject::connect(CycleCombo, &QComboBox::currentIndexChanged, this,
                   [this](int k) { DateTimePicker->setEnabled(k >= 0 && k <= 2); });
  QObject::connect(DurationCombo, &QComboBox::currentTextChanged, this, [this](const QString& t) {
    // Text that is no number counts as 0, so clearing the field or typing 0 brings back 60 at
    // once. The second signal this causes ends here, as 60 is not below 1.
    if (NumberOr(S(t), 0) < 1) DurationCombo->setCurrentText("60");
  });
  // Watch only: a one-minute reservation on the first device; neither device nor duration is
  // chosen then.
  QObject::connect(IsRecord, &QCheckBox::toggled, this, [this](bool watch) {
    if (watch) {
      // The text 1 is not in the list but the combo is editable, and the check above accepts it
      // because it refuses values below 1.
      DurationCombo->setCurrentText("1");
      // isVisibleTo asks whether the combo would show along with the form, so the test also works
      // while the form itself is hidden. Going back to index 0 runs DeviceChanged, which rebuilds
      // the channel list.
      if (DeviceCombo->isVisibleTo(this) && DeviceCombo->currentIndex() > 0) DeviceCombo->setCurrentIndex(0);
    }
    DurationCombo->setEnabled(!watch);
    DeviceCombo->setEnabled(!watch);
  });
  DeviceCombo = Combo(this, {}, false, 59, 42, 140);
  // Stays hidden until SetDevices gets more than one device to choose from.
  DeviceCombo->hide();
  ChannelCombo = Combo(this, {}, false, 59, 72, 140);
  ChannelCombo->setMaxVisibleItems(16);
  QObject::connect(DeviceCombo, &QComboBox::currentIndexChanged, this, [this] { DeviceChanged(); });
  QObject::connect(ChannelCombo, &QComboBox::currentIndexChanged, this, [this](int i) {
    // The index is -1 while the combo is empty, and entries_ runs parallel to its items. Choosing
    // another channel replaces the title, including one typed by hand.
    if (i >= 0 && i < static_cast<int>(entries_.size()))
      TitleEdit->setText(Q(DefaultTitle(entries_[static_cast<size_t>(i)], context.country)));
  });
  InsertButton = SkinnedButton(this, "Insert", 20, 310);
  EditButton = SkinnedButton(this, "Edit", 95, 310);
  DeleteButton = SkinnedButton(this, "Delete", 20, 340);
  OkButton = SkinnedButton(this, "OK", 95, 340);
  OnClick(InsertButton, [this] { InsertButtonClick(); });
  OnClick(EditButton, [this] { EditButtonClick(); });
  OnClick(DeleteButton, [this] { DeleteButtonClick(); });
  OnClick(OkButton, [this] {
    // Outside list mode a successful insert has already given mrOk in InsertEntry, so leaving
    // through this button then means that nothing was inserted.
    SetModalResult(list_mode ? gui::mrOk : gui::mrCancel);
    hide();
  });
  QObject::connect(RecordListView, &QTreeWidget::itemDoubleClicked, this, [this] { EditButtonClick(); });
  RecordListView->installEventFilter(this);
  // EditButtonClick opens its dialog through this function, so assigning another one changes how
  // the dialog is run without touching the editing steps.
  RunModal = [](gui::Form& f) { return f.ShowModal(); };
}

bool TRecordListForm::eventFilter(QObject* watched, QEvent* e) {
  // The pointer is tested before it is compared, as events can reach the filter while the list
  // doesn't exist yet.
  if (RecordListView && watched == RecordListView && e->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(e)->key();
    // The comma runs the action and then returns true, which keeps the key from also reaching the
    // list.
    if (key == Qt::Key_Delete) return DeleteButtonClick(), true;
    if (key == Qt::Key_Return || key == Qt::Key_Enter) return EditButtonClick(), true;
  }
  return gui::Form::eventFilter(watched, e);
}

void TRecordListForm::LoadSkin(HMODULE module) {
  // Kept because ShowEntries picks the last button's strip again, as list_mode may have changed by
  // then.
  skin_ = module;
  LoadSkinStrip(InsertButton, module, "RESERVE_LIST_INSERT");
  LoadSkinStrip(DeleteButton, module, "RESERVE_LIST_DELETE");
  LoadSkinStrip(EditButton, module, "RESERVE_LIST_EDIT");
  LoadSkinStrip(OkButton, module, list_mode ? "RESERVE_LIST_OK" : "RESERVE_LIST_CANCEL");
}

// Prepares the form for showing. The caller sets list_mode, the context and the current channel
// beforehand, because the button strip and the preselected channel are worked out from them here.
void TRecordListForm::ShowEntries() {
  LoadSkinStrip(OkButton, skin_, list_mode ? "RESERVE_LIST_OK" : "RESERVE_LIST_CANCEL");
  // Date, hour and minute come from one mark, so they fit together even when the next mark lies on
  // another day.
  const DefaultStart d = NextFiveMinuteMark(host_.Now());
  const schedule::CivilTime c = schedule::DecodeDateTime(d.date);
  DateTimePicker->setDate(QDate(c.year, c.month, c.day));
  StartHourCombo->setCurrentIndex(d.hour);
  StartMinCombo->setCurrentText(QString("%1").arg(d.minute, 2, 10, QChar('0')));
  // Done before DeviceChanged: unticking the box unlocks the duration and device combos if it was
  // ticked the last time.
  IsRecord->setChecked(false);
  DeviceChanged();
  // The store is read again first, because RefreshReserveList draws what store_.list() holds and
  // loads nothing itself.
  store_.LoadReservations();
  RefreshReserveList();
}

// Replaces the device list and selects the first device. Labels count from 1, so the first device
// with model X reads "1)X", while the index stays zero-based.
void TRecordListForm::SetDevices(std::vector<ListDevice> devices) {
  devices_ = std::move(devices);
  // Keeps clear() and the first addItem from running DeviceChanged on a half-filled list. The
  // blocker lasts to the end of the method, so the change is handled by the direct call on the
  // last line.
  const QSignalBlocker block(DeviceCombo);
  DeviceCombo->clear();
  for (size_t i = 0; i < devices_.size(); ++i) DeviceCombo->addItem(Q(std::to_string(i + 1) + ")" + devices_[i].model));
  DeviceCombo->setCurrentIndex(devices_.empty() ? -1 : 0);
  DeviceCombo->setVisible(devices_.size() > 1);
  DeviceChanged();
}

// Returns -1 when no device is chosen; the callers test for it before they index devices_.
int TRecordListForm::ChosenDevice() const {
  const int i = DeviceCombo->currentIndex();
  return i >= 0 && i < static_cast<int>(devices_.size()) ? i : -1;
}

void TRecordListForm::DeviceChanged() {
  FillChannels();
  // Without a chosen device watch-only stays available.
  const int d = ChosenDevice();
  // Watch-only reservations are for the main device (not the picture-in-picture one).
  IsRecord->setEnabled(d < 0 || (devices_[static_cast<size_t>(d)].main && !devices_[static_cast<size_t>(d)].pip));
}

// Rebuilds the channel combo for the chosen device and preselects the channel now tuned. entries_
// and the combo's items have the same order, which InsertButtonClick and the title handler rely
// on.
void TRecordListForm::FillChannels() {
  const int d = ChosenDevice();
  // With no device chosen a default ListDevice is used; with no ChannelsOf function set the list
  // is simply empty.
  const ListDevice device = d >= 0 ? devices_[static_cast<size_t>(d)] : ListDevice{};
  entries_ = ChannelsOf ? BuildChannelEntries(ChannelsOf(device.signal_type), device, context) : std::vector<ChannelEntry>{};
  // Holds back the handler that sets the title, which would otherwise run for intermediate
  // selections. That is why the title is set by hand at the end.
  const QSignalBlocker block(ChannelCombo);
  ChannelCombo->clear();
  // -1 is the combo's "nothing selected", needed for an empty list. Otherwise row 0 is the
  // fallback when the current channel isn't found.
  int selected = entries_.empty() ? -1 : 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    ChannelCombo->addItem(Q(entries_[i].text));
    const auto chosen = SelectedChannelOf(entries_[i], digital_only, context.air);
    // Both the code and the program must match. Once a row after the first has been taken, later
    // matches are ignored because selected is no longer 0.
    if (selected == 0 && chosen.tuned && entries_[i].channel.rf_code == current_code &&
        entries_[i].channel.program == current_program)
      selected = static_cast<int>(i);
  }
  ChannelCombo->setCurrentIndex(selected);
  if (selected >= 0) TitleEdit->setText(Q(DefaultTitle(entries_[static_cast<size_t>(selected)], context.country)));
}

// Collects device and channel from the widgets and leaves the rest to InsertEntry. Returns the new
// reservation's code, or an empty string if nothing was inserted.
std::string TRecordListForm::InsertButtonClick() {
  const int i = ChannelCombo->currentIndex();
  if (ChannelCombo->currentText().isEmpty() || i < 0 || i >= static_cast<int>(entries_.size())) return "";
  const SelectedChannel c = SelectedChannelOf(entries_[static_cast<size_t>(i)], digital_only, context.air);
  const int d = ChosenDevice();
  ReservationEditor::Manual m;
  // Without a device the identifier and the letter keep the defaults of Manual.
  if (d >= 0) {
    m.dev_id = devices_[static_cast<size_t>(d)].id;
    m.kind_letter = devices_[static_cast<size_t>(d)].signal_type == 2 ? 'D' : 'M';
  }
  // The position is zero-based text, and no device counts as the first: -1 gives "0", the second
  // device gives "1".
  m.device_position = std::to_string(std::max(d, 0));
  return InsertEntry(m, c.code, c.program, StationNameOf(S(ChannelCombo->currentText())));
}

// Corrects the first selected row. The row number is used directly as a position in store_.list(),
// which holds because RefreshReserveList adds the rows in exactly that order.
void TRecordListForm::EditButtonClick() {
  const auto selected = RecordListView->selectedItems();
  if (selected.empty()) return;
  const int row = RecordListView->indexOfTopLevelItem(selected[0]);
  if (row < 0 || row >= static_cast<int>(store_.list().size())) return;
  const TReserveItem item = store_.list()[static_cast<size_t>(row)];
  TViewerCorrectRecordForm dialog(this);
  int device_index = -1;
  // With one device or none the loop doesn't run and the index stays -1, which tells the dialog to
  // leave the device out of its information text.
  for (size_t k = 0; k < devices_.size() && devices_.size() > 1; ++k)
    if (devices_[k].id == item.DevId) device_index = static_cast<int>(k);
  dialog.SetReserveInfo(schedule::UnpackAttribute(item.Attribute).repeat, item.IsRecord, item.Start_Time, item.End_Time,
                        item.ReserveFName, item.ReserveChName, device_index,
                        device_index >= 0 ? devices_[static_cast<size_t>(device_index)].model : "");
  const QPoint centre = RecordListView->mapToGlobal(RecordListView->rect().center());
  // The dialog gets its size in its constructor, so it can be centred on the list before it is
  // shown.
  dialog.move(centre.x() - dialog.width() / 2, centre.y() - dialog.height() / 2);
  // An OK without a real change is treated like a cancel: neither the store nor the list is
  // touched.
  if (RunModal(dialog) != gui::mrOk || !dialog.values.changed) return;
  editor_.Correct(static_cast<size_t>(row), dialog.values);
  RefreshReserveList();
}

// Draws the list anew in store order, which keeps row number and store position equal. The
// selection is lost with the old items.
void TRecordListForm::RefreshReserveList() {
  RecordListView->clear();
  // Taken once, so the rows are judged against the same moment.
  const TDateTime now = host_.Now();
  for (const TReserveItem& item : store_.list()) {
    QStringList cols;
    for (auto& t : RecordListRow(item, now, std::to_string(item.DevId) + ")")) cols << Q(t);
    RecordListView->addTopLevelItem(new QTreeWidgetItem(cols));
  }
}

// For callers that already know device and channel. The device letter and position keep their
// defaults, while title, date, time, cycle and watch-only still come from the form's fields.
std::string TRecordListForm::InsertButtonClick(int32_t dev_id, int channel, int program, const std::string& station) {
  ReservationEditor::Manual m;
  m.dev_id = dev_id;
  return InsertEntry(m, channel, program, station);
}

std::string TRecordListForm::InsertEntry(ReservationEditor::Manual m, int channel, int program,
                                         const std::string& station) {
  m.channel = channel;
  m.program = program;
  m.station = station;
  m.watch_only = IsRecord->isChecked();
  m.repeat = CycleCombo->currentIndex();
  m.title = S(TitleEdit->text());
  const QDate d = DateTimePicker->date();
  // EncodeDate can fail; then nothing is inserted and the caller gets the empty code.
  const auto date = schedule::EncodeDate(d.year(), d.month(), d.day());
  if (!date) return "";
  // The minute and duration are passed as text, because both combos are editable and can hold
  // values that aren't in their lists.
  m.times = GetEnteredTimes(*date, m.repeat, StartHourCombo->currentIndex(), S(StartMinCombo->currentText()),
                            S(DurationCombo->currentText()));
  const std::string code = editor_.Insert(m);
  if (!code.empty()) {
    RefreshReserveList();
    // Outside list mode the form serves for a single reservation, so success ends it. In list mode
    // it stays open and shows the new row.
    if (!list_mode) SetModalResult(gui::mrOk);
  }
  return code;
}

// Turns the selection into store positions before anything is deleted, as the numbers are valid
// only for the list as drawn. The redraw afterwards makes them match again.
void TRecordListForm::DeleteButtonClick() {
  std::vector<size_t> rows;
  for (QTreeWidgetItem* it : RecordListView->selectedItems())
    rows.push_back(static_cast<size_t>(RecordListView->indexOfTopLevelItem(it)));
  editor_.DeleteRows(rows);
  RefreshReserveList();
}

// Sorts the store and not the widget, because a sort in the widget alone would break the match
// between rows and store positions. Date and Time both sort by Start_Time. A caption not in the
// table, such as Type, does nothing.
void TRecordListForm::SortByColumn(const std::string& caption) {
  static const std::pair<const char*, const char*> kColumns[] = {{"Title", "ReservePgName"}, {"Channel", "ReserveChName"},
                                                                 {"Date", "Start_Time"},     {"Time", "Start_Time"},
                                                                 {"Cycle", "Attribute"},     {"Device", "DevId"}};
  for (auto& [cap, column] : kColumns)
    if (caption == cap) {
      store_.LoadReservationsSorted(column);
      RefreshReserveList();
      return;
    }
}

// ---- Correction ----

TViewerCorrectRecordForm::TViewerCorrectRecordForm(QWidget* owner)
    : gui::Form("TViewerCorrectRecordForm", "", owner) {
  resize(320, 260);
  CurReserveInfo = new QPlainTextEdit(this);
  CurReserveInfo->setReadOnly(true);
  CurReserveInfo->setGeometry(10, 10, 300, 60);
  EditTitle = new QLineEdit(this);
  EditTitle->setMaxLength(255);
  EditTitle->setGeometry(90, 80, 220, 22);
  ComboStartTimeHour = Combo(this, HourItems(), false, 90, 110, 80);
  QStringList mins;
  for (int m = 0; m < 60; m += 5) mins << QString("%1").arg(m, 2, 10, QChar('0'));
  ComboStartTimeMin = Combo(this, mins, true, 180, 110, 60);
  // Holds the length in minutes, not a clock time: SetReserveInfo fills it with duration_text.
  ComboEndTimeMin = Combo(this, {"5", "10", "15", "20", "30", "45", "60", "90", "120", "180", "240", "300", "600"}, true,
                          90, 140, 80);
  ComboCycle = Combo(this, RepeatItems(), false, 90, 170, 140);
  ErrorLabel = new QLabel(this);
  ErrorLabel->setGeometry(10, 200, 300, 16);
  auto* ok = Button(this, "OK", 140, 225);
  auto* cancel = Button(this, "Cancel", 230, 225);
  QObject::connect(ok, &QPushButton::clicked, this, [this] { OkButtonClick(); });
  QObject::connect(cancel, &QPushButton::clicked, this, [this] { SetModalResult(gui::mrCancel); });
}

// Fills the dialog for one reservation. values comes first, since it works out the hour index,
// minute text and duration text that the widgets then take. A negative device_index means no
// device is to be named.
void TViewerCorrectRecordForm::SetReserveInfo(int repeat_kind, bool is_record, TDateTime start, TDateTime end,
                                              const std::string& title, const std::string& channel_name,
                                              int device_index, const std::string& model) {
  values.SetReserveInfo(repeat_kind, is_record, start, end, title);
  QStringList lines;
  for (auto& l : RecordCorrection::InfoLines(device_index >= 0, device_index, model, channel_name, is_record))
    lines << Q(l);
  CurReserveInfo->setPlainText(lines.join("\n"));
  EditTitle->setText(Q(title));
  ComboStartTimeHour->setCurrentIndex(values.hour_index);
  ComboStartTimeMin->setCurrentText(Q(values.minute_text));
  ComboEndTimeMin->setCurrentText(Q(values.duration_text));
  // The length of a watch-only reservation can't be edited.
  ComboEndTimeMin->setEnabled(is_record);
  // The list has seven entries, 0 to 6; a kind outside that range is shown as the nearest one, for
  // example 9 as 6.
  ComboCycle->setCurrentIndex(std::clamp(repeat_kind, 0, 6));
  setWindowTitle(Q(title));
}

// Lets values check and take over the fields. On refusal the reason is shown and the dialog stays
// open for another try; on success the opener finds the result in values.
bool TViewerCorrectRecordForm::OkButtonClick() {
  std::string error;
  if (!values.Ok(S(EditTitle->text()), ComboStartTimeHour->currentIndex(), S(ComboStartTimeMin->currentText()),
                 S(ComboEndTimeMin->currentText()), ComboCycle->currentIndex(), &error)) {
    ErrorLabel->setText(Q(error));
    return false;
  }
  SetModalResult(gui::mrOk);
  return true;
}

// ---- Instant recording and folder ----

TRecQueryForm::TRecQueryForm(QWidget* owner) : gui::Form("TRecQueryForm", "Instant Recording", owner) {
  resize(300, 140);
  FileNameEdit = new QLineEdit(this);
  FileNameEdit->setGeometry(10, 30, 280, 22);
  RecMinCombo = Combo(this, {"1", "2", "3", "5", "10", "20", "30", "45", "60", "90", "120", "150", "180", "240", "300", "600"},
                      true, 10, 70, 80);
  // The combo is editable, so this limits typed minutes to four characters.
  RecMinCombo->lineEdit()->setMaxLength(4);
  auto* ok = Button(this, "OK", 120, 105);
  auto* cancel = Button(this, "Cancel", 210, 105);
  QObject::connect(ok, &QPushButton::clicked, this, [this] { OkButtonClick(); });
  QObject::connect(cancel, &QPushButton::clicked, this, [this] { SetModalResult(gui::mrCancel); });
}

void TRecQueryForm::OkButtonClick() {
  // Both results are stored before the modal result is set, ready for the opener. Cancel leaves
  // file_name and minutes as they were.
  file_name = CleanRecordName(S(FileNameEdit->text()));
  minutes = InstantMinutes(S(RecMinCombo->currentText()));
  SetModalResult(gui::mrOk);
}

// bytes_per_second is kept for the status line, where it goes to FreeSpaceText together with the
// free space.
TDirSelectForm::TDirSelectForm(uint64_t bytes_per_second, QWidget* owner)
    : gui::Form("TDirSelectForm", "Select REC Folder", owner), rate_(bytes_per_second) {
  resize(320, 300);
  model_ = new QFileSystemModel(this);
  model_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
  model_->setRootPath("/");
  DirectoryListBox = new QTreeView(this);
  DirectoryListBox->setModel(model_);
  // Column 0 is the folder's name; the model's further columns are hidden.
  for (int c = 1; c < model_->columnCount(); ++c) DirectoryListBox->hideColumn(c);
  DirectoryListBox->setHeaderHidden(true);
  DirectoryListBox->setGeometry(5, 5, 310, 225);
  // A click takes the same way as a call from outside, so Directory, the tree and the status line
  // stay in step.
  QObject::connect(DirectoryListBox, &QTreeView::clicked, this,
                   [this](const QModelIndex& i) { SetDirectory(model_->filePath(i).toStdString()); });
  StatusBar1 = new QLabel(this);
  StatusBar1->setGeometry(5, 235, 310, 20);
  OKButton = Button(this, "OK", 160, 265);
  CancelButton = Button(this, "Cancel", 240, 265);
  QObject::connect(OKButton, &QPushButton::clicked, this, [this] { SetModalResult(gui::mrOk); });
  QObject::connect(CancelButton, &QPushButton::clicked, this, [this] { SetModalResult(gui::mrCancel); });
}

TDirSelectForm::~TDirSelectForm() = default;

// Takes the folder as the current choice, even if the tree can't find it; in that case the tree
// keeps its old position.
void TDirSelectForm::SetDirectory(const std::filesystem::path& dir) {
  Directory = dir;
  const QModelIndex at = model_->index(Q(dir.string()));
  // After a click the tree already stands on this folder, so it is moved just when the folder came
  // from elsewhere.
  if (at.isValid() && DirectoryListBox->currentIndex() != at) {
    DirectoryListBox->setCurrentIndex(at);
    DirectoryListBox->scrollTo(at);
  }
  std::error_code ec;
  // With the error code as argument a failed query doesn't throw; the status line is emptied
  // instead.
  const auto space = std::filesystem::space(dir, ec);
  StatusBar1->setText(ec ? QString() : Q(FreeSpaceText(dir.root_path().string(), space.available, rate_)));
}

// ---- Cut editor ----

TCutForm::TCutForm(IMarkBar& mark_bar, TSmartCut& cutter, QWidget* owner)
    : gui::Form("TCutForm", "Cut Editing", owner), editor(mark_bar), bar(mark_bar), cutter_(cutter) {
  resize(470, 300);
  CutListView = new QTreeWidget(this);
  CutListView->setGeometry(5, 5, 460, 200);
  CutListView->setRootIsDecorated(false);
  CutListView->setHeaderLabels({"FILE NAME", "IN", "OUT", "         LENGTH"});
  CutListView->setColumnWidth(0, 150);
  CutListView->setColumnWidth(1, 75);
  CutListView->setColumnWidth(2, 75);
  CutListView->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
  // Mouse presses on a Qt item view arrive at its viewport and keys at the view itself, so the
  // filter is installed on both.
  list_viewport_ = CutListView->viewport();
  list_viewport_->installEventFilter(this);
  CutListView->installEventFilter(this);
  // A name typed into the list: taken when it overwrites nothing, else the old one comes back.
  QObject::connect(CutListView, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
    // refreshing_ is set while RefreshList fills the list, so its own changes don't count as
    // typing. Column 0 is the name; times are edited through TimeEdit.
    if (refreshing_ || column != 0) return;
    editor.EndNameEdit(CutListView->indexOfTopLevelItem(item), S(item->text(0)));
    RefreshList();
  });
  // The time editor sits at the pixel position of its row and would stand over another row after
  // scrolling.
  QObject::connect(CutListView->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { HideTimeEditor(); });
  // A child of the viewport, so the rectangles from visualItemRect can be used for its position
  // without conversion.
  TimeEdit = new QLineEdit(CutListView->viewport());
  // The mask fixes the places: hours at 0, minutes at 3, seconds at 6. SelectField and the arrow
  // keys count on them.
  TimeEdit->setInputMask("99:99:99");
  TimeEdit->installEventFilter(this);
  TimeEdit->hide();
  QObject::connect(TimeEdit, &QLineEdit::cursorPositionChanged, this, [this](int, int now) { SelectField(now); });
  UpButton = new QPushButton("+", CutListView->viewport());
  DownButton = new QPushButton("-", CutListView->viewport());
  for (QPushButton* b : {UpButton, DownButton}) {
    b->resize(16, 9);
    b->hide();
  }
  QObject::connect(UpButton, &QPushButton::clicked, this, [this] { StepTime(true); });
  QObject::connect(DownButton, &QPushButton::clicked, this, [this] { StepTime(false); });
  TotalTimeEdit = new QLineEdit(this);
  TotalTimeEdit->setReadOnly(true);
  TotalTimeEdit->setGeometry(60, 210, 150, 22);
  PrefixEdit = new QLineEdit(this);
  PrefixEdit->setGeometry(270, 210, 120, 22);
  QObject::connect(PrefixEdit, &QLineEdit::textChanged, this, [this](const QString& t) { bar.SetPrefixName(S(t)); });
  OutputFolderEdit = new QLineEdit(this);
  OutputFolderEdit->setReadOnly(true);
  OutputFolderEdit->setGeometry(60, 240, 300, 22);
  PathButton = Button(this, "...", 365, 240, 30);
  QObject::connect(PathButton, &QPushButton::clicked, this, [this] { PathButtonClick(); });
  // Returns true after OK and writes the choice to folder; after a cancel folder is left as it
  // was.
  ChooseFolder = [this](std::filesystem::path& folder) {
    TDirSelectForm dialog(0, this);
    dialog.move(PathButton->mapToGlobal(QPoint(-80, 0)).x(), mapToGlobal(QPoint(0, 140)).y());
    dialog.SetDirectory(folder);
    if (dialog.ShowModal() != gui::mrOk) return false;
    folder = dialog.Directory;
    return true;
  };
  CutButton = Button(this, "Cut", 300, 270);
  CancelButton = Button(this, "Cancel", 380, 270);
  QObject::connect(CancelButton, &QPushButton::clicked, this, [this] { CancelButtonClick(); });
  PercentGauge = new controls::TProgressCtrl(this);
  PercentGauge->setGeometry(5, 270, 280, 16);
  cutter_.OnEvent = [this](int kind) {
    if (kind == TSmartCut::kProgress) PercentGauge->SetPercent(cutter_.percent());
    // A job can have several items, so the gauge starts again from 0 for the next one.
    if (kind == TSmartCut::kNextItem) PercentGauge->SetPercent(0);
    if (kind == TSmartCut::kFinished) CutFinished(true);
  };
  cutter_.OnError = [this](int) {
    // The message is shown only if someone listens and the cutter gives a text; the form becomes
    // idle again in either case.
    if (OnMessage && !cutter_.error().empty()) OnMessage(cutter_.error(), kErrorCaption, 12);
    CutFinished(false);
  };
}

// Lets the editor work out its rows from the marks again and redraws them. Call it after each
// change to marks, names or times.
void TCutForm::RefreshList() {
  editor.RefreshList();
  refreshing_ = true;
  // clear() deletes the items, so the current one is remembered by number. After a deletion the
  // same number picks the row that moved up, or none if the last row went.
  const int current = CutListView->indexOfTopLevelItem(CutListView->currentItem());
  CutListView->clear();
  for (const CutRow& r : editor.rows()) {
    auto* item = new QTreeWidgetItem({Q(r.name), Q(r.in), Q(r.out), Q(r.length)});
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    CutListView->addTopLevelItem(item);
  }
  if (current >= 0 && current < CutListView->topLevelItemCount())
    CutListView->setCurrentItem(CutListView->topLevelItem(current));
  refreshing_ = false;
  if (editor.rows().empty()) HideTimeEditor();
  CutListView->setEnabled(!editor.rows().empty());
  TotalTimeEdit->setText(Q(editor.total()));
  OutputFolderEdit->setText(Q(editor.output_folder.string()));
}

void TCutForm::HideTimeEditor() {
  TimeEdit->hide();
  UpButton->hide();
  DownButton->hide();
  // Mode 0 and row -1 mean that no time is being edited; StepTime tests for them.
  time_mode_ = 0;
  time_row_ = -1;
}

// Opens the time editor over the IN or OUT cell that was pressed, or closes it when the press
// falls elsewhere. x and y are viewport coordinates.
void TCutForm::PressList(int x, int y) {
  const int marks = bar.GetMarkCount();
  if (marks == 0 || CutListView->topLevelItemCount() == 0) return;
  QTreeWidgetItem* first = CutListView->topLevelItem(0);
  const int row_height = std::max(1, CutListView->visualItemRect(first).height());
  QTreeWidgetItem* hit = CutListView->itemAt(QPoint(x, y));
  // The filter sees the press before the list does, so the row has to be made current here for the
  // code below to find it selected.
  if (hit) CutListView->setCurrentItem(hit);
  const auto selected = CutListView->selectedItems();
  const int row = selected.empty() ? -1 : CutListView->indexOfTopLevelItem(selected[0]);
  // The limits follow the column widths set in the constructor: the name ends at 149, IN covers
  // 150 to 224 and OUT 225 to 299. With 3 marks and rows 20 high, a y above 80 closes the editor
  // too.
  if (y > row_height * (marks + 1) || x > 450 || row < 0 || x < 150 || x >= 300) return HideTimeEditor();
  const int state = bar.GetMarkState(row);
  const bool out = x > 224;
  // A time can be edited only if the mark has it: state 1 allows IN, state 2 allows OUT and state
  // 3 both.
  if (out ? !(state == 2 || state == 3) : !(state == 1 || state == 3)) return HideTimeEditor();
  // Mode 1 edits the IN time and mode 2 the OUT time, in StepTime as well.
  time_mode_ = out ? 2 : 1;
  time_row_ = row;
  const QRect cell = CutListView->visualItemRect(CutListView->topLevelItem(row));
  const int left = out ? 225 : 150, width = 75;
  // The cell is 75 wide: 59 for the text and 16 for the two buttons, which are stacked 9 apart.
  TimeEdit->setGeometry(left, cell.top() - 2, width - 16, cell.height() + 4);
  TimeEdit->setText(Q(out ? editor.rows()[static_cast<size_t>(row)].out : editor.rows()[static_cast<size_t>(row)].in));
  UpButton->move(left + width - 16, cell.top() - 2);
  DownButton->move(left + width - 16, cell.top() - 2 + 9);
  TimeEdit->show();
  UpButton->show();
  DownButton->show();
  TimeEdit->setCursorPosition(6);  // the seconds
  // Called directly as well, because the cursor signal doesn't come if the cursor already stood at
  // 6.
  SelectField(6);
  TimeEdit->setFocus();
}

// Maps a cursor place in the masked time to its field and selects the field's two digits. The step
// is kept in seconds: a cursor at 4 means minutes, step 60 and selection from 3; a cursor at 7
// means seconds and step 1.
void TCutForm::SelectField(int cursor) {
  step_ = cursor <= 1 ? 3600 : cursor <= 4 ? 60 : 1;
  const int start = cursor <= 1 ? 0 : cursor <= 4 ? 3 : 6;
  if (TimeEdit->selectionStart() != start || TimeEdit->selectedText().size() != 2) {
    // Selecting moves the cursor behind the selection. For the minutes that is place 5, which
    // would count as seconds if the signal came through and called this method again.
    const QSignalBlocker block(TimeEdit);
    TimeEdit->setSelection(start, 2);
  }
}

void TCutForm::StepTime(bool up) {
  if (time_mode_ == 0 || time_row_ < 0) return;
  // The editor can refuse a step; the list and the field then stay as they are.
  if (!editor.Step(time_row_, time_mode_ == 2, step_, up)) return;
  RefreshList();
  if (time_row_ < static_cast<int>(editor.rows().size())) {
    // setText puts the cursor at the end, and the signal would switch the step to seconds.
    // Blocked, step_ still tells the last line which field to select again.
    const QSignalBlocker block(TimeEdit);
    const CutRow& r = editor.rows()[static_cast<size_t>(time_row_)];
    TimeEdit->setText(Q(time_mode_ == 2 ? r.out : r.in));
  }
  SelectField(step_ == 3600 ? 0 : step_ == 60 ? 3 : 6);
}

void TCutForm::PathButtonClick() {
  std::error_code ec;
  std::filesystem::path folder = editor.output_folder;
  // If the output folder isn't there, the record folder takes its place as the start of the
  // choice. It is stored at once, so it remains the output folder even if the choice is cancelled.
  if (!std::filesystem::is_directory(folder, ec)) folder = record_folder;
  editor.output_folder = folder;
  if (ChooseFolder && ChooseFolder(folder)) editor.output_folder = folder;
  OutputFolderEdit->setText(Q(editor.output_folder.string()));
}

bool TCutForm::eventFilter(QObject* watched, QEvent* e) {
  // (The form also filters the application's events: only its own controls are looked at.)
  if (!watched || !TimeEdit) return gui::Form::eventFilter(watched, e);
  if (watched == list_viewport_ && e->type() == QEvent::MouseButtonPress) {
    const QPoint p = static_cast<QMouseEvent*>(e)->position().toPoint();
    PressList(p.x(), p.y());
  } else if (watched == CutListView && e->type() == QEvent::KeyPress &&
             static_cast<QKeyEvent*>(e)->key() == Qt::Key_Delete) {
    // (While a name is edited the keys go to the name's editor, not here.)
    const int row = CutListView->indexOfTopLevelItem(CutListView->currentItem());
    // The current row can be -1 or lie past the marks; then nothing is deleted, but the key is
    // still consumed.
    if (row >= 0 && row < bar.GetMarkCount()) {
      // Closed before the mark goes, since the row number it holds would afterwards belong to
      // another mark.
      HideTimeEditor();
      bar.DeleteMark(row);
      RefreshList();
    }
    return true;
  } else if (watched == TimeEdit && e->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(e)->key();
    if (key == Qt::Key_Up || key == Qt::Key_Down) return StepTime(key == Qt::Key_Up), true;
    if (key == Qt::Key_Left || key == Qt::Key_Right) {
      const int field = step_ == 3600 ? 0 : step_ == 60 ? 3 : 6;
      // Fields lie three places apart. Right from the minutes gives 6, right from the seconds
      // gives 9 and is held at 6, and left from the hours stays at 0.
      const int next = std::clamp(field + (key == Qt::Key_Right ? 3 : -3), 0, 6);
      TimeEdit->setCursorPosition(next);
      SelectField(next);
      return true;
    }
  }
  return gui::Form::eventFilter(watched, e);
}

// Starts a cut with the current marks and returns whether it started. The end is reported later
// through the cutter's events, which lead to CutFinished.
bool TCutForm::CutButtonClick(const std::string& input, int64_t stream_bytes) {
  PercentGauge->SetPercent(0);
  // The same marks serve for the output name and for the job, so the two can't differ.
  const std::vector<CutMark> marks = editor.BuildCutMarks();
  cutter_.SetInputFile(input);
  cutter_.SetExtension(editor.ext);
  cutter_.SetOutputFile(editor.JobOutputName(marks).string());
  // Any result but 0 means that the cut didn't start; idle and the button keep their state, so
  // another try is possible.
  if (cutter_.StartCut(marks, stream_bytes) != 0) return false;
  idle = false;
  CutButton->setEnabled(false);
  return true;
}

// Stops a running cut and makes the form ready for the next one. With nothing running it does
// nothing, and it doesn't close the window.
void TCutForm::CancelButtonClick() {
  if (idle) return;
  cutter_.Stop();
  idle = true;
  CutButton->setEnabled(true);
  PercentGauge->SetPercent(0);
}

// The common end for success and failure. After a failure only the idle state and the button are
// restored; the full gauge and the message are kept for success.
void TCutForm::CutFinished(bool done) {
  idle = true;
  CutButton->setEnabled(true);
  if (!done) return;
  PercentGauge->SetPercent(100);
  RefreshList();
  if (OnMessage) OnMessage("Cutting done.", kInfoCaption, 5);
}

// ---- Multi-device scheduler ----

TReserveRecForm::TReserveRecForm(ReserveRecScheduler& scheduler, std::function<TDateTime()> now, QWidget* owner)
    : gui::Form("TReserveRecForm", "Recording progress ", owner), scheduler_(scheduler), now_(std::move(now)) {
  setStyleSheet("background: rgb(192,192,192);");
  AlarmTimer.SetInterval(10000);
  // A tick the schedule database fails in is logged; the next tick tries again.
  auto guarded = [this](void (ReserveRecScheduler::*tick)(TDateTime)) {
    // The member pointer is captured by value, so the returned handler stays usable after guarded
    // itself has gone out of scope.
    return [this, tick] {
      try {
        (scheduler_.*tick)(now_());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "VantraHDTV: the recording scheduler's tick failed: %s\n", e.what());
      }
      // Runs after a failed tick too, so the panels show whatever state the scheduler has reached.
      Sync();
    };
  };
  AlarmTimer.OnTimer = guarded(&ReserveRecScheduler::AlarmTick);
  SecondTimer.SetInterval(1000);
  SecondTimer.OnTimer = guarded(&ReserveRecScheduler::SecondTick);
  AlarmTimer.SetEnabled(true);
  SecondTimer.SetEnabled(true);
  // Panel i belongs to slot i of the scheduler: Sync uses one index for both lists, and the
  // buttons pass it on as the slot number.
  for (int i = 0; i < kSlotCount; ++i) {
    Panel p;
    p.box = new QWidget(this);
    p.box->resize(390, 80);
    p.device = new controls::TScrollLabel(p.box);
    p.device->setGeometry(10, 26, 111, 16);
    p.device->SetSpeed(1500);
    p.file = new QLabel(p.box);
    p.file->setGeometry(130, 10, 180, 14);
    p.time = new QLabel(p.box);
    p.time->setGeometry(130, 62, 180, 14);
    p.progress = new controls::TProgressCtrl(p.box);
    p.progress->setGeometry(130, 30, 180, 16);
    auto* ok = Button(p.box, "OK", 320, 20, 60);
    auto* cancel = Button(p.box, "CANCEL", 320, 52, 60);
    // The click isn't followed by a Sync here; the panels catch up with the next timer tick, at
    // most about a second later.
    QObject::connect(ok, &QPushButton::clicked, this, [this, i] { scheduler_.OkButtonClick(i, now_()); });
    QObject::connect(cancel, &QPushButton::clicked, this,
                     [this, i] { scheduler_.CancelButtonClick(i, now_()); });
    p.box->hide();
    panels_.push_back(p);
  }
}

void TReserveRecForm::Sync() {
  for (int i = 0; i < kSlotCount; ++i) {
    const SlotPanel& s = scheduler_.slot_list()[i].panel;
    Panel& p = panels_[i];
    p.box->setVisible(s.shown);
    // A hidden panel keeps its old texts, which are replaced before it is seen again.
    if (!s.shown) continue;
    p.box->move(8, s.top);
    p.device->SetScrollMessage(Q(s.device_label));
    // Only the last part of the path is shown: /rec/news.ts becomes news.ts.
    p.file->setText(Q(std::filesystem::path(s.file_label).filename().string()));
    p.time->setText(Q(s.time_label));
    p.progress->SetPercent(std::min(s.percent, 100));
  }
  if (scheduler_.visible()) {
    // Placed when it shows and when a panel comes or goes; otherwise it stays where the user
    // moved it.
    const bool place = !isVisible() || height() != scheduler_.height();
    // The decision to place the window is made before this line, because resize and show change
    // the two things it tests.
    resize(406, scheduler_.height());
    show();
    // The bottom-right corner of its monitor, above the taskbar (the frame included).
    if (const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen(); place && screen) {
      // frameGeometry includes the title bar and borders only once the window has been shown, so
      // show() has to come first.
      const QRect work = screen->availableGeometry(), frame = frameGeometry();
      // QRect::right() is the last pixel inside, hence the + 1. On a work area from 0 to 1919 a
      // frame 412 wide gets its left edge at 1508.
      move(work.right() + 1 - frame.width(), work.bottom() + 1 - frame.height());
    }
  } else {
    hide();
  }
}

// ---- Guide window pages 5 and 6 ----

TEpgListPages::TEpgListPages(schedule::ReservationStore& store, schedule::RecordedStore& recorded, QTreeWidget* list,
                             std::function<TDateTime()> now)
    : store_(store), recorded_(recorded), list_(list), now_(std::move(now)) {}

void TEpgListPages::ShowReservationPage() {
  // page_ is 6 for reservations and 5 for recordings; the other methods choose their vector and
  // store by it.
  page_ = 6;
  // A copy, which sorting and deleting then work on. Showing the page again takes the store's
  // order and so drops a sort made here.
  reservations_ = store_.list();
  list_->setHeaderLabels({"Type", "Program", "CH", "Date", "Duration", "File", "Period", "Save"});
  Rebuild();
}

void TEpgListPages::ShowRecordedPage() {
  page_ = 5;
  recorded_.LoadRecordedList();
  recordings_ = recorded_.list();
  // There is no Type column here, so Program is column 0 on this page and column 1 on the
  // reservation page. SortCurrentPage gets the number as it counts on the current page.
  list_->setHeaderLabels({"Program", "CH", "Date", "Duration", "File", "Period", "Save"});
  Rebuild();
}

// Draws the current page from its vector, so that row r of the widget is element r. It has to
// follow each change to the vectors, as the selection methods turn rows straight into indices.
void TEpgListPages::Rebuild() {
  list_->clear();
  std::error_code ec;
  if (page_ == 6) {
    for (size_t i = 0; i < reservations_.size(); ++i) {
      int image = 0;
      QStringList cols;
      for (auto& t : ReservationPageRow(reservations_[i], i, &image, now_())) cols << Q(t);
      list_->addTopLevelItem(new QTreeWidgetItem(cols));
    }
  } else {
    for (size_t i = 0; i < recordings_.size(); ++i) {
      QStringList cols;
      // Whether the file is still on disk is looked up again for each row at each redraw.
      for (auto& t : RecordedPageRow(recordings_[i], i, RecordFileExists(recordings_[i].RecordFName))) cols << Q(t);
      list_->addTopLevelItem(new QTreeWidgetItem(cols));
    }
  }
  // The old selection went with the items, so the first row becomes the current one.
  if (list_->topLevelItemCount() > 0) list_->setCurrentItem(list_->topLevelItem(0));
}

// Sorts the page's own vector and leaves the store alone. Recordings also get a test for the
// file's existence, which one of their orders may need.
void TEpgListPages::SortCurrentPage(int column) {
  if (page_ == 6)
    SortReservations(reservations_, column);
  else
    SortRecordings(recordings_, column, [](const TRecordedItem& r) { return RecordFileExists(r.RecordFName); });
  Rebuild();
}

int TEpgListPages::DeleteSelectedRows() {
  std::vector<int> rows;
  for (QTreeWidgetItem* it : list_->selectedItems()) rows.push_back(list_->indexOfTopLevelItem(it));
  // Highest row first, because an erase shifts the rows behind it. With rows 1 and 4 selected, 4
  // goes first and 1 still names the right element.
  std::sort(rows.rbegin(), rows.rend());
  int n = 0;
  for (int r : rows) {
    if (page_ == 6 && r < static_cast<int>(reservations_.size())) {
      // Counts a row if the store really removed something for it. The row leaves the page in
      // either case, so the result can be smaller than the number of rows that went.
      n += store_.DeleteReservation(reservations_[r].GCode, reservations_[r].ReservePgName) > 0;
      reservations_.erase(reservations_.begin() + r);
    } else if (page_ == 5 && r < static_cast<int>(recordings_.size())) {
      n += recorded_.DeleteRecordedRow(recordings_[r].GCode, recordings_[r].RecordPgName) > 0;
      recordings_.erase(recordings_.begin() + r);
    }
  }
  Rebuild();
  return n;
}

// Succeeds for exactly one selected row on the reservation page; item is written only then.
bool TEpgListPages::SelectedReservation(TReserveItem* item) const {
  const auto selected = list_->selectedItems();
  if (page_ != 6 || selected.size() != 1) return false;
  const int r = list_->indexOfTopLevelItem(selected[0]);
  if (r < 0 || r >= static_cast<int>(reservations_.size())) return false;
  *item = reservations_[static_cast<size_t>(r)];
  return true;
}

std::string TEpgListPages::DetailText(int row) const {
  if (row < 0) return "";
  const auto r = static_cast<size_t>(row);
  // A pointer serves both kinds of page without copying the text, and null marks a row past the
  // end of the list.
  const std::string* etc = page_ == 6 ? (r < reservations_.size() ? &reservations_[r].etcStr : nullptr)
                                      : (r < recordings_.size() ? &recordings_[r].etcStr : nullptr);
  if (!etc) return "";
  std::string text;
  for (const auto& line : DetailLines(*etc)) text += (text.empty() ? "" : "\n") + line;
  return text;
}

std::vector<TRecordedItem> TEpgListPages::SelectedRecordings() const {
  std::vector<int> rows;
  for (QTreeWidgetItem* it : list_->selectedItems()) rows.push_back(list_->indexOfTopLevelItem(it));
  // selectedItems() promises no order, so the rows are sorted to return the recordings as they
  // stand in the list.
  std::sort(rows.begin(), rows.end());
  std::vector<TRecordedItem> out;
  if (page_ != 5) return out;
  for (int r : rows)
    if (r >= 0 && r < static_cast<int>(recordings_.size())) out.push_back(recordings_[static_cast<size_t>(r)]);
  return out;
}

bool TEpgListPages::CorrectSelected(const RecordCorrection& values, IListHost& host) {
  TReserveItem item;
  if (!SelectedReservation(&item)) return false;
  ReservationEditor editor(store_, host);
  const bool done = editor.CorrectItem(item, values);
  // Takes the store's list again after a failure as well, so the page shows what is really stored.
  ShowReservationPage();
  return done;
}

// Renames the selected recording's file and then its entry. Returns false, with nothing changed in
// the list or the store, if no single recording is selected, the file is gone, or the target or
// the rename is refused.
bool TEpgListPages::SaveAs(const std::filesystem::path& chosen) {
  const auto selected = list_->selectedItems();
  if (page_ != 5 || selected.size() != 1) return false;
  const int r = list_->indexOfTopLevelItem(selected[0]);
  if (r < 0 || r >= static_cast<int>(recordings_.size())) return false;
  // A reference, so the new name set below lands in the page's own list and Rebuild shows it.
  TRecordedItem& entry = recordings_[static_cast<size_t>(r)];
  const std::filesystem::path old = entry.RecordFName;
  if (!RecordFileExists(old)) return false;
  const auto target = SaveAsTarget(old, chosen);
  // The file is renamed before the entry, so a failed rename leaves the entry pointing at the old
  // name.
  if (!target || !schedule::RenameRecording(old, *target, old.extension().string())) return false;
  entry.RecordFName = target->string();
  recorded_.UpdateRecordedFileNameOf(entry.GCode, entry.RecordPgName, entry.RecordFName);
  Rebuild();
  return true;
}

}  // namespace vantra::reserve
