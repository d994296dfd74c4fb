// The newer audio decoder filter (Oska_ac3dec): its class identifiers and IAudioDec, the
// settings and event interface the engine drives on the audio decoder filters. Users include
// this header and create the filter by class identifier; nothing is linked.
#pragma once

#include <cstdint>

#include "com/unknown.h"
#include "win/types.h"

// "Velmo AC3 Decoder".
inline constexpr CLSID CLSID_VelmoAc3Decoder = guid("16A29D79-1967-4DFF-91CB-38232DAA9ADB");
// The engine's "MPEG-2 audio decoder": the same filter under a second class entry,
// registered as "Oska VIVA Audio Decoder".
inline constexpr CLSID CLSID_Mpeg2AudioDecoder = guid("FA245396-72FC-43F9-BB91-BB3544490C2D");
// Registered with the filter; it has no creation function.
inline constexpr CLSID CLSID_VelmoAc3DecoderPropertyPage = guid("4933A866-5BB0-4366-A0DF-F2F42AA681D4");

// Speaker modes: 2 stereo, 7 5.1 (L, R, C, LFE, Ls, Rs), 8 S/PDIF. Stream types: 0 AC-3,
// 1 MPEG-2 AAC (ADTS), 2 MPEG-1 audio, 3 MPEG-2 audio.
struct IAudioDec : IUnknown {
  virtual HRESULT SetAudioOutMode(int32_t mode) = 0;
  virtual HRESULT GetAudioOutMode(int32_t* mode) = 0;
  virtual HRESULT SetAudioFormat(int32_t format) = 0;
  virtual HRESULT GetAudioFormat(int32_t* format) = 0;
  // `value` points to an int32 (code 10: to the event handle).
  virtual HRESULT SetControl(int32_t code, void* value) = 0;
  virtual HRESULT GetStreamInfo(int32_t code, int32_t* value) = 0;
};
VANTRA_DEFINE_IID(IAudioDec, "9DDEAEFD-C522-4EEB-BD2A-20F2D7390856");

// SetControl codes: 0, 2, 4 mute (input discarded); 1, 3, 5 unmute; 8 S/PDIF output on,
// 9 off (silent bursts; PCM unaffected); 10 register the event; 15 RF, 16 line compression.
// GetStreamInfo codes and event codes:
enum : int32_t {
  IAUDIODEC_NUMOFCH_AC3 = 6,
  IAUDIODEC_LFEON_AC3 = 7,
  IAUDIODEC_EVENT_CODE = 11,
  IAUDIODEC_EVENT_CHANNELS = 12,   // channel count changed
  IAUDIODEC_CHANGE_FSINFO = 13,    // sampling rate (and the event: it changed)
  IAUDIODEC_COMP_MODE = 14,
};
