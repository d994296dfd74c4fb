// Sections and tables: an input pin taking one section per sample, and section streams that
// fill caller buffers with the next matching section.
#include "dshow/mpeg2data.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "com/factory.h"
#include "dshow/filter.h"
#include "dshow/mpeg2demux.h"
#include "dshow/setup.h"
#include "dshow/transport_info.h"
#include "vantra/bits.h"

namespace dshow {
namespace {

// A filled buffer that is too small for its section.
constexpr HRESULT kBufferTooSmall = hr_from_u32(0x8007007A);

class CMpeg2Data;

// One caller's request for a PID and table id. It enters itself in the owner's list when built and
// leaves it when destroyed. The queue holds the caller's own structures, which must stay valid
// until they are filled or the stream is released.
class SectionStream final : public CUnknown, public IMpeg2Stream {
 public:
  SectionStream(CMpeg2Data* owner, PID pid, TID tid, HANDLE event);
  ~SectionStream() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IMpeg2Stream) return GetInterface(static_cast<IMpeg2Stream*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT Initialize(MPEG_REQUEST_TYPE, IUnknown*, PMPEG_CONTEXT, PID, TID, PMPEG2_FILTER, HANDLE) override {
    return E_NOTIMPL;  // made ready by GetStreamOfSections
  }
  HRESULT SupplyDataBuffer(PMPEG_STREAM_BUFFER b) override;

  // From the streaming thread, under the owner's lock.
  void Offer(int pid, const uint8_t* section, size_t size);

 private:
  CMpeg2Data* owner_;
  // The owner once more, as the interface used for counting: this reference keeps the filter, and
  // so owner_, alive as long as the stream.
  IBaseFilter* ownerRef_;
  PID pid_;
  TID tid_;
  HANDLE event_;
  std::deque<PMPEG_STREAM_BUFFER> buffers_;  // under the owner's lock
};

class SectionsInput final : public CBaseInputPin {
 public:
  SectionsInput(CMpeg2Data* f, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* pmt) override {
    if (!pmt) return E_POINTER;
    if (pmt->majortype != MEDIATYPE_MPEG2_SECTIONS) return VFW_E_TYPE_NOT_ACCEPTED;
    // A null subtype counts as unspecified and is let through; another concrete subtype is
    // refused.
    if (pmt->subtype != MEDIASUBTYPE_MPEG2DATA && pmt->subtype != GUID_NULL) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }
  HRESULT GetMediaType(int pos, CMediaType* pmt) override {
    if (pos < 0) return E_INVALIDARG;
    // Only position 0 has a type. The end of the list is a success code, so callers must compare
    // with S_OK and not just test for failure.
    if (pos > 0) return VFW_S_NO_MORE_ITEMS;
    *pmt = CMediaType(&MEDIATYPE_MPEG2_SECTIONS);
    pmt->SetSubtype(&MEDIASUBTYPE_MPEG2DATA);
    pmt->SetFormatType(&GUID_NULL);
    pmt->SetVariableSize();
    return S_OK;
  }
  HRESULT Receive(IMediaSample* s) override;

 private:
  CMpeg2Data* f_;
};

class CMpeg2Data final : public CBaseFilter, public IMpeg2Data {
 public:
  explicit CMpeg2Data(IUnknown* outer) : CBaseFilter("Sections and tables", outer, &lock_, CLSID_Mpeg2Data) {
    HRESULT hr = S_OK;
    input_ = new SectionsInput(this, &lock_, &hr);
  }
  ~CMpeg2Data() override { delete input_; }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IMpeg2Data) return GetInterface(static_cast<IMpeg2Data*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? input_ : nullptr; }

  HRESULT GetSection(PID, TID, PMPEG2_FILTER, DWORD, ISectionList**) override { return E_NOTIMPL; }
  HRESULT GetTable(PID, TID, PMPEG2_FILTER, DWORD, ISectionList**) override { return E_NOTIMPL; }
  // Clears the result before the other checks, so failures from there on leave a null pointer. A
  // stream can also be made while the input is unconnected; then nothing is mapped, and a later
  // connection does not make up for it.
  HRESULT GetStreamOfSections(PID pid, TID tid, PMPEG2_FILTER filter, HANDLE event, IMpeg2Stream** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (filter) return E_NOTIMPL;
    // PIDs have 13 bits, so 0x1FFF is the highest.
    if (pid > 0x1FFF || !event) return E_INVALIDARG;
    MapUpstream(pid);
    auto* s = new (std::nothrow) SectionStream(this, pid, tid, event);
    if (!s) return E_OUTOFMEMORY;
    // The new object starts without references; this query gives the caller the only one.
    return s->NonDelegatingQueryInterface(IID_IMpeg2Stream, reinterpret_cast<void**>(pp));
  }

  void Add(SectionStream* s) {
    std::lock_guard<std::mutex> g(m_);
    streams_.push_back(s);
  }
  // Waits for a running OnSection, so once it returns the streaming thread can no longer reach the
  // stream.
  void Remove(SectionStream* s) {
    std::lock_guard<std::mutex> g(m_);
    streams_.erase(std::remove(streams_.begin(), streams_.end(), s), streams_.end());
  }
  // Guards the stream list and the buffer queues of the streams. The mutex is not recursive:
  // creating or destroying a stream while holding it would deadlock in Add or Remove.
  std::mutex& Lock() { return m_; }

  // Streams asking for the same PID and table each get their own copy of the section.
  void OnSection(int pid, const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> g(m_);
    for (auto* s : streams_) s->Offer(pid, data, size);
  }

 private:
  // Maps the PID as sections on the upstream pin when it is not mapped there yet; never
  // unmaps (the pin is shared with whoever mapped the rest).
  void MapUpstream(PID pid) {
    IPin* peer = input_->GetConnected();
    if (!peer) return;
    ComPtr<IMPEG2PIDMap> map;
    if (FAILED(peer->QueryInterface(IID_IMPEG2PIDMap, map.put_void())) || !map) return;
    // If the pin cannot list its PIDs, the mapping is simply requested.
    ComPtr<IEnumPIDMap> e;
    if (SUCCEEDED(map->EnumPIDMap(e.put())) && e) {
      PID_MAP m;
      ULONG got = 0;
      while (e->Next(1, &m, &got) == S_OK)
        if (m.ulPID == pid) return;
    }
    ULONG p = pid;
    map->MapPID(1, &p, MEDIA_MPEG2_PSI);
  }

  CCritSec lock_;
  SectionsInput* input_ = nullptr;
  std::mutex m_;
  // Not owned: the caller's references decide how long a stream lives.
  std::vector<SectionStream*> streams_;
};

SectionStream::SectionStream(CMpeg2Data* owner, PID pid, TID tid, HANDLE event)
    : CUnknown("Section stream", nullptr), owner_(owner), ownerRef_(owner), pid_(pid), tid_(tid), event_(event) {
  ownerRef_->AddRef();
  // Comes last, because from here on the streaming thread may call Offer, which needs the other
  // fields set.
  owner_->Add(this);
}

SectionStream::~SectionStream() {
  // Must precede the release, which may destroy the owner together with its list and mutex.
  owner_->Remove(this);
  ownerRef_->Release();
}

HRESULT SectionStream::SupplyDataBuffer(PMPEG_STREAM_BUFFER b) {
  if (!b || !b->pDataBuffer) return E_POINTER;
  if (b->dwDataBufferSize == 0) return E_INVALIDARG;
  // The result fields are reset under the lock and before queuing; otherwise the streaming thread
  // could fill the buffer first and have its result overwritten with E_PENDING.
  std::lock_guard<std::mutex> g(owner_->Lock());
  b->dwSizeOfDataRead = 0;
  b->hr = E_PENDING;
  buffers_.push_back(b);
  return S_OK;
}

// A section that finds no waiting buffer is skipped, not kept for later, so callers who want
// consecutive sections must queue buffers ahead.
void SectionStream::Offer(int pid, const uint8_t* section, size_t size) {
  if (buffers_.empty()) return;
  vantra::ByteReader r(section, size);
  // The table id is the first byte of a section.
  if (r.u8() != tid_ || !r.ok()) return;
  if (pid >= 0 && pid != pid_) return;
  PMPEG_STREAM_BUFFER b = buffers_.front();
  buffers_.pop_front();
  // A buffer that is too small is used up together with its section: a 1,050-byte section offered
  // to 500 bytes of room yields an error and no partial data, and the next buffer gets the next
  // section.
  if (size > b->dwDataBufferSize) {
    b->dwSizeOfDataRead = 0;
    b->hr = kBufferTooSmall;
  } else {
    std::memcpy(b->pDataBuffer, section, size);
    b->dwSizeOfDataRead = DWORD(size);
    b->hr = S_OK;
  }
  // Set for failures too, so a woken caller has to look at hr in the buffer.
  SignalHandle(event_);
}

SectionsInput::SectionsInput(CMpeg2Data* f, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin("Sections input", f, lock, phr, u"In"), f_(f) {}

HRESULT SectionsInput::Receive(IMediaSample* s) {
  // The base class decides first whether the pin takes data at all; any result but S_OK ends the
  // call before a stream sees the sample.
  HRESULT hr = CBaseInputPin::Receive(s);
  if (hr != S_OK) return hr;
  BYTE* p = nullptr;
  LONG n = s->GetActualDataLength();
  // Three bytes hold the table id and the length field, the least a section can have. Unusable
  // samples are dropped with S_OK so that the stream goes on.
  if (FAILED(s->GetPointer(&p)) || !p || n < 3) return S_OK;
  // The demultiplexer gives the PID as media time; without it, the table id alone decides.
  LONGLONG a = -1, b = -1;
  int pid = SUCCEEDED(s->GetMediaTime(&a, &b)) && a >= 0 && a <= 0x1FFF ? int(a) : -1;
  f_->OnSection(pid, p, size_t(n));
  return S_OK;
}

CUnknown* NewMpeg2Data(LPUNKNOWN outer, HRESULT*) { return new (std::nothrow) CMpeg2Data(outer); }

const CFactoryTemplate kClass[] = {
    {kSectionsAndTablesName, &CLSID_Mpeg2Data, NewMpeg2Data, nullptr, nullptr},
};

// Lists this filter and the transport-information filter, so one provider serves both; other
// categories get an empty list.
std::vector<DeviceEntry> TransportInformation(REFCLSID category) {
  if (category != KSCATEGORY_BDA_TRANSPORT_INFORMATION) return {};
  DeviceEntry e;
  e.friendlyName = ToUtf8(kSectionsAndTablesName);
  e.clsid = CLSID_Mpeg2Data;
  e.create = [](IBaseFilter** pp) { return CreateMpeg2Data(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(pp)); };
  DeviceEntry tif;
  tif.friendlyName = ToUtf8(kTransportInformationName);
  tif.clsid = CLSID_TransportInformationFilter;
  tif.create = [](IBaseFilter** pp) {
    return CreateTransportInformationFilter(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(pp));
  };
  return {e, tif};
}

// Creation by class identifier works from start-up on. The category entry joins the device
// enumerator's providers in RegisterMpeg2Data, which must not run during static
// initialisation: the provider list of the layer may not exist yet.
struct AutoRegister {
  AutoRegister() { com::RegisterBuiltinClasses(kClass, 1); }
} g_autoRegister;

}  // namespace

HRESULT CreateMpeg2Data(IUnknown* outer, REFIID riid, void** ppv) { return kClass[0].CreateInstance(outer, riid, ppv); }

void RegisterMpeg2Data() {
  static std::once_flag once;
  // Running once keeps repeated calls from listing the filters twice.
  std::call_once(once, [] {
    com::RegisterBuiltinClasses(kClass, 1);
    AddDeviceProvider(TransportInformation);
  });
}

}  // namespace dshow

// Does nothing when called. A reference to it makes a linker take this object file out of a static
// library, and g_autoRegister with it.
extern "C" void vantra_dshow_sections_class() {}
