// The MP2 audio decoder filter (velmo_mp2dec, "Velmo MP2 Audio Decoder"): MPEG-1 layer II to
// 16-bit stereo PCM, no custom interface.
#pragma once

#include "com/unknown.h"
#include "win/types.h"

inline constexpr CLSID CLSID_VelmoMp2Decoder = guid("BCBDA168-5EB3-4464-9B8F-E537777762D6");
