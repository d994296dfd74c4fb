// The audio information filter (velmo_audio_info, "Velmo Audio Infomation"): passes AC-3 and
// MPEG audio frames through one per sample with their times. It answers the first four
// methods of IAudioDec (ac3dec/oska_ac3dec.h); the other two return E_NOTIMPL.
#pragma once

#include "ac3dec/oska_ac3dec.h"

inline constexpr CLSID CLSID_VelmoAudioInfo = guid("B486C551-45C7-4796-9DFC-0B8A5E0AD83C");
