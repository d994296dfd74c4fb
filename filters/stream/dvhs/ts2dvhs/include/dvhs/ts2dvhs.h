// Public face of the TS-to-D-VHS converter (VelmoTs2Dvhs): class identifier and names, for the
// transport-stream player that puts it in its core chain for recording to tape.
#pragma once

#include "com/unknown.h"
#include "win/types.h"

inline constexpr CLSID CLSID_Ts2Dvhs = guid("8659C4D8-AE87-48AE-8854-A47FD54AAB1F");
inline constexpr const char* kTs2DvhsFactoryName = "TS to DVHS Transform Filter";
inline constexpr const char* kTs2DvhsFilterName = "Velmo TS2DVHS Filter";

// Format block of the output type: where the TS packet sits in each source packet.
struct MPEG2_TRANSPORT_STRIDE {
  DWORD dwOffset;
  DWORD dwPacketLength;
  DWORD dwStride;
};
static_assert(sizeof(MPEG2_TRANSPORT_STRIDE) == 12);

constexpr long kTs2DvhsSampleSize = 49'152;
// Output buffers: 30 of 320 source packets.
constexpr long kTs2DvhsBuffers = 30;
constexpr long kTs2DvhsBufferBytes = 61'440;

// Makes the filter (the plug-in's class factory calls this).
CUnknown* CreateTs2Dvhs(IUnknown* outer, HRESULT* phr);
