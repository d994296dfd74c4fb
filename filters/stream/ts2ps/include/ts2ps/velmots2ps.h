// The TS-to-PS remultiplexer filter (VelmoTs2Ps): its class identifier and the ITs2Ps
// control interface. Users include this header and create the filter by class identifier.
#pragma once

#include <cstdint>

#include "com/unknown.h"
#include "win/types.h"

inline constexpr CLSID CLSID_VelmoTs2Ps = guid("C9CE14AB-9396-464E-BE1C-DAF696C5EC31");

// SetInfo then GetInfo. Code 0: three 32-bit values {PCR PID, video PID, audio PID}; code 1:
// 32-bit run flag. Other codes do nothing; S_OK.
struct ITs2Ps : IUnknown {
  virtual HRESULT SetInfo(DWORD code, void* value) = 0;
  virtual HRESULT GetInfo(DWORD code, void* value) = 0;
};
VANTRA_DEFINE_IID(ITs2Ps, "21E11170-9966-407F-A0A2-1B103A59CA42");

enum : DWORD { ITS2PS_PIDS = 0, ITS2PS_RUN = 1 };
