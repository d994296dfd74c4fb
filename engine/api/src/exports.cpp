// The library's exports: the handler with its command table, the create and destroy entry
// points over the instance registry, the load and unload of the shared device-use block, and
// the host attachment.
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>

#include "api/engine_host.h"
#include "dshow/setup.h"
#include "graph/trace.h"
#include "hdpvr2.h"
#include "ks/proxy.h"
#if VANTRA_HAVE_TSPLAYER
#include "players/ts_player.h"
#endif
#include "runtime_link.h"
#include "tuners/analog_tuner.h"
#include "tuners/bda_tuner.h"
#include "tuners/tuner_set.h"
#include "win/window.h"

#define OSKA_EXPORT extern "C" __attribute__((visibility("default")))

namespace pvr {
namespace {

// Instance registry of the create exports and the handler's table.
CHdPvr2* g_registry[kMaxInstances] = {};
int32_t g_liveCount = 0;
int32_t g_legacyCreated = 0;
IPvr* g_handler[kMaxInstances] = {};
int32_t g_lastIndex = 0;

graph::DeviceUseBlock* g_deviceUse = nullptr;

// Host-given window test; the library's own window layer otherwise.
std::function<BOOL(HWND)> g_isWindow;
int g_deviceProvider = -1;

void ResetDefaults() {
  g_defaultSource = 0;
  g_defaultChannel = 2;
}

void WarnOldDirectX() {
  DWORD version = 0;
  char text[32] = {};
  graph::GetDirectXVersion(&version, text, sizeof text);
  if (version < (9u << 16))
    graph::ErrorMessageBox("DirectX %s found. Please install DirectX%x.%x or later!!!", text, 9, 0);
}

bool WindowExists(HWND window) { return g_isWindow ? g_isWindow(window) != 0 : IsWindow(window) != 0; }

// The tuner wrappers over the board's tuner filter (analog and digital) or BDA tuner filter.
players::CTuner* MakeBuiltinTuner(players::TunerKind kind, const players::TunerArgs& a) {
  switch (kind) {
    case players::TunerKind::Analog: return new tuners::CAnalogTuner(a.graph, a.filterName, a.devicePath, a.flag1, a.flag2);
    case players::TunerKind::Digital: return new tuners::CDigitalTuner(a.graph, a.filterName, a.devicePath);
    case players::TunerKind::Bda: return new tuners::CBdaTuner(a.graph, a.filterName, a.devicePath, a.flag1);
  }
  return nullptr;
}

#if VANTRA_HAVE_TSPLAYER
// The live source of a transport-stream player: the kernel-streaming proxy on the transport
// stream capture filter of the adapter its engine object holds (`adapter` is the object's
// dependent index, as the players are made with it).
IBaseFilter* MakeLiveSource(int32_t adapter) {
  for (CHdPvr2* o : g_registry) {
    if (!o || o->dependent() != adapter || o->adapter().filterCount == 0) continue;
    graph::CKsInformer informer;
    auto record = o->adapter();
    const graph::FilterRecord* ts = informer.FindFilter(&record, graph::kFilterTsCapture);
    if (!ts) return nullptr;
    IBaseFilter* filter = nullptr;
    if (FAILED(ks::proxy::CreateProxy(ks::CLSID_KsProxy, ts->devicePath, &filter))) return nullptr;
    return filter;
  }
  return nullptr;
}
#endif

// The makers of the players, tuners, crossbar and mute object linked into this library. A
// class without one is absent (the factory then makes no player, as for a clear capability
// flag); the players, tuner wrappers and audio objects register theirs here as they land.
// The devices the engine searches are the kernel-streaming filters of this process and of
// the user's device host.
void InstallBuiltinMakers() {
  for (int i = 0; i < static_cast<int>(players::PlayerClass::Count); ++i)
    players::SetPlayerMaker(static_cast<players::PlayerClass>(i), nullptr);
  players::SetTunerMaker(MakeBuiltinTuner);
  players::SetXbarMaker(nullptr);
  players::SetMixerMaker(nullptr);
#if VANTRA_HAVE_TSPLAYER
  players::RegisterTsPlayers();
  players::SetTsSourceMaker(MakeLiveSource);
#endif
  ks::proxy::RegisterKsDevices();
}

// The makers go in before the first object is made, not while the library loads: the
// players' own tables are set up by their static constructors, which may run after ours.
bool g_makersInstalled = false;
void EnsureMakers() {
  if (g_makersInstalled) return;
  g_makersInstalled = true;
  InstallBuiltinMakers();
  // Without a host, each board's product number comes from its EEPROM.
  tuners::UseBoardProductNumbers();
}

CHdPvr2* Construct(int32_t oem, int32_t dependent) { return new (std::nothrow) CHdPvr2(oem, dependent); }

}  // namespace

graph::DeviceUseBlock* DeviceUse() { return g_deviceUse; }

}  // namespace pvr

using namespace pvr;

// ---- library load and unload ----

__attribute__((constructor)) static void OskaHdtv2Load() {
  dshow::RegisterSystemClasses();
  g_deviceUse = new graph::DeviceUseBlock;
}

__attribute__((destructor)) static void OskaHdtv2Unload() {
  delete g_deviceUse;
  g_deviceUse = nullptr;
}

// ---- create and destroy ----

OSKA_EXPORT int32_t IPvr_Create2(IPvr** object, const PvrCreateRecord* record, int32_t* index) {
  EnsureMakers();
  WarnOldDirectX();
  int32_t oem = 0, dependent = 0;
  if (record) {
    g_defaultSource = static_cast<int32_t>(record->createWord & 0xFFFF);
    g_defaultChannel = record->channel;
    oem = static_cast<int32_t>((record->createWord >> 16) & 0xFFF);
    dependent = static_cast<int32_t>(record->createWord >> 28);
  }
  int slot = -1;
  for (int i = 0; i < kMaxInstances && slot < 0; ++i)
    if (!g_registry[i]) slot = i;
  if (slot < 0) {
    if (object) *object = nullptr;
    return errOutOfMemory;
  }
  CHdPvr2* made = Construct(oem, dependent);
  if (!made) {
    if (object) *object = nullptr;
    return errOutOfMemory;
  }
  g_registry[slot] = made;
  const int32_t result = made->GetLastResult();
  if (result == 0) {
    if (object) *object = made;
    if (index) *index = slot;
    ++g_liveCount;
    return 0;
  }
  delete made;
  g_registry[slot] = nullptr;
  if (object) *object = nullptr;
  ResetDefaults();
  return result;
}

OSKA_EXPORT int32_t IPvr_Create(IPvr** object, const PvrCreateRecord* record) {
  // One legacy object, and never over an object that entry 0 already holds.
  if (g_legacyCreated || g_registry[0]) return errObjectAlreadyCreate;
  EnsureMakers();
  WarnOldDirectX();
  int32_t oem = 0;
  if (record) {
    g_defaultSource = static_cast<int32_t>(record->createWord & 0xFFFF);
    g_defaultChannel = record->channel;
    oem = static_cast<int32_t>(record->createWord >> 16);
  }
  CHdPvr2* made = Construct(oem, 0);
  if (!made) {
    if (object) *object = nullptr;
    return errOutOfMemory;
  }
  g_registry[0] = made;
  const int32_t result = made->GetLastResult();
  if (result == 0) {
    if (object) *object = made;
    g_legacyCreated = 1;
    return 0;
  }
  delete made;
  g_registry[0] = nullptr;
  if (object) *object = nullptr;
  ResetDefaults();
  return result;
}

OSKA_EXPORT int32_t IPvr_Destroy(IPvr* object) {
  if (!object) return 0;
  // Destroyed by search, whatever the live count says, so that no object is left behind.
  for (int i = 0; i < kMaxInstances; ++i) {
    if (g_registry[i] && static_cast<IPvr*>(g_registry[i]) == object) {
      delete g_registry[i];
      g_registry[i] = nullptr;
      if (g_liveCount > 0) --g_liveCount;
      for (IPvr*& h : g_handler)
        if (h == object) h = nullptr;
      return 0;
    }
  }
  return 0;
}

// ---- the handler ----

namespace {

// One small routine per command number; the handler reaches them through a table, so that
// its own path stays a few checks and one indirect call.
using Case = int32_t (*)(int32_t index, IPvr* pvr, intptr_t param);

int32_t None(int32_t, IPvr*, intptr_t) { return 0; }

int32_t Create(int32_t, IPvr*, intptr_t param) {
  IPvr* made = nullptr;
  int32_t newIndex = g_lastIndex;
  const int32_t r = IPvr_Create2(&made, reinterpret_cast<const PvrCreateRecord*>(param), &newIndex);
  if (r == 0 && made) {
    g_lastIndex = newIndex;
    g_handler[g_lastIndex] = made;
  }
  return r;
}

int32_t Destroy(int32_t index, IPvr* pvr, intptr_t) {
  IPvr_Destroy(pvr);
  g_handler[index] = nullptr;
  return 0;
}

template <bool Notify>
int32_t Window(int32_t, IPvr* pvr, intptr_t param) {
  HWND window = reinterpret_cast<HWND>(param);
  if (!WindowExists(window)) {
    MessageBox(nullptr, "Invalid HWND handle", "Error", MB_OK);
    return 0;
  }
  return Notify ? pvr->SetNotifyWindow(window) : pvr->SetWindow(window);
}

int32_t Play(int32_t, IPvr* pvr, intptr_t) { return pvr->Play(); }
int32_t Stop(int32_t, IPvr* pvr, intptr_t) { return pvr->Stop(); }
int32_t Pause(int32_t, IPvr* pvr, intptr_t) { return pvr->Pause(); }

template <bool AndPlay>
int32_t Record(int32_t, IPvr* pvr, intptr_t param) {
  if (!param) return 0;
  const auto* r = reinterpret_cast<const PvrRecordArgs*>(param);
  const auto mb = static_cast<int32_t>(r->megabytesPerFile);
  return AndPlay ? pvr->PlayAndRecord(r->fileName, mb) : pvr->Record(r->fileName, mb);
}

int32_t PlayFile(int32_t, IPvr* pvr, intptr_t param) {
  if (!param) return 0;
  return pvr->PlayFile(reinterpret_cast<const char*>(param));
}

// The get commands fill a local first and copy it out whatever the result.
int32_t GetRate(int32_t, IPvr* pvr, intptr_t param) {
  if (!param) return errParam;
  int32_t local = 0;
  const int32_t r = pvr->GetRate(&local);
  std::memcpy(reinterpret_cast<void*>(param), &local, 4);
  return r;
}

int32_t GetMotion(int32_t, IPvr* pvr, intptr_t param) {
  if (!param) return errParam;
  int32_t local = 0;
  // Every object of the tables is a CHdPvr2.
  if (!static_cast<CHdPvr2*>(pvr)->KnownMotion(&local)) pvr->GetMotion(&local);
  std::memcpy(reinterpret_cast<void*>(param), &local, 4);
  return 0;
}

int32_t GetChannel(int32_t, IPvr* pvr, intptr_t param) {
  if (!param) return errParam;
  int32_t local = 0;
  const int32_t r = pvr->GetChannel(&local);
  std::memcpy(reinterpret_cast<void*>(param), &local, 4);
  return r;
}

int32_t SetRate(int32_t, IPvr* pvr, intptr_t param) { return pvr->SetRate(static_cast<int32_t>(param)); }
int32_t SetSource(int32_t, IPvr* pvr, intptr_t param) {
  pvr->SetSource(static_cast<int32_t>(param));
  return 0;
}

int32_t GetInstance(int32_t, IPvr*, intptr_t param) {
  if (!param) return errParam;
  std::memcpy(reinterpret_cast<void*>(param), &g_lastIndex, 4);
  return 0;
}

int32_t BeginScan(int32_t, IPvr* pvr, intptr_t) { return pvr->BeginScan(); }
int32_t EndScan(int32_t, IPvr* pvr, intptr_t) { return pvr->EndScan(); }

int32_t IsChannelLocked(int32_t, IPvr* pvr, intptr_t param) {
  if (!param) return errParam;
  auto* r = reinterpret_cast<PvrLockArgs*>(param);
  return pvr->IsChannelLocked(r->channel, &r->result);
}

int32_t SetChannel(int32_t, IPvr* pvr, intptr_t param) { return pvr->SetChannel(static_cast<int32_t>(param)); }

int32_t GetInfo(int32_t, IPvr* pvr, intptr_t param) {
  if (!param) return errParam;
  const auto* r = reinterpret_cast<const PvrInfoArgs*>(param);
  return pvr->GetInfo(static_cast<uint32_t>(r->id), r->value);
}

int32_t SetInfo(int32_t, IPvr* pvr, intptr_t param) {
  if (!param) return errParam;
  const auto* r = reinterpret_cast<const PvrInfoArgs*>(param);
  return pvr->SetInfo(static_cast<uint32_t>(r->id), r->value);
}

int32_t GetEvent(int32_t, IPvr* pvr, intptr_t param) {
  if (!param) return errParam;
  return pvr->GetEvent(reinterpret_cast<int32_t*>(param));
}

int32_t SetWindowRect(int32_t, IPvr* pvr, intptr_t param) {
  if (!param) return 0;
  const auto* r = reinterpret_cast<const PvrRectArgs*>(param);
  return pvr->SetWindowRect(r->left, r->top, r->right, r->bottom);
}

// Commands 2024 to 2068.
constexpr Case kCases[PVR_SET_WINDOW_RECT - PVR_CREATE + 1] = {
    Create,          Destroy,    Window<false>, Play,     Stop,    Pause,      Record<false>, Record<true>,
    PlayFile,        GetRate,    SetRate,       GetMotion, SetSource, GetInstance, None,       None,
    None,            None,       None,          None,     BeginScan, None,     EndScan,       None,
    None,            IsChannelLocked, None,     None,     None,    None,       GetChannel,    SetChannel,
    None,            None,       None,          None,     None,    None,       None,          None,
    GetInfo,         SetInfo,    Window<true>,  GetEvent, SetWindowRect,
};
static_assert(kCases[PVR_GET_MOTION - PVR_CREATE] == GetMotion && kCases[PVR_IS_CHANNEL_LOCKED - PVR_CREATE] == IsChannelLocked);
static_assert(kCases[PVR_GET_CHANNEL - PVR_CREATE] == GetChannel && kCases[PVR_GET_INFO - PVR_CREATE] == GetInfo);
static_assert(kCases[PVR_SET_WINDOW_RECT - PVR_CREATE] == SetWindowRect && kCases[PVR_END_SCAN - PVR_CREATE] == EndScan);

}  // namespace

OSKA_EXPORT int32_t IPvrHandler2(int32_t index, int32_t command, intptr_t param) {
  if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(kMaxInstances)) return errParam;
  IPvr* pvr = g_handler[index];
  if (!pvr && command != PVR_CREATE) return errParam;
  // The viewer polls the motion on every timer tick: no indirect step before the object.
  if (command == PVR_GET_MOTION) return GetMotion(index, pvr, param);
  const uint32_t n = static_cast<uint32_t>(command - PVR_CREATE);
  if (n >= std::size(kCases)) return 0;
  return kCases[n](index, pvr, param);
}

OSKA_EXPORT int32_t IPvrHandler(int32_t command, intptr_t param) { return IPvrHandler2(0, command, param); }

// ---- host ----

// Called by a program that loads the library through the COM layer's module loader: class
// objects (the system device enumerator with the program's kernel-streaming devices among
// them) then come from the program's run-time first, as for every plug-in.
OSKA_EXPORT void vantra_com_attach(const com::Runtime* host) { com::attach_host(host); }

OSKA_EXPORT int32_t OskaHdtv2_AttachHost(const EngineHost* host) {
  static EngineHost none;
  if (!host) host = &none;
  if (host->version != kEngineHostVersion) return errParam;
  // A new host may bring a new home folder: the shared block is opened there while no
  // engine object holds an adapter through the old one.
  bool idle = true;
  for (CHdPvr2* o : g_registry) idle = idle && o == nullptr;
  if (idle) {
    delete g_deviceUse;
    g_deviceUse = new graph::DeviceUseBlock;
  }
  win::set_clock(host->clock);
  win::set_message_box_handler(host->messageBox);
  win::seams::os_version().set(host->osVersion);
  graph::SetDirectXVersionSource(host->directXVersion);
  win::seams::disk_space().set(host->diskSpace);
  if (host->spdifExists) {
    auto spdif = host->spdifExists;
    win::seams::sound_device().set([spdif] { return spdif() != 0; });
  } else {
    win::seams::sound_device().reset();
  }
  g_isWindow = host->isWindow;
  if (g_deviceProvider >= 0) dshow::RemoveDeviceProvider(g_deviceProvider);
  g_deviceProvider = host->devices ? dshow::AddDeviceProvider(host->devices) : -1;
  // A host that names no product numbers leaves them to the boards' EEPROMs.
  if (host->productNumber) graph::CKsInformer::SetProductNumberReader(host->productNumber);
  else tuners::UseBoardProductNumbers();
  // The library's own makers first; a host's maker takes the place of the built-in one.
  InstallBuiltinMakers();
  g_makersInstalled = true;
  for (int i = 0; i < static_cast<int>(players::PlayerClass::Count); ++i)
    if (host->players[i]) players::SetPlayerMaker(static_cast<players::PlayerClass>(i), host->players[i]);
  if (host->tuner) players::SetTunerMaker(host->tuner);
  if (host->xbar) players::SetXbarMaker(host->xbar);
  if (host->mixer) players::SetMixerMaker(host->mixer);
  players::SetDesktopModel(host->desktop);
  return 0;
}
