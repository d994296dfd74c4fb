// Enumerator over a snapshot of interface pointers (filters of a graph, monikers of a
// category): what it hands out stays valid whatever happens to the source afterwards.
#pragma once

#include <algorithm>
#include <vector>

#include "com/unknown.h"

namespace dshow {

template <class IEnum, class IItem>
class CSnapshotEnum final : public CUnknown, public IEnum {
 public:
  CSnapshotEnum(std::vector<ComPtr<IItem>> items, size_t pos)
      : CUnknown("Snapshot enumerator"), items_(std::move(items)), pos_(pos) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == iid_of<IEnum>) return GetInterface(static_cast<IEnum*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  // Each pointer handed out carries a reference that the caller must release. Fewer items than
  // asked for give S_FALSE, with the number in fetched.
  HRESULT Next(ULONG c, IItem** out, ULONG* fetched) override {
    if (!out) return E_POINTER;
    if (c > 1 && !fetched) return E_INVALIDARG;
    ULONG n = 0;
    while (n < c && pos_ < items_.size()) {
      out[n] = items_[pos_++].get();
      out[n++]->AddRef();
    }
    if (fetched) *fetched = n;
    return n == c ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG c) override {
    size_t to = pos_ + c;
    // Skipping past the end stops at the end: with 3 items and position 2, skipping 4 leaves
    // position 3 and returns S_FALSE.
    pos_ = std::min(to, items_.size());
    return to <= items_.size() ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    pos_ = 0;
    return S_OK;
  }
  // The vector is passed by value, so the clone has its own references and moves independently
  // from the same position.
  HRESULT Clone(IEnum** pp) override { return Make(items_, pos_, pp); }

  static HRESULT Make(std::vector<ComPtr<IItem>> items, size_t pos, IEnum** pp) {
    if (!pp) return E_POINTER;
    auto* e = new CSnapshotEnum(std::move(items), pos);
    // This temporary reference keeps the object alive during the query; releasing it afterwards
    // destroys the object if the query failed, and otherwise leaves the caller's reference.
    e->NonDelegatingAddRef();
    HRESULT hr = e->NonDelegatingQueryInterface(iid_of<IEnum>, reinterpret_cast<void**>(pp));
    e->NonDelegatingRelease();
    return hr;
  }

 private:
  std::vector<ComPtr<IItem>> items_;
  size_t pos_;
};

}  // namespace dshow
