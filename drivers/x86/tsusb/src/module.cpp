// The driver module's entry: what the device host binds after loading pellwick.
#include "tsusb/device.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath) {
  return tsusb::TsUsbEntry(driver, registryPath);
}
