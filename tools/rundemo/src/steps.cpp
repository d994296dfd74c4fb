/*
 * Runs the demo's steps in order, prints one line for each as it finishes and returns the number
 * of failures. An exception from a step counts as its failure and the next step still runs, but a
 * stop signal ends the list.
 */
#include "rundemo/steps.h"

#include <exception>

#include "rundemo/session.h"

namespace vantra::rundemo {

std::string StepLine(const std::string& name, const StepResult& r) {
  // Indexed by the outcome's value, so the order must follow the Outcome enumeration.
  static const char* const words[] = {"passed", "FAILED", "skipped", "not built yet"};
  char head[64];
  std::snprintf(head, sizeof head, "%-34s ", name.c_str());
  std::string line = std::string(head) + words[static_cast<int>(r.outcome)];
  if (!r.detail.empty()) line += " (" + r.detail + ")";
  return line;
}

int RunSteps(const std::vector<Step>& steps, Session& s, std::FILE* out) {
  int failed = 0;
  for (const Step& step : steps) {
    if (Interrupted()) {
      std::fprintf(out, "%s\n", StepLine(step.name, StepResult::Fail("interrupted")).c_str());
      // The steps not run count as one failure together.
      return failed + 1;
    }
    StepResult r;
    if (!step.run) {
      r = StepResult::NotBuilt();
    } else if (step.needsViewer && !s.ViewerRunning()) {
      r = StepResult::Fail("the viewer is not running");
    } else {
      try {
        r = step.run(s);
      } catch (const std::exception& e) {
        r = StepResult::Fail(e.what());
      }
    }
    // A step the stop cut short fails for that reason, whatever it last saw.
    if (r.outcome == Outcome::Failed && Interrupted()) r.detail = "interrupted: " + r.detail;
    if (r.outcome == Outcome::Failed) ++failed;
    std::fprintf(out, "%s\n", StepLine(step.name, r).c_str());
    // Flushed so that progress shows during long steps.
    std::fflush(out);
  }
  return failed;
}

}  // namespace vantra::rundemo
