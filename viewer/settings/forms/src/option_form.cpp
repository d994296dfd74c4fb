/*
 * Builds the settings window and carries values between its controls and TOptionCore. The pages
 * are built once by the constructor, filled by the Show functions at each showing and read back by
 * the Take functions. OK takes the controls and then runs the core's Ok; Cancel lets the core
 * restore its copies and fills the controls from them again. The decoder lists act on the engine
 * while the window is still open, so the form remembers whether indexes were sent and which
 * decoder to return to.
 */
#include "optionform/option_form.h"
#include "settings/pvr_registry.h"

#include <algorithm>

#include <QButtonGroup>
#include <QCheckBox>
#include <QColorDialog>
#include <QGroupBox>
#include <QScrollBar>
#include <QSpinBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QIntValidator>
#include <QLineEdit>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "gui/message_box.h"
#include "optionform/folders.h"
#include "optionform/screens.h"
#include "optionform/settings_file.h"
#include "optionform/settings_texts.h"

namespace vantra::optionform {

namespace {

// The side tables run in page order: entry i of each belongs to page i, so button names, caption
// texts and panel names have to be reordered together.
const char* const kSideNames[] = {"Btn_General", "Btn_Video", "Btn_Audio", "Btn_Store",
                                  "Btn_Channel", "Btn_Pip",   "Btn_Epg",   "Btn_Device"};
const uint32_t kSideTexts[] = {59900, 55001, 55088, 55050, 55060, 55780, 59931, 60101};
const char* const kPanelNames[] = {"GeneralOptionPanel", "VideoOptionPanel", "AudioOptionPanel", "StoreOptionPanel",
                                   "ChannelOptionPanel", "PipOptionPanel",   "EPGOptionPanel",   "DeviceOptionPanel"};
const char* const kColumns[] = {"INDEX", "CH", "STATION", "ENCRYPT", "TYPE", "RF", "Logical", "PROGNUM", "MODUL"};

// A page's tab widget filling the page, with empty tabs of these captions.
QTabWidget* Tabs(QWidget* page, const char* name, std::initializer_list<const char*> tabs) {
  auto* w = new QTabWidget;
  w->setObjectName(name);
  (new QVBoxLayout(page))->addWidget(w);
  for (const char* tab : tabs) w->addTab(new QWidget, tab);
  return w;
}

}  // namespace

TOptionForm::TOptionForm(shell::TPvr& pvr, settings::Settings& s, settings::SettingsEnvironment& env,
                         shell::TChannelTables& tables, shell::TChManager& main, OptionHost host, QWidget* parent)
    : QDialog(parent), outer_(host) {
  setObjectName("TOptionForm");
  OptionHost inner = host;
  // The core gets a copy of the host with its scan callbacks wrapped, so that the window shows the
  // new scan state before the outer host hears of it.
  inner.changed = [this] {
    ShowScanState();
    if (outer_.changed) outer_.changed();
  };
  inner.ended = [this](bool aborted, int rows) {
    ShowScanState();
    if (outer_.ended) outer_.ended(aborted, rows);
    // An OK that was asked for during the scan is due now. It is queued because this still runs
    // inside the scan's own callback, and the flag is cleared first so that the press happens
    // once.
    if (pendingOk_) {
      pendingOk_ = false;
      QTimer::singleShot(0, this, [this] { OkButtonClick(); });
    }
  };
  core_ = std::make_unique<TOptionCore>(pvr, s, env, tables, main, inner);
  core_->ReadCapabilities();
  images_ = LoadLibrary(SettingsText(59999).c_str());

  setWindowTitle("Configurations");
  // Asking for a title alone leaves the frame without system buttons, so the user leaves through
  // the window's own buttons or with Escape.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setStyleSheet("QDialog { background: #F6F6F6; }");  // 15857142, a light grey
  resize(640, 480);
  auto* top = new QVBoxLayout(this);
  auto* body = new QHBoxLayout;
  top->addLayout(body);
  SideMenuPanel = new QWidget;
  SideMenuPanel->setObjectName("SideMenuPanel");
  SideMenuPanel->setFixedWidth(110);
  body->addWidget(SideMenuPanel);
  pages_ = new QStackedWidget;
  body->addWidget(pages_, 1);
  for (int i = 0; i < kPageCount; ++i) {
    auto* b = new QPushButton(SideMenuPanel);
    b->setObjectName(kSideNames[i]);
    b->setFlat(true);
    b->setCheckable(true);
    // This property, and not the widget's visibility, later tells SetPageButtonVisible which
    // buttons take up a place.
    b->setProperty("shown", true);
    connect(b, &QPushButton::clicked, this, [this, i] { SelectPage(i); });
    side_.push_back(b);
    auto* panel = new QWidget;
    panel->setObjectName(kPanelNames[i]);
    pages_->addWidget(panel);
  }
  // The PIP button stays hidden; the others are stacked from the top.
  SetPageButtonVisible(false, kPip);
  BuildChannelPage(pages_->widget(kChannel));
  GeneralTabs = Tabs(pages_->widget(kGeneral), "GeneralTabs", {"Display", "OSD", "Sleep", "Quality"});
  BuildDisplayTab(GeneralTabs->widget(0));
  BuildOsdTab(GeneralTabs->widget(1));
  BuildSleepPage(GeneralTabs->widget(2));
  BuildQualityTab(GeneralTabs->widget(3));
  StoreTabs = Tabs(pages_->widget(kStore), "StoreTabs", {"A / V Capture", "Analog"});
  BuildStorePage(StoreTabs->widget(0));
  BuildAnalogTab(StoreTabs->widget(1));
  VideoTabs = Tabs(pages_->widget(kVideo), "VideoTabs", {"Decoder", "Video Setting"});
  // Needs the Display tab to be built already: it connects VMRRendererCheck, the renderer box of
  // that tab.
  BuildDecoderGroup(VideoTabs->widget(0));
  BuildPictureTab(VideoTabs->widget(1));
  BuildAudioPage(pages_->widget(kAudio));
  BuildEpgPage(pages_->widget(kEpg));
  BuildPipPage(pages_->widget(kPip));
  // Starts without tabs; ShowDeviceControls makes them anew at each showing.
  DeviceTabs = Tabs(pages_->widget(kDevice), "DeviceTabs", {});
  // Runs for as long as the form exists, shown or hidden, so that the sleep countdown does not
  // depend on the window being open.
  sleepTimer_ = new QTimer(this);
  sleepTimer_->setInterval(1000);
  connect(sleepTimer_, &QTimer::timeout, this, [this] { SleepTimerTimer(); });
  sleepTimer_->start();

  auto* buttons = new QHBoxLayout;
  top->addLayout(buttons);
  OkButton = new QPushButton("OK");
  CancelButton = new QPushButton("CANCEL");
  SaveButton = new QPushButton("SAVE");
  LoadButton = new QPushButton("LOAD");
  for (auto* b : {SaveButton, LoadButton, OkButton, CancelButton}) buttons->addWidget(b);
  connect(SaveButton, &QPushButton::clicked, this, [this] { SaveButtonClick(); });
  connect(LoadButton, &QPushButton::clicked, this, [this] { LoadButtonClick(); });
  connect(OkButton, &QPushButton::clicked, this, [this] { OkButtonClick(); });
  connect(CancelButton, &QPushButton::clicked, this, [this] { CancelButtonClick(); });
  // Texts, font and device rules come after the pages, when the controls they apply to exist.
  ApplyLanguageTexts();
  ApplyUiFont();
  AdaptToDevice();
  SelectPage(kGeneral);
}

// A running scan reports back to this window, so it has to end while the controls it would update
// still exist.
TOptionForm::~TOptionForm() {
  if (core_ && core_->Scan.ScanningNow()) core_->Scan.StopAutoScan(true, true);
}

void TOptionForm::BuildChannelPage(QWidget* page) {
  auto* grid = new QGridLayout(page);
  SignalRadios = new QButtonGroup(page);
  SignalGroup = new QGroupBox("TV");
  SignalGroup->setObjectName("SignalRadios");
  const char* antennas[] = {"Cable TV", "Air TV", "T-DMB"};
  auto* antennaRow = new QHBoxLayout(SignalGroup);
  for (int i = 0; i < 3; ++i) {
    auto* r = new QRadioButton(antennas[i]);
    // The ids 0 to 2 are the signal types themselves, as ChangeSignalType takes them and the
    // settings store them.
    SignalRadios->addButton(r, i);
    antennaRow->addWidget(r);
  }
  grid->addWidget(SignalGroup, 0, 0, 1, 3);
  // idClicked is raised by the user's click only, so the setChecked call in showEvent does not
  // switch the tune space.
  connect(SignalRadios, &QButtonGroup::idClicked, this, [this](int id) { core_->ChangeSignalType(id); });
  BroadcastTypeCombo = new QComboBox;
  BroadcastTypeCombo->setObjectName("BroadcastTypeCombo");
  grid->addWidget(BroadcastTypeCombo, 1, 0);
  NewChListView = new QTreeWidget;
  NewChListView->setObjectName("NewChListView");
  NewChListView->setRootIsDecorated(false);
  NewChListView->setSelectionMode(QAbstractItemView::ExtendedSelection);
  NewChListView->setColumnCount(9);
  QStringList heads;
  for (const char* c : kColumns) heads << c;
  NewChListView->setHeaderLabels(heads);
  // The hidden columns are filled all the same: FillRows compares column 7 to see whether the rows
  // have changed.
  for (int c : {0, 6, 7, 8}) NewChListView->setColumnHidden(c, true);
  grid->addWidget(NewChListView, 2, 0, 1, 3);
  AutoTuneButton = new QPushButton("Auto Scan");
  AbortScanButton = new QPushButton("Abort");
  AbortScanButton->setEnabled(false);
  connect(AutoTuneButton, &QPushButton::clicked, this, [this] { AutoTuneButtonClick(); });
  connect(AbortScanButton, &QPushButton::clicked, this, [this] { AbortScanButtonClick(); });
  grid->addWidget(AutoTuneButton, 3, 0);
  grid->addWidget(AbortScanButton, 3, 1);
  ProgressBar = new QProgressBar;
  ProgressBar->setRange(0, 100);
  ProgressBar->setVisible(false);
  grid->addWidget(ProgressBar, 4, 0, 1, 3);
  ChannelNumberLabel = new QLabel;
  StrengthLabel = new QLabel;
  grid->addWidget(ChannelNumberLabel, 5, 0);
  grid->addWidget(StrengthLabel, 5, 1);
}

void TOptionForm::BuildSleepPage(QWidget* page) {
  auto* grid = new QGridLayout(page);
  grid->addWidget(new QLabel(QString::fromStdString(SettingsText(59936))), 0, 0);
  // The time: "Not needed" or the minutes combo standing in the gap of the second caption.
  auto* time = new QGroupBox(QString::fromStdString(SettingsText(59937)));
  time->setObjectName("SleepTimeBox");
  time->setMinimumHeight(80);
  SleepTimeGroup = new QButtonGroup(page);
  SleepTimeGroup->setObjectName("SleepTimeGroup");
  auto* none = new QRadioButton(QString::fromStdString(SettingsText(59938)), time);
  // The caption is cut in two at its gap: the radio button gets the front part, and a label behind
  // the combo gets the rest.
  const auto [before, after] = SplitAtSleepGap(SettingsText(59939));
  auto* later = new QRadioButton(QString::fromStdString(before), time);
  SleepTimeGroup->addButton(none, 0);
  SleepTimeGroup->addButton(later, 1);
  SleepTimeCombo = new QComboBox(time);
  SleepTimeCombo->setObjectName("SleepTimeCombo");
  SleepTimeCombo->setEditable(true);
  for (const char* m : kSleepMinutes) SleepTimeCombo->addItem(m);
  auto* unit = new QLabel(QString::fromStdString(after), time);
  unit->setObjectName("SleepTimeUnitLabel");
  none->move(15, 22);
  later->move(15, 48);
  later->resize(later->sizeHint());
  // The combo's place is computed from a settings text, so these controls are positioned by hand
  // and not by a layout. The unit label follows the 70 pixels of the combo and 8 pixels of space,
  // hence left + 78.
  const int left = SleepComboLeft(SettingsText(59999));
  SleepTimeCombo->setGeometry(left, 45, 70, 22);
  unit->move(left + 78, 48);
  unit->resize(unit->sizeHint());
  grid->addWidget(time, 1, 0, 1, 3);
  SleepModeGroup = new QButtonGroup(page);
  auto* terminate = new QRadioButton(QString::fromStdString(SettingsText(59941)));
  auto* shutdown = new QRadioButton(QString::fromStdString(SettingsText(59942)));
  // The mode constants serve as button ids, so that ShowSleepControls can find the button by mode
  // and TakeSleepControls can read the mode from checkedId.
  SleepModeGroup->addButton(terminate, TSleepTimer::kTerminate);
  SleepModeGroup->addButton(shutdown, TSleepTimer::kShutdown);
  grid->addWidget(new QLabel(QString::fromStdString(SettingsText(59940))), 4, 0);
  grid->addWidget(terminate, 5, 0);
  grid->addWidget(shutdown, 6, 0);
  grid->setRowStretch(7, 1);
  // Minutes and mode matter only once a time is chosen. ShowSleepControls sets the same states
  // itself, because checking a button in code does not raise idClicked.
  connect(SleepTimeGroup, &QButtonGroup::idClicked, this, [this](int id) {
    SleepTimeCombo->setEnabled(id == 1);
    for (auto* b : SleepModeGroup->buttons()) b->setEnabled(id == 1);
  });
}

void TOptionForm::ShowSleepControls() {
  const TSleepTimer& t = core_->Sleep;
  SleepTimeGroup->button(t.TimeChoice == 0 ? 0 : 1)->setChecked(true);
  SleepTimeCombo->setCurrentText(QString::fromStdString(t.MinutesText));
  // Mode has to be one of the two constants, as button() gives null for any other id.
  SleepModeGroup->button(t.Mode)->setChecked(true);
  SleepTimeCombo->setEnabled(t.TimeChoice != 0);
  for (auto* b : SleepModeGroup->buttons()) b->setEnabled(t.TimeChoice != 0);
}

void TOptionForm::TakeSleepControls() {
  TSleepTimer& t = core_->Sleep;
  t.TimeChoice = SleepTimeGroup->checkedId() == 1 ? 1 : 0;
  // Taken as typed, since the combo is editable; making minutes of the text is left to the sleep
  // timer.
  t.MinutesText = SleepTimeCombo->currentText().toStdString();
  t.Mode = SleepModeGroup->checkedId() == TSleepTimer::kTerminate ? TSleepTimer::kTerminate : TSleepTimer::kShutdown;
}

void TOptionForm::BuildStorePage(QWidget* page) {
  auto* grid = new QGridLayout(page);
  const char* captions[] = {"Record Folder", "Time Shift Folder", "Snapshot Folder"};
  const char* names[] = {"RecordPathEdit", "PausePathEdit", "SnapshotPathEdit"};
  // Addresses of the members, so that one loop can create all three edits. Their order has to
  // follow the Folder values, because the browse handler turns the loop index into a Folder.
  QLineEdit** edits[] = {&RecordPathEdit, &PausePathEdit, &SnapshotPathEdit};
  for (int i = 0; i < 3; ++i) {
    auto* edit = new QLineEdit;
    edit->setObjectName(names[i]);
    // Read only, so that the user can change a path only through the browse button and the check
    // in ChooseFolder.
    edit->setReadOnly(true);
    *edits[i] = edit;
    auto* browse = new QPushButton("...");
    connect(browse, &QPushButton::clicked, this, [this, i] {
      const auto which = static_cast<Folder>(i);
      const QString chosen = QFileDialog::getExistingDirectory(this, "Select Folder", FolderEdit(which)->text());
      if (!chosen.isEmpty()) ChooseFolder(which, chosen.toStdString());
    });
    grid->addWidget(new QLabel(captions[i]), 2 * i, 0, 1, 3);
    grid->addWidget(edit, 2 * i + 1, 0, 1, 2);
    grid->addWidget(browse, 2 * i + 1, 2);
  }
  LimitlessRecCheck = new QCheckBox("Unlimited file size");
  RecSizeEdit = new QLineEdit;
  // The validator only keeps the input numeric and short; the real range is applied by
  // SetStoreValues when the controls are taken.
  RecSizeEdit->setValidator(new QIntValidator(0, 99999, RecSizeEdit));
  connect(LimitlessRecCheck, &QCheckBox::toggled, RecSizeEdit, [this](bool on) { RecSizeEdit->setEnabled(!on); });
  grid->addWidget(LimitlessRecCheck, 6, 0);
  grid->addWidget(new QLabel("Size per file"), 7, 0);
  grid->addWidget(RecSizeEdit, 7, 1);
  grid->addWidget(new QLabel("MB"), 7, 2);
  PauseMinutesEdit = new QLineEdit;
  PauseMinutesEdit->setValidator(new QIntValidator(0, 99999, PauseMinutesEdit));
  grid->addWidget(new QLabel("Time Shift"), 8, 0);
  grid->addWidget(PauseMinutesEdit, 8, 1);
  grid->addWidget(new QLabel("min."), 8, 2);
  // Where a digital recording goes: a file, the D-VHS deck or both.
  auto* target = new QGroupBox("Record Target");
  target->setObjectName("RecordTargetGroup");
  RecordTargetRadios = new QButtonGroup(this);
  RecordTargetRadios->setObjectName("RecordTargetRadios");
  auto* targetRow = new QHBoxLayout(target);
  int id = 0;
  for (const char* caption : {"File", "D-VHS", "File + D-VHS"}) {
    auto* r = new QRadioButton(caption);
    // The ids run 0, 1, 2 in the order of the captions, matching the range that ApplyToEngine
    // expects of RecordTarget.
    RecordTargetRadios->addButton(r, id++);
    targetRow->addWidget(r);
  }
  grid->addWidget(target, 9, 0, 1, 3);
  grid->setRowStretch(10, 1);
  Bind(RecordTargetRadios, "RecordTarget");
}

QLineEdit* TOptionForm::FolderEdit(Folder which) const {
  return which == kRecordFolder ? RecordPathEdit : which == kPauseFolder ? PausePathEdit : SnapshotPathEdit;
}

// Returns the reason for a refusal, or an empty text once the edit shows the folder. The settings
// themselves do not change until TakeStoreControls runs, so Cancel can still drop the choice.
std::string TOptionForm::ChooseFolder(Folder which, const std::string& folder) {
  const std::string why = CheckChosenFolder(folder);
  if (!why.empty()) {
    gui::TimedMessageBox(nullptr, why.c_str(), "VantraHDTV Info", MB_OK | MB_ICONWARNING, 10000, IDOK);
    return why;
  }
  FolderEdit(which)->setText(QString::fromStdString(folder));
  return "";
}

void TOptionForm::ShowStoreControls() {
  const StoreChoice c = core_->StoreValues();
  RecordPathEdit->setText(QString::fromStdString(c.recordPath));
  PausePathEdit->setText(QString::fromStdString(c.pausePath));
  SnapshotPathEdit->setText(QString::fromStdString(c.snapshotPath));
  LimitlessRecCheck->setChecked(c.limitless);
  // Without a limit the stored size is 0 and says nothing to the user, so the edit stays blank.
  // Read back, the blank becomes 0 again, which is just what CorrectFileSize gives for an
  // unlimited size.
  RecSizeEdit->setText(c.limitless ? QString() : QString::number(c.sizePerFile));
  RecSizeEdit->setEnabled(!c.limitless);
  PauseMinutesEdit->setText(QString::number(c.pauseMinutes));
  // Time shift needs the device's capability.
  PausePathEdit->setEnabled(core_->Caps.timeShift);
  PauseMinutesEdit->setEnabled(core_->Caps.timeShift);
}

void TOptionForm::TakeStoreControls() {
  StoreChoice c;
  c.recordPath = RecordPathEdit->text().toStdString();
  c.pausePath = PausePathEdit->text().toStdString();
  c.snapshotPath = SnapshotPathEdit->text().toStdString();
  c.limitless = LimitlessRecCheck->isChecked();
  // Text that is no number reads as 0, which the range rules replace.
  c.sizePerFile = RecSizeEdit->text().toInt();
  // Blank minutes read as 0 too and come out of the clamp in SetStoreValues as 1.
  c.pauseMinutes = PauseMinutesEdit->text().toInt();
  core_->SetStoreValues(c);
}

void TOptionForm::BuildDecoderGroup(QWidget* page) {
  auto* top = new QVBoxLayout(page);
  HardwareSettingGroup = new QGroupBox("Video Decoder Option");
  HardwareSettingGroup->setObjectName("HardwareSettingGroup");
  top->addWidget(HardwareSettingGroup);
  auto* grid = decoderGrid_ = new QGridLayout(HardwareSettingGroup);
  // The property page button sits 8 pixels right of the list beside it.
  grid->setHorizontalSpacing(8);
  grid->setColumnStretch(1, 1);
  VideoDecoderCombo = new QComboBox;
  VideoDecoderCombo->setObjectName("VideoDecoderCombo");
  VideoDecoderCombo->addItems({"Unified Video Decoder", "User Video Decoder"});
  DXVACheck = new QCheckBox("Use DxVA (Hardware accelerator for decoding)");
  DXVACheck->setObjectName("DXVACheck");
  VMRRendererCheck2 = new QCheckBox("Use VMR / EVR");
  VMRRendererCheck2->setObjectName("VMRRendererCheck2");
  grid->addWidget(new QLabel("Decoder"), 0, 0);
  grid->addWidget(VideoDecoderCombo, 0, 1);
  grid->addWidget(DXVACheck, 1, 1);
  shell::TPvr& pvr = core_->Pvr();
  // The engine's lists are read once, here, and kept. Later lookups by name go by the lists as
  // they stood when the window was built.
  outerDecoders_ = ReadNameListBlock(pvr.DshowFiltersInfoPtr());
  extDecoders_ = ReadNameListBlock(pvr.ExtVDecListPtr());
  OuterDecCombo = new QComboBox;
  OuterDecCombo->setObjectName("OuterDecCombo");
  QStringList outer;
  for (const auto& n : outerDecoders_.names) outer << QString::fromStdString(n);
  // Sorted for display only, so a row of this combo is not an index into the engine's list;
  // OuterDecoderIndex translates by name. The H.264 list below keeps the engine's order, and its
  // rows can be used as they are.
  outer.sort();
  OuterDecCombo->addItems(outer);
  ExtVDecComboBox = new QComboBox;
  ExtVDecComboBox->setObjectName("ExtVDecComboBox");
  for (const auto& n : extDecoders_.names) ExtVDecComboBox->addItem(QString::fromStdString(n));
  auto* h264 = new QLabel("H.264");
  h264->setObjectName("H264Label");
  grid->addWidget(new QLabel("MPEG-2"), kOuterRow, 0);
  grid->addWidget(OuterDecCombo, kOuterRow, 1);
  grid->addWidget(h264, kExtRow, 0);
  grid->addWidget(ExtVDecComboBox, kExtRow, 1);
  grid->addWidget(VMRRendererCheck2, kExtRow + 1, 1);
  // The chosen filter's property page, which the engine opens in the property frame.
  FilterPropertiesButton = new QPushButton(". . .");
  FilterPropertiesButton->setObjectName("FilterPropertiesButton");
  FilterPropertiesButton->setEnabled(false);
  grid->addWidget(FilterPropertiesButton, kOuterRow, 2);
  connect(FilterPropertiesButton, &QPushButton::clicked, this, [this] {
    // The argument says whose property page is meant: 1 for the user decoder, 0 for the unified
    // one.
    core_->Pvr().SetDshowFilterProperties(DecoderIndexOfComboItem(VideoDecoderCombo->currentIndex()) == decUser ? 1 : 0);
  });
  // Without an H.264 decoder of its own the list is not offered.
  const bool ext = !extDecoders_.names.empty();
  ExtVDecComboBox->setVisible(ext);
  ExtVDecComboBox->setEnabled(ext);
  h264->setVisible(ext);

  // The digital deinterlacing (its items follow the decoder in use) and the software decoder's
  // 1080i quality with the processors it needs.
  DigitalDeinterlaceGroup = new QGroupBox("Deinterlace");
  DigitalDeinterlaceGroup->setObjectName("DigitalDeinterlaceGroup");
  auto* deinterlace = new QHBoxLayout(DigitalDeinterlaceGroup);
  DigitalDeinterlaceLabel = new QLabel("Deinterlace");
  DigitalDeinterlaceLabel->setObjectName("DigitalDeinterlaceLabel");
  DigitalDeinterlaceCombo = new QComboBox;
  DigitalDeinterlaceCombo->setObjectName("DigitalDeinterlaceCombo");
  deinterlace->addWidget(DigitalDeinterlaceLabel);
  deinterlace->addWidget(DigitalDeinterlaceCombo, 1);
  top->addWidget(DigitalDeinterlaceGroup);
  SoftQualityBox = new QGroupBox("Quality (1080i Mode)");
  SoftQualityBox->setObjectName("SoftQualityBox");
  auto* quality = new QHBoxLayout(SoftQualityBox);
  SoftQualityGroup = new QButtonGroup(this);
  SoftQualityGroup->setObjectName("SoftQualityGroup");
  int item = 0;
  for (const char* caption : {"Normal", "High", "Highest"}) {
    auto* r = new QRadioButton(caption);
    SoftQualityGroup->addButton(r, item++);
    quality->addWidget(r);
  }
  top->addWidget(SoftQualityBox);
  MinimumCpuPanel = new QFrame;
  MinimumCpuPanel->setObjectName("MinimumCpuPanel");
  MinimumCpuPanel->setFrameShape(QFrame::StyledPanel);
  auto* cpu = new QVBoxLayout(MinimumCpuPanel);
  MinimumCPULabel1 = new QLabel;
  MinimumCPULabel1->setObjectName("MinimumCPULabel1");
  MinimumCPULabel2 = new QLabel;
  MinimumCPULabel2->setObjectName("MinimumCPULabel2");
  cpu->addWidget(MinimumCPULabel1);
  cpu->addWidget(MinimumCPULabel2);
  top->addWidget(MinimumCpuPanel);
  // The analog deinterlacing; alone on the tab where the device decodes no digital video here.
  AnalogGroup = new QGroupBox("Analog");
  AnalogGroup->setObjectName("AnalogGroup");
  auto* analogLay = new QHBoxLayout(AnalogGroup);
  auto* analogLabel = new QLabel("Deinterlace");
  analogLabel->setObjectName("AnalogDeinterlaceLabel");
  AnalogDeinterlaceCombo = new QComboBox;
  AnalogDeinterlaceCombo->setObjectName("AnalogDeinterlaceCombo");
  AnalogDeinterlaceCombo->addItems({"None", "Soft", "Sharp"});
  analogLay->addWidget(analogLabel);
  analogLay->addWidget(AnalogDeinterlaceCombo, 1);
  top->addWidget(AnalogGroup);
  Bind(AnalogDeinterlaceCombo, "AnalogWeaveMode");
  top->addStretch(1);
  // Follows the user's clicks; ShowDecoderControls calls ShowMinimumCpu itself, because setChecked
  // does not raise idClicked.
  connect(SoftQualityGroup, &QButtonGroup::idClicked, this, [this](int q) { ShowMinimumCpu(q); });
  // The two renderer boxes (Display tab, Decoder tab) always agree.
  connect(VMRRendererCheck, &QCheckBox::clicked, this, [this] { VMRRendererCheckClick(); });
  connect(VMRRendererCheck2, &QCheckBox::clicked, this, [this] {
    // The handlers listen to clicked and not to toggled, so setting the other box here cannot
    // bounce back.
    VMRRendererCheck->setChecked(VMRRendererCheck2->isChecked());
    VMRRendererCheckClick();
  });
  // The stored names' entries to the engine from the start.
  const DecoderChoice stored = core_->DecoderValues();
  ExtVDecComboBox->setCurrentIndex(FindNameIndex(extDecoders_.names, stored.ExtVDecName, 0));
  const int storedOuter = OuterDecCombo->findText(QString::fromStdString(stored.OuterDecoderName));
  // A name that is not in the list shows the first item, while storedOuter keeps its -1 for the
  // test below.
  OuterDecCombo->setCurrentIndex(std::max(0, storedOuter));
  // A decoder the user chose before goes to the engine; the engine keeps its own choice while
  // none of the stored names is one of its decoders.
  if (storedOuter >= 0 || FindNameIndex(extDecoders_.names, stored.ExtVDecName, -1) >= 0) SendDecoderIndexes();
  // A choice in either list reaches the engine at once, before OK. decoderIndexesSent_ remembers
  // that, so that filling the page after Cancel sends the stored choice again, and loadingDecoder_
  // holds the handler off while the program itself sets the combos.
  const auto changed = [this] {
    if (loadingDecoder_) return;
    decoderIndexesSent_ = true;
    SendDecoderIndexes();
  };
  // Connected only now, so that filling and preselecting the combos above does not count as a
  // choice by the user.
  connect(OuterDecCombo, &QComboBox::currentIndexChanged, this, changed);
  connect(ExtVDecComboBox, &QComboBox::currentIndexChanged, this, changed);
  connect(VideoDecoderCombo, &QComboBox::currentIndexChanged, this, [this] {
    if (!loadingDecoder_) UpdateDecoderControls();
  });
  connect(DXVACheck, &QCheckBox::clicked, this, [this] {
    if (!loadingDecoder_) UpdateDecoderControls();
  });
}

// Translates a name from the sorted combo into its place in the engine's list. If the engine lists
// B before A, the combo shows A in row 0, but A's index here is 1. A name that is not found falls
// back to the combo's current row.
int TOptionForm::OuterDecoderIndex(const QString& name) const {
  return FindNameIndex(outerDecoders_.names, name.toStdString(), OuterDecCombo->currentIndex());
}

// Goes back to the decoder that was current when the page was last filled or confirmed with OK.
// The combo's handler is held off because settings and engine are brought up to date here in full,
// and the step must not count as a choice by the user. Without a remembered row nothing happens.
void TOptionForm::RollbackPrevOuterDecCombo() {
  if (prevOuterDecoder_ < 0 || prevOuterDecoder_ >= OuterDecCombo->count()) return;
  loadingDecoder_ = true;
  OuterDecCombo->setCurrentIndex(prevOuterDecoder_);
  loadingDecoder_ = false;
  DecoderChoice c = core_->DecoderValues();
  c.OuterDecoderName = OuterDecCombo->currentText().toStdString();
  core_->SetDecoderValues(c);
  SendDecoderIndexes();
}

// loadingDecoder_ keeps the combo's handler from running UpdateDecoderControls halfway, when the
// decoder is already changed but DxVA and renderer still show the old choice. The settings follow
// at the end through the core.
void TOptionForm::ShowUnifiedDecoderOnVmr() {
  loadingDecoder_ = true;
  VideoDecoderCombo->setCurrentIndex(DecoderComboItem(decUnified));
  DXVACheck->setChecked(false);
  VMRRendererCheck->setChecked(true);
  loadingDecoder_ = false;
  core_->UseUnifiedDecoderOnVmr();
}

// The rollback comes first because it rewrites the stored choice with the earlier MPEG-2 decoder;
// the switch to the unified decoder then builds on that. UpdateDecoderControls runs last, when all
// the boxes it reads are set.
void TOptionForm::DecoderFallback() {
  RollbackPrevOuterDecCombo();
  ShowUnifiedDecoderOnVmr();
  UpdateDecoderControls();
  // Written straight to the registry as well, so that the fallback holds at the next start even if
  // no full save follows.
  settings::TPvrRegistry(HKEY_CURRENT_USER, settings::kDataKey).WriteInteger("VideoDecoder", decUnified);
}

void TOptionForm::DecoderConnectionFailed() {
  ShowUnifiedDecoderOnVmr();
  // Locked as well as ticked, so that the user cannot leave the renderer just chosen.
  // UpdateDecoderControls decides about the box anew when it next runs.
  VMRRendererCheck->setEnabled(false);
  VMRRendererCheckClick();
  // VMRRendererCheckClick copies the tick to the second box but not the lock, so that one is
  // locked separately.
  VMRRendererCheck2->setEnabled(false);
}

void TOptionForm::RefreshDecoderPage() {
  if (!isVisible()) return;  // each showing fills the page anew
  core_->ReadVideoStreamType();
  ShowDecoderCaption();
  UpdateDecoderControls();
}

void TOptionForm::VideoStreamTypeChanged(int32_t type) {
  // The core is called first in the condition, so it follows the stream even while the window is
  // hidden; only the controls are left for the next showing.
  if (core_->OnVideoStreamType(type) && isVisible()) ShowUnifiedDecoderOnVmr();
  if (!isVisible()) return;
  ShowDecoderCaption();
  UpdateDecoderControls();
}

// Sends both list choices as places in the engine's own lists. A combo without a selection counts
// as place 0, and with no MPEG-2 decoder listed the filter index is not sent at all.
void TOptionForm::SendDecoderIndexes() {
  shell::TPvr& pvr = core_->Pvr();
  pvr.ExtVDecListIndex = std::max(0, ExtVDecComboBox->currentIndex());
  if (OuterDecCombo->count() > 0) pvr.SetDshowFiltersInfoIndex(std::max(0, OuterDecoderIndex(OuterDecCombo->currentText())));
}

// The free function of the same name decides which controls fit, and this one applies its answer.
// Decoder kind, DxVA and renderer are read from the controls and not from the settings, so that a
// choice not yet confirmed counts. codecCaps_ has to be read before, as ShowDecoderControls does.
void TOptionForm::UpdateDecoderControls() {
  const int kind = DecoderIndexOfComboItem(VideoDecoderCombo->currentIndex());
  const int streamType = core_->VideoStreamType();
  const DecoderControls d = optionform::UpdateDecoderControls(kind, DXVACheck->isChecked(), VMRRendererCheck->isChecked(),
                                                              streamType, !extDecoders_.names.empty(), codecCaps_);
  DXVACheck->setVisible(d.dxvaVisible);
  DXVACheck->setEnabled(d.dxvaEnabled);
  // The deinterlacing list keeps its choice across a refill of the same kind; a new kind of
  // items shows the stored choice for it.
  DigitalDeinterlaceGroup->setVisible(d.deinterlaceVisible && digitalVideo_);
  // An empty list is what ShowDecoderControls leaves behind in order to force a refill from the
  // stored choice.
  if (d.dxvaDeinterlaceItems != deinterlaceDxvaItems_ || DigitalDeinterlaceCombo->count() == 0) {
    deinterlaceDxvaItems_ = d.dxvaDeinterlaceItems;
    const DecoderChoice stored = core_->DecoderValues();
    DigitalDeinterlaceCombo->clear();
    for (const auto& i : DeinterlaceItems(d.dxvaDeinterlaceItems)) DigitalDeinterlaceCombo->addItem(QString::fromStdString(i));
    DigitalDeinterlaceCombo->setCurrentIndex(
        DeinterlaceComboItem(d.dxvaDeinterlaceItems, stored.DigitalDeinterlace, stored.SoftDeinterlace));
  }
  for (QWidget* w : std::initializer_list<QWidget*>{SoftQualityBox, MinimumCpuPanel, MinimumCPULabel1, MinimumCPULabel2})
    w->setVisible(d.qualityVisible && digitalVideo_);
  OuterDecCombo->setEnabled(d.outerEnabled);
  ExtVDecComboBox->setEnabled(d.extEnabled && !extDecoders_.names.empty());
  FilterPropertiesButton->setEnabled(d.propertiesEnabled);
  // The button stands in the row of the list whose filter it opens; row 0 is that of the decoder
  // combo.
  const int row = d.propertiesPlace == DecoderControls::besideExt           ? kExtRow
                  : d.propertiesPlace == DecoderControls::besideDecoderCombo ? 0
                                                                              : kOuterRow;
  // Taken out of its old cell before it is added again, so that the grid does not hold it twice.
  decoderGrid_->removeWidget(FilterPropertiesButton);
  decoderGrid_->addWidget(FilterPropertiesButton, row, 2);
  VMRRendererCheck->setChecked(d.vmrChecked);
  VMRRendererCheck->setEnabled(d.vmrEnabled);
  // Called by hand because setChecked does not raise clicked. It brings the second renderer box
  // and the picture controls into line with the new state.
  VMRRendererCheckClick();
  VMRRendererCheck2->setEnabled(VMRRendererCheck->isEnabled());
}

// VMRRendererCheck is the leading box: the second one always takes its state from it here. A click
// on the second box therefore has to be copied to the first before this is called.
void TOptionForm::VMRRendererCheckClick() {
  VMRRendererCheck2->setChecked(VMRRendererCheck->isChecked());
  // The engine's own picture controls act on digital video only without the mixing renderer.
  const bool picture = !core_->Pvr().IsDigitalMode() || !VMRRendererCheck->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{BrightnessScrollBar, ContrastScrollBar, HueScrollBar,
                                                    SaturationScrollBar, GammaScrollBar, PictureDefaultButton})
    w->setEnabled(picture);
}

void TOptionForm::ShowMinimumCpu(int item) {
  const auto [first, second] = MinimumCpuTextIds(item);
  MinimumCPULabel1->setText(QString::fromStdString(SettingsText(first)));
  MinimumCPULabel2->setText(QString::fromStdString(SettingsText(second)));
}

// Fills the page from the stored choice, at each showing and again after Cancel. The handlers stay
// quiet until all the controls are set, and UpdateDecoderControls then runs once at the end for
// the whole page.
void TOptionForm::ShowDecoderControls() {
  codecCaps_ = core_->ReadCodecCapabilities();
  const DecoderChoice c = core_->DecoderValues();
  loadingDecoder_ = true;
  VideoDecoderCombo->setCurrentIndex(DecoderComboItem(c.VideoDecoderIndex));
  DXVACheck->setChecked(c.UseDxva);
  VMRRendererCheck->setChecked(c.Vmr);
  VMRRendererCheck2->setChecked(c.Vmr);
  // The stored deinterlacing and quality (the list's items follow in UpdateDecoderControls).
  DigitalDeinterlaceCombo->clear();
  const int quality = QualityItemOfQuickMode(c.QuickMode);
  SoftQualityGroup->button(quality)->setChecked(true);
  ShowMinimumCpu(quality);
  // Names no longer in the engine's lists show the lists' current items.
  const int outer = OuterDecCombo->findText(QString::fromStdString(c.OuterDecoderName));
  if (outer >= 0) OuterDecCombo->setCurrentIndex(outer);
  ExtVDecComboBox->setCurrentIndex(FindNameIndex(extDecoders_.names, c.ExtVDecName, ExtVDecComboBox->currentIndex()));
  loadingDecoder_ = false;
  // The decoder to which RollbackPrevOuterDecCombo returns.
  prevOuterDecoder_ = OuterDecCombo->currentIndex();
  ShowDecoderCaption();
  // Cancel: the engine goes back from a choice made during the showing.
  if (decoderIndexesSent_) SendDecoderIndexes();
  decoderIndexesSent_ = false;
  UpdateDecoderControls();
}

void TOptionForm::ShowDecoderCaption() {
  // The group names the stream the engine decodes now.
  static const char* const kStreams[] = {"", "MPEG1", "MPEG2", "H.264"};
  const int stream = core_->VideoStreamType();
  HardwareSettingGroup->setTitle(QString("Video Decoder Option - ") + (stream >= 0 && stream <= 3 ? kStreams[stream] : ""));
}

void TOptionForm::TakeDecoderControls() {
  // Starts from the stored choice and not from an empty one, so that what the page does not show
  // at the moment keeps its value.
  DecoderChoice c = core_->DecoderValues();
  c.VideoDecoderIndex = DecoderIndexOfComboItem(VideoDecoderCombo->currentIndex());
  c.UseDxva = DXVACheck->isChecked();
  c.Vmr = VMRRendererCheck->isChecked();
  // A list without entries has no current item, and the stored name is then left alone.
  if (OuterDecCombo->currentIndex() >= 0) c.OuterDecoderName = OuterDecCombo->currentText().toStdString();
  if (ExtVDecComboBox->currentIndex() >= 0) c.ExtVDecName = ExtVDecComboBox->currentText().toStdString();
  // The list shows one decoder's deinterlacing: that one is taken, the other kept.
  const int item = DigitalDeinterlaceCombo->currentIndex();
  if (item >= 0 && deinterlaceDxvaItems_) c.DigitalDeinterlace = DeinterlaceOfComboItem(true, item);
  if (item >= 0 && !deinterlaceDxvaItems_) {
    c.SoftDeinterlace = DeinterlaceOfComboItem(false, item);
    c.QuickMode = QuickModeOfQualityItem(SoftQualityGroup->checkedId());
  }
  core_->SetDecoderValues(c);
}

void TOptionForm::ShowDeviceControls() {
  // Built again at each showing: the engine's device list may have changed.
  while (DeviceTabs->count() > 0) {
    QWidget* w = DeviceTabs->widget(0);
    // removeTab only detaches the page, so it is deleted here. Its button group and antenna combo
    // are its children and go with it, which is why the two vectors of pointers have to be emptied
    // as well.
    DeviceTabs->removeTab(0);
    delete w;
  }
  roleGroups_.clear();
  antennaCombos_.clear();
  const auto& devices = core_->Devices;
  DeviceTabs->setVisible(devices.size() > 1);
  // The size test in the loop condition leaves the page without tabs when there is a single
  // device.
  for (size_t i = 0; devices.size() > 1 && i < devices.size(); ++i) {
    const int index = static_cast<int>(i);
    auto* tab = new QWidget;
    auto* grid = new QGridLayout(tab);
    auto* roles = new QButtonGroup(tab);
    const char* roleCaptions[] = {"Main Device", "PIP Device", "Record Only"};
    grid->addWidget(new QLabel("Use"), 0, 0);
    for (int r = 0; r < 3; ++r) {
      auto* b = new QRadioButton(roleCaptions[r]);
      roles->addButton(b, r);
      grid->addWidget(b, r + 1, 0);
    }
    // A click may move a role from one device to another, so the groups of all devices are shown
    // anew and not just the one clicked.
    connect(roles, &QButtonGroup::idClicked, this, [this, index](int id) {
      core_->Roles.Click(index, static_cast<TDeviceRoles::Role>(id));
      ShowDeviceRoles();
    });
    auto* antenna = new QComboBox;
    for (const char* a : {"Cable TV", "Air TV", "T-DMB"}) antenna->addItem(a);
    // Set before the handler is connected, so that merely showing the page does not write the
    // clamped value back to the device.
    antenna->setCurrentIndex(std::clamp(devices[i].AirSignal, 0, 2));
    // Keeps an index and checks it at each use, because Cancel replaces the whole device list; a
    // reference to one element could be left pointing nowhere.
    connect(antenna, &QComboBox::currentIndexChanged, this, [this, i](int item) {
      if (i < core_->Devices.size() && item >= 0) core_->Devices[i].AirSignal = item;
    });
    grid->addWidget(new QLabel("Antenna"), 4, 0);
    grid->addWidget(antenna, 4, 1);
    grid->addWidget(new QLabel("Record Folder"), 5, 0);
    auto* folder = new QLabel(QString::fromStdString(devices[i].RecordPath));
    grid->addWidget(folder, 5, 1);
    grid->setRowStretch(6, 1);
    roleGroups_.push_back(roles);
    antennaCombos_.push_back(antenna);
    const std::string model = outer_.modelName ? outer_.modelName(index) : "";
    DeviceTabs->addTab(tab, QString::fromStdString(model.empty() ? "Device " + std::to_string(i + 1) : model));
  }
  ShowDeviceRoles();
}

void TOptionForm::ShowDeviceRoles() {
  // The role's value is the button id. Checking a button in code raises no idClicked, so the role
  // handler is not entered again.
  for (size_t i = 0; i < roleGroups_.size(); ++i)
    if (auto* b = roleGroups_[i]->button(core_->Roles.RoleOf(static_cast<int>(i)))) b->setChecked(true);
}

// Null for a device without a tab, which includes the only device of a system that has just one.
QButtonGroup* TOptionForm::DeviceRoleGroup(int device) const {
  return device >= 0 && static_cast<size_t>(device) < roleGroups_.size() ? roleGroups_[static_cast<size_t>(device)]
                                                                         : nullptr;
}

QComboBox* TOptionForm::DeviceAntennaCombo(int device) const {
  return device >= 0 && static_cast<size_t>(device) < antennaCombos_.size()
             ? antennaCombos_[static_cast<size_t>(device)]
             : nullptr;
}

void TOptionForm::SleepTimerTimer() { core_->Sleep.Tick(SleepClockNow()); }

bool TOptionForm::Ask(const std::string& text, const std::string& caption) {
  // Unanswered, the question answers No: nothing is written or read unasked.
  return gui::TimedMessageBox(nullptr, text.c_str(), caption.c_str(), MB_YESNO | MB_ICONQUESTION, 60000, IDNO) == IDYES;
}

// After a Yes the window closes even if the file could not be written; the reason is shown before
// that. A No, or no answer in time, leaves it open.
void TOptionForm::SaveButtonClick() {
  const std::string path = ConfigFilePath(core_->Settings()).string();
  if (!Ask("Would you like to save the current file configuration? (Configuration will be closed.)\r\rPath : " + path,
           "Save to File"))
    return;
  std::string why;
  if (!core_->SaveToFile(&why))
    gui::TimedMessageBox(nullptr, why.c_str(), "VantraHDTV Error", MB_OK | MB_ICONERROR, 10000, IDOK);
  accept();
}

void TOptionForm::LoadButtonClick() {
  TakeSleepControls();
  if (!Ask("Would you like to set the current configuration from the saved file? (Configuration will be closed.)",
           "Load from File")) {
    // A declined question still stores the sleep choice taken above, and the window stays open.
    core_->SaveInternals();
    return;
  }
  std::string why;
  if (!core_->LoadFromFile(&why)) {
    gui::TimedMessageBox(nullptr, why.c_str(), "VantraHDTV Error", MB_OK | MB_ICONERROR, 10000, IDOK);
    // Unlike in SaveButtonClick, a failure leaves the window open, with the settings in memory
    // unchanged by the file.
    return;
  }
  accept();
}

void TOptionForm::SelectPage(int page) {
  // No page change while a scan runs.
  if (core_->Scan.ScanningNow() && page != pages_->currentIndex()) return;
  if (page < 0 || page >= kPageCount) return;
  HideListBox();
  pages_->setCurrentIndex(page);
  // The page's button bold in blue, the others plain in teal.
  for (int i = 0; i < kPageCount; ++i) {
    QPushButton* b = side_[static_cast<size_t>(i)];
    b->setChecked(i == page);
    QFont f = b->font();
    f.setBold(i == page);
    b->setFont(f);
    b->setStyleSheet(i == page ? "color: #0000FF" : "color: #008080");
  }
}

// Lays the column of buttons out again after each change. It goes by the "shown" property because
// isVisible is false for every button as long as the window itself is hidden.
void TOptionForm::SetPageButtonVisible(bool visible, int page) {
  if (page < 0 || page >= kPageCount) return;
  side_[static_cast<size_t>(page)]->setProperty("shown", visible);
  side_[static_cast<size_t>(page)]->setVisible(visible);
  // Each shown button takes 40 pixels, so the tops are at 9, 49, 89 and so on, without a gap where
  // a button is hidden.
  int top = 8;
  for (QPushButton* b : side_) {
    if (!b->property("shown").toBool()) continue;
    b->setGeometry(4, top + 1, 100, 32);
    top += 40;
  }
}

void TOptionForm::SetPageButtonEnabled(bool enabled, int page) {
  if (page >= 0 && page < kPageCount) side_[static_cast<size_t>(page)]->setEnabled(enabled);
}

int TOptionForm::CurrentPage() const { return pages_->currentIndex(); }

void TOptionForm::ShowSettings() {
  if (isVisible()) return;
  // Modality has to be set before show(), as a change has no effect on a window already on the
  // screen.
  setModal(true);
  show();
}

void TOptionForm::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Centred on the monitor it is on.
  move(CentreOn(MonitorAt(geometry().center()), size()));
  // FormShow stands first in the condition so that it runs in every case: it reads the
  // capabilities and takes the copies that the filling below and Cancel rely on. NeedChannelScan
  // is only a second reason to scan, and it is used up at once.
  const bool scanNow = core_->FormShow() || core_->NeedChannelScan;
  core_->NeedChannelScan = false;
  BroadcastTypeCombo->clear();
  const Capabilities& c = core_->Caps;
  if (c.analogTuner) BroadcastTypeCombo->addItem("Analog");
  if (c.digitalTuner || c.dmbTuner) BroadcastTypeCombo->addItem("Digital");
  if (c.analogTuner && (c.digitalTuner || c.dmbTuner)) BroadcastTypeCombo->addItem("Digital + Analog");
  // Preselects the last item, which is the widest choice: both kinds where the device has both.
  // Without a tuner the list is empty and the index becomes -1.
  BroadcastTypeCombo->setCurrentIndex(BroadcastTypeCombo->count() - 1);
  if (auto* b = SignalRadios->button(core_->SignalType())) b->setChecked(true);
  // Button 0 is Cable TV, which is not offered on a DVB device or one that receives DMB only.
  SignalRadios->button(0)->setEnabled(!(c.isDvb || c.DmbOnly()));
  AutoTuneButton->setEnabled(c.autoTune && c.tunerExists);
  ShowSleepControls();
  ShowStoreControls();
  ShowDecoderControls();
  ShowDeviceControls();
  AdaptPageControls();
  ShowPageControls();
  ShowScanState();
  if (scanNow) {
    SelectPage(kChannel);
    // Queued, so that the showing is finished before the scan begins.
    QTimer::singleShot(0, this, [this] { AutoTuneButtonClick(); });
  }
}

// One button for both ways: ShowScanState labels it "Stop" during a scan. Stop and Abort differ
// only in the second argument of StopAutoScan.
void TOptionForm::AutoTuneButtonClick() {
  if (core_->Scan.ScanningNow()) {
    core_->Scan.StopAutoScan(true, false);
    return;
  }
  core_->StartAutoScan();
}

void TOptionForm::AbortScanButtonClick() { core_->Scan.StopAutoScan(true, true); }

// Returns whether an OK will follow, which takes a visible window. During a scan the press is put
// off: pendingOk_ is set, and the wrapped ended callback queues the press. Without a scan it is
// queued right away, so the caller gets its answer before the window acts.
bool TOptionForm::PressOkWhenScanEnds() {
  if (!isVisible()) return false;
  if (core_->Scan.ScanningNow()) {
    pendingOk_ = true;
    return true;
  }
  QTimer::singleShot(0, this, [this] { OkButtonClick(); });
  return true;
}

// All the controls are taken before the core's Ok, which works on the settings and not on the
// controls. While a scan runs Ok refuses, and the window stays open with the taken values in
// place.
void TOptionForm::OkButtonClick() {
  HideListBox();
  TakeSleepControls();
  TakeStoreControls();
  TakeDecoderControls();
  TakePageControls();
  if (!core_->Ok()) return;
  decoderIndexesSent_ = false;  // the choice stays
  // The confirmed decoder is now the one that a rollback returns to.
  prevOuterDecoder_ = OuterDecCombo->currentIndex();
  pendingOk_ = false;
  accept();
}

// The core restores its copies first, and the controls are then filled from them, so the form is
// right even while hidden. ShowDecoderControls also sends the engine its former list choices if
// others were sent during the showing.
void TOptionForm::CancelButtonClick() {
  HideListBox();
  pendingOk_ = false;
  core_->Cancel();
  ShowSleepControls();
  ShowStoreControls();
  ShowDecoderControls();
  ShowDeviceControls();
  ShowPageControls();
  // The base class is called by name because reject() of this class leads back here and would
  // never end.
  QDialog::reject();
}

// QDialog calls this for Escape and for closing the window, so both count as Cancel.
void TOptionForm::reject() { CancelButtonClick(); }

// Brings the buttons, progress and channel list into line with the scan. It runs at each scan
// event as well as at each showing, so it must give the right picture from the scan's state alone.
void TOptionForm::ShowScanState() {
  const TChannelScan& scan = core_->Scan;
  const bool running = scan.ScanningNow();
  AutoTuneButton->setText(running ? "Stop" : "Auto Scan");
  AbortScanButton->setEnabled(running);
  BroadcastTypeCombo->setEnabled(!running);
  for (auto* b : side_) b->setEnabled(!running);
  ProgressBar->setVisible(running);
  ProgressBar->setValue(scan.Progress());
  ChannelNumberLabel->setText(QString::fromStdString(scan.ChannelNumberText()));
  StrengthLabel->setVisible(running && scan.DigitalPass() && scan.Strength() > 0);
  StrengthLabel->setText(QString::number(scan.Strength()));
  const int s = scan.Strength();
  // Up to 64 is red, 65 to 84 lime and 85 or more blue.
  StrengthLabel->setStyleSheet(s <= 64 ? "color: red" : s > 84 ? "color: blue" : "color: lime");
  FillRows();
}

// Called at every scan event, so an unchanged list is left alone: rebuilding it would cost the
// user the selection and the scroll position.
void TOptionForm::FillRows() {
  const auto& rows = core_->Scan.Rows();
  if (static_cast<size_t>(NewChListView->topLevelItemCount()) == rows.size()) {
    // Rows count as unchanged when their number and columns 2 and 7 agree, which hold the fields 1
    // and 6. A change in another field alone does not refill the list.
    bool same = true;
    for (size_t i = 0; same && i < rows.size(); ++i)
      same = NewChListView->topLevelItem(static_cast<int>(i))->text(7) == QString::fromStdString(rows[i].sub[6]) &&
             NewChListView->topLevelItem(static_cast<int>(i))->text(2) == QString::fromStdString(rows[i].sub[1]);
    if (same) return;
  }
  NewChListView->clear();
  QList<QTreeWidgetItem*> items;
  items.reserve(static_cast<qsizetype>(rows.size()));
  for (const auto& r : rows) {
    // The empty text fills the hidden index column, so field k lands in column k + 1. The
    // comparison above relies on that shift.
    QStringList texts{QString()};
    for (int k = 0; k < 8; ++k) texts << QString::fromStdString(r.sub[static_cast<size_t>(k)]);
    auto* item = new QTreeWidgetItem(texts);
    // Field 8 has no column of its own and travels as user data on the last one.
    item->setData(8, Qt::UserRole, QString::fromStdString(r.sub[8]));
    items << item;
  }
  NewChListView->addTopLevelItems(items);
}

}  // namespace vantra::optionform
