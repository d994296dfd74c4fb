// What the capture benchmarks share: the reference (read() plus memcpy of the capture in
// buffers of the driver's size) and the measure of a sink's byte count against it, and the
// frames of a capture pin played through four user-mode buffers.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "dshow/testfilters.h"
#include "ks/user.h"
#include "stream_buffer.h"

namespace drvtesting {

// read() of at least `bytes` from `fd` into `buf`, each read copied on into `out` (both of the
// buffer size), going on from the start at the file's end; returns the bytes read.
inline uint64_t read_memcpy(int fd, std::vector<uint8_t>& buf, std::vector<uint8_t>& out, uint64_t bytes) {
  uint64_t done = 0;
  while (done < bytes) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) {
      lseek(fd, 0, SEEK_SET);
      continue;
    }
    std::memcpy(out.data(), buf.data(), size_t(n));
    benchmark::DoNotOptimize(out.data());
    done += uint64_t(n);
  }
  return done;
}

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
  for (auto _ : state) total += read_memcpy(fd, buf, out, perIteration);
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

// Frames of `frameBytes` from the running capture `pin` into four user-mode buffers, each
// iteration playing one frame with `play(frame)` (false: it failed). The driver's slots take
// their first buffer after one frame, so frame n completes buffer (n - 1) % 4, which goes
// back at once. Sets the frame counters, with the ratio to `reference` (frames a second of
// memcpy), and stops the pin.
template <class Play>
void capture_frames(benchmark::State& state, HANDLE pin, size_t frameBytes, double reference, Play&& play) {
  std::vector<std::unique_ptr<Buffer>> buffers;
  for (int i = 0; i < 4; ++i) {
    buffers.push_back(std::make_unique<Buffer>(frameBytes));
    buffers.back()->req.Submit(pin, true, &buffers.back()->head.h);
  }
  uint64_t frame = 0, frames = 0;
  std::chrono::steady_clock::time_point t0;
  for (auto _ : state) {
    bool ok = play(frame);
    if (frame >= 1 && ok) {
      Buffer& b = *buffers[(frame - 1) % buffers.size()];
      const NTSTATUS st = b.req.Wait(30000);
      ok = st == STATUS_SUCCESS && b.head.h.DataUsed == frameBytes;
      b.head.h.DataUsed = 0;
      b.head.h.OptionsFlags = 0;
      ok = ok && b.req.Submit(pin, true, &b.head.h);
      if (frames++ == 0) t0 = std::chrono::steady_clock::now();
    }
    if (!ok) {
      state.SkipWithError("a frame did not arrive");
      break;
    }
    ++frame;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double fps = frames > 1 ? double(frames - 1) / secs : 0;
  state.counters["frames_per_second"] = fps;
  state.counters["realtime_factor_30fps"] = fps / 29.97;
  state.counters["MB_per_second"] = fps * double(frameBytes) / 1e6;
  if (reference > 0) state.counters["ratio_to_memcpy"] = fps / reference;
  ks::user::SetPinState(pin, KSSTATE_STOP);
  for (auto& b : buffers) b->req.Wait(30000);
}

}  // namespace drvtesting
