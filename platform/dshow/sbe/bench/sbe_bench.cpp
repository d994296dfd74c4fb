// The stream buffer's throughput: a capture's bytes cut into sample-sized blocks written
// through the store's backing files while a reader follows them, against plain write() of the
// same blocks into a file and read() of them back, in the same run (ratio_vs_plain).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "dshow/sbe/store.h"

namespace {

namespace fs = std::filesystem;
using dshow::sbe::Parse;
using dshow::sbe::Record;
using dshow::sbe::Store;

constexpr size_t kTotal = size_t(256) << 20;
double g_plain_rate = 0;

// Blocks of 2 to 12 KiB (the size of demultiplexed video and audio samples) of the capture,
// repeated up to kTotal bytes.
const std::vector<std::vector<uint8_t>>& Blocks() {
  static const std::vector<std::vector<uint8_t>> blocks = [] {
    std::ifstream in(std::string(VANTRA_TESTDATA_DIR) + "/broadcast/dvb-mpeg2-sd-mp2.ts", std::ios::binary);
    const std::vector<uint8_t> capture((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::vector<uint8_t>> out;
    size_t at = 0, total = 0;
    for (size_t i = 0; !capture.empty() && total < kTotal; ++i) {
      const size_t n = 2048 + (i * 2741) % 10240;
      if (at + n > capture.size()) at = 0;
      out.emplace_back(capture.begin() + long(at), capture.begin() + long(at + n));
      at += n;
      total += n;
    }
    return out;
  }();
  return blocks;
}

fs::path Folder() {
  fs::path p = fs::temp_directory_path() / ("vantra-sbe-bench-" + std::to_string(getpid()));
  fs::create_directories(p);
  return p;
}

void BM_PlainWriteThenRead(benchmark::State& state) {
  const auto& blocks = Blocks();
  if (blocks.empty()) return state.SkipWithError("capture missing");
  const fs::path file = Folder() / "plain.bin";
  double bytes = 0, secs = 0;
  std::vector<uint8_t> buf(16384);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    size_t total = 0;
    for (const auto& b : blocks) total += size_t(::write(fd, b.data(), b.size()));
    off_t at = 0;
    for (const auto& b : blocks) at += ::pread(fd, buf.data(), b.size(), at);
    ::close(fd);
    benchmark::DoNotOptimize(buf.data());
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bytes += double(total);
  }
  fs::remove_all(file.parent_path());
  g_plain_rate = bytes / secs;
  state.counters["MB/s"] = g_plain_rate / 1e6;
}
BENCHMARK(BM_PlainWriteThenRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_StoreWithConcurrentReader(benchmark::State& state) {
  const auto& blocks = Blocks();
  if (blocks.empty()) return state.SkipWithError("capture missing");
  const fs::path folder = Folder();
  double bytes = 0, secs = 0;
  dshow::sbe::StreamType video, audio;
  for (auto _ : state) {
    auto store = std::make_shared<Store>();
    // The ring holds the whole run: 300 s files, one record per 1/100 s.
    if (!store->Open({folder, 6, 100, 300}, {video, audio})) return state.SkipWithError("open failed");
    Store::Reader reader(store);
    reader.Seek(0);
    const auto t0 = std::chrono::steady_clock::now();
    std::thread writer([&] {
      Record r;
      for (size_t i = 0; i < blocks.size(); ++i) {
        r.pin = uint8_t(i % 2);
        r.start = int64_t(i) * 100000;
        r.stop = r.start + 100000;
        r.data = blocks[i];
        store->Write(r);
      }
    });
    size_t read = 0, got = 0;
    Record r;
    while (read < blocks.size()) {
      const Parse p = reader.Next(&r);
      if (p == Parse::Bad) break;
      if (p == Parse::Ok) {
        ++read;
        got += r.data.size();
      }
    }
    writer.join();
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bytes += double(got);
    store->Close();
  }
  fs::remove_all(folder);
  const double rate = bytes / secs;
  state.counters["MB/s"] = rate / 1e6;
  if (g_plain_rate > 0) state.counters["ratio_vs_plain"] = rate / g_plain_rate;
}
BENCHMARK(BM_StoreWithConcurrentReader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
