// Demultiplexer throughput: a 40 Mbit/s two-programme stream read by the file source,
// demultiplexed to video and audio elementary streams and sections, into null renderers;
// against ffmpeg copying every stream of the same file to nowhere, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dshow/filter.h"
#include "dshow/filters.h"
#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "dshow/mpeg2demux.h"

namespace {

std::filesystem::path g_dir, g_file;
double g_ffmpegRate = 0, g_ffmpegWorkRate = 0, g_demuxRate = 0;

// 10 s of two programmes (MPEG-2 video at 17 Mbit/s and MPEG audio each), muxed at 40 Mbit/s.
bool MakeStream() {
  if (!g_file.empty()) return true;
  char tmpl[] = "/tmp/vantra-demux-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  g_dir = tmpl;
  g_file = g_dir / "40mbit.ts";
  std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=f=440:r=48000 "
      "-f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=f=880:r=48000 -t 10 "
      "-map 0 -map 1 -map 2 -map 3 -c:v mpeg2video -b:v 17M -minrate 17M -maxrate 17M -bufsize 4M "
      "-c:a mp2 -b:a 192k -program st=0:st=1 -program st=2:st=3 -muxrate 40M -f mpegts '" +
      g_file.string() + "'";
  return std::system(cmd.c_str()) == 0;
}

double FileBytes() { return double(std::filesystem::file_size(g_file)); }

using dshow::test::Pin;
void BM_DemuxToNullRenderers(benchmark::State& state) {
  if (!MakeStream()) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  ComPtr<IGraphBuilder> g;
  dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void());
  ComPtr<IBaseFilter> src, demux;
  dshow::CreateAsyncFileSource(nullptr, IID_IBaseFilter, src.put_void());
  dshow::CreateMpeg2Demultiplexer(nullptr, IID_IBaseFilter, demux.put_void());
  std::u16string name = dshow::ToUtf16(g_file.string());
  src.as<IFileSourceFilter>()->Load(name.c_str(), nullptr);
  g->AddFilter(src.get(), u"Source");
  g->AddFilter(demux.get(), u"Demultiplexer");
  if (g->ConnectDirect(Pin(src.get(), u"Output").get(), Pin(demux.get(), u"MPEG-2 Stream").get(), nullptr) != S_OK) {
    state.SkipWithError("source does not connect");
    return;
  }
  // ffmpeg's numbering: video 0x100/0x102, audio 0x101/0x103, PMTs 0x1000/0x1001.
  struct Out {
    const char16_t* name;
    GUID major;
    std::vector<ULONG> pids;
    MEDIA_SAMPLE_CONTENT content;
  };
  std::vector<Out> outs = {
      {u"Video Out", MEDIATYPE_Video, {0x100}, MEDIA_ELEMENTARY_STREAM},
      {u"Video 2", MEDIATYPE_Video, {0x102}, MEDIA_ELEMENTARY_STREAM},
      {u"Audio Out", MEDIATYPE_Audio, {0x101}, MEDIA_ELEMENTARY_STREAM},
      {u"Audio 2", MEDIATYPE_Audio, {0x103}, MEDIA_ELEMENTARY_STREAM},
      {u"psi", MEDIATYPE_MPEG2_SECTIONS, {0x0000, 0x0011, 0x1000, 0x1001}, MEDIA_MPEG2_PSI},
  };
  auto dm = demux.as<IMpeg2Demultiplexer>();
  std::vector<ComPtr<IBaseFilter>> nulls;
  for (auto& o : outs) {
    CMediaType mt(&o.major);
    ComPtr<IPin> pin;
    dm->CreateOutputPin(&mt, const_cast<LPWSTR>(o.name), pin.put());
    pin.as<IMPEG2PIDMap>()->MapPID(ULONG(o.pids.size()), o.pids.data(), o.content);
    ComPtr<IBaseFilter> null;
    dshow::CreateNullRenderer(nullptr, IID_IBaseFilter, null.put_void());
    g->AddFilter(null.get(), o.name);
    if (g->ConnectDirect(pin.get(), Pin(null.get(), u"In").get(), nullptr) != S_OK) {
      state.SkipWithError("output does not connect");
      return;
    }
    nulls.push_back(null);
  }
  g.as<IMediaFilter>()->SetSyncSource(nullptr);  // as fast as it goes
  double bytes = 0, secs = 0;
  for (auto _ : state) {
    LONG code = 0;
    secs += dshow::test::TimedRun(g.get(), &code);
    if (code != EC_COMPLETE) {
      state.SkipWithError("the graph did not complete");
      return;
    }
    bytes += FileBytes();
  }
  g_demuxRate = bytes / secs;
  state.counters["MB/s"] = g_demuxRate / 1e6;
  if (g_ffmpegRate > 0) state.counters["ratio_vs_ffmpeg"] = g_demuxRate / g_ffmpegRate;
  if (g_ffmpegWorkRate > 0) state.counters["ratio_vs_ffmpeg_copy"] = g_demuxRate / g_ffmpegWorkRate;
}

// Runs ffmpeg once; returns its own measure of the copy (without start-up and probing), or a
// negative value when it failed.
double RunFfmpeg() {
  std::string cmd = "ffmpeg -benchmark -i '" + g_file.string() + "' -map 0 -c copy -f null - 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  double rtime = 0;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    const char* at = std::strstr(line, "rtime=");
    if (at) rtime = std::atof(at + 6);
  }
  return pclose(p) == 0 ? rtime : -1;
}

void BM_FfmpegCopyToNull(benchmark::State& state) {
  if (!MakeStream()) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  double bytes = 0, secs = 0, work = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double rtime = RunFfmpeg();
    if (rtime < 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    work += rtime;
    bytes += FileBytes();
  }
  g_ffmpegRate = bytes / secs;
  g_ffmpegWorkRate = work > 0 ? bytes / work : 0;
  state.counters["MB/s"] = g_ffmpegRate / 1e6;
  // Its own timing of the copy loop, start-up and probing left out.
  state.counters["copy_MB/s"] = g_ffmpegWorkRate / 1e6;
}

// ffmpeg first, so the demultiplexer's line carries the ratio.
BENCHMARK(BM_FfmpegCopyToNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_DemuxToNullRenderers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir);
  return 0;
}
