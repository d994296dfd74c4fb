/*
 * Builds both windows and turns mouse events into drawing, sounds and started programs. Image
 * forwards the mouse position to InstallForm, which asks menu_ what changed and copies those
 * stretches from background_ or highlight_ into canvas_, the picture Image shows. A press plays a
 * sound first and then acts on the entry; the uninstall entry shows the UninstallForm made with
 * the main window. That dialog borrows the main window's actions_, so both windows reach programs
 * and messages through the same replaceable functions.
 */
#include "install/install_form.h"

#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <memory>

#include "drivinst/drivinst.h"
#include "gui/message_box.h"
#include "win/debug.h"
#include "win/process.h"
#include "win/shell.h"
#include "win/sync.h"

namespace install {

namespace fs = std::filesystem;

namespace {

// Candidates are tried in the order given and a directory of the same name is passed over. The
// error_code overload makes an unreadable path count as missing instead of throwing, and an empty
// path means that none was found.
fs::path FirstThatExists(std::initializer_list<fs::path> candidates) {
  std::error_code ec;
  for (const auto& p : candidates)
    if (fs::is_regular_file(p, ec)) return p;
  return {};
}

// A picture that cannot be loaded becomes a black 600 by 400 one, so the copies and stretch
// drawing that follow have pixels to work on. The conversion gives background and highlight one
// pixel format.
QImage LoadPicture(const fs::path& file) {
  QImage image(QString::fromStdString(file.string()));
  if (image.isNull()) {
    OutputDebugStringA(("Install: no picture " + file.string() + "\n").c_str());
    image = QImage(600, 400, QImage::Format_RGB32);
    image.fill(Qt::black);
  }
  return image.convertToFormat(QImage::Format_RGB32);
}

// The width is right minus left, so the right and bottom edges are not drawn, although
// Rect::contains counts them as inside. The setup rectangle {20, 52, 220, 77} becomes 200 by 25
// pixels, covering x 20 to 219 and y 52 to 76.
QRect ToQRect(const Rect& r) { return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top); }

}  // namespace

// The disc's layout is tried before the flat program folder, so with both present the copy under
// "Setup" wins.
fs::path SetupProgram(const fs::path& start) {
  return FirstThatExists({start / "Setup" / "vantra-setup", start / "vantra-setup"});
}
fs::path DrivinstProgram(const fs::path& start) {
  return FirstThatExists({start / "Driver" / "Drivinst", start / "Drivinst"});
}
fs::path OutsideUninstaller(const fs::path& start, bool second_family) {
  return FirstThatExists({start / "Driver" / (second_family ? "UninstallBDriver" : "UninstallDriver")});
}

Actions SystemActions() {
  // std::function needs a copyable target and SoundPlayer cannot be copied, so the lambda shares
  // it. The player lives as long as some copy of `play` does, and its destructor then ends the
  // sound.
  auto player = std::make_shared<SoundPlayer>();
  Actions a;
  a.play = [player](const fs::path& sound) { player->Play(sound); };
  a.run = [](const fs::path& program, const std::vector<std::string>& args, bool wait) {
    // Without `wait` a true result says just that the program started. With it, the result is true
    // when the process ended within the limit, whatever its exit code. The handle is closed in
    // both cases.
    HANDLE process = win::start_process(program.string(), args);
    if (!process) return false;
    bool ok = true;
    // The driver installer is given two minutes; a program that hangs must not hold the
    // dialog for ever.
    if (wait) ok = WaitForSingleObject(process, 120'000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ok;
  };
  a.explore = [](const fs::path& folder) { win::seams::open_document()(folder.string()); };
  a.message = [](const std::string& text, const std::string& caption) {
    MessageBox(nullptr, text.c_str(), caption.c_str(), MB_OK);
  };
  return a;
}

// `actions` is borrowed and must stay valid for as long as a choice can be clicked.
UninstallForm::UninstallForm(fs::path start, Actions* actions, QWidget* owner)
    : gui::Form("TForm1", "Uninstall Driver", owner), start_(std::move(start)), actions_(actions) {
  setWindowTitle("Uninstall Driver");
  setFixedSize(379, 127);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("Please select your VantraHDTV card", this));
  const char* families[] = {"PCI and PCI Express boards", "USB sticks (dual-tuner models included)",
                            "Other boards and sticks"};
  for (int n = 0; n < 3; ++n) {
    choices_[n] = new QRadioButton(families[n], this);
    layout->addWidget(choices_[n]);
    // `clicked` is also sent for a button that is already selected, so a dialog shown again can
    // run the same choice a second time. `n` is captured by value because the loop goes on
    // changing it.
    connect(choices_[n], &QRadioButton::clicked, this, [this, n] { RadioButtonClick(n); });
  }
}

// Choices 0 and 1 start an outside program without waiting and close without a message; choice 2
// waits for the removal and reports it. For example, n = 1 looks for "UninstallBDriver" and n = 0
// for "UninstallDriver".
void UninstallForm::RadioButtonClick(int n) {
  if (n < 2) {
    // The other families' uninstallers are outside the suite; they run when present.
    const fs::path program = OutsideUninstaller(start_, n == 1);
    if (!program.empty()) actions_->run(program, {}, false);
    close();
    return;
  }
  const fs::path drivinst = DrivinstProgram(start_);
  // The list file is looked for beside the installer that was found. With no installer the start
  // folder is just a placeholder: the lambda returns false, and the outcome is the failure message
  // before the list is read. The lambda may capture by reference because UninstallDrivers calls it
  // before returning.
  const UninstallOutcome out = UninstallDrivers(drivinst.empty() ? start_ : drivinst.parent_path(), [&] {
    return !drivinst.empty() && actions_->run(drivinst, {"/r"}, true);
  });
  actions_->message(out.message, kUninstallCaption);
  close();
}

// The picture that takes the mouse.
class InstallForm::Image : public QWidget {
 public:
  explicit Image(InstallForm* form) : QWidget(form), form_(form) {
    setGeometry(0, 0, 600, 400);
    // Without tracking, Qt sends move events only while a button is held, and the highlight would
    // not follow a free mouse.
    setMouseTracking(true);
  }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).drawImage(0, 0, form_->canvas_); }
  void mouseMoveEvent(QMouseEvent* e) override {
    form_->SetupImageMouseMove(e->position().toPoint().x(), e->position().toPoint().y());
  }
  void mousePressEvent(QMouseEvent* e) override {
    form_->SetupImageMouseDown(e->position().toPoint().x(), e->position().toPoint().y());
  }

 private:
  InstallForm* form_;
};

// The parameter `start` is moved from here, so the body uses start_. The pictures are loaded
// before canvas_ is copied, and actions_ is already built when the dialog receives its address.
InstallForm::InstallForm(fs::path start, WORD language_id, Actions actions)
    : gui::Form("TInstallForm", "Welcome to VantraHDTV Setup"), start_(std::move(start)), actions_(std::move(actions)) {
  setWindowTitle("Welcome to VantraHDTV Setup");
  setFixedSize(607, 425);
  const Pictures pictures = PicturesFor(language_id);
  background_ = LoadPicture(start_ / pictures.background);
  highlight_ = LoadPicture(start_ / pictures.highlight);
  canvas_ = background_.copy();
  image_ = new Image(this);
  uninstall_ = new UninstallForm(start_, &actions_, this);
}

void InstallForm::paintEvent(QPaintEvent*) { QPainter(this).drawImage(0, 0, highlight_); }

// The steps are drawn in the order given, the restored stretch before the new highlight. Each
// stretch is read from and written to the same coordinates, so the pictures must line up. An empty
// list means the same entry is still hot, or still none, and no repaint is asked for.
void InstallForm::SetupImageMouseMove(int x, int y) {
  const auto paints = menu_.MouseMove(x, y);
  if (paints.empty()) return;
  QPainter p(&canvas_);
  for (const auto& paint : paints) {
    const QRect r = ToQRect(paint.rect);
    p.drawImage(r.topLeft(), paint.highlight ? highlight_ : background_, r);
  }
  // Painting on canvas_ ends before Image gets to draw from it.
  p.end();
  image_->update();
}

// The sound is played for a miss too. A missing installer makes the setup entry do nothing
// further, and the setup program is not waited for.
void InstallForm::SetupImageMouseDown(int x, int y) {
  const Menu::Click click = menu_.MouseDown(x, y);
  actions_.play(start_ / click.sound);
  switch (click.entry) {
    case Entry::Setup:
      if (const fs::path setup = SetupProgram(start_); !setup.empty()) actions_.run(setup, {"install"}, false);
      break;
    case Entry::Uninstall: uninstall_->show(); break;
    case Entry::Explore: actions_.explore(start_); break;
    case Entry::Exit: close(); break;
    case Entry::None: break;
  }
}

}  // namespace install
