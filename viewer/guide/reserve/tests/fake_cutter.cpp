// A stand-in cutter: appends "command" lines and the job's blocks to $FAKE_CUTTER_LOG, writes
// the numbered outputs of a segment job at once, and answers the status from the
// comma-separated triples "item:percent:done" of $FAKE_CUTTER_SCRIPT, one per status poll
// (the last one repeats); each "is it done" question is logged.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reserve/smart_cut.h"

namespace {
bool g_open = false;
size_t g_poll = 0;
std::vector<std::string> Script() {
  std::vector<std::string> v;
  const char* s = std::getenv("FAKE_CUTTER_SCRIPT");
  std::stringstream ss(s ? s : "1:100:1");
  for (std::string t; std::getline(ss, t, ',');) v.push_back(t);
  return v;
}
void Log(const std::string& line) {
  const char* f = std::getenv("FAKE_CUTTER_LOG");
  if (!f) return;
  std::ofstream(f, std::ios::app) << line << "\n";
}
int Field(int which, size_t poll) {
  auto v = Script();
  const std::string& t = v[std::min(poll, v.size() - 1)];
  int a = 0, b = 0, c = 0;
  std::sscanf(t.c_str(), "%d:%d:%d", &a, &b, &c);
  return which == 0 ? a : which == 1 ? b : c;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) intptr_t IPvrCutterHandler(uint32_t command, void* p) {
  using namespace vantra::reserve;
  if (command != kCutOpen && !g_open) return 2;
  switch (command) {
    case kCutOpen: g_open = true; Log("open"); return 0;
    case kCutClose: g_open = false; Log("close"); return 0;
    case kCutStop: Log("stop"); return 0;
    case kCutStatus: {
      auto* s = static_cast<int32_t*>(p);
      s[0] = 10;
      s[1] = Field(0, g_poll);
      s[2] = Field(1, g_poll);
      ++g_poll;
      return 0;
    }
    case kCutDone: {
      *static_cast<int32_t*>(p) = Field(2, g_poll - 1);
      Log("done?");
      return 0;
    }
    case kCutStart: {
      auto* r = static_cast<CutStart*>(p);
      const CutJob* j = r->job;
      // The job as bytes, for the test to read back field by field.
      if (const char* f = std::getenv("FAKE_CUTTER_JOB"))
        std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(j), sizeof(CutJob));
      Log("start " + std::to_string(r->mode) + " " + std::to_string(j->file_count) + " " +
          std::to_string(j->segment_count));
      for (uint32_t i = 0; i < j->segment_count && i < 256; ++i) {
        char name[300];
        std::string out(j->output);
        const size_t dot = out.rfind('.');
        std::snprintf(name, sizeof name, "%s%03u%s", out.substr(0, dot).c_str(), i, out.substr(dot).c_str());
        std::ofstream(name) << "segment " << i;
      }
      g_poll = 0;
      return 0;
    }
    default: Log("command " + std::to_string(command)); return 0;
  }
}
