// The entry points every plug-in exports, over the plug-in's own g_Templates table. Linked
// into each plug-in through vantra_com_server; the symbols are plain C names. They are weak:
// a plug-in that needs more (tracing, extra keys) defines its own and calls
// com::ServerRegister from it.
#include <dlfcn.h>
#include <stdlib.h>

#include <mutex>
#include <string>

#include "com/factory.h"
#include "runtime_link.h"

#define VANTRA_EXPORT extern "C" __attribute__((weak, visibility("default")))

namespace {

// Runs each template's init routine once, when the module is first used, and again with
// FALSE when the module goes away.
struct ModuleInit {
  std::once_flag once;
  bool loaded = false;
  void ensure() {
    std::call_once(once, [this] {
      for (int i = 0; i < g_cTemplates; ++i)
        if (g_Templates[i].m_lpfnInit) g_Templates[i].m_lpfnInit(TRUE, g_Templates[i].m_ClsID);
      loaded = true;
    });
  }
  ~ModuleInit() {
    if (!loaded) return;
    for (int i = 0; i < g_cTemplates; ++i)
      if (g_Templates[i].m_lpfnInit) g_Templates[i].m_lpfnInit(FALSE, g_Templates[i].m_ClsID);
  }
};
ModuleInit g_init;

// Absolute path of this module, as the registry records it.
std::string module_path() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&module_path), &info) || !info.dli_fname) return {};
  char* real = realpath(info.dli_fname, nullptr);
  if (!real) return info.dli_fname;
  std::string out = real;
  free(real);
  return out;
}

}  // namespace

HRESULT com::ServerRegister(bool reg) {
  g_init.ensure();
  std::string path = module_path();
  if (path.empty()) return SELFREG_E_CLASS;
  return com::RegisterTemplates(g_Templates, g_cTemplates, path, reg);
}

VANTRA_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  g_init.ensure();
  return com::GetClassObject(g_Templates, g_cTemplates, clsid, riid, ppv);
}

VANTRA_EXPORT HRESULT DllCanUnloadNow() {
  return com::object_count() == 0 && com::server_locks() == 0 ? S_OK : S_FALSE;
}

VANTRA_EXPORT HRESULT DllRegisterServer() { return com::ServerRegister(true); }

VANTRA_EXPORT HRESULT DllUnregisterServer() { return com::ServerRegister(false); }

// Called by the loading program with its run-time (see runtime.cpp).
VANTRA_EXPORT void vantra_com_attach(const com::Runtime* host) { com::attach_host(host); }
