/*
 * Checks the channels stored by the viewer's first-start scan against what dablin or ffprobe reads
 * from the played captures. The step waits for the scan's line in the viewer log, presses OK in
 * the settings window, reads the channel tables back from the registry and compares them with
 * dablin's service labels if the board plays ensembles, otherwise with ffprobe's programme list.
 * The parsers turn tool output into maps; the two compare functions return an empty string for
 * agreement or a sentence naming the first difference. The order matters, since the tables are
 * stored only after OK.
 */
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

// Joins two kinds of ffprobe flat lines by programme index: programs.program.0.program_id=101 and
// programs.program.0.streams.stream.1.id="0x1a2" together give programme 101 with PID 418. Lines
// of other kinds are skipped.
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
      // Makes the entry even if no stream follows, so a programme without PIDs still counts as
      // listed.
      out[std::stoi(m[2])];
    } else if (std::regex_search(line, m, pid)) {
      pids.emplace_back(std::stoi(m[1]), std::stoi(m[2], nullptr, 16));
    }
  }
  // Joined only after the whole text is read, so a stream line may come before its programme's
  // number. PIDs whose index never got a number are dropped.
  for (const auto& [index, p] : pids)
    if (auto it = idOf.find(index); it != idOf.end()) out[it->second].insert(p);
  return out;
}

// A stored programme passes when at least one capture has its number with equal PIDs. Several
// captures may use the same number with different PIDs, so the search goes on after a mismatch and
// two flags tell an unknown number from a wrong PID list.
std::string CompareWithCaptures(const std::vector<StoredProgramme>& stored, const std::vector<Programmes>& captures) {
  std::vector<bool> covered(captures.size(), false);
  for (const auto& s : stored) {
    bool known = false, samePids = false;
    for (size_t c = 0; c < captures.size(); ++c) {
      auto it = captures[c].find(s.program);
      if (it == captures[c].end()) continue;
      known = true;
      // Without stored PIDs the programme number alone decides.
      if (s.pids.empty() || s.pids == it->second) {
        samePids = true;
        covered[c] = true;
      }
    }
    const std::string what = "channel " + std::to_string(s.code) + " programme " + std::to_string(s.program);
    if (!known) return what + " is no programme of the captures";
    if (!samePids) return what + " has other PIDs than ffprobe lists";
  }
  // One matching programme is enough to cover a capture; the others in it need not be stored.
  for (size_t c = 0; c < captures.size(); ++c)
    if (!covered[c]) return "no programme of capture " + std::to_string(c + 1) + " was stored";
  return {};
}

// Colour codes go first, because they could split the text the pattern looks for. The line "SId
// 0xd001: programme service label 'News'" gives 53249 -> "News"; a repeated SId keeps its last
// label.
std::map<int, std::string> ParseEnsembleLabels(const std::string& text) {
  static const std::regex colour("\x1b\\[[0-9;]*m");
  static const std::regex label(R"(SId 0x([0-9A-Fa-f]+): programme service label '([^']*)')");
  const std::string plain = std::regex_replace(text, colour, "");
  std::map<int, std::string> out;
  for (auto it = std::sregex_iterator(plain.begin(), plain.end(), label); it != std::sregex_iterator(); ++it)
    out[std::stoi((*it)[1], nullptr, 16)] = (*it)[2];
  return out;
}

namespace {

// Strips spaces and NULs from both ends, so that padded and unpadded names compare equal. A string
// of nothing else becomes empty.
std::string Trimmed(std::string s) {
  const auto keep = [](unsigned char c) { return c != ' ' && c != '\0'; };
  s.erase(std::find_if(s.rbegin(), s.rend(), keep).base(), s.end());
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), keep));
  return s;
}

}  // namespace

// Matches by trimmed name alone; the SId keys are not compared. Equal labels in several ensembles
// count as one.
std::string CompareWithEnsembles(const std::vector<StoredProgramme>& stored,
                                 const std::vector<std::map<int, std::string>>& ensembles) {
  std::set<std::string> labels, seen;
  for (const auto& e : ensembles)
    for (const auto& [sid, l] : e) labels.insert(Trimmed(l));
  for (const auto& s : stored) {
    const std::string name = Trimmed(s.name);
    if (!labels.count(name))
      return "channel " + std::to_string(s.code) + " service \"" + name + "\" is no service of the ensembles";
    seen.insert(name);
  }
  // Stricter than the capture check: each label needs a stored service, not just one per ensemble.
  for (const auto& l : labels)
    if (!seen.count(l)) return "service \"" + l + "\" of the ensembles was not stored";
  return {};
}

// A capture named in the options replaces the board's list, and `why` is then left untouched.
std::vector<fs::path> RunCaptures(const DemoOptions& o, std::string* why) {
  if (!o.capture.empty()) return {o.capture};
  return BoardCaptures(o.board, why);
}

// False both while the harness window does not exist and when it does not answer 1 within 10
// seconds, so a caller can simply poll this until the OK is taken.
bool PressSettingsOk() {
  HWND h = FindWindow(shell::kHarnessClass, shell::kHarnessCaption);
  if (!h) return false;
  COPYDATASTRUCT cd{shell::kSettingsOkRequest, 0, nullptr};
  DWORD_PTR result = 0;
  return SendMessageTimeout(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd), SMTO_NORMAL, 10000, &result) != 0 &&
         result == 1;
}

namespace {

// Reads the registry afresh into local objects and lists only the channel space those settings
// select, one entry per sub-channel.
std::vector<StoredProgramme> StoredProgrammes() {
  settings::Settings s;
  shell::TChannelTables tables;
  s.ReadRegistry(settings::SettingsEnvironment{}, &tables);
  std::vector<StoredProgramme> out;
  const shell::TChManager& t = tables.Space(shell::SettingsSpace(s));
  for (int i = 0; i < t.GetRfChannelCount(); ++i) {
    const shell::TRfChannel* rf = t.RfChannelAt(i);
    for (const auto& sub : rf->subs) {
      StoredProgramme p{rf->code, sub->programNumber, {}, sub->name};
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
        // `m` points into `log`, so both live outside the lambda, and `log` must stay unchanged
        // until m[1] has been read.
        log = s.ViewerLog();
        return std::regex_search(log, m, found) || !s.ViewerRunning();
      },
      o.scanTimeoutMs);
  // Searched again because the wait also ends when the viewer does; a result already in the log
  // still counts then.
  if (!ended || !std::regex_search(log, m, found))
    return StepResult::Fail(s.ViewerRunning() ? "no scan result in " + std::to_string(o.scanTimeoutMs / 1000) + " s"
                                              : "the viewer ended during the scan");
  const int n = std::stoi(m[1]);
  if (n == 0) return StepResult::Fail("no channel found");
  // Nothing is stored before OK: the harness presses it in the settings window.
  if (!s.WaitFor([] { return PressSettingsOk(); }, s.Options().patienceMs))
    return StepResult::Fail(std::to_string(n) + " channel(s) found, but the settings window took no OK");
  // An accepted OK is not taken as proof: the stored settings are polled until they show a scan.
  if (!s.WaitFor([] { return optionform::TOptionCore::IsChannelScanned(StoredSettings()); }, s.Options().patienceMs))
    return StepResult::Fail(std::to_string(n) + " channel(s) found, but the settings do not hold them");
  const auto stored = StoredProgrammes();
  if (stored.empty()) return StepResult::Fail(std::to_string(n) + " channel(s) found, but no channel table was stored");
  std::string why;
  // A T-DMB board plays ensembles: its services are checked against the labels a DAB receiver
  // reads from them.
  if (const auto ensembles = o.capture.empty() ? BoardEnsembles(o.board, &why) : std::vector<fs::path>{};
      !ensembles.empty()) {
    std::vector<std::map<int, std::string>> labels;
    for (const auto& e : ensembles) {
      // The order of the redirections matters: stderr takes over the pipe before stdout goes to
      // /dev/null, so only stderr is parsed.
      labels.push_back(ParseEnsembleLabels(CommandOutput("timeout 30 dablin -p -1 " + ShellQuote(e.string()) + " 2>&1 >/dev/null")));
      if (labels.back().empty()) return StepResult::Fail("dablin names no service in " + e.filename().string());
    }
    if (const std::string differs = CompareWithEnsembles(stored, labels); !differs.empty())
      return StepResult::Fail(differs + " (against dablin)");
    return StepResult::Pass(std::to_string(stored.size()) + " service(s) stored, as dablin names them");
  }
  // Also reached when a capture is named, since the board's ensembles are not asked for then.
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
