// Throughput of the CX2388x capture path: the demodulator model (pacing off) through the
// chip's TS port, the RISC ring writing scatter/gather pages, the interrupt, DPC and stream
// pointers, the KS proxy's output pin and a counting sink, against read() plus memcpy of the
// same capture in same-size buffers in the same run (ratio printed); and the real-time factor
// against the 31.67 Mbit/s of a DVB-T multiplex.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "dshow/filters.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "dshow/testfilters.h"
#include "hw/broadcast.h"
#include "hw/cx2388x.h"
#include "ks/hal.h"
#include "ks/proxy.h"
#include "ks/user.h"
#include "osk88avs/osk88avs.h"

namespace {

constexpr size_t kChunk = osk88avs::kLinesPerBlock * 752;  // one capture buffer
constexpr uint64_t kPerIteration = 64 * kChunk;
double g_reference = 0;

std::filesystem::path capture() { return hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts"; }

void BM_ReadMemcpy(benchmark::State& state) {
  std::vector<uint8_t> buf(kChunk), out(kChunk);
  const int fd = open(capture().c_str(), O_RDONLY);
  if (fd < 0) {
    state.SkipWithError("capture missing");
    return;
  }
  uint64_t total = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uint64_t done = 0;
    while (done < kPerIteration) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) {
        lseek(fd, 0, SEEK_SET);
        continue;
      }
      std::memcpy(out.data(), buf.data(), size_t(n));
      benchmark::DoNotOptimize(out.data());
      done += uint64_t(n);
    }
    total += done;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  close(fd);
  g_reference = double(total) / secs;
  state.SetBytesProcessed(int64_t(total));
}
BENCHMARK(BM_ReadMemcpy)->UseRealTime();

IPin* pin_of(IBaseFilter* f, PIN_DIRECTION dir) {
  ComPtr<IEnumPins> e;
  f->EnumPins(e.put());
  IPin* p = nullptr;
  while (e->Next(1, &p, nullptr) == S_OK) {
    PIN_DIRECTION d;
    p->QueryDirection(&d);
    if (d == dir) return p;
    p->Release();
  }
  return nullptr;
}

struct Pipeline {
  std::string home;
  hw::Machine machine;
  hw::RfScenario rf;
  std::unique_ptr<hw::Cx88Board> board;
  ks::PhysicalDevice dev;
  std::unique_ptr<ks::DriverInstance> drv;
  ComPtr<IGraphBuilder> graph;
  ComPtr<IBaseFilter> tuner, cap, sinkFilter;
  dshow::test::CaptureSink* sink = nullptr;

  bool start() {
    char tmpl[] = "/tmp/vantra-cx88bench-XXXXXX";
    home = mkdtemp(tmpl);
    setenv("VANTRA_HOME", home.c_str(), 1);
    hw::load_scenario(rf, hw::default_scenario_path(), 1767225600);
    board = std::make_unique<hw::Cx88Board>(hw::Cx88Board::Kind::Dvbt, rf, /*paced=*/false);
    machine.plug(*board, 0, 5);
    machine.assign_resources();
    machine.set_access_cost(0, 0);
    ks::attach_machine(&machine);
    ks::describe_pci_device(machine, board->function(0), &dev);
    if (!ks::install_device(dev, "osk88avs", {ks::seed_dword("BdaTunerType", 267)})) return false;
    drv = std::make_unique<ks::DriverInstance>("osk88avs", osk88avs::DriverEntry);
    if (drv->add(dev) != STATUS_SUCCESS || drv->start(dev) != STATUS_SUCCESS) return false;
    dshow::RegisterSystemClasses();
    for (const auto& ai : ks::active_interfaces(osk88avs::KSCATEGORY_BDA_NETWORK_TUNER_ID))
      ks::proxy::CreateProxy(ks::CLSID_KsProxy, ai.symbolicLink, tuner.put());
    for (const auto& ai : ks::active_interfaces(osk88avs::KSCATEGORY_BDA_RECEIVER_COMPONENT_ID))
      ks::proxy::CreateProxy(ks::CLSID_KsProxy, ai.symbolicLink, cap.put());
    if (!tuner || !cap) return false;
    dshow::CreateInstance(CLSID_FilterGraph, nullptr, IID_IGraphBuilder, graph.put_void());
    sinkFilter = dshow::test::CaptureSink::Create(&sink);
    sink->KeepBytes(false);
    graph->AddFilter(tuner.get(), u"tuner");
    graph->AddFilter(cap.get(), u"capture");
    graph->AddFilter(sinkFilter.get(), u"sink");
    ComPtr<IPin> a = ComPtr<IPin>::attach(pin_of(tuner.get(), PINDIR_OUTPUT));
    ComPtr<IPin> b = ComPtr<IPin>::attach(pin_of(cap.get(), PINDIR_INPUT));
    ComPtr<IPin> c = ComPtr<IPin>::attach(pin_of(cap.get(), PINDIR_OUTPUT));
    ComPtr<IPin> d = ComPtr<IPin>::attach(pin_of(sinkFilter.get(), PINDIR_INPUT));
    if (graph->ConnectDirect(a.get(), b.get(), nullptr) != S_OK || graph->ConnectDirect(c.get(), d.get(), nullptr) != S_OK)
      return false;
    ComPtr<IMediaControl> mc;
    graph->QueryInterface(IID_IMediaControl, mc.put_void());
    if (FAILED(mc->Run())) return false;
    ComPtr<IKsObject> o;
    tuner->QueryInterface(iid_of<IKsObject>, o.put_void());
    HANDLE h = o->KsGetObjectHandle();
    ULONG got = 0;
    KSMETHOD start{KSMETHODSETID_BdaChangeSync, KSMETHOD_BDA_START_CHANGES, KSMETHOD_TYPE_SEND};
    KsSynchronousDeviceControl(h, IOCTL_KS_METHOD, &start, sizeof start, nullptr, 0, &got);
    auto set = [&](const GUID& s, ULONG id, ULONG node, ULONG v) {
      KSP_NODE p{{s, id, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY}, node, 0};
      KsSynchronousDeviceControl(h, IOCTL_KS_PROPERTY, &p, sizeof p, &v, 4, &got);
    };
    set(KSPROPSETID_BdaFrequencyFilter, 5, 0, 1000);
    set(KSPROPSETID_BdaFrequencyFilter, 0, 0, 191625);
    set(KSPROPSETID_BdaFrequencyFilter, 4, 0, 7);
    set(KSPROPSETID_BdaDigitalDemodulator, 0, 1, 3);
    KSMETHOD commit{KSMETHODSETID_BdaChangeSync, KSMETHOD_BDA_COMMIT_CHANGES, KSMETHOD_TYPE_SEND};
    KsSynchronousDeviceControl(h, IOCTL_KS_METHOD, &commit, sizeof commit, nullptr, 0, &got);
    return true;
  }
  ~Pipeline() {
    if (graph) {
      ComPtr<IMediaControl> mc;
      graph->QueryInterface(IID_IMediaControl, mc.put_void());
      mc->Stop();
    }
    tuner.reset();
    cap.reset();
    sinkFilter.reset();
    graph.reset();
    if (drv) {
      drv->remove(dev);
      drv->unload();
    }
    if (board) board->shut();
    ks::attach_machine(nullptr);
    if (board) machine.unplug(*board);
    if (!home.empty()) std::filesystem::remove_all(home);
  }
};

void BM_Cx88Capture(benchmark::State& state) {
  Pipeline p;
  if (!p.start()) {
    state.SkipWithError("the pipeline did not start");
    return;
  }
  uint64_t total = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const uint64_t target = p.sink->ByteCount() + kPerIteration;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (p.sink->ByteCount() < target && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    total += kPerIteration;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double rate = double(total) / secs;
  state.SetBytesProcessed(int64_t(total));
  if (g_reference > 0) state.counters["ratio_vs_read_memcpy"] = rate / g_reference;
  state.counters["realtime_factor_31_67Mbit"] = rate * 8 / 31.67e6;
}
BENCHMARK(BM_Cx88Capture)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
