// Pin properties user mode reads from a filter in the driver tests: the first entry of a pin
// property answered as a multiple item (mediums, data ranges), and a pin's whole list of data
// ranges.
#pragma once

#include <cstring>
#include <vector>

#include "ks/user.h"

namespace drvtesting {

template <class T>
T FirstPinItem(HANDLE filter, ULONG pin, ULONG id) {
  KSP_PIN p{{KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET}, pin, 0};
  alignas(8) uint8_t out[sizeof(KSMULTIPLE_ITEM) + 4 * sizeof(T)] = {};
  ULONG got = 0;
  T first{};
  if (KsSynchronousDeviceControl(filter, IOCTL_KS_PROPERTY, &p, sizeof p, out, sizeof out, &got) == S_OK &&
      got >= sizeof(KSMULTIPLE_ITEM) + sizeof first)
    std::memcpy(&first, out + sizeof(KSMULTIPLE_ITEM), sizeof first);
  return first;
}
inline KSPIN_MEDIUM PinMedium(HANDLE filter, ULONG pin) {
  return FirstPinItem<KSPIN_MEDIUM>(filter, pin, KSPROPERTY_PIN_MEDIUMS);
}
inline KSDATARANGE PinRange(HANDLE filter, ULONG pin) {
  return FirstPinItem<KSDATARANGE>(filter, pin, KSPROPERTY_PIN_DATARANGES);
}

// The data ranges of `pin` as the multiple item that answers them, and their count.
inline std::vector<uint8_t> PinRanges(HANDLE filter, ULONG pin, ULONG* count) {
  KSP_PIN p{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET}, pin, 0};
  ULONG got = 0;
  KsSynchronousDeviceControl(filter, IOCTL_KS_PROPERTY, &p, sizeof p, nullptr, 0, &got);
  std::vector<uint8_t> out(got);
  if (got && KsSynchronousDeviceControl(filter, IOCTL_KS_PROPERTY, &p, sizeof p, out.data(), got, &got) != S_OK)
    out.clear();
  KSMULTIPLE_ITEM m{};
  if (out.size() >= sizeof m) std::memcpy(&m, out.data(), sizeof m);
  *count = m.Count;
  return out;
}

}  // namespace drvtesting
