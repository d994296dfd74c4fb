// Filter registration: the setup data a filter declares (merit, pins, media types), how it is
// written into the registry under its category, the system device enumerator that lists a
// category as monikers with property bags ("FriendlyName", "DevicePath", "CLSID"), and the
// filter mapper that finds registered filters by the types of their pins.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dshow/graph.h"

// Setup data, as filters declare it next to their factory templates.
struct AMOVIESETUP_MEDIATYPE {
  const CLSID* clsMajorType;
  const CLSID* clsMinorType;
};
using REGPINTYPES = AMOVIESETUP_MEDIATYPE;

struct AMOVIESETUP_PIN {
  const WCHAR* strName;
  BOOL bRendered;
  BOOL bOutput;
  BOOL bZero;
  BOOL bMany;
  const CLSID* clsConnectsToFilter;
  const WCHAR* strConnectsToPin;
  UINT nMediaTypes;
  const AMOVIESETUP_MEDIATYPE* lpMediaType;
};
using REGFILTERPINS = AMOVIESETUP_PIN;

struct AMOVIESETUP_FILTER {
  const CLSID* clsID;
  const WCHAR* strName;
  DWORD dwMerit;
  UINT nPins;
  const AMOVIESETUP_PIN* lpPin;
  const CLSID* clsCategory = nullptr;  // default: the DirectShow filters category
};

// Setup data built from arrays, so that every count is the array's own: an input or output
// pin that is neither rendered, optional nor many, and a filter with its pins.
namespace dshow {
template <size_t N>
constexpr AMOVIESETUP_PIN InputPin(const WCHAR* name, const AMOVIESETUP_MEDIATYPE (&types)[N],
                                   const CLSID* connectsToFilter = nullptr, const WCHAR* connectsToPin = nullptr) {
  return {name, FALSE, FALSE, FALSE, FALSE, connectsToFilter, connectsToPin, UINT(N), types};
}
template <size_t N>
constexpr AMOVIESETUP_PIN OutputPin(const WCHAR* name, const AMOVIESETUP_MEDIATYPE (&types)[N],
                                    const CLSID* connectsToFilter = nullptr, const WCHAR* connectsToPin = nullptr) {
  return {name, FALSE, TRUE, FALSE, FALSE, connectsToFilter, connectsToPin, UINT(N), types};
}
template <size_t N>
constexpr AMOVIESETUP_FILTER FilterSetup(const CLSID* clsid, const WCHAR* name, DWORD merit,
                                         const AMOVIESETUP_PIN (&pins)[N]) {
  return {clsid, name, merit, UINT(N), pins};
}
}  // namespace dshow

struct REGFILTER2 {
  DWORD dwVersion;  // 1: rgPins
  DWORD dwMerit;
  ULONG cPins;
  const REGFILTERPINS* rgPins;
};

// ---- Device enumeration ----
struct IBindCtx;
struct IEnumMoniker;

struct IMoniker : IPersistStream {
  virtual HRESULT BindToObject(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riidResult, void** ppvResult) = 0;
  virtual HRESULT BindToStorage(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riid, void** ppvObj) = 0;
  virtual HRESULT Reduce(IBindCtx* pbc, DWORD dwReduceHowFar, IMoniker** ppmkToLeft, IMoniker** ppmkReduced) = 0;
  virtual HRESULT ComposeWith(IMoniker* pmkRight, BOOL fOnlyIfNotGeneric, IMoniker** ppmkComposite) = 0;
  virtual HRESULT Enum(BOOL fForward, IEnumMoniker** ppenumMoniker) = 0;
  virtual HRESULT IsEqual(IMoniker* pmkOtherMoniker) = 0;
  virtual HRESULT Hash(DWORD* pdwHash) = 0;
  virtual HRESULT IsRunning(IBindCtx* pbc, IMoniker* pmkToLeft, IMoniker* pmkNewlyRunning) = 0;
  virtual HRESULT GetTimeOfLastChange(IBindCtx* pbc, IMoniker* pmkToLeft, FILETIME* pFileTime) = 0;
  virtual HRESULT Inverse(IMoniker** ppmk) = 0;
  virtual HRESULT CommonPrefixWith(IMoniker* pmkOther, IMoniker** ppmkPrefix) = 0;
  virtual HRESULT RelativePathTo(IMoniker* pmkOther, IMoniker** ppmkRelPath) = 0;
  virtual HRESULT GetDisplayName(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR* ppszDisplayName) = 0;
  virtual HRESULT ParseDisplayName(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR pszDisplayName, ULONG* pchEaten,
                                   IMoniker** ppmkOut) = 0;
  virtual HRESULT IsSystemMoniker(DWORD* pdwMksys) = 0;
};
VANTRA_DEFINE_IID(IMoniker, "0000000F-0000-0000-C000-000000000046");

struct IEnumMoniker : IUnknown {
  virtual HRESULT Next(ULONG celt, IMoniker** rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumMoniker** ppenum) = 0;
};
VANTRA_DEFINE_IID(IEnumMoniker, "00000102-0000-0000-C000-000000000046");

struct ICreateDevEnum : IUnknown {
  // S_FALSE (and no enumerator) when the category is empty.
  virtual HRESULT CreateClassEnumerator(REFCLSID clsidDeviceClass, IEnumMoniker** ppEnumMoniker, DWORD dwFlags) = 0;
};
VANTRA_DEFINE_IID(ICreateDevEnum, "29840822-5B84-11D0-BD3B-00A0C911CE86");

struct REGPINMEDIUM {
  CLSID clsMedium;
  DWORD dw1;
  DWORD dw2;
};

struct IFilterMapper2 : IUnknown {
  virtual HRESULT CreateCategory(REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description) = 0;
  virtual HRESULT UnregisterFilter(const CLSID* pclsidCategory, LPCOLESTR szInstance, REFCLSID Filter) = 0;
  virtual HRESULT RegisterFilter(REFCLSID clsidFilter, LPCWSTR Name, IMoniker** ppMoniker, const CLSID* pclsidCategory,
                                 LPCOLESTR szInstance, const REGFILTER2* prf2) = 0;
  // Registered filters (monikers, highest merit first) with merit >= dwMerit whose pins take
  // the given (major, minor) pairs; bExactMatch: wildcards in the registration do not match.
  virtual HRESULT EnumMatchingFilters(IEnumMoniker** ppEnum, DWORD dwFlags, BOOL bExactMatch, DWORD dwMerit,
                                      BOOL bInputNeeded, DWORD cInputTypes, const GUID* pInputTypes,
                                      const REGPINMEDIUM* pMedIn, const CLSID* pPinCategoryIn, BOOL bRender,
                                      BOOL bOutputNeeded, DWORD cOutputTypes, const GUID* pOutputTypes,
                                      const REGPINMEDIUM* pMedOut, const CLSID* pPinCategoryOut) = 0;
};
VANTRA_DEFINE_IID(IFilterMapper2, "B79BB0B0-33C1-11D1-ABE1-00A0C905F375");

namespace dshow {

RegFilter FromSetup(const AMOVIESETUP_FILTER& setup);

// Writes HKCR\CLSID\{category}\Instance\{clsid} with "CLSID", "FriendlyName", "Merit" and
// "FilterData" (merit, pins and types); unregistering removes that key.
HRESULT RegisterFilter(const RegFilter& filter);
HRESULT UnregisterFilter(REFCLSID category, REFCLSID clsid);
// The filters registered under a category (bad "FilterData" entries are skipped).
std::vector<RegFilter> RegisteredFilters(REFCLSID category);

// Offers built-in classes with set-up data (decoders and splitters linked into the program) to
// the graph's intelligent connect, beside the registered plug-ins; a registered entry of the
// same class comes first. The templates must outlive the process's graphs.
void OfferBuiltinFilters(const CFactoryTemplate* templates, int count);

// FilterData record: the registry form of merit, pins and pin types.
std::vector<uint8_t> EncodeFilterData(const RegFilter& filter);
// False for truncated or malformed data; `filter` keeps what it had.
bool DecodeFilterData(const uint8_t* data, size_t size, RegFilter* filter);

// Devices that are not registered filters (kernel-streaming filters and the like) join a
// category through a provider: each entry has its property-bag values and a way to create it.
struct DeviceEntry {
  std::string friendlyName;
  std::string devicePath;
  CLSID clsid = GUID_NULL;
  std::function<HRESULT(IBaseFilter**)> create;
};
using DeviceProvider = std::function<std::vector<DeviceEntry>(REFCLSID category)>;
// Returns a token for RemoveDeviceProvider.
int AddDeviceProvider(DeviceProvider provider);
void RemoveDeviceProvider(int token);

HRESULT CreateSystemDeviceEnum(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateFilterMapper(IUnknown* outer, REFIID riid, void** ppv);

// The catalog of registered filters that graphs use by default: in-process registrations,
// then the registry's DirectShow filters category.
FilterCatalog& RegistryCatalog();

// Registers this layer's classes (graph, clock, system filters, device enumerator, mapper)
// for CoCreateInstance inside the process. Done at start-up; safe to call again.
void RegisterSystemClasses();

}  // namespace dshow
