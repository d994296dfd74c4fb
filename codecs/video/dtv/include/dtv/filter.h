// The "Oska DTV Video Decoder" filter (plug-in oska_dtv_vdec): MPEG-2 or H.264 in, decoded by
// the codec container kx_vcwrap from the filter's own folder; out either as pictures copied
// into YUY2, YV12 or RGB samples (software mode) or, through the DXVA connector kx_dxvaconn,
// as surfaces of the renderer's video accelerator (DXVA mode, MPEG-2).
#pragma once

#include "com/unknown.h"
#include "dtv/ivideodec.h"

// Graph events the filter sends (above EC_USER).
inline constexpr long EC_VIDEO_STREAM_CHANGED = 0x83E9;   // height << 16 | width; filters << 16 | progressive
inline constexpr long EC_VIDEO_OUTPUT_CHANGED = 0x83EA;   // aspect or crop to be applied again
inline constexpr long EC_VIDEO_CONNECTION_FAILED = 0x83EB;  // the renderer kind

namespace dtv {

// Renderer kinds behind the output pin (EC_VIDEO_CONNECTION_FAILED's parameter).
enum OutputFilter : int32_t { kOutputVmr = 1, kOutputOverlayMixer = 2, kOutputVmr9 = 3, kOutputEvr = 4 };

// The class factory's entry (null with E_FAIL when kx_vcwrap or its objects are missing).
CUnknown* NewDtvDecoder(IUnknown* outer, HRESULT* phr);
// A decoder made without the class table, not aggregated, asked for `riid`.
HRESULT CreateDtvDecoder(REFIID riid, void** ppv);

// What tests read of a filter made here: the renderer kind found at connection, whether the
// container decodes through the accelerator and the playback rate last given.
struct DtvDecoderState {
  int32_t output_kind;
  int32_t dxva;
  int32_t playback_rate;
};
// S_OK with the state of `filter` when it is a DTV decoder of this module.
HRESULT GetDtvDecoderState(IUnknown* filter, DtvDecoderState* state);

}  // namespace dtv
