// The driver modules' entry: one source for pelltune, pellbda and the Bt878 boards' osk88bda,
// each built with the entry of its own driver (PELL_BDA_MODULE set for pellbda,
// BT878_BDA_MODULE for osk88bda).
#include "x86tuner/bda.h"
#include "x86tuner/tune.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath) {
#if defined(PELL_BDA_MODULE)
  return x86tuner::PellBdaEntry(driver, registryPath);
#elif defined(BT878_BDA_MODULE)
  return x86tuner::Osk88BdaBt878Entry(driver, registryPath);
#else
  return x86tuner::PellTuneEntry(driver, registryPath);
#endif
}
