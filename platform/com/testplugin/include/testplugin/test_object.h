// The COM test plug-in (VantraComTest.so): what its users include to create its object by
// class identifier. It serves the platform's own tests of plug-in loading and aggregation.
#pragma once

#include "com/unknown.h"

inline constexpr CLSID CLSID_VantraTestObject = guid("6A0E2C4B-9D1F-4B8E-A3C5-7F2D9E1B4C60");
// Listed in the plug-in's table without a create function: registered, never created.
inline constexpr CLSID CLSID_VantraTestNoCreate = guid("6A0E2C4B-9D1F-4B8E-A3C5-7F2D9E1B4C61");

struct ITestObject : IUnknown {
  virtual HRESULT Add(LONG n) = 0;
  virtual HRESULT Total(LONG* out) = 0;
  // Creates a class by identifier from inside the plug-in (as a filter creating another).
  virtual HRESULT CreateByClassId(REFCLSID clsid, REFIID riid, void** ppv) = 0;
  // How often the module's init routine ran with TRUE.
  virtual HRESULT InitCount(LONG* out) = 0;
};
VANTRA_DEFINE_IID(ITestObject, "6A0E2C4B-9D1F-4B8E-A3C5-7F2D9E1B4C70");
