// A stand-in viewer for the run driver's tests: publishes the viewer's main window, answers
// state queries (33508, kind 1: the tuned channel) to the outside control program, tunes up
// and down on 5108/5107 and stores the last channel on 5171, as the viewer does. What it does
// besides comes from the environment:
//   FAKE_VIEWER_CHANNELS  "stuck": channel commands change nothing
//   FAKE_VIEWER_SCAN      the number of channels its first-start scan reports (default 3); its
//                         harness's settings-OK request then marks the scan stored
//   FAKE_VIEWER_SHOT      a PNG it hands over as the harness's clean grab (VANTRA_RUN_OUT);
//                         without it the harness record says there is no picture
//   FAKE_VIEWER_SHOT_SIZE "WxH" of that PNG, the video panel's size
//   FAKE_VIEWER_FAILURES  the decoder failures its records list (a JSON list's inside)
//   FAKE_VIEWER_STORE     "no": the last channel is not stored at the exit
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "harness_request.h"
#include "ipc/ipc.h"
#include "settings/pvr_registry.h"
#include "settings/settings.h"
#include "shell/settings_link.h"
#include "win/messages.h"
#include "win/window.h"

namespace fs = std::filesystem;

namespace {

const int32_t kChannels[] = {5006, 5008, 5012};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void WriteRecord(const fs::path& out, const std::string& name, bool picture, int w, int h) {
  std::ofstream f(out / (name + ".json"));
  f << "{\n  \"desktop\": {\"left\": 0, \"top\": 0, \"width\": " << w << ", \"height\": " << h
    << "},\n  \"windows\": [],\n  \"videoPanel\": {\"left\": 0, \"top\": 0, \"width\": " << w << ", \"height\": " << h
    << "},\n  \"osd\": [],\n  \"picture\": " << (picture ? "true" : "false")
    << ",\n  \"decoder\": \"fake decoder\",\n  \"renderer\": \"fake renderer\",\n  \"decoderFailures\": ["
    << Env("FAKE_VIEWER_FAILURES") << "]\n}\n";
}

}  // namespace

int main() {
  const fs::path out = Env("VANTRA_RUN_OUT");
  const bool stuck = Env("FAKE_VIEWER_CHANNELS") == "stuck";
  const int found = Env("FAKE_VIEWER_SCAN").empty() ? 3 : std::atoi(Env("FAKE_VIEWER_SCAN").c_str());
  size_t tuned = 0;

  std::printf("first-start scan\nfirst-start scan found %d channel(s)\n", found);
  std::fflush(stdout);
  if (!out.empty()) {
    fs::create_directories(out);
    int w = 0, h = 0;
    if (const std::string shot = Env("FAKE_VIEWER_SHOT"); !shot.empty() &&
        std::sscanf(Env("FAKE_VIEWER_SHOT_SIZE").c_str(), "%dx%d", &w, &h) == 2) {
      fs::copy_file(shot, out / "live-clean.png", fs::copy_options::overwrite_existing);
      WriteRecord(out, "live-clean", true, w, h);
    } else {
      WriteRecord(out, "live", false, 640, 360);
    }
  }

  HWND main = CreateWindow(kViewerMainWindow.class_name, kViewerMainWindow.caption,
                           [&](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
                             if (msg == WM_REMOTE_STATE && (wp & 0xFFFF) == 1) {
                               if (HWND peer = FindWindow(kOldMainWindow.class_name, kOldMainWindow.caption))
                                 PostMessage(peer, WM_REMOTE_STATE, 0, kChannels[tuned]);
                             } else if (msg == WM_REMOTE_COMMAND) {
                               if (lp == 5108 && !stuck) tuned = (tuned + 1) % 3;  // up
                               if (lp == 5107 && !stuck) tuned = (tuned + 2) % 3;  // down
                               if (lp == 5171) PostQuitMessage(0);
                             }
                             return DefWindowProc(h, msg, wp, lp);
                           });
  if (!ipc::Publish(main)) return 3;
  // OK in its settings window stores the scan (no channel tables: it has none).
  HWND harness = CreateWindow(vantra::shell::kHarnessClass, vantra::shell::kHarnessCaption,
                              [&](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
                                const auto* cd = reinterpret_cast<const COPYDATASTRUCT*>(lp);
                                if (msg != WM_COPYDATA || !cd) return DefWindowProc(h, msg, wp, lp);
                                // Shots: a record without picture, guide strip or position.
                                if (cd->dwData == vantra::shell::kShotRequest) {
                                  const std::string name(static_cast<const char*>(cd->lpData),
                                                         cd->lpData ? std::min<size_t>(cd->cbData, 64) : 0);
                                  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
                                    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
                                  });
                                  if (out.empty() || !plain) return 0;
                                  WriteRecord(out, name, false, 640, 360);
                                  return 1;
                                }
                                if (cd->dwData != vantra::shell::kSettingsOkRequest) return 0;
                                if (found > 0)
                                  vantra::settings::TPvrRegistry(HKEY_CURRENT_USER, vantra::settings::kDataKey)
                                      .WriteInteger("ChannelScanned", 1);
                                return 1;
                              });
  if (!ipc::Publish(harness)) return 3;
  MSG m;
  while (GetMessage(&m, nullptr, 0, 0) > 0) DispatchMessage(&m);
  DestroyWindow(main);
  if (Env("FAKE_VIEWER_STORE") == "no") return 0;

  vantra::settings::Settings s;
  vantra::settings::SettingsEnvironment env;
  s.ReadRegistry(env);
  vantra::shell::StoreLastChannel(s, kChannels[tuned], 1);
  env.device_count = 1;
  s.WriteRegistry(env);
  return 0;
}
