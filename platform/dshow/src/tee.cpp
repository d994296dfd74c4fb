// Infinite tee: one input, outputs "Output1".."OutputN" (four made at once, one more added
// whenever all are connected); every output passes the input's samples on unchanged and
// without copying, using the upstream allocator read-only. The stand-in tee adds its control
// interface: scrambled-PID scan and writing the stream into the player's ring.
#include <atomic>
#include <cstring>
#include <set>

#include "dshow/filter.h"
#include "dshow/filters.h"
#include "vantra/bits.h"
#include "classes.h"

namespace dshow {
namespace {

// Fans one input stream out to any number of outputs and can watch the stream on its way through.
// A sample enters at the input pin's Receive and goes to CTee::Deliver, which inspects it if
// scanning or the ring is on and then offers it to each connected output in turn, on the same
// thread. Outputs take their media type, and if possible their allocator, from the input, so the
// input has to be connected first. End of stream, flushes and new segments take the same route.
// Control settings arrive from other threads through SetInfo and are shared with the streaming
// thread under ctl_ or as atomics.
class CTee;

// Takes any media type, as the tee doesn't depend on the format; the outputs then insist on
// exactly the type agreed here.
class TeeInput final : public CPushPullInputPin {
 public:
  TeeInput(CTee* tee, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  HRESULT Receive(IMediaSample* s) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME a, REFERENCE_TIME b, double r) override;

 private:
  CTee* tee_;
};

class TeeOutput final : public CBaseOutputPin {
 public:
  TeeOutput(CTee* tee, CCritSec* lock, HRESULT* phr, const std::u16string& name);
  ~TeeOutput() override { delete pos_; }
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int pos, CMediaType* pmt) override;
  HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) override;
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  // A shared allocator belongs to the input's connection. If an output committed or decommitted
  // it, the buffers of the other branches would be affected, so only an output with its own
  // allocator runs the base code.
  HRESULT Active() override { return Shared() ? S_OK : CBaseOutputPin::Active(); }
  HRESULT Inactive() override { return Shared() ? S_OK : CBaseOutputPin::Inactive(); }
  // Passes the input's sample itself; copies only for a downstream that refused the
  // shared allocator.
  HRESULT Deliver(IMediaSample* s) override;

 private:
  bool Shared() const;
  CTee* tee_;
  CPosPassThru* pos_ = nullptr;
};

class CTee final : public CBaseFilter, public ITeeControl {
 public:
  CTee(IUnknown* outer, REFCLSID clsid) : CBaseFilter("Infinite tee", outer, &lock_, clsid) {
    HRESULT hr = S_OK;
    input_ = new TeeInput(this, &lock_, &hr);
    for (int i = 0; i < 4; ++i) AddOutput();
  }
  ~CTee() override {
    delete input_;
    for (auto* o : outputs_) delete o;
  }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_ITeeControl) return GetInterface(static_cast<ITeeControl*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT Pause() override {
    CAutoLock l(&lock_);
    // Must be read before the base call, which changes m_State. Pulling starts only when coming
    // from Stopped, so going from running to paused doesn't start it a second time.
    bool wasStopped = m_State == State_Stopped;
    HRESULT hr = CBaseFilter::Pause();
    if (SUCCEEDED(hr) && wasStopped && input_->IsConnected()) hr = input_->StartPulling();
    return hr;
  }
  int GetPinCount() override {
    CAutoLock l(&lock_);
    return int(1 + outputs_.size());
  }
  CBasePin* GetPin(int n) override {
    CAutoLock l(&lock_);
    if (n == 0) return input_;
    // Pin 0 is the input and pin n is outputs_[n - 1]. With four outputs, n = 4 is \"Output4\" and
    // n = 5 returns null.
    if (n < 0 || size_t(n) > outputs_.size()) return nullptr;
    return outputs_[size_t(n - 1)];
  }

  // The name comes from the current number of outputs, and outputs are not removed before the
  // destructor, so names stay unique. The pin version changes so that enumerators notice the new
  // pin.
  void AddOutput() {
    HRESULT hr = S_OK;
    std::u16string name = u"Output" + ToUtf16(std::to_string(outputs_.size() + 1));
    outputs_.push_back(new TeeOutput(this, &lock_, &hr, name));
    IncrementPinVersion();
  }
  void OnOutputConnected() {
    CAutoLock l(&lock_);
    for (auto* o : outputs_)
      if (!o->IsConnected() && o != nullptr) return;
    AddOutput();
  }

  // Streaming, from the input pin.
  HRESULT Deliver(IMediaSample* s) {
    // Packet inspection is skipped entirely unless somebody asked for it, which keeps the plain
    // tee from parsing data that may not be a transport stream.
    if (scan_.load(std::memory_order_relaxed) || ringOn()) Inspect(s);
    // The result of each output is ignored, so a branch that fails doesn't cut off the others or
    // stop the source.
    for (auto* o : outputs_)
      if (o->IsConnected()) o->Deliver(s);
    return S_OK;
  }
  template <class F>
  void ForEachConnected(F f) {
    for (auto* o : outputs_)
      if (o->IsConnected()) f(o);
  }
  TeeInput* Input() const { return input_; }

  // ITeeControl
  HRESULT SetInfo(DWORD code, void* value) override {
    // The codes select which setting is changed. Unknown codes are accepted without effect and
    // also return S_OK.
    std::lock_guard<std::mutex> g(ctl_);
    switch (code) {
      case 0:
        // The handle itself is copied out of the caller's variable, unlike the ring and live
        // pointers below, which are kept as given. A null value turns notification off.
        event_ = value ? *static_cast<HANDLE*>(value) : nullptr;
        break;
      case 3:
        if (value && *static_cast<DWORD*>(value)) {
          // A new scan forgets the earlier PIDs, so those still scrambled are reported and
          // signalled again.
          pids_.clear();
          scan_ = true;
        } else {
          scan_ = false;
        }
        break;
      case 4:
        // The memory stays the caller's and is written to while streaming, so it must remain valid
        // for as long as it is set here.
        ring_ = static_cast<BYTE*>(value);
        break;
      case 5:
        live_ = static_cast<DWORD*>(value);
        break;
      default:
        break;
    }
    return S_OK;
  }
  HRESULT GetInfo(DWORD code, void* value) override {
    // The caller's buffer must hold a whole ScrambledPidBlock. PIDs come out in ascending order,
    // as the set keeps them sorted, and unused entries are zero.
    if (code == 1 && value) {
      std::lock_guard<std::mutex> g(ctl_);
      ScrambledPidBlock b{};
      for (WORD pid : pids_) b.pids[b.count++] = pid;
      std::memcpy(value, &b, sizeof b);
    }
    return S_OK;
  }

 private:
  bool ringOn() {
    std::lock_guard<std::mutex> g(ctl_);
    // The ring is on only with both pointers set and a nonzero value behind live_. That value is
    // the caller's memory and may change during streaming, hence the atomic load.
    return ring_ && live_ && std::atomic_ref<DWORD>(*live_).load() != 0;
  }

  // Splits the stream into whole packets (carrying partial ones across samples), looks for
  // scrambled ones and gathers whole packets for the ring.
  void Inspect(IMediaSample* s) {
    BYTE* p = nullptr;
    s->GetPointer(&p);
    LONG n = s->GetActualDataLength();
    // After a gap the saved start of a packet doesn't belong to the bytes that follow, and joining
    // them would make a false packet.
    if (s->IsDiscontinuity() == S_OK) partial_ = 0;
    // Read once per sample so that the packets and the final flush of this sample go by the same
    // answer.
    bool ring = ringOn();
    for (LONG i = 0; i < n;) {
      // Between packets, bytes are skipped until a sync byte appears. Inside a packet 0x47 is
      // ordinary data, so the test applies only when nothing has been collected.
      if (partial_ == 0 && p[i] != 0x47) {
        ++i;
        continue;
      }
      // Takes what the packet still lacks or what the sample still has, whichever is less. A
      // 1000-byte sample that starts on a packet gives five packets and 60 bytes over; the next
      // sample then supplies the missing 128.
      size_t take = std::min<size_t>(188 - partial_, size_t(n - i));
      std::memcpy(packet_ + partial_, p + i, take);
      partial_ += take;
      i += LONG(take);
      if (partial_ < 188) break;
      partial_ = 0;
      Packet(ring);
    }
    // Sends out a partly filled block at the end of the sample, so packets don't wait for the next
    // sample to arrive.
    if (ring) FlushBlock();
  }

  void Packet(bool ring) {
    vantra::ByteReader r(packet_, sizeof packet_);
    r.skip(1);
    // The PID is the low 13 bits of bytes 1 and 2: 0x41 0x00 gives 0x0100, or 256. The top two
    // bits of byte 3 are the scrambling control, so 0x90 counts as scrambled and 0x10 as clear.
    WORD pid = WORD(r.u16be() & 0x1FFF);
    bool scrambled = (r.u8() & 0xC0) != 0;
    if (scan_.load(std::memory_order_relaxed) && scrambled) {
      HANDLE ev = nullptr;
      {
        std::lock_guard<std::mutex> g(ctl_);
        // The event fires once per newly found PID, not per packet. The size is tested first, so
        // after 64 PIDs nothing more is inserted or signalled.
        if (pids_.size() < 64 && pids_.insert(pid).second) ev = event_;
      }
      // Signalled after ctl_ is released, so a thread that wakes up and calls GetInfo doesn't run
      // into the lock.
      if (ev) SignalHandle(ev);
    }
    if (ring) {
      std::memcpy(block_ + blockLen_, packet_, 188);
      blockLen_ += 188;
      // Flushes as soon as another packet would not fit, so there is room for 188 bytes on each
      // entry and a slot holds whole packets only.
      if (blockLen_ + 188 > ring::kSlotData) FlushBlock();
    }
  }

  // One ring slot per block; a full ring drops the block (the main stream never waits).
  void FlushBlock() {
    if (!blockLen_) return;
    BYTE* r;
    {
      std::lock_guard<std::mutex> g(ctl_);
      r = ring_;
    }
    // The header words are shared with whoever empties the ring, so they are accessed atomically
    // in place.
    auto word = [&](size_t off) { return std::atomic_ref<DWORD>(*reinterpret_cast<DWORD*>(r + off)); };
    DWORD slots = word(ring::kSlotCountOffset).load();
    // A count of zero or above the layout's maximum is replaced by that maximum, which keeps the
    // modulo defined and the slot index within the ring.
    if (slots == 0 || slots > ring::kSlots) slots = ring::kSlots;
    if (word(ring::kFillOffset).load() < slots) {
      DWORD w = word(ring::kWriteOffset).load() % slots;
      BYTE* slot = r + ring::kSlotsOffset + w * ring::kSlotStride;
      // The order matters: data, then length, then write position, and the fill count last. A
      // reader that waits for the fill count to rise finds a finished slot. With 4 slots, writing
      // slot 3 moves the write position back to 0.
      std::memcpy(slot + 4, block_, blockLen_);
      std::atomic_ref<DWORD>(*reinterpret_cast<DWORD*>(slot)).store(DWORD(blockLen_));
      word(ring::kWriteOffset).store((w + 1) % slots);
      word(ring::kFillOffset).fetch_add(1);
    }
    blockLen_ = 0;
  }

  CCritSec lock_;
  TeeInput* input_;
  std::vector<TeeOutput*> outputs_;

  std::mutex ctl_;
  HANDLE event_ = nullptr;
  std::atomic<bool> scan_{false};
  std::set<WORD> pids_;
  BYTE* ring_ = nullptr;
  DWORD* live_ = nullptr;
  BYTE packet_[188] = {};
  size_t partial_ = 0;
  BYTE block_[ring::kSlotData] = {};
  size_t blockLen_ = 0;
};

TeeInput::TeeInput(CTee* tee, CCritSec* lock, HRESULT* phr)
    : CPushPullInputPin("Tee input", tee, lock, phr, u"Input"), tee_(tee) {}

HRESULT TeeInput::Receive(IMediaSample* s) {
  HRESULT hr = CBaseInputPin::Receive(s);
  if (hr != S_OK) return hr;
  return tee_->Deliver(s);
}

HRESULT TeeInput::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  tee_->ForEachConnected([](TeeOutput* o) { o->DeliverEndOfStream(); });
  return S_OK;
}

HRESULT TeeInput::BeginFlush() {
  // The input starts refusing samples before the outputs are flushed, so no new sample slips in
  // behind the flush. EndFlush runs in the opposite order: the outputs are ready again before the
  // input accepts data.
  CBaseInputPin::BeginFlush();
  tee_->ForEachConnected([](TeeOutput* o) { o->DeliverBeginFlush(); });
  return S_OK;
}

HRESULT TeeInput::EndFlush() {
  tee_->ForEachConnected([](TeeOutput* o) { o->DeliverEndFlush(); });
  return CBaseInputPin::EndFlush();
}

HRESULT TeeInput::NewSegment(REFERENCE_TIME a, REFERENCE_TIME b, double r) {
  CBasePin::NewSegment(a, b, r);
  tee_->ForEachConnected([&](TeeOutput* o) { o->DeliverNewSegment(a, b, r); });
  return S_OK;
}


TeeOutput::TeeOutput(CTee* tee, CCritSec* lock, HRESULT* phr, const std::u16string& name)
    : CBaseOutputPin("Tee output", tee, lock, phr, name.c_str()), tee_(tee) {}

HRESULT TeeOutput::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) {
    // Created on first request and kept until the pin is destroyed. It forwards seeking through
    // the tee's input pin to the filters upstream.
    if (!pos_) {
      HRESULT hr = S_OK;
      pos_ = new CPosPassThru("Tee seeking", static_cast<IPin*>(this), &hr, tee_->Input());
    }
    return pos_->NonDelegatingQueryInterface(riid, ppv);
  }
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT TeeOutput::CheckMediaType(const CMediaType* pmt) {
  TeeInput* in = tee_->Input();
  // Without a connected input there is no type to compare with, so an output can't be connected
  // first.
  if (!in->IsConnected()) return VFW_E_NOT_CONNECTED;
  return *pmt == in->CurrentMediaType() ? S_OK : S_FALSE;
}

HRESULT TeeOutput::GetMediaType(int pos, CMediaType* pmt) {
  if (pos < 0) return E_INVALIDARG;
  TeeInput* in = tee_->Input();
  if (pos > 0 || !in->IsConnected()) return VFW_S_NO_MORE_ITEMS;
  *pmt = in->CurrentMediaType();
  return S_OK;
}

HRESULT TeeOutput::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
  IMemAllocator* upstream = tee_->Input()->Allocator();
  // TRUE announces the buffers as read-only, because several branches see the same memory and a
  // change in one would show in the others. If the receiver refuses, the base class negotiates a
  // separate allocator and Deliver copies into it.
  if (upstream && SUCCEEDED(pPin->NotifyAllocator(upstream, TRUE))) {
    upstream->AddRef();
    *ppAlloc = upstream;
    return S_OK;
  }
  return CBaseOutputPin::DecideAllocator(pPin, ppAlloc);
}

HRESULT TeeOutput::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) {
  ALLOCATOR_PROPERTIES want{4, 64 * 1024, 1, 0};
  if (IMemAllocator* in = tee_->Input()->Allocator()) in->GetProperties(&want);
  // Takes the larger of the upstream and downstream wishes for each value, so a copy of an
  // upstream sample fits. Upstream 8 buffers of 32768 bytes and a receiver asking for 4 of 65536
  // give 8 of 65536.
  want.cBuffers = std::max(want.cBuffers, props->cBuffers);
  want.cbBuffer = std::max(want.cbBuffer, props->cbBuffer);
  want.cbAlign = std::max<LONG>(1, std::max(want.cbAlign, props->cbAlign));
  ALLOCATOR_PROPERTIES got{};
  HRESULT hr = alloc->SetProperties(&want, &got);
  if (FAILED(hr)) return hr;
  return got.cbBuffer >= want.cbBuffer ? S_OK : E_FAIL;
}

HRESULT TeeOutput::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = CBaseOutputPin::CompleteConnect(pReceivePin);
  // Runs only after success, so a failed connection doesn't add an output. Connecting the last
  // free one creates the next.
  if (SUCCEEDED(hr)) tee_->OnOutputConnected();
  return hr;
}

// Compares allocator pointers on each call instead of storing a flag, so the answer follows the
// current connections.
bool TeeOutput::Shared() const { return m_pAllocator && m_pAllocator == tee_->Input()->Allocator(); }

HRESULT TeeOutput::Deliver(IMediaSample* s) {
  if (Shared() || !m_pAllocator) return CBaseOutputPin::Deliver(s);
  IMediaSample* copy = nullptr;
  HRESULT hr = GetDeliveryBuffer(&copy, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE *src = nullptr, *dst = nullptr;
  s->GetPointer(&src);
  copy->GetPointer(&dst);
  LONG n = std::min(s->GetActualDataLength(), copy->GetSize());
  std::memcpy(dst, src, size_t(n));
  copy->SetActualDataLength(n);
  REFERENCE_TIME a = 0, b = 0;
  HRESULT th = s->GetTime(&a, &b);
  // GetTime can succeed with a start time alone, shown by a success code other than S_OK. The end
  // is then passed as null so that the copy doesn't claim a false one.
  if (SUCCEEDED(th)) copy->SetTime(&a, th == S_OK ? &b : nullptr);
  copy->SetSyncPoint(s->IsSyncPoint() == S_OK);
  copy->SetDiscontinuity(s->IsDiscontinuity() == S_OK);
  copy->SetPreroll(s->IsPreroll() == S_OK);
  AM_MEDIA_TYPE* t = nullptr;
  // Set only when the format changes with this sample. The returned type is the caller's to free,
  // hence the delete after it has been set on the copy.
  if (s->GetMediaType(&t) == S_OK && t) {
    copy->SetMediaType(t);
    DeleteMediaType(t);
  }
  hr = CBaseOutputPin::Deliver(copy);
  // Gives up the reference from GetDeliveryBuffer. The buffer returns to the allocator once a
  // receiver that kept the sample has released it as well.
  copy->Release();
  return hr;
}

}  // namespace

// The two creators build the same class and differ only in the class identifier that the filter
// reports.
CUnknown* NewInfTee(LPUNKNOWN outer, HRESULT*) { return new CTee(outer, CLSID_InfTee); }
CUnknown* NewVelmoInfTee(LPUNKNOWN outer, HRESULT*) { return new CTee(outer, CLSID_VelmoInfTee); }
HRESULT CreateInfTee(IUnknown* outer, REFIID riid, void** ppv) { return CreateVia(NewInfTee, outer, riid, ppv); }
HRESULT CreateVelmoInfTee(IUnknown* outer, REFIID riid, void** ppv) { return CreateVia(NewVelmoInfTee, outer, riid, ppv); }

}  // namespace dshow
