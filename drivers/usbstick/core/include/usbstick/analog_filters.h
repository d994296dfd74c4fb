// The analog build's filters: the TV tuner, the TV audio decoder, the crossbar and the analog
// capture filter with the standard video-capture property sets (tuner, TV audio, crossbar,
// picture controls, compression, video control, video decoder), plus the remote-control
// filter. Their mediums carry the stick's instance number, so that each stick's filters join
// only among themselves. Settings change only for the process that owns the stick.
#pragma once

#include "ks/avstream.h"
#include "usbstick/bda_driver.h"

namespace usbstick {

inline constexpr GUID PROPSETID_TUNER = guid("6A2E0605-28E4-11D0-A18C-00A0C9118956");
inline constexpr GUID PROPSETID_VIDCAP_TVAUDIO = guid("6A2E0650-28E4-11D0-A18C-00A0C9118956");
inline constexpr GUID PROPSETID_VIDCAP_CROSSBAR = guid("6A2E0640-28E4-11D0-A18C-00A0C9118956");
inline constexpr GUID PROPSETID_VIDCAP_VIDEOPROCAMP = guid("C6E13360-30AC-11D0-A18C-00A0C9118956");
inline constexpr GUID PROPSETID_VIDCAP_VIDEOCOMPRESSION = guid("C6E13343-30AC-11D0-A18C-00A0C9118956");
inline constexpr GUID PROPSETID_VIDCAP_VIDEOCONTROL = guid("6A2E0670-28E4-11D0-A18C-00A0C9118956");
inline constexpr GUID PROPSETID_VIDCAP_VIDEODECODER = guid("C6E13350-30AC-11D0-A18C-00A0C9118956");
inline constexpr GUID KSCATEGORY_TVTUNER = guid("A799A800-A46D-11D0-A18C-00A02401DCD4");
inline constexpr GUID KSCATEGORY_CROSSBAR = guid("A799A801-A46D-11D0-A18C-00A02401DCD4");
inline constexpr GUID KSCATEGORY_TVAUDIO = guid("A799A802-A46D-11D0-A18C-00A02401DCD4");
// The stick's private mediums: tuner video to crossbar, tuner audio to TV audio, TV audio to
// crossbar, crossbar video and audio to the capture filter.
inline constexpr GUID kTunerVideoMedium = guid("98CECB94-7011-4676-A2A2-DEF4B0D9E23E");
inline constexpr GUID kTunerAudioMedium = guid("BCE2E69C-7B4D-4488-A513-D785531D5027");
inline constexpr GUID kTvAudioOutMedium = guid("8A3980D1-0564-479E-B58D-1E95D31E1588");
inline constexpr GUID kCrossbarVideoMedium = guid("FE4F15A9-ADE5-4FF9-8B90-5982C10D3A11");
inline constexpr GUID kCrossbarAudioMedium = guid("A0C2E176-9FCB-468C-B863-FE82376AA5AC");

// Creates the five filter factories of a started stick (none when it receives no analog
// television), each with its friendly name.
NTSTATUS CreateAnalogFilterFactories(CStickDevice* d);

}  // namespace usbstick
