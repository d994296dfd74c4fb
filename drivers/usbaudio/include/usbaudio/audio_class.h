// A stand-in for the system's USB Audio class driver of the stick's audio function, the
// function driver above RavoUADFilter: at start it selects the configuration with the
// function's interfaces (control interface 1, streaming interface 2), then setting 1 of the
// streaming interface, and keeps two isochronous reads running into a sink that drops the
// sound; a read the stack refuses is not sent again, until its client runs it once more
// (usb_audio_class_restart). Requests from above pass down unchanged.
#pragma once

#include <atomic>
#include <cstdint>

#include "ks/io.h"

namespace uad {

NTSTATUS UsbAudioClassDriverEntry(PDRIVER_OBJECT driver, const char* registryPath);

struct UsbAudioClassCounters {
  std::atomic<uint64_t> completed{0};  // reads that came back with sound
  std::atomic<uint64_t> refused{0};    // reads that failed (and were not sent again)
  std::atomic<LONG> inFlight{0};
};
// Streaming again from setting 1 of the streaming interface, as when the driver's client runs
// its pin once more after its reads were refused (at PASSIVE_LEVEL): the selection's status,
// STATUS_DEVICE_BUSY while reads are in flight, STATUS_INVALID_DEVICE_STATE before a start
// configured the function.
NTSTATUS usb_audio_class_restart(PDEVICE_OBJECT fdo);
// The counters of the class driver's device `fdo` (the top of the audio function's stack).
const UsbAudioClassCounters* usb_audio_class_counters(PDEVICE_OBJECT fdo);

}  // namespace uad
