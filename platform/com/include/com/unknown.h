// The object model every filter and plug-in interface stands on: IUnknown, interface
// identifiers bound to their C++ types, the non-delegating base object that supports
// aggregation, and a reference-counting smart pointer.
#pragma once

#include <atomic>
#include <utility>

#include "win/types.h"

// Interfaces are pure abstract structs; slot order is declaration order.
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};

// iid_of<IFoo> is IFoo's interface identifier, once VANTRA_DEFINE_IID(IFoo, "...") has run.
template <class I>
inline constexpr GUID iid_of = GUID_NULL;

#define VANTRA_DEFINE_IID(Iface, text)             \
  inline constexpr IID IID_##Iface = guid(text);   \
  template <>                                       \
  inline constexpr GUID iid_of<Iface> = IID_##Iface

VANTRA_DEFINE_IID(IUnknown, "00000000-0000-0000-C000-000000000046");

// The inner unknown of an object: what an aggregating outer object holds.
struct INonDelegatingUnknown {
  virtual HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG NonDelegatingAddRef() = 0;
  virtual ULONG NonDelegatingRelease() = 0;
};

namespace com {
// Count of live objects in this module (for DllCanUnloadNow).
std::atomic<long>& object_count();
}  // namespace com

// Base of every COM object. Reference counting and QueryInterface go to the owner: the
// outer object when aggregated, this object's own inner unknown otherwise.
class CUnknown : public INonDelegatingUnknown {
 public:
  explicit CUnknown(const char* name, IUnknown* outer = nullptr) : name_(name), inner_(this) {
    owner_ = outer ? outer : &inner_;
    ++com::object_count();
  }
  virtual ~CUnknown() { --com::object_count(); }
  CUnknown(const CUnknown&) = delete;
  CUnknown& operator=(const CUnknown&) = delete;

  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(&inner_);
      inner_.AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG NonDelegatingAddRef() override { return static_cast<ULONG>(++ref_); }
  ULONG NonDelegatingRelease() override {
    long r = --ref_;
    if (r == 0) {
      ref_ = 1;  // guard against re-entry while destroying
      delete this;
    }
    return static_cast<ULONG>(r);
  }

  IUnknown* GetOwner() const { return owner_; }
  // The object's own (non-delegating) IUnknown: what an outer object keeps.
  IUnknown* GetInner() { return &inner_; }
  const char* Name() const { return name_; }

 protected:
  // Hands out `p` (an interface of this object) with a reference.
  static HRESULT GetInterface(IUnknown* p, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = p;
    p->AddRef();
    return S_OK;
  }

 private:
  struct Inner final : IUnknown {
    explicit Inner(CUnknown* s) : self(s) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return self->NonDelegatingQueryInterface(riid, ppv); }
    ULONG AddRef() override { return self->NonDelegatingAddRef(); }
    ULONG Release() override { return self->NonDelegatingRelease(); }
    CUnknown* self;
  };

  const char* name_;
  Inner inner_;
  IUnknown* owner_;
  std::atomic<long> ref_{0};
};

// Puts IUnknown's three slots on a class derived from CUnknown and one or more interfaces.
#define DECLARE_IUNKNOWN                                                                  \
  HRESULT QueryInterface(REFIID riid, void** ppv) override {                             \
    return GetOwner()->QueryInterface(riid, ppv);                                        \
  }                                                                                       \
  ULONG AddRef() override { return GetOwner()->AddRef(); }                               \
  ULONG Release() override { return GetOwner()->Release(); }

// Reference-counting pointer to an interface.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  ComPtr(T* p) : p_(p) {  // takes a new reference
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~ComPtr() { reset(); }
  ComPtr& operator=(const ComPtr& o) {
    ComPtr(o).swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& o) noexcept {
    ComPtr(std::move(o)).swap(*this);
    return *this;
  }
  ComPtr& operator=(T* p) {
    ComPtr(p).swap(*this);
    return *this;
  }

  // Takes ownership of a reference the caller already holds.
  static ComPtr attach(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  T* detach() { return std::exchange(p_, nullptr); }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  void swap(ComPtr& o) noexcept { std::swap(p_, o.p_); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases what is held and returns the slot.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }

  // QueryInterface for another interface type.
  template <class U>
  ComPtr<U> as() const {
    ComPtr<U> out;
    if (p_) p_->QueryInterface(iid_of<U>, out.put_void());
    return out;
  }
  template <class U>
  HRESULT query(ComPtr<U>& out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(iid_of<U>, out.put_void());
  }

  friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }

 private:
  T* p_ = nullptr;
};
