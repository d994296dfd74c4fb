// Register access of the capture chip through its kernel-streaming property (set
// {C44A1A10-0A37-11D2-8328-006097BA83AB}, item 6): the analog player reads and writes the
// chip's audio attenuation register with it. Each call carries its own request; the result is
// the driver's status.
#pragma once

#include <cstdint>

#include "dshow/interfaces.h"
#include "win/types.h"

namespace players {

inline constexpr GUID KSPROPSETID_VelmoAudioAtten = guid("C44A1A10-0A37-11D2-8328-006097BA83AB");
constexpr DWORD kRegisterAccessItem = 6;

// The request after the property header: command, register address, value, a zero word.
struct RegisterRequest {
  uint32_t command;
  uint32_t address;
  uint32_t value;
  uint32_t reserved;
};
static_assert(sizeof(RegisterRequest) == 16);

// The whole record the driver reads and answers: the kernel-streaming property header (set,
// item, get or set flag), then the request.
struct RegisterHeader {
  GUID set;
  uint32_t item;
  uint32_t flags;
};
constexpr uint32_t kPropertyGet = 1, kPropertySet = 2;
struct RegisterRecord {
  RegisterHeader header;
  RegisterRequest request;
};
static_assert(sizeof(RegisterRecord) == 40);

// Commands: 0x30000002, 0x30000003 and 0x30000006 read; 0x30000004 (and 0x30000007, sent as
// 0x30000004) and 0x30000005 write. `record` is {register address, value}; a read stores the
// value (0 when the read failed). Returns 0, the driver's failure, or E_FAIL for a null filter,
// a filter without the property interface, or an unknown command.
HRESULT RegisterAccess(IBaseFilter* filter, uint32_t command, uint32_t* record);

}  // namespace players
