// The codec library loader of the DTV video decoder and its codec container: a library bound
// by a pair of create and close exports whose object is made in one step, and the probe of the
// operating-system version the decoder branches on.
#pragma once

#include <cstdint>

#include "win/module.h"

namespace vantra::codecload {

using CloseFn = void (*)(void* object);

// Loads the library at `path` (a folder and a file name; the file is looked up as every
// library is), binds both exports and calls the create export. Null with `*module` cleared
// when the library does not load or lacks an export (it is then freed again); null with the
// library kept (its handle stored) when the create export returns null.
void* LoadCodecLibrary(HMODULE* module, const char* path, CloseFn* close, const char* create_name,
                       const char* close_name);
// Calls the close export with the object (when both are set), then frees the library and
// clears the handle.
void UnloadCodecLibrary(HMODULE* module, void* object, CloseFn close);

// 1 on the NT family from major version 6 on, through the operating-system version seam.
int32_t IsWindowsVistaOrLater();

}  // namespace vantra::codecload
