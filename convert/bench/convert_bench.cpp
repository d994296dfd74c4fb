// Conversion and cutting speed: MB/s of a TS-to-PS conversion through the converter library's
// handler against `ffmpeg -c copy -f vob` of the same programme, and of a byte-segment cut
// through the cutter library's handler against dd of the same range. The input is made with
// ffmpeg at start: 60 s of noisy MPEG-2 video at 8 Mbit/s with MP2 audio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "converter/converter.h"
#include "cutter/cutter.h"
#include "vantra/testing.h"

namespace fs = std::filesystem;
namespace vt = vantra::testing;

namespace {

// Times two reference commands and two in-process handlers on one generated stream and reports
// each handler's speed as a ratio to its reference. In() builds the input once, on first use, and
// an empty `file` makes every benchmark skip with an error. Measure does the timing for all four.
// The references have to run first, since they leave their rates in g_ffmpeg and g_dd for the
// handler benchmarks; registration order ensures this. If a filter leaves a reference out, its
// rate stays 0 and the ratio is omitted.
struct Input {
  vt::TempHome home;
  vt::TempDir dir;
  fs::path file;
  uint64_t size = 0;
  Input() {
    // The environment variable overrides the directory built into the program. If registration
    // fails, the constructor returns with `file` still empty.
    const char* plugins = std::getenv("VANTRA_PLUGIN_DIR");
    const std::string pluginDir = plugins ? plugins : VANTRA_PLUGIN_DIR;
    if (vt::run(vt::shell_quote(VANTRA_REGISTER_PROGRAM) + " --all " + vt::shell_quote(pluginDir) + " >/dev/null 2>&1"))
      return;
    const fs::path made = dir / "in.ts";
    if (vt::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=720x576:rate=25,noise=alls=30:allf=t -f lavfi "
                "-i sine=f=440:sample_rate=48000 -t 60 -c:v mpeg2video -bf 2 -g 12 -b:v 8M -minrate 8M -maxrate 8M "
                "-bufsize 2M -c:a mp2 -f mpegts " +
                vt::shell_quote(made.string())) == 0) {
      // Set only after ffmpeg succeeds, so a non-empty path means a complete input.
      file = made;
      size = fs::file_size(made);
    }
  }
};
Input& In() {
  // Built on the first call, which the benchmarks make before their timed loop, so the encoding is
  // not part of any measurement.
  static Input in;
  return in;
}

double g_ffmpeg = 0, g_dd = 0;

// Runs `once` for each iteration and divides total bytes by total seconds: three runs over 60 MB
// in 1.5 s give 120 MB/s, with a megabyte of 1e6 bytes. A failed run ends the benchmark before
// *rateOut is written, so no partial rate becomes a reference. A ratio above 1 means faster than
// the reference.
template <class Fn>
void Measure(benchmark::State& state, uint64_t bytesPerRun, Fn&& once, double* rateOut, double reference,
             const char* ratioName) {
  if (In().file.empty()) {
    state.SkipWithError("no input (ffmpeg or the plug-ins missing)");
    return;
  }
  double secs = 0, bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!once()) {
      state.SkipWithError("the run failed");
      return;
    }
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bytes += static_cast<double>(bytesPerRun);
  }
  const double rate = bytes / secs;
  state.counters["MB/s"] = rate / 1e6;
  if (rateOut) *rateOut = rate;
  if (reference > 0) state.counters[ratioName] = rate / reference;
}

// Drives the converter through its one handler: create, set the records, start, poll, stop,
// destroy. Stop and destroy also run after a failed start, so the next iteration can create again.
bool Converted() {
  using namespace converter;
  Input& in = In();
  const std::string input = in.file.string(), output = (in.dir / "out.mpg").string();
  // The records carry the address of each value, and for a name that is the address of this
  // pointer. The strings and pointers therefore stay alive until the handler is destroyed.
  const char* i = input.c_str();
  const char* o = output.c_str();
  int32_t on = 1;
  InfoRecord rec[] = {{kInfoInputName, &i}, {kInfoOutputName, &o}, {kInfoTsToPs, &on}};
  if (Handler(kCmdCreate, nullptr)) return false;
  for (auto& r : rec) Handler(kCmdSetInfo, &r);
  bool ok = Handler(kCmdStart, nullptr) == 0;
  uint32_t status = 0;
  InfoRecord poll{kInfoStatus, &status};
  while (ok) {
    Handler(kCmdGetInfo, &poll);
    // The mask ignores the low 12 bits, so a finished status counts whatever they hold, while the
    // failure status has to match exactly.
    if ((status & 0xFFFFF000) == STATUS_ALL_DONE || status == STATUS_FAILED) break;
    // Polling can add about 5 ms to a measured run, since completion is noticed only after the
    // sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int32_t keep = 0;
  Handler(kCmdStop, &keep);
  Handler(kCmdDestroy, nullptr);
  return ok && (status & 0xFFFFF000) == STATUS_ALL_DONE;
}

void BM_FfmpegVob(benchmark::State& state) {
  Measure(
      state, In().size,
      [] {
        // The measured time includes starting the ffmpeg process, a cost the converter does not
        // have because it runs inside this one.
        return vt::run("ffmpeg -v error -y -i " + vt::shell_quote(In().file.string()) +
                       " -map 0:v:0 -map 0:a:0 -c copy -f vob " + vt::shell_quote((In().dir / "ref.vob").string())) == 0;
      },
      &g_ffmpeg, 0, "");
}
BENCHMARK(BM_FfmpegVob)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ConverterTsToPs(benchmark::State& state) {
  Measure(state, In().size, Converted, nullptr, g_ffmpeg, "x ffmpeg");
}
BENCHMARK(BM_ConverterTsToPs)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The middle third, 188-aligned.
uint64_t CutStart() { return In().size / 3 / 188 * 188; }
// Counts packets, while CutStart is in bytes. An input of 1000000 bytes gives 1773 packets and a
// start of 333324.
uint64_t CutCount() { return In().size / 3 / 188; }

void BM_DdRange(benchmark::State& state) {
  Measure(
      state, CutCount() * 188,
      [] {
        // With bs=188, skip and count are in packets, and dd reads and writes one packet at a
        // time, so the reference is slower than a copy in large blocks.
        return vt::run("dd if=" + vt::shell_quote(In().file.string()) + " of=" +
                       vt::shell_quote((In().dir / "dd.ts").string()) + " bs=188 skip=" +
                       std::to_string(CutStart() / 188) + " count=" + std::to_string(CutCount()) + " status=none") == 0;
      },
      &g_dd, 0, "");
}
BENCHMARK(BM_DdRange)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

bool Cut() {
  using namespace cutter;
  auto job = std::make_unique<CutJob>();
  // Zeroes the whole job, so unset fields are 0 and the strncpy calls below, which stop one byte
  // short, always leave a terminated name.
  std::memset(job.get(), 0, sizeof *job);
  job->files.count = 1;
  std::strncpy(job->files.name[0], In().file.c_str(), kNameBytes - 1);
  std::strncpy(job->segments.output, (In().dir / "cut.ts").c_str(), kNameBytes - 1);
  job->segments.table.count = 1;
  // The end offset is inclusive, hence the - 1: a start of 333324 with 1773 packets ends at
  // 666647, the same bytes dd copies.
  job->segments.table.entry[0] = {int64_t(CutStart()), int64_t(CutStart() + CutCount() * 188 - 1), 0};
  if (Handler(CUT_CREATE, nullptr)) return false;
  StartRequest r{kModeByteSegments, job.get()};
  bool ok = Handler(CUT_START, &r) == 0;
  int32_t finished = 0;
  while (ok && !finished) {
    Handler(CUT_IS_FINISHED, &finished);
    if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Both calls come before `job` is freed at the end of the function, so the handler never
  // outlives the job it was given.
  Handler(CUT_STOP, nullptr);
  Handler(CUT_DESTROY, nullptr);
  return ok;
}

void BM_CutterSegment(benchmark::State& state) { Measure(state, CutCount() * 188, Cut, nullptr, g_dd, "x dd"); }
BENCHMARK(BM_CutterSegment)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
