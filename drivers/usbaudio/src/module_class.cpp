// The stand-in USB Audio class driver's module entry.
#include "usbaudio/audio_class.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registryPath) {
  return uad::UsbAudioClassDriverEntry(driver, registryPath);
}
