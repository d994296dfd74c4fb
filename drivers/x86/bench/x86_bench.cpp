// Throughput of oskatcap's transport-stream path: the broadcast capture (pacing off) through
// the Bt878 card's serial input, its ring of four RISC programs, the interrupt and DPC, the
// packetizer, the stream class, the KS proxy's output pin and a counting sink, against read()
// plus memcpy of the same capture in 33,016-byte buffers in the same run (ratio printed).
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "dshow/filters.h"
#include "dshow/setup.h"
#include "drvtesting/bench.h"
#include "drvtesting/rig.h"
#include "graph/dshow_helper.h"
#include "hw/bt878.h"
#include "hw/broadcast.h"
#include "ks/hal.h"
#include "ks/proxy.h"
#include "registry/registry.h"
#include "tcapbt/adapter.h"

namespace {

constexpr size_t kChunk = tcapbt::kOutputFrame;
constexpr uint64_t kPerIteration = 64 * kChunk;
double g_reference = 0;

std::filesystem::path capture_path() { return hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts"; }

void BM_ReadMemcpy(benchmark::State& state) {
  g_reference = drvtesting::read_memcpy_reference(state, capture_path(), kChunk, kPerIteration);
}
BENCHMARK(BM_ReadMemcpy)->UseRealTime();

struct Pipeline : drvtesting::BoardRig {
  std::string home;
  hw::Bt878Card card{0x5654, 0x0878};
  std::vector<uint8_t> bytes;
  std::atomic<bool> done{false};
  std::thread feeder;

  std::string start() {
    char tmpl[] = "/tmp/vantra-x86bench-XXXXXX";
    home = mkdtemp(tmpl);
    setenv("VANTRA_HOME", home.c_str(), 1);
    bytes = drvtesting::file_bytes(capture_path());
    bytes.resize(bytes.size() / 188 * 188);
    if (bytes.empty()) return "capture missing";
    machine.set_access_cost(0, 0);
    machine.plug(card, 0, 5);
    machine.assign_resources();
    ks::attach_machine(&machine);
    ks::describe_pci_device(machine, card.function(1), &dev);
    dev.uiNumber = 1;
    if (!ks::install_device(dev, "oskatcap", {})) return "the install role failed";
    drv = std::make_unique<ks::DriverInstance>("oskatcap", tcapbt::DriverEntry);
    if (drv->add(dev) != STATUS_SUCCESS || drv->start(dev) != STATUS_SUCCESS) return "the device did not start";
    // The friendly name the installation gives the filter.
    for (const auto& i : ks::active_interfaces(tcapbt::KSCATEGORY_BDA_RECEIVER_COMPONENT)) {
      HANDLE key = nullptr;
      if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(i.symbolicLink, KEY_ALL_ACCESS, &key))) return "no key";
      const char name[] = "VantraHDTV, Transport Stream Capture";
      ZwSetValueKey(key, "FriendlyName", 0, REG_SZ, name, sizeof name);
      ZwClose(key);
    }
    dshow::RegisterSystemClasses();
    ks::proxy::RegisterKsDevices();
    if (dshow::CreateInstance(CLSID_FilterGraph, nullptr, IID_IGraphBuilder, graph.put_void()) != S_OK)
      return "no graph";
    graph::CDShowHelper h(graph.get());
    if (h.AddKsFilter(tcapbt::KSCATEGORY_BDA_RECEIVER_COMPONENT, "VantraHDTV, Transport Stream Capture",
                      capture.put(), 0, 0) != 1)
      return "no TS capture filter";
    sinkFilter = dshow::test::CaptureSink::Create(&sink);
    sink->KeepBytes(false);  // a null renderer: it counts, keeping nothing
    if (graph->AddFilter(sinkFilter.get(), u"sink") != S_OK) return "no sink";
    ComPtr<IPin> out = ComPtr<IPin>::attach(drvtesting::pin_of(capture.get(), PINDIR_OUTPUT));
    ComPtr<IPin> in = ComPtr<IPin>::attach(drvtesting::pin_of(sinkFilter.get(), PINDIR_INPUT));
    if (graph->ConnectDirect(out.get(), in.get(), nullptr) != S_OK) return "capture and sink not joined";
    if (FAILED(run())) return "the graph did not run";
    feeder = std::thread([this] {
      while (!done)
        for (size_t at = 0; at < bytes.size() && !done; at += 188 * 64)
          card.ts_port(0).deliver(bytes.data() + at, std::min<size_t>(64, (bytes.size() - at) / 188));
    });
    return "";
  }
  ~Pipeline() {
    done = true;
    card.shut();
    if (feeder.joinable()) feeder.join();
    stop(card, [this] { card.shut(); });
    if (!home.empty()) std::filesystem::remove_all(home);
  }
};

void BM_OskatcapTs(benchmark::State& state) {
  Pipeline p;
  const std::string failed = p.start();
  if (!failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  drvtesting::measure_sink(state, p.sink, kPerIteration, g_reference);
}
BENCHMARK(BM_OskatcapTs)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
