// VantraConverter: picks a recording and an output, the format and the after-conversion
// action, and converts through the converter library, polling it once a second. One copy runs
// at a time.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <filesystem>
#include <map>

#include "converter/converter.h"
#include "cvtprogram/icvt.h"
#include "cvtprogram/options.h"
#include "cvtprogram/window_logic.h"
#include "gui/application.h"
#include "gui/form.h"
#include "ipc/ipc.h"
#include "power/power.h"
#include "win/debug.h"
#include "win/error.h"
#include "win/named.h"
#include "win/window.h"

namespace {

constexpr const char* kClass = "TVantraConverter";
constexpr const char* kTitle = "Vantra Converter";

const std::map<int, const char*> kMessages = {
    {700, "Only Interlaced type sources are supported at this version."},
    {701, "Only AC3 sources are supported at this version."},
    {702, "Option Parameter."},
    {703, "Option Version."},
    {704, "Source file not found."},
    {705, "Target file not specified."},
    {706, "Target file is same with source one."},
    {707, "Target file exist."},
    {708, "Not enough disk space."},
    {709, "Internal file name."},
    {710, "Not supported source format."},
    {712, "Interfcae creation failed."},
    {713, "Low Direct-X version."},
    {714, "All Done !!!"},
    {716, "Can not Load Converter library."},
    {718, "Convert Fail!!"},
    {719, "VantraConverter is running."},
};

void ShowMessage(int id) {
  auto it = kMessages.find(id);
  MessageBox(nullptr, it != kMessages.end() ? it->second : "", kTitle, MB_OK);
}

std::filesystem::path OwnFolder() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

struct Host : cvtprogram::WindowHost {
  void ShowMessage(int id) override { ::ShowMessage(id); }
  void Terminate() override { QApplication::quit(); }
  // A request to logind, never a forced power-off.
  void PowerOff() override { power::Logind(QDBusConnection::systemBus(), kTitle).PowerOff(); }
  bool FileExists(const std::string& path) override { return std::filesystem::exists(path); }
};

}  // namespace

int main(int argc, char** argv) {
  gui::set_window_publisher({[](HWND h, const std::string&, const std::string&) { ipc::Publish(h); },
                             [](HWND h) { ipc::Unpublish(h); }});
  gui::Application app(argc, argv);
  // A second copy says so and ends while the first one's window is there.
  HANDLE mutex = CreateMutex(nullptr, FALSE, "VantraConverter");
  if (mutex && GetLastError() == ERROR_ALREADY_EXISTS && FindWindow(kClass, kTitle)) {
    ShowMessage(719);
    return 0;
  }
  cvtprogram::ICvt cvt;
  if (cvt.Activate(OwnFolder()) != 0) {
    ShowMessage(716);
    return 0;
  }
  Host host;
  cvtprogram::ConverterWindowLogic logic(cvt, host);
  // The stored options go to the converter at once and set the window's choices; every start
  // and the end of the program store them again.
  uint32_t boardModel = 0;
  cvt.GetInfo(converter::kInfoBoardModel, &boardModel);
  cvtprogram::OptionFields options = cvtprogram::ReadOptionSettings(static_cast<int32_t>(boardModel));
  auto push = [&] {
    cvtprogram::PushOptions(options, [&](uint32_t id, uint32_t v) { cvt.SetInfo(id, v); });
  };
  push();

  gui::Form window(kClass, kTitle);
  window.setWindowTitle(kTitle);
  auto* grid = new QGridLayout(&window);
  auto* input = new QLineEdit;
  auto* output = new QLineEdit;
  input->setReadOnly(true);
  output->setReadOnly(true);
  auto* open = new QPushButton("Open");
  auto* save = new QPushButton("Save");
  auto* format = new QComboBox;
  format->addItems({"AVI (TS to AVI)", "MPEG-2", "DVD", "DivX", "MP3", "AVI (XviD)"});
  format->setCurrentIndex(1);
  auto* native = new QCheckBox("Capture Native MPEG");
  auto* after = new QComboBox;
  after->addItems({"Disabled", "Program Terminate", "System Shutdown"});
  auto* start = new QPushButton("Start");
  auto* cancel = new QPushButton("Cancel");
  auto* progress = new QProgressBar;
  progress->setRange(0, 100);
  progress->setTextVisible(false);
  auto* percent = new QLabel;
  auto* speed = new QLabel;
  auto* remaining = new QLabel;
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
  auto* programButton = new QPushButton("Program");
  grid->addWidget(programButton, 2, 5);

  // The programme window: a panel docked to the main window's right edge, one radio button per
  // programme; a click selects that programme at once.
  QWidget programPanel(nullptr, Qt::FramelessWindowHint | Qt::Tool);
  programPanel.setObjectName("ProgramForm");
  std::vector<QRadioButton*> programRadios;
  auto placePanel = [&] {
    const cvtprogram::ProgramPanel p = logic.Programs().Panel();
    programPanel.setGeometry(window.x() + window.frameGeometry().width(), window.y(), p.width,
                             window.frameGeometry().height() * p.heightFactor);
  };
  auto fillPanel = [&] {
    programPanel.hide();
    for (QRadioButton* r : programRadios) delete r;
    programRadios.clear();
    for (const cvtprogram::ProgramButton& b : logic.Programs().Buttons()) {
      auto* r = new QRadioButton(QString::fromStdString(b.caption), &programPanel);
      r->setGeometry(b.left, b.top, b.width, b.height);
      r->setEnabled(b.enabled);
      QObject::connect(r, &QRadioButton::clicked, [&] {
        std::vector<bool> checked;
        for (QRadioButton* x : programRadios) checked.push_back(x->isChecked());
        logic.ProgramClick(checked);
      });
      programRadios.push_back(r);
    }
    if (!programRadios.empty()) programRadios[0]->setChecked(true);
  };
  auto programButtonClick = [&] {
    if (programPanel.isVisible()) {
      programPanel.hide();
      logic.SelectProgram(logic.Programs().Selected());
    } else if (logic.Programs().WantsWindow()) {
      placePanel();
      programPanel.show();
    }
  };
  QObject::connect(programButton, &QPushButton::clicked, programButtonClick);

  auto refresh = [&] {
    const auto& d = logic.Display();
    input->setText(QString::fromStdString(d.inputBox));
    output->setText(QString::fromStdString(d.outputBox));
    progress->setValue(d.percent);
    percent->setText(QString::fromStdString(d.percentText));
    speed->setText(QString::fromStdString(d.speedText));
    remaining->setText(QString::fromStdString(d.remainingText));
  };
  QObject::connect(format, &QComboBox::currentIndexChanged, [&](int i) {
    logic.SetFormatIndex(i);
    options.format = i;
    logic.ApplyOutputExtension();
    refresh();
  });
  QObject::connect(native, &QCheckBox::toggled, [&](bool on) {
    logic.SetNativeCapture(on);
    options.nativeCapture = on ? 1 : 0;
    logic.ApplyOutputExtension();
    refresh();
  });
  QObject::connect(after, &QComboBox::currentIndexChanged, [&](int i) {
    logic.SetTerminateMode(i);
    options.terminate = i;
  });
  if (options.format >= 0 && options.format < format->count()) format->setCurrentIndex(options.format);
  native->setChecked(options.nativeCapture != 0);
  if (options.terminate >= 0 && options.terminate < after->count()) after->setCurrentIndex(options.terminate);
  logic.SetFormatIndex(format->currentIndex());
  logic.SetNativeCapture(native->isChecked());
  logic.SetTerminateMode(after->currentIndex());
  QObject::connect(open, &QPushButton::clicked, [&] {
    const QString name = QFileDialog::getOpenFileName(&window, kTitle, {}, "TP Files (*.tp);;All Files (*)");
    if (!name.isEmpty() && logic.ChooseInput(name.toStdString())) {
      fillPanel();
      if (logic.Programs().WantsWindow()) programButtonClick();
    }
    refresh();
  });
  QObject::connect(save, &QPushButton::clicked, [&] {
    if (logic.Display().inputBox.empty()) return;
    const QString name = QFileDialog::getSaveFileName(&window, kTitle, QString::fromStdString(logic.OutputName()));
    logic.ChooseOutput(name.toStdString());
    refresh();
  });
  QObject::connect(start, &QPushButton::clicked, [&] {
    push();
    cvtprogram::WriteOptionSettings(options);
    programPanel.hide();
    logic.StartButton();
    refresh();
  });
  QObject::connect(cancel, &QPushButton::clicked, [&] {
    logic.CancelButton();
    refresh();
  });
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    logic.Tick();
    refresh();
  });
  poll.start(1000);
  window.show();
  const int result = app.exec();
  cvtprogram::WriteOptionSettings(options);
  // A conversion still running is stopped, keeping what it wrote.
  if (logic.LastStatus() == 0xFACE0000) cvt.Stop(0);
  cvt.Close();
  CloseHandle(mutex);
  return result;
}
