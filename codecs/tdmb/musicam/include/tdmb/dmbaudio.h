// The MUSICAM decoder filter (dmbaudio, "Oska Musicam Decoder Filter"): the layer II sound of a
// DAB/T-DMB service, an unframed byte stream, to 16-bit stereo PCM for an audio renderer. No
// custom interface.
#pragma once

#include "com/unknown.h"
#include "win/types.h"

inline constexpr CLSID CLSID_OskaMusicamDecoder = guid("F15D4F39-6E23-47BE-BDF2-23D966962363");
