// The main job's steps as a table (later steps are added as rows, before the exit step or
// after it), and the whole run: power actions held at none, the viewer started, the steps,
// the viewer ended, the power actions restored.
#pragma once

#include <filesystem>
#include <vector>

#include "rundemo/session.h"
#include "rundemo/steps.h"
#include "settings/settings.h"

namespace vantra::rundemo {

struct DemoOptions {
  SessionOptions session;
  std::filesystem::path board;       // for the captures the live picture is compared with
  std::filesystem::path capture;     // that capture alone when set
  int scanTimeoutMs = 600000;        // the first-start scan on the real clock
  int pictureTimeoutMs = 60000;      // from the scan's end to the clean grab
  double minPsnr = 30.0;
  bool offscreen = false;            // the viewer, and the tray with it, on Qt's offscreen platform
};

// Whether the settings under VANTRA_HOME ask for a first-start scan.
bool FirstStartPending();
// The settings as the viewer stored them under VANTRA_HOME.
settings::Settings StoredSettings();

class TrayAgent;
// `tray`: the tray agent the tray steps start and use.
std::vector<Step> DemoSteps(const DemoOptions& o, bool firstStart, TrayAgent& tray);

// The whole run; the process exit status (0 when no step failed).
int RunDemo(const DemoOptions& o, std::FILE* out);

}  // namespace vantra::rundemo
