// The COM run-time: per-thread initialisation, task memory, class factories, and object
// creation by class identifier. A class is found first among the classes registered in this
// process (RegisterBuiltinClasses: the platform's own, such as the system filters), then
// under HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 in the registry, whose plug-in (.so)
// is loaded once and asked for its factory through DllGetClassObject.
//
// There are no apartments and no marshalling: every object is free-threaded, and a thread
// need not call CoInitialize to create objects. All creation contexts are in-process.
#pragma once

#include <string>
#include <vector>

#include "com/unknown.h"

using LPUNKNOWN = IUnknown*;
using LPCOLESTR = const WCHAR*;
using LPOLESTR = WCHAR*;

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;
};
VANTRA_DEFINE_IID(IClassFactory, "00000001-0000-0000-C000-000000000046");

// Creation contexts; every one is served in-process.
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// S_OK on a thread's first call, S_FALSE on every further one; each needs a CoUninitialize.
HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();

// outer: the controlling unknown when the new object is to be aggregated (riid must then be
// IID_IUnknown). REGDB_E_CLASSNOTREG for an unknown class, CLASS_E_NOAGGREGATION,
// E_NOINTERFACE; *ppv is null on failure.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv);
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* server_info, REFIID riid, void** ppv);

// Memory passed between objects and their callers (format blocks, arrays of GUIDs, names).
void* CoTaskMemAlloc(size_t size);
void* CoTaskMemRealloc(void* p, size_t size);
void CoTaskMemFree(void* p);

// "{XXXXXXXX-...}" text of a GUID in UTF-16: returns the characters written with the NUL
// (39), or 0 when `max` is too small.
int StringFromGUID2(REFGUID g, LPOLESTR out, int max);
// Parses "{XXXXXXXX-...}" (braces required); CO_E_CLASSSTRING when malformed.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* out);
constexpr HRESULT CO_E_CLASSSTRING = hr_from_u32(0x800401F3);

// Type of CoCreateInstance's out-parameter, for ComPtr users.
template <class I>
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, ComPtr<I>& out) {
  return CoCreateInstance(clsid, outer, context, iid_of<I>, out.put_void());
}

struct CFactoryTemplate;

namespace com {

// Registers classes served from inside this process; later registrations of the same class
// replace earlier ones. The templates must outlive their registration.
HRESULT RegisterBuiltinClasses(const CFactoryTemplate* templates, int count);
void UnregisterBuiltinClass(REFCLSID clsid);

// A loaded plug-in and its entry points (any of them may be missing).
struct ServerModule {
  std::string path;
  void* handle = nullptr;
  HRESULT (*DllGetClassObject)(REFCLSID, REFIID, void**) = nullptr;
  HRESULT (*DllCanUnloadNow)() = nullptr;
  HRESULT (*DllRegisterServer)() = nullptr;
  HRESULT (*DllUnregisterServer)() = nullptr;
};

// Loads a plug-in once per path for the life of the process. nullptr (and the reason in
// `error`) when it cannot be loaded.
const ServerModule* LoadServerModule(const std::string& path, std::string* error = nullptr);

// A class registered under HKEY_CLASSES_ROOT\CLSID with an in-process server.
struct RegisteredClass {
  CLSID clsid;
  std::string name;
  std::string path;
  std::string threading_model;
};
std::vector<RegisteredClass> RegisteredClasses();

}  // namespace com
