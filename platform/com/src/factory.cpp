/*
 * Turns a table of class templates into live objects and registry entries. A lookup by class
 * identifier yields a small reference-counted factory, which hands creation back to its template;
 * the template runs the create function and queries the new object. Factories keep only a pointer
 * to their template, so the table must outlive them. Registration walks the same kind of table,
 * writing or deleting keys and then calling the registrar if one is set.
 */
#include "com/factory.h"

#include <new>

#include "com/oleauto.h"
#include "registry/reg_key.h"

using vantra::registry::RegKey;

HRESULT CFactoryTemplate::CreateInstance(LPUNKNOWN outer, REFIID riid, void** ppv) const {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  if (!m_lpfnNew) return E_UNEXPECTED;
  HRESULT hr = S_OK;
  CUnknown* obj = m_lpfnNew(outer, &hr);
  if (!obj) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  if (FAILED(hr)) {
    // No reference has been taken yet, so the object is deleted directly rather than released.
    delete obj;
    return hr;
  }
  // Hold the object while it is asked for the interface, so that a failed query frees it.
  obj->NonDelegatingAddRef();
  // Asks the object itself, not its owner: when aggregated, the outer object must receive the
  // inner IUnknown instead of its own.
  hr = obj->NonDelegatingQueryInterface(riid, ppv);
  obj->NonDelegatingRelease();
  return hr;
}

namespace com {
namespace {
SetupRegistrar g_setup_registrar = nullptr;
}

std::atomic<long>& server_locks() {
  static std::atomic<long> locks{0};
  return locks;
}

HRESULT CClassFactory::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IClassFactory) {
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CClassFactory::Release() {
  // The new count is kept in a local because ref_ is gone once the object has deleted itself.
  long r = --ref_;
  if (r == 0) delete this;
  return static_cast<ULONG>(r);
}

HRESULT CClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  return template_->CreateInstance(outer, riid, ppv);
}

HRESULT CClassFactory::LockServer(BOOL lock) {
  if (lock)
    ++server_locks();
  else
    --server_locks();
  return S_OK;
}

HRESULT GetClassObject(const CFactoryTemplate* templates, int count, REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // With other interfaces turned away here, the QueryInterface below cannot fail, and it gives the
  // new factory, whose count starts at 0, its first reference.
  if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
  for (int i = 0; i < count; ++i) {
    const CFactoryTemplate& t = templates[i];
    if (!t.IsClassID(clsid)) continue;
    // A class listed without a create function is registered but cannot be made.
    if (!t.m_lpfnNew) return CLASS_E_CLASSNOTAVAILABLE;
    auto* f = new (std::nothrow) CClassFactory(&t);
    if (!f) return E_OUTOFMEMORY;
    return f->QueryInterface(riid, ppv);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

void SetSetupRegistrar(SetupRegistrar fn) { g_setup_registrar = fn; }
SetupRegistrar GetSetupRegistrar() { return g_setup_registrar; }

HRESULT RegisterTemplates(const CFactoryTemplate* templates, int count, const std::string& module_path, bool reg) {
  if (count < 0 || (count > 0 && !templates)) return E_INVALIDARG;
  // The first failure ends the loop; templates handled before it keep their new state.
  for (int i = 0; i < count; ++i) {
    const CFactoryTemplate& t = templates[i];
    if (!t.m_ClsID) continue;
    const std::string key = "CLSID\\" + guid_to_string(*t.m_ClsID);
    if (reg) {
      RegKey cls(HKEY_CLASSES_ROOT, key, true);
      RegKey server(HKEY_CLASSES_ROOT, key + "\\InprocServer32", true);
      if (!cls.WriteString("", to_utf8(wide_view(t.m_Name))) || !server.WriteString("", module_path) ||
          !server.WriteString("ThreadingModel", "Both"))
        return SELFREG_E_CLASS;
    } else {
      LONG rc = RegDeleteTree(HKEY_CLASSES_ROOT, key.c_str());
      // A key that is already gone does not count as a failure.
      if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return SELFREG_E_CLASS;
    }
    if (t.m_pAMovieSetup_Filter && g_setup_registrar) {
      HRESULT hr = g_setup_registrar(t, reg);
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}

}  // namespace com
