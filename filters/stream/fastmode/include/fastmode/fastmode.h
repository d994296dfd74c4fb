// "Velmo FastMode HD Decoder": the decoder the live player puts in place of its video decoder
// for reverse play. It takes the transport stream on "XForm In", keeps the video PID it is
// told, decodes only its intra pictures (MPEG-2 or H.264, found from the stream) and gives
// each one on "XForm Out" at once, without times, so pictures show as the source delivers them.
#pragma once

#include "com/unknown.h"
#include "win/types.h"

inline constexpr CLSID CLSID_VelmoFastModeDecoder = guid("22DBCBB7-3306-40DF-B407-718D845E7318");

// Set codes: 0 the video PID, 1 start (1) or hold (0); each a 32-bit value passed by address.
// Get codes: the same, and 2 the pictures delivered since the start.
struct IFastModeDecoder : IUnknown {
  virtual HRESULT SetInfo(DWORD code, void* value) = 0;
  virtual HRESULT GetInfo(DWORD code, void* value) = 0;
};
VANTRA_DEFINE_IID(IFastModeDecoder, "B48A5398-9B0E-4F21-B152-EE2E9664AC28");

class CUnknown;
namespace fastmode {
CUnknown* CreateFastModeDecoder(IUnknown* outer, HRESULT* phr);
}  // namespace fastmode
