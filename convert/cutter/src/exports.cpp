// The library's plain exports, as the cut editor binds them by name.
#include "cutter/cutter.h"

#define CUTTER_EXPORT extern "C" __attribute__((visibility("default")))

CUTTER_EXPORT intptr_t IPvrCutterHandler(uint32_t command, void* parameter) { return cutter::Handler(command, parameter); }
CUTTER_EXPORT int32_t IPvrCutter_Create(void** object) { return cutter::Create(object); }
CUTTER_EXPORT int32_t IPvrCutter_Destroy(void* object) { return cutter::Destroy(object); }
