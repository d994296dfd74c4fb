#include "converter_window.h"

#include <QFileDialog>
#include <QGridLayout>

#include "converter/converter.h"

namespace cvtprogram {

ConverterWindow::ConverterWindow(ICvt& cvt, WindowHost& host)
    : gui::Form(kWindowClass, kWindowTitle),
      programPanel(nullptr, Qt::FramelessWindowHint | Qt::Tool),
      cvt_(cvt),
      logic_(cvt, host) {
  // The stored options go to the converter at once and set the window's choices; every start
  // and the end of the program store them again.
  uint32_t boardModel = 0;
  cvt_.GetInfo(converter::kInfoBoardModel, &boardModel);
  options_ = ReadOptionSettings(static_cast<int32_t>(boardModel));
  Push();

  setWindowTitle(kWindowTitle);
  auto* grid = new QGridLayout(this);
  input = new QLineEdit;
  output = new QLineEdit;
  input->setReadOnly(true);
  output->setReadOnly(true);
  open = new QPushButton("Open");
  save = new QPushButton("Save");
  format = new QComboBox;
  format->addItems({"AVI (TS to AVI)", "MPEG-2", "DVD", "DivX", "MP3", "AVI (XviD)"});
  format->setCurrentIndex(1);
  native = new QCheckBox("Capture Native MPEG");
  after = new QComboBox;
  after->addItems({"Disabled", "Program Terminate", "System Shutdown"});
  start = new QPushButton("Start");
  cancel = new QPushButton("Cancel");
  programButton = new QPushButton("Program");
  progress = new QProgressBar;
  progress->setRange(0, 100);
  progress->setTextVisible(false);
  percent = new QLabel;
  speed = new QLabel;
  remaining = new QLabel;
  grid->addWidget(new QLabel("Input"), 0, 0);
  grid->addWidget(input, 0, 1, 1, 3);
  grid->addWidget(open, 0, 4);
  grid->addWidget(new QLabel("Output"), 1, 0);
  grid->addWidget(output, 1, 1, 1, 3);
  grid->addWidget(save, 1, 4);
  grid->addWidget(format, 2, 1);
  grid->addWidget(native, 2, 2);
  grid->addWidget(after, 2, 3);
  grid->addWidget(progress, 3, 0, 1, 3);
  grid->addWidget(percent, 3, 3);
  grid->addWidget(speed, 4, 1);
  grid->addWidget(remaining, 4, 3);
  grid->addWidget(start, 0, 5);
  grid->addWidget(cancel, 1, 5);
  grid->addWidget(programButton, 2, 5);
  programPanel.setObjectName("ProgramForm");

  QObject::connect(format, &QComboBox::currentIndexChanged, [this](int i) {
    logic_.SetFormatIndex(i);
    options_.format = i;
    logic_.ApplyOutputExtension();
    Refresh();
  });
  QObject::connect(native, &QCheckBox::toggled, [this](bool on) {
    logic_.SetNativeCapture(on);
    options_.nativeCapture = on ? 1 : 0;
    logic_.ApplyOutputExtension();
    Refresh();
  });
  QObject::connect(after, &QComboBox::currentIndexChanged, [this](int i) {
    logic_.SetTerminateMode(i);
    options_.terminate = i;
  });
  const OptionFields stored = options_;
  if (stored.format >= 0 && stored.format < format->count()) format->setCurrentIndex(stored.format);
  native->setChecked(stored.nativeCapture != 0);
  if (stored.terminate >= 0 && stored.terminate < after->count()) after->setCurrentIndex(stored.terminate);
  logic_.SetFormatIndex(format->currentIndex());
  logic_.SetNativeCapture(native->isChecked());
  logic_.SetTerminateMode(after->currentIndex());

  QObject::connect(open, &QPushButton::clicked, [this] {
    const QString name = QFileDialog::getOpenFileName(this, kWindowTitle, {}, "TP Files (*.tp);;All Files (*)");
    if (!name.isEmpty()) OpenInput(name);
  });
  QObject::connect(save, &QPushButton::clicked, [this] {
    if (logic_.Display().inputBox.empty()) return;
    SaveOutput(QFileDialog::getSaveFileName(this, kWindowTitle, QString::fromStdString(logic_.OutputName())));
  });
  QObject::connect(start, &QPushButton::clicked, [this] {
    Push();
    WriteOptionSettings(options_);
    programPanel.hide();
    logic_.StartButton();
    Refresh();
  });
  QObject::connect(cancel, &QPushButton::clicked, [this] {
    logic_.CancelButton();
    Refresh();
  });
  QObject::connect(programButton, &QPushButton::clicked, [this] { ProgramButtonClick(); });
  QObject::connect(&poll_, &QTimer::timeout, [this] {
    logic_.Tick();
    Refresh();
  });
  poll_.start(1000);
}

ConverterWindow::~ConverterWindow() {
  poll_.stop();
  WriteOptionSettings(options_);
}

void ConverterWindow::Push() {
  PushOptions(options_, [this](uint32_t id, uint32_t v) { cvt_.SetInfo(id, v); });
}

void ConverterWindow::Refresh() {
  const ProgressDisplay& d = logic_.Display();
  input->setText(QString::fromStdString(d.inputBox));
  output->setText(QString::fromStdString(d.outputBox));
  progress->setValue(d.percent);
  percent->setText(QString::fromStdString(d.percentText));
  speed->setText(QString::fromStdString(d.speedText));
  remaining->setText(QString::fromStdString(d.remainingText));
}

void ConverterWindow::OpenInput(const QString& name) {
  if (logic_.ChooseInput(name.toStdString())) {
    FillPanel();
    if (logic_.Programs().WantsWindow()) ProgramButtonClick();
  }
  Refresh();
}

void ConverterWindow::SaveOutput(const QString& name) {
  logic_.ChooseOutput(name.toStdString());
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
    QObject::connect(r, &QRadioButton::clicked, [this] {
      std::vector<bool> checked;
      for (QRadioButton* x : programRadios) checked.push_back(x->isChecked());
      logic_.ProgramClick(checked);
    });
    programRadios.push_back(r);
  }
  if (!programRadios.empty()) programRadios[0]->setChecked(true);
}

void ConverterWindow::ProgramButtonClick() {
  if (programPanel.isVisible()) {
    programPanel.hide();
    logic_.SelectProgram(logic_.Programs().Selected());
    return;
  }
  if (!logic_.Programs().WantsWindow()) return;
  const ProgramPanel p = logic_.Programs().Panel();
  programPanel.setGeometry(x() + frameGeometry().width(), y(), p.width, frameGeometry().height() * p.heightFactor);
  programPanel.show();
}

}  // namespace cvtprogram
