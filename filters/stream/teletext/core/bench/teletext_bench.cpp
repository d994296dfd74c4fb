// Teletext packets per second into the page store, against libzvbi's decoder (its PES
// demultiplexer and page decoder) on the same PES packets of a broadcast capture, measured in
// the same run.
#include <benchmark/benchmark.h>
#include <libzvbi.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "teletext/parser.h"
#include "ts_extract.h"

namespace {

struct Capture {
  std::vector<std::vector<uint8_t>> pes;
  double packets = 0;  // teletext data units in all PES
  Capture() {
    std::ifstream f(VANTRA_TESTDATA_DIR "/broadcast/dvb-h264-teletext.ts", std::ios::binary);
    std::vector<uint8_t> ts((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    pes = vantra::teletext::testing::extract_pes(ts, 0x42C);
    for (auto& p : pes) {
      size_t off = 9 + p[8] + 1;
      for (; off + 46 <= p.size(); off += 2 + p[off + 1]) packets += p[off] == 0x02 || p[off] == 0x03;
    }
  }
};
const Capture& capture() {
  static const Capture c;
  return c;
}
vbi_bool to_decoder(vbi_dvb_demux*, void* vbi, const vbi_sliced* sliced, unsigned int lines, int64_t pts) {
  vbi_decode(static_cast<vbi_decoder*>(vbi), const_cast<vbi_sliced*>(sliced), static_cast<int>(lines),
             static_cast<double>(pts) / 90000.0);
  return TRUE;
}

double reference_pass(const Capture& c) {
  vbi_decoder* vbi = vbi_decoder_new();
  vbi_dvb_demux* dx = vbi_dvb_pes_demux_new(to_decoder, vbi);
  auto t0 = std::chrono::steady_clock::now();
  for (auto& p : c.pes) vbi_dvb_demux_feed(dx, p.data(), static_cast<unsigned>(p.size()));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  vbi_dvb_demux_delete(dx);
  vbi_decoder_delete(vbi);
  return secs;
}

double our_pass(const Capture& c) {
  vantra::teletext::CTeletextParser parser;
  auto t0 = std::chrono::steady_clock::now();
  for (auto& p : c.pes) benchmark::DoNotOptimize(parser.Parse(p.data(), p.size()));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each iteration decodes the capture once with each decoder, back to back, so that both see
// the same machine load; the ratio is ours over the reference.
void BM_PageStoreVsReference(benchmark::State& state) {
  const Capture& c = capture();
  double ours = 0, reference = 0;
  for (auto _ : state) {
    reference += reference_pass(c);
    ours += our_pass(c);
  }
  const double n = c.packets * static_cast<double>(state.iterations());
  state.counters["packets_per_s"] = n / ours;
  state.counters["libzvbi_packets_per_s"] = n / reference;
  state.counters["ratio_vs_libzvbi"] = reference / ours;
}
BENCHMARK(BM_PageStoreVsReference)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
