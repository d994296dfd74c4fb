// The codec library loader of the DTV video decoder and its codec container: a library bound
// by a pair of create and close exports whose object is made in one step, and the probe of the
// operating-system version the decoder branches on.
#pragma once

#include <cstdint>

#include "win/module.h"

namespace vantra::codecload {

// Loads the library at `path` (a folder and a file name; the file is looked up as every
// library is) and binds both exports. False with `*module` cleared when the library does not
// load or lacks an export (it is then freed again).
bool BindCodecLibrary(HMODULE* module, const char* path, const char* create_name, const char* close_name,
                      FARPROC* create, FARPROC* close);
// Frees the library (when loaded) and clears the handle.
void FreeCodecLibrary(HMODULE* module);

// Binds the library's exports and calls the create export (each through its own type). Null
// with nothing loaded when the library or an export is missing; null with the library kept
// (its handle stored) when the create export returns null.
template <class T>
T* LoadCodecLibrary(HMODULE* module, const char* path, void (**close)(T*), const char* create_name,
                    const char* close_name) {
  FARPROC create_fn = nullptr, close_fn = nullptr;
  if (close) *close = nullptr;
  if (!BindCodecLibrary(module, path, create_name, close_name, &create_fn, &close_fn)) return nullptr;
  if (close) *close = reinterpret_cast<void (*)(T*)>(close_fn);
  return reinterpret_cast<T* (*)()>(create_fn)();
}

// Calls the close export with the object (when both are set), then frees the library.
template <class T>
void UnloadCodecLibrary(HMODULE* module, T* object, void (*close)(T*)) {
  if (close && object) close(object);
  FreeCodecLibrary(module);
}

// 1 on the NT family from major version 6 on, through the operating-system version seam.
int32_t IsWindowsVistaOrLater();

}  // namespace vantra::codecload
