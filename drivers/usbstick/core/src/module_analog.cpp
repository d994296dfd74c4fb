// The analog capture build's module entry: what the device host binds after loading it.
#include "usbstick/bda_driver.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath) {
  return usbstick::AnalogDriverEntry(driver, registryPath);
}
