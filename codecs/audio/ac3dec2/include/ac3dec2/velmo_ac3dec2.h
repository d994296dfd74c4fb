// The older AC-3 decoder filter (velmo_ac3dec2, "Velmo AC3 Decoder2"): its class identifiers.
// It answers IAudioDec (ac3dec/oska_ac3dec.h) with the settings of the VIVA audio decoder:
// SetControl 0/2 drop input, 1/3 and every other code accept it, 4 mute, 5 unmute;
// GetStreamInfo gives nothing.
#pragma once

#include "ac3dec/oska_ac3dec.h"

inline constexpr CLSID CLSID_VelmoAc3Decoder2 = guid("DDAA2ECD-187E-42E2-9EB8-98CD8108CAEF");
inline constexpr CLSID CLSID_VelmoAc3Decoder2PropertyPage = guid("DD2FDFE9-C23A-43C5-9172-18399BA52E66");
