// What the capture benchmarks share: the reference (read() plus memcpy of the capture in
// buffers of the driver's size) and the measure of a sink's byte count against it.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "dshow/testfilters.h"

namespace drvtesting {

// Bytes per second of read() plus memcpy of `file` in `chunk`-byte buffers, `perIteration`
// bytes an iteration (0 when the file cannot be read).
inline double read_memcpy_reference(benchmark::State& state, const std::filesystem::path& file, size_t chunk,
                                    uint64_t perIteration) {
  std::vector<uint8_t> buf(chunk), out(chunk);
  const int fd = open(file.c_str(), O_RDONLY);
  if (fd < 0) {
    state.SkipWithError("capture missing");
    return 0;
  }
  uint64_t total = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uint64_t done = 0;
    while (done < perIteration) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) {
        lseek(fd, 0, SEEK_SET);
        continue;
      }
      std::memcpy(out.data(), buf.data(), size_t(n));
      benchmark::DoNotOptimize(out.data());
      done += uint64_t(n);
    }
    total += done;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  close(fd);
  state.SetBytesProcessed(int64_t(total));
  return double(total) / secs;
}

// Frames a second of memcpy of a frame of `bytes` (the reference of the frame benchmarks);
// also set as the "frames_per_second" counter.
inline double frame_memcpy_reference(benchmark::State& state, size_t bytes) {
  std::vector<uint8_t> a(bytes, 0x55), b(bytes);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double fps = double(state.iterations()) / secs;
  state.counters["frames_per_second"] = fps;
  return fps;
}

// Each iteration waits (at most 30 s) for `perIteration` more bytes at the sink; sets the
// bytes processed and the ratio to `reference`; returns bytes per second. The count is looked
// at every few tens of microseconds, not in a busy loop: the sink counts under its lock, and an
// observer taking that lock back to back would hold up the very thread it measures. The rate
// is the bytes seen between the first and the last look over the time between them, so the
// polling step adds no bias.
inline double measure_sink(benchmark::State& state, dshow::test::CaptureSink* sink, uint64_t perIteration,
                           double reference) {
  const uint64_t first = sink->ByteCount();
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t seen = first;
  for (auto _ : state) {
    const uint64_t target = seen + perIteration;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((seen = sink->ByteCount()) < target && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const uint64_t total = seen - first;
  const double rate = double(total) / secs;
  state.SetBytesProcessed(int64_t(total));
  if (reference > 0) state.counters["ratio_vs_read_memcpy"] = rate / reference;
  return rate;
}

}  // namespace drvtesting
