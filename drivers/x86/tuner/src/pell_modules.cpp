// The driver modules' entry: one source for pelltune and pellbda, each built with the entry
// of its own driver (PELL_BDA_MODULE set for pellbda).
#include "x86tuner/bda.h"
#include "x86tuner/tune.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath) {
#ifdef PELL_BDA_MODULE
  return x86tuner::PellBdaEntry(driver, registryPath);
#else
  return x86tuner::PellTuneEntry(driver, registryPath);
#endif
}
