// The COM test plug-in: one aggregatable class with a counter, answering IPersist with its
// class identifier, and a second class listed without a create function.
#include <atomic>

#include "com/factory.h"
#include "com/persist.h"
#include "testplugin/test_object.h"

namespace {

// Kept outside the class, so one count serves the objects made here and outlives each of them.
std::atomic<long> g_inits{0};

class TestObject final : public CUnknown, public ITestObject, public IPersist {
 public:
  explicit TestObject(IUnknown* outer) : CUnknown("Vantra test object", outer) {}
  DECLARE_IUNKNOWN

  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT*) { return new TestObject(outer); }

  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_ITestObject) return GetInterface(static_cast<ITestObject*>(this), ppv);
    if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  HRESULT Add(LONG n) override {
    total_ += n;
    return S_OK;
  }
  HRESULT Total(LONG* out) override {
    if (!out) return E_POINTER;
    *out = total_;
    return S_OK;
  }
  // Passes no outer object, so what it creates is never aggregated; the result code goes back
  // unchanged.
  HRESULT CreateByClassId(REFCLSID clsid, REFIID riid, void** ppv) override {
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, riid, ppv);
  }
  HRESULT InitCount(LONG* out) override {
    if (!out) return E_POINTER;
    *out = g_inits.load();
    return S_OK;
  }
  HRESULT GetClassID(CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_VantraTestObject;
    return S_OK;
  }

 private:
  // Atomic, so that Add calls from several threads lose nothing.
  std::atomic<LONG> total_{0};
};

// A call with FALSE leaves the count alone, so it tells loads, not loads minus unloads.
void Init(BOOL loading, const CLSID*) {
  if (loading) ++g_inits;
}

}  // namespace

// Init stands in the first entry only; the tests expect a count of 1 once the module is loaded.
const CFactoryTemplate g_Templates[] = {
    {u"Vantra COM Test Object", &CLSID_VantraTestObject, TestObject::CreateInstance, Init, nullptr},
    {u"Vantra COM Test Without Creator", &CLSID_VantraTestNoCreate, nullptr, nullptr, nullptr},
};
// Taken from the table itself, so an added entry is counted without a change here.
const int g_cTemplates = int(std::size(g_Templates));
