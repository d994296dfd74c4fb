// A capture path measured against its reference in alternating slices of one run: each
// benchmark iteration is a pair, a slice of the reference (read() plus memcpy of a capture,
// or memcpy of frames) and a slice of the stream at its sink (their order swapped every pair), and the figure is the median of the pairs'
// ratios. Load from elsewhere on the machine comes and goes over seconds; measured in turns a
// few tens of milliseconds long, both sides see the same load, where a reference measured
// once before the subject saw another machine than the subject did. While the reference runs
// the stream is held, so that the path's threads do not compete with it; the share of a
// processor the rest of the process used meanwhile is reported, to show they were quiet.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "drvtesting/bench.h"
#include "dshow/testfilters.h"
#include "hw/bus.h"

namespace drvtesting {

// read() of a capture in `chunk`-byte buffers, each buffer copied once more; the file is read
// round and round.
class ReadMemcpy {
 public:
  ReadMemcpy(const std::filesystem::path& file, size_t chunk)
      : buf_(chunk), out_(chunk), fd_(open(file.c_str(), O_RDONLY)) {}
  ~ReadMemcpy() {
    if (fd_ >= 0) close(fd_);
  }
  ReadMemcpy(const ReadMemcpy&) = delete;
  ReadMemcpy& operator=(const ReadMemcpy&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Reads and copies at least `bytes`; returns the bytes copied.
  uint64_t copy(uint64_t bytes) { return read_memcpy(fd_, buf_, out_, bytes); }

 private:
  std::vector<uint8_t> buf_, out_;
  int fd_;
};

// memcpy of frames of `frame` bytes from one buffer into another (the reference of the frame
// benchmarks).
class FrameMemcpy {
 public:
  explicit FrameMemcpy(size_t frame) : from_(frame, 0x55), to_(frame) {}
  // Copies whole frames until at least `bytes` are copied; returns the bytes copied.
  uint64_t copy(uint64_t bytes) {
    uint64_t done = 0;
    for (; done < bytes; done += from_.size()) {
      std::memcpy(to_.data(), from_.data(), from_.size());
      benchmark::DoNotOptimize(to_.data());
    }
    return done;
  }

 private:
  std::vector<uint8_t> from_, to_;
};

// A running stream as the measure sees it: the bytes delivered so far, and a hold that quiets
// the whole path (returning once nothing moves) and lets it go again. A path with no threads
// of its own gives `run` instead: it runs on the measuring thread, at least the bytes asked
// for, and returns how many (its slices then share the reference's processor as well as its
// minutes).
struct HeldStream {
  std::function<uint64_t()> bytes;
  std::function<void(bool)> hold;
  std::function<uint64_t(uint64_t)> run = nullptr;
};

// What was under way when a stream was held arrives (or waits in a partly filled buffer):
// returns when `bytes` has not moved for 5 ms (2 s at the most).
inline void wait_quiet(const std::function<uint64_t()>& bytes) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (uint64_t last = bytes(); std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint64_t now = bytes();
    if (now == last) break;
    last = now;
  }
}

// The stream of the carrier at `hz` into counting sinks (their bytes added up), held by taking
// the carrier off the air: the broadcast source then delivers nothing and every stage behind
// it, the chip's engine included, goes idle (a sink that only stops taking samples would leave
// an engine that drops what finds no buffer running at full speed).
inline HeldStream carrier_stream(hw::RfScenario& rf, uint64_t hz, std::vector<dshow::test::CaptureSink*> sinks) {
  HeldStream s;
  s.bytes = [sinks] {
    uint64_t n = 0;
    for (auto* k : sinks) n += k->ByteCount();
    return n;
  };
  s.hold = [&rf, hz, bytes = s.bytes](bool on) {
    rf.set_on_air(hz, !on);
    if (on) wait_quiet(bytes);
  };
  return s;
}

// The frames of a board whose field clock can be paced, counted by `bytes`, held by pacing
// that clock: paced after running far ahead of real time, it makes no field until unpaced.
template <typename Board>
HeldStream paced_field_stream(Board& board, std::function<uint64_t()> bytes) {
  HeldStream s;
  s.bytes = std::move(bytes);
  s.hold = [&board, bytes = s.bytes](bool on) {
    board.set_field_clock_paced(on);
    if (on) wait_quiet(bytes);
  };
  return s;
}

namespace paired_detail {

inline double cpu_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace paired_detail

// The names a paired measure reports its figures under.
struct PairedNames {
  const char* ratio;      // the median ratio of the pairs (the lowest and highest go as ratio_min, ratio_max)
  const char* reference;  // the reference's median rate
  double referenceUnit = 1;  // bytes a unit of that rate (1: bytes per second)
};

// Each iteration one pair: `sliceBytes` through `reference` (which copies at least the bytes
// it is asked for and returns how many) and as many at the stream (after a lead-in of a
// sixteenth of that, which the path needs to be back at speed after its hold), the order
// swapped each pair; the iteration's time is the stream's slice. Sets the stream's bytes
// processed, the median ratio of the pairs with the lowest and highest, the reference's
// median rate and the share of a processor the process's other threads used while the
// reference ran. Returns the stream's median bytes per second (0 when it failed). The stream
// should be running and not held; it is left held.
inline double measure_paired(benchmark::State& state, const std::function<uint64_t(uint64_t)>& reference,
                             const HeldStream& stream, uint64_t sliceBytes, const PairedNames& names) {
  using clock = std::chrono::steady_clock;
  using paired_detail::cpu_seconds;
  std::vector<double> ratios, streamRates, referenceRates;
  double othersCpu = 0, referenceSecs = 0;
  uint64_t streamBytes = 0;
  bool held = false;

  // Polls the stream's count every 100 us (a sink counts under its lock: an observer polling
  // back to back would hold up the very thread it measures) until it reaches `target`.
  const auto reach = [&](uint64_t target, uint64_t* seen, clock::time_point* at) {
    const auto until = clock::now() + std::chrono::seconds(30);
    while ((*seen = stream.bytes()) < target) {
      if (clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    *at = clock::now();
    return true;
  };
  const auto run_reference = [&] {
    if (!held) {
      if (stream.hold) stream.hold(true);
      held = true;
    }
    const double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), own0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const auto t0 = clock::now();
    const uint64_t n = reference(sliceBytes);
    const double secs = std::chrono::duration<double>(clock::now() - t0).count();
    othersCpu += (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0) - (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - own0);
    referenceSecs += secs;
    return secs > 0 ? double(n) / secs : 0;
  };
  const auto run_stream = [&](double* secs) {
    if (stream.hold) stream.hold(false);
    held = false;
    if (stream.run) {
      stream.run(sliceBytes / 16);
      const auto t1 = clock::now();
      const uint64_t n = stream.run(sliceBytes);
      *secs = std::chrono::duration<double>(clock::now() - t1).count();
      if (!n) return -1.0;
      streamBytes += n;
      return *secs > 0 ? double(n) / *secs : 0;
    }
    uint64_t b1 = 0, b2 = 0;
    clock::time_point t1, t2;
    if (!reach(stream.bytes() + sliceBytes / 16, &b1, &t1) || !reach(b1 + sliceBytes, &b2, &t2)) return -1.0;
    *secs = std::chrono::duration<double>(t2 - t1).count();
    streamBytes += b2 - b1;
    return *secs > 0 ? double(b2 - b1) / *secs : 0;
  };

  for (auto _ : state) {
    const bool referenceFirst = ratios.size() % 2 == 0;
    double secs = 0, ref = 0, rate = 0;
    if (referenceFirst) ref = run_reference();
    rate = run_stream(&secs);
    if (rate < 0) {
      state.SkipWithError("the stream stopped delivering");
      break;
    }
    if (!referenceFirst) ref = run_reference();
    state.SetIterationTime(secs);
    streamRates.push_back(rate);
    referenceRates.push_back(ref);
    ratios.push_back(ref > 0 ? rate / ref : 0);
  }
  if (!held && stream.hold) stream.hold(true);
  if (ratios.empty()) return 0;
  state.SetBytesProcessed(int64_t(streamBytes));
  state.counters[names.ratio] = paired_detail::median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters[names.reference] = paired_detail::median(referenceRates) / names.referenceUnit;
  state.counters["others_cpu_during_reference"] = referenceSecs > 0 ? othersCpu / referenceSecs : 0;
  return paired_detail::median(streamRates);
}

// The same against read() plus memcpy of a capture: the ratio as "ratio_vs_read_memcpy", the
// reference's rate as "read_memcpy_bytes_per_second".
inline double measure_paired(benchmark::State& state, ReadMemcpy& reference, const HeldStream& stream,
                             uint64_t sliceBytes) {
  if (!reference.ok()) {
    state.SkipWithError("capture missing");
    return 0;
  }
  return measure_paired(
      state, [&](uint64_t bytes) { return reference.copy(bytes); }, stream, sliceBytes,
      {"ratio_vs_read_memcpy", "read_memcpy_bytes_per_second"});
}

// The frames of `stream`, `frameBytes` each, against memcpy of the same frames: the ratio as
// `ratio`, memcpy's rate as "memcpy_frames_per_second". Returns the stream's median frames per
// second (0 when it failed).
inline double measure_frames_paired(benchmark::State& state, const HeldStream& stream, size_t frameBytes,
                                    uint64_t sliceBytes, const char* ratio = "ratio_median") {
  FrameMemcpy reference(frameBytes);
  return measure_paired(
             state, [&](uint64_t bytes) { return reference.copy(bytes); }, stream, sliceBytes,
             {ratio, "memcpy_frames_per_second", double(frameBytes)}) /
         double(frameBytes);
}

}  // namespace drvtesting
