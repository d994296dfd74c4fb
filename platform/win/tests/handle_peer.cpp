// A library for the shared-handle tests: links the layer on its own, as a plug-in does, and
// works on handles it is given or makes.
#include "win/sync.h"

#define PEER_EXPORT extern "C" __attribute__((visibility("default")))

PEER_EXPORT int PeerSetEvent(HANDLE h) { return SetEvent(h); }
PEER_EXPORT HANDLE PeerCreateEvent() { return CreateEvent(nullptr, TRUE, FALSE, nullptr); }
PEER_EXPORT HANDLE PeerCreateSemaphore() { return CreateSemaphore(nullptr, 0, 1, nullptr); }
PEER_EXPORT DWORD PeerWait(HANDLE h, DWORD ms) { return WaitForSingleObject(h, ms); }
PEER_EXPORT int PeerClose(HANDLE h) { return CloseHandle(h); }
