// Pin properties user mode reads from a filter in the driver tests: the first entry of a pin
// property answered as a multiple item (mediums, data ranges).
#pragma once

#include <cstring>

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

}  // namespace drvtesting
