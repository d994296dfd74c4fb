#include "oska_remote.h"

#include <cstring>
#include <memory>

#include "dshow/setup.h"
#include "graph/dshow_helper.h"
#include "graph/ks_informer.h"
#include "ks/avstream.h"
#include "ks/proxy.h"
#include "tuners/tuner_set.h"

namespace remokey {
namespace {

// Library-wide: the adapter list (read once, until a device change empties it) and the device
// path of the board found in it.
std::mutex g_board_lock;
std::unique_ptr<graph::AdapterArray> g_adapters;
std::string g_board_path;

// The tuner's I2C request the drivers answer with the infrared receiver's code word.
constexpr uint8_t kIrDevice = 0xFF;
constexpr uint32_t kIrRegister = 0xF0;

}  // namespace

void ForgetAdapters() {
  std::lock_guard g(g_board_lock);
  g_adapters.reset();
}

// The kernel-streaming proxies and system filters the board is reached through, registered as
// the engine registers them (idempotent).
COskaRemote::COskaRemote() {
  dshow::RegisterSystemClasses();
  ks::proxy::RegisterKsDevices();
}

COskaRemote::~COskaRemote() { Stop(); }

uint32_t COskaRemote::BoardValue(const std::string& devicePath, const char* name) {
  if (devicePath.empty()) return 0;
  DWORD v = 0;
  graph::CDShowHelper helper;
  return helper.GetDriverDataValue(devicePath.c_str(), name, &v) ? v : 0;
}

std::string COskaRemote::BoardPath() {
  std::lock_guard g(g_board_lock);
  return g_board_path;
}

int32_t COskaRemote::Exists(int32_t* out) {
  std::lock_guard g(g_board_lock);
  if (!g_adapters) {
    g_adapters = std::make_unique<graph::AdapterArray>();
    *g_adapters = graph::AdapterArray{};
    graph::CKsInformer().GetAdapterArray(3, g_adapters.get());
  }
  int32_t kind = 0;
  {
    std::lock_guard o(m_);
    kind = kind_;
  }
  uint32_t found = 0;
  graph::CKsInformer informer;
  const int32_t count = std::min<int32_t>(g_adapters->count, graph::kMaxAdapters);
  for (int32_t a = 0; a < count && !found; ++a) {
    const graph::FilterRecord* f = informer.FindFilter(&g_adapters->adapters[a], graph::kFilterTvTuner);
    if (!f) continue;
    const std::string path(f->devicePath, strnlen(f->devicePath, sizeof f->devicePath));
    found = BoardValue(path, kind == 6 ? "RMC" : "TunerIrEnabled");
    if (kind == 6) {
      std::lock_guard o(m_);
      rmc_ = int32_t(found);
    }
    if (found) g_board_path = path;
  }
  if (out) {
    std::lock_guard o(m_);
    *out = rmc_;
  }
  return found ? 1 : 0;
}

int32_t COskaRemote::SetInfo(int32_t code, int32_t* value) {
  if (code == 3) {
    {
      std::lock_guard o(m_);
      if (value) *value = rmc_;
    }
    ForgetAdapters();
    return 0;
  }
  if (code != 1 && code != 2) return 0;
  int32_t found = code == 2 ? 1 : 0;
  if (code == 1) {
    std::lock_guard o(m_);
    if (value) kind_ = *value;
    // A probe: the PCI BDA board's remote filter, else the USB stick's.
    if (IGraphBuilder* graph = Graph()) {
      CRemoteCaptureGraph probe(graph);
      found = probe.Build(1);
      probe.TearDown();
      if (!found) {
        found = probe.Build(2);
        probe.TearDown();
      }
    }
  }
  if (code == 1 && found) ForgetAdapters();
  if (!Exists(nullptr)) return 3;
  // Tells the tuner's driver that user mode takes the remote; the drivers need not serve it.
  ComPtr<IBaseFilter> filter;
  ComPtr<IKsPropertySet> set;
  if (SUCCEEDED(ks::proxy::CreateProxy(ks::CLSID_TVTunerProxy, BoardPath(), filter.put())) &&
      SUCCEEDED(filter->QueryInterface(iid_of<IKsPropertySet>, set.put_void()))) {
    uint8_t instance[24] = {};
    uint32_t data[12] = {};
    data[3] = 0xFFFF;
    set->Set(tuners::KSPROPSETID_OskaTunerCustom, 0xFAD1, instance, sizeof instance, data, sizeof data);
  }
  return found ? 0 : 3;
}

int32_t COskaRemote::Run() {
  const std::string path = BoardPath();
  std::lock_guard o(m_);
  lastSequence_ = 0;
  uint32_t value = 0;
  if (!path.empty()) {
    value = BoardValue(path, kind_ == 6 ? "RMC" : "TunerIrEnabled");
    if (kind_ == 6) rmc_ = int32_t(value);
  }
  if (kind_ == 6) {
    if (value == 0 || (window_ && window_->Running())) return 7;
    IGraphBuilder* graph = Graph();
    if (!graph) return 7;
    if (!window_) window_ = std::make_unique<RemoteWindowThread>();
    previous_ = 0;
    if (!window_->Start(graph, int32_t(value))) return 7;
    return 0;
  }
  if (value > 3) value = 0;
  tunerIr_ = value == 1;
  if (value == 0) return 7;
  if (tunerIr_ && !tuner_) {
    if (FAILED(ks::proxy::CreateProxy(ks::CLSID_TVTunerProxy, path, tuner_.put())) ||
        FAILED(tuner_->QueryInterface(iid_of<IKsPropertySet>, tunerSet_.put_void()))) {
      tunerSet_.reset();
      tuner_.reset();
      return 7;
    }
  }
  return 0;
}

IGraphBuilder* COskaRemote::Graph() {
  if (!graph_ && !graph::CDShowHelper::CreateFilterGraph(graph_.put())) graph_.reset();
  return graph_.get();
}

int32_t COskaRemote::Stop() {
  std::lock_guard o(m_);
  // The window closes on its own thread, which tears the capture graph down, and is joined.
  if (window_) window_->Stop();
  tunerSet_.reset();
  tuner_.reset();
  return 0;
}

int32_t COskaRemote::GetCode(uint32_t* out) {
  if (!out) return 0;
  *out = kNoCode;
  std::unique_lock o(m_);
  if (kind_ == 6) {
    if (!window_ || !window_->Running()) return 0;
    if (const uint32_t code = TakeLatestCode()) *out = BoardWordFromCode(code, &previous_);
    return 0;
  }
  if (tunerIr_) {
    if (!tunerSet_) return 0;
    // The driver's infrared request: device word 0xFF, register 0xF0, four bytes.
    uint8_t b[4] = {};
    if (tuners::CTunerPropertySet(tunerSet_.get()).AccessI2c(true, kIrDevice, kIrRegister, 4, b, true) == tuners::kOk)
      *out = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return 0;
  }
  o.unlock();
  const uint32_t v = BoardValue(BoardPath(), "OskaIrCode");
  o.lock();
  if (int32_t(v & 0xFF) != lastSequence_) {
    lastSequence_ = int32_t(v & 0xFF);
    *out = v & 0xFFFFFF00u;
  }
  return 0;
}

}  // namespace remokey
