// Class factories over a table of factory templates. A plug-in defines its table
//
//   const CFactoryTemplate g_Templates[] = {
//       {u"Velmo PSI Parser2", &CLSID_PsiParser, CPsiParser::CreateInstance, nullptr, &sudPsiParser},
//   };
//   const int g_cTemplates = int(std::size(g_Templates));
//
// and links vantra_com_server, which exports DllGetClassObject, DllCanUnloadNow,
// DllRegisterServer and DllUnregisterServer for it. The same templates serve the classes
// registered inside a process (com::RegisterBuiltinClasses).
#pragma once

#include <atomic>
#include <iterator>

#include "com/com.h"

// Setup data of a filter (merit, pins, media types), defined by the filter-graph layer.
struct AMOVIESETUP_FILTER;

// Makes a new object; `outer` is the controlling unknown when aggregated. On failure returns
// null or sets *phr to a failure (the object, if any, is then deleted).
using LPFNNewCOMObject = CUnknown* (*)(LPUNKNOWN outer, HRESULT* phr);
// Called with TRUE when the module is first used and FALSE when it is unloaded.
using LPFNInitRoutine = void (*)(BOOL loading, const CLSID* clsid);

struct CFactoryTemplate {
  const WCHAR* m_Name;
  const CLSID* m_ClsID;
  LPFNNewCOMObject m_lpfnNew;  // null: the class is registered but cannot be created
  LPFNInitRoutine m_lpfnInit;
  const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

  bool IsClassID(REFCLSID clsid) const { return m_ClsID && *m_ClsID == clsid; }
  // Creates an object and queries it for riid (the factory's work, shared with built-in classes).
  HRESULT CreateInstance(LPUNKNOWN outer, REFIID riid, void** ppv) const;
};

// The plug-in's table (defined by each plug-in that links vantra_com_server).
extern const CFactoryTemplate g_Templates[];
extern const int g_cTemplates;

namespace com {

// Server locks (IClassFactory::LockServer) of this module; with com::object_count() they
// decide DllCanUnloadNow.
std::atomic<long>& server_locks();

// The class factory for one template.
class CClassFactory final : public IClassFactory {
 public:
  explicit CClassFactory(const CFactoryTemplate* t) : template_(t) { ++object_count(); }
  ~CClassFactory() { --object_count(); }
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return static_cast<ULONG>(++ref_); }
  ULONG Release() override;
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
  HRESULT LockServer(BOOL lock) override;

 private:
  const CFactoryTemplate* template_;
  std::atomic<long> ref_{0};
};

// Hands out a factory for `clsid` among `templates` (DllGetClassObject's work).
// CLASS_E_CLASSNOTAVAILABLE when the class is not there or has no create function.
HRESULT GetClassObject(const CFactoryTemplate* templates, int count, REFCLSID clsid, REFIID riid, void** ppv);

// Registration of setup data (filter merit, pins) beyond the COM class itself: set by the
// filter-graph layer inside a plug-in before registration runs. Called once per template that
// has setup data; `reg` false when unregistering.
using SetupRegistrar = HRESULT (*)(const CFactoryTemplate& t, bool reg);
void SetSetupRegistrar(SetupRegistrar fn);
SetupRegistrar GetSetupRegistrar();

// Writes HKCR\CLSID\{clsid} (default value: name), \InprocServer32 (default: `module_path`,
// ThreadingModel "Both") for each template; unregistering deletes HKCR\CLSID\{clsid}.
HRESULT RegisterTemplates(const CFactoryTemplate* templates, int count, const std::string& module_path, bool reg);

// Inside a plug-in linking vantra_com_server: registers (or removes) the plug-in's g_Templates
// under its own path. What DllRegisterServer/DllUnregisterServer do; a plug-in that exports
// its own versions of those calls this.
HRESULT ServerRegister(bool reg);

}  // namespace com
