// What user mode sends a BDA tuner filter: antenna pin states, node properties, the change
// methods, and a tune (start, frequency multiplier and frequency in kHz, commit).
#pragma once

#include "ks/bda.h"
#include "ks/user.h"

namespace x86tuner_test {

// A pin state change, with the driver's status as user mode sees it.
inline HRESULT BdaState(HANDLE pin, KSSTATE state) {
  KSPROPERTY p{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
  ULONG v = state, got = 0;
  return KsSynchronousDeviceControl(pin, IOCTL_KS_PROPERTY, &p, sizeof p, &v, sizeof v, &got);
}
inline HRESULT BdaSet(HANDLE h, const GUID& set, ULONG id, ULONG node, ULONG value) {
  KSP_NODE p{{set, id, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY}, node, 0};
  ULONG got = 0;
  return KsSynchronousDeviceControl(h, IOCTL_KS_PROPERTY, &p, sizeof p, &value, 4, &got);
}
// A node property's 32-bit value (0xDEAD when the driver wrote none) and the request's result.
inline ULONG BdaGet(HANDLE h, const GUID& set, ULONG id, ULONG node, HRESULT* result) {
  KSP_NODE p{{set, id, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY}, node, 0};
  ULONG v = 0xDEAD, got = 0;
  *result = KsSynchronousDeviceControl(h, IOCTL_KS_PROPERTY, &p, sizeof p, &v, 4, &got);
  return v;
}
inline HRESULT BdaMethod(HANDLE h, ULONG id) {
  KSMETHOD m{KSMETHODSETID_BdaChangeSync, id, KSMETHOD_TYPE_SEND};
  ULONG got = 0;
  return KsSynchronousDeviceControl(h, IOCTL_KS_METHOD, &m, sizeof m, nullptr, 0, &got);
}
inline HRESULT BdaTune(HANDLE h, ULONG khz) {
  HRESULT hr = BdaMethod(h, KSMETHOD_BDA_START_CHANGES);
  if (hr == S_OK) hr = BdaSet(h, KSPROPSETID_BdaFrequencyFilter, 5, 0, 1000);
  if (hr == S_OK) hr = BdaSet(h, KSPROPSETID_BdaFrequencyFilter, 0, 0, khz);
  if (hr == S_OK) hr = BdaMethod(h, KSMETHOD_BDA_COMMIT_CHANGES);
  return hr;
}

}  // namespace x86tuner_test
