// Requests user mode makes of the boards' filters in the driver tests: the tuner filter's
// frequency (on the T-DMB board its last three digits choose the demodulator's path) and a
// transport-stream pin.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "ks/user.h"

namespace drvtesting {

inline constexpr GUID kTunerPropertySet = guid("6A2E0605-28E4-11D0-A18C-00A0C9118956");
inline constexpr GUID kTransportSubtype = guid("F4AEB342-0329-4FDD-A8FD-4AFF4926C978");

inline HRESULT SetTunerFrequency(HANDLE tunerFilter, ULONG value) {
  std::vector<uint8_t> r(56);
  KSPROPERTY p{kTunerPropertySet, 4, KSPROPERTY_TYPE_SET};
  std::memcpy(r.data(), &p, sizeof p);
  std::memcpy(r.data() + 24, &value, 4);
  std::vector<uint8_t> in = r;
  ULONG n = 0;
  return KsSynchronousDeviceControl(tunerFilter, IOCTL_KS_PROPERTY, in.data(), ULONG(in.size()), r.data(),
                                    ULONG(r.size()), &n);
}

// A pin of `pinId` carrying a BDA transport stream; null when the filter refuses it (`error`,
// when given, then holds why).
inline HANDLE CreateTransportPin(HANDLE filter, ULONG pinId, DWORD* error = nullptr) {
  KSDATAFORMAT f{};
  f.FormatSize = sizeof f;
  f.MajorFormat = KSDATAFORMAT_TYPE_STREAM;
  f.SubFormat = kTransportSubtype;
  f.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
  KSPIN_CONNECT pc{};
  pc.Interface = {KSINTERFACESETID_Standard, 0, 0};
  pc.Medium = {KSMEDIUMSETID_Standard, 0, 0};
  pc.PinId = pinId;
  return ks::user::CreatePin(filter, pc, &f, error);
}

}  // namespace drvtesting
