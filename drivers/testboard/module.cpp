// The driver module's entry: what the device host binds after loading vantra-testdrv.so.
#include "testdrv.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath) {
  return testdrv::DriverEntry(driver, registryPath);
}
