// Throughput of the CX23885 capture path: the DVB-T demodulator model (pacing off) through
// transport port B, the RISC ring writing the buffers' pages, the interrupt, DPC and stream
// pointers, the Packetizer, the TS pin, the KS proxy's output pin and a counting sink, against
// read() plus memcpy of the same capture in same-size buffers, the two measured in turns in
// the same run (median ratio of the pairs printed); then both ports of the dual-tuner board at
// once (their sum against the same reference, measured so too); then the encoder board's
// pictures encoded per second against real time.
#include <stdlib.h>

#include <filesystem>

#include "drvtesting/bench.h"
#include "drvtesting/paired_bench.h"
#include "drvtesting/rig.h"
#include "dshow/filters.h"
#include "dshow/setup.h"
#include "ks/proxy.h"
#include "hw/broadcast.h"
#include "drvtesting/pin_capture.h"
#include "hw/cx23416.h"
#include "hw/cx23885.h"
#include "osk885avs/encoder.h"
#include "osk885avs/encoder_filter.h"
#include "osk885avs/osk885avs.h"
#include "osk885avs/ts.h"

namespace {

constexpr size_t kChunk = osk885avs::TsEngine::kLines * 752;  // one capture buffer
constexpr uint64_t kSlice = 4096 * kChunk;  // about 250 MB, a few tens of milliseconds each way
constexpr int kPairs = 21;
constexpr uint64_t kCarrierHz = 191625000;  // the tuned carrier, taken off the air while the reference runs

std::filesystem::path capture() { return hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts"; }

void BM_ReadMemcpy(benchmark::State& state) { drvtesting::read_memcpy_reference(state, capture(), kChunk, 64 * kChunk); }
BENCHMARK(BM_ReadMemcpy)->UseRealTime();

// The DVB-T board unpaced, its driver in-process; tuner 1 tuned to the capture's carrier and
// running (with `dual`, both tuners of the dual board in one graph, each its own chain).
struct Pipeline : drvtesting::BoardRig {
  std::string home;
  std::unique_ptr<hw::Cx23885DvbtBoard> board;
  drvtesting::TunerChain chains[2];

  bool start(bool dual) {
    char tmpl[] = "/tmp/vantra-cx885bench-XXXXXX";
    home = mkdtemp(tmpl);
    setenv("VANTRA_HOME", home.c_str(), 1);
    hw::load_scenario(rf, hw::default_scenario_path(), 1767225600);
    board = std::make_unique<hw::Cx23885DvbtBoard>(rf, /*paced=*/false, 0x8852, 0x0047, dual);
    machine.set_access_cost(0, 0);
    std::vector<ks::SeedValue> seeds = {ks::seed_dword("TunerType", 256 + 32), ks::seed_dword("dwIsTSStream", 1)};
    if (dual) seeds.push_back(ks::seed_dword("HasDualTuner", 1));
    if (!start_device(*board, "osk885avs", osk885avs::DriverEntry, seeds).empty()) return false;
    if (!dual) return build_graph(true, false).empty() && SUCCEEDED(run()) && tune(191625, 7, 3) == S_OK;
    dshow::RegisterSystemClasses();
    ks::proxy::RegisterKsDevices();
    if (dshow::CreateInstance(CLSID_FilterGraph, nullptr, IID_IGraphBuilder, graph.put_void()) != S_OK) return false;
    for (int k = 0; k < 2; ++k) {
      const std::string n = std::to_string(k + 1);
      if (!chains[k].build(graph.get(), "VantraHDTV, BDA Tuner" + n, "VantraHDTV, Transport Stream Capture" + n, false, n)
               .empty())
        return false;
    }
    return SUCCEEDED(run()) && drvtesting::bda_tune(chains[0].tuner_handle(), 191625, 7, 3) == S_OK &&
           drvtesting::bda_tune(chains[1].tuner_handle(), 191625, 7, 3) == S_OK;
  }
  ~Pipeline() {
    if (board) {
      if (graph) {
        ComPtr<IMediaControl> mc;
        graph->QueryInterface(IID_IMediaControl, mc.put_void());
        mc->Stop();
      }
      for (auto& c : chains) c = drvtesting::TunerChain{};
      stop(*board, [this] { board->shut(); });
    }
    if (!home.empty()) std::filesystem::remove_all(home);
  }
};

void BM_Cx885PortB(benchmark::State& state) {
  Pipeline p;
  if (!p.start(false)) {
    state.SkipWithError("the pipeline did not start");
    return;
  }
  drvtesting::ReadMemcpy reference(capture(), kChunk);
  const double rate = drvtesting::measure_paired(state, reference, drvtesting::carrier_stream(p.rf, kCarrierHz, {p.sink}), kSlice);
  state.counters["realtime_factor_31_67Mbit"] = rate * 8 / 31.67e6;
}
BENCHMARK(BM_Cx885PortB)->UseManualTime()->Iterations(kPairs)->Unit(benchmark::kMillisecond);

// Ports B and C at once: the rate is their sum.
void BM_Cx885BothPorts(benchmark::State& state) {
  Pipeline p;
  if (!p.start(true)) {
    state.SkipWithError("the pipeline did not start");
    return;
  }
  drvtesting::ReadMemcpy reference(capture(), kChunk);
  drvtesting::measure_paired(state, reference, drvtesting::carrier_stream(p.rf, kCarrierHz, {p.chains[0].sink, p.chains[1].sink}), kSlice);
}
BENCHMARK(BM_Cx885BothPorts)->UseManualTime()->Iterations(kPairs)->Unit(benchmark::kMillisecond);

// The encoder board unpaced (its model encodes as fast as it can), its program stream taken
// through the encoder filter's capture pin: pictures encoded per second, and against the
// 29.97 a second of real time.
void BM_Cx885Encoder(benchmark::State& state) {
  constexpr GUID kEncoderCategory = guid("19689BF6-C384-48FD-AD51-90E58C79F70B");
  drvtesting::BoardRig rig;
  char tmpl[] = "/tmp/vantra-cx885bench-XXXXXX";
  const std::string home = mkdtemp(tmpl);
  setenv("VANTRA_HOME", home.c_str(), 1);
  hw::Cx23416::write_image(osk885avs::MpegEncoder::FirmwarePath(), hw::Cx23416::make_image());
  auto board = std::make_unique<hw::Cx23885EncoderBoard>(/*paced=*/false);
  board->analog().set_jack(0, hw::AnalogProgramme{});
  rig.machine.set_access_cost(0, 0);
  drvtesting::FilterHandles handles;
  if (!rig.start_device(*board, "osk885avs", osk885avs::DriverEntry, {}).empty() || !handles.open(kEncoderCategory)) {
    state.SkipWithError("the encoder board did not start");
    return;
  }
  HANDLE pin = handles.pin(0, osk885avs::ProgramStreamFormatBytes());
  double fps = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = false;
    const auto frames = drvtesting::capture_frames(pin, osk885avs::TsEngine::kLines * 768, 200, &ok, 16);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fps = double(board->encoder().frames_encoded()) / secs;  // counted before the stop ends the coder
    if (!ok) state.SkipWithError("the capture pin stopped delivering");
  }
  state.counters["pictures_per_second"] = fps;
  state.counters["realtime_factor"] = fps * 1001 / 30000;
  handles.closeAll();
  rig.stop(*board, [&] { board->shut(); });
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_Cx885Encoder)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
