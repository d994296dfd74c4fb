// Filter registration in the registry, the system device enumerator, the filter mapper and
// this layer's class table.
#include <algorithm>
#include <map>
#include <mutex>

#include "classes.h"
#include "enum.h"
#include "com/oleauto.h"
#include "dshow/base.h"
#include "dshow/filters.h"
#include "dshow/setup.h"
#include "registry/reg_key.h"
#include "vantra/bits.h"

using vantra::registry::RegKey;

namespace dshow {

namespace {

// RegisterFilter, UnregisterFilter and RegisteredFilters all build their path from this one; each
// filter is a subkey below it, named by its class id.
std::string InstanceKey(REFCLSID category) { return "CLSID\\" + guid_to_string(category) + "\\Instance"; }

// First word of the FilterData value. DecodeFilterData refuses any other number and
// RegisteredFilters then drops the entry, so a change of layout needs a new number here and hides
// what was written before it.
constexpr uint32_t kFilterDataVersion = 2;

// Lowest byte first whatever the host's byte order, to match the u32le reads in DecodeFilterData:
// 2 becomes the bytes 2, 0, 0, 0.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
// Writes 16 bytes, the three integer fields lowest byte first and Data4 as it stands; ReadGuid
// must take them back in the same order.
void PutGuid(std::vector<uint8_t>& out, const GUID& g) {
  PutU32(out, g.Data1);
  out.push_back(uint8_t(g.Data2));
  out.push_back(uint8_t(g.Data2 >> 8));
  out.push_back(uint8_t(g.Data3));
  out.push_back(uint8_t(g.Data3 >> 8));
  out.insert(out.end(), g.Data4, g.Data4 + 8);
}
// The prefix counts UTF-16 units, not bytes, and no terminator follows: u"In" takes 4 + 2 * 2 = 8
// bytes, an empty string 4.
void PutText(std::vector<uint8_t>& out, const std::u16string& s) {
  PutU32(out, uint32_t(s.size()));
  for (char16_t c : s) {
    out.push_back(uint8_t(c));
    out.push_back(uint8_t(c >> 8));
  }
}
GUID ReadGuid(vantra::ByteReader& r) {
  GUID g{};
  g.Data1 = r.u32le();
  g.Data2 = r.u16le();
  g.Data3 = r.u16le();
  for (auto& b : g.Data4) b = r.u8();
  return g;
}
bool ReadText(vantra::ByteReader& r, std::u16string* s) {
  uint32_t n = r.u32le();
  // The count is checked against the bytes that remain before anything is appended, so a damaged
  // length fails at once and leaves *s as it was.
  if (!r.ok() || !r.has(size_t(n) * 2) || n > 4096) return false;
  s->clear();
  for (uint32_t i = 0; i < n; ++i) s->push_back(char16_t(r.u16le()));
  return r.ok();
}

// ---- registry-backed catalog ----
struct OfferedFilters {
  std::mutex lock;
  // Borrowed pointers, each to a template that has setup data: OfferBuiltinFilters drops the
  // others, and Filters dereferences the setup pointer without a check.
  std::vector<const CFactoryTemplate*> templates;
};
// Allocated once and not deleted, so the list can still be used while static objects are being
// destroyed at exit.
OfferedFilters& offered() {
  static auto* o = new OfferedFilters;  // static initialisers of other files offer theirs
  return *o;
}

// Reads the registry afresh on each call and adds the templates given to OfferBuiltinFilters.
// Entries of kClasses show up here only if they were registered or offered.
class CRegistryCatalog final : public FilterCatalog {
 public:
  std::vector<RegFilter> Filters() override {
    std::vector<RegFilter> out = RegisteredFilters(CLSID_LegacyAmFilterCategory);
    std::lock_guard g(offered().lock);
    for (const CFactoryTemplate* t : offered().templates) {
      RegFilter f = FromSetup(*t->m_pAMovieSetup_Filter);
      // The template's class id takes precedence over the one in its setup data, as in
      // SetupRegistrar, so a filter is listed and registered under the same id.
      if (t->m_ClsID) f.clsid = *t->m_ClsID;
      // Registered entries are already in the list, so a filter that is both registered and
      // offered keeps the merit and pins from the registry.
      if (std::none_of(out.begin(), out.end(), [&](const RegFilter& r) { return r.clsid == f.clsid; }))
        out.push_back(std::move(f));
    }
    return out;
  }
  HRESULT CreateFilter(REFCLSID clsid, IBaseFilter** ppFilter) override {
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(ppFilter));
  }
};

// ---- device providers and built-in setup data ----
// Providers register from static initialisers of other files too, so the list is built on
// first use rather than at an unordered moment of start-up.
struct Providers {
  std::mutex lock;
  // Keyed by token, so iteration follows the order of registration and removing one provider
  // leaves the other tokens valid.
  std::map<int, DeviceProvider> list;
  int next = 1;
};
Providers& providers() {
  static Providers p;
  return p;
}

// ---- monikers ----
struct DeviceRecord {
  // Goes into the display name of entries that have no device path.
  GUID category;
  DeviceEntry entry;
};

// Holds its own copy of the entry, so it stays usable after the enumeration that made it.
// BindToStorage describes the device without creating it; BindToObject creates the filter.
class CDeviceMoniker final : public CUnknown, public IMoniker {
 public:
  explicit CDeviceMoniker(DeviceRecord rec) : CUnknown("Device moniker"), rec_(std::move(rec)) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // IMoniker derives from IPersistStream and that from IPersist, so one pointer serves all
    // three.
    if (riid == IID_IMoniker || riid == IID_IPersistStream || riid == IID_IPersist)
      return GetInterface(static_cast<IMoniker*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT GetClassID(CLSID*) override { return E_NOTIMPL; }
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Load(IStream*) override { return E_NOTIMPL; }
  HRESULT Save(IStream*, BOOL) override { return E_NOTIMPL; }
  HRESULT GetSizeMax(ULONGLONG*) override { return E_NOTIMPL; }

  HRESULT BindToObject(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    ComPtr<IBaseFilter> f;
    // An entry with its own create function is built by that function and its class id is not
    // used. Entries made from registered or built-in filters leave it null and go through COM.
    HRESULT hr = rec_.entry.create
                     ? rec_.entry.create(f.put())
                     : CoCreateInstance(rec_.entry.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void());
    // A create call that reports success but gives no object becomes E_FAIL, since f is
    // dereferenced next. The query then gives the caller its own reference and f drops the one
    // from creation.
    if (FAILED(hr) || !f) return FAILED(hr) ? hr : E_FAIL;
    return f->QueryInterface(riid, ppv);
  }
  HRESULT BindToStorage(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!(riid == IID_IPropertyBag)) return E_NOINTERFACE;
    // Each call fills a new bag, so what a caller writes into it does not reach rec_. DevicePath
    // and CLSID are left out when the entry has none; readers must expect them to be missing.
    ComPtr<IPropertyBag> bag;
    HRESULT hr = com::CreateMemoryPropertyBag(bag.put());
    if (FAILED(hr)) return hr;
    com::Variant name(rec_.entry.friendlyName);
    bag->Write(u"FriendlyName", name.get());
    if (!rec_.entry.devicePath.empty()) {
      com::Variant path(rec_.entry.devicePath);
      bag->Write(u"DevicePath", path.get());
    }
    if (!(rec_.entry.clsid == GUID_NULL)) {
      com::Variant clsid(guid_to_string(rec_.entry.clsid));
      bag->Write(u"CLSID", clsid.get());
    }
    *ppv = bag.detach();
    return S_OK;
  }
  HRESULT Reduce(IBindCtx*, DWORD, IMoniker**, IMoniker**) override { return E_NOTIMPL; }
  HRESULT ComposeWith(IMoniker*, BOOL, IMoniker**) override { return E_NOTIMPL; }
  HRESULT Enum(BOOL, IEnumMoniker** pp) override {
    if (pp) *pp = nullptr;
    return S_OK;
  }
  // Compares objects, not devices: monikers from two enumerations differ even if their display
  // names are equal.
  HRESULT IsEqual(IMoniker* other) override { return other == this ? S_OK : S_FALSE; }
  HRESULT Hash(DWORD* h) override {
    if (!h) return E_POINTER;
    *h = DWORD(std::hash<std::string>()(DisplayName()));
    return S_OK;
  }
  HRESULT IsRunning(IBindCtx*, IMoniker*, IMoniker*) override { return S_FALSE; }
  HRESULT GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME*) override { return E_NOTIMPL; }
  HRESULT Inverse(IMoniker**) override { return E_NOTIMPL; }
  HRESULT CommonPrefixWith(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
  HRESULT RelativePathTo(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
  HRESULT GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* name) override {
    if (!name) return E_POINTER;
    *name = TaskStrDup(ToUtf16(DisplayName()));
    return S_OK;
  }
  HRESULT ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG*, IMoniker**) override { return E_NOTIMPL; }
  HRESULT IsSystemMoniker(DWORD* p) override {
    if (p) *p = 0;
    return S_FALSE;
  }

 private:
  // A device path names the entry by itself; without one, category and class id do. GetDisplayName
  // and Hash both rest on this text, so monikers with equal names hash alike within a process.
  std::string DisplayName() const {
    if (!rec_.entry.devicePath.empty()) return "@device:pnp:" + rec_.entry.devicePath;
    return "@device:sw:" + guid_to_string(rec_.category) + "\\" + guid_to_string(rec_.entry.clsid);
  }
  DeviceRecord rec_;
};

using CEnumMonikers = CSnapshotEnum<IEnumMoniker, IMoniker>;

// The temporary reference keeps the object alive across the query. After the release m is the sole
// owner, and had the query failed the release would have destroyed the object.
ComPtr<IMoniker> MakeMoniker(const GUID& category, const DeviceEntry& e) {
  ComPtr<IMoniker> m;
  auto* obj = new CDeviceMoniker({category, e});
  obj->NonDelegatingAddRef();
  obj->NonDelegatingQueryInterface(IID_IMoniker, m.put_void());
  obj->NonDelegatingRelease();
  return m;
}

// The class table: this layer's objects with their setup data.
const AMOVIESETUP_PIN kAnyIn[] = {{u"In", TRUE, FALSE, FALSE, FALSE, nullptr, nullptr, 0, nullptr}};
const AMOVIESETUP_MEDIATYPE kStreamType[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_NULL}};
const AMOVIESETUP_PIN kTeePins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, 0, nullptr},
    {u"Output", FALSE, TRUE, FALSE, TRUE, nullptr, nullptr, 0, nullptr}};
const AMOVIESETUP_PIN kSourcePins[] = {{u"Output", FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 1, kStreamType}};
// In these five setups the pin count must equal the length of the pin array, as FromSetup indexes
// by it. The category is left null, which FromSetup turns into the legacy filter category.
// MERIT_DO_NOT_USE keeps a filter out of searches with a higher minimum merit, though it can still
// be created by class id.
const AMOVIESETUP_FILTER kNullSetup{&CLSID_NullRenderer, u"Null Renderer", MERIT_DO_NOT_USE, 1, kAnyIn};
const AMOVIESETUP_FILTER kWriterSetup{&CLSID_FileWriter, u"File writer", MERIT_DO_NOT_USE, 1, kAnyIn};
const AMOVIESETUP_FILTER kTeeSetup{&CLSID_InfTee, u"Infinite Pin Tee Filter", MERIT_DO_NOT_USE, 2, kTeePins};
const AMOVIESETUP_FILTER kVelmoTeeSetup{&CLSID_VelmoInfTee, u"Velmo InfTee", MERIT_DO_NOT_USE, 2, kTeePins};
const AMOVIESETUP_FILTER kAsyncSetup{&CLSID_AsyncReader, u"File Source (Async.)", MERIT_UNLIKELY, 1, kSourcePins};

// Rows with a null last field can be created by class id but are not listed as filters;
// BuiltinFilters skips them.
const CFactoryTemplate kClasses[] = {
    {u"Filter Graph", &CLSID_FilterGraph, NewFilterGraph, nullptr, nullptr},
    {u"System Clock", &CLSID_SystemClock, NewSystemClock, nullptr, nullptr},
    {u"Infinite Pin Tee Filter", &CLSID_InfTee, NewInfTee, nullptr, &kTeeSetup},
    {u"Velmo InfTee", &CLSID_VelmoInfTee, NewVelmoInfTee, nullptr, &kVelmoTeeSetup},
    {u"File writer", &CLSID_FileWriter, NewFileWriter, nullptr, &kWriterSetup},
    {u"File Source (Async.)", &CLSID_AsyncReader, NewAsyncSource, nullptr, &kAsyncSetup},
    {u"Null Renderer", &CLSID_NullRenderer, NewNullRenderer, nullptr, &kNullSetup},
    {u"Capture Graph Builder 2", &CLSID_CaptureGraphBuilder2, NewCaptureGraphBuilder, nullptr, nullptr},
    {u"System Device Enumerator", &CLSID_SystemDeviceEnum, NewSystemDeviceEnum, nullptr, nullptr},
    {u"Filter Mapper2", &CLSID_FilterMapper2, NewFilterMapper, nullptr, nullptr},
};

// Built-in filters are listed in their category like registered ones.
std::vector<RegFilter> BuiltinFilters(REFCLSID category) {
  std::vector<RegFilter> out;
  for (auto& t : kClasses) {
    if (!t.m_pAMovieSetup_Filter) continue;
    RegFilter f = FromSetup(*t.m_pAMovieSetup_Filter);
    if (std::find(f.categories.begin(), f.categories.end(), category) != f.categories.end()) out.push_back(f);
  }
  return out;
}

// The order of the sources matters: add keeps the first entry for a class id, so a registered
// filter hides the built-in one with the same id. Provider devices come last and are not compared,
// so several of them may share a class id.
std::vector<DeviceRecord> Devices(REFCLSID category) {
  std::vector<DeviceRecord> out;
  auto add = [&](const RegFilter& f) {
    for (auto& d : out)
      if (d.entry.clsid == f.clsid && d.entry.devicePath.empty()) return;
    out.push_back({category, {ToUtf8(f.name), "", f.clsid, nullptr}});
  };
  for (auto& f : RegisteredFilters(category)) add(f);
  for (auto& f : BuiltinFilters(category)) add(f);
  std::vector<DeviceProvider> providers;
  {
    // The local vector hides the function of the same name, hence the qualified calls. Providers
    // are copied under the lock and called after its release, so one may add or remove providers
    // without a deadlock; one removed in between can still be called this once.
    std::lock_guard<std::mutex> g(dshow::providers().lock);
    for (auto& [k, p] : dshow::providers().list) providers.push_back(p);
  }
  for (auto& p : providers)
    for (auto& e : p(category)) out.push_back({category, e});
  return out;
}

class CSysDevEnum final : public CUnknown, public ICreateDevEnum {
 public:
  explicit CSysDevEnum(IUnknown* outer) : CUnknown("System device enumerator", outer) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_ICreateDevEnum) return GetInterface(static_cast<ICreateDevEnum*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** pp, DWORD) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    std::vector<ComPtr<IMoniker>> items;
    for (auto& d : Devices(category)) items.push_back(MakeMoniker(category, d.entry));
    // An empty category gives S_FALSE and a null enumerator, so callers must test for S_OK and not
    // just for success before using *pp.
    if (items.empty()) return S_FALSE;
    return CEnumMonikers::Make(std::move(items), 0, pp);
  }
};

// pairs is flat: major at 2 * i, minor at 2 * i + 1. GUID_NULL in the request matches everything;
// GUID_NULL in the pin's type, or a pin without types, does so only when exact is false. Example:
// a request for (X, Y) against a pin type (X, GUID_NULL) matches loosely but fails when exact. No
// pairs at all means no demand, hence true.
bool PairMatches(const RegPin& pin, const GUID* pairs, DWORD count, bool exact) {
  if (count == 0) return true;
  for (DWORD i = 0; i < count; ++i) {
    const GUID& major = pairs[2 * i];
    const GUID& minor = pairs[2 * i + 1];
    for (auto& t : pin.types) {
      bool ma = t.major == major || major == GUID_NULL || (!exact && t.major == GUID_NULL);
      bool mi = t.minor == minor || minor == GUID_NULL || (!exact && t.minor == GUID_NULL);
      if (ma && mi) return true;
    }
    if (pin.types.empty() && !exact) return true;
  }
  return false;
}

class CFilterMapper final : public CUnknown, public IFilterMapper2 {
 public:
  explicit CFilterMapper(IUnknown* outer) : CUnknown("Filter mapper", outer) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IFilterMapper2) return GetInterface(static_cast<IFilterMapper2*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT CreateCategory(REFCLSID, DWORD, LPCWSTR) override { return S_OK; }
  HRESULT UnregisterFilter(const CLSID* category, LPCOLESTR, REFCLSID clsid) override {
    return dshow::UnregisterFilter(category ? *category : CLSID_LegacyAmFilterCategory, clsid);
  }
  HRESULT RegisterFilter(REFCLSID clsid, LPCWSTR name, IMoniker** ppMoniker, const CLSID* category, LPCOLESTR,
                         const REGFILTER2* prf2) override {
    if (!name || !prf2) return E_POINTER;
    // Version 1 describes its pins through rgPins; other versions lay out the pin data
    // differently, so reading it that way would misinterpret it.
    if (prf2->dwVersion != 1) return E_INVALIDARG;
    AMOVIESETUP_FILTER setup{&clsid, name, prf2->dwMerit, UINT(prf2->cPins), prf2->rgPins, category};
    RegFilter f = FromSetup(setup);
    HRESULT hr = dshow::RegisterFilter(f);
    // The new moniker's reference passes to the caller. It has no create function, so binding it
    // goes through CoCreateInstance with this class id.
    if (SUCCEEDED(hr) && ppMoniker)
      *ppMoniker = MakeMoniker(f.categories[0], {ToUtf8(f.name), "", clsid, nullptr}).detach();
    return hr;
  }
  // Filters the registered and built-in entries by merit and pins, then sorts them. The unnamed
  // parameters for mediums and pin categories have no effect on the result.
  HRESULT EnumMatchingFilters(IEnumMoniker** ppEnum, DWORD, BOOL bExactMatch, DWORD dwMerit, BOOL bInputNeeded,
                              DWORD cInputTypes, const GUID* pInputTypes, const REGPINMEDIUM*, const CLSID*,
                              BOOL bRender, BOOL bOutputNeeded, DWORD cOutputTypes, const GUID* pOutputTypes,
                              const REGPINMEDIUM*, const CLSID*) override {
    if (!ppEnum) return E_POINTER;
    if ((cInputTypes && !pInputTypes) || (cOutputTypes && !pOutputTypes)) return E_POINTER;
    std::vector<RegFilter> all = RegisteredFilters(CLSID_LegacyAmFilterCategory);
    for (auto& b : BuiltinFilters(CLSID_LegacyAmFilterCategory)) all.push_back(b);
    std::vector<RegFilter> found;
    for (auto& f : all) {
      // With a minimum of MERIT_UNLIKELY the file source, which has just that merit, stays in,
      // while the built-ins marked MERIT_DO_NOT_USE drop out.
      if (f.merit < dwMerit) continue;
      // A side starts out satisfied only if the caller demands nothing of it; otherwise one pin
      // has to satisfy it. With bInputNeeded and no types, any input pin will do, but with bRender
      // the same pin must be rendered and match the types.
      bool inOk = !bInputNeeded && cInputTypes == 0 && !bRender;
      bool outOk = !bOutputNeeded && cOutputTypes == 0;
      for (auto& p : f.pins) {
        if (p.output) {
          if (PairMatches(p, pOutputTypes, cOutputTypes, bExactMatch)) outOk = true;
        } else if ((!bRender || p.rendered) && PairMatches(p, pInputTypes, cInputTypes, bExactMatch)) {
          inOk = true;
        }
      }
      if (inOk && outOk &&
          std::none_of(found.begin(), found.end(), [&](const RegFilter& x) { return x.clsid == f.clsid; }))
        found.push_back(f);
    }
    // A stable sort keeps registered filters ahead of built-in ones of equal merit.
    std::stable_sort(found.begin(), found.end(), [](const RegFilter& a, const RegFilter& b) { return a.merit > b.merit; });
    std::vector<ComPtr<IMoniker>> items;
    for (auto& f : found)
      items.push_back(MakeMoniker(CLSID_LegacyAmFilterCategory, {ToUtf8(f.name), "", f.clsid, nullptr}));
    return CEnumMonikers::Make(std::move(items), 0, ppEnum);
  }
};

// Needs a template with setup data, as the pointer is dereferenced unchecked. FromSetup fills in
// one category, so categories[0] exists.
HRESULT SetupRegistrar(const CFactoryTemplate& t, bool reg) {
  RegFilter f = FromSetup(*t.m_pAMovieSetup_Filter);
  if (t.m_ClsID) f.clsid = *t.m_ClsID;
  return reg ? RegisterFilter(f) : UnregisterFilter(f.categories[0], f.clsid);
}

// Every program and plug-in that links this layer: the classes are there for
// CoCreateInstance, and a plug-in's DllRegisterServer writes its filters' setup data.
struct AutoRegister {
  AutoRegister() {
    RegisterSystemClasses();
    com::SetSetupRegistrar(&SetupRegistrar);
  }
} g_autoRegister;

}  // namespace

// Copies everything out of the setup data, so the result does not depend on its lifetime. Null
// pointers get defaults: GUID_NULL for ids, the legacy category for the category, no pins or types
// for a missing array even if its count is not zero.
RegFilter FromSetup(const AMOVIESETUP_FILTER& s) {
  RegFilter f;
  f.clsid = s.clsID ? *s.clsID : GUID_NULL;
  f.name = std::u16string(com::wide_view(s.strName));
  f.merit = s.dwMerit;
  f.categories.push_back(s.clsCategory ? *s.clsCategory : CLSID_LegacyAmFilterCategory);
  for (UINT i = 0; s.lpPin && i < s.nPins; ++i) {
    const AMOVIESETUP_PIN& p = s.lpPin[i];
    RegPin rp;
    rp.name = std::u16string(com::wide_view(p.strName));
    rp.rendered = p.bRendered;
    rp.output = p.bOutput;
    rp.zero = p.bZero;
    rp.many = p.bMany;
    rp.connectsToFilter = p.clsConnectsToFilter ? *p.clsConnectsToFilter : GUID_NULL;
    rp.connectsToPin = std::u16string(com::wide_view(p.strConnectsToPin));
    for (UINT k = 0; p.lpMediaType && k < p.nMediaTypes; ++k)
      rp.types.push_back({p.lpMediaType[k].clsMajorType ? *p.lpMediaType[k].clsMajorType : GUID_NULL,
                          p.lpMediaType[k].clsMinorType ? *p.lpMediaType[k].clsMinorType : GUID_NULL});
    f.pins.push_back(std::move(rp));
  }
  return f;
}

// Layout: version, merit and pin count, then for each pin its flags, name, connected filter,
// connected pin, type count and types. One pin u"In" without types gives 12 + 4 + 8 + 16 + 4 + 4 =
// 48 bytes. DecodeFilterData must read the same order.
std::vector<uint8_t> EncodeFilterData(const RegFilter& f) {
  std::vector<uint8_t> out;
  PutU32(out, kFilterDataVersion);
  PutU32(out, f.merit);
  PutU32(out, uint32_t(f.pins.size()));
  for (auto& p : f.pins) {
    // The bit values are part of the stored format. The tee's output pin, with output and many
    // set, gives 2 + 8 = 10.
    PutU32(out, (p.rendered ? 1u : 0u) | (p.output ? 2u : 0u) | (p.zero ? 4u : 0u) | (p.many ? 8u : 0u));
    PutText(out, p.name);
    PutGuid(out, p.connectsToFilter);
    PutText(out, p.connectsToPin);
    PutU32(out, uint32_t(p.types.size()));
    for (auto& t : p.types) {
      PutGuid(out, t.major);
      PutGuid(out, t.minor);
    }
  }
  return out;
}

bool DecodeFilterData(const uint8_t* data, size_t size, RegFilter* filter) {
  vantra::ByteReader r(data, size);
  if (r.u32le() != kFilterDataVersion) return false;
  // Works on a copy and assigns it at the end, so a failure leaves *filter untouched. The copy
  // also carries over class id, name and categories, which the data does not hold.
  RegFilter f = *filter;
  f.merit = r.u32le();
  uint32_t pins = r.u32le();
  if (!r.ok() || pins > 256) return false;
  f.pins.clear();
  for (uint32_t i = 0; i < pins; ++i) {
    RegPin p;
    uint32_t flags = r.u32le();
    p.rendered = flags & 1;
    p.output = flags & 2;
    p.zero = flags & 4;
    p.many = flags & 8;
    if (!ReadText(r, &p.name)) return false;
    p.connectsToFilter = ReadGuid(r);
    if (!ReadText(r, &p.connectsToPin)) return false;
    uint32_t types = r.u32le();
    // Each type takes two GUIDs of 16 bytes, so the count is checked against the data left before
    // the loop runs.
    if (!r.ok() || !r.has(size_t(types) * 32)) return false;
    for (uint32_t k = 0; k < types; ++k) {
      RegPinType t;
      t.major = ReadGuid(r);
      t.minor = ReadGuid(r);
      p.types.push_back(t);
    }
    f.pins.push_back(std::move(p));
  }
  if (!r.ok()) return false;
  *filter = std::move(f);
  return true;
}

// Writes under the first category alone, or the legacy one if there is none. Registering the same
// class id again overwrites the values of its key.
HRESULT RegisterFilter(const RegFilter& f) {
  GUID category = f.categories.empty() ? CLSID_LegacyAmFilterCategory : f.categories[0];
  RegKey key(HKEY_CLASSES_ROOT, InstanceKey(category) + "\\" + guid_to_string(f.clsid), true);
  if (!key.IsOpen()) return SELFREG_E_CLASS;
  // The chain stops at the first failed write, and values written before it stay in the key.
  bool ok = key.WriteString("CLSID", guid_to_string(f.clsid)) && key.WriteString("FriendlyName", ToUtf8(f.name)) &&
            key.WriteDword("Merit", f.merit) && key.WriteBinary("FilterData", EncodeFilterData(f));
  return ok ? S_OK : SELFREG_E_CLASS;
}

HRESULT UnregisterFilter(REFCLSID category, REFCLSID clsid) {
  RegKey root(HKEY_CLASSES_ROOT);
  std::string path = InstanceKey(category) + "\\" + guid_to_string(clsid);
  // A filter that is not registered gives S_FALSE, which counts as success, so unregistering twice
  // does no harm.
  if (!root.KeyExists(path)) return S_FALSE;
  return root.DeleteKey(path) ? S_OK : SELFREG_E_CLASS;
}

std::vector<RegFilter> RegisteredFilters(REFCLSID category) {
  std::vector<RegFilter> out;
  RegKey instances(HKEY_CLASSES_ROOT);
  if (!instances.OpenKeyReadOnly(InstanceKey(category))) return out;
  for (const std::string& name : instances.GetKeyNames()) {
    RegKey k(HKEY_CLASSES_ROOT);
    if (!k.OpenKeyReadOnly(InstanceKey(category) + "\\" + name)) continue;
    // The subkey's name stands in for a missing CLSID value; an entry whose id cannot be parsed is
    // skipped.
    auto clsid = guid_from_string(k.ReadString("CLSID", name));
    if (!clsid) continue;
    RegFilter f;
    f.clsid = *clsid;
    f.name = ToUtf16(k.ReadString("FriendlyName", ""));
    // Used only if there is no FilterData, since decoding replaces it with the merit stored there.
    // An entry with neither is listed without pins at MERIT_DO_NOT_USE.
    f.merit = k.ReadDword("Merit", MERIT_DO_NOT_USE);
    f.categories.push_back(category);
    if (auto data = k.ReadBinary("FilterData")) {
      if (!DecodeFilterData(data->data(), data->size(), &f)) continue;  // damaged entry
    }
    out.push_back(std::move(f));
  }
  return out;
}

// The token is what RemoveDeviceProvider needs; the first is 1, and erasing an unknown one does
// nothing.
int AddDeviceProvider(DeviceProvider provider) {
  Providers& p = providers();
  std::lock_guard<std::mutex> g(p.lock);
  int token = p.next++;
  p.list[token] = std::move(provider);
  return token;
}

void RemoveDeviceProvider(int token) {
  Providers& p = providers();
  std::lock_guard<std::mutex> g(p.lock);
  p.list.erase(token);
}

CUnknown* NewSystemDeviceEnum(LPUNKNOWN outer, HRESULT*) { return new CSysDevEnum(outer); }
CUnknown* NewFilterMapper(LPUNKNOWN outer, HRESULT*) { return new CFilterMapper(outer); }
HRESULT CreateSystemDeviceEnum(IUnknown* outer, REFIID riid, void** ppv) {
  return CreateVia(NewSystemDeviceEnum, outer, riid, ppv);
}
HRESULT CreateFilterMapper(IUnknown* outer, REFIID riid, void** ppv) { return CreateVia(NewFilterMapper, outer, riid, ppv); }

// Keeps pointers into the array, so it must live as long as the catalog is used.
void OfferBuiltinFilters(const CFactoryTemplate* templates, int count) {
  if (!templates || count <= 0) return;
  std::lock_guard g(offered().lock);
  for (int i = 0; i < count; ++i)
    if (templates[i].m_pAMovieSetup_Filter) offered().templates.push_back(&templates[i]);
}

FilterCatalog& RegistryCatalog() {
  static CRegistryCatalog catalog;
  return catalog;
}

void RegisterSystemClasses() { com::RegisterBuiltinClasses(kClasses, int(std::size(kClasses))); }

// Searches kClasses directly, without COM or the registry. An unknown class id clears *ppv, if
// given, before the error is returned.
HRESULT CreateInstance(REFCLSID clsid, IUnknown* outer, REFIID riid, void** ppv) {
  for (auto& t : kClasses)
    if (t.IsClassID(clsid)) return t.CreateInstance(outer, riid, ppv);
  if (ppv) *ppv = nullptr;
  return REGDB_E_CLASSNOTREG;
}

}  // namespace dshow

// Referenced from the link line so that the class table above is linked into every program
// and plug-in that uses this layer.
extern "C" void vantra_dshow_classes() {}
