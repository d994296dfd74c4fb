// Throughput of the CX2388x capture path: the demodulator model (pacing off) through the
// chip's TS port, the RISC ring writing scatter/gather pages, the interrupt, DPC and stream
// pointers, the KS proxy's output pin and a counting sink, against read() plus memcpy of the
// same capture in same-size buffers, the two measured in turns in the same run (median ratio
// of the pairs printed); and the real-time factor against the 31.67 Mbit/s of a DVB-T
// multiplex. Analog frames likewise, in pairs against memcpy of the same frames.
#include <stdlib.h>

#include <filesystem>

#include <chrono>
#include <cmath>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "cx88/tone_detector.h"
#include "drvtesting/bench.h"
#include "drvtesting/paired_bench.h"
#include "drvtesting/rig.h"
#include "hw/broadcast.h"
#include "cx88/capture_formats.h"
#include "hw/cx2388x.h"
#include "ks/analog.h"
#include "ks/pnp.h"
#include "ks/proxy.h"
#include "ks/user.h"
#include "osk88avs/osk88avs.h"

namespace {

constexpr size_t kChunk = osk88avs::kLinesPerBlock * 752;  // one capture buffer
constexpr uint64_t kSlice = 4096 * kChunk;  // about 250 MB, a few tens of milliseconds each way
constexpr int kPairs = 21;
constexpr uint64_t kCarrierHz = 191625000;  // the tuned carrier, taken off the air while the reference runs

std::filesystem::path capture() { return hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts"; }

void BM_ReadMemcpy(benchmark::State& state) { drvtesting::read_memcpy_reference(state, capture(), kChunk, 64 * kChunk); }
BENCHMARK(BM_ReadMemcpy)->UseRealTime();

// The default board unpaced, its driver in-process, tuned to the capture's carrier, running.
struct Pipeline : drvtesting::BoardRig {
  std::string home;
  std::unique_ptr<hw::Cx88Board> board;

  bool start() {
    char tmpl[] = "/tmp/vantra-cx88bench-XXXXXX";
    home = mkdtemp(tmpl);
    setenv("VANTRA_HOME", home.c_str(), 1);
    hw::load_scenario(rf, hw::default_scenario_path(), 1767225600);
    board = std::make_unique<hw::Cx88Board>(hw::Cx88Board::Kind::Dvbt, rf, /*paced=*/false);
    machine.set_access_cost(0, 0);
    return start_device(*board, "osk88avs", osk88avs::DriverEntry, {ks::seed_dword("BdaTunerType", 267)}).empty() &&
           build_graph(/*withSink=*/true, /*keepBytes=*/false).empty() && SUCCEEDED(run()) && tune(191625, 7, 3) == S_OK;
  }
  ~Pipeline() {
    if (board) stop(*board, [this] { board->shut(); });
    if (!home.empty()) std::filesystem::remove_all(home);
  }
};

void BM_Cx88Capture(benchmark::State& state) {
  Pipeline p;
  if (!p.start()) {
    state.SkipWithError("the pipeline did not start");
    return;
  }
  drvtesting::ReadMemcpy reference(capture(), kChunk);
  const double rate = drvtesting::measure_paired(state, reference, drvtesting::carrier_stream(p.rf, kCarrierHz, {p.sink}), kSlice);
  state.counters["realtime_factor_31_67Mbit"] = rate * 8 / 31.67e6;
}
BENCHMARK(BM_Cx88Capture)->UseManualTime()->Iterations(kPairs)->Unit(benchmark::kMillisecond);

// 720x576 YUY2 frames: memcpy of a frame's bytes, and frames captured from the PAL-B source
// with the field clock unpaced, measured in pairs against memcpy of the same frames (as the
// TS capture against read() plus memcpy), the path held by pacing its field clock while the
// memcpy runs: paced after running far ahead of real time, it makes no field until unpaced.
constexpr size_t kPalFrame = 720 * 576 * 2;
constexpr uint64_t kFrameSlice = 1024 * kPalFrame;  // some 60 ms of the path, 16 of memcpy

void BM_FrameMemcpy(benchmark::State& state) { drvtesting::frame_memcpy_reference(state, kPalFrame); }
BENCHMARK(BM_FrameMemcpy)->UseRealTime();

// The default board unpaced with a PAL-B picture on the decoder, its field clock unpaced and the
// decoder on the 27 MHz clock, its writes into the frames past the caches or not (the device
// host's way, the benchmarks' argument 1); true when the driver started.
bool start_pal_board(drvtesting::BoardRig& rig, hw::Cx88Board& board, bool pastCaches) {
  rig.machine.set_access_cost(0, 0);
  rig.machine.memory().set_mapped_writes_past_caches(pastCaches);
  hw::AnalogProgramme programme;
  programme.standard = hw::TvStandard::PalBG;
  board.set_picture(programme);
  board.set_field_clock_paced(false);
  return rig.start_device(board, "osk88avs", osk88avs::DriverEntry,
                          {ks::seed_dword("BdaTunerType", 267), ks::seed_dword("VideoStandard", 0x10),
                           ks::seed_dword("Pll27", 1)})
      .empty();
}

// The paired measure of a frame stream; sets the frame counters.
void measure_frames(benchmark::State& state, const drvtesting::HeldStream& stream) {
  const double fps = drvtesting::measure_frames_paired(state, stream, kPalFrame, kFrameSlice);
  state.counters["frames_per_second"] = fps;
  state.counters["realtime_factor_25fps"] = fps / 25;
}

// Either way into the frames (argument past_caches), one pair an iteration.
void frame_pairs(benchmark::internal::Benchmark* b) {
  b->ArgName("past_caches")->Arg(0)->Arg(1)->UseManualTime()->Iterations(kPairs)->Unit(benchmark::kMillisecond);
}

void BM_Cx88VideoCapture(benchmark::State& state) {
  char tmpl[] = "/tmp/vantra-cx88bench-XXXXXX";
  const std::string home = mkdtemp(tmpl);
  setenv("VANTRA_HOME", home.c_str(), 1);
  {
    drvtesting::BoardRig rig;
    hw::Cx88Board board(hw::Cx88Board::Kind::Dvbt, rig.rf, /*paced=*/false);
    HANDLE filter = nullptr, pin = nullptr;
    if (start_pal_board(rig, board, state.range(0) != 0)) {
      const auto found = ks::active_interfaces(guid("6994AD05-93EF-11D0-A3CC-00A0C9223196"));
      if (!found.empty()) filter = ks::user::OpenDevice(found[0].symbolicLink);
    }
    if (filter) {
      const auto format = cx88::VideoFormatBytes(guid("32595559-0000-0010-8000-00AA00389B71"), 720, -576, 16,
                                                 0x32595559, 400000);
      KSPIN_CONNECT c{};
      c.Interface = {KSINTERFACESETID_Standard, 0, 0};
      c.Medium = {KSMEDIUMSETID_Standard, 0, 0};
      c.PinId = 2;
      pin = ks::user::CreatePin(filter, c, reinterpret_cast<const KSDATAFORMAT*>(format.data()));
    }
    if (!pin) {
      state.SkipWithError("the capture pin did not open");
    } else {
      struct Buffer {
        KSSTREAM_HEADER head{};
        std::vector<uint8_t> data = std::vector<uint8_t>(kPalFrame);
        ks::user::StreamRequest req;
      };
      std::vector<std::unique_ptr<Buffer>> buffers;
      auto submit = [&](Buffer& b) {
        b.head = {};
        b.head.Size = sizeof(KSSTREAM_HEADER);
        b.head.FrameExtent = ULONG(kPalFrame);
        b.head.Data = b.data.data();
        b.req.Submit(pin, true, &b.head);
      };
      ks::user::SetPinState(pin, KSSTATE_PAUSE);
      for (int i = 0; i < 4; ++i) {
        buffers.push_back(std::make_unique<Buffer>());
        submit(*buffers.back());
      }
      ks::user::SetPinState(pin, KSSTATE_RUN);
      // A user-mode client: each frame waited for in turn and its buffer given back at once.
      std::atomic<uint64_t> frames{0};
      std::atomic<bool> stop{false}, failed{false};
      std::thread client([&] {
        for (size_t next = 0; !stop.load(std::memory_order_relaxed); next = (next + 1) % buffers.size()) {
          Buffer& b = *buffers[next];
          if (b.req.Wait(30000) != STATUS_SUCCESS || b.head.DataUsed != kPalFrame) {
            failed = true;
            return;
          }
          frames.fetch_add(1, std::memory_order_relaxed);
          submit(b);
        }
      });
      measure_frames(state, drvtesting::paced_field_stream(
                                board, [&] { return frames.load(std::memory_order_relaxed) * kPalFrame; }));
      if (failed) state.SkipWithError("a frame did not arrive");
      stop = true;
      board.set_field_clock_paced(false);  // the client's wait ends with the next frame
      client.join();
      ks::user::SetPinState(pin, KSSTATE_STOP);
      for (auto& b : buffers) b->req.Wait(30000);
      ks::user::CloseHandle(pin);
    }
    if (filter) ks::user::CloseHandle(filter);
    rig.stop(board, [&] { board.shut(); });
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_Cx88VideoCapture)->Apply(frame_pairs);

// The same frames through the KS proxy of the capture filter: its capture pin, set to 720x576
// YUY2 through its stream configuration, into a counting sink (a null renderer) in a graph.
void BM_Cx88VideoCaptureProxy(benchmark::State& state) {
  char tmpl[] = "/tmp/vantra-cx88bench-XXXXXX";
  const std::string home = mkdtemp(tmpl);
  setenv("VANTRA_HOME", home.c_str(), 1);
  {
    drvtesting::BoardRig rig;
    hw::Cx88Board board(hw::Cx88Board::Kind::Dvbt, rig.rf, /*paced=*/false);
    ComPtr<IBaseFilter> capture, sinkFilter;
    dshow::test::CaptureSink* sink = nullptr;
    std::string failed;
    if (!start_pal_board(rig, board, state.range(0) != 0)) failed = "the device did not start";
    const auto found = ks::active_interfaces(guid("6994AD05-93EF-11D0-A3CC-00A0C9223196"));
    if (failed.empty() && (found.empty() || ks::proxy::CreateProxy(ks::CLSID_KsProxy, found[0].symbolicLink,
                                                                    capture.put()) != S_OK))
      failed = "no capture proxy";
    if (failed.empty()) {
      dshow::CreateInstance(CLSID_FilterGraph, nullptr, IID_IGraphBuilder, rig.graph.put_void());
      sinkFilter = dshow::test::CaptureSink::Create(&sink);
      sink->KeepBytes(false);
      rig.graph->AddFilter(capture.get(), u"capture");
      rig.graph->AddFilter(sinkFilter.get(), u"sink");
      // The capture pin (the third) in 720x576 YUY2 at 25 frames a second.
      ComPtr<IEnumPins> pins;
      capture->EnumPins(pins.put());
      ComPtr<IPin> out;
      for (int i = 0; i < 3 && pins->Next(1, out.put(), nullptr) == S_OK; ++i) {
      }
      ComPtr<IAMStreamConfig> config;
      if (out) out->QueryInterface(iid_of<IAMStreamConfig>, config.put_void());
      const auto format = cx88::VideoFormatBytes(guid("32595559-0000-0010-8000-00AA00389B71"), 720, -576, 16,
                                                 0x32595559, 400000);
      CMediaType mt;
      ks::proxy::MediaTypeOfFormat(format.data(), format.size(), &mt);
      if (!config || config->SetFormat(&mt) != S_OK ||
          rig.graph->ConnectDirect(out.get(), drvtesting::pin_of(sinkFilter.get(), PINDIR_INPUT), nullptr) != S_OK ||
          FAILED(rig.run()))
        failed = "the capture graph did not run";
    }
    if (!failed.empty())
      state.SkipWithError(failed.c_str());
    else
      measure_frames(state, drvtesting::paced_field_stream(board, [sink] { return sink->ByteCount(); }));
    board.set_field_clock_paced(false);
    capture.reset();
    sinkFilter.reset();
    rig.stop(board, [&] { board.shut(); });
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_Cx88VideoCaptureProxy)->Apply(frame_pairs);

// The tone detector's cost per poll of the audio thread (one identification poll: fetch and
// three levels), as a share of the 125 ms polling period.
struct ToneRing : cx88::RegisterSpace {
  std::map<uint32_t, uint32_t> words;
  uint32_t read32(uint32_t off) override {
    auto it = words.find(off);
    return it == words.end() ? 0 : it->second;
  }
  void write32(uint32_t off, uint32_t v) override { words[off] = v; }
  void stall_us(uint32_t) override {}
  int64_t now_100ns() override { return 0; }
};

void BM_ToneDetectorPoll(benchmark::State& state) {
  ToneRing ring;
  for (uint32_t b = 0; b < 3; ++b)
    for (uint32_t w = 0; w < 512; ++w)
      ring.words[cx88::ToneDetector::kRing[b] + w * 4] = uint16_t(int16_t(2000 * std::sin(0.7 * (b * 512 + w))));
  ring.words[cx88::ToneDetector::kWritePointer] = cx88::ToneDetector::kRing[1] + 400;
  cx88::ToneDetector d(&ring);
  for (auto _ : state) benchmark::DoNotOptimize(d.DetectA2Tones(5));
  state.counters["percent_of_125ms"] =
      benchmark::Counter(double(state.iterations()) * 0.00125, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ToneDetectorPoll);

}  // namespace

BENCHMARK_MAIN();
