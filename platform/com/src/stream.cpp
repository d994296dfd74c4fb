/*
 * Keeps byte streams and named values in memory, behind IStream and IPropertyBag. A stream object
 * pairs a shared buffer with a position of its own, so bytes written through one show up in its
 * clones. Calls that touch the bytes or the position hold the buffer's mutex. The functions at the
 * end are the way in: two create the objects, and one gets a stream's contents back by asking it
 * for a private interface. The property bag keeps its own copies of the values, under a separate
 * mutex.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "com/persist.h"

namespace com {
namespace {

// Limit of a memory stream: settings and descriptions, never recordings.
constexpr ULONGLONG kMaxStreamSize = 1ull << 31;

// The bytes shared by a memory stream and its clones; each clone has its own position.
struct Buffer {
  // Guards the bytes and also the positions of the streams on this buffer. It is not recursive, so
  // code holding it must not call a method that locks it.
  std::mutex mutex;
  std::vector<uint8_t> bytes;
};

// Lets MemoryStreamData recognise our own streams.
struct IMemoryStreamData : IUnknown {
  virtual std::vector<uint8_t> Bytes() = 0;
};
constexpr IID kIID_IMemoryStreamData = guid("8E4F3D5A-2B6C-4E1F-9A7D-3C5B1E2F4A60");

class MemoryStream final : public CUnknown, public IStream, public IMemoryStreamData {
 public:
  explicit MemoryStream(std::shared_ptr<Buffer> b, ULONGLONG pos = 0)
      : CUnknown("memory stream"), buf_(std::move(b)), pos_(pos) {}

  // IUnknown through CUnknown; both interfaces share it.
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return GetOwner()->QueryInterface(riid, ppv); }
  ULONG AddRef() override { return GetOwner()->AddRef(); }
  ULONG Release() override { return GetOwner()->Release(); }

  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IStream || riid == IID_ISequentialStream) return GetInterface(static_cast<IStream*>(this), ppv);
    if (riid == kIID_IMemoryStreamData) return GetInterface(static_cast<IMemoryStreamData*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  HRESULT Read(void* pv, ULONG cb, ULONG* read) override {
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(buf_->mutex);
    ULONGLONG size = buf_->bytes.size();
    // The test for a position at or past the end comes first because the unsigned subtraction
    // would wrap. With 10 bytes, position 8 and a request for 5, n is 2, the position becomes 10
    // and the result is S_FALSE.
    ULONG n = pos_ >= size ? 0 : static_cast<ULONG>(std::min<ULONGLONG>(cb, size - pos_));
    if (n) std::memcpy(pv, buf_->bytes.data() + pos_, n);
    pos_ += n;
    if (read) *read = n;
    return n == cb ? S_OK : S_FALSE;
  }

  HRESULT Write(const void* pv, ULONG cb, ULONG* written) override {
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(buf_->mutex);
    if (pos_ + cb > kMaxStreamSize) return STG_E_MEDIUMFULL;
    auto end = static_cast<size_t>(pos_ + cb);
    // A position past the end leaves a gap that resize fills with zeros: 2 bytes written at
    // position 10 of a 4-byte buffer make it 12 long, with bytes 4 to 9 zero.
    if (end > buf_->bytes.size()) buf_->bytes.resize(end);
    if (cb) std::memcpy(buf_->bytes.data() + pos_, pv, cb);
    pos_ = end;
    if (written) *written = cb;
    return S_OK;
  }

  HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* new_position) override {
    std::lock_guard lock(buf_->mutex);
    LONGLONG base;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<LONGLONG>(pos_); break;
      case STREAM_SEEK_END: base = static_cast<LONGLONG>(buf_->bytes.size()); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    // A move before the start is refused: from 3, -5 fails and -3 lands on 0. The upper check
    // bounds the move, not the resulting position, which may lie past the end of the data.
    if ((move < 0 && move < -base) || (move > 0 && static_cast<ULONGLONG>(move) > kMaxStreamSize))
      return STG_E_INVALIDFUNCTION;
    pos_ = static_cast<ULONGLONG>(base + move);
    if (new_position) *new_position = pos_;
    return S_OK;
  }

  // Positions stay as they are, so shrinking can leave this stream or a clone past the end, where
  // Read returns no bytes.
  HRESULT SetSize(ULONGLONG size) override {
    if (size > kMaxStreamSize) return STG_E_MEDIUMFULL;
    std::lock_guard lock(buf_->mutex);
    buf_->bytes.resize(static_cast<size_t>(size));
    return S_OK;
  }

  HRESULT CopyTo(IStream* dest, ULONGLONG cb, ULONGLONG* read, ULONGLONG* written) override {
    if (!dest) return STG_E_INVALIDPOINTER;
    // The bytes are copied out under the lock and written after it is released: dest may be a
    // clone on the same buffer, or this very stream, and its Write would lock the same mutex
    // again.
    std::vector<uint8_t> chunk;
    {
      std::lock_guard lock(buf_->mutex);
      ULONGLONG size = buf_->bytes.size();
      ULONGLONG n = pos_ >= size ? 0 : std::min<ULONGLONG>(cb, size - pos_);
      chunk.assign(buf_->bytes.begin() + static_cast<ptrdiff_t>(pos_),
                   buf_->bytes.begin() + static_cast<ptrdiff_t>(pos_ + n));
      pos_ += n;
    }
    ULONG done = 0;
    HRESULT hr = dest->Write(chunk.data(), static_cast<ULONG>(chunk.size()), &done);
    if (read) *read = chunk.size();
    if (written) *written = done;
    return hr;
  }

  // Writes reach the shared buffer at once, so nothing is left to commit, and Revert undoes
  // nothing.
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULONGLONG, ULONGLONG, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULONGLONG, ULONGLONG, DWORD) override { return STG_E_INVALIDFUNCTION; }

  HRESULT Stat(STATSTG* stat, DWORD) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(buf_->mutex);
    *stat = STATSTG{nullptr, STGTY_STREAM, buf_->bytes.size()};
    return S_OK;
  }

  HRESULT Clone(IStream** out) override {
    if (!out) return E_POINTER;
    std::lock_guard lock(buf_->mutex);
    auto* s = new (std::nothrow) MemoryStream(buf_, pos_);
    if (!s) return E_OUTOFMEMORY;
    return s->NonDelegatingQueryInterface(IID_IStream, reinterpret_cast<void**>(out));
  }

  std::vector<uint8_t> Bytes() override {
    std::lock_guard lock(buf_->mutex);
    return buf_->bytes;
  }

 private:
  std::shared_ptr<Buffer> buf_;
  ULONGLONG pos_;
};

// Folds only ASCII a to z: "Rate" equals "RATE", while é and É stay different.
bool same_name(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

class MemoryPropertyBag final : public CUnknown, public IPropertyBag {
 public:
  MemoryPropertyBag() : CUnknown("memory property bag") {}
  ~MemoryPropertyBag() override {
    // VARIANT has no destructor, so strings and interface pointers held by the values are released
    // here.
    for (auto& [name, v] : props_) VariantClear(&v);
  }
  DECLARE_IUNKNOWN

  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IPropertyBag) return GetInterface(static_cast<IPropertyBag*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  HRESULT Read(LPCOLESTR name, VARIANT* var, IErrorLog*) override {
    if (!name || !var) return E_POINTER;
    std::lock_guard lock(mutex_);
    const VARIANT* found = find(name);
    if (!found) return E_FAIL;
    // A caller passing VT_EMPTY gets the stored type; otherwise var->vt asks for a type and must
    // be set before the call.
    if (var->vt == VT_EMPTY || var->vt == found->vt) return VariantCopy(var, found);
    // The integer types convert into one another when the value fits.
    auto as_int = [](const VARIANT& v, LONGLONG& out) {
      switch (v.vt) {
        case VT_I4: out = v.lVal; return true;
        case VT_UI4: out = v.ulVal; return true;
        case VT_I8: out = v.llVal; return true;
        case VT_BOOL: out = v.boolVal ? 1 : 0; return true;
        default: return false;
      }
    };
    LONGLONG x;
    if (!as_int(*found, x)) return DISP_E_TYPEMISMATCH;
    switch (var->vt) {
      case VT_I4:
        // A stored VT_I8 of 3000000000 is refused here but fits VT_UI4; on refusal var is left
        // unchanged.
        if (x < INT32_MIN || x > INT32_MAX) return DISP_E_TYPEMISMATCH;
        var->lVal = static_cast<LONG>(x);
        return S_OK;
      case VT_UI4:
        if (x < 0 || x > UINT32_MAX) return DISP_E_TYPEMISMATCH;
        var->ulVal = static_cast<ULONG>(x);
        return S_OK;
      case VT_I8: var->llVal = x; return S_OK;
      case VT_BOOL: var->boolVal = x ? VARIANT_TRUE : VARIANT_FALSE; return S_OK;
      default: return DISP_E_TYPEMISMATCH;
    }
  }

  HRESULT Write(LPCOLESTR name, VARIANT* var) override {
    if (!name || !var) return E_POINTER;
    VARIANT copy;
    VariantInit(&copy);
    // Copying into a local first means that a value which cannot be copied leaves the old one in
    // place.
    HRESULT hr = VariantCopy(&copy, var);
    if (FAILED(hr)) return hr;
    std::lock_guard lock(mutex_);
    // The plain assignments below hand the contents of copy to the bag, so copy must not be
    // cleared afterwards.
    if (VARIANT* old = find(name)) {
      VariantClear(old);
      *old = copy;
    } else {
      props_.emplace_back(std::u16string(name), copy);
    }
    return S_OK;
  }

 private:
  // Call with mutex_ held and keep it while using the pointer, since a Write may clear the value
  // or move the vector's storage.
  VARIANT* find(std::u16string_view name) {
    for (auto& [n, v] : props_)
      if (same_name(n, name)) return &v;
    return nullptr;
  }
  std::mutex mutex_;
  std::vector<std::pair<std::u16string, VARIANT>> props_;
};

}  // namespace

HRESULT CreateMemoryStream(IStream** out, const std::vector<uint8_t>& initial) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto buf = std::make_shared<Buffer>();
  buf->bytes = initial;
  auto* s = new (std::nothrow) MemoryStream(std::move(buf));
  if (!s) return E_OUTOFMEMORY;
  return s->NonDelegatingQueryInterface(IID_IStream, reinterpret_cast<void**>(out));
}

HRESULT MemoryStreamData(IStream* stream, std::vector<uint8_t>& out) {
  if (!stream) return E_POINTER;
  IMemoryStreamData* data = nullptr;
  // A stream of another kind does not know this identifier; it gives E_INVALIDARG and leaves out
  // unchanged.
  if (FAILED(stream->QueryInterface(kIID_IMemoryStreamData, reinterpret_cast<void**>(&data)))) return E_INVALIDARG;
  out = data->Bytes();
  data->Release();
  return S_OK;
}

HRESULT CreateMemoryPropertyBag(IPropertyBag** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto* bag = new (std::nothrow) MemoryPropertyBag;
  if (!bag) return E_OUTOFMEMORY;
  return bag->NonDelegatingQueryInterface(IID_IPropertyBag, reinterpret_cast<void**>(out));
}

}  // namespace com
