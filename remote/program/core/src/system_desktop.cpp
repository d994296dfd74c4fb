#include "remote/system_desktop.h"

#include <strings.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "input/input.h"
#include "win/named.h"
#include "win/shell.h"
#include "win/window.h"

namespace vantra::remote {
namespace {

constexpr size_t kMaxField = 256;

std::filesystem::path RecordPath() {
  const auto folder = win::run_folder();
  return folder.empty() ? std::filesystem::path() : folder / "foreground";
}

struct Search {
  DWORD pid;
  std::string caption;
  HWND found;
};

BOOL FindMain(HWND w, LPARAM l) {
  auto* s = reinterpret_cast<Search*>(l);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  if (pid != s->pid || GetWindowClassName(w) == "TApplication") return TRUE;
  if (strcasecmp(GetWindowCaption(w).c_str(), s->caption.c_str()) != 0) return TRUE;
  s->found = w;
  return FALSE;
}

}  // namespace

void SystemDesktop::RecordForeground(const std::string& className, const std::string& caption) {
  const auto path = RecordPath();
  if (path.empty()) return;
  // Written whole, then renamed: a reader sees the old record or the new one.
  const auto temp = path.string() + "." + std::to_string(getpid());
  {
    std::ofstream out(temp, std::ios::trunc);
    out << className.substr(0, kMaxField) << '\n' << caption.substr(0, kMaxField) << '\n';
    if (!out) return;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
}

bool SystemDesktop::ReadForeground(std::string* className, std::string* caption) {
  const auto path = RecordPath();
  if (path.empty()) return false;
  std::ifstream in(path);
  std::string c, t;
  if (!std::getline(in, c) || !std::getline(in, t) || c.size() > kMaxField || t.size() > kMaxField) return false;
  *className = c;
  *caption = t;
  return true;
}

HWND SystemDesktop::GetForegroundWindow() {
  std::string c, t;
  if (!ReadForeground(&c, &t)) return nullptr;
  return FindWindow(c.c_str(), t.c_str());
}

void SystemDesktop::SetForegroundWindow(HWND window) {
  if (!window || !::IsWindow(window)) return;
  HWND front = window;
  if (GetWindowClassName(window) == "TApplication") {
    Search s{0, GetWindowCaption(window), nullptr};
    GetWindowThreadProcessId(window, &s.pid);
    EnumWindows(FindMain, LPARAM(&s));
    if (s.found) front = s.found;
  }
  RecordForeground(GetWindowClassName(front), GetWindowCaption(front));
}

void SystemDesktop::Key(uint8_t virtualKey, bool down) { input::SendKey(virtualKey, down); }

bool SystemDesktop::Launch(const std::string& program) {
  if (program.empty()) return false;
  // A suite program by its own name from the program folder; anything else as a document.
  const std::string name = std::filesystem::path(program).filename().string();
  if (!win::find_suite_program(name).empty())
    return reinterpret_cast<intptr_t>(ShellExecute(nullptr, "open", name.c_str(), nullptr, nullptr, 1)) > 32;
  return reinterpret_cast<intptr_t>(ShellExecute(nullptr, "open", program.c_str(), nullptr, nullptr, 1)) > 32;
}

}  // namespace vantra::remote
