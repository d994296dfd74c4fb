#include "tdmb/graph_control.h"

#include <algorithm>
#include <cstring>

#include "com/com.h"
#include "dshow/controls.h"
#include "dshow/filter.h"
#include "dshow/guids.h"
#include "graph/dshow_helper.h"
#include "graph/trace.h"
#include "tdmb/fic_record.h"
#include "tdmb/trace_scope.h"
#include "ks/tvtuner.h"
#include "pump/ipump.h"
#include "tdmb/dmbaudio.h"
#include "tdmb/tdmb_vdec.h"
#include "timeshift/itimeshift.h"
#include "tsdump/oskadump.h"
#include "win/clock.h"
#include "win/text.h"

namespace tdmb {

namespace {

using graph::AdapterArray;
using graph::AdapterRecord;

using graph::DebugPrint;
using graph::DeviceUseInfo;
using graph::DeviceUseRecord;

constexpr GUID kPropsetTuner = guid("6A2E0605-28E4-11D0-A18C-00A0C9118956");
constexpr GUID kPropsetOskaTuner = guid("1AEB4FC5-6B60-4A33-944B-51ECF1CEB199");
constexpr DWORD kTunerFrequency = 4;
constexpr DWORD kTunerFicAccess = 0xFAD6;
constexpr CLSID kDmbAudio = guid("A216F52B-FB92-4892-8217-27A1637DE7E5");
constexpr CLSID kAudioPost = guid("7CA92689-F7AA-4067-B7EE-8693FB265085");
constexpr CLSID kNullRenderer = guid("C1F400A4-3F08-11D3-9F0B-006008039E37");
constexpr CLSID kDSoundRenderer = guid("79376820-07D0-11CF-A24D-0020AFD79767");
constexpr uint32_t kCapTdmb = 1u << 30;
constexpr int kFilterTuner = 3, kFilterReceiver = 5, kFilterCapture = 8;

CGraphControl::AdapterSource& Adapters() {
  static CGraphControl::AdapterSource source = [](AdapterArray& a) {
    // The engine's informer answers 1 once it has filled the table (a check for 0 took every
    // read for a failure, so no adapter was ever found).
    graph::CKsInformer informer;
    return informer.GetAdapterArray(3, &a) == 1;
  };
  return source;
}

CGraphControl::KsFilterSource& KsFilters() {
  static CGraphControl::KsFilterSource source = [](const GUID& category, const char* path, IBaseFilter** f) {
    return graph::CDShowHelper::CreateKsFilter2(category, path, f, 1) != 0;
  };
  return source;
}

CGraphControl::Sleeper& Sleeps() {
  static CGraphControl::Sleeper sleeper = [](int ms) { Sleep(static_cast<DWORD>(ms)); };
  return sleeper;
}

bool SameAdapter(const DeviceUseRecord& e, const AdapterRecord& a) {
  return e.kind == a.family && e.uiNumber == a.uiNumber && e.productId == static_cast<int32_t>(a.productId) &&
         e.capabilities == a.capabilities;
}

DeviceUseRecord EntryFor(const AdapterRecord& a) {
  DeviceUseRecord e{};
  e.kind = a.family;
  e.uiNumber = a.uiNumber;
  e.productId = static_cast<int32_t>(a.productId);
  e.capabilities = a.capabilities;
  e.capabilities2 = a.capabilities2;
  e.present = 1;
  e.marker = a.marker == devuse::kAdapterMarker ? 1 : 0;
  return e;
}

int AdapterCount(const AdapterArray& a) { return std::clamp<int32_t>(a.count, 0, graph::kMaxAdapters); }

ComPtr<IPin> FindPinByDirection(IBaseFilter* filter, PIN_DIRECTION dir, int index) {
  ComPtr<IEnumPins> pins;
  if (!filter || FAILED(filter->EnumPins(pins.put())) || !pins) return nullptr;
  ComPtr<IPin> pin;
  while (pins->Next(1, pin.put(), nullptr) == S_OK) {
    PIN_DIRECTION d;
    if (SUCCEEDED(pin->QueryDirection(&d)) && d == dir && index-- == 0) return pin;
  }
  return nullptr;
}

}  // namespace

// ---- device-use bookkeeping ----

namespace devuse {

void SortDeviceInfo(DeviceUseInfo& info) {
  if (info.count < 2) return;
  uint32_t cap1 = 0x10000, cap2 = 0x40000;
  if (info.records[0].capabilities & 0x80000) cap1 = 0x4, cap2 = 0x200000;
  const int count = std::min(info.count, 16);
  auto pass = [&](uint32_t mask) {
    if ((info.records[0].capabilities & mask) == mask) return true;
    for (int i = 1; i < count; ++i) {
      if ((info.records[i].capabilities & mask) != mask) continue;
      std::swap(info.records[0], info.records[i]);
      DebugPrint("CGraphControl::SortDeviceInfo(device_0 <=> device_%d)\n", i);
      return true;
    }
    return false;
  };
  if (pass(cap1 | cap2) || pass(cap1)) return;
  pass(cap2);
}

void UpdateDeviceInfo(const AdapterArray& adapters, DeviceUseInfo& info) {
  const int count = AdapterCount(adapters);
  if (info.count == 0) {
    info = DeviceUseInfo{};
    for (int i = 0; i < count && info.count < 16; ++i) {
      const AdapterRecord& a = adapters.adapters[i];
      if (a.family == 2) continue;
      info.records[info.count] = EntryFor(a);
      DebugPrint("CGraphControl::UpdateDeviceInfo([%d] product_id=%d cap=0x%x ui_num=0x%x)\n", info.count,
                 static_cast<int>(a.productId), a.capabilities, a.uiNumber);
      ++info.count;
    }
    SortDeviceInfo(info);
    return;
  }
  for (int i = 0; i < count; ++i) {
    const AdapterRecord& a = adapters.adapters[i];
    bool found = false;
    for (int e = 0; e < info.count; ++e) {
      if (!SameAdapter(info.records[e], a)) continue;
      info.records[e].present = 1;
      found = true;
      break;
    }
    if (found || info.count >= 16) continue;
    DeviceUseRecord entry = EntryFor(a);
    entry.inUse = info.records[info.count].inUse;
    info.records[info.count++] = entry;
    DebugPrint("CGraphControl::UpdateDeviceInfo(added new product_id=%d(%s))\n", static_cast<int>(a.productId),
               a.family ? "USB" : "PCI");
  }
}

int SelectAdapter(const AdapterArray& adapters, DeviceUseInfo& info, AdapterRecord* current) {
  const int count = AdapterCount(adapters);
  for (int i = 0; i < count; ++i) {
    const AdapterRecord& a = adapters.adapters[i];
    if (!(a.capabilities & kCapTdmb)) continue;
    for (int e = 0; e < std::min(info.count, 16); ++e) {
      DeviceUseRecord& r = info.records[e];
      if (r.uiNumber != a.uiNumber || r.inUse != 0) continue;
      if (current) *current = a;
      r.inUse = 1;
      ++info.inUseCount;
      DebugPrint("=> CGraphControl::SelectAdapter(ui_num=0x%x, product_id=%d)\n", r.uiNumber, r.productId);
      return e;
    }
  }
  return -1;
}

int ReleaseEntry(DeviceUseInfo& info, int32_t uiNumber) {
  for (int e = 0; e < std::min(info.count, 16); ++e) {
    DeviceUseRecord& r = info.records[e];
    if (r.uiNumber != uiNumber) continue;
    r.inUse = 0;
    if (info.inUseCount > 0) --info.inUseCount;
    DebugPrint("=> CGraphControl::ReleaseAdapter(ui_num=0x%x, product_id=%d)\n", r.uiNumber, r.productId);
    return e;
  }
  return -1;
}

}  // namespace devuse

// ---- the controller ----

CGraphControl::AdapterSource CGraphControl::SetAdapterSource(AdapterSource source) {
  return std::exchange(Adapters(), std::move(source));
}
CGraphControl::KsFilterSource CGraphControl::SetKsFilterSource(KsFilterSource source) {
  return std::exchange(KsFilters(), std::move(source));
}
CGraphControl::Sleeper CGraphControl::SetSleeper(Sleeper sleeper) { return std::exchange(Sleeps(), std::move(sleeper)); }

CGraphControl::CGraphControl(CBaseFilter* owner)
    : owner_(owner), adapters_(std::make_unique<AdapterArray>()), current_(std::make_unique<AdapterRecord>()) {}

CGraphControl::~CGraphControl() {
  CTraceScope t("CGraphControl::~CGraphControl");
  Uninitialize();
}

IFilterGraph* CGraphControl::Graph() const { return owner_ ? owner_->GetFilterGraph() : nullptr; }

HRESULT CGraphControl::GetVersion(int32_t* version) {
  if (version) *version = 800;
  return S_OK;
}

HRESULT CGraphControl::Initialize() {
  CTraceScope t("CGraphControl::Initialize");
  return S_OK;
}

HRESULT CGraphControl::Uninitialize() {
  CTraceScope t("CGraphControl::Uninitialize");
  ReleaseFilters();
  ReleaseAdapter();
  block_.reset();
  return S_OK;
}

bool CGraphControl::CreateSharedMemory() {
  if (!block_) block_ = std::make_unique<graph::DeviceUseBlock>();
  return block_->valid();
}

HRESULT CGraphControl::CheckDevice(int32_t* status) {
  CTraceScope t("CGraphControl::CheckDevice");
  int32_t st = 0;
  HRESULT hr = S_OK;
  CreateSharedMemory();
  // A second check gives up what the first one took.
  ReleaseAdapter();
  *adapters_ = AdapterArray{};
  if (!Adapters() || !Adapters()(*adapters_)) {
    st = 2;
    hr = DMB_E_NO_ADAPTER;
  } else {
    // The merge and the choice run on the shared block under its lock, so the marks of other
    // processes are seen and nobody else takes the adapter in between.
    int chosen = -1;
    bool anyTdmb = false;
    block_->Transact([&](DeviceUseInfo& info, const graph::DeviceUseBlock::HoldFn& hold) {
      devuse::UpdateDeviceInfo(*adapters_, info);
      for (int e = 0; e < std::min(info.count, 16); ++e) anyTdmb = anyTdmb || (info.records[e].capabilities & kCapTdmb);
      if (anyTdmb) chosen = devuse::SelectAdapter(*adapters_, info, current_.get());
      if (chosen >= 0) hold(chosen, true);
      return true;
    });
    if (!anyTdmb) {
      st = 1;
      hr = DMB_E_NO_ADAPTER;
    } else if (chosen < 0) {
      st = 3;
      hr = DMB_E_ALL_IN_USE;
      *current_ = AdapterRecord{};
    } else {
      entry_ = chosen;
    }
  }
  if (status) *status = st;
  t.Status(uint32_t(hr));
  return hr;
}

bool CGraphControl::ReleaseAdapter() {
  tuner_.reset();
  if (entry_ < 0) {
    *current_ = AdapterRecord{};
    return false;
  }
  const int32_t ui = current_->uiNumber;
  bool released = false;
  if (block_) {
    block_->Transact([&](DeviceUseInfo& info, const graph::DeviceUseBlock::HoldFn& hold) {
      int e = devuse::ReleaseEntry(info, ui);
      if (e >= 0) hold(e, false);
      released = e >= 0;
      return true;
    });
  }
  entry_ = -1;
  *current_ = AdapterRecord{};
  return released;
}

HRESULT CGraphControl::CreateTuner() {
  if (tuner_) return S_OK;
  const int filters = std::clamp<int32_t>(current_->filterCount, 0, graph::kMaxAdapterFilters);
  if (filters == 0) return E_FAIL;
  CTraceScope t("CGraphControl::CreateTuner");
  for (int i = 0; i < filters; ++i) {
    graph::FilterRecord& f = current_->filters[i];
    if (f.type != kFilterTuner) continue;
    f.devicePath[sizeof f.devicePath - 1] = 0;
    if (KsFilters() && KsFilters()(KSCATEGORY_TVTUNER, f.devicePath, tuner_.put()) && tuner_) return S_OK;
  }
  ReleaseAdapter();
  return DMB_E_NO_ADAPTER;
}

bool CGraphControl::SetFrequency(uint32_t frequency) {
  if (!tuner_) return false;
  CTraceScope t("CGraphControl::SetFrequency", int32_t(frequency));
  auto props = tuner_.as<IKsPropertySet>();
  if (!props) return false;
  uint8_t buffer[56] = {};
  std::memcpy(buffer + 24, &frequency, 4);
  return SUCCEEDED(props->Set(kPropsetTuner, kTunerFrequency, buffer + 24, 32, buffer, sizeof buffer));
}

HRESULT CGraphControl::GetSignalStrength(int32_t* percent, int32_t* snr) {
  if (!tuner_) return DMB_E_TUNE_FAILED;
  auto tv = tuner_.as<IAMTVTuner>();
  LONG value = 0;
  if (!tv || FAILED(tv->SignalPresent(&value))) return DMB_E_TUNE_FAILED;
  if (snr) {
    if (percent) *percent = static_cast<int16_t>(value & 0xFFFF);
    *snr = value >> 16;
    DebugPrint("%s - percent=%d snr_db=%d\n", "CGraphControl::GetSignalStrength", int(value & 0xFFFF),
               int(value >> 16));
  } else if (percent) {
    *percent = value;
  }
  return S_OK;
}

bool CGraphControl::AccessDmb(int kind, uint8_t* reply, size_t replySize) {
  if (!tuner_ || !reply || replySize < 4) return false;
  auto props = tuner_.as<IKsPropertySet>();
  if (!props) return false;
  uint8_t buffer[fic::kPropertySize] = {};
  const uint32_t sub = 254;
  const uint16_t k = static_cast<uint16_t>(kind);
  std::memcpy(buffer + 24, &sub, 4);
  std::memcpy(buffer + 28, &k, 2);
  DWORD returned = 0;
  HRESULT hr = props->Get(kPropsetOskaTuner, kTunerFicAccess, buffer + 24, 528, buffer, sizeof buffer, &returned);
  if (FAILED(hr)) DebugPrint("%s - hr=0x%x\n", "CGraphControl::AccessDmb", static_cast<unsigned>(hr));
  // The length comes from the driver: never past the buffer's data nor the caller's area.
  fic::CopyReply(buffer, sizeof buffer, reply, replySize);
  return true;
}

HRESULT CGraphControl::GetEnsembleInfo(uint32_t frequency, DmbEnsembleInfo* info) {
  if (!info) return E_FAIL;
  CTraceScope t("CGraphControl::GetEnsembleInfo", int32_t(frequency));
  if (CreateTuner() != S_OK) return E_FAIL;
  if (!SetFrequency(frequency)) return DMB_E_TUNE_FAILED;
  Sleeps()(500);
  int32_t percent = 0, snr = 0;
  GetSignalStrength(&percent, &snr);
  for (int i = 0; i < 10 && percent < 50; ++i) {
    Sleeps()(200);
    GetSignalStrength(&percent, &snr);
  }
  if (percent < 50) return DMB_E_NO_SIGNAL;
  FicRecord record{};
  for (int attempt = 0; attempt < 50; ++attempt) {
    Sleeps()(200);
    uint8_t reply[516] = {};
    if (!AccessDmb(3, reply, sizeof reply)) return DMB_E_NO_SIGNAL;
    if (fic::ReadRecord(reply, sizeof reply, record)) break;
  }
  const int n = fic::FillEnsembleInfo(record, frequency, *info);
  if (n == 0) return DMB_E_NO_SIGNAL;
  for (int s = 0; s < n; ++s) DebugPrint("*** Service name = %s\n", info->services[s].label);
  return S_OK;
}

// ---- graph building ----

bool CGraphControl::AddFilter(const CLSID& clsid, const char* name, Slot slot) {
  IFilterGraph* g = Graph();
  if (!g) return false;
  auto& s = slots_[static_cast<int>(slot)];
  if (s) return true;
  ComPtr<IBaseFilter> f;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void())) || !f) {
    graph::ErrorMessageBox("CGraphControl::CreateFilter() %s creation failed", name);
    return false;
  }
  if (FAILED(g->AddFilter(f.get(), win::utf8_to_utf16(name).c_str()))) {
    graph::ErrorMessageBox("CGraphControl::AddFilter() add %s failed", name);
    return false;
  }
  s = f;
  return true;
}

bool CGraphControl::AddKsFilter(const GUID& category, const char* text, Slot slot, bool report) {
  IFilterGraph* g = Graph();
  if (!g) return false;
  auto& s = slots_[static_cast<int>(slot)];
  if (s) return true;
  ComPtr<IBaseFilter> f;
  if (!KsFilters() || !KsFilters()(category, text, f.put()) || !f) {
    if (report) graph::ErrorMessageBox("CGraphControl::CreateKsFilter() %s creation failed", text);
    return false;
  }
  if (FAILED(g->AddFilter(f.get(), win::utf8_to_utf16(text).c_str()))) {
    graph::ErrorMessageBox("CGraphControl::AddKsFilter() add %s failed", text);
    return false;
  }
  s = f;
  return true;
}

bool CGraphControl::ReleaseFilters() {
  IFilterGraph* g = Graph();
  mode_ = 0;
  if (!g) return false;
  CTraceScope t("CGraphControl::ReleaseFilters");
  for (Slot s : {Slot::Source, Slot::Tee, Slot::TimeShift, Slot::Recorder, Slot::Video, Slot::Audio}) {
    auto& f = slots_[static_cast<int>(s)];
    if (f && SUCCEEDED(g->RemoveFilter(f.get()))) f.reset();
  }
  return true;
}

bool CGraphControl::ConnectPins(IBaseFilter* from, int out, IBaseFilter* to, int in) {
  IFilterGraph* g = Graph();
  auto o = FindPinByDirection(from, PINDIR_OUTPUT, out);
  auto i = FindPinByDirection(to, PINDIR_INPUT, in);
  return g && o && i && g->ConnectDirect(o.get(), i.get(), nullptr) == S_OK;
}

bool CGraphControl::StopGraphIfActive() {
  IFilterGraph* g = Graph();
  ComPtr<IMediaControl> mc;
  if (!g || FAILED(g->QueryInterface(IID_IMediaControl, mc.put_void())) || !mc) return false;
  OAFilterState state = State_Stopped;
  if (FAILED(mc->GetState(1000, &state)) || state == State_Stopped) return false;
  return SUCCEEDED(mc->Stop());
}

void CGraphControl::RunGraph() {
  IFilterGraph* g = Graph();
  ComPtr<IMediaControl> mc;
  if (g && SUCCEEDED(g->QueryInterface(IID_IMediaControl, mc.put_void())) && mc) mc->Run();
}

bool CGraphControl::Fail() {
  ReleaseFilters();
  ReleaseAdapter();
  return false;
}

bool CGraphControl::Render4Capture() {
  CTraceScope t("CGraphControl::Render4Capture");
  if (!AddFilter(CLSID_VelmoInfTee, "Velmo InfTee", Slot::Tee)) {
    graph::ErrorMessageBox("Adding InfTee failed");
    return false;
  }
  if (!AddFilter(CLSID_OskaTimeShift, "Velmo TimeShift", Slot::TimeShift)) {
    graph::ErrorMessageBox("Adding timeshift Filter failed");
    return false;
  }
  if (!AddFilter(CLSID_OskaDump, "Velmo Dump", Slot::Recorder)) {
    graph::ErrorMessageBox("Adding Dump failed");
    return false;
  }
  IBaseFilter* tee = SlotFilter(Slot::Tee);
  if (!ConnectPins(SlotFilter(Slot::Source), 0, tee, 0) || !ConnectPins(tee, 0, SlotFilter(Slot::TimeShift), 0))
    return false;
  if (auto ts = ComPtr<IBaseFilter>(SlotFilter(Slot::TimeShift)).as<ITimeShift>()) ts->SetBufferMode(3);
  return ConnectPins(tee, 1, SlotFilter(Slot::Recorder), 0);
}

bool CGraphControl::Render4Preview(IBaseFilter* upstream) {
  CTraceScope t("CGraphControl::Render4Preview");
  if (!AddFilter(CLSID_VelmoDmbVideo, "Oska DMB Video", Slot::Video)) {
    graph::ErrorMessageBox("Adding DMB video deocder failed");
    return false;
  }
  if (!AddFilter(kDmbAudio, "Oska DMB Audio", Slot::Audio)) {
    graph::ErrorMessageBox("Adding DMB Audio Decoder failed");
    return false;
  }
  auto& parser = slots_[static_cast<int>(Slot::Parser)];
  if (!parser) {
    IFilterGraph* g = Graph();
    if (g) g->FindFilterByName(u"Oska DMB System Parser", parser.put());
  }
  return ConnectPins(upstream, 0, parser.get(), 0);
}

bool CGraphControl::Render4Dmb() {
  if (!tuner_ || !Graph()) return false;
  CTraceScope t("CGraphControl::Render4Dmb");
  const int filters = std::clamp<int32_t>(current_->filterCount, 0, graph::kMaxAdapterFilters);
  bool source = false;
  for (int i = 0; i < filters && !source; ++i) {
    graph::FilterRecord& f = current_->filters[i];
    f.devicePath[sizeof f.devicePath - 1] = 0;
    source = f.type == kFilterReceiver &&
             AddKsFilter(KSCATEGORY_BDA_RECEIVER_COMPONENT, f.devicePath, Slot::Source, false);
  }
  if (!source) return false;
  if (!Render4Capture() || !Render4Preview(SlotFilter(Slot::TimeShift))) return Fail();
  mode_ = 1;
  dmb_ = true;
  if (tsEnabled_) ApplyTimeShift();
  return true;
}

bool CGraphControl::Render4DabFront() {
  if (!tuner_ || !Graph()) return false;
  CTraceScope t("CGraphControl::Render4DabFront");
  // The DMB graph connects the parser's input once, which gives it its live output pins.
  if (!Render4Dmb()) return false;
  ReleaseFilters();
  const int filters = std::clamp<int32_t>(current_->filterCount, 0, graph::kMaxAdapterFilters);
  bool source = false;
  for (int kind : {kFilterCapture, kFilterReceiver}) {
    const GUID& category = kind == kFilterCapture ? KSCATEGORY_CAPTURE : KSCATEGORY_BDA_RECEIVER_COMPONENT;
    for (int i = 0; i < filters && !source; ++i) {
      graph::FilterRecord& f = current_->filters[i];
      source = f.type == kind && AddKsFilter(category, f.devicePath, Slot::Source, false);
    }
    if (source) break;
  }
  if (!source) return false;
  if (!Render4Capture()) return Fail();
  if (!AddFilter(CLSID_OskaMusicamDecoder, "Oska Musicam Decoder Filter", Slot::Audio) ||
      !AddFilter(kNullRenderer, "Null Renderer", Slot::NullRenderer)) {
    graph::ErrorMessageBox("Adding DMB Audio Decoder failed");
    return Fail();
  }
  if (!ConnectPins(SlotFilter(Slot::TimeShift), 0, SlotFilter(Slot::Audio), 0)) return Fail();
  return true;
}

HRESULT CGraphControl::Render4DabBack() {
  IFilterGraph* g = Graph();
  IBaseFilter* decoder = SlotFilter(Slot::Audio);
  if (!decoder || !g) return E_FAIL;
  CTraceScope t("CGraphControl::Render4DabBack");
  if (!FindPinByDirection(decoder, PINDIR_OUTPUT, 0)) return E_FAIL;
  if (mode_ == 2) return S_OK;
  auto findOrAdd = [&](const CLSID& clsid, const char16_t* name, ComPtr<IBaseFilter>& out) {
    if (SUCCEEDED(g->FindFilterByName(name, out.put())) && out) return true;
    return SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, out.put_void())) && out &&
           SUCCEEDED(g->AddFilter(out.get(), name));
  };
  ComPtr<IBaseFilter> post, renderer;
  if (!findOrAdd(kAudioPost, u"Gretech Audio Filter", post) ||
      !findOrAdd(kDSoundRenderer, u"Default DirectSound Device", renderer) ||
      !ConnectPins(decoder, 0, post.get(), 0) || !ConnectPins(post.get(), 0, renderer.get(), 0)) {
    Fail();
    return E_FAIL;
  }
  mode_ = 2;
  dmb_ = false;
  if (tsEnabled_) ApplyTimeShift();
  return S_OK;
}

HRESULT CGraphControl::PostProcess4Dab() {
  IFilterGraph* g = Graph();
  if (!g) return E_FAIL;
  auto& null = slots_[static_cast<int>(Slot::NullRenderer)];
  if (null) {
    g->RemoveFilter(null.get());
    null.reset();
  }
  return S_OK;
}

bool CGraphControl::Render4File(const WCHAR* fileName) {
  if (!Graph()) return false;
  CTraceScope t("CGraphControl::Render4File");
  // The suite's file source is the pump; it answers IPump and IFileSourceFilter.
  if (!AddFilter(CLSID_OskaPump, "Oska Pump Filter", Slot::Source)) return Fail();
  ComPtr<IBaseFilter> pump(SlotFilter(Slot::Source));
  auto source = pump.as<IFileSourceFilter>();
  if (!pump.as<IPump>() || !source) return Fail();
  if (FAILED(source->Load(fileName, nullptr))) return Fail();
  if (!Render4Preview(pump.get())) return Fail();
  mode_ = 3;
  return true;
}

HRESULT CGraphControl::SetChannel(uint32_t frequency, int32_t offset, int32_t mode) {
  CTraceScope t("CGraphControl::SetChannel", int32_t(frequency));
  if (!Graph()) return E_FAIL;
  if (CreateTuner() != S_OK) return E_FAIL;
  uint32_t off = static_cast<uint16_t>(offset);
  const uint16_t kind = static_cast<uint16_t>(mode);
  auto rebuild = [&](int want, bool (CGraphControl::*build)()) {
    if (mode_ == want) return true;
    bool stopped = StopGraphIfActive();
    if (mode_ != 0) ReleaseFilters();
    if (!(this->*build)()) return false;
    if (stopped) RunGraph();
    return true;
  };
  if (kind == 1) {
    if (!rebuild(1, &CGraphControl::Render4Dmb)) return E_FAIL;
  } else if (kind == 0) {
    if (!rebuild(2, &CGraphControl::Render4DabFront)) return E_FAIL;
    off += 500;
  }
  // The build may have given the adapter up on failure; a lost tuner cannot tune.
  return SetFrequency(frequency + off) ? S_OK : DMB_E_TUNE_FAILED;
}

HRESULT CGraphControl::Load(const WCHAR* fileName, const AM_MEDIA_TYPE*) {
  if (!Graph()) return E_FAIL;
  if (!fileName) return E_POINTER;
  if (mode_ == 3) return S_OK;
  bool stopped = StopGraphIfActive();
  if (mode_ != 0) ReleaseFilters();
  ReleaseAdapter();
  if (!Render4File(fileName)) return E_FAIL;
  if (stopped) RunGraph();
  return S_OK;
}

HRESULT CGraphControl::GetCurFile(WCHAR** fileName, AM_MEDIA_TYPE* mt) {
  // Only a file graph has a current file; the caller's pointer is never taken for a name.
  if (mode_ != 3 || !Graph()) return E_FAIL;
  ComPtr<IBaseFilter> pump(SlotFilter(Slot::Source));
  auto source = pump.as<IFileSourceFilter>();
  if (!source) return E_FAIL;
  return source->GetCurFile(fileName, mt);
}

// ---- time shift and recording ----

HRESULT CGraphControl::ApplyTimeShift() {
  auto ts = ComPtr<IBaseFilter>(SlotFilter(Slot::TimeShift)).as<ITimeShift>();
  if (!ts) return S_OK;
  bool stopped = StopGraphIfActive();
  std::string name = win::utf16_to_utf8(tsFile_);
  if (name.size() > 1023) name.resize(1023);
  ts->SetBufferPath(name.c_str());
  ts->SetByteRate(dmb_ ? 58980 : 20480);
  ts->SetBufferSeconds(static_cast<int>(tsDuration_ / 10000000));
  HRESULT hr = ts->SetTimeShiftOn(1);
  if (stopped) RunGraph();
  return hr;
}

HRESULT CGraphControl::EnableTS(const WCHAR* fileName, int64_t duration, int32_t value) {
  CTraceScope t("CGraphControl::EnableTS");
  tsFile_ = fileName ? std::u16string(fileName).substr(0, 1023) : std::u16string();
  tsDuration_ = duration;
  tsValue_ = value;
  tsEnabled_ = true;
  if (!Graph()) return S_OK;
  return ApplyTimeShift();
}

HRESULT CGraphControl::DisableTS() {
  CTraceScope t("CGraphControl::DisableTS");
  tsEnabled_ = false;
  auto ts = ComPtr<IBaseFilter>(SlotFilter(Slot::TimeShift)).as<ITimeShift>();
  if (!ts) return E_FAIL;
  HRESULT hr = ts->SetTimeShiftOn(0);
  tsDuration_ = 0;
  tsValue_ = 0;
  return hr;
}

HRESULT CGraphControl::PauseTS() {
  auto ts = ComPtr<IBaseFilter>(SlotFilter(Slot::TimeShift)).as<ITimeShift2>();
  return ts ? ts->SetPause() : E_FAIL;
}

HRESULT CGraphControl::GetTimeTS(int64_t* length, int64_t* position) {
  auto ts = ComPtr<IBaseFilter>(SlotFilter(Slot::TimeShift)).as<ITimeShift2>();
  if (!ts) return E_FAIL;
  int buffered = 0, play = 0;
  ts->GetBufferedTime(&buffered);
  HRESULT hr = ts->GetPlayPosition(&play);
  tsLength_ = int64_t{buffered} * 10000;
  if (length) *length = tsLength_;
  if (position) *position = (int64_t{buffered} + play) * 10000;
  return hr;
}

HRESULT CGraphControl::SetTimeTS(int64_t position) {
  CTraceScope t("CGraphControl::SetTimeTS", int32_t(position));
  auto ts = ComPtr<IBaseFilter>(SlotFilter(Slot::TimeShift)).as<ITimeShift2>();
  if (!ts) return E_FAIL;
  position = std::clamp<int64_t>(position, 0, std::max<int64_t>(tsLength_, 0));
  return ts->SetPosition(static_cast<int>((position - tsLength_) / 10000));
}

HRESULT CGraphControl::StartRecording(const WCHAR* fileName) {
  ComPtr<IBaseFilter> rec(SlotFilter(Slot::Recorder));
  if (!rec) return E_FAIL;
  ComPtr<IFileSinkFilter> sink;
  HRESULT hr = rec.query(sink);
  if (FAILED(hr)) return hr;
  hr = sink->SetFileName(fileName, nullptr);
  if (FAILED(hr)) return hr;
  auto dump = rec.as<IDump>();
  if (!dump) return E_NOINTERFACE;
  uint32_t kind[2] = {3, 1};
  dump->SetInfo(16, kind);
  uint32_t on = 1;
  return dump->SetInfo(0, &on);
}

HRESULT CGraphControl::StopRecording() {
  auto dump = ComPtr<IBaseFilter>(SlotFilter(Slot::Recorder)).as<IDump>();
  if (!dump) return E_FAIL;
  uint32_t off = 0;
  return dump->SetInfo(0, &off);
}

}  // namespace tdmb
