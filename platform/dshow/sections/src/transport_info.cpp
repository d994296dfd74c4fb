// The transport-information filter: two section inputs that drop what they receive.
#include "dshow/transport_info.h"

#include "com/factory.h"
#include "dshow/filter.h"
#include "dshow/mpeg2demux.h"
#include "dshow/setup.h"

namespace dshow {
namespace {

class CTransportInformation;

// Receive is not overridden: samples get the base class's checks and go no further.
class InfoInput final : public CBaseInputPin {
 public:
  InfoInput(CTransportInformation* f, CCritSec* lock, HRESULT* phr, LPCWSTR name);
  HRESULT CheckMediaType(const CMediaType* pmt) override {
    if (!pmt) return E_POINTER;
    // Only the major type counts, so sections of whatever subtype connect.
    return pmt->majortype == MEDIATYPE_MPEG2_SECTIONS ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int pos, CMediaType* pmt) override {
    if (pos < 0) return E_INVALIDARG;
    // One type is offered, without a subtype.
    if (pos > 0) return VFW_S_NO_MORE_ITEMS;
    *pmt = CMediaType(&MEDIATYPE_MPEG2_SECTIONS);
    pmt->SetFormatType(&GUID_NULL);
    pmt->SetVariableSize();
    return S_OK;
  }
};

class CTransportInformation final : public CBaseFilter {
 public:
  explicit CTransportInformation(IUnknown* outer)
      : CBaseFilter("Transport information", outer, &lock_, CLSID_TransportInformationFilter) {
    HRESULT hr = S_OK;
    // The order fixes the pin numbers: GetPin(0) is "Input" and GetPin(1) is "IB Input".
    inputs_[0] = new InfoInput(this, &lock_, &hr, u"Input");
    inputs_[1] = new InfoInput(this, &lock_, &hr, u"IB Input");
  }
  // The filter owns both pins and deletes them itself.
  ~CTransportInformation() override {
    delete inputs_[0];
    delete inputs_[1];
  }
  int GetPinCount() override { return 2; }
  // Numbers outside 0 and 1 give null instead of reading past the array.
  CBasePin* GetPin(int n) override { return n >= 0 && n < 2 ? inputs_[n] : nullptr; }

 private:
  CCritSec lock_;
  InfoInput* inputs_[2] = {};
};

InfoInput::InfoInput(CTransportInformation* f, CCritSec* lock, HRESULT* phr, LPCWSTR name)
    : CBaseInputPin("Transport information input", f, lock, phr, name) {}

CUnknown* NewTransportInformation(LPUNKNOWN outer, HRESULT*) {
  return new (std::nothrow) CTransportInformation(outer);
}

const CFactoryTemplate kClass[] = {
    {kTransportInformationName, &CLSID_TransportInformationFilter, NewTransportInformation, nullptr, nullptr},
};

// Runs during static initialisation and covers creation by class identifier only; the entry in the
// device category comes from RegisterMpeg2Data.
struct AutoRegister {
  AutoRegister() { com::RegisterBuiltinClasses(kClass, 1); }
} g_autoRegister;

}  // namespace

HRESULT CreateTransportInformationFilter(IUnknown* outer, REFIID riid, void** ppv) {
  return kClass[0].CreateInstance(outer, riid, ppv);
}

}  // namespace dshow

// Empty on purpose: referring to it links this object file, with its registration, from a static
// library.
extern "C" void vantra_dshow_transport_info_class() {}
