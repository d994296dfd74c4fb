#include "usbstick/system_thread.h"

namespace usbstick {

namespace {

constexpr ULONG kLongestDelayMs = 4000, kStepMs = 20;

void DemodPollLoop(void* context) {
  auto* o = static_cast<CPollingObject*>(context);
  while (!o->stop) {
    DelayMs(o->firstDelayMs);
    if (o->stop) break;
    if (o->poll) o->poll(o->context);
    // The period in short steps, so that a stop is not kept waiting for a whole one.
    const ULONG period = o->pollPeriodMs;
    for (ULONG left = period > kLongestDelayMs ? 0 : period; left && !o->stop;) {
      const ULONG step = left < kStepMs ? left : kStepMs;
      DelayMs(step);
      left -= step;
    }
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace

void DelayMs(ULONG ms) {
  if (ms == 0 || ms > kLongestDelayMs) return;
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    KeStallExecutionProcessor(ms * 1000);
    return;
  }
  LARGE_INTEGER t;
  t.QuadPart = -10000LL * ms;
  KeDelayExecutionThread(KernelMode, FALSE, &t);
}

NTSTATUS StartSystemThread(CPollingObject* o) {
  if (!o || o->thread) return STATUS_INVALID_PARAMETER;
  o->stop = 0;
  HANDLE h = nullptr;
  NTSTATUS st = PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, DemodPollLoop, o);
  if (!NT_SUCCESS(st)) return st;
  void* thread = nullptr;
  st = ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, ObjectType::Thread, KernelMode, &thread, nullptr);
  if (!NT_SUCCESS(st)) {
    // Without a reference it could not be waited for: stop it through its flag and handle.
    o->stop = 1;
    ZwClose(h);
    return st;
  }
  o->threadHandle = h;
  o->thread = thread;
  return STATUS_SUCCESS;
}

void StopSystemThread(CPollingObject* o) {
  if (!o || !o->thread) return;
  o->stop = 1;
  KeWaitForSingleObject(o->thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(o->thread);
  ZwClose(o->threadHandle);
  o->thread = nullptr;
  o->threadHandle = nullptr;
}

}  // namespace usbstick
