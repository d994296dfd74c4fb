/*
 * Binds skinned Qt widgets to logic_, which holds the conversion state, and to cvt_, which
 * receives the options. Clicks and a one-second timer call into logic_, and Refresh then copies
 * its display record to the widgets, so the widgets hold no conversion state of their own. Options
 * travel from the option form through TakeOptions to the converter, the stored settings, logic_
 * and the indicators. The skin library is loaded during construction and has to outlive the
 * controls that use its pictures, which fixes the order of the destructor.
 */
#include "converter_window.h"

#include <QApplication>
#include <QFileDialog>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "controls/picture.h"
#include "converter/converter.h"
#include "cvtprogram/skin_pictures.h"
#include "win/debug.h"
#include "window_drag.h"

namespace cvtprogram {

namespace {

// The look of the name boxes and the progress labels.
void StyleBox(QLineEdit* e, const skin::Place& p) {
  e->setReadOnly(true);
  e->setFrame(false);
  e->setFocusPolicy(Qt::NoFocus);
  e->setStyleSheet("QLineEdit { background: rgb(150, 157, 212); border: none; }");
  QFont f("Arial");
  f.setPixelSize(13);
  e->setFont(f);
  e->setGeometry(p.left, p.top, p.width, p.height);
}
// The label starts at zero size and stays invisible until Refresh gives it a text and fits it to
// that text.
void StyleLabel(QLabel* l, int left, int top) {
  QFont f("Arial");
  f.setPixelSize(11);
  l->setFont(f);
  l->setStyleSheet("QLabel { color: white; background: black; }");
  l->move(left, top);
  l->resize(0, 0);
}

}  // namespace

// The order matters: LoadSkin fills controls that must already exist, and the option form needs
// the skin handle that LoadSkin leaves in skin_. The programme panel has no parent, so it is a
// window of its own and has to be moved along by hand.
ConverterWindow::ConverterWindow(ICvt& cvt, WindowHost& host)
    : gui::Form(kWindowClass, kWindowTitle),
      programPanel(nullptr, Qt::FramelessWindowHint | Qt::Tool),
      cvt_(cvt),
      logic_(cvt, host) {
  setWindowTitle(kWindowTitle);
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
  setFixedSize(skin::kWindowWidth, skin::kWindowHeight);
  backImage = new QLabel(this);
  backImage->setGeometry(0, 0, skin::kWindowWidth, skin::kWindowHeight);
  // Dragging the background moves the window; the programme window stays docked to its right edge.
  new WindowDrag(this, backImage, [this] {
    if (programPanel.isVisible()) programPanel.move(x() + frameGeometry().width(), y());
  });
  input = new QLineEdit(this);
  output = new QLineEdit(this);
  StyleBox(input, {86, 32, 237, 17});
  StyleBox(output, {86, 53, 237, 17});
  for (const skin::Button& b : skin::kButtons) {
    auto* button = new TBmButton(this);
    button->setObjectName(b.name);
    button->SetTotalFrames(b.frames);
    button->RepeatInterval = 100;
    button->SetMoveChange(b.hover);
    // Captions and indicators are disabled: they show a frame and take no clicks.
    button->setEnabled(b.enabled);
    buttons_[b.name] = button;
  }
  // Button gives null for a name outside the skin table, and the handlers below are assigned
  // without a check, so each name used here must stay in that table.
  open = Button("FileOpenButton");
  save = Button("FileSaveButton");
  start = Button("StartButton");
  cancel = Button("CancelButton");
  programButton = Button("ProgramButton");
  optionButton = Button("OptionButton");
  progress = new TProgressCtrl(this);
  progress->setObjectName("ConverteProgress");
  progress->setGeometry(skin::kProgressBar.left, skin::kProgressBar.top, skin::kProgressBar.width,
                        skin::kProgressBar.height);
  progress->ProgressRight = skin::kProgressBar.width;
  progress->Max = 100;
  // The percentage has its own label, filled by Refresh, so the bar draws no text.
  progress->IsVisiblePercent = false;
  percent = new QLabel(this);
  speed = new QLabel(this);
  remaining = new QLabel(this);
  StyleLabel(percent, 300, 93);
  StyleLabel(speed, 111, 107);
  StyleLabel(remaining, 265, 107);
  LoadSkin();

  programPanel.setObjectName("ProgramForm");

  // The stored options go to the converter at once and set the window's choices; OK in the
  // option window and every start send and store them again.
  uint32_t boardModel = 0;
  cvt_.GetInfo(converter::kInfoBoardModel, &boardModel);
  options_ = ReadOptionSettings(static_cast<int32_t>(boardModel));
  options = std::make_unique<OptionForm>(options_, [this](const OptionFields& f) { TakeOptions(f); });
  options->LoadSkin(skin_);
  // Taken back from the form, so that the window and the form start from the same values.
  options_ = options->Fields();
  Push();
  logic_.SetFormatIndex(options_.format);
  logic_.SetNativeCapture(options_.nativeCapture != 0);
  logic_.SetTerminateMode(options_.terminate);
  ShowSettings();

  open->OnClick = [this](QWidget*) {
    if (logic_.LastStatus() == converter::STATUS_CONVERTING) return;
    const QString name = QFileDialog::getOpenFileName(this, kWindowTitle, {}, "TP Files (*.tp);;All Files (*)");
    if (!name.isEmpty()) OpenInput(name);
  };
  save->OnClick = [this](QWidget*) {
    // An output can be chosen only once an input is shown, and not during a conversion.
    if (logic_.LastStatus() == converter::STATUS_CONVERTING || logic_.Display().inputBox.empty()) return;
    SaveOutput(QFileDialog::getSaveFileName(this, kWindowTitle, QString::fromStdString(logic_.OutputName())));
  };
  start->OnClick = [this](QWidget*) {
    // The form's current fields are committed and pushed before StartButton, so the conversion
    // starts with them. During a conversion they are left alone, but StartButton is still called
    // and logic_ decides what the click means.
    if (logic_.LastStatus() != converter::STATUS_CONVERTING) TakeOptions(options->Commit());
    programPanel.hide();
    logic_.StartButton();
    // What the converter will write: the programme's picture code when it is kept, and the
    // sound it makes.
    uint32_t v = 0;
    // Codes count from 1 and frames from 0: code 3 shows frame 2. A failed call or code 0 leaves
    // the indicator as it was.
    if (options_.nativeCapture && cvt_.GetInfo(converter::kInfoResolution, &v) >= 0 && v > 0)
      ShowSetting(1, static_cast<int>(v) - 1);
    // Cleared so that a call that writes nothing shows frame 0 and not the resolution code left
    // from above.
    v = 0;
    cvt_.GetInfo(converter::kInfoAudioOutKind, &v);
    ShowSetting(5, static_cast<int>(v));
    Refresh();
  };
  cancel->OnClick = [this](QWidget*) {
    logic_.CancelButton();
    Refresh();
  };
  programButton->OnClick = [this](QWidget*) { ProgramButtonClick(); };
  optionButton->OnClick = [this](QWidget*) {
    if (logic_.LastStatus() != converter::STATUS_CONVERTING) options->Open(*this);
  };
  Button("MinimizeButton")->OnClick = [this](QWidget*) { showMinimized(); };
  Button("ExitButton")->OnClick = [](QWidget*) { QApplication::quit(); };
  QObject::connect(&poll_, &QTimer::timeout, [this] {
    // Tick comes first, so that Refresh shows the state of this second and not of the previous
    // one.
    logic_.Tick();
    Refresh();
  });
  poll_.start(1000);
}

// The timer stops first, and the fields are read before the form goes. Buttons and bar are deleted
// by hand because Qt would otherwise delete them as children only after this body, when the
// library is already freed. Deleting a child also takes it off its parent, so nothing is deleted
// twice.
ConverterWindow::~ConverterWindow() {
  poll_.stop();
  WriteOptionSettings(options->Fields());
  options.reset();
  // The controls drop their pictures with the window; the library goes after them.
  for (auto& [name, b] : buttons_) delete b;
  buttons_.clear();
  delete progress;
  if (skin_) FreeLibrary(skin_);
}

TBmButton* ConverterWindow::Button(const std::string& name) const {
  auto it = buttons_.find(name);
  return it == buttons_.end() ? nullptr : it->second;
}

// Every picture from the skin library beside the program. Without the library, or without
// one of its pictures, the controls concerned stay bare and the window still works.
void ConverterWindow::LoadSkin() {
  skin_ = LoadLibrary(skin::kLibrary);
  if (!skin_) {
    OutputDebugStringA("VantraConverter: the skin library Glyphpak cannot be loaded");
    return;
  }
  // Errors are caught per picture: a missing one gives a null image and the others still load.
  auto picture = [this](const char* name) -> QImage {
    try {
      return controls::DecodePicture(controls::ResourceBytes(skin_, name, RT_BITMAP), name);
    } catch (const controls::PictureError& e) {
      OutputDebugStringA((std::string("VantraConverter: ") + e.what()).c_str());
      return {};
    }
  };
  backImage->setPixmap(QPixmap::fromImage(picture(skin::kBackground)));
  progress->SetBkgndImage(picture(skin::kProgressBack));
  progress->SetHeadImage(picture(skin::kProgressHead));
  progress->SetBodyImage(picture(skin::kProgressBody));
  progress->SetTailImage(picture(skin::kProgressTail));
  for (const skin::Button& b : skin::kButtons) {
    TBmButton* button = Button(b.name);
    try {
      button->Load(skin_, b.picture);
    } catch (const controls::PictureError& e) {
      OutputDebugStringA((std::string("VantraConverter: ") + e.what()).c_str());
    }
    // Controls keep the size of their place whatever the strip's frame size.
    button->setGeometry(b.place.left, b.place.top, b.place.width, b.place.height);
    // Load resets the frame to 0, so the table's frame has to be set after it. A failed Load still
    // gets its place and frame.
    button->SetCurrentFrame(b.currentFrame);
  }
}

// Sends options_ as it stands, so callers assign it first.
void ConverterWindow::Push() {
  PushOptions(options_, [this](uint32_t id, uint32_t v) { cvt_.SetInfo(id, v); });
}

void ConverterWindow::ShowSetting(int kind, int value) {
  static const char* const kIndicators[] = {"VideoFormatButton", "VideoResolutionButton", "VideoAspectRatioButton",
                                           nullptr, "VideoQualityButton", "AudioFormatButton"};
  // The bit rate takes two digit controls: 85 shows frames 8 and 5. Values should stay within 0 to
  // 99, as SetCurrentFrame checks no range. The null entry keeps the later indicators at their
  // index and is never reached, since kind 3 is handled here.
  if (kind == 3) {
    Button("VideoBitrateNum1")->SetCurrentFrame(value / 10);
    Button("VideoBitrateNum2")->SetCurrentFrame(value % 10);
  } else if (kind >= 0 && kind <= 5) {
    Button(kIndicators[kind])->SetCurrentFrame(value);
  }
}

// The indicators as the options stand.
void ConverterWindow::ShowSettings() {
  ShowSetting(0, options_.nativeCapture ? 1 : options_.format);
  // With native capture, frame 6 stands until a start replaces it with the resolution the
  // converter reports.
  ShowSetting(1, options_.nativeCapture ? 6 : options_.size);
  ShowSetting(2, options_.aspect);
  ShowSetting(3, options_.bitRate);
  ShowSetting(4, options_.quality);
  ShowSetting(5, options_.audioFormat);
}

void ConverterWindow::Refresh() {
  const ProgressDisplay& d = logic_.Display();
  input->setText(QString::fromStdString(d.inputBox));
  output->setText(QString::fromStdString(d.outputBox));
  progress->SetPercent(d.percent);
  // The labels are as wide as their texts.
  for (const auto& [label, text] : {std::pair{percent, &d.percentText}, {speed, &d.speedText}, {remaining, &d.remainingText}}) {
    label->setText(QString::fromStdString(*text));
    label->adjustSize();
  }
  Button("StateButton")->SetCurrentFrame(d.stateFrame);
  start->SetCurrentFrame(d.startFrame);
}

void ConverterWindow::OpenInput(const QString& name) {
  if (logic_.ChooseInput(name.toStdString())) {
    FillPanel();
    // FillPanel has just hidden the panel, so this call takes the opening branch and not the
    // closing one.
    if (logic_.Programs().WantsWindow()) ProgramButtonClick();
  }
  Refresh();
}

void ConverterWindow::SaveOutput(const QString& name) {
  logic_.ChooseOutput(name.toStdString());
  Refresh();
}

// options_ is assigned first because Push and ShowSettings read it. The output extension is
// applied after the format and capture setters, so that it works from the new choice.
void ConverterWindow::TakeOptions(const OptionFields& f) {
  options_ = f;
  Push();
  WriteOptionSettings(options_);
  logic_.SetFormatIndex(options_.format);
  logic_.SetNativeCapture(options_.nativeCapture != 0);
  logic_.SetTerminateMode(options_.terminate);
  logic_.ApplyOutputExtension();
  ShowSettings();
  Refresh();
}

// The programme window: a panel docked to the main window's right edge, one radio button per
// programme; a click selects that programme at once.
void ConverterWindow::FillPanel() {
  programPanel.hide();
  for (QRadioButton* r : programRadios) delete r;
  programRadios.clear();
  for (const ProgramButton& b : logic_.Programs().Buttons()) {
    auto* r = new QRadioButton(QString::fromStdString(b.caption), &programPanel);
    r->setGeometry(b.left, b.top, b.width, b.height);
    r->setEnabled(b.enabled);
    // The clicked signal comes from the user's clicks and not from setChecked, so checking the
    // first button below selects nothing in logic_. Buttons under one parent exclude each other:
    // clicking the second of three passes false, true, false.
    QObject::connect(r, &QRadioButton::clicked, [this] {
      std::vector<bool> checked;
      for (QRadioButton* x : programRadios) checked.push_back(x->isChecked());
      logic_.ProgramClick(checked);
    });
    programRadios.push_back(r);
  }
  if (!programRadios.empty()) programRadios[0]->setChecked(true);
}

// Works as a toggle. Closing passes the current selection to logic_ again; opening does nothing
// unless the programme list wants a window.
void ConverterWindow::ProgramButtonClick() {
  if (programPanel.isVisible()) {
    programPanel.hide();
    logic_.SelectProgram(logic_.Programs().Selected());
    return;
  }
  if (!logic_.Programs().WantsWindow()) return;
  const ProgramPanel p = logic_.Programs().Panel();
  // Docked at the same spot the drag handler uses. The height is a multiple of the main window's:
  // a factor of 2 on a 300-pixel window gives 600.
  programPanel.setGeometry(x() + frameGeometry().width(), y(), p.width, frameGeometry().height() * p.heightFactor);
  programPanel.show();
}

}  // namespace cvtprogram
