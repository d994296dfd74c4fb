// The handler and the two lifetime entry points: at most one converter object per process.
#include <mutex>
#include <new>

#include "converter_object.h"
#include "graph/ks_informer.h"
#include "graph/trace.h"

namespace converter {

namespace {

std::mutex gLock;
CConverter2* gLibraryObject = nullptr;  // what Create made
void* gHandlerObject = nullptr;         // what the handler holds

// Warns only: creation goes on afterwards whatever the answer. A failed query warns as well, and
// text is zeroed beforehand so the message has a terminated string to print.
void WarnOldDirectX() {
  DWORD version = 0;
  char text[64] = {};
  const HRESULT hr = graph::GetDirectXVersion(&version, text, sizeof text);
  // The version is packed with the major number from bit 16 and the minor from bit 8, so
  // 0x00080100 is 8.1, the same 8 and 1 the message prints.
  if (FAILED(hr) || version < 0x00080100)
    graph::ErrorMessageBox("DirectX %s found. Please install DirectX%x.%x or later!!!", text, 8, 1);
}

}  // namespace

int32_t Create(void** object, void* /*unused*/) {
  {
    std::lock_guard g(gLock);
    if (gLibraryObject) return 1;
  }
  WarnOldDirectX();
  auto* made = new (std::nothrow) CConverter2();
  std::lock_guard g(gLock);
  if (!made) {
    if (object) *object = nullptr;
    return 2;
  }
  gLibraryObject = made;
  if (object) *object = made;
  return 0;
}

int32_t Destroy(void* object) {
  CConverter2* doomed = nullptr;
  {
    std::lock_guard g(gLock);
    // The pointer is only compared, not followed, so a foreign address is answered with 5.
    if (!object || object != gLibraryObject) return 5;
    doomed = gLibraryObject;
    gLibraryObject = nullptr;
  }
  // Deleted after the lock is released, so the destructor does not run with gLock held.
  delete doomed;
  return 0;
}

intptr_t Handler(uint32_t command, void* parameter) {
  if (command == kCmdCreate) {
    // Repeating the create command answers 0 and keeps the object, whereas a direct Create answers
    // 1. If a program made the object through Create, gHandlerObject is still null and the
    // handler's create answers 1 too.
    if (gHandlerObject) return 0;
    return Create(&gHandlerObject, nullptr);
  }
  auto* c = static_cast<CConverter2*>(gHandlerObject);
  if (!c) return 5;
  switch (command) {
    case kCmdDestroy: {
      const int32_t r = Destroy(gHandlerObject);
      gHandlerObject = nullptr;
      return r;
    }
    case kCmdStart: return c->Start();
    case kCmdStop: c->Stop(parameter ? *static_cast<int32_t*>(parameter) : 0); return 0;
    case kCmdGetInfo:
    case kCmdSetInfo: {
      auto* rec = static_cast<InfoRecord*>(parameter);
      // A null record becomes a GetInfo with id 0 and no value, even for the set command.
      if (!rec) return c->GetInfo(0, nullptr);
      const uint32_t id = static_cast<uint32_t>(rec->id);
      return command == kCmdGetInfo ? c->GetInfo(id, rec->value) : c->SetInfo(id, rec->value);
    }
    case kCmdGetEvent:
      if (parameter) *static_cast<int32_t*>(parameter) = -1;
      return 0;
    default: return 0;
  }
}

}  // namespace converter
