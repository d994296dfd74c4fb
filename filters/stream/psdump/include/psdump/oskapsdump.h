// The PS recorder filter (OskaPsDump): its class identifier and the IPsDump control
// interface with its codes. Users include this header and create the filter by class
// identifier; nothing is linked.
#pragma once

#include <cstdint>

#include "com/unknown.h"
#include "win/types.h"

inline constexpr CLSID CLSID_OskaPsDump = guid("F9E8EBE5-0223-48E7-AD4B-1D0654CC4866");

struct IPsDump : IUnknown {
  virtual HRESULT GetInfo(DWORD code, void* result) = 0;
  virtual HRESULT SetInfo(DWORD code, void* value) = 0;
};
VANTRA_DEFINE_IID(IPsDump, "F6D11A2C-A9BA-402C-909A-D4885B900F9C");

enum : DWORD {
  IPSDUMP_RECORD = 0,       // get/set 32-bit: recording flag; set non-zero opens, zero closes
  IPSDUMP_TOTAL_BYTES = 2,  // get 64-bit
  IPSDUMP_FILE_LIST = 3,    // get IPSDUMP_FILE_LIST* (the caller frees it with CoTaskMemFree)
  IPSDUMP_LIST = 4,         // set 32-bit: write the ".mpgl" list at close
  IPSDUMP_SPLIT_MB = 5,     // set 32-bit megabytes, 0 = only at the file-system limit
};

struct IPSDUMP_FILE_LIST {
  uint32_t count;
  char (*names)[260];
};
