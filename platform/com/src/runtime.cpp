// Object creation by class identifier: built-in classes, then the registry and plug-ins.
//
// Every module (program or plug-in) that links this library has its own copy of it. So that
// a plug-in creating objects by class identifier sees the classes and plug-ins the program
// knows, the program hands its run-time to each plug-in it loads (vantra_com_attach), and the
// plug-in's copy asks the program's first.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "com/factory.h"
#include "registry/reg_key.h"
#include "runtime_link.h"
#include "vantra/bits.h"

using vantra::registry::RegKey;

namespace com {
namespace {

thread_local int t_init_count = 0;

struct Builtins {
  std::shared_mutex mutex;
  std::unordered_map<GUID, const CFactoryTemplate*> classes;
};
Builtins& builtins() {
  static Builtins b;
  return b;
}

struct Modules {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<ServerModule>> by_path;
};
Modules& modules() {
  static Modules m;
  return m;
}

std::atomic<const Runtime*> g_host{nullptr};  // the program's run-time, in a plug-in's copy

HRESULT builtin_class_object(REFCLSID clsid, REFIID riid, void** ppv) {
  const CFactoryTemplate* t = nullptr;
  {
    std::shared_lock lock(builtins().mutex);
    auto it = builtins().classes.find(clsid);
    if (it == builtins().classes.end()) return REGDB_E_CLASSNOTREG;
    t = it->second;
  }
  return GetClassObject(t, 1, clsid, riid, ppv);
}

// The plug-in registered for `clsid`, from HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32.
std::string server_path(REFCLSID clsid) {
  RegKey key(HKEY_CLASSES_ROOT, "CLSID\\" + guid_to_string(clsid) + "\\InprocServer32", false, KEY_READ);
  if (!key.IsOpen()) return {};
  return key.ReadString("").value_or("");
}

HRESULT local_class_object(REFCLSID clsid, REFIID riid, void** ppv) {
  HRESULT hr = builtin_class_object(clsid, riid, ppv);
  if (hr != REGDB_E_CLASSNOTREG) return hr;
  if (g_host) return REGDB_E_CLASSNOTREG;  // the program has looked in the registry already
  std::string path = server_path(clsid);
  if (path.empty()) return REGDB_E_CLASSNOTREG;
  const ServerModule* m = LoadServerModule(path);
  if (!m) return HRESULT_FROM_WIN32(126);  // the module cannot be loaded
  if (!m->DllGetClassObject) return HRESULT_FROM_WIN32(127);
  return m->DllGetClassObject(clsid, riid, ppv);
}

HRESULT class_object(REFCLSID clsid, REFIID riid, void** ppv) {
  if (const Runtime* host = g_host.load()) {
    HRESULT hr = host->get_class_object(clsid, riid, ppv);
    if (hr != REGDB_E_CLASSNOTREG) return hr;
  }
  return local_class_object(clsid, riid, ppv);
}

const Runtime kRuntime = {kRuntimeVersion, &local_class_object};

}  // namespace

const Runtime* this_runtime() { return &kRuntime; }

void attach_host(const Runtime* host) {
  if (!host || host == &kRuntime || host->version != kRuntimeVersion) return;
  const Runtime* none = nullptr;
  g_host.compare_exchange_strong(none, host);
}

HRESULT RegisterBuiltinClasses(const CFactoryTemplate* templates, int count) {
  if (!templates || count < 0) return E_INVALIDARG;
  std::unique_lock lock(builtins().mutex);
  for (int i = 0; i < count; ++i)
    if (templates[i].m_ClsID) builtins().classes[*templates[i].m_ClsID] = &templates[i];
  return S_OK;
}

void UnregisterBuiltinClass(REFCLSID clsid) {
  std::unique_lock lock(builtins().mutex);
  builtins().classes.erase(clsid);
}

namespace {

// Checks that `path` is a whole 64-bit little-endian ELF file before the loader maps it: the
// loader maps every loadable segment and touches it, so a segment past the end of a cut-off
// file would kill the process with SIGBUS. Empty when it may be loaded, else why not.
std::string CheckElfFile(const std::string& path) {
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return ec.message();
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> head(64);
  if (!in.read(reinterpret_cast<char*>(head.data()), 64)) return "not an ELF file (shorter than its header)";
  vantra::ByteReader h(head.data(), head.size());
  if (h.u32be() != 0x7F454C46) return "not an ELF file";
  if (h.u8() != 2 || h.u8() != 1) return "not a 64-bit little-endian ELF file";
  h.seek(32);
  const uint64_t phoff = h.u64le();
  h.seek(54);
  const uint16_t phentsize = h.u16le(), phnum = h.u16le();
  if (phentsize < 56 || phnum == 0) return "ELF file without program headers";
  const uint64_t table = uint64_t{phentsize} * phnum;
  if (phoff > size || table > size - phoff) return "truncated ELF file (program headers past its end)";
  std::vector<uint8_t> ph(static_cast<size_t>(table));
  in.seekg(static_cast<std::streamoff>(phoff));
  if (!in.read(reinterpret_cast<char*>(ph.data()), static_cast<std::streamsize>(table))) return "unreadable ELF file";
  vantra::ByteReader r(ph.data(), ph.size());
  for (uint16_t i = 0; i < phnum; ++i) {
    vantra::ByteReader e = r.sub(phentsize);
    const uint32_t type = e.u32le();
    e.skip(4);
    const uint64_t offset = e.u64le();
    e.skip(16);
    const uint64_t filesz = e.u64le();
    if (type == 1 && (offset > size || filesz > size - offset))  // PT_LOAD
      return "truncated ELF file (a loadable segment lies past its end, " + std::to_string(size) + " bytes)";
  }
  return {};
}

}  // namespace

const ServerModule* LoadServerModule(const std::string& path, std::string* error) {
  std::error_code ec;
  std::string key = std::filesystem::weakly_canonical(path, ec).string();
  if (ec || key.empty()) key = path;
  auto& mods = modules();
  std::lock_guard lock(mods.mutex);
  if (auto it = mods.by_path.find(key); it != mods.by_path.end()) return it->second.get();
  if (std::string bad = CheckElfFile(key); !bad.empty()) {
    if (error) *error = bad;
    return nullptr;
  }
  void* h = dlopen(key.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    if (error) *error = dlerror();
    return nullptr;
  }
  auto m = std::make_unique<ServerModule>();
  m->path = key;
  m->handle = h;
  // Function pointers from dlsym: the plug-ins export these with exactly these types.
  auto sym = [h](const char* name) { return dlsym(h, name); };
  m->DllGetClassObject = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(sym("DllGetClassObject"));
  m->DllCanUnloadNow = reinterpret_cast<HRESULT (*)()>(sym("DllCanUnloadNow"));
  m->DllRegisterServer = reinterpret_cast<HRESULT (*)()>(sym("DllRegisterServer"));
  m->DllUnregisterServer = reinterpret_cast<HRESULT (*)()>(sym("DllUnregisterServer"));
  if (auto attach = reinterpret_cast<void (*)(const Runtime*)>(sym(kAttachSymbol))) attach(&kRuntime);
  // Modules stay loaded: objects and threads of a plug-in may outlive any count we keep.
  return mods.by_path.emplace(key, std::move(m)).first->second.get();
}

std::vector<RegisteredClass> RegisteredClasses() {
  std::vector<RegisteredClass> out;
  RegKey clsids(HKEY_CLASSES_ROOT, "CLSID", false, KEY_READ);
  if (!clsids.IsOpen()) return out;
  for (const auto& name : clsids.GetKeyNames()) {
    auto id = guid_from_string(name);
    if (!id) continue;
    RegKey cls(HKEY_CLASSES_ROOT, "CLSID\\" + name, false, KEY_READ);
    RegKey server(HKEY_CLASSES_ROOT, "CLSID\\" + name + "\\InprocServer32", false, KEY_READ);
    if (!server.IsOpen()) continue;
    out.push_back({*id, cls.ReadString("", ""), server.ReadString("", ""), server.ReadString("ThreadingModel", "")});
  }
  return out;
}

}  // namespace com

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

HRESULT CoInitializeEx(void*, DWORD) { return com::t_init_count++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
  if (com::t_init_count > 0) --com::t_init_count;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD, void*, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  return com::class_object(clsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  ComPtr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, factory.put_void());
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(outer, riid, ppv);
}

void* CoTaskMemAlloc(size_t size) { return std::malloc(size ? size : 1); }
void* CoTaskMemRealloc(void* p, size_t size) { return std::realloc(p, size ? size : 1); }
void CoTaskMemFree(void* p) { std::free(p); }
