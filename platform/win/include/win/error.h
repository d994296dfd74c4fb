// Common to every family of calls: the calling thread's last error code, as the original's
// calls report failures, and closing a handle of any kind.
#pragma once

#include "win/types.h"

DWORD GetLastError();
void SetLastError(DWORD code);

// Closes any handle of this layer (event, semaphore, thread, process, file, find, mapping,
// mutex). Closing the last handle of a running thread waits for the thread to end.
BOOL CloseHandle(HANDLE h);
