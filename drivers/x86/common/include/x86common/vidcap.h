// The video-capture property sets the x86 capture drivers serve on their device, and the names
// of their analog capture streams.
#pragma once

#include <cstring>
#include <vector>

#include "ks/streamclass.h"

namespace x86common {

inline constexpr GUID PROPSETID_VIDCAP_VIDEOPROCAMP = guid("C6E13360-30AC-11D0-A18C-00A0C9118956");
inline constexpr GUID PROPSETID_VIDCAP_VIDEODECODER = guid("C6E13350-30AC-11D0-A18C-00A0C9118956");
inline constexpr GUID PROPSETID_VIDCAP_TVAUDIO = guid("6A2E0650-28E4-11D0-A18C-00A0C9118956");

// The names (and categories) of the analog capture streams, in stream order.
inline constexpr GUID kAnalogPinNames[4] = {guid("FB6C4281-0353-11D1-905F-0000C0CC16BA"),   // capture
                                            guid("FB6C4282-0353-11D1-905F-0000C0CC16BA"),   // preview
                                            guid("FB6C4284-0353-11D1-905F-0000C0CC16BA"),   // VBI
                                            guid("FB6C4283-0353-11D1-905F-0000C0CC16BA")};  // analog video in

// Stream `i`'s entry of the stream table as far as the analog capture drivers' streams agree:
// one instance each, named and listed by the table above; the analog video input (the last)
// flows in and is not accessible, the others flow out.
inline void describe_analog_stream(HW_STREAM_INFORMATION& s, ULONG i) {
  const bool input = i == 3;
  s.NumberOfPossibleInstances = 1;
  s.DataFlow = input ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
  s.DataAccessible = !input;
  s.Category = &kAnalogPinNames[i];
  s.Name = &kAnalogPinNames[i];
}

// The value words of these sets follow the property header.
constexpr ULONG kPropertyValueAt = sizeof(KSPROPERTY);

// Writes a 32-bit word at `at` of a property request's data buffer.
inline void put_property_word(STREAM_PROPERTY_DESCRIPTOR* pd, ULONG at, ULONG value) {
  std::memcpy(static_cast<uint8_t*>(pd->PropertyInfo) + at, &value, 4);
}
// The value a set request carries after its property header.
inline ULONG property_input_value(STREAM_PROPERTY_DESCRIPTOR* pd) {
  ULONG v = 0;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(pd->Property) + kPropertyValueAt, 4);
  return v;
}

// Whether a request's scatter/gather list is, page for page, the one a program was built for:
// a buffer handed round again takes back the program built for its pages.
inline bool same_pages(const std::vector<KSSCATTER_GATHER>& pages, const PHW_STREAM_REQUEST_BLOCK srb) {
  if (pages.size() != srb->NumberOfScatterGatherElements) return false;
  for (size_t i = 0; i < pages.size(); ++i) {
    const KSSCATTER_GATHER &a = pages[i], &b = srb->ScatterGatherBuffer[i];
    if (a.PhysicalAddress.QuadPart != b.PhysicalAddress.QuadPart || a.Length != b.Length) return false;
  }
  return true;
}

}  // namespace x86common
