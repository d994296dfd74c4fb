// The library's plain exports, as programs bind them by name.
#include "converter/converter.h"

#define CONVERTER_EXPORT extern "C" __attribute__((visibility("default")))

CONVERTER_EXPORT intptr_t ITsConverterHandler(uint32_t command, void* parameter) {
  return converter::Handler(command, parameter);
}
CONVERTER_EXPORT int32_t ITsConverter_Create(void** object, void* unused) { return converter::Create(object, unused); }
CONVERTER_EXPORT int32_t ITsConverter_Destroy(void* object) { return converter::Destroy(object); }
