// What the run driver acts on: the viewer program it starts (harness on, output to the out
// folder, its log in viewer.log there) and the control window it talks to the viewer through.
// The driver registers as the outside control program ("Velmo Hdtv MainWnd Class") so that the
// viewer's state replies (33508) reach it, and drives the viewer with remote codes (33509).
// Every wait runs on the platform clock and ends early when the driver is interrupted.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "win/types.h"
#include "win/window.h"

namespace vantra::rundemo {

// Set by SIGINT/SIGTERM (InstallStopSignals); every wait gives up once it is set.
std::atomic<bool>& Interrupted();
void InstallStopSignals();

struct SessionOptions {
  std::filesystem::path viewer;  // the program
  std::vector<std::string> viewerArgs;
  std::filesystem::path out;
  // How long an answer of the viewer may take (state replies, channel changes, exit).
  int patienceMs = 15000;
};

class Session {
 public:
  explicit Session(SessionOptions options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const SessionOptions& Options() const { return options_; }

  // Starts the viewer and waits for its main window; false (with the reason) otherwise.
  bool StartViewer(std::string* why);
  bool ViewerRunning();
  HWND ViewerWindow();
  // The viewer's exit status once it has ended within `ms`, else nullopt.
  std::optional<int> WaitViewerExit(int ms);
  // Ends a viewer that is still running: remote exit, then SIGTERM, then SIGKILL; also after
  // an interruption, so that the viewer still stores its settings.
  void StopViewer();

  // Posts a state query (kind, item) and waits for its reply (wParam, lParam).
  std::optional<std::pair<int32_t, int32_t>> Query(int kind, int item);
  // The display channel the viewer reports (state query 1, 0).
  std::optional<int32_t> TunedChannel() {
    auto r = Query(1, 0);
    return r ? std::optional<int32_t>(r->second) : std::nullopt;
  }
  // Posts remote code `code` with `argument`; false when the viewer's window is gone.
  bool Command(int code, int argument = 0);

  // Handles messages until `pred` holds or `ms` have passed (or, when `interruptible`, an
  // interruption); pred().
  bool WaitFor(const std::function<bool()>& pred, int ms, bool interruptible = true);
  // The viewer's log so far.
  std::string ViewerLog() const;

 private:
  LRESULT OnMessage(HWND h, UINT msg, WPARAM w, LPARAM l);
  SessionOptions options_;
  HWND window_ = nullptr;
  pid_t viewer_ = -1;
  std::optional<int> exitStatus_;
  std::vector<std::pair<int32_t, int32_t>> replies_;
};

// A copy-data request to the viewer's run harness (harness_request.h); its reply, nullopt when
// the harness did not answer.
std::optional<LRESULT> HarnessRequest(uint32_t number, const std::string& data);

}  // namespace vantra::rundemo
