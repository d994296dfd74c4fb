// The audio filter's module entry: what the device host binds after loading it.
#include "usbaudio/filter.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath) {
  return uad::UadFilterDriverEntry(driver, registryPath);
}
