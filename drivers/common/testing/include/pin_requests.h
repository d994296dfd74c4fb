// Pin properties user mode reads from a filter in the driver tests: the first entry of a pin
// property answered as a multiple item (mediums, data ranges), a pin's whole list of data
// ranges, and a data-intersection request made of one of them.
#pragma once

#include <cstdint>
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

// A pin's data-intersection request with one caller's range: the `index`th of the analog video
// ranges (296 bytes each, 8-aligned) `PinRanges` gave, asking for a `width` x `height` bitmap.
// False when the answer holds no such range.
struct alignas(8) IntersectionRequest {
  static constexpr size_t kRangeSize = 296;
  KSP_PIN pin;
  KSMULTIPLE_ITEM items;
  uint8_t range[kRangeSize];
};
inline bool VideoIntersection(const std::vector<uint8_t>& ranges, size_t index, int32_t width, int32_t height,
                              IntersectionRequest* req) {
  constexpr size_t kSize = IntersectionRequest::kRangeSize;
  const size_t at = sizeof(KSMULTIPLE_ITEM) + index * ((kSize + 7) & ~size_t(7));
  *req = {};
  if (ranges.size() < at + kSize) return false;
  req->pin = {{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, 0, 0};
  req->items = {ULONG(sizeof(KSMULTIPLE_ITEM) + kSize), 1};
  std::memcpy(req->range, ranges.data() + at, kSize);
  // The bitmap header's width and height, after the data format and the two rectangles.
  std::memcpy(req->range + 208 + 48 + 4, &width, 4);
  std::memcpy(req->range + 208 + 48 + 8, &height, 4);
  return true;
}

}  // namespace drvtesting
