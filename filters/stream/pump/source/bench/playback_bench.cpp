// Playback speed. The recording is made with ffmpeg at start: 200 s of MPEG-2 video muxed at a
// constant 40 Mbit/s (1 GB). Figures:
//  - push-source reading (the multi-file reader behind IPump) in MB/s against a plain
//    sequential read() of the same file in the same run: ratio pump/plain (target >= 0.9);
//  - the time-shift ring written (queue and writer thread) while a reader thread reads it
//    back, in MB/s and as a multiple of a 20 Mbit/s HD stream (target >= 10);
//  - the median time of a seek to a random time in the recording (target < 20 ms, warm cache).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "pump/ipump.h"
#include "pump/pump_core.h"
#include "timeshift/timeshift_core.h"
#include "tsutil/tsutil.h"
#include "vantra/testing.h"

namespace fs = std::filesystem;
namespace vt = vantra::testing;

namespace {

struct Recording {
  vt::TempDir dir;
  fs::path file;
  uint64_t size = 0;
  Recording() {
    fs::path out = dir / "rec.ts";
    std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 200 -c:v mpeg2video -b:v 1M -g 25 "
        "-f mpegts -muxrate 40000000 " + vt::shell_quote(out.string());
    if (vt::run(cmd) == 0) {
      file = out;
      size = fs::file_size(out);
    }
  }
};
Recording& Rec() {
  static Recording r;
  return r;
}

double g_plain = 0, g_pump = 0;

void Report(benchmark::State& state, double bytes, double secs, double* keep) {
  const double mbps = secs > 0 ? bytes / secs / 1e6 : 0;
  state.counters["MB/s"] = mbps;
  if (keep) *keep = mbps;
}

void BM_PlainRead(benchmark::State& state) {
  Recording& r = Rec();
  if (!r.size) return state.SkipWithError("ffmpeg could not make the recording");
  std::vector<uint8_t> buf(pump::kNormalBuffer);
  double bytes = 0, secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int fd = ::open(r.file.c_str(), O_RDONLY);
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) bytes += static_cast<double>(n);
    ::close(fd);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  Report(state, bytes, secs, &g_plain);
}

void BM_PumpRead(benchmark::State& state) {
  Recording& r = Rec();
  if (!r.size) return state.SkipWithError("ffmpeg could not make the recording");
  std::vector<uint8_t> rec(pump::FileListRecordSize(1));
  uint32_t one = 1;
  std::memcpy(rec.data(), &one, 4);
  std::memcpy(rec.data() + 4, r.file.c_str(), r.file.string().size());
  pump::CPumpCore core;
  core.SetInfo(pump::kSetFileList, rec.data());
  std::vector<uint8_t> buf(core.BufferSize());
  double bytes = 0, secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    core.Open();
    core.StartPlay(1.0);
    uint64_t got = 0;
    pump::CPumpCore::Block b;
    while (got < r.size && core.FillBlock(buf.data(), buf.size(), &b) == S_OK) got += b.bytes;
    core.Close();
    bytes += static_cast<double>(got);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  Report(state, bytes, secs, &g_pump);
  state.counters["pump/plain"] = g_plain > 0 ? g_pump / g_plain : 0;
}

// Producer (the live streaming thread), writer thread and reader thread at once.
void BM_TimeShiftWriteRead(benchmark::State& state) {
  vt::TempDir dir;
  timeshift::CTimeShiftCore core;
  core.SetBufferPath(dir.path().string());
  core.Ring().SetByteRate(2'500'000);
  core.SetBufferSeconds(60);  // 150 MB ring
  core.SetTimeShiftOn(true);
  constexpr size_t kBlock = 188 * 348;
  constexpr uint64_t kTotal = 1ull << 30;
  std::vector<uint8_t> block(kBlock, 0x47);
  double secs = 0, written = 0, readBytes = 0;
  for (auto _ : state) {
    core.Reset();
    std::atomic<bool> done{false};
    std::atomic<uint64_t> read{0};
    auto t0 = std::chrono::steady_clock::now();
    std::thread writer([&] {
      while (!done || core.Queue().Count()) {
        if (core.Queue().WaitForBlock(10)) core.WriterStep();
      }
    });
    std::thread reader([&] {
      std::vector<uint8_t> buf(kBlock);
      bool disc;
      while (!done || core.Ring().Unread()) read += core.ReadBlock(buf.data(), buf.size(), &disc);
    });
    for (uint64_t sent = 0; sent < kTotal; sent += kBlock) {
      bool disc;
      core.TakeLive(&disc);
      core.Keep(block.data(), block.size());
    }
    done = true;
    writer.join();
    reader.join();
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    written += static_cast<double>(core.Ring().Newest());
    readBytes += static_cast<double>(read.load());
  }
  const double mbps = written / secs / 1e6;
  state.counters["write MB/s"] = mbps;
  state.counters["read MB/s"] = readBytes / secs / 1e6;
  state.counters["x 20Mbit/s"] = mbps / 2.5;
  state.counters["dropped MB"] = static_cast<double>(core.Queue().DroppedBytes()) / 1e6;
}

void BM_SeekRandomTime(benchmark::State& state) {
  Recording& r = Rec();
  if (!r.size) return state.SkipWithError("ffmpeg could not make the recording");
  std::vector<uint8_t> rec(pump::FileListRecordSize(1));
  uint32_t one = 1;
  std::memcpy(rec.data(), &one, 4);
  std::memcpy(rec.data() + 4, r.file.c_str(), r.file.string().size());
  pump::CPumpCore core;
  core.SetInfo(pump::kSetFileList, rec.data());
  uint32_t lagFree = core.ByteRate();
  core.SetInfo(pump::kSetByteRate, &lagFree);
  core.Open();
  std::vector<uint8_t> head(188 * 4000);
  int fd = ::open(r.file.c_str(), O_RDONLY);
  ssize_t n = ::read(fd, head.data(), head.size());
  ::close(fd);
  auto first = tsutil::FindFirstPcr(head.data(), n > 0 ? static_cast<size_t>(n) : 0, core.PcrPid());
  uint32_t start = first ? first->ms / 1000 : 0;
  core.SetInfo(pump::kSetStartReference, &start);
  std::mt19937 rng(5);
  std::vector<double> ms;
  double worst = 0;
  std::vector<uint8_t> probe(188 * 2000);
  for (auto _ : state) {
    uint32_t t = std::uniform_int_distribution<uint32_t>(1, 195)(rng);
    auto t0 = std::chrono::steady_clock::now();
    core.SetInfo(pump::kSetAbsolutePosition, &t);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    // Where it landed: the first PCR there, against the time asked for.
    state.PauseTiming();
    uint64_t pos = 0;
    core.GetInfo(pump::kGetPosition, &pos);
    int f = ::open(r.file.c_str(), O_RDONLY);
    ssize_t got = ::pread(f, probe.data(), probe.size(), static_cast<off_t>(pos));
    ::close(f);
    auto hit = tsutil::FindFirstPcr(probe.data(), got > 0 ? static_cast<size_t>(got) : 0, core.PcrPid());
    const double landed = hit ? hit->ms / 1000.0 - start : -1e9;
    worst = std::max(worst, std::abs(landed - t));
    state.ResumeTiming();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
  state.counters["worst error s"] = worst;
}

}  // namespace

BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PumpRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TimeShiftWriteRead)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SeekRandomTime)->Unit(benchmark::kMillisecond)->Iterations(201);
BENCHMARK_MAIN();
