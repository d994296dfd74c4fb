// The run driver's steps: a table of named steps run in order, one printed line each. A step
// passes, fails, is skipped with a reason, or is "not built yet" (the programs it needs have
// not landed); only a failure makes the run fail, and a step that needs the viewer fails when
// the viewer is not running.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace vantra::rundemo {

enum class Outcome { Passed, Failed, Skipped, NotBuilt };

struct StepResult {
  Outcome outcome = Outcome::Passed;
  std::string detail;
  static StepResult Pass(std::string d = {}) { return {Outcome::Passed, std::move(d)}; }
  static StepResult Fail(std::string d) { return {Outcome::Failed, std::move(d)}; }
  static StepResult Skip(std::string d) { return {Outcome::Skipped, std::move(d)}; }
  static StepResult NotBuilt() { return {Outcome::NotBuilt, {}}; }
};

class Session;

struct Step {
  std::string name;
  bool needsViewer = false;
  std::function<StepResult(Session&)> run;  // empty: not built yet
};

// "<name padded to 34> <outcome> (<detail>)", the layout of scripts/run's own lines.
std::string StepLine(const std::string& name, const StepResult& r);

// Runs `steps` in order, printing a line each to `out`; a step that throws fails with the
// exception's text. Stops early (the rest unprinted) once the session is interrupted.
// Returns the number of failed steps.
int RunSteps(const std::vector<Step>& steps, Session& s, std::FILE* out);

}  // namespace vantra::rundemo
