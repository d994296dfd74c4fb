// Persistence and property bags: IPersist (the class identifier an object answers),
// IStream with an in-memory implementation, IPersistStream for objects that save their
// settings into a stream, and IPropertyBag for named properties (device descriptions).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "com/oleauto.h"

struct IPersist : IUnknown {
  virtual HRESULT GetClassID(CLSID* clsid) = 0;
};
VANTRA_DEFINE_IID(IPersist, "0000010C-0000-0000-C000-000000000046");

struct ISequentialStream : IUnknown {
  virtual HRESULT Read(void* pv, ULONG cb, ULONG* read) = 0;
  virtual HRESULT Write(const void* pv, ULONG cb, ULONG* written) = 0;
};
VANTRA_DEFINE_IID(ISequentialStream, "0C733A30-2A1C-11CE-ADE5-00AA0044773D");

constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;
constexpr DWORD STGTY_STREAM = 2;
constexpr DWORD STATFLAG_DEFAULT = 0;
constexpr DWORD STATFLAG_NONAME = 1;
constexpr HRESULT STG_E_INVALIDFUNCTION = hr_from_u32(0x80030001);
constexpr HRESULT STG_E_INVALIDPOINTER = hr_from_u32(0x80030009);
constexpr HRESULT STG_E_MEDIUMFULL = hr_from_u32(0x80030070);
constexpr HRESULT STG_E_READFAULT = hr_from_u32(0x8003001E);

// What IStream::Stat reports (sizes as plain 64-bit numbers).
struct STATSTG {
  LPOLESTR pwcsName;  // null with STATFLAG_NONAME; else CoTaskMemAlloc'd
  DWORD type;
  ULONGLONG cbSize;
};

// Positions and sizes are plain 64-bit numbers.
struct IStream : ISequentialStream {
  virtual HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* new_position) = 0;
  virtual HRESULT SetSize(ULONGLONG size) = 0;
  virtual HRESULT CopyTo(IStream* dest, ULONGLONG cb, ULONGLONG* read, ULONGLONG* written) = 0;
  virtual HRESULT Commit(DWORD flags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT LockRegion(ULONGLONG offset, ULONGLONG cb, DWORD type) = 0;
  virtual HRESULT UnlockRegion(ULONGLONG offset, ULONGLONG cb, DWORD type) = 0;
  virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;
  virtual HRESULT Clone(IStream** out) = 0;
};
VANTRA_DEFINE_IID(IStream, "0000000C-0000-0000-C000-000000000046");

struct IPersistStream : IPersist {
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(IStream* stream) = 0;
  virtual HRESULT Save(IStream* stream, BOOL clear_dirty) = 0;
  virtual HRESULT GetSizeMax(ULONGLONG* size) = 0;
};
VANTRA_DEFINE_IID(IPersistStream, "00000109-0000-0000-C000-000000000046");

struct IErrorLog;  // never used by this layer: callers pass null

struct IPropertyBag : IUnknown {
  // Reads a property into *var. With var->vt VT_EMPTY the stored type comes back; with
  // another type the value is converted where it can be (E_FAIL when the name is unknown,
  // DISP_E_TYPEMISMATCH when it cannot).
  virtual HRESULT Read(LPCOLESTR name, VARIANT* var, IErrorLog* log) = 0;
  virtual HRESULT Write(LPCOLESTR name, VARIANT* var) = 0;
};
VANTRA_DEFINE_IID(IPropertyBag, "55272A00-42CB-11CE-8135-00AA004BB851");

namespace com {

// A growable stream in memory, starting with `initial` and positioned at its start.
HRESULT CreateMemoryStream(IStream** out, const std::vector<uint8_t>& initial = {});
// The bytes a memory stream holds (E_INVALIDARG for another stream).
HRESULT MemoryStreamData(IStream* stream, std::vector<uint8_t>& out);

// A property bag in memory (names compared exactly, as stored).
HRESULT CreateMemoryPropertyBag(IPropertyBag** out);

}  // namespace com
