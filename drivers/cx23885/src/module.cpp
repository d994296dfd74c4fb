// The driver module's entry: what the device host binds after loading osk885avs.so.
#include "osk885avs/osk885avs.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath) {
  return osk885avs::DriverEntry(driver, registryPath);
}
