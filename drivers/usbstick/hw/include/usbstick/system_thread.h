// The demodulator's polling thread: a system thread that sleeps a first delay, then polls and
// sleeps the poll period until its object's stop flag is seen; and the driver's one delay
// routine (sleeps below dispatch level, busy-waits at or above it).
#pragma once

#include <atomic>

#include "ks/kernel.h"

namespace usbstick {

struct CPollingObject {
  std::atomic<ULONG> stop{0};
  ULONG firstDelayMs = 0;
  // Changed by a tune (the modulation's period) while the thread runs.
  std::atomic<ULONG> pollPeriodMs{0};
  void (*poll)(void* context) = nullptr;
  void* context = nullptr;
  HANDLE threadHandle = nullptr;
  void* thread = nullptr;  // referenced thread object while it runs
};

// Waits `ms` milliseconds; 0 and anything above 4000 are skipped.
void DelayMs(ULONG ms);
NTSTATUS StartSystemThread(CPollingObject* object);
// Sets the stop flag, waits for the thread to end and lets go of it. Nothing when none runs.
void StopSystemThread(CPollingObject* object);

}  // namespace usbstick
