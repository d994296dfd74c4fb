#include "rundemo/scan_step.h"

#include <algorithm>
#include <regex>
#include <sstream>

#include "harness_request.h"
#include "optionform/option_core.h"
#include "rundemo/picture.h"
#include "rundemo/record_steps.h"
#include "settings/settings.h"
#include "shell/settings_link.h"
#include "win/messages.h"

namespace vantra::rundemo {

namespace fs = std::filesystem;

Programmes ParseFlatPrograms(const std::string& text) {
  Programmes out;
  std::map<int, int> idOf;  // programme index -> programme number
  static const std::regex id(R"(^programs\.program\.(\d+)\.program_id=(\d+))");
  static const std::regex pid(R"re(^programs\.program\.(\d+)\.streams\.stream\.\d+\.id="0x([0-9a-fA-F]+)")re");
  std::istringstream in(text);
  std::vector<std::pair<int, int>> pids;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, id)) {
      idOf[std::stoi(m[1])] = std::stoi(m[2]);
      out[std::stoi(m[2])];
    } else if (std::regex_search(line, m, pid)) {
      pids.emplace_back(std::stoi(m[1]), std::stoi(m[2], nullptr, 16));
    }
  }
  for (const auto& [index, p] : pids)
    if (auto it = idOf.find(index); it != idOf.end()) out[it->second].insert(p);
  return out;
}

std::string CompareWithCaptures(const std::vector<StoredProgramme>& stored, const std::vector<Programmes>& captures) {
  std::vector<bool> covered(captures.size(), false);
  for (const auto& s : stored) {
    bool known = false, samePids = false;
    for (size_t c = 0; c < captures.size(); ++c) {
      auto it = captures[c].find(s.program);
      if (it == captures[c].end()) continue;
      known = true;
      if (s.pids.empty() || s.pids == it->second) {
        samePids = true;
        covered[c] = true;
      }
    }
    const std::string what = "channel " + std::to_string(s.code) + " programme " + std::to_string(s.program);
    if (!known) return what + " is no programme of the captures";
    if (!samePids) return what + " has other PIDs than ffprobe lists";
  }
  for (size_t c = 0; c < captures.size(); ++c)
    if (!covered[c]) return "no programme of capture " + std::to_string(c + 1) + " was stored";
  return {};
}

std::vector<fs::path> RunCaptures(const DemoOptions& o, std::string* why) {
  if (!o.capture.empty()) return {o.capture};
  return BoardCaptures(o.board, why);
}

bool PressSettingsOk() {
  HWND h = FindWindow(shell::kHarnessClass, shell::kHarnessCaption);
  if (!h) return false;
  COPYDATASTRUCT cd{shell::kSettingsOkRequest, 0, nullptr};
  DWORD_PTR result = 0;
  return SendMessageTimeout(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd), SMTO_NORMAL, 10000, &result) != 0 &&
         result == 1;
}

namespace {

std::vector<StoredProgramme> StoredProgrammes() {
  settings::Settings s;
  shell::TChannelTables tables;
  s.ReadRegistry(settings::SettingsEnvironment{}, &tables);
  std::vector<StoredProgramme> out;
  const shell::TChManager& t = tables.Space(shell::SettingsSpace(s));
  for (int i = 0; i < t.GetRfChannelCount(); ++i) {
    const shell::TRfChannel* rf = t.RfChannelAt(i);
    for (const auto& sub : rf->subs) {
      StoredProgramme p{rf->code, sub->programNumber, {}};
      for (int k = 0; k < std::min<int>(sub->numElements, 16); ++k) p.pids.insert(sub->pids[static_cast<size_t>(k)]);
      out.push_back(std::move(p));
    }
  }
  return out;
}

}  // namespace

StepResult FirstStartScanStep(Session& s, const DemoOptions& o, bool firstStart) {
  if (!firstStart) return StepResult::Skip("channels are stored already; --fresh scans");
  static const std::regex found(R"(first-start scan found (\d+) channel)");
  std::smatch m;
  std::string log;
  const bool ended = s.WaitFor(
      [&] {
        log = s.ViewerLog();
        return std::regex_search(log, m, found) || !s.ViewerRunning();
      },
      o.scanTimeoutMs);
  if (!ended || !std::regex_search(log, m, found))
    return StepResult::Fail(s.ViewerRunning() ? "no scan result in " + std::to_string(o.scanTimeoutMs / 1000) + " s"
                                              : "the viewer ended during the scan");
  const int n = std::stoi(m[1]);
  if (n == 0) return StepResult::Fail("no channel found");
  // Nothing is stored before OK: the harness presses it in the settings window.
  if (!s.WaitFor([] { return PressSettingsOk(); }, s.Options().patienceMs))
    return StepResult::Fail(std::to_string(n) + " channel(s) found, but the settings window took no OK");
  if (!s.WaitFor([] { return optionform::TOptionCore::IsChannelScanned(StoredSettings()); }, s.Options().patienceMs))
    return StepResult::Fail(std::to_string(n) + " channel(s) found, but the settings do not hold them");
  const auto stored = StoredProgrammes();
  if (stored.empty()) return StepResult::Fail(std::to_string(n) + " channel(s) found, but no channel table was stored");
  std::string why;
  const std::vector<fs::path> paths = RunCaptures(o, &why);
  if (paths.empty()) return StepResult::Fail("no capture to compare with: " + why);
  std::vector<Programmes> captures;
  for (const auto& p : paths) {
    captures.push_back(ParseFlatPrograms(CommandOutput("ffprobe -v error -show_programs -of flat " + ShellQuote(p.string()))));
    if (captures.back().empty()) return StepResult::Fail("ffprobe lists no programme in " + p.filename().string());
  }
  if (const std::string differs = CompareWithCaptures(stored, captures); !differs.empty())
    return StepResult::Fail(differs + " (against ffprobe -show_programs)");
  return StepResult::Pass(std::to_string(stored.size()) + " channel(s) stored, as ffprobe lists them");
}

}  // namespace vantra::rundemo
