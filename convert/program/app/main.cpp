// VantraConverter: picks a recording and an output, the format and the after-conversion
// action, and converts through the converter library, polling it once a second. One copy runs
// at a time.
#include <QApplication>
#include <filesystem>
#include <map>

#include "converter_window.h"
#include "cvtprogram/icvt.h"
#include "gui/application.h"
#include "ipc/ipc.h"
#include "power/power.h"
#include "win/debug.h"
#include "win/error.h"
#include "win/named.h"
#include "win/window.h"

namespace {

constexpr const char* kClass = cvtprogram::kWindowClass;
constexpr const char* kTitle = cvtprogram::kWindowTitle;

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
  int result = 0;
  {
    cvtprogram::ConverterWindow window(cvt, host);
    window.show();
    result = app.exec();
    // A conversion still running is stopped, keeping what it wrote.
    if (window.Logic().LastStatus() == 0xFACE0000) cvt.Stop(0);
  }
  cvt.Close();
  CloseHandle(mutex);
  return result;
}
