// The driver module's entry: what the device host binds after loading the module.
#include "usbstick/bda_driver.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath) {
  return usbstick::DriverEntry(driver, registryPath);
}
