// The first-start channel scan of the main job: the viewer asks for a scan, its settings
// window scans the board, the driver presses OK through the harness once the scan has ended,
// and the channels then stored are checked against ffprobe's programmes of the board's
// captures (programme numbers and the PIDs of their streams).
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rundemo/demo.h"
#include "rundemo/steps.h"

namespace vantra::rundemo {

// Programme number -> PIDs of its streams.
using Programmes = std::map<int, std::set<int>>;
// The programmes of `ffprobe -show_programs -of flat` output.
Programmes ParseFlatPrograms(const std::string& text);
// One stored channel: its channel code, programme number and stream PIDs (none when the
// table named none).
struct StoredProgramme {
  int32_t code = 0;
  int program = 0;
  std::set<int> pids;
  std::string name;  // the service's name as stored
};
// Empty when every stored programme is a programme of a capture with the same PIDs and every
// capture has at least one programme stored; else what differs.
std::string CompareWithCaptures(const std::vector<StoredProgramme>& stored, const std::vector<Programmes>& captures);

// Service id -> label of the services a DAB receiver's log names (dablin's "programme service
// label" lines, colours and all).
std::map<int, std::string> ParseEnsembleLabels(const std::string& text);
// Empty when every stored service carries the label of a service of the ensembles and every
// labelled service of them is stored; else what differs. Labels are compared without the
// spaces a label is padded with.
std::string CompareWithEnsembles(const std::vector<StoredProgramme>& stored,
                                 const std::vector<std::map<int, std::string>>& ensembles);

// The captures the run plays: the one given, else those of the board's channel plan.
std::vector<std::filesystem::path> RunCaptures(const DemoOptions& o, std::string* why);

// Presses OK in the viewer's settings window through the harness (now, or once its scan has
// ended); false when the harness did not take the request.
bool PressSettingsOk();

StepResult FirstStartScanStep(Session& s, const DemoOptions& o, bool firstStart);

}  // namespace vantra::rundemo
