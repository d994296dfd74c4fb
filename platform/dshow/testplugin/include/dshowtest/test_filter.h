// Class identifiers of the test filter plug-in: the same transport-to-stride converter under
// a normal merit and under "do not use".
#pragma once

#include "win/types.h"

inline constexpr CLSID CLSID_VantraTestStride = guid("5E1C0A20-7B3D-4C61-9A4E-2F80D1C3B501");
inline constexpr CLSID CLSID_VantraTestStrideUnused = guid("5E1C0A20-7B3D-4C61-9A4E-2F80D1C3B502");
