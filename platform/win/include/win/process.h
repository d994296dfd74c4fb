// Starting other programs (posix_spawn). The process handle is waitable like any other
// (WaitForSingleObject with a time-out) and gives the exit code once the program has ended.
// Children are always reaped, also after their handle is closed.
#pragma once

#include <string>
#include <vector>

#include "win/error.h"
#include "win/types.h"

namespace win {

// Starts `program` (looked up on PATH when it has no "/") with `args` (not including the
// program name). Returns null and sets the last error when it cannot be started.
HANDLE start_process(const std::string& program, const std::vector<std::string>& args, DWORD* process_id = nullptr);

}  // namespace win

// STILL_ACTIVE while running; a program ended by a signal gives 128 + the signal number.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code);
