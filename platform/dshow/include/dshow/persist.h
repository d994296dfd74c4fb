// Base for filters that save their settings into a stream (IPersistStream): the filter
// writes and reads its own fields; the base adds a version word and keeps the dirty flag.
#pragma once

#include "dshow/interfaces.h"

class CPersistStream : public IPersistStream {
 public:
  CPersistStream(IUnknown* owner, HRESULT* phr);
  virtual ~CPersistStream() = default;

  // IPersistStream (GetClassID is left to the filter: usually CBaseFilter::GetClassID).
  HRESULT IsDirty() override { return m_fDirty ? S_OK : S_FALSE; }
  HRESULT Load(IStream* pStm) override;
  HRESULT Save(IStream* pStm, BOOL fClearDirty) override;
  HRESULT GetSizeMax(ULONGLONG* pcbSize) override;

  // Hooks.
  virtual HRESULT WriteToStream(IStream*) { return S_OK; }
  virtual HRESULT ReadFromStream(IStream*) { return S_OK; }
  virtual int SizeMax() { return 0; }
  // Saved ahead of the fields; Load hands it to ReadFromStream through mPS_dwFileVersion.
  virtual DWORD GetSoftwareVersion() { return 0; }

  HRESULT SetDirty(BOOL fDirty) {
    m_fDirty = fDirty != FALSE;
    return S_OK;
  }

 protected:
  DWORD mPS_dwFileVersion = 0;
  bool m_fDirty = false;
};

// Integers as 11-character decimal text plus a space, the form filters' streams keep.
HRESULT WriteInt(IStream* pIStream, int n);
int ReadInt(IStream* pIStream, HRESULT& hr);
