#include "codecload/codecload.h"

#include "win/debug.h"
#include "win/seams.h"

namespace vantra::codecload {

void* LoadCodecLibrary(HMODULE* module, const char* path, CloseFn* close, const char* create_name,
                       const char* close_name) {
  if (close) *close = nullptr;
  if (!module) return nullptr;
  *module = path ? LoadLibrary(path) : nullptr;
  if (!*module) return nullptr;
  auto create = reinterpret_cast<void* (*)()>(GetProcAddress(*module, create_name));
  auto closer = reinterpret_cast<CloseFn>(GetProcAddress(*module, close_name));
  if (close) *close = closer;
  if (!create || !closer) {
    FreeLibrary(*module);
    *module = nullptr;
    if (close) *close = nullptr;
    return nullptr;
  }
  return create();
}

void UnloadCodecLibrary(HMODULE* module, void* object, CloseFn close) {
  if (close && object) close(object);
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
