/*
 * Provides the Windows calls that start programs, open documents and set priority, together with
 * autostart entries in desktop format. ShellExecute, CreateProcess and WinExec look up bare names
 * in the program folder only, not in PATH, and start what they find through start_process. Web
 * addresses and documents go to the open_document seam instead. Command lines are split by Windows
 * quoting rules first, so the child gets its arguments without a shell in between.
 */
#include "win/shell.h"

#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "win/debug.h"
#include "win/files.h"
#include "win/process.h"
#include "win/sync.h"

namespace fs = std::filesystem;

namespace win {

namespace seams {
Seam<bool(const std::string&)>& open_document() {
  static Seam<bool(const std::string&)> s([](const std::string& target) {
    HANDLE h = start_process("xdg-open", {target});
    if (!h) return false;
    CloseHandle(h);  // the child is reaped when it ends
    return true;
  });
  return s;
}
}  // namespace seams

// Compares names without case and without ".exe", so "Tool.EXE" finds an executable file "tool".
// Empty when the name has a path separator or nothing matches.
fs::path find_suite_program(std::string_view name) {
  std::string_view base = name;
  if (const size_t slash = base.find_last_of("/\\"); slash != std::string_view::npos) return {};  // names only
  if (base.size() > 4 && strncasecmp(base.data() + base.size() - 4, ".exe", 4) == 0) base.remove_suffix(4);
  if (base.empty() || base == "." || base == "..") return {};
  const fs::path dir = program_folder();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string file = p.filename().string();
    if (file.size() != base.size() || strncasecmp(file.data(), base.data(), base.size()) != 0) continue;
    if (it->is_regular_file(ec) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// Follows the Windows rules: blanks separate arguments except inside quotes, and backslashes are
// special only before a quote. A pair of quotes with nothing inside gives an empty argument, and
// an unclosed quote runs to the end of the line.
std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    for (; i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')); ++i) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        // Each pair of backslashes before a quote gives one. An odd one left over makes the quote
        // literal; otherwise the quote opens or closes a quoted part.
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
      } else {
        arg.append(slashes, '\\');
        if (i < line.size()) {
          if (!quoted && (line[i] == ' ' || line[i] == '\t')) break;
          arg += line[i];
        } else {
          break;
        }
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

// VANTRA_HOME comes first and keeps entries inside that home; otherwise the desktop's own
// autostart folder is used.
fs::path autostart_folder() {
  if (const char* h = std::getenv("VANTRA_HOME"); h && *h) return fs::path(h) / "config" / "autostart";
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute())
    return fs::path(x) / "autostart";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / ".config" / "autostart";
}

namespace {

// set_autostart and remove_autostart both rely on this mapping to reach the same file. "My App"
// becomes "My_App.desktop", and a leading dot gets an underscore in front so the file is not
// hidden.
std::string entry_file_name(const std::string& name) {
  std::string safe;
  for (char c : name) safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
  if (safe.empty() || safe[0] == '.') safe = "_" + safe;
  return safe + ".desktop";
}

// One argument of an Exec line: quoted when it needs to be, with the characters the
// desktop entry format reserves escaped, and '%' doubled (no field codes).
std::string exec_quote(const std::string& arg) {
  // An empty argument must be quoted too, or it would vanish from the line.
  bool plain = !arg.empty();
  for (char c : arg)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/._-+,:=@").find(c) != std::string_view::npos))
      plain = false;
  std::string out;
  if (plain) return arg;
  out += '"';
  for (char c : arg) {
    // An argument a b$ leaves here as "a b\$", and entry_text then writes it as "a b\\$". Reading
    // the file undoes the two layers in reverse order.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';  // the string escaping doubles it again
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// Text values carry no line breaks; backslashes are escaped.
std::string entry_text(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n' || c == '\r') out += ' ';
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

}  // namespace

// Writes or replaces the entry for this name and returns its path, or an empty path on failure.
// The program must be an absolute path.
fs::path set_autostart(const std::string& name, const std::string& program, const std::vector<std::string>& args) {
  if (name.empty() || program.empty() || !fs::path(program).is_absolute()) return {};
  const fs::path dir = autostart_folder();
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string exec = exec_quote(program);
  for (const auto& a : args) exec += " " + exec_quote(a);
  const fs::path file = dir / entry_file_name(name);
  // Written under another name first, so the desktop does not find a half-written entry.
  const fs::path tmp = fs::path(file).concat(".tmp");
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Version=1.0\n"
        << "Name=" << entry_text(name) << "\n"
        << "Exec=" << entry_text(exec) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    if (!out) return {};
  }
  // The stream's scope has ended, so the file is closed before it takes its final name. Rename
  // replaces an older entry in one step.
  fs::rename(tmp, file, ec);
  return ec ? fs::path() : file;
}

bool remove_autostart(const std::string& name) {
  std::error_code ec;
  fs::remove(autostart_folder() / entry_file_name(name), ec);
  // Judged by the outcome: an entry that never existed also counts as removed.
  return !fs::exists(autostart_folder() / entry_file_name(name), ec);
}

bool is_web_address(std::string_view s) {
  const bool web = (s.size() > 7 && strncasecmp(s.data(), "http://", 7) == 0) ||
                   (s.size() > 8 && strncasecmp(s.data(), "https://", 8) == 0);
  if (!web) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c == 0x7F) return false;
  return true;
}

}  // namespace win

namespace {

using win::is_web_address;

HINSTANCE shell_result(int code) { return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(code)); }

// True for "mailto:x". False for "a/b:c", where the slash before the colon shows a path.
bool has_scheme(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;  // "C:" is a drive, not a scheme
  for (size_t i = 0; i < colon; ++i)
    if (!std::isalnum(static_cast<unsigned char>(s[i])) && s[i] != '+' && s[i] != '-' && s[i] != '.') return false;
  return true;
}

// The program and arguments of a command line for CreateProcess and WinExec.
HANDLE start_command(const char* application, const char* command_line, DWORD* pid) {
  std::vector<std::string> args = win::split_command_line(command_line ? command_line : "");
  // The command line starts with the program's own name, by convention also when the
  // program is given apart.
  const std::string program = application && *application ? application : (args.empty() ? "" : args.front());
  // Dropped in both cases, since start_process puts the program's path in its place as argv[0].
  if (!args.empty()) args.erase(args.begin());
  fs::path path;
  if (fs::path(program).is_absolute()) {
    // An absolute path needs only execute permission; other forms must name a program in the
    // program folder.
    if (::access(program.c_str(), X_OK) == 0) path = program;
  } else {
    path = win::find_suite_program(program);
  }
  if (path.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return win::start_process(path.string(), args, pid);
}

std::atomic<DWORD> g_priority_class{NORMAL_PRIORITY_CLASS};
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

}  // namespace

// Tries in order a program of the suite, a web address and a document. Results above 32 mean
// success by Windows convention, hence 42; the SE_ERR codes lie below that.
HINSTANCE ShellExecute(HWND, const char* verb, const char* file, const char* parameters, const char* directory, int) {
  if (verb && *verb && strcasecmp(verb, "open") != 0) return shell_result(SE_ERR_NOASSOC);
  if (!file || !*file) return shell_result(SE_ERR_FNF);
  const std::string target = file;
  if (const fs::path program = win::find_suite_program(target); !program.empty()) {
    HANDLE h = win::start_process(program.string(), win::split_command_line(parameters ? parameters : ""));
    if (!h) return shell_result(SE_ERR_FNF);
    CloseHandle(h);
    return shell_result(42);
  }
  if (is_web_address(target)) return shell_result(win::seams::open_document()(target) ? 42 : SE_ERR_NOASSOC);
  // Tested before the target is taken as a path, so other schemes do not reach the desktop's
  // opener.
  if (has_scheme(target)) {
    OutputDebugStringA(("ShellExecute: refused to open " + target).c_str());
    return shell_result(SE_ERR_NOASSOC);
  }
  fs::path doc(target);
  if (doc.is_relative()) {
    if (!directory || !*directory || !fs::path(directory).is_absolute()) return shell_result(SE_ERR_FNF);
    doc = fs::path(directory) / doc;
  }
  struct stat st {};
  if (::stat(doc.c_str(), &st) != 0) return shell_result(SE_ERR_FNF);
  // Folders also carry execute bits, so only regular files are refused. stat follows links, so a
  // link to a program is refused as well.
  if (S_ISREG(st.st_mode) && (st.st_mode & 0111)) {
    OutputDebugStringA(("ShellExecute: refused to open the program " + doc.string()).c_str());
    return shell_result(SE_ERR_ACCESSDENIED);
  }
  return shell_result(win::seams::open_document()(doc.string()) ? 42 : SE_ERR_NOASSOC);
}

// With pi given, the caller owns the process handle and must close it; there is no thread handle,
// and the process id doubles as thread id. Without pi the handle is closed here, while the child
// runs on.
BOOL CreateProcess(const char* application, const char* command_line, void*, void*, BOOL, DWORD, void*, const char*,
                   const STARTUPINFO*, PROCESS_INFORMATION* pi) {
  DWORD pid = 0;
  HANDLE h = start_command(application, command_line, &pid);
  if (!h) return FALSE;
  if (pi) {
    *pi = PROCESS_INFORMATION{h, nullptr, pid, pid};
  } else {
    CloseHandle(h);
  }
  return TRUE;
}

// Values above 31 mean success by Windows convention. Any failure is reported as file not found.
UINT WinExec(const char* command_line, UINT) {
  HANDLE h = start_command(nullptr, command_line, nullptr);
  if (!h) return ERROR_FILE_NOT_FOUND;
  CloseHandle(h);
  return 33;
}

HANDLE GetCurrentProcess() { return kCurrentProcess; }

BOOL SetPriorityClass(HANDLE process, DWORD priority_class) {
  if (process != kCurrentProcess) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  int nice;
  switch (priority_class) {
    case IDLE_PRIORITY_CLASS: nice = 19; break;
    case BELOW_NORMAL_PRIORITY_CLASS: nice = 10; break;
    case NORMAL_PRIORITY_CLASS: nice = 0; break;
    case ABOVE_NORMAL_PRIORITY_CLASS: nice = -5; break;
    case HIGH_PRIORITY_CLASS:
    case REALTIME_PRIORITY_CLASS:  // real time would starve the desktop: capped at high
      nice = -10;
      // Stored as high as well, so GetPriorityClass reports what was really applied.
      priority_class = HIGH_PRIORITY_CLASS;
      break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
  }
  // Raising priority usually needs a privilege. A refusal is only logged: the call still succeeds
  // and the requested class is remembered.
  if (::setpriority(PRIO_PROCESS, 0, nice) != 0)
    OutputDebugStringA(("SetPriorityClass: nice " + std::to_string(nice) + " is not allowed; left as it is").c_str());
  g_priority_class = priority_class;
  return TRUE;
}

DWORD GetPriorityClass(HANDLE process) {
  if (process != kCurrentProcess) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  return g_priority_class;
}
