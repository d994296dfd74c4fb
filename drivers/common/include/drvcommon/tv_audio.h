// The capture drivers' TV audio filter: a filter without KS pins whose one property set
// (caps, mode, modes available) a driver serves with its own get and set handlers; the graph
// builder joins it by the mediums of its two pins, from the tuner's sound and to the crossbar.
#pragma once

#include <cstring>

#include "ks/avstream.h"

namespace drvcommon::tvaudio {

inline constexpr GUID PROPSETID_VIDCAP_TVAUDIO = guid("6A2E0650-28E4-11D0-A18C-00A0C9118956");
inline constexpr GUID KSCATEGORY_TVAUDIO = guid("A799A802-A46D-11D0-A18C-00A02401DCD4");

// The filter of a driver's handlers: caps (get, 80 bytes), mode (get and set, 32) and the
// modes available (get, 32).
template <PFNKSHANDLER Get, PFNKSHANDLER Set, const GUID& Reference>
struct Filter {
  static constexpr KSPROPERTY_ITEM kItems[] = {{0, Get, 80, 80, nullptr, nullptr, 0, nullptr, nullptr, 0},
                                               {1, Get, 32, 32, Set, nullptr, 0, nullptr, nullptr, 0},
                                               {2, Get, 32, 32, nullptr, nullptr, 0, nullptr, nullptr, 0}};
  static constexpr KSPROPERTY_SET kSets[] = {{&PROPSETID_VIDCAP_TVAUDIO, 3, kItems, 0, nullptr}};
  static constexpr KSAUTOMATION_TABLE kAutomation = {1, sizeof(KSPROPERTY_ITEM), kSets, 0, 0, nullptr, 0, 0, nullptr};
  static constexpr GUID kCategories[] = {KSCATEGORY_TVAUDIO};
  static constexpr KSFILTER_DESCRIPTOR kDescriptor = {nullptr, &kAutomation, KSFILTER_DESCRIPTOR_VERSION, 0, &Reference,
                                                      0, sizeof(KSPIN_DESCRIPTOR_EX), nullptr, 1, kCategories,
                                                      0, 0, nullptr, 0, nullptr, nullptr};
};

// The caps reply after the 24-byte request head: the mode bits, the input and the output
// medium, the rest zero.
inline void put_caps(void* data, ULONG modes, const KSPIN_MEDIUM& in, const KSPIN_MEDIUM& out) {
  auto* b = static_cast<uint8_t*>(data);
  std::memset(b + 24, 0, 56);
  std::memcpy(b + 24, &modes, 4);
  std::memcpy(b + 28, &in, sizeof in);
  std::memcpy(b + 28 + sizeof in, &out, sizeof out);
}

// The filter's two pins for the graph builder: the input, then the output.
inline NTSTATUS register_pins(PDEVICE_OBJECT fdo, const KSPIN_MEDIUM& in, const KSPIN_MEDIUM& out) {
  const BOOL directions[2] = {FALSE, TRUE};
  const KSPIN_MEDIUM mediums[2] = {in, out};
  return KsRegisterFilterWithNoKSPins(fdo, &KSCATEGORY_TVAUDIO, 2, directions, mediums, nullptr);
}

}  // namespace drvcommon::tvaudio
