// The driver module's entry: what the device host binds after loading osk88avs.so.
#include "osk88avs/osk88avs.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath) {
  return osk88avs::DriverEntry(driver, registryPath);
}
