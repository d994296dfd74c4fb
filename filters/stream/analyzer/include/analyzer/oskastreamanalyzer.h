// The stream analyzer filter (OskaStreamAnalyzer): a pass-through that counts the bytes
// flowing through it. Its class identifier and the IStreamAnalyzer interface; users create
// it by class identifier.
#pragma once

#include "com/unknown.h"
#include "win/types.h"

inline constexpr CLSID CLSID_OskaStreamAnalyzer = guid("66CD8DFD-49DD-4965-830D-D262855A955D");

// GetInfo code 0: the bytes counted since the last stop, in whole MiB (32-bit); other codes
// leave the result alone. SetInfo does nothing. Both answer S_OK.
struct IStreamAnalyzer : IUnknown {
  virtual HRESULT GetInfo(DWORD code, DWORD* result) = 0;
  virtual HRESULT SetInfo(DWORD code, DWORD value) = 0;
};
VANTRA_DEFINE_IID(IStreamAnalyzer, "AB9728B2-B15F-4048-A026-8E69DAC19033");

// Class-factory maker (for the plug-in's class table and in-process tests).
CUnknown* CreateStreamAnalyzer(IUnknown* outer, HRESULT* phr);
