// Throughput of the PCI BDA card's transport-stream path: the 8-VSB carrier of the broadcast
// source (pacing off) through the port window, descriptor DMA, interrupt, deferred work, the
// TS pin's stream-pointer queue, the KS proxy's output pin and a counting sink that drops the
// bytes, against read() plus memcpy of the same capture in 58,656-byte blocks (two copies, as
// the driver makes), with the common buffer and with scatter/gather; and the analog stream
// parser on the card's BT.656 frames against memcpy of the same bytes.
//
// Subject and reference are measured in alternate rounds of one run, and each ratio is the
// median of the rounds' pairs, so that a change in the machine's load hits both alike. While
// the reference runs the carrier is off the air: the card's stream stops and the pipeline's
// threads go idle, so they take nothing from it.
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "drvtesting/bench.h"
#include "drvtesting/paired_bench.h"
#include "drvtesting/rig.h"
#include "hw/broadcast.h"
#include "hw/kq4406.h"
#include "ks/hal.h"
#include "pcibda/analog_parser.h"
#include "pcibda/driver.h"
#include "registry/registry.h"

namespace {

constexpr size_t kChunk = 58656;
constexpr uint64_t kCarrierHz = 629028615;
// A round: 1,024 blocks (60 MB), some milliseconds of either side.
constexpr uint64_t kRound = 1024 * kChunk;
constexpr int kRounds = 31;

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::filesystem::path capture() { return hw::broadcast_folder() / "dvb-h264-mp2.ts"; }

struct Pipeline : drvtesting::BoardRig {
  std::string home;
  std::unique_ptr<hw::Kq4406Card> card;

  bool start(bool common) {
    char tmpl[] = "/tmp/vantra-pcibdabench-XXXXXX";
    home = mkdtemp(tmpl);
    setenv("VANTRA_HOME", home.c_str(), 1);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, nullptr, "System\\CurrentControlSet\\Services\\OskaHm64")))
      return false;
    for (auto [name, value] : {std::pair<const char*, ULONG>{"DriverMode", 2}, {"TunerType", 2}, {"CardType", 0}})
      ZwSetValueKey(key, name, 0, REG_DWORD, &value, 4);
    ZwClose(key);
    hw::load_scenario(rf, hw::default_scenario_path(), 1767225600);
    card = std::make_unique<hw::Kq4406Card>(rf, hw::Kq4406Card::Options{2, 5, 0, /*paced=*/false});
    machine.set_access_cost(0, 0);
    if (!common) ks::set_common_buffer_limit(1 << 20);
    if (!start_device(*card, "OskaHm64", pcibda::DriverEntry, {ks::seed_dword("TunerType", 3)}).empty()) return false;
    return build_graph(true, false).empty() && node_set(KSPROPSETID_BdaFrequencyFilter, 0, 0, kCarrierHz) == S_OK &&
           SUCCEEDED(run());
  }
  ~Pipeline() {
    if (card) stop(*card, [this] { card->shut(); });
    ks::set_common_buffer_limit(0);
    if (!home.empty()) std::filesystem::remove_all(home);
  }
};

// Each iteration is one pair of rounds, the reference's with the carrier off the air and the
// pipeline's; the iteration's time is the pipeline round's.
void BM_PciBdaTs(benchmark::State& state) {
  Pipeline p;
  if (!p.start(state.range(0) != 0)) {
    state.SkipWithError("the pipeline did not start");
    return;
  }
  drvtesting::ReadMemcpy reference(capture(), kChunk);
  if (reference.ok()) reference.copy(kRound);  // the capture in the page cache
  drvtesting::measure_paired(state, reference, drvtesting::carrier_stream(p.rf, kCarrierHz, {p.sink}), kRound);
}
// 1: the common buffer; 0: scatter/gather.
BENCHMARK(BM_PciBdaTs)->Arg(1)->Arg(0)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

// Two frames of the card's analog stream, parsed as the parser's thread reads them from the
// ring, against memcpy of the same bytes.
std::vector<uint8_t> analog_stream() {
  std::vector<uint8_t> s;
  for (uint64_t f = 0; f < 2; ++f) {
    const auto one = hw::Kq4406Card::analog_frame_stream(hw::AnalogProgramme{}, f, false);
    s.insert(s.end(), one.begin(), one.end());
  }
  return s;
}
struct NullOutputs : pcibda::AnalogOutputs {
  uint64_t frames = 0;
  void VideoFrame(const uint8_t*) override { ++frames; }
  void ClockStep() override {}
  void VbiFrame(int, const uint8_t*) override {}
  void VbiDropped() override {}
  void Captions(uint8_t, uint8_t) override {}
  void AudioBlock(const uint8_t*, ULONG) override {}
};

// Each iteration parses the two frames and copies them with memcpy; the ratio is the median of
// the iterations' pairs.
void BM_Bt656Parser(benchmark::State& state) {
  const auto in = analog_stream();
  std::vector<uint8_t> frame(pcibda::kAnalogLine * 2 * pcibda::kAnalogFieldLines), vbi(pcibda::kVbiBufferBytes),
      copy(in.size());
  NullOutputs out;
  pcibda::AnalogParserSettings s;
  s.vbiRunning = s.captionsRunning = true;
  pcibda::AnalogParser p;
  p.Init(s, frame.data(), vbi.data(), nullptr, &out);
  std::vector<double> ratios;
  for (auto _ : state) {
    auto t0 = Clock::now();
    ULONG read = 0;
    benchmark::DoNotOptimize(p.Run(in.data(), ULONG(in.size()), &read, ULONG(in.size())));
    const double parse = seconds_since(t0);
    t0 = Clock::now();
    std::memcpy(copy.data(), in.data(), in.size());
    benchmark::DoNotOptimize(copy.data());
    const double mem = seconds_since(t0);
    state.SetIterationTime(parse);
    ratios.push_back(mem / parse);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
  state.counters["frames"] = double(out.frames);
  state.counters["ratio_vs_memcpy"] = drvtesting::paired_detail::median(ratios);
}
BENCHMARK(BM_Bt656Parser)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
