/*
 * Binds a codec library's two exports as all or nothing, frees the library again, and classifies
 * the system by a version code read through a replaceable function.
 */
#include "codecload/codecload.h"

#include "win/debug.h"
#include "win/seams.h"

namespace vantra::codecload {

bool BindCodecLibrary(HMODULE* module, const char* path, const char* create_name, const char* close_name,
                      FARPROC* create, FARPROC* close) {
  *create = nullptr;
  *close = nullptr;
  if (!module) return false;
  *module = path ? LoadLibrary(path) : nullptr;
  if (!*module) return false;
  *create = GetProcAddress(*module, create_name);
  *close = GetProcAddress(*module, close_name);
  if (!*create || !*close) {
    // One export alone is of no use, so the library is released and the caller's handle cleared.
    FreeCodecLibrary(module);
    *create = nullptr;
    *close = nullptr;
    return false;
  }
  return true;
}

void FreeCodecLibrary(HMODULE* module) {
  // Clearing the handle makes a second call do nothing.
  if (module && *module) {
    FreeLibrary(*module);
    *module = nullptr;
  }
}

int32_t IsWindowsVistaOrLater() {
  // Codes from 0x200500 on are the major-version-6 systems.
  const DWORD code = win::seams::os_version()();
  const bool vista = code >= 0x200500;
  OutputDebugStringA(vista ? "Microsoft Windows Vista \n" : "Microsoft Windows NT \n");
  return vista ? 1 : 0;
}

}  // namespace vantra::codecload
