#include "ks/proxy.h"
#include "ks/analog.h"
#include "ks/tvtuner.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "dshow/setup.h"
#include "ks/pnp.h"
#include "ks/remote.h"
#include "ks/user.h"
#include "registry/reg_key.h"

namespace ks::proxy {
namespace {

// What the kernel says of one pin factory.
struct PinInfo {
  ULONG id = 0;
  KSPIN_DATAFLOW flow = KSPIN_DATAFLOW_IN;
  KSPIN_COMMUNICATION comm = KSPIN_COMMUNICATION_NONE;
  std::vector<KSPIN_MEDIUM> mediums;
  std::vector<KSDATARANGE> ranges;
  std::vector<std::vector<uint8_t>> rangeBytes;  // each range whole (a video range's header...)
  GUID category = GUID_NULL;
  std::u16string name;  // the kernel's name of the pin, when it has one
};

HRESULT ks_get(HANDLE h, const void* req, ULONG reqLen, std::vector<uint8_t>* out) {
  ULONG got = 0;
  DWORD err = 0;
  ks::user::DeviceIoControl(h, IOCTL_KS_PROPERTY, req, reqLen, nullptr, 0, &got, &err);
  if (err != ERROR_MORE_DATA && err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(LONG(err));
  out->assign(got, 0);
  if (!got) return S_OK;
  if (!ks::user::DeviceIoControl(h, IOCTL_KS_PROPERTY, req, reqLen, out->data(), got, &got, &err))
    return HRESULT_FROM_WIN32(LONG(err));
  out->resize(got);
  return S_OK;
}

HRESULT pin_property(HANDLE filter, ULONG pinId, ULONG id, std::vector<uint8_t>* out) {
  KSP_PIN p{{KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET}, pinId, 0};
  return ks_get(filter, &p, sizeof p, out);
}

// Items of a KSMULTIPLE_ITEM answer, each 8-byte aligned; false when the answer is malformed.
bool items(const std::vector<uint8_t>& data, std::vector<std::pair<size_t, size_t>>* out,
           size_t fixedSize /* 0: data formats, sized by FormatSize */) {
  KSMULTIPLE_ITEM head;
  if (data.size() < sizeof head) return false;
  std::memcpy(&head, data.data(), sizeof head);
  if (head.Size > data.size() || head.Count > 1024) return false;
  size_t at = sizeof head;
  for (ULONG i = 0; i < head.Count; ++i) {
    at = (at + 7) & ~size_t(7);
    size_t size = fixedSize;
    if (!size) {
      if (at + sizeof(KSDATAFORMAT) > head.Size) return false;
      ULONG fs;
      std::memcpy(&fs, data.data() + at, 4);
      size = fs;
      if (size < sizeof(KSDATAFORMAT)) return false;
    }
    if (at + size > head.Size) return false;
    out->push_back({at, size});
    at += size;
  }
  return true;
}

bool read_pin(HANDLE filter, ULONG id, PinInfo* info) {
  info->id = id;
  std::vector<uint8_t> v;
  if (FAILED(pin_property(filter, id, KSPROPERTY_PIN_DATAFLOW, &v)) || v.size() != 4) return false;
  std::memcpy(&info->flow, v.data(), 4);
  if (SUCCEEDED(pin_property(filter, id, KSPROPERTY_PIN_COMMUNICATION, &v)) && v.size() == 4)
    std::memcpy(&info->comm, v.data(), 4);
  if (SUCCEEDED(pin_property(filter, id, KSPROPERTY_PIN_CATEGORY, &v)) && v.size() == sizeof(GUID))
    std::memcpy(&info->category, v.data(), sizeof(GUID));
  std::vector<std::pair<size_t, size_t>> at;
  if (SUCCEEDED(pin_property(filter, id, KSPROPERTY_PIN_MEDIUMS, &v)) && items(v, &at, sizeof(KSPIN_MEDIUM))) {
    for (auto [o, n] : at) {
      KSPIN_MEDIUM m;
      std::memcpy(&m, v.data() + o, sizeof m);
      info->mediums.push_back(m);
    }
  }
  at.clear();
  if (FAILED(pin_property(filter, id, KSPROPERTY_PIN_DATARANGES, &v)) || !items(v, &at, 0)) return false;
  for (auto [o, n] : at) {
    KSDATARANGE r;
    std::memcpy(&r, v.data() + o, sizeof r);
    info->ranges.push_back(r);
    info->rangeBytes.emplace_back(v.begin() + ptrdiff_t(o), v.begin() + ptrdiff_t(o + n));
  }
  // The name is UTF-16 text; an answer without its terminator, or too long, is not used.
  if (SUCCEEDED(pin_property(filter, id, KSPROPERTY_PIN_NAME, &v)) && v.size() >= 4 && v.size() <= 512 &&
      v.size() % 2 == 0 && v[v.size() - 1] == 0 && v[v.size() - 2] == 0) {
    info->name.assign(v.size() / 2 - 1, u'\0');
    std::memcpy(info->name.data(), v.data(), v.size() - 2);
    info->name.resize(std::char_traits<char16_t>::length(info->name.c_str()));
  }
  return true;
}

bool is_standard(const std::vector<KSPIN_MEDIUM>& m) {
  return m.empty() || (m.size() == 1 && m[0].Set == KSMEDIUMSETID_Standard);
}

CMediaType type_of(const KSDATARANGE& r) {
  CMediaType mt(&r.MajorFormat);
  mt.SetSubtype(&r.SubFormat);
  mt.SetFormatType(&r.Specifier);
  if (r.SampleSize)
    mt.SetSampleSize(r.SampleSize);
  else
    mt.SetVariableSize();
  return mt;
}

// A KS property on `h`: the identifier followed by the instance data, the data as it is.
HRESULT property_call(HANDLE h, REFGUID set, DWORD id, ULONG flags, LPVOID instance, DWORD instanceSize, LPVOID data,
                      DWORD dataSize, DWORD* returned) {
  if (!h) return E_UNEXPECTED;
  if (instanceSize > ks::user::kMaxIoBuffer || (instanceSize && !instance)) return E_INVALIDARG;
  // Property requests are small: they are put together on the stack, larger ones on the heap.
  const size_t size = sizeof(KSPROPERTY) + instanceSize;
  alignas(KSPROPERTY) uint8_t small[512];
  std::vector<uint8_t> large;
  uint8_t* req = small;
  if (size > sizeof small) {
    large.resize(size);
    req = large.data();
  }
  KSPROPERTY head{set, id, flags};
  std::memcpy(req, &head, sizeof head);
  if (instanceSize) std::memcpy(req + sizeof head, instance, instanceSize);
  ULONG got = 0;
  DWORD err = 0;
  BOOL ok = ks::user::DeviceIoControl(h, IOCTL_KS_PROPERTY, req, ULONG(size), data, dataSize, &got, &err);
  if (returned) *returned = got;
  return ok ? S_OK : HRESULT_FROM_WIN32(LONG(err));
}

// IKsPropertySet over a kernel object's handle (the filter's, or a connected pin's).
class KsPropertySet : public IKsPropertySet {
 public:
  HRESULT Set(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data, DWORD dataSize) override {
    return property_call(PropertyHandle(), set, id, KSPROPERTY_TYPE_SET, instance, instanceSize, data, dataSize,
                         nullptr);
  }
  HRESULT Get(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data, DWORD dataSize,
              DWORD* returned) override {
    return property_call(PropertyHandle(), set, id, KSPROPERTY_TYPE_GET, instance, instanceSize, data, dataSize,
                         returned);
  }
  HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* support) override {
    ULONG s = 0;
    DWORD got = 0;
    HRESULT hr = property_call(PropertyHandle(), set, id, KSPROPERTY_TYPE_BASICSUPPORT, nullptr, 0, &s, sizeof s, &got);
    if (support) *support = SUCCEEDED(hr) ? s : 0;
    return hr;
  }

 protected:
  virtual ~KsPropertySet() = default;
  virtual HANDLE PropertyHandle() = 0;
};

class CKsProxy;

// The part both kinds of proxy pin share: the kernel pin, its mediums, its state.
class KernelPin {
 public:
  KernelPin(HANDLE filter, PinInfo info) : filter_(filter), info_(std::move(info)) {}
  ~KernelPin() { Close(); }
  HRESULT Open(const CMediaType& mt) {
    if (pin_) return S_OK;
    KSPIN_CONNECT c{};
    c.Interface = {KSINTERFACESETID_Standard, 0, 0};
    c.Medium = info_.mediums.empty() ? KSPIN_MEDIUM{KSMEDIUMSETID_Standard, 0, 0} : info_.mediums[0];
    c.PinId = info_.id;
    c.Priority = {1, 0};
    // The format head and the media type's format block (video-info header, wave format...).
    const std::vector<uint8_t> f = FormatOfMediaType(mt);
    DWORD err = 0;
    pin_ = ks::user::CreatePin(filter_, c, reinterpret_cast<const KSDATAFORMAT*>(f.data()), &err);
    return pin_ ? S_OK : HRESULT_FROM_WIN32(LONG(err));
  }
  void Close() {
    if (pin_) ks::user::CloseHandle(pin_);
    pin_ = nullptr;
  }
  void State(KSSTATE s) {
    if (pin_) ks::user::SetPinState(pin_, s);
  }
  bool Accepts(const CMediaType* mt) const {
    if (preferred_ && (preferred_->majortype != mt->majortype || preferred_->subtype != mt->subtype ||
                       preferred_->formattype != mt->formattype))
      return false;
    for (auto& r : info_.ranges) {
      auto eq = [](const GUID& range, const GUID& t) { return range == t || range == KSDATAFORMAT_TYPE_WILDCARD; };
      if (eq(r.MajorFormat, mt->majortype) && eq(r.SubFormat, mt->subtype)) return true;
    }
    return false;
  }
  // The format set through IAMStreamConfig comes alone; else each range's type, with the
  // format block the kernel makes of the range (its default format) where it makes one.
  HRESULT Type(int i, CMediaType* mt) const {
    if (i < 0) return E_INVALIDARG;
    if (preferred_) {
      if (i > 0) return VFW_S_NO_MORE_ITEMS;
      *mt = *preferred_;
      return S_OK;
    }
    return RangeType(i, mt);
  }
  HRESULT RangeType(int i, CMediaType* mt) const {
    if (i < 0) return E_INVALIDARG;
    if (size_t(i) >= info_.ranges.size()) return VFW_S_NO_MORE_ITEMS;
    const std::vector<uint8_t> f = IntersectRange(filter_, info_.id, info_.rangeBytes[size_t(i)]);
    if (f.empty() || !MediaTypeOfFormat(f.data(), f.size(), mt)) *mt = type_of(info_.ranges[size_t(i)]);
    return S_OK;
  }
  void Prefer(const CMediaType* mt) { preferred_ = mt ? std::make_unique<CMediaType>(*mt) : nullptr; }
  const CMediaType* Preferred() const { return preferred_.get(); }
  HANDLE filter() const { return filter_; }
  // Kernel pins join only on equal mediums; a pin of another kind needs a standard medium.
  HRESULT CheckPeer(IPin* peer, bool* kernelPeer) {
    ComPtr<IKsPinMediums> other;
    peer->QueryInterface(iid_of<IKsPinMediums>, other.put_void());
    *kernelPeer = other != nullptr;
    if (!other) return is_standard(info_.mediums) ? S_OK : dshow::VFW_E_NO_TRANSPORT;
    std::vector<KSPIN_MEDIUM> theirs;
    other->GetMediums(&theirs);
    if (is_standard(info_.mediums) && is_standard(theirs)) return S_OK;
    for (auto& a : info_.mediums)
      for (auto& b : theirs)
        if (a.Set == b.Set && a.Id == b.Id) return S_OK;
    return dshow::VFW_E_NO_TRANSPORT;
  }
  HANDLE handle() const { return pin_; }
  const PinInfo& info() const { return info_; }

 private:
  HANDLE filter_;
  PinInfo info_;
  HANDLE pin_ = nullptr;
  std::unique_ptr<CMediaType> preferred_;
};

std::u16string pin_name(const PinInfo& p) {
  if (!p.name.empty()) return p.name;
  std::string n = (p.flow == KSPIN_DATAFLOW_OUT ? "Output" : "Input") + std::to_string(p.id);
  return std::u16string(n.begin(), n.end());
}

// What both kinds of proxy pin answer alike: COM identity through the pin, the kernel pin's
// mediums, property sets and handle, and the types of its data ranges.
template <class PinBase>
class CKsPin : public PinBase, public IKsPinMediums, public KsPropertySet, public KernelPin {
 public:
  CKsPin(const char* objectName, CBaseFilter* f, CCritSec* lock, HANDLE filter, PinInfo info, HRESULT* phr)
      : PinBase(objectName, f, lock, phr, pin_name(info).c_str()), KernelPin(filter, std::move(info)) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override { return CBasePin::QueryInterface(riid, ppv); }
  ULONG AddRef() override { return CBasePin::AddRef(); }
  ULONG Release() override { return CBasePin::Release(); }
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == iid_of<IKsPinMediums>) return CUnknown::GetInterface(static_cast<IKsPinMediums*>(this), ppv);
    if (riid == iid_of<IKsPropertySet>) return CUnknown::GetInterface(static_cast<IKsPropertySet*>(this), ppv);
    return PinBase::NonDelegatingQueryInterface(riid, ppv);
  }
  HANDLE PropertyHandle() override { return handle(); }
  HRESULT GetMediums(std::vector<KSPIN_MEDIUM>* m) override {
    *m = info().mediums;
    return S_OK;
  }
  HANDLE KsGetPinHandle() override { return handle(); }

  HRESULT CheckMediaType(const CMediaType* mt) override { return Accepts(mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED; }
  HRESULT GetMediaType(int i, CMediaType* mt) override { return Type(i, mt); }
};

class CKsOutputPin final : public CKsPin<CBaseOutputPin>, public IAMStreamConfig {
 public:
  CKsOutputPin(CBaseFilter* f, CCritSec* lock, HANDLE filter, PinInfo info, HRESULT* phr)
      : CKsPin("KS output pin", f, lock, filter, std::move(info), phr),
        dropped_(static_cast<IKsPinMediums*>(this), [](void* self) { return static_cast<CKsOutputPin*>(self)->handle(); },
                 this) {}
  ~CKsOutputPin() override { StopThread(); }

  HRESULT QueryInterface(REFIID riid, void** ppv) override { return CBasePin::QueryInterface(riid, ppv); }
  ULONG AddRef() override { return CBasePin::AddRef(); }
  ULONG Release() override { return CBasePin::Release(); }
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == iid_of<IAMStreamConfig>) return CUnknown::GetInterface(static_cast<IAMStreamConfig*>(this), ppv);
    if (riid == iid_of<IAMDroppedFrames>) return CUnknown::GetInterface(static_cast<IAMDroppedFrames*>(&dropped_), ppv);
    return CKsPin::NonDelegatingQueryInterface(riid, ppv);
  }

  // ---- IAMStreamConfig: the pin's ranges as capabilities, the format of its next connection.
  HRESULT GetNumberOfCapabilities(int* count, int* size) override {
    if (!count || !size) return E_POINTER;
    *count = int(info().ranges.size());
    *size = int(kConfigCapsSize);
    return S_OK;
  }
  // The range's type with its default format, and the stream configuration capabilities a
  // video range carries (zeros for others).
  HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** pmt, BYTE* caps) override {
    if (!pmt || !caps) return E_POINTER;
    *pmt = nullptr;
    if (index < 0) return E_INVALIDARG;
    if (size_t(index) >= info().ranges.size()) return S_FALSE;
    CMediaType mt;
    HRESULT hr = RangeType(index, &mt);
    if (FAILED(hr)) return hr;
    std::memset(caps, 0, kConfigCapsSize);
    const auto& r = info().rangeBytes[size_t(index)];
    if (r.size() >= kRangeCapsAt + kConfigCapsSize && info().ranges[size_t(index)].Specifier == FORMAT_VideoInfo)
      std::memcpy(caps, r.data() + kRangeCapsAt, kConfigCapsSize);
    *pmt = CreateMediaType(&mt);
    return *pmt ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetFormat(AM_MEDIA_TYPE** pmt) override {
    if (!pmt) return E_POINTER;
    CAutoLock l(m_pLock);
    CMediaType mt;
    if (IsConnected())
      mt = m_mt;
    else if (FAILED(Type(0, &mt)) || !mt.IsValid())
      return VFW_E_NOT_CONNECTED;
    *pmt = CreateMediaType(&mt);
    return *pmt ? S_OK : E_OUTOFMEMORY;
  }
  // A format the pin's ranges offer; the kernel checks it (sizes, rates, image size) by making a
  // pin of it. While connected the pin connects again with it, only when stopped.
  HRESULT SetFormat(AM_MEDIA_TYPE* pmt) override {
    if (!pmt) return E_POINTER;
    if (pmt->cbFormat > 4096 || (pmt->cbFormat && !pmt->pbFormat)) return E_INVALIDARG;
    CMediaType mt(*pmt);
    {
      CAutoLock l(m_pLock);
      if (!IsStopped()) return VFW_E_NOT_STOPPED;
      const std::unique_ptr<CMediaType> before = Preferred() ? std::make_unique<CMediaType>(*Preferred()) : nullptr;
      Prefer(nullptr);
      const bool offered = Accepts(&mt);
      if (!offered) {
        Prefer(before.get());
        return VFW_E_INVALIDMEDIATYPE;
      }
      if (!IsConnected()) {
        HRESULT hr = Open(mt);
        Close();
        if (FAILED(hr)) {
          Prefer(before.get());
          return VFW_E_INVALIDMEDIATYPE;
        }
        Prefer(&mt);
        return S_OK;
      }
      if (GetConnected()->QueryAccept(&mt) != S_OK) {
        Prefer(before.get());
        return VFW_E_INVALIDMEDIATYPE;
      }
      Prefer(&mt);
    }
    IFilterGraph* graph = m_pFilter->GetFilterGraph();
    if (!graph) return E_UNEXPECTED;
    return graph->Reconnect(static_cast<IPin*>(this));
  }

  HRESULT CheckConnect(IPin* peer) override {
    HRESULT hr = CBaseOutputPin::CheckConnect(peer);
    if (FAILED(hr)) return hr;
    return CheckPeer(peer, &kernelPeer_);
  }
  HRESULT CompleteConnect(IPin* receivePin) override {
    // Two kernel pins: nothing moves through user mode, so no allocator.
    HRESULT hr = kernelPeer_ ? CBasePin::CompleteConnect(receivePin) : CBaseOutputPin::CompleteConnect(receivePin);
    if (FAILED(hr)) return hr;
    return Open(m_mt);
  }
  HRESULT BreakConnect() override {
    Close();
    const bool kernel = std::exchange(kernelPeer_, false);
    return kernel ? CBasePin::BreakConnect() : CBaseOutputPin::BreakConnect();
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* req) override {
    // The connection's sample size (a video frame, a VBI field), else the largest range's.
    ULONG size = m_mt.GetSampleSize();
    // Sound: a sample is one sample frame, a buffer 10 ms of them.
    if (m_mt.formattype == FORMAT_WaveFormatEx && m_mt.cbFormat >= 16 && m_mt.pbFormat) {
      uint32_t bytesPerSecond;
      std::memcpy(&bytesPerSecond, m_mt.pbFormat + 8, 4);
      size = std::max<ULONG>(size, std::min<uint32_t>(bytesPerSecond / 100, 1u << 24));
    }
    if (!size)
      for (auto& r : info().ranges) size = std::max(size, r.SampleSize);
    req->cbBuffer = std::max<LONG>(req->cbBuffer, LONG(size ? size : 58656));
    reads_ = outstanding_reads(size_t(req->cbBuffer));
    req->cBuffers = std::max<LONG>(req->cBuffers, reads_ + 2);
    // Buffers start on a cache line: the device's writes of a picture's lines then fill whole
    // cache lines, where a buffer a few bytes past one leaves a part-written cache line at
    // each end of every picture line, shared with the neighbouring picture line. Only where
    // the buffers keep their size (an allocator rounds it up to the alignment): a sample the
    // kernel fills to its end stays as long as before.
    if (req->cbAlign < kBufferAlign && (int64_t(req->cbBuffer) + req->cbPrefix) % kBufferAlign == 0)
      req->cbAlign = kBufferAlign;
    if (req->cbAlign < 1) req->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = alloc->SetProperties(req, &actual);
    if (FAILED(hr)) return hr;
    return actual.cbBuffer < req->cbBuffer ? E_FAIL : S_OK;
  }
  HRESULT Active() override {
    HRESULT hr = kernelPeer_ ? S_OK : CBaseOutputPin::Active();
    if (FAILED(hr)) return hr;
    State(KSSTATE_PAUSE);
    if (!kernelPeer_ && handle()) {
      stop_ = false;
      thread_ = std::thread([this] { Loop(); });
    }
    return S_OK;
  }
  HRESULT Run(REFERENCE_TIME t) override {
    runStart_ = t;
    State(KSSTATE_RUN);
    return CBaseOutputPin::Run(t);
  }
  HRESULT Inactive() override {
    StopThread();
    return kernelPeer_ ? S_OK : CBaseOutputPin::Inactive();
  }
  void Pause() { State(KSSTATE_PAUSE); }

 private:
  void StopThread() {
    stop_ = true;
    State(KSSTATE_STOP);  // the kernel gives back every queued buffer
    if (m_pAllocator) m_pAllocator->Decommit();
    if (thread_.joinable()) thread_.join();
  }

  struct Slot {
    ComPtr<IMediaSample> sample;
    KSSTREAM_HEADER header{};
    ks::user::StreamRequest request;
  };

  void Loop() {
    std::deque<std::unique_ptr<Slot>> q;
    // Slots whose request completed, kept for the next reads: a request keeps its packet, so
    // a frame read costs no allocation.
    std::vector<std::unique_ptr<Slot>> spare;
    for (;;) {
      while (!stop_ && q.size() < size_t(reads_)) {
        IMediaSample* s = nullptr;
        if (FAILED(GetDeliveryBuffer(&s, nullptr, nullptr, 0)) || !s) break;  // decommitted
        std::unique_ptr<Slot> slot;
        if (spare.empty()) {
          slot = std::make_unique<Slot>();
        } else {
          slot = std::move(spare.back());
          spare.pop_back();
        }
        slot->sample = ComPtr<IMediaSample>::attach(s);
        BYTE* data = nullptr;
        s->GetPointer(&data);
        slot->header = KSSTREAM_HEADER{sizeof(KSSTREAM_HEADER), 0, {0, 1, 1}, 0, ULONG(s->GetSize()), 0, data, 0, 0};
        if (!slot->request.Submit(handle(), true, &slot->header)) break;
        q.push_back(std::move(slot));
      }
      if (q.empty()) break;  // stopped, or the kernel pin takes no more
      Slot& f = *q.front();
      NTSTATUS st = f.request.Wait();
      if (NT_SUCCESS(st) && f.header.DataUsed && !stop_) {
        IMediaSample* s = f.sample.get();
        s->SetActualDataLength(LONG(f.header.DataUsed));
        s->SetDiscontinuity((f.header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) ? TRUE : FALSE);
        if (f.header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID) {
          REFERENCE_TIME start = f.header.PresentationTime.Time - runStart_.load();
          s->SetTime(&start, nullptr);
        }
        Deliver(s);
      }
      q.front()->sample.reset();  // back to the allocator, as before the slot is reused
      spare.push_back(std::move(q.front()));
      q.pop_front();
    }
    for (auto& s : q) s->request.Cancel();
    q.clear();  // each request waits for its completion
  }

  // The stream configuration capabilities: 128 bytes at offset 80 of a video range.
  static constexpr size_t kConfigCapsSize = 128, kRangeCapsAt = 80;
  static constexpr LONG kBufferAlign = 64;
  CDroppedFramesSide dropped_;
  bool kernelPeer_ = false;
  int reads_ = kOutstandingReads;  // set with the allocator's buffer size
  std::atomic<REFERENCE_TIME> runStart_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class CKsInputPin final : public CKsPin<CBaseInputPin> {
 public:
  CKsInputPin(CBaseFilter* f, CCritSec* lock, HANDLE filter, PinInfo info, HRESULT* phr)
      : CKsPin("KS input pin", f, lock, filter, std::move(info), phr) {}

  HRESULT CheckConnect(IPin* peer) override {
    HRESULT hr = CBaseInputPin::CheckConnect(peer);
    if (FAILED(hr)) return hr;
    bool kernel = false;
    return CheckPeer(peer, &kernel);
  }
  HRESULT CompleteConnect(IPin* receivePin) override {
    HRESULT hr = CBaseInputPin::CompleteConnect(receivePin);
    return FAILED(hr) ? hr : Open(m_mt);
  }
  HRESULT BreakConnect() override {
    Close();
    return CBaseInputPin::BreakConnect();
  }
  HRESULT Active() override {
    State(KSSTATE_PAUSE);
    return S_OK;
  }
  HRESULT Run(REFERENCE_TIME) override {
    State(KSSTATE_RUN);
    return S_OK;
  }
  HRESULT Inactive() override {
    State(KSSTATE_STOP);
    return CBaseInputPin::Inactive();
  }
  // Samples from user mode go to the kernel pin as stream writes of the sample's own buffer.
  HRESULT Receive(IMediaSample* s) override {
    HRESULT hr = CBaseInputPin::Receive(s);
    if (hr != S_OK) return hr;
    BYTE* data = nullptr;
    s->GetPointer(&data);
    const ULONG used = ULONG(s->GetActualDataLength());
    KSSTREAM_HEADER h{sizeof(KSSTREAM_HEADER), 0, {0, 1, 1}, 0, used, used, data, 0, 0};
    ks::user::StreamRequest r;
    if (!r.Submit(handle(), false, &h)) return E_FAIL;
    return NT_SUCCESS(r.Wait()) ? S_OK : S_FALSE;
  }
  void Pause() { State(KSSTATE_PAUSE); }
};

class CKsProxy final : public CBaseFilter, public KsPropertySet, public IKsObject {
 public:
  CKsProxy(REFCLSID clsid, HANDLE filter) : CBaseFilter("KS proxy", nullptr, &lock_, clsid), filter_(filter) {
    if (clsid == CLSID_TVTunerProxy) tv_ = std::make_unique<CTvTunerSide>(static_cast<IKsObject*>(this), filter);
  }
  ~CKsProxy() override {
    pins_.clear();
    ks::user::CloseHandle(filter_);
  }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == iid_of<IKsPropertySet>) return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
    if (riid == iid_of<IKsObject>) return GetInterface(static_cast<IKsObject*>(this), ppv);
    if (tv_ && (riid == iid_of<IAMTVTuner> || riid == iid_of<IAMTuner>))
      return GetInterface(static_cast<IAMTVTuner*>(tv_.get()), ppv);
    if (crossbar_ && riid == iid_of<IAMCrossbar>) return GetInterface(static_cast<IAMCrossbar*>(crossbar_.get()), ppv);
    if (tvAudio_ && riid == iid_of<IAMTVAudio>) return GetInterface(static_cast<IAMTVAudio*>(tvAudio_.get()), ppv);
    if (decoder_ && riid == iid_of<IAMAnalogVideoDecoder>)
      return GetInterface(static_cast<IAMAnalogVideoDecoder*>(decoder_.get()), ppv);
    if (procAmp_ && riid == iid_of<IAMVideoProcAmp>)
      return GetInterface(static_cast<IAMVideoProcAmp*>(procAmp_.get()), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }

  HRESULT Init() {
    std::vector<uint8_t> v;
    KSPROPERTY p{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
    if (FAILED(ks_get(filter_, &p, sizeof p, &v)) || v.size() != 4) return E_FAIL;
    ULONG count;
    std::memcpy(&count, v.data(), 4);
    if (count > 64) return E_FAIL;
    for (ULONG id = 0; id < count; ++id) {
      PinInfo info;
      if (!read_pin(filter_, id, &info)) continue;
      HRESULT hr = S_OK;
      if (info.flow == KSPIN_DATAFLOW_OUT)
        pins_.push_back(std::make_unique<CKsOutputPin>(this, &lock_, filter_, std::move(info), &hr));
      else
        pins_.push_back(std::make_unique<CKsInputPin>(this, &lock_, filter_, std::move(info), &hr));
      if (FAILED(hr)) return hr;
    }
    // The analog sets the filter answers, and the pins of a filter without kernel pins.
    IUnknown* self = static_cast<IKsObject*>(this);
    if (CCrossbarSide::Present(filter_)) crossbar_ = std::make_unique<CCrossbarSide>(self, filter_);
    if (CTvAudioSide::Present(filter_)) tvAudio_ = std::make_unique<CTvAudioSide>(self, filter_);
    if (CVideoDecoderSide::Present(filter_)) decoder_ = std::make_unique<CVideoDecoderSide>(self, filter_);
    if (CProcAmpSide::Present(filter_)) procAmp_ = std::make_unique<CProcAmpSide>(self, filter_);
    if (count == 0) {
      for (const BridgePinInfo& b : BridgePins(filter_)) {
        HRESULT hr = S_OK;
        pins_.emplace_back(MakeBridgePin(this, &lock_, b, &hr));
        if (FAILED(hr)) return hr;
      }
    }
    return S_OK;
  }

  int GetPinCount() override { return int(pins_.size()); }
  CBasePin* GetPin(int n) override { return n >= 0 && size_t(n) < pins_.size() ? pins_[size_t(n)].get() : nullptr; }

  HRESULT Pause() override {
    if (State() == State_Running) {
      for (auto& p : pins_) {
        if (auto* o = dynamic_cast<CKsOutputPin*>(p.get())) o->Pause();
        if (auto* i = dynamic_cast<CKsInputPin*>(p.get())) i->Pause();
      }
    }
    return CBaseFilter::Pause();
  }

  HANDLE KsGetObjectHandle() override { return filter_; }
  HANDLE PropertyHandle() override { return filter_; }

 private:
  CCritSec lock_;
  HANDLE filter_;
  std::vector<std::unique_ptr<CBasePin>> pins_;
  std::unique_ptr<CTvTunerSide> tv_;  // the TV tuner proxy's IAMTVTuner
  std::unique_ptr<CCrossbarSide> crossbar_;
  std::unique_ptr<CTvAudioSide> tvAudio_;
  std::unique_ptr<CVideoDecoderSide> decoder_;
  std::unique_ptr<CProcAmpSide> procAmp_;
};

}  // namespace

HRESULT CreateProxy(REFCLSID clsid, const std::string& devicePath, IBaseFilter** filter) {
  if (!filter) return E_POINTER;
  *filter = nullptr;
  if (clsid != CLSID_KsProxy && clsid != CLSID_TVTunerProxy) return CLASS_E_CLASSNOTAVAILABLE;
  DWORD err = 0;
  HANDLE h = ks::user::OpenDevice(devicePath, &err);
  if (!h) return HRESULT_FROM_WIN32(LONG(err));
  auto* p = new CKsProxy(clsid, h);
  p->NonDelegatingAddRef();
  HRESULT hr = p->Init();
  if (SUCCEEDED(hr)) hr = p->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(filter));
  p->NonDelegatingRelease();
  return hr;
}

namespace {
// A device path without its "{category}" part: the same filter's interfaces of two categories
// give the same text.
std::string without_category(const std::string& path) {
  const size_t open = path.rfind("#{"), close = open == std::string::npos ? open : path.find('}', open);
  return close == std::string::npos ? path : path.substr(0, open + 1) + path.substr(close + 1);
}
}  // namespace

void RegisterKsDevices() {
  static std::once_flag once;
  std::call_once(once, [] {
    dshow::AddDeviceProvider([](REFCLSID asked) {
      std::vector<dshow::DeviceEntry> out;
      // Video input devices are the kernel filters that are both video and capture filters.
      const bool videoInput = asked == CLSID_VideoInputDeviceCategory;
      const GUID category = videoInput ? KSCATEGORY_VIDEO : asked;
      std::vector<std::string> capture;
      if (videoInput) {
        for (const auto& ai : ks::active_interfaces(KSCATEGORY_CAPTURE)) capture.push_back(without_category(ai.symbolicLink));
        if (auto host = ks::user::host_client())
          for (const auto& d : host->list(KSCATEGORY_CAPTURE)) capture.push_back(without_category(d.path));
      }
      auto wanted = [&](const std::string& path) {
        return !videoInput || std::find(capture.begin(), capture.end(), without_category(path)) != capture.end();
      };
      for (const auto& ai : ks::active_interfaces(category)) {
        if (!wanted(ai.symbolicLink)) continue;
        vantra::registry::RegKey k(HKEY_LOCAL_MACHINE, ks::interface_parameters_key(ai.symbolicLink), false, KEY_READ);
        dshow::DeviceEntry e;
        e.friendlyName = k.ReadString("FriendlyName", "");
        e.devicePath = ai.symbolicLink;
        e.clsid = guid_from_string(k.ReadString("CLSID", "")).value_or(CLSID_KsProxy);
        const std::string path = ai.symbolicLink;
        const CLSID clsid = e.clsid;
        e.create = [path, clsid](IBaseFilter** f) { return CreateProxy(clsid, path, f); };
        out.push_back(std::move(e));
      }
      // The devices of this user's host process, when one runs.
      if (auto host = ks::user::host_client()) {
        for (const auto& d : host->list(category)) {
          if (!wanted(d.path)) continue;
          dshow::DeviceEntry e;
          e.friendlyName = d.friendlyName;
          e.devicePath = d.path;
          vantra::registry::RegKey k(HKEY_LOCAL_MACHINE, ks::interface_parameters_key(d.path), false, KEY_READ);
          e.clsid = guid_from_string(k.ReadString("CLSID", "")).value_or(CLSID_KsProxy);
          const std::string path = d.path;
          const CLSID clsid = e.clsid;
          e.create = [path, clsid](IBaseFilter** f) { return CreateProxy(clsid, path, f); };
          out.push_back(std::move(e));
        }
      }
      return out;
    });
  });
}

}  // namespace ks::proxy
