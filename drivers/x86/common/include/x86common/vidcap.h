// The video-capture property sets the x86 capture drivers serve on their device.
#pragma once

#include "ks/io.h"

namespace x86common {

inline constexpr GUID PROPSETID_VIDCAP_VIDEOPROCAMP = guid("C6E13360-30AC-11D0-A18C-00A0C9118956");
inline constexpr GUID PROPSETID_VIDCAP_VIDEODECODER = guid("C6E13350-30AC-11D0-A18C-00A0C9118956");
inline constexpr GUID PROPSETID_VIDCAP_TVAUDIO = guid("6A2E0650-28E4-11D0-A18C-00A0C9118956");

}  // namespace x86common
