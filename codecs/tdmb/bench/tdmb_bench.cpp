// Speed of the T-DMB parser in file mode (packets, stream description, access-unit assembly,
// delivery decisions) against ffmpeg copying the same T-DMB stream to nowhere, and of the AVI
// writer against a plain write() loop of the same bytes, the two in turns. Prints MB/s for each
// and the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tdmb/avi_writer.h"
#include "tdmb/ensemble_writer.h"
#include "tdmb/file_sync.h"
#include "tdmb/systems.h"

namespace {

std::vector<uint8_t> g_ts;
std::filesystem::path g_dir, g_tsPath;
std::map<std::string, double> g_rate;  // MB/s

bool MakeStream() {
  char dir[] = "/tmp/vantra_tdmb_benchXXXXXX";
  if (!mkdtemp(dir)) return false;
  g_dir = dir;
  tdmb::testing::EncodedMedia m;
  if (!tdmb::testing::EncodeMedia(g_dir, 20, m, 48000, 15)) return false;
  tdmb::testing::Description d;
  d.sps = m.sps;
  d.pps = m.pps;
  tdmb::testing::EnsembleWriter w(d);
  g_ts = w.Mux(m, 900000);
  g_tsPath = g_dir / "service.ts";
  FILE* f = std::fopen(g_tsPath.c_str(), "wb");
  if (!f) return false;
  std::fwrite(g_ts.data(), 1, g_ts.size(), f);
  std::fclose(f);
  return true;
}

double Mb(size_t bytes) { return static_cast<double>(bytes) / 1e6; }

void BM_ParserFileMode(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    tdmb::CDmbParser p;
    tdmb::CFileDelivery delivery;
    size_t units = 0;
    for (size_t pos = 0; pos < g_ts.size(); pos += 188 * 64) {
      size_t n = std::min<size_t>(188 * 64, g_ts.size() - pos);
      p.PutBytes(g_ts.data() + pos, n);
      uint8_t packet[188];
      while (p.NextPacket(packet)) {
        tdmb::TsHeader h;
        if (!tdmb::ParseTsHeader(packet, h) || !p.ParseStreamDescription(h)) continue;
        p.AddVideoPacket(h, false);
        p.AddAudioPacket(h, false);
        delivery.Step(p.Queues(), [&](bool, tdmb::DmbFrame&) { ++units; });
      }
    }
    benchmark::DoNotOptimize(units);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  double rate = Mb(g_ts.size()) * static_cast<double>(state.iterations()) / total;
  state.counters["MB_per_s"] = rate;
  g_rate["parser"] = rate;
}

void BM_FfmpegCopy(benchmark::State& state) {
  std::string cmd = "ffmpeg -v error -i '" + g_tsPath.string() + "' -map 0 -c copy -f null - >/dev/null 2>&1";
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  double rate = Mb(g_ts.size()) * static_cast<double>(state.iterations()) / total;
  state.counters["MB_per_s"] = rate;
  g_rate["ffmpeg"] = rate;
}

constexpr size_t kChunk = 6000;
constexpr size_t kChunks = 20000;

// One AVI file of kChunks video chunks, written, closed and synced; returns the seconds.
double WriteAvi(const std::vector<uint8_t>& data, const std::filesystem::path& path) {
  auto t0 = std::chrono::steady_clock::now();
  tdmb::CAviWriter w;
  w.Open(path.string());
  w.SetVideoFormat(30.0, 320, 240);
  for (size_t i = 0; i < kChunks; ++i) w.WriteChunk(data.data(), kChunk, i % 30 == 0, tdmb::kAviChunkVideo);
  w.Close();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The same bytes (each chunk with its 8-byte header) by a plain write() loop, synced.
double WritePlain(const std::vector<uint8_t>& data, const std::filesystem::path& path) {
  auto t0 = std::chrono::steady_clock::now();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (size_t i = 0; i < kChunks; ++i)
    if (write(fd, data.data(), kChunk + 8) < 0) break;
  fsync(fd);
  close(fd);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The writer and the plain loop in turns, their order swapped every pair: the disk's
// write-back and the machine's load come and go over seconds, and a figure taken from two
// runs one after the other mostly measures that. The ratio is the median of the pairs'.
void BM_AviWriterVsWrite(benchmark::State& state) {
  std::vector<uint8_t> data(kChunk + 8, 0x5A);
  const auto avi = g_dir / "bench.avi", plain = g_dir / "plain.bin";
  double aviTotal = 0, plainTotal = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    const bool aviFirst = ratios.size() % 2 == 0;
    const double a0 = aviFirst ? WriteAvi(data, avi) : 0;
    const double p = WritePlain(data, plain);
    const double a = aviFirst ? a0 : WriteAvi(data, avi);
    aviTotal += a;
    plainTotal += p;
    ratios.push_back(p / a);
  }
  std::sort(ratios.begin(), ratios.end());
  const double bytes = Mb(kChunk * kChunks) * static_cast<double>(state.iterations());
  g_rate["avi"] = bytes / aviTotal;
  g_rate["write"] = bytes / plainTotal;
  g_rate["avi_ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  state.counters["avi_MB_per_s"] = g_rate["avi"];
  state.counters["write_MB_per_s"] = g_rate["write"];
  state.counters["ratio_median"] = g_rate["avi_ratio"];
  state.counters["ratio_min"] = ratios.empty() ? 0 : ratios.front();
  state.counters["ratio_max"] = ratios.empty() ? 0 : ratios.back();
}

BENCHMARK(BM_ParserFileMode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FfmpegCopy)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AviWriterVsWrite)->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace

int main(int argc, char** argv) {
  if (!MakeStream()) {
    std::fprintf(stderr, "cannot make the T-DMB stream (ffmpeg with libx264 needed)\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("parser file mode %.1f MB/s, ffmpeg copy %.1f MB/s: ratio %.2f (target >= 1.0)\n", g_rate["parser"],
              g_rate["ffmpeg"], g_rate["ffmpeg"] > 0 ? g_rate["parser"] / g_rate["ffmpeg"] : 0.0);
  std::printf("AVI writer %.1f MB/s, write() loop %.1f MB/s: median ratio of pairs %.2f (target >= 0.9)\n",
              g_rate["avi"], g_rate["write"], g_rate["avi_ratio"]);
  std::filesystem::remove_all(g_dir);
  return 0;
}
