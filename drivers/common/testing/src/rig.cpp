#include "drvtesting/rig.h"

#include <fstream>
#include <iterator>

#include "bda/bda.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "graph/dshow_helper.h"
#include "ks/proxy.h"
#include "ks/user.h"
#include "win/clock.h"

namespace drvtesting {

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

std::vector<uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string BoardRig::start_device(hw::BoardModel& board, const std::string& service, DRIVER_INITIALIZE entry,
                                   const std::vector<ks::SeedValue>& seeds) {
  machine.plug(board, 0, 5);
  machine.assign_resources();
  ks::attach_machine(&machine);
  ks::describe_pci_device(machine, board.function(0), &dev);
  if (!ks::install_device(dev, service, seeds)) return "the install role failed";
  drv = std::make_unique<ks::DriverInstance>(service, entry);
  if (drv->add(dev) != STATUS_SUCCESS) return "AddDevice failed";
  if (drv->start(dev) != STATUS_SUCCESS) return "the device did not start";
  return "";
}

std::string BoardRig::build_graph(bool withSink, bool keepBytes) {
  dshow::RegisterSystemClasses();
  ks::proxy::RegisterKsDevices();
  if (dshow::CreateInstance(CLSID_FilterGraph, nullptr, IID_IGraphBuilder, graph.put_void()) != S_OK)
    return "no graph";
  graph::CDShowHelper h(graph.get());
  if (h.AddKsFilter(KSCATEGORY_BDA_NETWORK_TUNER, "BDA Tuner", tuner.put(), 0, 0) != 1) return "no BDA tuner";
  if (h.AddKsFilter(KSCATEGORY_BDA_RECEIVER_COMPONENT, "Transport Stream Capture", capture.put(), 0, 0) != 1)
    return "no TS capture filter";
  if (FAILED(bda::CreateNetworkProvider(bda::CLSID_DVBTNetworkProvider, provider.put())) ||
      graph->AddFilter(provider.get(), u"Network Provider") != S_OK)
    return "no network provider";
  ComPtr<IPin> pOut = ComPtr<IPin>::attach(pin_of(provider.get(), PINDIR_OUTPUT));
  ComPtr<IPin> tIn = ComPtr<IPin>::attach(pin_of(tuner.get(), PINDIR_INPUT));
  if (graph->ConnectDirect(pOut.get(), tIn.get(), nullptr) != S_OK) return "provider and tuner not joined";
  ComPtr<IPin> tOut = ComPtr<IPin>::attach(pin_of(tuner.get(), PINDIR_OUTPUT));
  ComPtr<IPin> cIn = ComPtr<IPin>::attach(pin_of(capture.get(), PINDIR_INPUT));
  if (graph->ConnectDirect(tOut.get(), cIn.get(), nullptr) != S_OK) return "tuner and capture not joined";
  if (!withSink) return "";
  sinkFilter = dshow::test::CaptureSink::Create(&sink);
  sink->KeepBytes(keepBytes);
  if (graph->AddFilter(sinkFilter.get(), u"sink") != S_OK) return "no sink";
  ComPtr<IPin> cOut = ComPtr<IPin>::attach(pin_of(capture.get(), PINDIR_OUTPUT));
  ComPtr<IPin> sIn = ComPtr<IPin>::attach(pin_of(sinkFilter.get(), PINDIR_INPUT));
  if (graph->ConnectDirect(cOut.get(), sIn.get(), nullptr) != S_OK) return "capture and sink not joined";
  return "";
}

std::string TunerChain::build(IGraphBuilder* graph, const std::string& tunerName, const std::string& captureName,
                              bool keepBytes, const std::string& tag) {
  graph::CDShowHelper h(graph);
  if (h.AddKsFilter(KSCATEGORY_BDA_NETWORK_TUNER, tunerName.c_str(), tuner.put(), 1, 0) != 1) return "no " + tunerName;
  if (h.AddKsFilter(KSCATEGORY_BDA_RECEIVER_COMPONENT, captureName.c_str(), capture.put(), 1, 0) != 1)
    return "no " + captureName;
  const std::u16string t(tag.begin(), tag.end());
  if (FAILED(bda::CreateNetworkProvider(bda::CLSID_DVBTNetworkProvider, provider.put())) ||
      graph->AddFilter(provider.get(), (u"Network Provider " + t).c_str()) != S_OK)
    return "no network provider";
  sinkFilter = dshow::test::CaptureSink::Create(&sink);
  sink->KeepBytes(keepBytes);
  if (graph->AddFilter(sinkFilter.get(), (u"sink " + t).c_str()) != S_OK) return "no sink";
  auto join = [&](IBaseFilter* a, IBaseFilter* b) {
    ComPtr<IPin> out = ComPtr<IPin>::attach(pin_of(a, PINDIR_OUTPUT));
    ComPtr<IPin> in = ComPtr<IPin>::attach(pin_of(b, PINDIR_INPUT));
    return graph->ConnectDirect(out.get(), in.get(), nullptr) == S_OK;
  };
  if (!join(provider.get(), tuner.get()) || !join(tuner.get(), capture.get()) || !join(capture.get(), sinkFilter.get()))
    return "chain " + tag + " not joined";
  return "";
}

HANDLE TunerChain::tuner_handle() {
  ComPtr<IKsObject> o;
  tuner->QueryInterface(iid_of<IKsObject>, o.put_void());
  return o->KsGetObjectHandle();
}

HRESULT BoardRig::run() {
  ComPtr<IMediaControl> mc;
  graph->QueryInterface(IID_IMediaControl, mc.put_void());
  return mc->Run();
}

std::string BoardRig::stop(hw::BoardModel& board, const std::function<void()>& shut) {
  std::string left;
  if (graph) {
    ComPtr<IMediaControl> mc;
    graph->QueryInterface(IID_IMediaControl, mc.put_void());
    mc->Stop();
  }
  provider.reset();
  tuner.reset();
  capture.reset();
  sinkFilter.reset();
  graph.reset();
  if (drv) {
    if (dev.pdo && drv->remove(dev) != STATUS_SUCCESS) left += "removal failed; ";
    if (!drv->unload()) left += "the driver left something at unload; ";
  }
  if (shut) shut();
  ks::attach_machine(nullptr);
  machine.unplug(board);
  if (!machine.memory().faults().empty()) left += "DMA faults; ";
  if (machine.memory().live_blocks() != 0) left += "memory blocks left; ";
  if (machine.memory().live_mappings() != 0) left += "mappings left; ";
  return left;
}

HANDLE BoardRig::tuner_handle() {
  ComPtr<IKsObject> o;
  tuner->QueryInterface(iid_of<IKsObject>, o.put_void());
  return o->KsGetObjectHandle();
}

namespace {

HRESULT node_set_on(HANDLE h, const GUID& set, ULONG id, ULONG node, ULONG value) {
  KSP_NODE p{{set, id, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY}, node, 0};
  ULONG got = 0;
  return KsSynchronousDeviceControl(h, IOCTL_KS_PROPERTY, &p, sizeof p, &value, 4, &got);
}

HRESULT method_on(HANDLE h, ULONG id) {
  KSMETHOD m{KSMETHODSETID_BdaChangeSync, id, KSMETHOD_TYPE_SEND};
  ULONG got = 0;
  return KsSynchronousDeviceControl(h, IOCTL_KS_METHOD, &m, sizeof m, nullptr, 0, &got);
}

}  // namespace

HRESULT bda_tune(HANDLE h, ULONG khz, ULONG mhz, LONG modulation) {
  HRESULT hr = method_on(h, KSMETHOD_BDA_START_CHANGES);
  if (hr == S_OK) hr = node_set_on(h, KSPROPSETID_BdaFrequencyFilter, 5, 0, 1000);
  if (hr == S_OK) hr = node_set_on(h, KSPROPSETID_BdaFrequencyFilter, 0, 0, khz);
  if (hr == S_OK) hr = node_set_on(h, KSPROPSETID_BdaFrequencyFilter, 4, 0, mhz);
  if (hr == S_OK) hr = node_set_on(h, KSPROPSETID_BdaDigitalDemodulator, 0, 1, ULONG(modulation));
  if (hr == S_OK) hr = method_on(h, KSMETHOD_BDA_CHECK_CHANGES);
  if (hr == S_OK) hr = method_on(h, KSMETHOD_BDA_COMMIT_CHANGES);
  return hr;
}

HRESULT BoardRig::node_set(const GUID& set, ULONG id, ULONG node, ULONG value) {
  return node_set_on(tuner_handle(), set, id, node, value);
}

LONG BoardRig::node_get(const GUID& set, ULONG id, ULONG node) {
  KSP_NODE p{{set, id, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY}, node, 0};
  LONG v = -7;
  ULONG got = 0;
  KsSynchronousDeviceControl(tuner_handle(), IOCTL_KS_PROPERTY, &p, sizeof p, &v, 4, &got);
  return v;
}

HRESULT BoardRig::method(ULONG id) { return method_on(tuner_handle(), id); }

HRESULT BoardRig::tune(ULONG khz, ULONG mhz, LONG modulation) { return bda_tune(tuner_handle(), khz, mhz, modulation); }

bool BoardRig::wait_bytes(uint64_t n, int seconds) {
  const int64_t until = win::clock().now() + int64_t(seconds) * UNITS;
  while (sink->ByteCount() < n && win::clock().now() < until) win::clock().sleep_ms(5);
  return sink->ByteCount() >= n;
}

}  // namespace drvtesting
