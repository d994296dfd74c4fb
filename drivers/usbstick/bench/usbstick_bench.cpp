// Throughput of the stick's transport-stream path: the 8-VSB carrier of the broadcast source
// (pacing off) through the bulk endpoint, URB completions, the transport-stream engine, the
// capture pin, the KS proxy's output pin and a counting sink, against read() plus memcpy of the
// same capture in 58,656-byte blocks, the two measured in turns in the same run (median ratio
// of the pairs printed); and UYVY frames a second through the video engine's isochronous
// assembly (packets parsed into a frame, the frame copied to the pin's buffer) against two
// memcpy()s of a frame, measured in turns the same way.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "drvtesting/bench.h"
#include "drvtesting/paired_bench.h"
#include "drvtesting/rig.h"
#include "dshow/setup.h"
#include "hw/broadcast.h"
#include "hw/usbstick.h"
#include "ks/hal.h"
#include "ks/proxy.h"
#include "registry/registry.h"
#include "usbstick/bda_driver.h"
#include "usbstick/video_engine.h"

namespace {

constexpr size_t kChunk = 58656;
constexpr uint64_t kSlice = 4096 * kChunk;  // about 240 MB, a few tens of milliseconds each way
constexpr int kPairs = 21;
constexpr uint64_t kCarrierHz = 473028615;  // the tuned carrier, taken off the air while the reference runs

std::filesystem::path capture() { return hw::broadcast_folder() / "dvb-h264-mp2.ts"; }

void BM_ReadMemcpy(benchmark::State& state) {
  drvtesting::read_memcpy_reference(state, capture(), kChunk, 64 * kChunk);
}
BENCHMARK(BM_ReadMemcpy)->UseRealTime();

struct Pipeline {
  std::string home;
  hw::RfScenario rf;
  std::unique_ptr<hw::UsbTvStick> stick;
  std::unique_ptr<ks::DriverInstance> drv;
  ks::PhysicalDevice dev;
  ComPtr<IGraphBuilder> graph;
  drvtesting::TunerChain chain;

  bool start() {
    char tmpl[] = "/tmp/vantra-usbstickbench-XXXXXX";
    home = mkdtemp(tmpl);
    setenv("VANTRA_HOME", home.c_str(), 1);
    hw::load_scenario_text(rf, "[carrier]\nfrequency = 473028615 Hz\nkind = 8vsb\ncapture = dvb-h264-mp2.ts\n",
                           "plan", 1767225600);
    hw::UsbTvStick::Options o;
    o.paced = false;
    stick = std::make_unique<hw::UsbTvStick>(rf, o);
    drv = std::make_unique<ks::DriverInstance>("RavoUDTV64", usbstick::DriverEntry);
    ks::describe_usb_device(*stick, &dev, 2);
    if (drv->add(dev) != STATUS_SUCCESS) return false;
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(dev.pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key))) return false;
    const ULONG one = 1;
    ZwSetValueKey(key, "DemoType", 0, REG_DWORD, &one, 4);
    ZwClose(key);
    if (drv->start(dev) != STATUS_SUCCESS) return false;
    dshow::RegisterSystemClasses();
    ks::proxy::RegisterKsDevices();
    if (dshow::CreateInstance(CLSID_FilterGraph, nullptr, IID_IGraphBuilder, graph.put_void()) != S_OK) return false;
    if (!chain.build(graph.get(), "Pellwick, BDA Tuner", "Pellwick, WDM TsCapture", false, "0").empty()) return false;
    if (FAILED(drvtesting::bda_tune(chain.tuner_handle(), 471250, 6, 23))) return false;
    ComPtr<IMediaControl> mc;
    graph->QueryInterface(IID_IMediaControl, mc.put_void());
    return SUCCEEDED(mc->Run());
  }
  ~Pipeline() {
    if (graph) {
      ComPtr<IMediaControl> mc;
      graph->QueryInterface(IID_IMediaControl, mc.put_void());
      mc->Stop();
    }
    chain = {};
    graph.reset();
    if (stick) stick->shut();
    if (drv && dev.pdo) drv->remove(dev);
    drv.reset();
    if (!home.empty()) std::filesystem::remove_all(home);
  }
};

void BM_StickTs(benchmark::State& state) {
  Pipeline p;
  if (!p.start()) {
    state.SkipWithError("the pipeline did not start");
    return;
  }
  drvtesting::ReadMemcpy reference(capture(), kChunk);
  drvtesting::measure_paired(state, reference, drvtesting::carrier_stream(p.rf, kCarrierHz, {p.chain.sink}), kSlice);
}
BENCHMARK(BM_StickTs)->UseManualTime()->Iterations(kPairs)->Unit(benchmark::kMillisecond);

// ---- isochronous frame assembly ----

constexpr ULONG kWidth = 720, kHeight = 480, kFrameBytes = kWidth * 2 * kHeight;
constexpr int kFramesPerIteration = 8;
constexpr uint64_t kFrameSlice = 512 * uint64_t(kFrameBytes);  // some tens of milliseconds each way

// Two memcpy()s of each frame, a source frame into a buffer and that into another, from as many
// source frames as the assembly reads packets of, so that neither runs from cache alone.
class TwoMemcpyFrames {
 public:
  // Copies whole frames until at least `bytes` are copied; returns the frame bytes copied.
  uint64_t copy(uint64_t bytes) {
    uint64_t done = 0;
    for (; done < bytes; done += kFrameBytes, next_ = (next_ + 1) % kFramesPerIteration) {
      std::memcpy(b_.data(), a_.data() + size_t(next_) * kFrameBytes, kFrameBytes);
      std::memcpy(c_.data(), b_.data(), kFrameBytes);
      benchmark::DoNotOptimize(c_.data());
    }
    return done;
  }

 private:
  std::vector<uint8_t> a_ = std::vector<uint8_t>(size_t(kFrameBytes) * kFramesPerIteration, 0x80),
                       b_ = std::vector<uint8_t>(kFrameBytes), c_ = std::vector<uint8_t>(kFrameBytes);
  int next_ = 0;
};

void BM_TwoMemcpyFrames(benchmark::State& state) {
  TwoMemcpyFrames frames;
  for (auto _ : state) frames.copy(uint64_t(kFrameBytes) * kFramesPerIteration);
  state.counters["frames/s"] =
      benchmark::Counter(double(state.iterations()) * kFramesPerIteration, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TwoMemcpyFrames)->UseRealTime()->Unit(benchmark::kMillisecond);

struct CopyingPin : usbstick::CVideoPins {
  std::vector<uint8_t> out = std::vector<uint8_t>(kFrameBytes);
  bool DeliverVideo(usbstick::CFrameRecord* f) override {
    std::memcpy(out.data(), f->frameBuffer, kFrameBytes);
    return true;
  }
  void DeliverVbi(usbstick::CVideoState*) override {}
};
struct NoHost : usbstick::CVideoHost {
  NTSTATUS RestartCapture() override { return STATUS_SUCCESS; }
};

// One frame of a 525-line full-width stream in the bridge's packets: field 2, then field 1,
// each its three VBI lines and 240 picture lines, 3,072-byte packets.
void build_frame(std::vector<uint8_t>* buffer, std::vector<USBD_ISO_PACKET_DESCRIPTOR>* packets) {
  for (int field = 2; field >= 1; --field) {
    std::vector<uint8_t> payload((3 + kHeight / 2) * kWidth * 2, uint8_t(0x80 + field));
    for (size_t at = 0, n = 0; at < payload.size(); ++n) {
      const size_t header = n == 0 ? 8 : 4, take = std::min<size_t>(3072 - header, payload.size() - at);
      USBD_ISO_PACKET_DESCRIPTOR d{};
      d.Offset = ULONG(buffer->size());
      d.Length = ULONG(header + take);
      packets->push_back(d);
      buffer->push_back(uint8_t((n == 0 ? 0x80 : 0) | (field == 1 ? 0x40 : 0)));
      buffer->insert(buffer->end(), header - 1, 0);
      buffer->insert(buffer->end(), payload.begin() + long(at), payload.begin() + long(at + take));
      at += take;
    }
  }
}

void BM_IsoFrameAssembly(benchmark::State& state) {
  usbstick::CVideoState video;
  usbstick::SetVideoGeometry(&video, kWidth, kHeight);
  video.frameBuffers = 8;
  video.runningVideo = 1;
  CopyingPin pin;
  NoHost host;
  usbstick::CVideoEngine engine(nullptr, &host);
  engine.BindVideoState(&video);
  engine.SetPins(&pin);
  if (!NT_SUCCESS(engine.Allocate()) || !NT_SUCCESS(engine.ResetForParsing())) {
    state.SkipWithError("no engine buffers");
    return;
  }
  std::vector<uint8_t> buffer;
  std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets;
  for (int i = 0; i < kFramesPerIteration; ++i) build_frame(&buffer, &packets);
  // The assembly runs on the measuring thread (it has no thread of its own), in whole passes
  // over the packets.
  drvtesting::HeldStream stream;
  stream.run = [&](uint64_t bytes) {
    const uint64_t first = engine.FramesDelivered();
    while ((engine.FramesDelivered() - first) * kFrameBytes < bytes) {
      const uint64_t before = engine.FramesDelivered();
      engine.ParsePackets(buffer.data(), ULONG(buffer.size()), packets.data(), ULONG(packets.size()));
      engine.DeliverFinishedFrames();
      if (engine.FramesDelivered() == before) break;  // a pass that makes no frame ends the slice
    }
    return (engine.FramesDelivered() - first) * kFrameBytes;
  };
  TwoMemcpyFrames reference;
  const double fps = drvtesting::measure_paired(
                         state, [&](uint64_t bytes) { return reference.copy(bytes); }, stream, kFrameSlice,
                         {"ratio", "two_memcpy_frames_per_second", double(kFrameBytes)}) /
                     double(kFrameBytes);
  state.counters["frames/s"] = fps;
}
BENCHMARK(BM_IsoFrameAssembly)->UseManualTime()->Iterations(kPairs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
