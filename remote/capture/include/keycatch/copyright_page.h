// The Keycatch filter's "Copyright" page: its texts and its maker for the plug-in's factory.
#pragma once

#include <utility>

#include "com/unknown.h"

class CUnknown;

namespace keycatch {

inline constexpr int kCopyrightTextMax = 200;
// Control identifier and text of each field, top to bottom.
inline constexpr std::pair<int, const char*> kCopyrightTexts[] = {
    {1027, "Version 1.0.0.0"},
    {1028, "Copyright (C) Velmo. All rights reserved."},
    {1001, "Velmo DirectX Filter"},
};

CUnknown* CreateCopyrightPage(IUnknown* outer, HRESULT* phr);

}  // namespace keycatch
