/*
 * Turns a tune request into node properties of the tuner filter joined to the provider's single
 * output pin, and registers the ATSC and DVB-T providers by class identifier. put_TuneRequest
 * fills in a missing ATSC carrier from the plan of the stored tuning space, keeps the result, then
 * follows the pin connection to the filter's kernel handle and sends the values through a
 * Topology. A tuning space therefore has to be put before the request it should affect.
 */
#include <memory>
#include <mutex>
#include <optional>

#include "bda/bda.h"
#include "com/com.h"
#include "com/factory.h"
#include "dshow/filter.h"
#include "dshow/mpeg2demux.h"
#include "ks/bda.h"
#include "ks/proxy.h"

// The demultiplexer recognises a provider upstream by the tuning control it answers.
static_assert(IID_ITuner == kNetworkProviderMarkerIid);

namespace bda {
namespace {

class CNetworkProvider;

// "Antenna Out": carries no samples, only the connection to the tuner filter's input.
class CAntennaPin final : public CBasePin {
 public:
  CAntennaPin(CBaseFilter* f, CCritSec* lock, HRESULT* phr)
      : CBasePin("Antenna Out", f, lock, phr, u"Antenna Out", PINDIR_OUTPUT) {}
  HRESULT CheckMediaType(const CMediaType* mt) override {
    // Only the major type decides; subtype and format are not looked at.
    return mt->majortype == KSDATAFORMAT_TYPE_BDA_ANTENNA ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int i, CMediaType* mt) override {
    if (i < 0) return E_INVALIDARG;
    if (i > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = CMediaType();
    mt->SetType(&KSDATAFORMAT_TYPE_BDA_ANTENNA);
    mt->SetSubtype(&KSDATAFORMAT_SUBTYPE_NONE);
    mt->SetFormatType(&KSDATAFORMAT_SPECIFIER_NONE);
    return S_OK;
  }
  // Stream notifications travel downstream into input pins, so this output pin refuses them.
  HRESULT EndOfStream() override { return E_UNEXPECTED; }
  HRESULT BeginFlush() override { return E_UNEXPECTED; }
  HRESULT EndFlush() override { return E_UNEXPECTED; }
};

class CNetworkProvider final : public CBaseFilter, public ITuner {
 public:
  CNetworkProvider(REFCLSID clsid, HRESULT* phr) : CBaseFilter("Network Provider", nullptr, &lock_, clsid) {
    pin_ = std::make_unique<CAntennaPin>(this, &lock_, phr);
  }
  // The pin holds pointers to this filter and to lock_, so it goes while both still exist.
  ~CNetworkProvider() override { pin_.reset(); }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == iid_of<ITuner>) return GetInterface(static_cast<ITuner*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? pin_.get() : nullptr; }

  HRESULT put_TuningSpace(std::shared_ptr<TuningSpace> space) override {
    // Storing a space does not retune; it takes effect at the next put_TuneRequest. Null is
    // accepted and brings back the antenna plan.
    std::lock_guard g(m_);
    space_ = std::move(space);
    return S_OK;
  }
  HRESULT get_TuningSpace(std::shared_ptr<TuningSpace>* space) override {
    if (!space) return E_POINTER;
    std::lock_guard g(m_);
    *space = space_;
    return space_ ? S_OK : S_FALSE;
  }
  HRESULT get_TuneRequest(TuneRequest* request) override {
    if (!request) return E_POINTER;
    std::lock_guard g(m_);
    *request = last_ ? *last_ : TuneRequest{};
    return last_ ? S_OK : S_FALSE;
  }
  HRESULT put_TuneRequest(const TuneRequest& request) override {
    std::lock_guard g(m_);
    TuneRequest resolved = request;
    if (request.kind == NetworkKind::Atsc && request.locator && request.locator->carrierFrequency <= 0 &&
        request.locator->physicalChannel > 0) {
      // The physical channel names the carrier in the channel plan of the space's input.
      const TunerInputType input = space_ && space_->Kind() == NetworkKind::Atsc ? space_->InputType()
                                                                                 : TunerInputType::Antenna;
      const LONG khz = AtscChannelFrequency(input, request.locator->physicalChannel);
      // Returning before last_ is assigned is what leaves the previous request in place.
      if (khz <= 0) return E_INVALIDARG;
      // Copying a TuneRequest copies only the pointer to its locator, so a new Locator is made
      // before writing; otherwise the caller's own would change.
      resolved.locator = std::make_shared<Locator>(*request.locator);
      resolved.locator->carrierFrequency = khz;
      if (resolved.locator->modulation == BDA_MOD_NOT_SET)
        resolved.locator->modulation = input == TunerInputType::Antenna ? BDA_MOD_8VSB : BDA_MOD_256QAM;
    }
    // Kept before the tuner is looked up, so a request answered with VFW_E_NOT_CONNECTED can still
    // be read back.
    last_ = resolved;
    HANDLE tuner = TunerHandle();
    if (!tuner) return VFW_E_NOT_CONNECTED;
    const Locator* l = resolved.locator.get();
    // A request without a locator selects nothing on the filter (the empty start-up request).
    if (!l || l->carrierFrequency <= 0) return S_OK;
    Topology topo(tuner);
    LONG node = topo.TunerNode();
    if (node < 0) return E_NOINTERFACE;
    // The property writes sit between start and commit, and each step runs only if the one before
    // succeeded, so a refused value never reaches the commit.
    HRESULT hr = topo.ChangeSync(KSMETHOD_BDA_START_CHANGES);
    // The multiplier gives the unit of the frequency that follows: 629029 with 1000 means
    // 629,029,000 Hz.
    if (SUCCEEDED(hr)) hr = topo.NodeSet(KSPROPSETID_BdaFrequencyFilter, 5, ULONG(node), 1000);
    if (SUCCEEDED(hr)) hr = topo.NodeSet(KSPROPSETID_BdaFrequencyFilter, 0, ULONG(node), l->carrierFrequency);
    if (SUCCEEDED(hr) && l->bandwidth > 0)
      hr = topo.NodeSet(KSPROPSETID_BdaFrequencyFilter, 4, ULONG(node), l->bandwidth);
    if (SUCCEEDED(hr) && l->modulation != BDA_MOD_NOT_SET) hr = topo.PutModulation(l->modulation);
    if (SUCCEEDED(hr)) hr = topo.ChangeSync(KSMETHOD_BDA_CHECK_CHANGES);
    if (SUCCEEDED(hr)) hr = topo.ChangeSync(KSMETHOD_BDA_COMMIT_CHANGES);
    return hr;
  }

 private:
  // The kernel handle of the filter "Antenna Out" feeds.
  HANDLE TunerHandle() {
    // Runs with m_ already held by put_TuneRequest; std::mutex is not recursive, so it must not be
    // locked again here.
    IPin* peer = pin_->GetConnected();
    if (!peer) return nullptr;
    PIN_INFO info{};
    if (FAILED(peer->QueryPinInfo(&info)) || !info.pFilter) return nullptr;
    ComPtr<IKsObject> ks;
    info.pFilter->QueryInterface(iid_of<IKsObject>, ks.put_void());
    // QueryPinInfo hands out a reference on pFilter, which would leak without this release.
    info.pFilter->Release();
    return ks ? ks->KsGetObjectHandle() : nullptr;
  }
  CCritSec lock_;
  // Guards space_ and last_, apart from the lock_ given to the base classes. It stays held during
  // the device calls, so tune requests run one at a time.
  std::mutex m_;
  std::unique_ptr<CAntennaPin> pin_;
  std::shared_ptr<TuningSpace> space_;
  std::optional<TuneRequest> last_;
};

// The providers are also made by class identifier (the players take the one the tuning
// space names), registered in every process that links them.
template <const CLSID* Clsid>
CUnknown* NewProvider(LPUNKNOWN outer, HRESULT* phr) {
  if (outer) {
    *phr = CLASS_E_NOAGGREGATION;
    return nullptr;
  }
  // The factory signature has no room for a class identifier, so each one is built into its own
  // instance of the template.
  return new (std::nothrow) CNetworkProvider(*Clsid, phr);
}

// AutoRegister passes the number of entries as a literal, which has to follow any change to this
// table.
const CFactoryTemplate kProviders[] = {
    {u"ATSC Network Provider", &CLSID_ATSCNetworkProvider, NewProvider<&CLSID_ATSCNetworkProvider>, nullptr, nullptr},
    {u"DVB-T Network Provider", &CLSID_DVBTNetworkProvider, NewProvider<&CLSID_DVBTNetworkProvider>, nullptr, nullptr},
};

struct AutoRegister {
  AutoRegister() { com::RegisterBuiltinClasses(kProviders, 2); }
} g_autoRegister;

}  // namespace

HRESULT CreateNetworkProvider(REFCLSID clsid, IBaseFilter** filter) {
  if (!filter) return E_POINTER;
  *filter = nullptr;
  if (clsid != CLSID_ATSCNetworkProvider && clsid != CLSID_DVBTNetworkProvider) return CLASS_E_CLASSNOTAVAILABLE;
  HRESULT hr = S_OK;
  auto* p = new CNetworkProvider(clsid, &hr);
  // A new object starts with no references. This temporary one keeps it alive through the query;
  // releasing it leaves the caller's reference, or destroys the object when a step failed.
  p->NonDelegatingAddRef();
  if (SUCCEEDED(hr)) hr = p->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(filter));
  p->NonDelegatingRelease();
  return hr;
}

}  // namespace bda

// Named by programs that make the providers by class identifier only, so that the linker
// keeps their registration.
extern "C" void vantra_bda_providers() {}
