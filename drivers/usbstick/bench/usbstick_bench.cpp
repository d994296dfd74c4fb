// Throughput of the stick's transport-stream path: the 8-VSB carrier of the broadcast source
// (pacing off) through the bulk endpoint, URB completions, the transport-stream engine, the
// capture pin, the KS proxy's output pin and a counting sink, against read() plus memcpy of the
// same capture in 58,656-byte blocks in the same run (ratio printed).
#include <stdlib.h>

#include <filesystem>

#include "drvtesting/bench.h"
#include "drvtesting/rig.h"
#include "dshow/setup.h"
#include "hw/broadcast.h"
#include "hw/usbstick.h"
#include "ks/hal.h"
#include "ks/proxy.h"
#include "registry/registry.h"
#include "usbstick/bda_driver.h"

namespace {

constexpr size_t kChunk = 58656;
constexpr uint64_t kPerIteration = 64 * kChunk;
double g_reference = 0;

std::filesystem::path capture() { return hw::broadcast_folder() / "dvb-h264-mp2.ts"; }

void BM_ReadMemcpy(benchmark::State& state) {
  g_reference = drvtesting::read_memcpy_reference(state, capture(), kChunk, kPerIteration);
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
  drvtesting::measure_sink(state, p.chain.sink, kPerIteration, g_reference);
}
BENCHMARK(BM_StickTs)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
