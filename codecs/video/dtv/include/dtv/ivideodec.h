// The "Oska DTV Video Decoder" filter's identifiers; its settings interface IVideoDec is the
// platform's one (dshow/ivideodec.h).
// Users include this header and create the filter by class identifier.
#pragma once

#include "com/unknown.h"
#include "dshow/ivideodec.h"

inline constexpr CLSID CLSID_DtvVideoDecoder = guid("CE288560-8F01-46F3-B5AE-D9AC0701C669");
inline constexpr CLSID CLSID_DtvVideoDecoderPage = guid("094C5EEE-6260-4731-B22E-2CBB18E35F47");
