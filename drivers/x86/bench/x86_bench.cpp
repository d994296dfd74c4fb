// Throughput of the transport-stream paths, each against read() plus memcpy of the same
// capture in same-size buffers, the two measured in turns in the same run (median ratio of
// the pairs printed): oskatcap's (the broadcast source playing the capture, pacing off,
// through the Bt878 card's serial input, its ring of four RISC programs, the interrupt and
// DPC, the packetizer, the stream class, the KS proxy's output pin and a counting sink) and
// pellwick's (the broadcast source into the FX2 stick's input, its data pipe, the channel's
// transfers and aligner, the stream class, the KS proxy and the sink). While the reference
// runs the carrier is off the air, so the source delivers nothing and the path goes idle.
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "dshow/filters.h"
#include "dshow/setup.h"
#include "drvtesting/bench.h"
#include "drvtesting/paired_bench.h"
#include "drvtesting/rig.h"
#include "graph/dshow_helper.h"
#include "hw/bt878.h"
#include "hw/broadcast.h"
#include "hw/fx2.h"
#include "ks/hal.h"
#include "ks/proxy.h"
#include "registry/registry.h"
#include "tcapbt/adapter.h"
#include "tsusb/device.h"

namespace {

constexpr size_t kChunk = tcapbt::kOutputFrame;
constexpr uint64_t kSlice = 8192 * kChunk;  // about 270 MB, a few tens of milliseconds each way
constexpr int kPairs = 21;
constexpr uint64_t kCarrierHz = 177500000;  // the capture's carrier, taken off the air while the reference runs

std::filesystem::path capture_path() { return hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts"; }

void BM_ReadMemcpy(benchmark::State& state) {
  drvtesting::read_memcpy_reference(state, capture_path(), kChunk, 64 * kChunk);
}
BENCHMARK(BM_ReadMemcpy)->UseRealTime();

// A fresh home for the run and the capture's carrier on the air; "" when ready.
std::string prepare(std::string* home, hw::RfScenario& rf) {
  char tmpl[] = "/tmp/vantra-x86bench-XXXXXX";
  *home = mkdtemp(tmpl);
  setenv("VANTRA_HOME", home->c_str(), 1);
  try {
    hw::load_scenario_text(
        rf, "[carrier]\nfrequency = " + std::to_string(kCarrierHz) + " Hz\nkind = dvb-t\nbandwidth = 7 MHz\ncapture = dvb-mpeg2-sd-mp2.ts\n",
        "plan", 1767225600);
  } catch (const hw::ScenarioError& e) {
    return e.what();
  }
  return "";
}

// The broadcast source playing the carrier into `port` as fast as it takes it, while the
// carrier is on the air.
void play_carrier(hw::TsStreamer& streamer, hw::RfScenario& rf, hw::TsPort& port) {
  const hw::Carrier* c = rf.at(kCarrierHz);
  streamer.play(c->feed, port, [&rf, c] { return rf.on_air(c); }, /*paced=*/false);
}

// The filter of `category` under the friendly name the installation gives it, joined to a
// counting sink through the KS proxy, and the graph run; "" when running.
std::string capture_graph(drvtesting::BoardRig& r, const GUID& category, const char* name) {
  for (const auto& i : ks::active_interfaces(category)) {
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(i.symbolicLink, KEY_ALL_ACCESS, &key))) return "no key";
    ZwSetValueKey(key, "FriendlyName", 0, REG_SZ, name, ULONG(std::strlen(name) + 1));
    ZwClose(key);
  }
  dshow::RegisterSystemClasses();
  ks::proxy::RegisterKsDevices();
  if (dshow::CreateInstance(CLSID_FilterGraph, nullptr, IID_IGraphBuilder, r.graph.put_void()) != S_OK)
    return "no graph";
  graph::CDShowHelper h(r.graph.get());
  if (h.AddKsFilter(category, name, r.capture.put(), 0, 0) != 1) return "no TS capture filter";
  r.sinkFilter = dshow::test::CaptureSink::Create(&r.sink);
  r.sink->KeepBytes(false);  // a null renderer: it counts, keeping nothing
  if (r.graph->AddFilter(r.sinkFilter.get(), u"sink") != S_OK) return "no sink";
  ComPtr<IPin> out = ComPtr<IPin>::attach(drvtesting::pin_of(r.capture.get(), PINDIR_OUTPUT));
  ComPtr<IPin> in = ComPtr<IPin>::attach(drvtesting::pin_of(r.sinkFilter.get(), PINDIR_INPUT));
  if (r.graph->ConnectDirect(out.get(), in.get(), nullptr) != S_OK) return "capture and sink not joined";
  return FAILED(r.run()) ? "the graph did not run" : "";
}

// Starts a pipeline and measures its sink in pairs against read() plus memcpy in `chunk`-byte
// buffers.
template <class P>
void measure(benchmark::State& state, size_t chunk, uint64_t slice) {
  P p;
  const std::string failed = p.start();
  if (!failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  drvtesting::ReadMemcpy reference(capture_path(), chunk);
  drvtesting::measure_paired(state, reference, drvtesting::carrier_stream(p.rf, kCarrierHz, {p.sink}), slice);
}

struct Pipeline : drvtesting::BoardRig {
  std::string home;
  hw::Bt878Card card{0x5654, 0x0878};
  hw::TsStreamer streamer;

  std::string start() {
    if (auto failed = prepare(&home, rf); !failed.empty()) return failed;
    machine.set_access_cost(0, 0);
    machine.plug(card, 0, 5);
    machine.assign_resources();
    ks::attach_machine(&machine);
    ks::describe_pci_device(machine, card.function(1), &dev);
    dev.uiNumber = 1;
    if (!ks::install_device(dev, "oskatcap", {})) return "the install role failed";
    drv = std::make_unique<ks::DriverInstance>("oskatcap", tcapbt::DriverEntry);
    if (drv->add(dev) != STATUS_SUCCESS || drv->start(dev) != STATUS_SUCCESS) return "the device did not start";
    if (auto failed = capture_graph(*this, tcapbt::KSCATEGORY_BDA_RECEIVER_COMPONENT,
                                    "VantraHDTV, Transport Stream Capture");
        !failed.empty())
      return failed;
    play_carrier(streamer, rf, card.ts_port(0));
    return "";
  }
  ~Pipeline() {
    card.shut();
    streamer.stop();
    stop(card, [this] { card.shut(); });
    if (!home.empty()) std::filesystem::remove_all(home);
  }
};

void BM_OskatcapTs(benchmark::State& state) { measure<Pipeline>(state, kChunk, kSlice); }
BENCHMARK(BM_OskatcapTs)->UseManualTime()->Iterations(kPairs)->Unit(benchmark::kMillisecond);

constexpr size_t kUsbChunk = 0x10000;  // pellwick's transfer and buffer size
constexpr uint64_t kUsbSlice = 4096 * kUsbChunk;

void BM_ReadMemcpyUsb(benchmark::State& state) {
  drvtesting::read_memcpy_reference(state, capture_path(), kUsbChunk, 32 * kUsbChunk);
}
BENCHMARK(BM_ReadMemcpyUsb)->UseRealTime();

struct UsbPipeline : drvtesting::BoardRig {
  std::string home;
  hw::Fx2Stick stick;
  ks::PhysicalDevice cold;
  hw::TsStreamer streamer;

  std::string start() {
    if (auto failed = prepare(&home, rf); !failed.empty()) return failed;
    drv = std::make_unique<ks::DriverInstance>("pellwick", tsusb::TsUsbEntry);
    // Cold, the stick takes its firmware and comes back as the device that streams.
    auto coldModel = stick.device();
    ks::describe_usb_device(*coldModel, &cold, 2);
    cold.instance = "5&500&0&2";
    if (!ks::install_device(cold, "pellwick", {}) || drv->add(cold) != STATUS_SUCCESS) return "no cold device";
    drv->start(cold);
    if (stick.reenumerations() != 1) return "the stick did not come back";
    if (cold.pdo) drv->remove(cold);
    ks::describe_usb_device(*stick.device(), &dev, 2);
    dev.instance = "5&500&0&3";
    if (!ks::install_device(dev, "pellwick", {})) return "the install role failed";
    if (drv->add(dev) != STATUS_SUCCESS || drv->start(dev) != STATUS_SUCCESS) return "the device did not start";
    if (auto failed = capture_graph(*this, tsusb::KSCATEGORY_BDA_RECEIVER_COMPONENT, "Pellwick, WDM TsCapture");
        !failed.empty())
      return failed;
    play_carrier(streamer, rf, stick.ts_port());
    return "";
  }
  ~UsbPipeline() {
    stick.release_ts(true);
    streamer.stop();
    if (graph) {
      ComPtr<IMediaControl> mc;
      graph->QueryInterface(IID_IMediaControl, mc.put_void());
      mc->Stop();
    }
    capture.reset();
    sinkFilter.reset();
    graph.reset();
    if (drv) {
      if (dev.pdo) drv->remove(dev);
      drv->unload();
    }
    if (!home.empty()) std::filesystem::remove_all(home);
  }
};

void BM_PellwickTs(benchmark::State& state) { measure<UsbPipeline>(state, kUsbChunk, kUsbSlice); }
BENCHMARK(BM_PellwickTs)->UseManualTime()->Iterations(kPairs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
