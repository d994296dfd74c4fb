/*
 * Gives the key dispatcher its desktop: finding windows, reading and setting the foreground,
 * pressing keys and starting programs. The foreground window is a two-line file in the run folder
 * holding class name and caption, which GetForegroundWindow turns back into a handle through
 * FindWindow. WindowLookups keeps the answers of both steps for a short time and drops them when
 * an inotify watch reports a change in that folder. It has no locking, so one thread must make all
 * the calls that use it.
 */
#include "remote/system_desktop.h"

#include <strings.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "input/input.h"
#include "win/clock.h"
#include "win/named.h"
#include "win/shell.h"
#include "win/sync.h"
#include "win/window.h"

namespace vantra::remote {
namespace {

// RecordForeground cuts each name to this length and ReadForeground refuses a longer line, so both
// must use the same limit.
constexpr size_t kMaxField = 256;

std::filesystem::path RecordPath() {
  const auto folder = win::run_folder();
  return folder.empty() ? std::filesystem::path() : folder / "foreground";
}

// Passed through EnumWindows as its LPARAM: pid and caption are what to look for, found is the
// result.
struct Search {
  DWORD pid;
  std::string caption;
  HWND found;
};

// Looks for a window of the same process with the same caption, letter case ignored, that is not
// itself a TApplication. Returning TRUE continues the enumeration and FALSE ends it at the first
// match.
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

// The kept answers (see the header), for the one thread that dispatches keys.
class WindowLookups {
 public:
  ~WindowLookups() {
    if (watch_ >= 0) close(watch_);
  }

  HWND Find(const char* className, const char* caption) {
    // Points into found_, so Fresh, which may clear the list, has to run before it is set. The
    // list grows only when nothing was kept, so the pointer stays valid until its last use.
    Found* kept = nullptr;
    if (Fresh())
      for (Found& f : found_)
        if (f.className.Is(className) && f.caption.Is(caption)) kept = &f;
    if (kept) {
      if (!kept->own) return kept->window;
      // This program's own window may have gone or been renamed in between.
      const HWND w = kept->window;
      if (::IsWindow(w) && (!className || strcasecmp(GetWindowClassName(w).c_str(), className) == 0) &&
          (!caption || strcasecmp(GetWindowCaption(w).c_str(), caption) == 0))
        return w;
    }
    // A search without a result is kept as well, as a null window, which spares repeated searches
    // for a program that is not running.
    const HWND w = ::FindWindow(className, caption);
    DWORD pid = 0;
    if (w) GetWindowThreadProcessId(w, &pid);
    const bool own = w && pid == GetCurrentProcessId();
    if (kept) {
      kept->window = w;
      kept->own = own;
    } else if (watch_ >= 0 && found_.size() < kMostKept) {
      found_.push_back(Found{Name(className), Name(caption), w, own});
    }
    return w;
  }

  // Drops every kept answer (after this program changed the record itself).
  void Forget() { since_ = win::clock().now() - kKeptFor; }

  bool Foreground(std::string* className, std::string* caption) {
    // An unset foreground_ means not read yet, while a pair of empty strings means read and no
    // record found. Without a watch that second answer is not kept, and the next call reads the
    // file again.
    if (!Fresh() || !foreground_) {
      foreground_.reset();
      std::string c, t;
      if (SystemDesktop::ReadForeground(&c, &t)) foreground_.emplace(c, t);
      else if (watch_ < 0) return false;
      else foreground_.emplace();
    }
    if (foreground_->first.empty() && foreground_->second.empty()) return false;
    *className = foreground_->first;
    *caption = foreground_->second;
    return true;
  }

 private:
  // A name as asked: null is "any", apart from the empty name.
  struct Name {
    explicit Name(const char* name) : any(!name), text(name ? name : "") {}
    // Null matches only null, and letter case counts; a name in other spelling simply gets an
    // entry of its own.
    bool Is(const char* name) const { return any ? !name : name && text == name; }
    bool any;
    std::string text;
  };
  struct Found {
    Name className, caption;
    HWND window;
    bool own;
  };
  static constexpr size_t kMostKept = 32;  // a key asks for a handful
  // Upper limit on an answer's age, for changes that cause no event in the watched folder.
  static constexpr int64_t kKeptFor = 250 * MILLISECONDS;
  static constexpr int64_t kLookEvery = 1 * MILLISECONDS;

  // Whether the kept answers still hold; when not, they are dropped and the clock restarts.
  bool Fresh() {
    const char* env = std::getenv("VANTRA_HOME");
    const std::string home = env ? env : "";
    const int64_t now = win::clock().now();
    // An answer kept at 1000 ms holds at 1249 and is dropped at 1250. A clock that has gone
    // backwards drops it too. Forget moves since_ back by the full period, so this test fails on
    // the next call.
    bool fresh = watch_ >= 0 && home == home_ && now >= since_ && now - since_ < kKeptFor;
    // The several lookups of one key share one look at the watch.
    if (fresh && now - looked_ < kLookEvery) return true;
    looked_ = now;
    if (watch_ >= 0) {
      // The events themselves are not examined; that one arrived is enough. Reading goes on until
      // the queue is empty, as leftovers would wrongly drop the next answers.
      alignas(inotify_event) char events[4096];
      while (read(watch_, events, sizeof events) > 0) fresh = false;  // something in the folder changed
    }
    if (fresh) return true;
    found_.clear();
    foreground_.reset();
    since_ = now;
    // The watch is set up before the caller does its lookup, so a change that follows the lookup
    // raises an event. While there is no watch, each call tries again.
    if (watch_ < 0 || home != home_) Watch(home);
    return false;
  }

  void Watch(const std::string& home) {
    if (watch_ >= 0) close(watch_);
    home_ = home;
    watch_ = -1;
    const auto folder = win::run_folder();
    if (folder.empty()) return;
    // Must not block, because Fresh reads until nothing is left.
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    // IN_MOVED_TO covers the rename with which RecordForeground replaces the record.
    constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB |
                                  IN_DELETE_SELF | IN_MOVE_SELF;
    if (inotify_add_watch(fd, folder.c_str(), kChanges) < 0) {
      close(fd);
      return;
    }
    watch_ = fd;
  }

  // At -1 there is no watch, and no answer is kept from one call to the next.
  int watch_ = -1;
  std::string home_;
  int64_t since_ = 0, looked_ = 0;  // on the platform clock
  std::vector<Found> found_;
  std::optional<std::pair<std::string, std::string>> foreground_;  // empty strings: no record
};

SystemDesktop::SystemDesktop() : lookups_(std::make_unique<WindowLookups>()) {}
SystemDesktop::~SystemDesktop() = default;

HWND SystemDesktop::FindWindow(const char* className, const char* caption) {
  return lookups_->Find(className, caption);
}

void SystemDesktop::RecordForeground(const std::string& className, const std::string& caption) {
  const auto path = RecordPath();
  if (path.empty()) return;
  // Written whole, then renamed: a reader sees the old record or the new one.
  const auto temp = path.string() + "." + std::to_string(getpid());
  {
    std::ofstream out(temp, std::ios::trunc);
    out << className.substr(0, kMaxField) << '\n' << caption.substr(0, kMaxField) << '\n';
    // After a failed write the rename is skipped and the previous record stays in place.
    if (!out) return;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
}

// Both lines must be present and within the limit; otherwise the caller's strings are left
// untouched.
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
  if (!lookups_->Foreground(&c, &t)) return nullptr;
  return FindWindow(c.c_str(), t.c_str());
}

// A TApplication window stands for its program, so the program's window with the same caption is
// recorded in its place; if there is none, the TApplication window itself is. Null and dead
// handles are ignored.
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
  // Needed because Fresh skips the watch for up to 1 ms after its last look, and a read right
  // after this call could still return the old foreground.
  lookups_->Forget();
}

void SystemDesktop::Key(uint8_t virtualKey, bool down) { input::SendKey(virtualKey, down); }

bool SystemDesktop::Launch(const std::string& program) {
  if (program.empty()) return false;
  // A suite program by its own name from the program folder; anything else as a document.
  const std::string name = std::filesystem::path(program).filename().string();
  // For "/opt/vantra/VantraHDTV.exe" the name looked up is "VantraHDTV.exe". ShellExecute reports
  // success with a value above 32.
  if (!win::find_suite_program(name).empty())
    return reinterpret_cast<intptr_t>(ShellExecute(nullptr, "open", name.c_str(), nullptr, nullptr, 1)) > 32;
  return reinterpret_cast<intptr_t>(ShellExecute(nullptr, "open", program.c_str(), nullptr, nullptr, 1)) > 32;
}

}  // namespace vantra::remote
