// The VIVA audio decoder filter (velmo_hdtv_audio, "Oska VIVA Audio Decoder(BDA)"): its class
// identifiers and its settings interface IHdtvAudioControl. Users include this header and
// create the filter by class identifier (or let the graph pick it by merit).
#pragma once

#include <cstdint>

#include "com/unknown.h"
#include "win/types.h"

inline constexpr CLSID CLSID_OskaVivaAudioDecoder = guid("F47F25A5-0065-438E-B0E1-F3C4AEA8BF65");
inline constexpr CLSID CLSID_VivaAudioPropertyPage = guid("2E5E9EAC-E678-4905-98C1-8E44743F3B3E");

// The method order of IAudioDec; codes: SetControl 0/2 drop input, 1/3/6/7 accept it, 4 mute,
// 5 unmute, 8 S/PDIF on, 9 S/PDIF off (and accept input); GetStreamInfo 6 AC-3 full-bandwidth
// channels, 7 AC-3 LFE flag.
struct IHdtvAudioControl : IUnknown {
  virtual HRESULT SetAudioOutMode(int32_t mode) = 0;
  virtual HRESULT GetAudioOutMode(int32_t* mode) = 0;
  virtual HRESULT SetAudioFormat(int32_t format) = 0;
  virtual HRESULT GetAudioFormat(int32_t* format) = 0;
  virtual HRESULT SetControl(int32_t code, int32_t value) = 0;
  virtual HRESULT GetStreamInfo(int32_t type, int32_t* value) = 0;
};
VANTRA_DEFINE_IID(IHdtvAudioControl, "85F8D895-3141-4AA8-9FF7-B43F64F0E0F7");
