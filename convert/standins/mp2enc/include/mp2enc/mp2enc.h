// The MPEG audio encoders the converter's graphs use, outside components here made as
// stand-ins: "D&M MP2 Encoder(48KHz)" on libtwolame (re-encodes whose audio must become MPEG
// audio: AAC, or AC-3 with MPEG audio chosen; pins "Wave In" and "MP2 Out") and "Velmo MP3
// Encoder" on libmp3lame (MP3 conversions; pins "XForm In" and "XForm Out"). Both take 16-bit
// PCM (one or two channels, 48, 44.1 or 32 kHz) and deliver MPEG-1 audio frames; the bit rate
// comes from HKCU "D&M MPEG Encoder" "mp2 bit rate code" (0..4: 128, 160, 192, 224, 256
// kbit/s; anything else 192) and the mode from "mp2 mode" (0 stereo, 1 joint stereo, 2 dual
// channel; mono input is always mono).
#pragma once

#include "com/com.h"
#include "dshow/guids.h"

inline constexpr CLSID CLSID_DmMp2Encoder = guid("4D6FE3E0-8603-11D5-840F-00C0CA306EAA");
inline constexpr CLSID CLSID_VelmoMp3Encoder = guid("15880CF4-97E8-46C1-A42F-6E62ED7E6C00");
// MPEG-1 layer III audio (the wave format tag 0x55 as a subtype).
inline constexpr GUID MEDIASUBTYPE_MP3 = fourcc_guid(0x55);

namespace mp2enc {
inline constexpr const char* kSettingsKey = "D&M MPEG Encoder";
int BitRateOfCode(int code);
}  // namespace mp2enc

class CUnknown;
CUnknown* CreateDmMp2Encoder(IUnknown* outer, HRESULT* phr);
CUnknown* CreateVelmoMp3Encoder(IUnknown* outer, HRESULT* phr);
