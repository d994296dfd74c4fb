/*
 * Builds the tray's Qt windows and ties their controls to the chooser, database, editor and power
 * classes, which hold the data and the rules. In the reservation window, control values are
 * gathered into plain structs and handed to the editor, and the list is then rebuilt from the
 * database's model. A list line is not a model index: the sort order kept by the last fill
 * translates between them, so the list has to be refilled after the model's rows change. The power
 * window works the same way, with its controls loaded from the stored settings and reloaded after
 * OK or Cancel. Refusals and caught errors go through replaceable message callbacks.
 */
#include "forms.h"

#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QScreen>
#include <algorithm>

#include "controls/strip_kit.h"
#include "gui/message_box.h"
#include "schedule/codes.h"
#include "settings/pvr_registry.h"
#include "win/debug.h"
#include "win/messages.h"
#include "win/shell.h"
#include "win/window.h"

namespace vantra::tray::forms {

using schedule::TDateTime;

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
// Passes the length explicitly because a string_view need not end in a zero byte.
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The position in the list is the 24-hour hour, and callers rely on that instead of reading the
// caption. Index 0 reads "00 AM", 12 reads "12 PM", and 21 reads "09 PM" because 21 % 12 is 9.
// Reordering or dropping an entry would shift stored start times.
QStringList HourItems() {
  QStringList items;
  for (int h = 0; h < 24; ++h)
    items << QString::asprintf("%02d %s", h % 12 == 0 && h ? 12 : h % 12, h < 12 ? "AM" : "PM");
  return items;
}
QStringList MinuteItems() {
  QStringList items;
  for (int m = 0; m < 60; m += 5) items << QString::asprintf("%02d", m);
  return items;
}
// Suggestions in minutes. The boxes that use them are editable with a three-character limit, so
// other values can be typed as well.
const QStringList kDurations = {"5", "10", "15", "20", "30", "45", "60", "90", "120", "150", "180", "240", "300", "600"};
QStringList CycleItems() {
  QStringList items;
  for (auto n : kCycleNames) items << Q(n);
  return items;
}

// A combo box has a line edit only while it is editable, so the length limit is applied after
// setEditable and skipped for fixed lists. A max_length of 0 means no limit.
QComboBox* Combo(QWidget* parent, const QStringList& items, bool editable, int max_length = 0) {
  auto* c = new QComboBox(parent);
  c->addItems(items);
  c->setEditable(editable);
  if (editable && max_length > 0) c->lineEdit()->setMaxLength(max_length);
  return c;
}

// A skinned button drawn from the project's own art: `frames` faces stacked, the caption on
// each.
controls::TBmButton* SkinButton(QWidget* parent, const QString& caption, int frames, int w, int h) {
  controls::strip_kit::ButtonArt art;
  art.width = w, art.height = h, art.frames_per_set = frames, art.caption = caption;
  auto* b = new controls::TBmButton(parent);
  b->SetDirection(controls::TDirection::_Vertical);
  b->SetBitmap(controls::strip_kit::ButtonStrip(art));
  b->SetTotalFrames(frames);
  b->setGeometry(0, 0, w, h);
  b->setToolTip(caption);
  return b;
}

// A date that EncodeDate refuses becomes 0 instead of raising an error.
TDateTime DateOf(const QDate& d) { return schedule::EncodeDate(d.year(), d.month(), d.day()).value_or(0); }
QDate QDateOf(TDateTime t) {
  const auto c = schedule::DecodeDateTime(t);
  return QDate(c.year, c.month, c.day);
}
// Year first with padded month and day, so that comparing these texts, as the list's sort does,
// also orders them by date.
std::string DateText(TDateTime t) { return QDateOf(t).toString("yyyy-MM-dd").toStdString(); }

settings::TPvrRegistry DataKey() { return settings::TPvrRegistry(HKEY_CURRENT_USER, settings::kDataKey); }

}  // namespace

void ShowTrayMessage(const std::string& text) {
  gui::TimedMessageBox(nullptr, text.c_str(), "VantraHDTV Tray", MB_OK, kTrayMessageTimeoutMs, IDOK);
}

void ShowTrayError(const std::string& text) {
  gui::TimedMessageBox(nullptr, text.c_str(), "VantraHDTV Tray Error...", MB_OK | MB_ICONERROR, kTrayMessageTimeoutMs,
                       IDOK);
}

// The error is written to the debug output before it is shown, so it is logged even when `show` is
// empty. Exceptions not derived from std::exception pass through to the caller, as does anything
// `show` itself raises.
bool RunGuarded(const std::function<void()>& action, const std::function<void(const std::string&)>& show) {
  try {
    action();
    return true;
  } catch (const std::exception& e) {
    OutputDebugStringA((std::string("VantraHdtvTray: ") + e.what()).c_str());
    if (show) show(e.what());
    return false;
  }
}

// ---- the device chooser

namespace {
gui::Form* g_shown_chooser = nullptr;
}

gui::Form* ShownDeviceChooser() { return g_shown_chooser; }

// The handlers below capture local variables by reference. That holds because ShowModal blocks
// until the form is closed, and form, buttons and timer all live in this function until then.
bool RunDeviceChooser(DeviceChooser& chooser) {
  gui::Form form("TVivazEPGSelDeviceForm", DeviceChooser::kCaption);
  form.setWindowTitle(DeviceChooser::kCaption);
  auto* layout = new QVBoxLayout(&form);
  std::vector<QRadioButton*> buttons;
  for (size_t i = 0; i < chooser.count(); ++i) {
    buttons.push_back(new QRadioButton(Q(chooser.captions()[i]), &form));
    // The radio buttons share one parent, so Qt keeps them mutually exclusive and checking one
    // clears the others.
    buttons.back()->setChecked(static_cast<int>(i) == chooser.marked());
    layout->addWidget(buttons.back());
  }
  auto* ok = new QPushButton(Q(chooser.ButtonCaption()), &form);
  ok->setObjectName("SelectButton");
  layout->addWidget(ok);
  // Copies the checked radio button into the chooser, whose own mark is what counts as the choice.
  // With no button checked the mark stays as it was.
  auto take = [&] {
    for (size_t i = 0; i < buttons.size(); ++i)
      if (buttons[i]->isChecked()) chooser.Mark(static_cast<int>(i));
  };
  gui::FormTimer timer;
  timer.SetInterval(1000);
  // Runs once a second. The mark is taken before Tick, so that a countdown ending on this tick
  // closes with the button the user last picked. The caption is read after Tick to show the new
  // count.
  timer.OnTimer = [&] {
    take();
    if (chooser.Tick()) form.SetModalResult(gui::mrOk);
    ok->setText(Q(chooser.ButtonCaption()));
  };
  QObject::connect(ok, &QPushButton::clicked, [&] {
    take();
    chooser.Ok();
    form.SetModalResult(gui::mrOk);
  });
  timer.SetEnabled(true);
  // Published just for the duration of ShowModal, since the form is a local object and the pointer
  // would dangle after the return. Closing the form without mrOk makes the result false.
  g_shown_chooser = &form;
  const bool result = form.ShowModal() == gui::mrOk;
  g_shown_chooser = nullptr;
  timer.SetEnabled(false);
  return result;
}

// ---- the information window

MessageForm::MessageForm() : gui::Form("TShowMsgForm", "VantraHDTV Tray Info...") {
  // Closing hides the window and keeps the object, so the same instance serves later messages.
  // Escape (27) and Enter (13) do the same as the OK button.
  setWindowTitle("VantraHDTV Tray Info...");
  setFixedSize(570, 84);
  label_ = new QLabel(this);
  label_->setGeometry(8, 4, 553, 48);
  label_->setWordWrap(true);
  label_->setAlignment(Qt::AlignCenter);
  auto* ok = new QPushButton("&OK", this);
  ok->setGeometry(245, 54, 80, 25);
  ok->setDefault(true);
  QObject::connect(ok, &QPushButton::clicked, [this] { hide(); });
  OnKeyDown = [this](WORD& key, Qt::KeyboardModifiers) {
    if (key == 27 || key == 13) hide();
  };
  KeyPreview = true;
}

// A message that arrives while the window is still open replaces the earlier text. Raising and
// activating then bring the already visible window to the front, which show alone would not do.
void MessageForm::ShowMessageBox(const std::string& text) {
  label_->setText(Q(text));
  show();
  raise();
  activateWindow();
}

std::string MessageForm::Text() const { return label_->text().toStdString(); }

// ---- the correction dialog

CorrectionDialog::CorrectionDialog(QWidget* owner) : gui::Form("TCorrectRecordForm", "CorrectRecordForm", owner) {
  // Labels and fields share a 30-pixel row pitch starting at 72, giving 72, 102, 132 and 162. A
  // new row has to keep to it, and the buttons at 196 and the fixed height have to move along.
  setFixedSize(261, 231);
  info = new QPlainTextEdit(this);
  info->setReadOnly(true);
  info->setGeometry(8, 8, 245, 56);
  info->setStyleSheet("color: teal; background: #fffbf0;");
  const char* labels[] = {"Title", "Start Time", "Duration", "Cycle"};
  for (int i = 0; i < 4; ++i) (new QLabel(labels[i], this))->setGeometry(8, 72 + i * 30, 70, 22);
  title = new QLineEdit(this);
  title->setMaxLength(255);
  title->setGeometry(80, 72, 173, 22);
  hour = Combo(this, HourItems(), false);
  hour->setGeometry(80, 102, 70, 22);
  (new QLabel("HR", this))->setGeometry(152, 102, 20, 22);
  minute = Combo(this, MinuteItems(), true, 2);
  minute->setGeometry(176, 102, 45, 22);
  (new QLabel("Min", this))->setGeometry(224, 102, 30, 22);
  duration = Combo(this, kDurations, true, 3);
  duration->setGeometry(80, 132, 70, 22);
  (new QLabel("Min", this))->setGeometry(152, 132, 30, 22);
  cycle = Combo(this, CycleItems(), false);
  cycle->setGeometry(80, 162, 110, 22);
  ok = new QPushButton("OK", this);
  ok->setGeometry(50, 196, 75, 25);
  cancel = new QPushButton("Cancel", this);
  cancel->setGeometry(136, 196, 75, 25);
  QObject::connect(ok, &QPushButton::clicked, [this] { OkClick(); });
  QObject::connect(cancel, &QPushButton::clicked, [this] { SetModalResult(gui::mrCancel); });
  // Centres the dialog over its owner each time it is shown, as the owner may have moved. Without
  // an owner the position is left alone.
  OnShow = [this] {
    if (auto* w = parentWidget())
      move(w->x() + w->width() / 2 - width() / 2, w->y() + w->height() / 2 - height() / 2);
    ok->setFocus();
  };
}

// Start and length are taken from the same time text the list shows, parsed back into hours and
// minutes. The duration is the difference in minutes: 21:30 to 22:15 gives 1335 - 1290 = 45. A
// text that does not parse falls back to a default TimeRange. The row is copied into row_, so the
// later OK check does not depend on the model.
void CorrectionDialog::SetReservation(const schedule::TReserveItem& row, const std::string& device_name) {
  row_ = row;
  setWindowTitle(Q(row.ReservePgName));
  title->setText(Q(row.ReservePgName));
  const auto range = ParseTimeRange(TimeRangeText(row.Start_Time, row.End_Time));
  const TimeRange r = range.value_or(TimeRange{});
  hour->setCurrentIndex(r.start_hour);
  minute->setEditText(QString::asprintf("%02d", r.start_minute));
  const int i = cycle->findText(Q(CycleName(row.Attribute)));
  if (i >= 0) cycle->setCurrentIndex(i);
  duration->setEditText(QString::number(r.end_hour * 60 + r.end_minute - (r.start_hour * 60 + r.start_minute)));
  const std::string type = row.IsRecord ? "Rec" : "Watch";
  info->setPlainText(Q(" Recording Device  : " + device_name + "\n Recording Channel : " + row.ReserveChName +
                       "\n Recording Type    : " + type));
  // A watch reservation shows its duration but does not let it be changed.
  duration->setEnabled(row.IsRecord);
}

// The hour travels as the list index in 24-hour form, so "09 PM" is sent as "21"; the cycle is an
// index too. The braces fill Correction by position, so this order must follow the order of its
// fields.
ReservationEditor::Correction CorrectionDialog::Values() const {
  return {std::to_string(hour->currentIndex()), minute->currentText().toStdString(),
          duration->currentText().toStdString(), cycle->currentIndex(), title->text().toStdString()};
}

// Invalid or unchanged values end the dialog as Cancel and without a message, and EditSelected
// then skips the correction.
void CorrectionDialog::OkClick() {
  SetModalResult(ReservationEditor::CorrectionValid(row_, Values()) ? gui::mrOk : gui::mrCancel);
}

// ---- the reservation window

ReservationWindow::ReservationWindow(TrayDatabase& db, IViewerLink& viewer, int country_code,
                                     CorrectionDialog& correction)
    : gui::Form("TTitanepgListForm", "TitanepgListForm"),
      db_(db),
      viewer_(viewer),
      country_code_(country_code),
      correction_(correction),
      editor_(db, viewer) {
  // The handlers connected further down use the public controls directly, so each control has to
  // be created before the code that touches it. The child widgets belong to this window or its
  // panel, and Qt deletes them with their parent.
  SetBorderless(true);
  SetDraggable(true);
  setFixedSize(762, 369);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0x2b, 0x35, 0x4a));
  pal.setColor(QPalette::WindowText, Qt::white);
  setPalette(pal);

  // The editor on the left.
  auto* panel = new QWidget(this);
  panel->setGeometry(8, 40, 200, 320);
  panel->setAutoFillBackground(true);
  QPalette pp = panel->palette();
  pp.setColor(QPalette::Window, QColor(0x3a, 0x48, 0x64));
  panel->setPalette(pp);
  const char* labels[] = {"Device", "Channel", "Title", "Date", "Start", "Duration", "Cycle"};
  const int tops[] = {30, 60, 91, 120, 152, 182, 210};
  for (int i = 0; i < 7; ++i) (new QLabel(labels[i], panel))->setGeometry(4, tops[i], 52, 22);
  device = Combo(panel, {}, false);
  device->setGeometry(59, 30, 122, 21);
  channel = Combo(panel, {}, false);
  channel->setMaxVisibleItems(16);
  channel->setGeometry(59, 60, 122, 22);
  title = new QLineEdit(panel);
  title->setGeometry(59, 91, 122, 21);
  date = new QDateEdit(panel);
  date->setCalendarPopup(true);
  date->setDisplayFormat("yyyy-MM-dd");
  date->setGeometry(59, 120, 121, 22);
  hour = Combo(panel, HourItems(), true);
  hour->setGeometry(59, 152, 65, 22);
  minute = Combo(panel, MinuteItems(), true, 2);
  minute->setGeometry(142, 152, 38, 22);
  duration = Combo(panel, kDurations, true, 3);
  duration->setGeometry(59, 182, 80, 22);
  duration->setEditText("60");
  cycle = Combo(panel, CycleItems(), false);
  cycle->setGeometry(59, 210, 102, 22);
  is_record = new QCheckBox("Watch only", panel);
  is_record->setGeometry(24, 234, 160, 20);
  is_named = new QCheckBox("Automatic file name", panel);
  is_named->setGeometry(24, 254, 160, 20);
  insert_button = SkinButton(panel, "Insert", 3, 58, 20);
  insert_button->move(44, 290);

  // The list on the right.
  list = new QTableWidget(this);
  list->setGeometry(216, 40, 538, 290);
  list->setColumnCount(7);
  list->setHorizontalHeaderLabels({"Type", "Program", "Channel", "Date", "Time", "Cycle", "Device"});
  const int widths[] = {40, 94, 80, 70, 80, 70, 90};
  for (int c = 0; c < 7; ++c) list->setColumnWidth(c, widths[c]);
  list->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->verticalHeader()->hide();
  list->setFont(QFont("Arial", 9));
  delete_button = SkinButton(this, "Delete", 2, 58, 20);
  delete_button->move(216, 338);
  edit_button = SkinButton(this, "Edit", 2, 58, 20);
  edit_button->move(280, 338);
  ok_button = SkinButton(this, "OK", 3, 58, 20);
  ok_button->move(696, 338);
  auto* caption = new QLabel("Recording Scheduler", this);
  caption->setGeometry(12, 8, 300, 24);
  partner_button = SkinButton(this, "Connect Vivaz HomePage", 3, 150, 22);
  partner_button->move(604, 10);
  partner_line = new QFrame(this);
  partner_line->setFrameShape(QFrame::VLine);
  partner_line->setGeometry(596, 10, 2, 22);
  // The listing service serves country code 1 only.
  partner_button->setVisible(country_code == 1);
  partner_line->setVisible(country_code == 1);

  // FillChannels silences the channel box while refilling it, so the channel handler does not run
  // and the automatic title has to be requested here.
  QObject::connect(device, &QComboBox::currentIndexChanged, [this](int) {
    FillChannels();
    if (!db_.model().channels().empty()) AutoTitle();
  });
  // The composite and S-Video entries are inputs added by FillChannels, not channels from the
  // model, so the input's name itself serves as title.
  QObject::connect(channel, &QComboBox::currentIndexChanged, [this](int) {
    const std::string text = channel->currentText().toStdString();
    if (text == kComposite || text == kSVideo) title->setText(Q(text));
    else AutoTitle();
  });
  // The date can be edited for the first three cycles; from index 3 on it is locked.
  QObject::connect(cycle, &QComboBox::currentIndexChanged, [this](int i) { date->setEnabled(i <= 2); });
  // Reacts to clicked, which setChecked does not emit. Code that resets the box, such as
  // FillChannels, must therefore set the duration box's state itself, while HarnessInsert uses
  // click() to get the same effect as a user. A single device stays locked either way, as there is
  // nothing to choose.
  QObject::connect(is_record, &QCheckBox::clicked, [this](bool on) {
    device->setEnabled(!on && device->count() != 1);
    if (on) duration->setEditText("1");
    duration->setEnabled(!on);
  });
  // Stored at the moment of the click, independent of any insert, and read back by RefreshEditor.
  QObject::connect(is_named, &QCheckBox::clicked, [](bool on) { DataKey().WriteInteger("AutoNamed", on ? 1 : 0); });
  // The database may fail under any of them: the message is shown and the window goes on.
  auto guarded = [this](void (ReservationWindow::*action)()) {
    // ShowMessage is looked up when the button is pressed, not when the handler is built, so a
    // callback replaced after construction takes effect.
    return [this, action](QWidget*) { RunGuarded([this, action] { (this->*action)(); }, ShowMessage); };
  };
  insert_button->OnClick = guarded(&ReservationWindow::InsertButtonClick);
  delete_button->OnClick = guarded(&ReservationWindow::DeleteButtonClick);
  edit_button->OnClick = guarded(&ReservationWindow::EditButtonClick);
  ok_button->OnClick = [this](QWidget*) { hide(); };
  partner_button->OnClick = [this](QWidget*) { PartnerButtonClick(); };
  QObject::connect(list, &QTableWidget::cellDoubleClicked, [this](int, int) {
    RunGuarded([this] { EditSelected(); }, ShowMessage);
  });
  QObject::connect(list->horizontalHeader(), &QHeaderView::sectionClicked, [this](int c) { SortBy(c); });
  KeyPreview = true;
  OnKeyDown = [this](WORD& key, Qt::KeyboardModifiers) {
    // Delete (46) counts only while the list has the focus. Otherwise, deleting a character in the
    // title or duration box would delete the selected reservation.
    if (key == 46 && focusWidget() == list) RunGuarded([this] { DeleteSelected(); }, ShowMessage);
    if (key == 27 || key == 13) hide();
  };
  // Places the window against the right edge with 34 pixels free below. On a 1920 by 1080 screen
  // that is x = 1920 - 762 = 1158 and y = 1080 - 369 - 34 = 677. With no primary screen the
  // rectangle is invalid and the window stays where it is.
  OnShow = [this] {
    const QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry() : QRect();
    if (screen.isValid()) move(screen.width() - width(), screen.height() - height() - 34);
  };
}

// The box index is used directly as an index into the model's devices, which works because
// RefreshEditor fills the box in that same order. Sorting or filtering the box would select the
// wrong device. No selection gives -1.
int32_t ReservationWindow::ChosenDevId() const {
  const auto& devices = db_.model().devices();
  const int i = device->currentIndex();
  return i >= 0 && static_cast<size_t>(i) < devices.size() ? devices[static_cast<size_t>(i)].DevId : -1;
}

void ReservationWindow::FillChannels() {
  // Clearing the box and adding the first item change the current index. Without the blocker, the
  // channel handler would run on a half-filled list and overwrite the title.
  QSignalBlocker block(channel);
  channel->clear();
  const int32_t dev = ChosenDevId();
  for (const auto& ch : db_.model().channels())
    if (ch.DevId == dev && !ch.ChNm.empty()) channel->addItem(Q(ch.ChNm));
  // The external inputs are offered just for a main device that reports them. The lookup yields
  // null for an unknown device, hence the test on the pointer first.
  if (const auto* d = db_.model().Device(dev); d && d->ExternalChannel && d->MainDevice) {
    channel->addItem(kComposite);
    channel->addItem(kSVideo);
  }
  channel->setCurrentIndex(channel->count() ? 0 : -1);
  // The plain channel name is the starting title; callers follow up with AutoTitle, which may
  // replace it. An empty channel list leaves the title empty.
  title->setText(channel->currentText());
  const auto* d = db_.model().Device(dev);
  // Switching devices drops the watch-only choice, which a main device alone may make. setChecked
  // does not run the click handler, so the duration box is unlocked here.
  is_record->setChecked(false);
  is_record->setEnabled(d && d->MainDevice);
  duration->setEnabled(true);
}

// Leaves the title untouched when the channel is not in the model or no automatic title can be
// made, so the name set by FillChannels remains.
void ReservationWindow::AutoTitle() {
  if (const auto* ch = db_.model().ChannelByName(ChosenDevId(), channel->currentText().toStdString()))
    if (auto t = MakeAutoTitle(*ch, country_code_)) title->setText(Q(*t));
}

// Devices and channels are reread before the boxes are filled from them. An error from the
// database passes to the caller, since there is no guard here.
void ReservationWindow::RefreshEditor(TDateTime now) {
  db_.ReadDeviceList();
  db_.ReadChannelList();
  {
    // With the device box silenced, its handler cannot run on partial data; FillChannels is called
    // once afterwards instead.
    QSignalBlocker block(device);
    device->clear();
    for (const auto& d : db_.model().devices()) device->addItem(Q(d.DevNm));
    device->setEnabled(device->count() != 1);
    device->setCurrentIndex(device->count() ? 0 : -1);
  }
  FillChannels();
  cycle->setCurrentIndex(0);
  const auto c = schedule::DecodeDateTime(now);
  const StartProposal p = NextFiveMinuteMark(c.hour, c.minute);
  minute->setEditText(QString::asprintf("%02d", p.minute));
  hour->setCurrentIndex(p.hour);
  // TDateTime counts in days, so adding 1 gives tomorrow when the proposed start falls past
  // midnight.
  date->setDate(QDateOf(now + (p.next_day ? 1 : 0)));
  // Kept as the fallback for Controls, in case the hour box ends up holding text that is not a
  // number.
  saved_hour_ = p.hour;
  auto key = DataKey();
  // With no stored value the box keeps its current state.
  if (key.ValueExists("AutoNamed")) is_named->setChecked(key.ReadInteger("AutoNamed", 0) != 0);
  if (!db_.model().channels().empty()) AutoTitle();
  date->setEnabled(true);
}

NewReservation ReservationWindow::Controls() const {
  NewReservation r;
  r.device_index = device->currentIndex();
  r.channel_text = channel->currentText().toStdString();
  r.title = title->text().toStdString();
  // The sense is inverted: the box behind is_record is captioned "Watch only", so a tick means no
  // recording.
  r.record = !is_record->isChecked();
  r.cycle = cycle->currentIndex();
  r.date = DateOf(date->date());
  // The hour is the list's index; a typed text that is not a number takes the saved hour.
  const bool numeric = ParseWhole(hour->currentText().left(2).toStdString()).has_value();
  // The first two characters decide whether the text is numeric, but the index supplies the hour:
  // "09 PM" passes as 09 and is sent as "21". Text such as "noon" fails on "no" and sends
  // saved_hour_.
  r.hour_text = std::to_string(numeric && hour->currentIndex() >= 0 ? hour->currentIndex() : saved_hour_);
  r.minute_text = minute->currentText().toStdString();
  r.duration_text = duration->currentText().toStdString();
  return r;
}

// Records the text even when it is empty, which clears the previous message; HarnessInsert reads
// an empty last message as "not refused". In quiet mode the text goes to the debug output, so no
// box waits for an answer.
void ReservationWindow::Message(const std::string& text) {
  last_message_ = text;
  if (text.empty()) return;
  if (quiet_) OutputDebugStringA(("VantraHdtvTray: " + text).c_str());
  else if (ShowMessage) ShowMessage(text);
}

// The list is refilled only after something was stored; a refused insert leaves the list and the
// typed values as they were.
void ReservationWindow::InsertButtonClick() {
  const EditResult r = editor_.Insert(Controls(), schedule::NowLocal());
  Message(r.message);
  if (r.stored) Fill(schedule::NowLocal());
}

// Drives the same controls a user would, starting from the defaults of a fresh editor; empty
// fields keep those defaults. The order matters: the device comes before the channel because it
// refills the channel list, and the title comes after both because their handlers overwrite it.
bool ReservationWindow::HarnessInsert(const HarnessEdit& e) {
  RefreshEditor(schedule::NowLocal());
  const auto pick = [](QComboBox* c, const std::string& text) {
    if (text.empty()) return true;
    const int i = c->findText(Q(text), Qt::MatchExactly);
    if (i >= 0) c->setCurrentIndex(i);
    return i >= 0;
  };
  if (!pick(device, e.device) || !pick(channel, e.channel) || !pick(cycle, e.cycle)) {
    OutputDebugStringA("VantraHdtvTray: the run driver named a device, channel or cycle the editor does not list");
    return false;
  }
  if (!e.title.empty()) title->setText(Q(e.title));
  // Comes before the duration, because the click handler sets the duration to 1 and would undo a
  // requested value.
  if (e.watch) is_record->click();
  if (e.year) date->setDate(QDate(e.year, e.month, e.day));
  // Expects a decimal 24-hour number, as stoi raises on other text; the value is used as list
  // index.
  if (!e.hour.empty()) hour->setCurrentIndex(std::stoi(e.hour));
  if (!e.minute.empty()) minute->setEditText(Q(e.minute));
  if (!e.duration.empty()) duration->setEditText(Q(e.duration));
  const size_t before = db_.model().rows().size();
  quiet_ = true;
  InsertButtonClick();
  quiet_ = false;
  // Success needs both an empty message and a grown model.
  return last_message_.empty() && db_.model().rows().size() > before;
}

// Refills first so the lines match the current model, then selects the line because DeleteSelected
// works from the selection. It compares the programme name, not the file name shown in the Program
// column. Among equal names the first in the current sort order is deleted.
bool ReservationWindow::HarnessDelete(const std::string& text) {
  Fill(schedule::NowLocal());
  for (int line = 0; line < list->rowCount(); ++line)
    if (db_.model().rows()[RowOfLine(line)].ReservePgName == text) {
      list->selectRow(line);
      return DeleteSelected();
    }
  return false;
}

void ReservationWindow::Fill(TDateTime now) {
  const auto& rows = db_.model().rows();
  // Yields the text of one cell and serves both sorting and display, so the order matches what the
  // user sees. A reservation whose start has passed is shown with the current date.
  auto cell = [&](size_t i, int column) -> std::string {
    const auto& r = rows[i];
    switch (column) {
      case 0: return r.IsRecord ? "Rec" : "Watch";
      case 1: return r.ReserveFName;
      case 2: return r.ReserveChName;
      case 3: return DateText(r.Start_Time >= now ? r.Start_Time : now);
      case 4: return TimeRangeText(r.Start_Time, r.End_Time);
      case 5: return std::string(CycleName(r.Attribute));
      default: return db_.model().DeviceName(r.DevId);
    }
  };
  // Rebuilds the line-to-row table: after sorting, an order_ of 2, 0, 1 means the top line shows
  // model row 2. RowOfLine reads it, so it has to be renewed whenever rows are added or removed.
  order_.resize(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) order_[i] = i;
  // Every column compares as text without letter case; the type column always ascending.
  const bool descending = sort_descending_ && sort_column_ != 0;
  // Rows that compare equal keep their model order in both directions. Descending therefore swaps
  // the strict comparison instead of negating it, since "not less" would be true for equal rows
  // and break the sort's requirements.
  std::stable_sort(order_.begin(), order_.end(), [&](size_t a, size_t b) {
    const int c = QString::compare(Q(cell(a, sort_column_)), Q(cell(b, sort_column_)), Qt::CaseInsensitive);
    return descending ? c > 0 : c < 0;
  });
  list->clearContents();
  list->setRowCount(static_cast<int>(rows.size()));
  for (size_t line = 0; line < order_.size(); ++line)
    for (int c = 0; c < 7; ++c) list->setItem(static_cast<int>(line), c, new QTableWidgetItem(Q(cell(order_[line], c))));
}

void ReservationWindow::SortBy(int column) {
  // Must run before sort_column_ is overwritten, as it compares with the previous column. Clicking
  // column 3 three times after another column gives ascending, descending, ascending.
  sort_descending_ = column == sort_column_ && !sort_descending_;
  sort_column_ = column;
  Fill(schedule::NowLocal());
}

bool ReservationWindow::PartnerButtonClick() {
  auto key = DataKey();
  const auto address = PartnerPageAddress(key.ReadString("PartnerHost", ""), key.ReadString("PartnerSiteId", ""));
  if (!address) {
    Message("The listing service's partner page is not set up (PartnerHost, PartnerSiteId).");
    return false;
  }
  // ShellExecute reports success as a value above 32 disguised as a handle, hence the cast. The
  // result is also false when the shell could not open the page.
  return reinterpret_cast<intptr_t>(ShellExecute(nullptr, "open", address->c_str(), nullptr, nullptr, SW_SHOWNORMAL)) >
         32;
}

bool ReservationWindow::DeleteSelected() {
  const int line = list->currentRow();
  // A table can have a current row with nothing selected, so both are checked; otherwise Delete
  // could hit a row the user does not see highlighted.
  if (line < 0 || static_cast<size_t>(line) >= order_.size() || list->selectedItems().empty()) return false;
  const size_t index = RowOfLine(line);
  if (index >= db_.model().rows().size()) return false;
  // A copy, not a reference: DeleteReservation removes this row from the model, which would leave
  // a reference dangling.
  const auto row = db_.model().rows()[index];
  db_.DeleteReservation(row);  // also takes the row out of the model
  viewer_.PostToViewer(WM_TRAY_SYSTEM_MODE, 0, 0);
  // The rows behind the deleted one have moved up, so the old order_ no longer fits. It is rebuilt
  // before AfterDelete runs, so the callback sees a list that agrees with the model.
  Fill(schedule::NowLocal());
  if (AfterDelete) AfterDelete();
  return true;
}

bool ReservationWindow::EditSelected() {
  const int line = list->currentRow();
  if (line < 0 || static_cast<size_t>(line) >= order_.size() || list->selectedItems().empty()) return false;
  const size_t index = RowOfLine(line);
  const auto row = db_.model().rows().at(index);
  correction_.SetReservation(row, db_.model().DeviceName(row.DevId));
  // Cancelling still returns true, because the result tells whether a row was selected, not
  // whether it was changed.
  if (correction_.ShowModal() != gui::mrOk) return true;
  const EditResult r = editor_.Correct(index, correction_.Values(), schedule::NowLocal());
  Message(r.message);
  // Refilled whether or not the correction was accepted, so the list shows what the model now
  // holds.
  Fill(schedule::NowLocal());
  return true;
}

// ---- the power-action window

TerminateForm::TerminateForm(PowerActions& power, bool has_wake_clock)
    : gui::Form("TTerminateForm", "VantraHDTV Agent"), power_(power) {
  setWindowTitle("VantraHDTV Agent");
  setFixedSize(322, 477);
  setStyleSheet("TerminateForm, QWidget#form { background: #ece9d8; }");
  // Builds a titled box of radio buttons whose ids are their positions. These ids are the mode
  // numbers exchanged with the settings, so items may not be reordered or removed. Item i sits at
  // 20 + 24 * i, which puts item 4 at 116.
  auto group = [this](const char* caption, const std::vector<const char*>& items, int top, int height,
                      QButtonGroup*& buttons) {
    auto* box = new QGroupBox(caption, this);
    box->setGeometry(8, top, 306, height);
    buttons = new QButtonGroup(box);
    for (size_t i = 0; i < items.size(); ++i) {
      auto* b = new QRadioButton(items[i], box);
      b->setGeometry(10, 20 + static_cast<int>(i) * 24, 290, 22);
      buttons->addButton(b, static_cast<int>(i));
    }
    return box;
  };
  // The leading spaces leave room in the caption for the minutes box, which is laid over the radio
  // button's row at 116.
  const char* blanks = "                   minutes After Program Terminate";
  group("Automatic Application Start", {"Minimize on Silent Mode", "Silent Mode", "Play Mode"}, 8, 96, start_group);
  auto* tbox = group("Automatic Application Exit",
                     {"Disabled", "After Every Scheduled recording - Program Terminate",
                      "After Every Scheduled recording - Suspend Mode",
                      "After Every Scheduled recording - Hibernation Mode", blanks},
                     110, 146, terminate_group);
  const QStringList minutes = {"30", "60", "90", "120", "150", "180"};
  terminate_minutes = Combo(tbox, minutes, true);
  terminate_minutes->setGeometry(28, 116, 60, 20);
  terminate_minutes->setEditText("60");
  auto* sbox = group("System ShutDown",
                     {"Disabled", "                   minutes After System Shutdown",
                      "After Specified Scheduled recording", "", "After Every Scheduled recording - System Shutdown"},
                     262, 170, shutdown_group);
  shutdown_minutes = Combo(sbox, minutes, true);
  shutdown_minutes->setGeometry(28, 44, 60, 20);
  shutdown_minutes->setEditText("60");
  shutdown_choice = Combo(sbox, {}, true);
  // At 90 the list lies just below item 2, whose row starts at 68, and takes the place of the
  // hidden item 3, which would start at 92.
  shutdown_choice->setGeometry(28, 142 - 52, 260, 20);
  // Item 3 is never offered; item 4 only when the board's wake-up clock answered.
  shutdown_group->button(3)->hide();
  shutdown_group->button(4)->move(10, 116);
  shutdown_group->button(4)->setVisible(has_wake_clock);
  ok = new QPushButton("OK", this);
  ok->setGeometry(70, 440, 80, 26);
  cancel = new QPushButton("CANCEL", this);
  cancel->setGeometry(172, 440, 80, 26);
  QObject::connect(ok, &QPushButton::clicked, [this] { OkClick(schedule::NowLocal()); });
  QObject::connect(cancel, &QPushButton::clicked, [this] { CancelClick(); });
  // idClicked reports user clicks, not setChecked, so code that checks buttons has to call the
  // update methods itself, as RestoreControls does.
  QObject::connect(terminate_group, &QButtonGroup::idClicked, [this](int) { UpdateTerminateControls(); });
  QObject::connect(shutdown_group, &QButtonGroup::idClicked, [this](int) { UpdateShutdownControls(); });
  OnShow = [this] {
    const QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry() : QRect();
    if (screen.isValid()) move(screen.width() - width() - 8, screen.height() - height() - 42);
  };
  RestoreControls();
}

// Clearing and refilling the box changes its edit text, so the text is saved first and put back. A
// chosen reservation thus stays shown even when it is no longer among the choices.
void TerminateForm::FillShutdownList(TDateTime now) {
  const QString chosen = shutdown_choice->currentText();
  shutdown_choice->clear();
  for (const auto& label : power_.ShutdownChoices(now)) shutdown_choice->addItem(Q(label));
  shutdown_choice->setEditText(chosen);
}

void TerminateForm::RestoreControls() {
  const auto& s = power_.settings();
  // The group returns null for an unknown id, and the result is used at once, so the stored mode
  // is clamped: a stored 7 would select button 2 here and button 4 below. The shutdown mode is
  // tested for null instead, and an unknown one leaves the current mark.
  start_group->button(std::clamp(s.StartProgramMode, 0, 2))->setChecked(true);
  terminate_group->button(std::clamp(s.ProgramTerminateMode, 0, 4))->setChecked(true);
  if (auto* b = shutdown_group->button(s.SystemShutdowmMode)) b->setChecked(true);
  terminate_minutes->setEditText(QString::number(s.ProgramTerminateIndex));
  shutdown_minutes->setEditText(QString::number(s.SystemShutdowmIndex));
  shutdown_choice->setEditText(s.SystemShutdowmTime.empty() ? kNotSelected : Q(s.SystemShutdowmTime));
  // Runs after the buttons are set, because shutdown mode 4 overrides the exit choice just
  // restored.
  UpdateShutdownControls();
  UpdateTerminateControls();
}

void TerminateForm::UpdateTerminateControls() { terminate_minutes->setEnabled(terminate_group->checkedId() == 4); }

void TerminateForm::UpdateShutdownControls() {
  // Mode 4 moves the exit choice to "Disabled" and locks that group. Leaving mode 4 unlocks it,
  // but the earlier exit choice does not come back. Since setChecked emits no idClicked, the
  // minutes box is updated explicitly at the end.
  const int mode = shutdown_group->checkedId();
  // Shutting down after every recording closes the viewer itself: no separate exit choice.
  if (mode == 4) terminate_group->button(0)->setChecked(true);
  for (auto* b : terminate_group->buttons()) b->setEnabled(mode != 4);
  shutdown_minutes->setEnabled(mode == 1);
  shutdown_choice->setEnabled(mode == 2);
  UpdateTerminateControls();
}

// The window is hidden before anything is checked, so a refusal appears as a message without the
// window behind it. The controls are reloaded in both outcomes: after success they show what was
// stored, after a refusal they drop the rejected input.
bool TerminateForm::OkClick(TDateTime now) {
  hide();
  PowerActions::Choices c;
  c.start_mode = start_group->checkedId();
  c.terminate_mode = terminate_group->checkedId();
  c.shutdown_mode = shutdown_group->checkedId();
  c.terminate_minutes = terminate_minutes->currentText().toStdString();
  c.shutdown_minutes = shutdown_minutes->currentText().toStdString();
  c.chosen_reservation = shutdown_choice->currentText().toStdString();
  // An emptied box counts as kNotSelected, the same text RestoreControls shows for an empty stored
  // time.
  if (c.chosen_reservation.empty()) c.chosen_reservation = kNotSelected;
  if (power_.Apply(c, now)) {
    RestoreControls();
    return true;
  }
  RestoreControls();
  if (ShowMessage) ShowMessage("The minutes must be a whole number from 1 to 1439; nothing was changed.");
  return false;
}

// Reloading here discards the edits, so they do not reappear the next time the window is shown.
void TerminateForm::CancelClick() {
  hide();
  RestoreControls();
}

}  // namespace vantra::tray::forms
