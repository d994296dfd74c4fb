// "BDA MPEG2 Transport Information Filter": the end of the demultiplexer's table pin in the
// BDA graphs. It has the two inputs a BDA graph joins ("Input" for sections, "IB Input" for
// the in-band data) and keeps nothing: the players read their tables with their own readers.
// Found by name in the BDA transport-information category or created by class identifier.
#pragma once

#include "dshow/interfaces.h"

inline constexpr CLSID CLSID_TransportInformationFilter = guid("8A2A4DD1-0F57-4E43-9B8C-5C3C1A6D2E71");
inline constexpr WCHAR kTransportInformationName[] = u"BDA MPEG2 Transport Information Filter";

namespace dshow {

HRESULT CreateTransportInformationFilter(IUnknown* outer, REFIID riid, void** ppv);

}  // namespace dshow
