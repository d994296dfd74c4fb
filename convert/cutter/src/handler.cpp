// The handler and the two lifetime entry points: one cutter object per process.
#include <mutex>
#include <new>

#include "cutter_object.h"

namespace cutter {

namespace {

// Maps numbered commands onto one CPvrCutter. Create and Destroy build and delete the object, with
// gLock guarding gCreated and gCreatedFlag. Handler keeps its own pointer in gHandlerObject, which
// CUT_CREATE fills through Create and CUT_DESTROY clears again; while it is null, the other
// commands return 2.
std::mutex gLock;
CPvrCutter* gCreated = nullptr;  // what Create made
bool gCreatedFlag = false;
void* gHandlerObject = nullptr;  // what the handler holds

}  // namespace

int32_t Create(void** object) {
  std::lock_guard g(gLock);
  // This refusal leaves *object as it was, whereas the two failures below write null to it.
  if (gCreatedFlag) return 4;
  auto* made = new (std::nothrow) CPvrCutter();
  if (!made) {
    if (object) *object = nullptr;
    return 5;
  }
  if (const int32_t status = made->GetStatus()) {
    delete made;
    if (object) *object = nullptr;
    return status;
  }
  gCreated = made;
  gCreatedFlag = true;
  if (object) *object = made;
  return 0;
}

int32_t Destroy(void* object) {
  CPvrCutter* doomed = nullptr;
  {
    std::lock_guard g(gLock);
    if (!gCreatedFlag || object != gCreated) return 2;
    doomed = gCreated;
    gCreated = nullptr;
    gCreatedFlag = false;
  }
  // The globals were cleared under the lock, so a second Destroy of the same pointer returns 2
  // instead of deleting twice. The destructor itself runs with gLock released.
  delete doomed;
  return 0;
}

intptr_t Handler(uint32_t command, void* parameter) {
  if (command == CUT_CREATE) {
    if (gHandlerObject) return 0;
    return Create(&gHandlerObject);
  }
  auto* c = static_cast<CPvrCutter*>(gHandlerObject);
  if (!c) return 2;
  switch (command) {
    case CUT_DESTROY: {
      const int32_t r = Destroy(gHandlerObject);
      gHandlerObject = nullptr;
      return r;
    }
    case CUT_GET_STATUS:
      if (parameter) *static_cast<int32_t*>(parameter) = c->GetStatus();
      return c->GetStatus();
    case CUT_STOP: return c->Stop();
    case CUT_GET_PROGRESS: {
      auto* out = static_cast<int32_t*>(parameter);
      // The cutter reports the percentage as one byte, which is widened into out[2]; parameter
      // must therefore have room for three int32_t.
      uint8_t percent = 0;
      c->GetProgress(out ? &out[0] : nullptr, out ? &out[1] : nullptr, &percent);
      if (out) out[2] = percent;
      c->ClearStatus();
      return 0;
    }
    case CUT_IS_FINISHED:
      c->IsFinished(static_cast<int32_t*>(parameter));
      c->ClearStatus();
      return 0;
    case CUT_GET_INFO: {
      auto* req = static_cast<InfoRequest*>(parameter);
      return req ? c->GetInfo(req->code, req->value) : c->GetStatus();
    }
    case CUT_START: {
      auto* req = static_cast<StartRequest*>(parameter);
      return req ? c->Start(req->mode, req->job) : c->GetStatus();
    }
    default: return 0;  // 2027 and 2031 are accepted without an operation
  }
}

}  // namespace cutter
