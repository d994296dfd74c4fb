// Recording speed: MB/s of the TS recorder (whole stream, and one programme kept by the PID
// filter) against a plain write() loop of the same bytes, and of the TS-to-PS remultiplexer
// (its program stream written to a file) against `ffmpeg -c copy -f vob` on the same file.
// The stream is made with ffmpeg at start: two programmes of MPEG-2 video with MP2 and AC-3.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "support/tsrec_streams.h"
#include "ts2ps/ts2ps_core.h"
#include "tsdump/dumpcore.h"
#include "vantra/testing.h"

namespace fs = std::filesystem;
namespace vt = vantra::testing;

namespace {

// Not a multiple of 188: 65536 = 348 * 188 + 112, so samples keep ending inside a packet, as they
// may in live delivery.
constexpr size_t kSample = 65536;

// The stream is kept in memory, so loops over `ts` time no disk reads. `ts` stays empty when
// ffmpeg fails, which Measure takes as the sign to skip. The benchmarks' outputs go into the same
// temporary directory.
struct Input {
  vt::TempDir dir;
  fs::path file;
  std::vector<uint8_t> ts;
  Input() {
    // 40 s at about 4 Mbit/s per programme.
    std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=f=440:sample_rate=48000 "
        "-f lavfi -i testsrc2=size=720x480:rate=30000/1001 -f lavfi -i sine=f=660:sample_rate=48000 -t 40 "
        "-map 0:v -map 1:a -map 2:v -map 3:a -c:v mpeg2video -bf 2 -g 12 -b:v 4M -c:a:0 mp2 -c:a:1 ac3 "
        "-program title=A:st=0:st=1 -program title=B:st=2:st=3 -f mpegts " +
        vt::shell_quote((dir / "in.ts").string());
    if (vt::run(cmd) == 0) {
      file = dir / "in.ts";
      ts = vt::read_file(file);
    }
  }
};
// Built once, on the first call. Measure calls it before its timing loop, so making the stream is
// never timed.
Input& In() {
  static Input in;
  return in;
}

// Bytes per second, left behind by BM_PlainWrite and BM_FfmpegRemuxToVob for benchmarks registered
// after them. A reference that was filtered out of the run stays 0, and the ratio is then left
// off.
double g_write_rate = 0, g_ffmpeg_rate = 0;

// Times each call of `once` on its own clock and counts the whole input per call, however little
// of it is written. With a reference of 500 MB/s, a rate of 400 MB/s gives a ratio of 0.8.
template <class Fn>
void Measure(benchmark::State& state, Fn&& once, double* rateOut, double reference, const char* ratioName) {
  Input& in = In();
  if (in.ts.empty()) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  double secs = 0, bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    once(in);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bytes += static_cast<double>(in.ts.size());
  }
  double rate = bytes / secs;
  state.counters["MB/s"] = rate / 1e6;
  if (rateOut) *rateOut = rate;
  if (reference > 0) state.counters[ratioName] = rate / reference;
}

void BM_PlainWrite(benchmark::State& state) {
  Measure(
      state,
      [](Input& in) {
        int fd = ::open((in.dir / "plain.tp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (size_t pos = 0; pos < in.ts.size(); pos += kSample) {
          size_t n = std::min(kSample, in.ts.size() - pos);
          if (::write(fd, in.ts.data() + pos, n) != static_cast<ssize_t>(n)) break;
        }
        ::close(fd);
      },
      &g_write_rate, 0, "");
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// A fresh core for each call, so no state carries over between iterations; opening and closing the
// files is part of the measured time.
void Record(Input& in, bool filter) {
  tsdump::CDumpCore core;
  core.FileMgr().SetPath((in.dir / "rec.tp").string());
  if (filter) {
    // Programme 1 as ffmpeg numbers it: PAT, PMT, video, audio. The first two places are fixed by
    // the record, and the count must match the PIDs listed.
    IDUMP_PROGRAM_PID pids{4, {0, 0x1000, 0x100, 0x101}};
    core.SetProgramPids(pids);
    core.SetPcrPid(0x100);
    core.SetPidFilter(true);
  }
  // This only sets the flag; the files are opened by the next call.
  core.SetRecording(true);
  core.OpenRecording();
  for (size_t pos = 0; pos < in.ts.size(); pos += kSample)
    core.Receive(in.ts.data() + pos, std::min(kSample, in.ts.size() - pos));
  core.CloseRecording();
}

void BM_RecorderWholeStream(benchmark::State& state) {
  Measure(state, [](Input& in) { Record(in, false); }, nullptr, g_write_rate, "ratio_vs_write");
}
BENCHMARK(BM_RecorderWholeStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_RecorderPidFilter(benchmark::State& state) {
  Measure(state, [](Input& in) { Record(in, true); }, nullptr, g_write_rate, "ratio_vs_write");
}
BENCHMARK(BM_RecorderPidFilter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_FfmpegRemuxToVob(benchmark::State& state) {
  Measure(
      state,
      [](Input& in) {
        // Maps programme 1 alone, the one BM_Ts2Ps converts. The time includes starting the
        // process and reading the file from disk.
        vt::run("ffmpeg -v error -y -i " + vt::shell_quote(in.file.string()) + " -map 0:p:1 -c copy -f vob " +
                vt::shell_quote((in.dir / "ffmpeg.vob").string()));
      },
      &g_ffmpeg_rate, 0, "");
}
// Real time matters here: the work is done in a child process, which this process's CPU time would
// not show.
BENCHMARK(BM_FfmpegRemuxToVob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Ts2Ps(benchmark::State& state) {
  Measure(
      state,
      [](Input& in) {
        ts2ps::CTs2PsCore core;
        core.SetPids(0x100, 0x100, 0x101);
        int fd = ::open((in.dir / "out.mpg").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<uint8_t> out;
        // 2 MiB up front; clear() keeps the capacity, so later pieces seldom allocate.
        out.reserve(1 << 21);
        for (size_t pos = 0; pos < in.ts.size(); pos += 25600) {
          core.Convert(in.ts.data() + pos, std::min<size_t>(25600, in.ts.size() - pos), out);
          if (!out.empty() && ::write(fd, out.data(), out.size()) < 0) break;
          // Convert appends, so without this the bytes already written would be written again.
          out.clear();
        }
        core.Flush(out);
        if (!out.empty() && ::write(fd, out.data(), out.size()) < 0) out.clear();
        ::close(fd);
      },
      nullptr, g_ffmpeg_rate, "ratio_vs_ffmpeg");
}
BENCHMARK(BM_Ts2Ps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
