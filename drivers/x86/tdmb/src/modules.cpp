// The driver modules of the T-DMB card: one source for OskaVcap (the card's video function),
// oskatune (the tuner child OskaVcap presents) and oskatcap (the card's digital function, the
// demodulator's bytes), each built with the entry of its own driver.
#if defined(TDMB_TCAP_MODULE)
#include "tcapbt/adapter.h"
#elif defined(TDMB_TUNE_MODULE)
#include "x86tuner/tune.h"
#else
#include "vcapbt/adapter.h"
#endif

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath) {
#if defined(TDMB_TCAP_MODULE)
  return tcapbt::DriverEntry(driver, registryPath);
#elif defined(TDMB_TUNE_MODULE)
  return x86tuner::OskaTuneEntry(driver, registryPath);
#else
  return vcapbt::DriverEntry(driver, registryPath);
#endif
}
