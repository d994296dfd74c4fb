// The library's exports: the handler with its command table, the create and destroy entry
// points over the instance registry, the load and unload of the shared device-use block, and
// the host attachment.
#include <cstring>
#include <mutex>
#include <new>

#include "api/engine_host.h"
#include "dshow/setup.h"
#include "graph/trace.h"
#include "hdpvr2.h"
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

OSKA_EXPORT int32_t IPvrHandler2(int32_t index, int32_t command, intptr_t param) {
  if (index < 0 || index >= kMaxInstances) return errParam;
  IPvr* pvr = g_handler[index];
  if (!pvr && command != PVR_CREATE) return errParam;
  if (command < PVR_CREATE || command > PVR_SET_WINDOW_RECT) return 0;
  void* p = reinterpret_cast<void*>(param);
  switch (command) {
    case PVR_CREATE: {
      IPvr* made = nullptr;
      int32_t newIndex = g_lastIndex;
      const int32_t r = IPvr_Create2(&made, static_cast<const PvrCreateRecord*>(p), &newIndex);
      if (r == 0 && made) {
        g_lastIndex = newIndex;
        g_handler[g_lastIndex] = made;
      }
      return r;
    }
    case PVR_DESTROY:
      IPvr_Destroy(pvr);
      g_handler[index] = nullptr;
      return 0;
    case PVR_SET_WINDOW:
    case PVR_SET_NOTIFY_WINDOW: {
      HWND window = reinterpret_cast<HWND>(param);
      if (!WindowExists(window)) {
        MessageBox(nullptr, "Invalid HWND handle", "Error", MB_OK);
        return 0;
      }
      return command == PVR_SET_WINDOW ? pvr->SetWindow(window) : pvr->SetNotifyWindow(window);
    }
    case PVR_PLAY: return pvr->Play();
    case PVR_STOP: return pvr->Stop();
    case PVR_PAUSE: return pvr->Pause();
    case PVR_RECORD:
    case PVR_PLAY_AND_RECORD: {
      if (!p) return 0;
      const auto* r = static_cast<const PvrRecordArgs*>(p);
      const auto mb = static_cast<int32_t>(r->megabytesPerFile);
      return command == PVR_RECORD ? pvr->Record(r->fileName, mb) : pvr->PlayAndRecord(r->fileName, mb);
    }
    case PVR_PLAY_FILE:
      if (!p) return 0;
      return pvr->PlayFile(static_cast<const char*>(p));
    case PVR_GET_RATE:
    case PVR_GET_MOTION:
    case PVR_GET_CHANNEL: {
      if (!p) return errParam;
      int32_t local = 0;
      int32_t r = command == PVR_GET_RATE ? pvr->GetRate(&local)
                  : command == PVR_GET_MOTION ? (pvr->GetMotion(&local), 0)
                                              : pvr->GetChannel(&local);
      std::memcpy(p, &local, 4);
      return r;
    }
    case PVR_SET_RATE: return pvr->SetRate(static_cast<int32_t>(param));
    case PVR_SET_SOURCE: pvr->SetSource(static_cast<int32_t>(param)); return 0;
    case PVR_GET_INSTANCE:
      if (!p) return errParam;
      std::memcpy(p, &g_lastIndex, 4);
      return 0;
    case PVR_BEGIN_SCAN: return pvr->BeginScan();
    case PVR_END_SCAN: return pvr->EndScan();
    case PVR_IS_CHANNEL_LOCKED: {
      if (!p) return errParam;
      auto* r = static_cast<PvrLockArgs*>(p);
      return pvr->IsChannelLocked(r->channel, &r->result);
    }
    case PVR_SET_CHANNEL: return pvr->SetChannel(static_cast<int32_t>(param));
    case PVR_GET_INFO:
    case PVR_SET_INFO: {
      if (!p) return errParam;
      const auto* r = static_cast<const PvrInfoArgs*>(p);
      const auto id = static_cast<uint32_t>(r->id);
      return command == PVR_GET_INFO ? pvr->GetInfo(id, r->value) : pvr->SetInfo(id, r->value);
    }
    case PVR_GET_EVENT:
      if (!p) return errParam;
      return pvr->GetEvent(static_cast<int32_t*>(p));
    case PVR_SET_WINDOW_RECT: {
      if (!p) return 0;
      const auto* r = static_cast<const PvrRectArgs*>(p);
      return pvr->SetWindowRect(r->left, r->top, r->right, r->bottom);
    }
    default: return 0;
  }
}

OSKA_EXPORT int32_t IPvrHandler(int32_t command, intptr_t param) { return IPvrHandler2(0, command, param); }

// ---- host ----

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
  graph::CKsInformer::SetProductNumberReader(host->productNumber);
  for (int i = 0; i < static_cast<int>(players::PlayerClass::Count); ++i)
    players::SetPlayerMaker(static_cast<players::PlayerClass>(i), host->players[i]);
  players::SetTunerMaker(host->tuner);
  players::SetXbarMaker(host->xbar);
  players::SetMixerMaker(host->mixer);
  players::SetDesktopModel(host->desktop);
  return 0;
}
