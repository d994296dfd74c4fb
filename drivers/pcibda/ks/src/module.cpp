// The driver module's entry: what the device host binds after loading the module (the 64-bit
// module's raw mode takes 64-bit DMA addresses).
#include "pcibda/driver.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath) {
#ifdef PCIBDA_RAW_DMA64
  return pcibda::DriverEntry64(driver, registryPath);
#else
  return pcibda::DriverEntry(driver, registryPath);
#endif
}
